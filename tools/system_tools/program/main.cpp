// The stand-ins of the system tools: acts as the tool its own name names (ipconfig,
// netstat, nslookup, powershell, msinfo32), or as the tool named by its first
// argument; "--install" places it at the tools' paths in the machine KVN_MACHINE names.
// By its own name, "--help" (or "-h") prints the usage on standard output (exit code 0);
// no argument, one after --install or --help, another option (a first word that begins
// with '-', as the other programs take one), or a first word that names no tool is a
// usage error: one line naming the program and the word, then the usage's first line
// (exit code 1).
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "platform/base/layer_lines.h"
#include "platform/base/machine.h"
#include "tools/system_tools/system_tools.h"

namespace {

constexpr const char* kUsageLine = "usage: kvn_system_tools --install | TOOL [ARGS...] | --help\n";
constexpr const char* kUsageRest =
    "  --install       places this program at the tools' paths in the machine\n"
    "                  KVN_MACHINE names\n"
    "  TOOL [ARGS...]  acts as the tool: ipconfig, netstat, nslookup, powershell or\n"
    "                  msinfo32\n"
    "Called by a tool's name (ipconfig, ...) it is that tool, and every argument is\n"
    "the tool's.\n";

// A usage error: `line` (naming the program and the word, ending in a newline), then
// the usage's first line.
int usage_error(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputs(kUsageLine, stderr);
  return 1;
}

// What a tool wrote, on the program's standard output and error; its exit code.
int report(int code, const std::string& out, const std::string& err) {
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kvn::system_tools;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string name = tool_name_of(argc > 0 ? argv[0] : "");
  // Only the program's own name takes options: called as a tool, every argument is the tool's.
  if (name == "kvn_system_tools") {
    if (args.empty()) return usage_error("kvn_system_tools: missing TOOL, --install or --help\n");
    if (args[0] == "--help" || args[0] == "-h") {
      if (args.size() > 1) return usage_error("kvn_system_tools: unexpected argument " + args[1] + "\n");
      std::fputs(kUsageLine, stdout);
      std::fputs(kUsageRest, stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (args[0] == "--install") {
      if (args.size() > 1) return usage_error("kvn_system_tools: unexpected argument " + args[1] + "\n");
      // The machine folder is taken first, so that an unusable one is a clear error.
      try {
        kvn::platform::machine::current();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "kvn_system_tools: %s\n", kvn::platform::as_one_line(e.what()).c_str());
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
    if (args[0].size() > 1 && args[0][0] == '-')
      return usage_error("kvn_system_tools: unknown option " + args[0] + "\n");
    name = tool_name_of(args[0]);
    args.erase(args.begin());
    std::string out, err;
    const int code = run_tool(name, args, out, err);
    if (code == exit_not_a_tool) return usage_error("kvn_system_tools: " + err);
    return report(code, out, err);
  }
  std::string out, err;
  return report(run_tool(name, args, out, err), out, err);
}
