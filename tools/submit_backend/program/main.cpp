// kvn_submit_backend: the stand-in submit backend as a program.
//
//   kvn_submit_backend --records DIR [--bind A.B.C.D] [--port N] [--names n1,n2]
//       [--trust CA_FILE] [--ca-out FILE] [--metadata MODE] [--upload MODE]
//       [--upload-body keep|discard] [--upload-id HEX] [--server-address A.B.C.D|hex:BYTES|none]
//       [--response-data HEX|none] [--aux4 N|none] [--aux5 N|none] [--stall-ms N]
//       [--agent TEXT] [--trickle-ms N] [--trickle-bytes N] [--known-upload-ids HEX,...]
//
// A records folder, trust file (its folder is made) or CA file that can't be written
// ends it at once with one line naming the path and exit code 1.
// Prints "listening <port>" once it accepts connections. Then reads commands from
// its standard input, one a line: "set NAME VALUE" changes a switch for the
// requests that follow (answer "ok" or "error"); "quit" or the end of the input
// stops it.
#include <cstdio>
#include <iostream>
#include <string>

#include "tools/submit_backend/backend.h"

namespace sb = kvn::tools::submit_backend;

int main(int argc, char** argv) {
  sb::options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) {
      std::cerr << "unexpected argument " << arg << "\n";
      return 2;
    }
    arg.erase(0, 2);
    std::string value;
    if (const auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.erase(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      std::cerr << "missing value of --" << arg << "\n";
      return 2;
    }
    if (!sb::set_option(options, arg, value)) {
      std::cerr << "bad option --" << arg << " " << value << "\n";
      return 2;
    }
  }
  if (options.records.empty()) {
    std::cerr << "--records is required\n";
    return 2;
  }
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
