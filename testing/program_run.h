// Runs a program of the build (not a child of the test binary) to its end and keeps what
// it printed, for tests of the programs' command lines and messages.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kvn::testing {

struct program_outcome {
  std::optional<int> code;  // exit code, or 128 + the signal; nullopt: still running past the bound (then killed)
  std::string out;
  std::string err;
};

// Runs `args` (args[0] the program's path) with standard input from /dev/null and its
// standard output and error in the files `files` + ".out" and ".err", which it then
// reads. `environment` entries ("NAME=value") replace or add to this process's
// environment. Waits at most 60 s, a bound that only catches a hang. Throws
// std::runtime_error when the program can't be started.
program_outcome run_program(const std::vector<std::string>& args, const std::string& files,
                            const std::vector<std::string>& environment = {});

}  // namespace kvn::testing
