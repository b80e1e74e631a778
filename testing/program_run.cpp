#include "testing/program_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kvn::testing {

namespace {

using namespace std::chrono_literals;

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool same_name(const std::string& entry, const std::string& other) {
  const auto name = entry.substr(0, entry.find('='));
  return other.compare(0, name.size() + 1, name + "=") == 0;
}

// Starts `args` with standard input from /dev/null, its standard output and error in
// `files` + ".out" and ".err", and `environment` over this process's; `foreground`: with
// the stopping signals at their default action and let in (else as this process has
// them). Its pid; throws std::runtime_error when it can't be started.
pid_t spawn(const std::vector<std::string>& args, const std::string& files,
            const std::vector<std::string>& environment, bool foreground) {
  std::vector<std::string> all = args;
  std::vector<char*> argv;
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string kept(*entry);
    bool replaced = false;
    for (const std::string& given : environment) replaced = replaced || same_name(given, kept);
    if (!replaced) entries.push_back(kept);
  }
  entries.insert(entries.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const std::string out_path = files + ".out", err_path = files + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (foreground) {
    sigset_t stopping, none;
    sigemptyset(&stopping);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stopping, signal_number);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &stopping);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

// The wait status of the child `pid` once it has ended, or nullopt when it has not
// within `bound` (then it is left running).
std::optional<int> wait_within(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

program_outcome run_program(const std::vector<std::string>& args, const std::string& files,
                            const std::vector<std::string>& environment) {
  const pid_t pid = spawn(args, files, environment, false);
  program_outcome result;
  if (const auto status = wait_within(pid, 60s)) {
    result.code = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  } else {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  result.out = read_whole(files + ".out");
  result.err = read_whole(files + ".err");
  return result;
}

started_program::started_program(const std::vector<std::string>& args, const std::string& files,
                                 const std::vector<std::string>& environment)
    : files_(files), pid_(spawn(args, files, environment, true)) {}

started_program::~started_program() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> started_program::wait(std::chrono::milliseconds bound) {
  if (!status_) status_ = wait_within(pid_, bound);
  return status_;
}

std::string started_program::out() const { return read_whole(files_ + ".out"); }
std::string started_program::err() const { return read_whole(files_ + ".err"); }

}  // namespace kvn::testing
