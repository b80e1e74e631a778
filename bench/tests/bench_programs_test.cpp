// The benchmark programs as a user meets them, without running a benchmark through: a
// wrong word is named and ends the program with 1, --help prints its usage within 80
// columns and ends it with 0, each at once and making nothing in the temporary folder;
// a benchmark stopped by a signal once its machine folder exists ends by that signal
// and leaves no folder behind.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/program_run.h"
#include "testing/temp_machine.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kvn::testing::started_program;

std::vector<std::string> programs() {
  std::vector<std::string> names;
  std::stringstream list(KVN_BENCH_PROGRAMS);
  for (std::string name; std::getline(list, name, ',');) names.push_back(name);
  return names;
}

std::string program_path(const std::string& name) { return std::string(KVN_BENCH_FOLDER) + "/" + name; }

// A folder of the test, removed at its end.
class scratch_folder {
 public:
  explicit scratch_folder(const std::string& stem) {
    std::string name = kvn::testing::temp_pattern(stem);
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("scratch folder");
    path_ = name;
  }
  ~scratch_folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::vector<std::string> listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The names inotify reported made or removed in a watched folder since the last call.
std::vector<std::string> changes(int watch_fd) {
  std::vector<std::string> names;
  alignas(inotify_event) char events[8192];
  for (ssize_t n; (n = ::read(watch_fd, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      names.push_back(event->len > 0 ? event->name : "(the folder)");
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return names;
}

// Each program given each command line, with a temporary folder of its own in which
// nothing may be made, even for a while (inotify tells): the answer's code, where it
// names the word, and a usage within 80 columns. A benchmark run through would print its
// table: the outputs asked for show none. KVN_BENCH_CHECK_ARGUMENTS is how scripts/bench
// asks every program which words it takes (2: a word it has no option for).
TEST(BenchPrograms, AWrongWordIsNamedAndHelpIsAnsweredWithoutRunningOrWriting) {
  struct Case {
    std::vector<std::string> args;
    bool checking;  // KVN_BENCH_CHECK_ARGUMENTS set
    int code;
    const char* named_on_error;  // a word standard error names, or nullptr
    bool usage;                  // standard output is the usage
  };
  const Case cases[] = {
      {{"--bogus"}, false, 1, "--bogus", false},
      {{"--benchmark_fliter=BM_Other"}, false, 1, "--benchmark_fliter=BM_Other", false},
      {{"--help"}, false, 0, nullptr, true},
      {{"--bogus", "--help"}, false, 0, nullptr, true},
      {{"--bogus"}, true, 2, "--bogus", false},
      {{"--benchmark_filter=BM_Other", "--benchmark_repetitions=3"}, true, 0, nullptr, false},
  };
  scratch_folder outputs("kvn-bench-outputs");
  scratch_folder temporary("kvn-bench-tmp");
  const int watch_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch_fd, 0);
  ASSERT_GE(::inotify_add_watch(watch_fd, temporary.path().c_str(), IN_CREATE | IN_DELETE | IN_MODIFY), 0);
  const auto names = programs();
  ASSERT_GE(names.size(), 9u) << KVN_BENCH_PROGRAMS;
  for (const auto& name : names) {
    for (const auto& c : cases) {
      std::string label = name;
      for (const auto& a : c.args) label += " " + a;
      if (c.checking) label += " (checking)";
      std::vector<std::string> args = {program_path(name)};
      args.insert(args.end(), c.args.begin(), c.args.end());
      std::vector<std::string> environment = {"TMPDIR=" + temporary.path()};
      environment.push_back(std::string("KVN_BENCH_CHECK_ARGUMENTS=") + (c.checking ? "1" : ""));
      // Within run_program's bound (60 s, for a loaded machine); at once where it is not.
      const auto outcome = kvn::testing::run_program(args, outputs.path() + "/run", environment);
      ASSERT_TRUE(outcome.code) << label;
      EXPECT_EQ(*outcome.code, c.code) << label << "\n" << outcome.out << outcome.err;
      if (c.named_on_error != nullptr) {
        EXPECT_NE(outcome.err.find(c.named_on_error), std::string::npos) << label << "\n" << outcome.err;
        EXPECT_EQ(outcome.out, "") << label;
      }
      if (c.usage) {
        EXPECT_EQ(outcome.out.rfind("usage: " + name + " ", 0), 0u) << label << "\n" << outcome.out;
        for (const auto& line : lines_of(outcome.out)) EXPECT_LE(line.size(), 80u) << label << ": " << line;
      }
      if (!c.usage && c.named_on_error == nullptr) {
        EXPECT_EQ(outcome.out + outcome.err, "") << label;
      }
      EXPECT_EQ(changes(watch_fd), std::vector<std::string>{}) << label;
      EXPECT_EQ(listing(temporary.path()), std::vector<std::string>{}) << label;
    }
  }
  ::close(watch_fd);
}

// Waits (at most 60 s) until `folder` holds an entry whose name starts with `stem`,
// through its inotify events; its name, or nullopt.
std::optional<std::string> wait_for_entry(const std::string& folder, const std::string& stem, int watch_fd) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    for (const auto& name : listing(folder))
      if (name.rfind(stem, 0) == 0) return name;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{watch_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char events[4096];
      (void)!::read(watch_fd, events, sizeof events);
    }
  }
}

// Starts `name` in `run` as a shell starts it, with `temporary` as its TMPDIR and its
// standard output and error in files of `outputs`, and waits (at most 60 s) until its
// machine folder is there: the folder's name, or nullopt.
std::optional<std::string> start_and_wait_for_folder(std::optional<started_program>& run, const std::string& name,
                                                     const std::string& temporary, const std::string& outputs) {
  const int watch_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch_fd < 0) return std::nullopt;
  std::optional<std::string> folder;
  if (::inotify_add_watch(watch_fd, temporary.c_str(), IN_CREATE) >= 0) {
    run.emplace(std::vector<std::string>{program_path(name), "--benchmark_min_time=30"}, outputs + "/run",
                std::vector<std::string>{"TMPDIR=" + temporary});
    folder = wait_for_entry(temporary, "kvn_" + name + "_", watch_fd);
  }
  ::close(watch_fd);
  return folder;
}

