/*
 * Runs helper processes for tests by starting the test binary again with a variable in its
 * environment that names a registered body to run. The parent side holds the child's pid and one
 * pipe end each for its input and output, exchanges lines over them and collects the exit status
 * once; destroying the object kills and reaps a child still running. The child side speaks the
 * same line protocol over descriptors 0 and 1. Waits can be bounded by wall time or by time
 * corrected for CPU starvation. A test can also be rerun alone in a fresh process and its result
 * reported here.
 */
#include "testing/child_process.h"

#include "platform/processes/detail/pipe_write.h"
#include "testing/machine_per_test.h"
#include "testing/temp_machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

extern char** environ;

namespace kvn::testing {
namespace {

// Built on first use, so registrars that run during static initialisation in other source files
// find the map ready, whatever the order of initialisation.
std::map<std::string, child_main>& registry() {
  static std::map<std::string, child_main> children;
  return children;
}

// start_as() spells this name again, with its '=', in a comparison of 15 characters; change both
// together.
constexpr const char* kChildVariable = "KVN_TEST_CHILD";

// How long each thread of process `pid` and of the processes below it has waited for a CPU
// so far, in nanoseconds, by thread id (the second number of its schedstat); none that
// can't be read. The processes below count: a child may wait for one of its own (the leak
// checker's at exit, say), which waits for a CPU as much.
void add_cpu_waits(pid_t pid, std::map<std::string, unsigned long long>& waits, int depth = 0) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return;
  // Gathered first and visited after closedir(), so the recursion holds one task directory open at
  // a time.
  std::vector<pid_t> below;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + entry->d_name;
    std::ifstream stat(task + "/schedstat");
    unsigned long long on_cpu = 0, waiting = 0;
    if (stat >> on_cpu >> waiting) waits[entry->d_name] = waiting;
    std::ifstream children(task + "/children");
    for (pid_t child; children >> child;) below.push_back(child);
  }
  ::closedir(dir);
  // The process asked for has depth 0, so the walk reaches four generations below it and stops
  // there.
  if (depth < 4)
    for (pid_t child : below) add_cpu_waits(child, waits, depth + 1);
}

std::map<std::string, unsigned long long> cpu_waits(pid_t pid) {
  std::map<std::string, unsigned long long> waits;
  add_cpu_waits(pid, waits);
  return waits;
}

// A bound of `timeout` in the child's own time: it moves on by as long as the thread of
// the child (or of a process below it) that waited longest for a CPU since the start
// waited, and never past `ceiling`.
class own_time_bound {
 public:
  own_time_bound(pid_t pid, std::chrono::milliseconds timeout, std::chrono::milliseconds ceiling)
      : pid_(pid),
        start_(std::chrono::steady_clock::now()),
        timeout_(timeout),
        ceiling_(start_ + ceiling),
        baseline_(cpu_waits(pid)) {}

  // The time left now (zero once the bound has passed). A wait once seen stays counted: a
  // process below the child that ended since (the leak checker's at exit) is no longer
  // listed.
  std::chrono::milliseconds left() {
    for (const auto& [thread, waited] : cpu_waits(pid_)) {
      const auto before = baseline_.find(thread);
      // A thread missing from the baseline had not been seen at the start, so its whole wait
      // counts.
      const unsigned long long base = before == baseline_.end() ? 0 : before->second;
      // The comparison keeps the unsigned subtraction from wrapping when a thread id now shows a
      // smaller wait than its baseline. The longest single wait is kept, not the sum, as threads
      // starve side by side.
      if (waited > base) starved_ = std::max(starved_, waited - base);
    }
    const auto end = std::min(ceiling_, start_ + timeout_ + std::chrono::nanoseconds(starved_));
    // Rounded up, so a remainder of 0.3 ms gives 1 ms and zero means the bound has really passed;
    // callers stop on zero.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }

 private:
  pid_t pid_;
  // Must stay declared before ceiling_, whose initialiser reads it.
  std::chrono::steady_clock::time_point start_;
  std::chrono::milliseconds timeout_;
  std::chrono::steady_clock::time_point ceiling_;
  std::map<std::string, unsigned long long> baseline_;
  unsigned long long starved_ = 0;
};

// How often a bound in the child's own time looks at its waits again: a process below
// the child may come and go between two looks.
constexpr std::chrono::milliseconds own_time_look{100};

}  // namespace

child_registrar::child_registrar(const char* name, child_main body) {
  // A second registration under the same name replaces the first.
  registry()[name] = body;
}

// An empty result means this process is no test child and should go on as an ordinary run;
// otherwise the value is the exit code to end with.
std::optional<int> run_registered_child(int argc, char** argv) {
  const char* name = std::getenv(kChildVariable);
  if (name == nullptr) return std::nullopt;
  auto it = registry().find(name);
  if (it == registry().end()) {
    std::fprintf(stderr, "no test child named '%s'\n", name);
    return 127;
  }
  unsetenv(kChildVariable);  // grandchildren start as ordinary runs unless asked
  return it->second(argc, argv);
}

