// The scripts as a user or a supervisor meets them, with stand-ins for what they would
// build or run at length (the demo given KVN_DEMO_BUILD, a `cmake` and a `dpkg-query`
// first in PATH, a build of real ninja running stand-in compiles): a signal sent to the
// script's process alone while it runs a step, builds, or runs a benchmark reaches that
// step, the script waits for it, then removes its folders and ends with the signal's
// status, and nothing it started runs on; every script answers --help and names a word
// it does not take before it starts anything; scripts/bench gives each program the
// words it takes and names a word none takes.
//
// This process is a child subreaper: whatever a script leaves running comes to it, so a
// script's leftovers are this process's children once the script has ended.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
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

const std::string kSource = KVN_SOURCE_DIR;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_program(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A folder of the test, removed at its end.
class scratch_folder {
 public:
  scratch_folder() {
    std::string name = kvn::testing::temp_pattern("kvn-script-jobs");
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("scratch folder");
    path_ = name;
  }
  ~scratch_folder() { kvn::testing::remove_tree(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The processes of this test process's threads' children that still run (zombies are
// collected).
std::set<pid_t> running_children() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::set<pid_t> pids;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream list(task.path() / "children");
    for (pid_t pid; list >> pid;) pids.insert(pid);
  }
  return pids;
}

// Whether a wait status is the end by `signal` a script shows: killed by it, or an exit
// with 128 + its number (bash ends so after a SIGQUIT).
bool ended_by(int status, int signal) {
  return (WIFSIGNALED(status) && WTERMSIG(status) == signal) ||
         (WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal);
}

// What a script left running: this process's children but those it had before, each named
// by its command line; each is then killed and collected.
std::vector<std::string> leftovers(const std::set<pid_t>& before) {
  std::vector<std::string> left;
  std::set<pid_t> killed;
  for (pid_t pid : running_children()) {
    if (before.count(pid) != 0) continue;
    std::string command = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : command)
      if (c == '\0') c = ' ';
    left.push_back(std::to_string(pid) + " " + command);
    ::kill(pid, SIGKILL);
    killed.insert(pid);
  }
  // The processes below them come to this process in turn as theirs end.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (std::set<pid_t> now; !killed.empty() && std::chrono::steady_clock::now() < deadline;) {
    now = running_children();
    killed.clear();
    for (pid_t pid : now)
      if (before.count(pid) == 0) {
        ::kill(pid, SIGKILL);
        killed.insert(pid);
      }
    std::this_thread::sleep_for(10ms);
  }
  return left;
}

// What a case leaves running is killed when the case ends, a failed one too, before its
// stand-ins are removed: a script's job that outlived them would run the real programs
// (a real build). Made before the script is started, ended after it.
class leftover_guard {
 public:
  leftover_guard() : before_(running_children()) {}
  leftover_guard(const leftover_guard&) = delete;
  leftover_guard& operator=(const leftover_guard&) = delete;
  ~leftover_guard() { leftovers(before_); }
  const std::set<pid_t>& before() const { return before_; }

 private:
  std::set<pid_t> before_;
};

// A FIFO the stand-ins write a line to once they have started; `line()` waits (60 s at
// most, or `bound`) for the next one.
class ready_line {
 public:
  explicit ready_line(const std::string& path) : path_(path) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path);
    // Opened for reading and writing, so that neither side's open waits for the other.
    fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("open " + path);
  }
  ~ready_line() { ::close(fd_); }
  const std::string& path() const { return path_; }

  std::optional<std::string> line(std::chrono::seconds bound = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string got = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return got;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char bytes[256];
      const ssize_t n = ::read(fd_, bytes, sizeof bytes);
      if (n > 0) buffer_.append(bytes, static_cast<std::size_t>(n));
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::string buffer_;
};

