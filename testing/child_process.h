// Child processes of the running test binary, for tests of behaviour that spans
// processes (locks, named objects, registry, pipes, crashes).
//
// A test file registers a child body with KVN_TEST_CHILD(name) { ... return code; }.
// child_process::start(name, args) runs this same binary again; the test main sees
// KVN_TEST_CHILD in the environment and runs only that body, with the args in argv[1..].
// The child inherits the environment, so it shares the parent's machine folder.
// Its standard input and output are pipes to the parent: read_line/write_line let
// the two step through a scenario together.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kvn::testing {

using child_main = int (*)(int argc, char** argv);

struct child_registrar {
  child_registrar(const char* name, child_main body);
};

// Runs the registered child named by KVN_TEST_CHILD, if any; returns its exit code.
std::optional<int> run_registered_child(int argc, char** argv);

class child_process {
 public:
  // Starts this binary as a child running `name`; throws std::runtime_error when it can't.
  static child_process start(const std::string& name, const std::vector<std::string>& args = {});
  // As start(), run as another user (no supplementary groups) from its first
  // instruction on, with environment variables ("NAME=value") replacing inherited
  // ones. Only a process running as root can start one.
  struct other_user {
    uid_t uid;
    gid_t gid;
    std::vector<std::string> environment;
  };
  static child_process start_as(const other_user* user, const std::string& name,
                                const std::vector<std::string>& args = {});

  child_process(child_process&& other) noexcept;
  child_process& operator=(child_process&& other) noexcept;
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;
  // Kills and reaps a child that is still running.
  ~child_process();

  pid_t pid() const { return pid_; }

  // Reads one line from the child's standard output (without the newline);
  // nullopt at end of stream or when the timeout passes.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // As read_line and wait_for, for a bound that only catches a hang: time in which the
  // child was ready to run but got no CPU (a loaded machine: a sanitized child needs
  // about half a second of CPU to start) does not count against `timeout`, so a child
  // that is slow only for want of a CPU is not taken for a hung one. A child that sleeps,
  // blocks or spins uses its time. The wait ends in any case after `ceiling`.
  std::optional<std::string> read_line_unless_hung(std::chrono::milliseconds timeout,
                                                   std::chrono::milliseconds ceiling = std::chrono::minutes(10));
  std::optional<int> wait_for_unless_hung(std::chrono::milliseconds timeout,
                                          std::chrono::milliseconds ceiling = std::chrono::minutes(10));
  // Writes text plus a newline to the child's standard input.
  void write_line(const std::string& text);
  // Closes the child's standard input.
  void close_stdin();

  // Waits for the child to end: its exit code, or 128 + the signal that ended it.
  int wait();
  // As wait(), but gives up after the timeout (nullopt).
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  void kill(int signal_number);

 private:
  child_process() = default;
  void reset() noexcept;

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string buffered_;
  std::optional<int> status_;
};

// For a test of behaviour that happens once per process (a singleton's end, a
// report made once, a process-wide registration): runs the calling test again,
// alone, in a fresh process of this binary and records that run's failures here.
// True in the caller, which then returns; false inside the fresh process, and
// when the calling test is the first one its process runs (it is fresh already).
// The fresh process is bounded to `bound`; it is killed after that.
bool rerun_in_own_process(std::chrono::seconds bound = std::chrono::seconds(600));

// Child side: write a line to the parent and flush; read a line from the parent.
void child_say(const std::string& text);
std::optional<std::string> child_hear();
// Child side: says each whole line that can be read from `fd` now (a non-blocking pipe
// whose writing end this child holds, such as its own standard error), then "end".
void child_say_lines_of(int fd);

}  // namespace kvn::testing

// At the start of a test body: the rest of the test runs in a fresh process (see
// rerun_in_own_process).
#define KVN_TEST_IN_OWN_PROCESS()                      \
  do {                                                 \
    if (::kvn::testing::rerun_in_own_process()) return; \
  } while (false)

#define KVN_TEST_CHILD(name)                                                              \
  static int kvn_test_child_##name(int argc, char** argv);                               \
  static const ::kvn::testing::child_registrar kvn_test_child_reg_##name(#name,          \
                                                                       &kvn_test_child_##name); \
  static int kvn_test_child_##name([[maybe_unused]] int argc, [[maybe_unused]] char** argv)

// As KVN_TEST_CHILD, for a child that a header shared by several test files of one
// binary defines (inside a named namespace): one body and one registration, however
// many of the binary's files include it.
#define KVN_SHARED_TEST_CHILD(name)                                                       \
  inline int kvn_test_child_##name(int argc, char** argv);                               \
  inline const ::kvn::testing::child_registrar kvn_test_child_reg_##name(#name,          \
                                                                       &kvn_test_child_##name); \
  inline int kvn_test_child_##name([[maybe_unused]] int argc, [[maybe_unused]] char** argv)
