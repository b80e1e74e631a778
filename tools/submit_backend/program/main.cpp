// kvn_submit_backend: the stand-in submit backend as a program; its options and the
// commands of its standard input are in the usage below ("--help").
//
// A records folder, trust file or CA file that can't be written ends it at once
// with one line naming the path and exit code 1. A word it can't take is one line on
// standard error that names the program and the word: an unknown option, an argument
// that is no option and a missing --records followed by the one usage line, a bad
// value "bad option --NAME VALUE", an option without its value (none follows, or the
// next argument starts with "--") "missing value of --NAME"; all exit with code 2.
#include <cstdio>
#include <iostream>
#include <string>

#include "tools/submit_backend/backend.h"

namespace sb = kvn::tools::submit_backend;

namespace {

constexpr const char* kUsage =
    "usage: kvn_submit_backend --records DIR [--NAME VALUE | --NAME=VALUE]...\n"
    "An HTTPS server on loopback with a CA made at run time, answering the metadata\n"
    "request and the body upload; it prints \"listening <port>\" once it accepts\n"
    "connections.\n"
    "  --records DIR             folder of the JSON record of every request\n"
    "                            (required; made with every missing level; numbered\n"
    "                            on after the records there)\n"
    "  --bind A.B.C.D            address to listen on (default 127.0.0.1)\n"
    "  --port N                  port to listen on (default: a free one)\n"
    "  --names N1,N2             names of the server certificate (default\n"
    "                            localhost,127.0.0.1)\n"
    "  --trust CA_FILE           PEM file the CA is appended to, its folder made\n"
    "                            when missing\n"
    "  --ca-out FILE             PEM file the CA alone is written to\n"
    "  --metadata MODE           metadata answer: wanted (default), not-wanted,\n"
    "                            postpone, no-type, empty, status:N, reset, stall,\n"
    "                            garbage, trickle, padded:N\n"
    "  --upload MODE             upload answer: ok (default), status:N, reset,\n"
    "                            stall, early:N, slow-read\n"
    "  --upload-body keep|discard  keep an upload's body in its record (default) or\n"
    "                            only count it\n"
    "  --upload-id HEX           upload id of a wanted answer (default 0aff)\n"
    "  --server-address ADDRESS  server address of a wanted answer: A.B.C.D,\n"
    "                            hex:BYTES or none (default: the bound one)\n"
    "  --response-data HEX|none  response data of a wanted answer (default none)\n"
    "  --aux4 N|none             aux4 of a wanted answer (default none)\n"
    "  --aux5 N|none             aux5 of a wanted answer (default none)\n"
    "  --known-upload-ids HEX,...  upload ids taken as handed out before\n"
    "  --agent TEXT              the User-Agent every request must carry (default\n"
    "                            \"Korvane Antivirus\")\n"
    "  --trickle-ms N            pace of the trickling answers and of slow-read, in\n"
    "                            ms (default 1000)\n"
    "  --trickle-bytes N         bytes slow-read takes at a time (default 1)\n"
    "  --stall-ms N              how long a stalled answer is held back, in ms\n"
    "                            (default 60000)\n"
    "  --help                    this text\n"
    "Commands on standard input, one a line:\n"
    "  set NAME VALUE            sets option NAME (without \"--\") for the requests\n"
    "                            that follow; answers ok or error\n"
    "  quit                      ends it, as the end of standard input does\n";

// The one usage line that follows a usage error.
constexpr const char* kShortUsage =
    "usage: kvn_submit_backend --records DIR [--NAME VALUE]... (--help: every option)\n";

// A word it can't take: one line naming it, then the short usage with exit code 2.
int usage_error(const std::string& what) {
  std::cerr << "kvn_submit_backend: " << what << "\n" << kShortUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sb::options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help") {
      std::cout << kUsage;
      return std::cout.flush() ? 0 : 1;
    }
    if (arg.rfind("--", 0) != 0) return usage_error("unexpected argument " + arg);
    arg.erase(0, 2);
    std::string value;
    const auto eq = arg.find('=');
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.erase(eq);
    }
    if (!sb::known_option(arg)) return usage_error("unknown option --" + arg);
    // A separate value is the next argument unless that one is an option itself
    // ("--records --help"); the --NAME=VALUE form takes any value.
    if (eq == std::string::npos) {
      if (i + 1 >= argc || std::string(argv[i + 1]).rfind("--", 0) == 0) {
        std::cerr << "kvn_submit_backend: missing value of --" << arg << "\n";
        return 2;
      }
      value = argv[++i];
    }
    if (!sb::set_option(options, arg, value)) {
      std::cerr << "kvn_submit_backend: bad option --" << arg << " " << value << "\n";
      return 2;
    }
  }
  if (options.records.empty()) return usage_error("missing --records DIR");
  try {
    sb::server server(options);
    std::cout << "listening " << server.port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit") break;
      if (line.rfind("set ", 0) == 0) {
        const auto space = line.find(' ', 4);
        const bool ok = space != std::string::npos && server.set(line.substr(4, space - 4), line.substr(space + 1));
        std::cout << (ok ? "ok" : "error") << std::endl;
      } else {
        std::cout << "error" << std::endl;
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "kvn_submit_backend: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