// Waits (at most 60 s) until `folder` holds an entry whose name starts with `stem`.
bool wait_for_entry(const std::string& folder, const std::string& stem) {
  const int watch_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch_fd < 0 || ::inotify_add_watch(watch_fd, folder.c_str(), IN_CREATE) < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool found = false;
  while (!found) {
    for (const auto& entry : fs::directory_iterator(folder))
      found = found || entry.path().filename().string().rfind(stem, 0) == 0;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (found || left.count() <= 0) break;
    pollfd p{watch_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char events[4096];
      (void)!::read(watch_fd, events, sizeof events);
    }
  }
  ::close(watch_fd);
  return found;
}

std::vector<std::string> listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

class ScriptJobs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
};

// The stand-in of a step that works in the machine until it is stopped: it says its
// process and machine on the ready line, and when a stopping signal reaches it (unless
// `ignoring`), notes that beside the scratch folder's records and writes into the
// machine once more, as a program ending its work does, then ends.
std::string stopped_step(const std::string& records, bool ignoring) {
  const std::string on_signal = ignoring ? "trap '' INT TERM HUP QUIT\n"
                                         : "trap 'echo \"$0\" >>\"" + records +
                                               "/stopped\"; mkdir -p \"$KVN_MACHINE/written-at-its-end\"; exit 1' INT "
                                               "TERM HUP QUIT\n";
  return "#!/bin/bash\n" + on_signal + "echo \"$$ $KVN_MACHINE\" >\"$KVN_TEST_READY\"\n" +
         "env --default-signal=INT,QUIT sleep 30 &\nwait $!\n";
}

// scripts/demo stopped at its third step, regtool's import, which answers the signal or
// ignores it (then it is killed once the demo's wait for it has run out): the demo ends
// with the signal's status once the step has ended, and then its machine is gone.
TEST_F(ScriptJobs, AStoppedDemoEndsItsStepBeforeItRemovesItsMachine) {
  struct Case {
    int signal;
    bool step_ignores;
  };
  const Case cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGTERM, true}};
  for (const auto& c : cases) {
    const std::string label = std::string(strsignal(c.signal)) + (c.step_ignores ? ", the step ignoring it" : "");
    SCOPED_TRACE(label);
    scratch_folder scratch;
    const std::string build = scratch.path() + "/build", records = scratch.path() + "/records";
    fs::create_directories(records);
    write_program(build + "/tools/submit_backend/kvn_submit_backend",
                  "#!/bin/bash\necho 'listening 1'\nexec cat >/dev/null\n");
    write_program(build + "/tools/regtool/program/regtool", stopped_step(records, c.step_ignores));
    for (const char* other : {"/kestrox/program/kestrox", "/kestrox/program/kvn_crash_demo"})
      write_program(build + other, "#!/bin/bash\nexit 0\n");
    ready_line ready(scratch.path() + "/ready");
    leftover_guard guard;
    started_program demo({kSource + "/scripts/demo"}, scratch.path() + "/demo",
                         {"KVN_DEMO_BUILD=" + build, "KVN_TEST_READY=" + ready.path()});
    const auto started = ready.line();
    ASSERT_TRUE(started) << "the step never started\n" << demo.out() << demo.err();
    const std::string machine = started->substr(started->find(' ') + 1);
    ASSERT_EQ(::kill(demo.pid(), c.signal), 0);
    const auto status = demo.wait();
    ASSERT_TRUE(status) << "the demo did not end\n" << demo.out() << demo.err();
    EXPECT_TRUE(ended_by(*status, c.signal)) << "status " << *status << "\n" << demo.err();
    EXPECT_EQ(leftovers(guard.before()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(fs::path(machine).parent_path())) << machine;
    if (!c.step_ignores) {
      EXPECT_NE(read_file(records + "/stopped"), "") << "the signal never reached the step";
    }
  }
}