// The benchmark's own process: the child of the process the shell started, which keeps
// the folder (at most 60 s for it to start).
std::optional<pid_t> benchmark_process(pid_t keeper) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream list("/proc/" + std::to_string(keeper) + "/task/" + std::to_string(keeper) + "/children");
    pid_t pid = 0;
    if (list >> pid) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// A signal sent to the program the shell started (or to the benchmark's own process)
// once its machine folder exists: it ends by that signal and the folder is gone.
TEST(BenchPrograms, ABenchmarkStoppedByASignalLeavesNoFolder) {
  struct Case {
    int signal;
    bool to_benchmark_process;
  };
  const Case cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGQUIT, false}, {SIGTERM, true}};
  const std::string name = "settings_read_bench";
  // SIGQUIT's default action dumps a core: none is written here.
  rlimit core{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
  core.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &core), 0);
  for (const auto& c : cases) {
    const std::string label = std::string(strsignal(c.signal)) + (c.to_benchmark_process ? " to its process" : "");
    scratch_folder outputs("kvn-bench-outputs");
    scratch_folder temporary("kvn-bench-tmp");
    std::optional<started_program> run;
    ASSERT_TRUE(start_and_wait_for_folder(run, name, temporary.path(), outputs.path())) << label;
    const auto benchmark = benchmark_process(run->pid());
    ASSERT_TRUE(benchmark) << label;
    // A stopped benchmark's process acts on what the keeper passes on all the same.
    if (!c.to_benchmark_process) {
      ASSERT_EQ(::kill(*benchmark, SIGSTOP), 0) << label;
    }
    ASSERT_EQ(::kill(c.to_benchmark_process ? *benchmark : run->pid(), c.signal), 0) << label;
    const auto status = run->wait();
    ASSERT_TRUE(status) << label;
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << label << ": status " << *status;
    EXPECT_EQ(listing(temporary.path()), std::vector<std::string>{}) << label;
  }
}

// The keeper passes its signal to every process that comes to it, as each comes: the
// grandchild keeper_probe leaves comes only after the keeper signalled its parent, and
// ends by SIGTERM all the same, at once (the keeper's SIGKILL comes after 10 s).
TEST(BenchPrograms, TheKeepersSignalReachesAProcessThatComesToItLater) {
  scratch_folder outputs("kvn-bench-outputs");
  scratch_folder temporary("kvn-bench-tmp");
  std::optional<started_program> run;
  ASSERT_TRUE(start_and_wait_for_folder(run, "keeper_probe", temporary.path(), outputs.path()));
  const auto output = [&] { return run->out(); };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (output().find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(output().find("ready\n"), std::string::npos) << "the probe's grandchild never started";
  const auto stopped_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(run->pid(), SIGTERM), 0);
  const auto status = run->wait();
  ASSERT_TRUE(status);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 5s) << "the keeper waited for its SIGKILL";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "status " << *status;
  EXPECT_NE(output().find("grandchild ended by SIGTERM\n"), std::string::npos) << output();
  EXPECT_EQ(listing(temporary.path()), std::vector<std::string>{});
}

// A keeper killed outright takes the benchmark's process with it: nothing goes on
// writing into the folder it leaves.
TEST(BenchPrograms, AKeeperKilledOutrightLeavesNoBenchmarkRunning) {
  const std::string name = "settings_read_bench";
  scratch_folder outputs("kvn-bench-outputs");
  scratch_folder temporary("kvn-bench-tmp");
  std::optional<started_program> run;
  const auto folder = start_and_wait_for_folder(run, name, temporary.path(), outputs.path());
  ASSERT_TRUE(folder);
  const auto benchmark = benchmark_process(run->pid());
  ASSERT_TRUE(benchmark);
  const int benchmark_fd = static_cast<int>(::syscall(SYS_pidfd_open, *benchmark, 0));
  ASSERT_GE(benchmark_fd, 0);
  ASSERT_EQ(::kill(run->pid(), SIGKILL), 0);
  const auto status = run->wait();
  ASSERT_TRUE(status);
  pollfd ended{benchmark_fd, POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 60000), 1) << "the benchmark's process runs on";
  ::close(benchmark_fd);
  std::filesystem::remove_all(temporary.path() + "/" + *folder);
}

}  // namespace
