// The stand-ins of the system tools: acts as the tool its own name names (ipconfig,
// netstat, nslookup, powershell, msinfo32), or as the tool named by its first
// argument; "--install" places it at the tools' paths in the machine KVN_MACHINE names.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "platform/base/machine.h"
#include "tools/system_tools/system_tools.h"

int main(int argc, char** argv) {
  using namespace kvn::system_tools;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string name = tool_name_of(argc > 0 ? argv[0] : "");
  if (name == "kvn_system_tools") {
    if (args.empty()) {
      std::fputs("usage: kvn_system_tools --install | TOOL [ARGS...]\n", stderr);
      return 1;
    }
    if (args[0] == "--install") {
      // The machine folder is taken first, so that an unusable one is a clear error.
      try {
        kvn::platform::machine::current();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "kvn_system_tools: %s\n", e.what());
        return 2;
      }
      char self[4096];
      const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
      std::string error;
      if (length <= 0 || !install_system_tools(std::string(self, static_cast<std::size_t>(length)), error)) {
        std::fprintf(stderr, "kvn_system_tools: %s\n", error.c_str());
        return 2;
      }
      return 0;
    }
    name = tool_name_of(args[0]);
    args.erase(args.begin());
  }
  std::string out, err;
  const int code = run_tool(name, args, out, err);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}
