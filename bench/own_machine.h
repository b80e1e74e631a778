// The machine folder of a benchmark program: a fresh folder of the temporary folder
// (TMPDIR, else /tmp) made at the program's start and removed at its end, which
// KVN_MACHINE names for the program and the children it starts whatever the environment
// named. A benchmark's layout, registry, files and test data go there, never into the
// machine of the shell it was run from.
//
// Made in main as a static object (`static const own_machine machine;`) once the command
// line is read (bench/arguments.h), so that a refused word or --help makes nothing. The
// process the shell started stays behind as the folder's keeper and the benchmark runs
// in a child of it: when that child has ended, however it ended (a return, an exit(), a
// crash, a kill), the keeper removes the folder and ends as the child did. SIGINT,
// SIGTERM, SIGHUP and SIGQUIT sent to the keeper are passed to the child (with a SIGCONT,
// so that a stopped one acts on it); the keeper then ends by that signal, as the shell
// expects, once the folder is gone. A keeper killed outright (SIGKILL) takes the
// benchmark's process with it, so that nothing goes on writing into the folder it leaves. A signal handler in the
// benchmark's own process could not remove a folder safely while its threads go on
// writing there; the keeper runs no thread and removes it after them.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace kvn::bench {

class own_machine {
 public:
  // Before the program's first use of the machine: the layer reads KVN_MACHINE once.
  // Returns in the benchmark's process only; the keeper never returns.
  own_machine() {
    // Held from before the folder exists, so that none of them is lost before the keeper
    // waits for it; the benchmark's process gets its mask back. A signal the program was
    // started ignoring (SIGINT of a shell's background job) stays ignored by both; SIGCHLD
    // is the keeper's to wait for whatever the program inherited, and the benchmark's again.
    sigset_t held;
    sigemptyset(&held);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      struct sigaction now{};
      if (::sigaction(s, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) sigaddset(&held, s);
    }
    sigaddset(&held, SIGCHLD);
    struct sigaction child_action{};
    struct sigaction inherited_child_action{};
    child_action.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &child_action, &inherited_child_action);
    sigset_t before;
    sigprocmask(SIG_BLOCK, &held, &before);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/kvn_" +
                          program_invocation_short_name + "_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "%s: cannot make a machine folder of its own in %s: %s\n", program_invocation_short_name,
                   pattern.substr(0, pattern.rfind('/')).c_str(), std::strerror(errno));
      std::exit(1);
    }
    folder_ = pattern;
    ::setenv("KVN_MACHINE", folder_.c_str(), 1);
    // Processes the benchmark starts and leaves behind come to the keeper, which ends them
    // before it removes the folder they may write in.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t keeper = ::getpid();
    const pid_t benchmark = ::fork();
    if (benchmark < 0) {
      std::fprintf(stderr, "%s: cannot start: %s\n", program_invocation_short_name, std::strerror(errno));
      remove_folder();
      std::exit(1);
    }
    if (benchmark == 0) {
      ::prctl(PR_SET_CHILD_SUBREAPER, 0);
      // The keeper runs no thread of its own, so its only thread's end is the keeper's.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != keeper) std::_Exit(1);  // it ended before the line above
      ::sigaction(SIGCHLD, &inherited_child_action, nullptr);
      sigprocmask(SIG_SETMASK, &before, nullptr);
      return;
    }
    keep(benchmark, held);
  }
  own_machine(const own_machine&) = delete;
  own_machine& operator=(const own_machine&) = delete;

  const std::string& folder() const { return folder_; }

 private:
  [[noreturn]] void keep(pid_t benchmark, const sigset_t& held) {
    int stopped_by = 0;
    int status = 0;
    for (bool ended = false; !ended;) {
      siginfo_t info{};
      const int s = sigwaitinfo(&held, &info);
      if (s == SIGCHLD) {
        // Every child that ended, the benchmark's process among them.
        for (int child_status = 0;;) {
          const pid_t reaped = ::waitpid(-1, &child_status, WNOHANG);
          if (reaped <= 0) break;
          if (reaped == benchmark) {
            status = child_status;
            ended = true;
          }
        }
      } else if (s > 0) {
        stopped_by = s;
        ::kill(benchmark, s);
        ::kill(benchmark, SIGCONT);
      }
    }
    end_left_processes(stopped_by != 0 ? stopped_by : SIGTERM);
    remove_folder();
    int ending = stopped_by;
    if (ending == 0 && WIFSIGNALED(status)) ending = WTERMSIG(status);
    if (ending == 0) std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    // The benchmark's process dumped whatever core it dumps; the keeper's would tell nothing.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(ending, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, ending);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(ending);
    std::_Exit(128 + ending);
  }

  // The keeper's children: processes the benchmark left, given to it when their parent ended.
  static std::vector<pid_t> children() {
    std::vector<pid_t> found;
    std::ifstream list("/proc/self/task/" + std::to_string(::getpid()) + "/children");
    for (pid_t pid; list >> pid;) found.push_back(pid);
    return found;
  }

  // Sends `signal` to what the benchmark left running, each process as it comes to the
  // keeper (one whose parent ends meanwhile comes later), then SIGKILL to what is left
  // after 10 s, and reaps them all (for at most another 10 s: a process stuck in the
  // kernel is left to it).
  static void end_left_processes(int signal) {
    sigset_t ended;
    sigemptyset(&ended);
    sigaddset(&ended, SIGCHLD);
    std::vector<pid_t> signalled;
    const auto pass_on = [&](int round) {
      for (pid_t pid : children()) {
        if (round == 0 && std::find(signalled.begin(), signalled.end(), pid) != signalled.end()) continue;
        if (round == 0) signalled.push_back(pid);
        ::kill(pid, round == 0 ? signal : SIGKILL);
        ::kill(pid, SIGCONT);
      }
    };
    for (int round = 0; round < 2; ++round) {
      if (children().empty()) return;
      pass_on(round);
      timespec deadline{};
      clock_gettime(CLOCK_MONOTONIC, &deadline);
      deadline.tv_sec += 10;
      for (;;) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (children().empty()) return;
        // The children of a process that ended come to the keeper: they get the signal too.
        if (round == 0) pass_on(round);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) break;
        const timespec a_while{0, 20 * 1000 * 1000};
        sigtimedwait(&ended, nullptr, &a_while);
      }
    }
  }

  void remove_folder() const {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::string folder_;
};

}  // namespace kvn::bench