// A build folder of benchmarks for scripts/bench: the programs `names` of the test build
// linked there, `cmake` and `dpkg-query` stand-ins first in PATH (every package is
// installed, and cmake notes each call and, for a build that `blocks`, runs until it is
// stopped, as a build does, in a process below it as ninja is).
struct bench_setup {
  scratch_folder scratch;
  std::string release = scratch.path() + "/release";
  std::string bin = scratch.path() + "/bin";
  std::string temporary = scratch.path() + "/tmp";

  bench_setup(const std::vector<std::string>& names, bool build_blocks, const std::string& ready) {
    fs::create_directories(release + "/bench");
    fs::create_directories(temporary);
    for (const auto& name : names)
      fs::create_symlink(std::string(KVN_BENCH_FOLDER) + "/" + name, release + "/bench/" + name);
    write_program(bin + "/dpkg-query", "#!/bin/bash\nprintf 'install ok installed'\n");
    std::string cmake = "#!/bin/bash\necho \"$*\" >>\"" + scratch.path() + "/cmake-calls\"\n";
    if (build_blocks)
      cmake += "if [ \"$1\" = --build ]; then\n  echo \"$$\" >\"" + ready + "\"\n  sleep 30\nfi\n";
    write_program(bin + "/cmake", cmake);
  }
  std::vector<std::string> environment() const {
    return {"KVN_RELEASE_DIR=" + release, "TMPDIR=" + temporary,
            "PATH=" + bin + ":" + std::string(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin")};
  }
  std::string cmake_calls() const { return read_file(scratch.path() + "/cmake-calls"); }
};

// scripts/bench stopped while it builds (cmake and a process below it) and while a
// benchmark runs (its machine folder made): it ends with the signal's status, nothing it
// started runs on and the benchmark's folder is gone.
TEST_F(ScriptJobs, AStoppedBenchEndsItsBuildOrItsBenchmark) {
  struct Case {
    int signal;
    bool while_building;
  };
  const Case cases[] = {{SIGTERM, true}, {SIGINT, true}, {SIGTERM, false}, {SIGINT, false}};
  for (const auto& c : cases) {
    const std::string label =
        std::string(strsignal(c.signal)) + (c.while_building ? " while building" : " while running");
    SCOPED_TRACE(label);
    scratch_folder outputs;
    ready_line ready(outputs.path() + "/ready");
    bench_setup setup({"settings_read_bench"}, c.while_building, ready.path());
    leftover_guard guard;
    started_program bench({kSource + "/scripts/bench", "--benchmark_min_time=30"}, outputs.path() + "/bench",
                          setup.environment());
    if (c.while_building) {
      ASSERT_TRUE(ready.line()) << "the build never started\n" << bench.err();
    } else {
      ASSERT_TRUE(wait_for_entry(setup.temporary, "kvn_settings_read_bench_")) << bench.out() << bench.err();
    }
    ASSERT_EQ(::kill(bench.pid(), c.signal), 0);
    const auto status = bench.wait();
    ASSERT_TRUE(status) << "scripts/bench did not end\n" << bench.out() << bench.err();
    EXPECT_TRUE(ended_by(*status, c.signal)) << "status " << *status << "\n" << bench.err();
    EXPECT_EQ(leftovers(guard.before()), std::vector<std::string>{});
    EXPECT_EQ(listing(setup.temporary), std::vector<std::string>{});
  }
}

// scripts/bench run with `args` on named_families_bench and settings_read_bench: the
// exit code, what standard output holds and lacks, what standard error holds (nullptr:
// anything), and whether it built; no benchmark leaves anything in the temporary folder.
struct bench_words_case {
  std::vector<std::string> args;
  int code;
  std::vector<std::string> out_has;
  std::vector<std::string> out_lacks;
  const char* err_has;
  bool builds;
};

void run_bench_words(const bench_words_case& c) {
  std::string label = "scripts/bench";
  for (const auto& a : c.args) label += " " + a;
  SCOPED_TRACE(label);
  scratch_folder outputs;
  bench_setup setup({"named_families_bench", "settings_read_bench"}, false, "");
  std::vector<std::string> args = {kSource + "/scripts/bench"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  started_program bench(args, outputs.path() + "/bench", setup.environment());
  // Only a hang, on a loaded machine: the script starts each program once for every word
  // it asks about, sanitized programs that take a while to start.
  const auto status = bench.wait(300s);
  ASSERT_TRUE(status) << bench.out() << bench.err();
  const std::string out = bench.out(), err = bench.err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.code) << *status << "\n" << out << err;
  for (const auto& text : c.out_has) EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out << err;
  for (const auto& text : c.out_lacks) EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;
  if (c.err_has != nullptr) {
    EXPECT_NE(err.find(c.err_has), std::string::npos) << err;
  }
  if (c.args == std::vector<std::string>{"--help"}) {
    for (const auto& line : lines_of(out)) EXPECT_LE(line.size(), 80u) << line;
  }
  EXPECT_EQ(setup.cmake_calls() != "", c.builds) << setup.cmake_calls();
  EXPECT_EQ(listing(setup.temporary), std::vector<std::string>{});
}

// A program's own option goes to that program only, and the library's filter to every
// one: named_families_bench runs with the family, settings_read_bench (which has no
// --family) runs with the filter alone, which leaves it nothing to measure.
TEST_F(ScriptJobs, BenchGivesEachProgramTheWordsItTakes) {
  run_bench_words({{"--family", "event", "--seconds", "1", "--processes", "2", "--burners", "0",
                    "--benchmark_filter=named_families"},
                   0,
                   {"== named_families_bench", "\nevent: 2 processes x 8 threads, 1 s, 0 burners",
                    "== settings_read_bench"},
                   {"mutex", "semaphore"},
                   nullptr,
                   true});
}

// A word no program takes, or a value its program refuses or misses, is named and nothing
// runs; a word that is no option is named before anything is built; --help fits 80
// columns and builds nothing.
TEST_F(ScriptJobs, BenchNamesAWordNoProgramTakesAndRunsNothing) {
  const bench_words_case cases[] = {
      {{"--bogus"}, 1, {}, {"=="}, "scripts/bench: no program takes '--bogus'; no benchmark was run", true},
      {{"--family", "bogus"}, 1, {}, {"=="}, "not 'bogus'", true},
      {{"--benchmark_filter=x", "--family"}, 1, {}, {"=="}, "named_families_bench: --family needs a value", true},
      {{"stray"}, 1, {}, {"=="}, "'stray' is no option nor the value of one; nothing was built or run", false},
      {{"--help"}, 0, {"usage: scripts/bench "}, {"=="}, nullptr, false},
  };
  for (const auto& c : cases) run_bench_words(c);
}

// Stand-ins first in PATH for everything a script installs, builds or runs with, each
// noting its call in `calls`: dpkg-query says every package is installed, and cmake
// makes its build folder (-B); given a ready line, a build (--build) runs real ninja on
// two compiles there, below it as cmake runs it. A compile puts a file in its temporary
// folder (TMPDIR), as a compiler puts its assembler file, says its process and session
// on the ready line and runs until it is stopped; a signal ends it, as it ends a
// compiler, and the file stays. The scripts' TMPDIR is `temporary`.
struct build_standins {
  scratch_folder scratch;
  std::string bin = scratch.path() + "/bin";
  std::string calls = scratch.path() + "/calls";
  std::string temporary = scratch.path() + "/tmp";

  explicit build_standins(const std::string& ready = "") {
    fs::create_directories(temporary);
    const std::string note = "echo \"${0##*/} $*\" >>\"" + calls + "\"\n";
    write_program(bin + "/dpkg-query", "#!/bin/sh\n" + note + "printf 'install ok installed'\n");
    for (const char* name : {"apt-get", "sudo", "ctest", "c++", "g++"}) write_program(bin + "/" + name, "#!/bin/sh\n" + note);
    std::string cmake = "#!/bin/bash\n" + note +
                        "if [ \"$1\" = --build ]; then\n"
                        "  [ -z \"" + ready + "\" ] || ninja -C \"$2\" -j 2 >/dev/null\n"
                        "  exit\n"
                        "fi\n"
                        "while [ $# -gt 0 ]; do\n"
                        "  [ \"$1\" != -B ] || mkdir -p \"$2\"\n"
                        "  [ \"$1\" != -B ] || printf 'rule cc\\n  command = " + bin + "/compile $out\\n"
                        "build a.o: cc\\nbuild b.o: cc\\n' >\"$2/build.ninja\"\n"
                        "  shift\n"
                        "done\n";
    write_program(bin + "/cmake", cmake);
    // After the name in parentheses: the state, the parent, the group, the session.
    write_program(bin + "/compile", "#!/bin/bash\n"
                                    "mktemp \"${TMPDIR:-/tmp}/ccXXXXXX.s\" >/dev/null\n"
                                    "read -r stat </proc/$$/stat\n"
                                    "set -- ${stat##*) }\n"
                                    "echo \"$$ $4\" >\"" + ready + "\"\n"
                                    "exec sleep 30\n");
  }
  std::vector<std::string> environment() const {
    return {"TMPDIR=" + temporary,
            "PATH=" + bin + ":" + std::string(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin")};
  }
};

// The processes of session `session` that are not zombies, each named by its command line.
std::vector<std::string> processes_of_session(pid_t session) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto end = stat.rfind(") ");
    if (end == std::string::npos) continue;
    std::istringstream fields(stat.substr(end + 2));
    std::string state;
    pid_t parent = 0, group = 0, its_session = 0;
    if (!(fields >> state >> parent >> group >> its_session) || state == "Z" || its_session != session) continue;
    std::string command = read_file(entry.path() / "cmdline");
    for (char& c : command)
      if (c == '\0') c = ' ';
    found.push_back(name + " " + command);
  }
  return found;
}

// A script stopped while ninja compiles, by any of the signals it passes on: nothing of
// the build runs once the script has ended, also after SIGQUIT, which ends ninja alone and
// leaves its commands, each in a process group of its own, in the build's session; where
// scripts/demo and scripts/bench run scripts/build-release as a job, it ends them first.
// And scripts/build-release whose ninja alone a signal ends (SIGQUIT, as a tool or a crash
// of ninja would), or whose `cmake --build` alone (SIGKILL, leaving ninja building): the
// job has ended and the script ends with it, and nothing of the build runs on either.
// The compiles' files in their temporary folder are gone with the script.
TEST_F(ScriptJobs, AStoppedBuildLeavesNoCompileRunning) {
  enum class target { script, ninja, cmake };
  struct Case {
    const char* script;
    int signal;
    target to;
  };
  const Case cases[] = {{"build-release", SIGQUIT, target::script}, {"build-release", SIGINT, target::script},
                        {"build-release", SIGTERM, target::script}, {"build-release", SIGHUP, target::script},
                        {"demo", SIGQUIT, target::script},          {"bench", SIGQUIT, target::script},
                        {"build-release", SIGQUIT, target::ninja},  {"build-release", SIGKILL, target::cmake}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("scripts/") + c.script + ", " + strsignal(c.signal) + " to " +
                 (c.to == target::script ? "the script" : c.to == target::ninja ? "ninja" : "cmake --build"));
    scratch_folder outputs;
    ready_line ready(outputs.path() + "/ready");
    build_standins standins(ready.path());
    auto environment = standins.environment();
    environment.push_back("KVN_RELEASE_DIR=" + outputs.path() + "/release");
    leftover_guard guard;
    started_program script({kSource + "/scripts/" + c.script}, outputs.path() + "/script", environment);
    // Only a hang, on a loaded machine: scripts/bench and the demo run the package
    // queries twice before the build starts.
    const auto compiling = ready.line(300s);
    ASSERT_TRUE(compiling) << "no compile started\n" << script.err();
    // The build's session is that of its job, cmake --build's process.
    const pid_t session = std::stoi(compiling->substr(compiling->find(' ') + 1));
    pid_t signalled = script.pid();
    if (c.to == target::cmake) signalled = session;
    if (c.to == target::ninja) {
      signalled = 0;
      for (const auto& process : processes_of_session(session))
        if (process.find(" ninja ") != std::string::npos) signalled = std::stoi(process);
      ASSERT_NE(signalled, 0) << "no ninja in the build's session";
    }
    ASSERT_EQ(::kill(signalled, c.signal), 0);
    const auto status = script.wait();
    ASSERT_TRUE(status) << "the script did not end\n" << script.err();
    if (c.to == target::script) {
      EXPECT_TRUE(ended_by(*status, c.signal)) << "status " << *status << "\n" << script.err();
    } else {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << "status " << *status << "\n" << script.err();
    }
    EXPECT_EQ(processes_of_session(session), std::vector<std::string>{});
    EXPECT_EQ(leftovers(guard.before()), std::vector<std::string>{});
    EXPECT_EQ(listing(standins.temporary), std::vector<std::string>{});
  }
}

// A script's words: what --help or -h prints (nullptr: a refusal) with the environment
// variables the script reads, or the one line that names what is wrong.
struct words_case {
  const char* script;
  std::vector<std::string> args;
  int code;
  const char* out_starts;
  std::vector<std::string> out_has;
  const char* err_line;
};

// Every script answers --help and -h, and names a word it does not take in one line
// (exit code 2), before it installs, builds or runs anything: no stand-in is called and
// no build folder is made.
TEST_F(ScriptJobs, EveryScriptSaysItsWordsAndNamesAWrongOneBeforeItStartsAnything) {
  const std::vector<std::string> test_variables = {"--repeat N [ARG...]", "KVN_BUILD_DIR", "KVN_TEST_JOBS", "TMPDIR"};
  const words_case cases[] = {
      {"demo", {"--help"}, 0, "usage: scripts/demo ", {"KVN_DEMO_BUILD", "KVN_RELEASE_DIR"}, nullptr},
      {"demo", {"-h"}, 0, "usage: scripts/demo ", {}, nullptr},
      {"demo", {"--bogus"}, 2, "", {}, "scripts/demo: unknown word '--bogus'"},
      {"build-release", {"--help"}, 0, "usage: scripts/build-release ", {"KVN_RELEASE_DIR"}, nullptr},
      {"build-release", {"-h"}, 0, "usage: scripts/build-release ", {}, nullptr},
      {"build-release", {"all"}, 2, "", {}, "scripts/build-release: unknown word 'all'"},
      {"bench", {"--help"}, 0, "usage: scripts/bench ", {"KVN_RELEASE_DIR", "TMPDIR", "BENCHMARK_"}, nullptr},
      {"bootstrap", {"--help"}, 0, "usage: scripts/bootstrap ", {}, nullptr},
      {"bootstrap", {"-h"}, 0, "usage: scripts/bootstrap ", {}, nullptr},
      {"bootstrap", {"--bogus"}, 2, "", {}, "bootstrap: unknown word '--bogus'"},
      {"test", {"--help"}, 0, "usage: scripts/test ", test_variables, nullptr},
      {"test", {"-h"}, 0, "usage: scripts/test ", {}, nullptr},
      {"test", {"--repeat", "3", "--help"}, 0, "usage: scripts/test ", {}, nullptr},
      {"test", {"--gtest_filter=x"}, 2, "", {}, "scripts/test: unknown word '--gtest_filter=x'"},
      {"test", {"--repeat"}, 2, "", {}, "scripts/test: --repeat needs a count"},
      {"test", {"--repeat", "--gtest_filter=x"}, 2, "", {}, "scripts/test: --repeat needs a count from 1 up, not '--gtest_filter=x'"},
      {"test", {"--repeat", "0"}, 2, "", {}, "scripts/test: --repeat needs a count from 1 up, not '0'"},
  };
  for (const auto& c : cases) {
    std::string label = std::string("scripts/") + c.script;
    for (const auto& a : c.args) label += " " + a;
    SCOPED_TRACE(label);
    build_standins standins;
    auto environment = standins.environment();
    const std::string release = standins.scratch.path() + "/release", tests = standins.scratch.path() + "/test";
    environment.push_back("KVN_RELEASE_DIR=" + release);
    environment.push_back("KVN_BUILD_DIR=" + tests);
    std::vector<std::string> args = {kSource + "/scripts/" + c.script};
    args.insert(args.end(), c.args.begin(), c.args.end());
    leftover_guard guard;
    const auto ran = kvn::testing::run_program(args, standins.scratch.path() + "/script", environment);
    ASSERT_TRUE(ran.code) << "it did not end\n" << ran.out << ran.err;
    EXPECT_EQ(*ran.code, c.code) << ran.out << ran.err;
    EXPECT_EQ(ran.out.rfind(c.out_starts, 0), 0u) << ran.out;
    for (const auto& line : lines_of(ran.out)) EXPECT_LE(line.size(), 80u) << line;
    for (const auto& text : c.out_has) EXPECT_NE(ran.out.find(text), std::string::npos) << text << "\n" << ran.out;
    if (c.err_line == nullptr) {
      EXPECT_EQ(ran.err, "");
    } else {
      EXPECT_EQ(lines_of(ran.err).size(), 1u) << ran.err;
      EXPECT_EQ(ran.err.rfind(c.err_line, 0), 0u) << ran.err;
    }
    EXPECT_EQ(read_file(standins.calls), "");
    EXPECT_FALSE(fs::exists(release));
    EXPECT_FALSE(fs::exists(tests));
  }
}

// scripts/test --repeat N builds, then gives every test binary the count and each word
// after it as it is, a word holding {} or a quote too, whatever the build folder's path
// holds.
TEST_F(ScriptJobs, TestRepeatGivesEveryBinaryTheWordsAfterTheCount) {
  struct Case {
    const char* folder;
    std::vector<std::string> words;
  };
  const Case cases[] = {{"test", {"2", "--gtest_filter=A*", "--gtest_brief=1"}},
                        {"test", {"1", "a{}b", "{}", "it's"}},
                        {"o'brien \"x\\\"/test", {"1", "a{}b", "it's"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    build_standins standins;
    const std::string tests = standins.scratch.path() + "/" + c.folder;
    for (const char* name : {"/a/kvn_a_tests", "/b/kvn_b_tests"})
      write_program(tests + name, "#!/bin/bash\nprintf '%s\\n' \"$@\" >\"$0.words\"\n");
    auto environment = standins.environment();
    environment.push_back("KVN_BUILD_DIR=" + tests);
    std::vector<std::string> args = {kSource + "/scripts/test", "--repeat"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    leftover_guard guard;
    started_program script(args, standins.scratch.path() + "/script", environment);
    // Only a hang, on a loaded machine: the script runs the package queries and
    // scripts/tests/bootstrap_test first.
    const auto status = script.wait(300s);
    ASSERT_TRUE(status) << script.out() << script.err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << script.out() << script.err();
    std::vector<std::string> expected = {"--gtest_repeat=" + c.words[0], "--gtest_shuffle"};
    expected.insert(expected.end(), c.words.begin() + 1, c.words.end());
    for (const char* name : {"/a/kvn_a_tests", "/b/kvn_b_tests"})
      EXPECT_EQ(lines_of(read_file(tests + name + ".words")), expected) << name;
    EXPECT_NE(read_file(standins.calls).find("cmake --build " + tests), std::string::npos) << read_file(standins.calls);
    EXPECT_EQ(listing(standins.temporary), std::vector<std::string>{});
  }
}

}  // namespace