child_process child_process::start(const std::string& name, const std::vector<std::string>& args) {
  return start_as(nullptr, name, args);
}

// Returns as soon as the process is started. With a user, a failure after the fork is not thrown
// here but shows as exit status 126 (descriptors or identity) or 127 (exec).
child_process child_process::start_as(const other_user* user, const std::string& name,
                                      const std::vector<std::string>& args) {
  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps the parent's ends out of this child and of others started meanwhile. A
  // child holding the write end of its own input would never read end of file. The copies made on
  // 0 and 1 do not carry the flag.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);

  std::string self(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (n <= 0) throw std::runtime_error("readlink /proc/self/exe failed");
  // readlink() writes no terminator; cutting the string to the returned length supplies one.
  self.resize(static_cast<size_t>(n));

  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "KVN_TEST_CHILD=", 15) == 0) continue;
    env_storage.emplace_back(*e);
  }
  env_storage.push_back(std::string(kChildVariable) + "=" + name);
  if (user != nullptr) {
    // The overrides replace the inherited variables of the same name.
    for (const std::string& variable : user->environment) {
      // The prefix keeps the '=', so "HOME=/x" replaces HOME but leaves HOMEPAGE alone. Entries
      // must have the form NAME=value.
      const std::string prefix = variable.substr(0, variable.find('=') + 1);
      std::erase_if(env_storage, [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
      env_storage.push_back(variable);
    }
  }
  // These pointers lead into the strings of env_storage, which must not change from here until the
  // process is started; the same holds for argv and argv_storage below.
  std::vector<char*> envp;
  for (auto& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_storage{self};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  if (user == nullptr) {
    rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
  } else {
    // Another user from the first instruction on: the identity is dropped between fork
    // and exec, with system calls only (the forked copy has one thread).
    pid = fork();
    if (pid == 0) {
      // Groups go first and the user id last: once the user id is dropped, the process may no
      // longer change its groups.
      if (dup2(in_pipe[0], 0) < 0 || dup2(out_pipe[1], 1) < 0 || syscall(SYS_setgroups, 0, nullptr) != 0 ||
          syscall(SYS_setresgid, user->gid, user->gid, user->gid) != 0 ||
          syscall(SYS_setresuid, user->uid, user->uid, user->uid) != 0)
        _exit(126);
      execve(self.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    if (pid < 0) rc = errno;
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its copies of the child's ends. While it held the write end of the
  // output, read_line() would never see end of file after the child ended.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  }
  child_process child;
  child.pid_ = pid;
  child.stdin_fd_ = in_pipe[1];
  child.stdout_fd_ = out_pipe[0];
  return child;
}

// The assignment calls reset() on this new object first, so the initial values of the fields must
// stand for no child and no open descriptor.
child_process::child_process(child_process&& other) noexcept { *this = std::move(other); }

child_process& child_process::operator=(child_process&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    buffered_ = std::move(other.buffered_);
    // Moving from an optional leaves it engaged, so the exchange is needed to clear the source.
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

child_process::~child_process() { reset(); }

void child_process::reset() noexcept {
  // Once the status has been collected the pid may belong to another process, so it is signalled
  // only before that. The wait after the kill leaves no zombie.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (stdout_fd_ >= 0) close(stdout_fd_);
  pid_ = -1;
  stdin_fd_ = stdout_fd_ = -1;
  status_.reset();
}

// An empty result means either that time ran out or that the output ended; only the latter leaves
// stdout_fd_ at -1. A line already buffered is returned even with a timeout of zero. Output
// "a\nb\nc" followed by end of file gives "a", "b", then "c".
std::optional<std::string> child_process::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto pos = buffered_.find('\n');
    if (pos != std::string::npos) {
      std::string line = buffered_.substr(0, pos);
      buffered_.erase(0, pos + 1);
      return line;
    }
    if (stdout_fd_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{stdout_fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t got = ::read(stdout_fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Closing here makes later calls return at once, and an unterminated last line is handed out
      // exactly once.
      close(stdout_fd_);
      stdout_fd_ = -1;
      if (buffered_.empty()) return std::nullopt;
      return std::exchange(buffered_, std::string());
    }
    buffered_.append(chunk, static_cast<size_t>(got));
  }
}

std::optional<std::string> child_process::read_line_unless_hung(std::chrono::milliseconds timeout,
                                                               std::chrono::milliseconds ceiling) {
  own_time_bound bound(pid_, timeout, ceiling);
  for (;;) {
    const std::chrono::milliseconds left = bound.left();
    // Short slices let the bound look at the CPU waits again while the child is silent.
    if (auto line = read_line(std::min(left, own_time_look))) return line;
    if (stdout_fd_ < 0 || left.count() == 0) return std::nullopt;
  }
}

std::optional<int> child_process::wait_for_unless_hung(std::chrono::milliseconds timeout,
                                                       std::chrono::milliseconds ceiling) {
  own_time_bound bound(pid_, timeout, ceiling);
  for (;;) {
    const std::chrono::milliseconds left = bound.left();
    // A slice of zero still asks for the status once, so a child that ended just before the bound
    // is reported.
    if (auto status = wait_for(std::min(left, own_time_look))) return status;
    if (left.count() == 0) return std::nullopt;
  }
}

void child_process::write_line(const std::string& text) {
  std::string line = text + "\n";
  const char* p = line.data();
  size_t left = line.size();
  // A pipe may take only part of the line, so the rest is offered again until all is written.
  while (left > 0) {
    // A child that has ended fails the test that writes to it, never the whole binary.
    ssize_t n = platform::detail::write_without_sigpipe(stdin_fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("write to child failed: ") + std::strerror(errno));
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The child then reads end of file, which child_hear() reports as an empty result. Calling it
// twice does no harm.
void child_process::close_stdin() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

static int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // As shells do: a child killed by SIGKILL (9) gives 137, the same as one that exits with 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int child_process::wait() {
  // A child can be reaped only once, so the first status is kept and answers later calls.
  if (status_) return *status_;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  status_ = decode_status(status);
  return *status_;
}

std::optional<int> child_process::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = decode_status(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    usleep(2000);
  }
}

void child_process::kill(int signal_number) {
  // A child that ended but was not reaped still owns its pid, so signalling it reaches no other
  // process. The status is still to be collected with a wait.
  if (pid_ > 0 && !status_) ::kill(pid_, signal_number);
}

// The line goes out in a single unbuffered write, so the parent sees it at once even if the child
// is killed next.
void child_say(const std::string& text) {
  std::string line = text + "\n";
  (void)!::write(1, line.data(), line.size());
}

// Reads to end of file before saying anything, so `fd` must reach one. "end" tells the parent
// where the list stops; text after the last newline is not sent.
void child_say_lines_of(int fd) {
  std::string written;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) written.append(buffer, static_cast<std::size_t>(n));
  for (std::size_t at = 0, end; (end = written.find('\n', at)) != std::string::npos; at = end + 1)
    child_say(written.substr(at, end - at));
  child_say("end");
}

// Reads byte by byte so that nothing beyond the newline is taken from the input. An empty line
// gives an empty string, distinct from the empty result at end of file.
std::optional<std::string> child_hear() {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// True means the test was dealt with elsewhere, with any failure already recorded here, and the
// caller should return; false means it should run its body in this process. The filter for one
// test is what lets the count check end the recursion in the new process.
bool rerun_in_own_process(std::chrono::seconds bound) {
  if (tests_started_in_process() <= 1) return false;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return false;
  const std::string full_name = std::string(test->test_suite_name()) + "." + test->name();
  std::string self(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (length <= 0) {
    ADD_FAILURE() << "readlink /proc/self/exe failed";
    return true;
  }
  self.resize(static_cast<std::size_t>(length));
  // A file rather than a pipe: the child can write any amount without blocking while the loop
  // below only polls for its end. mkstemp() puts the real path into `output`.
  std::string output = temp_pattern("kvn-own-process");
  const int fd = mkstemp(output.data());
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return true;
  }
  const std::string filter = "--gtest_filter=" + full_name;
  std::vector<char*> argv{self.data(), const_cast<char*>(filter.c_str()), const_cast<char*>("--gtest_color=no"),
                          nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  // Both streams share one open file and its offset, so their texts follow each other instead of
  // overwriting.
  posix_spawn_file_actions_adddup2(&actions, fd, 2);
  pid_t pid = -1;
  // The running image itself, also when the build has replaced the file meanwhile.
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fd);
  if (spawned != 0) {
    unlink(output.c_str());
    ADD_FAILURE() << "cannot start " << self << ": " << std::strerror(spawned);
    return true;
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Stays false on a timeout, even after the killed child has been reaped, so its status is never
  // taken for a result.
  bool ended = false;
  while (!ended) {
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) {
      ended = got == pid;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(2000);
  }
  std::ifstream in(output);
  std::stringstream text;
  text << in.rdbuf();
  unlink(output.c_str());
  // Exit code 0 is not enough, since a filter that matches no test can also give it; the summary
  // must name one test passed or skipped. Colours are turned off above because their codes would
  // split the text searched for.
  const bool passed = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                      (text.str().find("[  PASSED  ] 1 test.") != std::string::npos ||
                       text.str().find("[  SKIPPED ] 1 test") != std::string::npos);
  if (!passed)
    ADD_FAILURE() << full_name << " in a process of its own " << (ended ? "failed" : "did not end in time")
                  << ":\n" << text.str();
  return true;
}

}  // namespace kvn::testing
