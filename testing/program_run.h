// Runs a program of the build (not a child of the test binary) to its end and keeps what
// it printed, for tests of the programs' command lines and messages; or starts one and
// leaves it running, for tests that stop it midway.
#pragma once

#include <sys/types.h>

#include <chrono>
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

// A program started as a shell starts one in the foreground, and left to run: SIGINT,
// SIGTERM, SIGHUP and SIGQUIT at their default action and let in, whatever this test was
// started with (a background job of a shell ignores SIGINT, which the program would then
// keep ignoring, and bash could not trap). Standard input, output and error and
// `environment` as for run_program. Throws std::runtime_error when the program can't be
// started; a program still running when the object ends is killed and collected.
class started_program {
 public:
  started_program(const std::vector<std::string>& args, const std::string& files,
                  const std::vector<std::string>& environment = {});
  started_program(const started_program&) = delete;
  started_program& operator=(const started_program&) = delete;
  ~started_program();

  pid_t pid() const { return pid_; }
  // The wait status, or nullopt when it did not end within `bound` (a bound that only
  // catches a hang).
  std::optional<int> wait(std::chrono::milliseconds bound = std::chrono::seconds(60));
  // What it has written to its standard output and error so far.
  std::string out() const;
  std::string err() const;

 private:
  std::string files_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace kvn::testing
