// The debugger over ptrace. The debuggees of a thread live in its thread-local
// state, since the kernel ties every tracee to the thread that seized it.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "platform/base/detail/per_thread.h"
#include "platform/base/errors.h"
#include "platform/dbghelp/detail/target_process.h"
#include "platform/debug/debug.h"
#include "platform/debug/detail/debug_report.h"
#include "platform/debug/detail/debuggee_hold.h"

namespace kvn::platform::detail {

namespace {

// How long stopping the threads of a debuggee may take before the ones that did
// not stop are given up (a thread in an uninterruptible sleep).
constexpr auto stop_limit = std::chrono::seconds(5);

struct traced_thread {
  bool seen = false;        // its first stop (or an event) arrived
  bool stopped = false;     // in a ptrace stop that this debugger holds
  bool group_stop = false;  // stopped by job control: resumed with PTRACE_LISTEN
  bool event_held = false;  // stopped with an exception event not yet continued
  int resume_signal = 0;    // signal to deliver when it goes on
};

struct held_exception {
  std::uint64_t block_address = 0;
  CONTEXT context{};
};

struct debuggee {
  pid_t pid = 0;
  std::map<pid_t, traced_thread> threads;
  std::deque<DEBUG_EVENT> events;                // events not yet handed out, in order
  std::map<pid_t, held_exception> exceptions;    // threads stopped at an exception event
  bool reporting = false;                        // an event was handed out and not continued
  bool our_child = false;                        // the debugger's process is its parent too
  // A thread vanished without an end for this debugger, or an exec stop came: the
  // process may run another program now (an exec gives the thread that runs it the
  // process's id, so its own id can no longer be waited for).
  bool image_changed = false;
  DEBUG_EVENT current{};
};

struct debugger_state {
  std::map<pid_t, debuggee> debuggees;
};

// The debugging thread's state, kept through the exit handlers of the thread that ends
// the process (a plain thread-local object would be destroyed before them).
debugger_state& state() { return detail::per_thread<debugger_state>::get(); }

debuggee* find_debuggee(DWORD pid) {
  auto& all = state().debuggees;
  const auto found = all.find(static_cast<pid_t>(pid));
  return found == all.end() ? nullptr : &found->second;
}

void pause_briefly(std::chrono::microseconds how_long) {
  const timespec pause{0, static_cast<long>(how_long.count() * 1000)};
  nanosleep(&pause, nullptr);
}

DEBUG_EVENT make_event(DWORD code, pid_t pid, pid_t tid) {
  DEBUG_EVENT event{};
  event.dwDebugEventCode = code;
  event.dwProcessId = static_cast<DWORD>(pid);
  event.dwThreadId = static_cast<DWORD>(tid);
  return event;
}

void resume(pid_t tid, traced_thread& thread) {
  if (!thread.stopped || thread.event_held) return;
  if (thread.group_stop)
    ptrace(PTRACE_LISTEN, tid, nullptr, nullptr);
  else
    ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void*>(static_cast<std::uintptr_t>(thread.resume_signal)));
  thread.stopped = false;
  thread.group_stop = false;
  thread.resume_signal = 0;
}

// Reads the exception a thread reports at a stop of the report signal; false
// when the stop is not a report of this debuggee (a signal another process sent).
bool read_report(debuggee& d, pid_t tid, DEBUG_EVENT& event) {
  siginfo_t info{};
  if (ptrace(PTRACE_GETSIGINFO, tid, nullptr, &info) != 0) return false;
  if (info.si_code != SI_QUEUE || info.si_pid != d.pid) return false;
  const auto block_address = reinterpret_cast<std::uint64_t>(info.si_value.sival_ptr);
  debug_report_block block{};
  if (read_process_memory(d.pid, block_address, &block, sizeof block) != sizeof block) return false;
  if (block.magic != debug_report_magic || static_cast<pid_t>(block.thread_id) != tid) return false;
  event = make_event(EXCEPTION_DEBUG_EVENT, d.pid, tid);
  EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
  held_exception held;
  held.block_address = block_address;
  if (read_process_memory(d.pid, block.record_address, &record, sizeof record) != sizeof record ||
      read_process_memory(d.pid, block.context_address, &held.context, sizeof held.context) != sizeof held.context)
    return false;
  if (record.NumberParameters > EXCEPTION_MAXIMUM_PARAMETERS) record.NumberParameters = EXCEPTION_MAXIMUM_PARAMETERS;
  record.ExceptionRecord = nullptr;  // an address in the debuggee, meaningless here
  event.u.Exception.dwFirstChance = block.first_chance != 0 ? 1 : 0;
  d.exceptions[tid] = held;
  return true;
}

// After an exec: the only thread left has the process's id and waits in its exec
// stop. It is detached at once, before it runs anything of the new program, and the
// process is reported as ended. The other threads vanished in the exec (the ones this
// debugger had not reaped yet can no longer be waited for): they are dropped.
void let_go_after_exec(debuggee& d) {
  d.image_changed = true;
  ptrace(PTRACE_DETACH, d.pid, nullptr, nullptr);
  d.threads.clear();
  d.exceptions.clear();
  DEBUG_EVENT event = make_event(EXIT_PROCESS_DEBUG_EVENT, d.pid, d.pid);
  event.u.ExitProcess.dwExitCode = 0;
  d.events.push_back(event);
}

// Takes one wait status of a thread. An event it makes is queued.
void take_status(debuggee& d, pid_t tid, int status, bool freezing) {
  if (WIFEXITED(status) || WIFSIGNALED(status)) {
    const DWORD code = WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status))
                                         : static_cast<DWORD>(128 + WTERMSIG(status));
    d.threads.erase(tid);
    d.exceptions.erase(tid);
    if (tid == d.pid) {
      DEBUG_EVENT event = make_event(EXIT_PROCESS_DEBUG_EVENT, d.pid, tid);
      event.u.ExitProcess.dwExitCode = code;
      d.threads.clear();
      d.events.push_back(event);
    } else {
      DEBUG_EVENT event = make_event(EXIT_THREAD_DEBUG_EVENT, d.pid, tid);
      event.u.ExitThread.dwExitCode = code;
      d.events.push_back(event);
    }
    return;
  }
  if (!WIFSTOPPED(status)) return;
  traced_thread& thread = d.threads[tid];
  const bool first_stop = !thread.seen;
  thread.seen = true;
  thread.stopped = true;
  const int signal_number = WSTOPSIG(status);
  const int ptrace_event = status >> 16;
  if (ptrace_event == PTRACE_EVENT_CLONE) {
    unsigned long new_thread = 0;
    if (ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &new_thread) == 0 && new_thread != 0)
      d.threads.try_emplace(static_cast<pid_t>(new_thread));
  } else if (ptrace_event == PTRACE_EVENT_EXEC) {
    // The process runs another program (the thread that ran it now has the process's
    // id; the kernel has ended the others). It is reported as ended and let go.
    let_go_after_exec(d);
    return;
  } else if (ptrace_event == PTRACE_EVENT_STOP) {
    thread.group_stop = signal_number == SIGSTOP || signal_number == SIGTSTP || signal_number == SIGTTIN ||
                        signal_number == SIGTTOU;
    if (first_stop && tid != d.pid) d.events.push_back(make_event(CREATE_THREAD_DEBUG_EVENT, d.pid, tid));
  } else if (ptrace_event == 0) {
    DEBUG_EVENT event{};
    if (signal_number == debug_report_signal && read_report(d, tid, event)) {
      thread.event_held = true;
      thread.resume_signal = 0;
      d.events.push_back(event);
    } else {
      thread.resume_signal = signal_number;
    }
  }
  if (!freezing) resume(tid, thread);
}

// Takes the statuses that are there for the threads of the debuggee.
void poll(debuggee& d, bool freezing) {
  bool again = true;
  while (again) {
    again = false;
    std::set<pid_t> tids;
    for (const auto& [tid, thread] : d.threads) tids.insert(tid);
    for (pid_t tid : tids) {
      int status = 0;
      if (tid == d.pid && d.our_child) {
        // The end of a child of ours is left for its parent's own wait to take: look
        // first, and take only a stop (a tracer is shown the tracee's stops too).
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(tid), &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT | __WALL) != 0 ||
            info.si_pid != tid)
          continue;
        if (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
          take_status(d, tid, info.si_code == CLD_EXITED ? (info.si_status & 0xFF) << 8 : info.si_status & 0x7F, true);
          again = true;
          continue;
        }
      }
      const pid_t got = waitpid(tid, &status, __WALL | WNOHANG);
      if (got == tid) {
        take_status(d, tid, status, freezing);
        again = true;
      } else if (got < 0 && errno == ECHILD) {
        // Gone without a status for us: another thread ran a program (and took the
        // process's id), or the process's end was taken elsewhere. Forgotten, and the
        // process is no longer taken for the image that reported its events.
        d.threads.erase(tid);
        d.image_changed = true;
      }
    }
  }
}

// Stops every thread of the debuggee (bounded); events that come meanwhile are queued.
void freeze(debuggee& d) {
  for (auto& [tid, thread] : d.threads)
    if (!thread.stopped) ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + stop_limit;
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    poll(d, true);
    bool all = true;
    for (auto& [tid, thread] : d.threads) {
      if (thread.stopped) continue;
      all = false;
      if (!thread.seen) continue;  // a new thread stops by itself
      ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
    }
    if (all || std::chrono::steady_clock::now() >= deadline) return;
    pause_briefly(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
  }
}

void resume_all(debuggee& d) {
  for (auto& [tid, thread] : d.threads) resume(tid, thread);
}

// The thread that traces `tid` of `pid` (0 when none, -1 when it can't be read).
pid_t tracer_of_thread(pid_t pid, pid_t tid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("TracerPid:", 0) == 0) return static_cast<pid_t>(std::strtol(line.c_str() + 10, nullptr, 10));
  return -1;
}

// Lets go of every thread of `pid` that this thread still traces: those that did
// not stop in time and any the table does not know. A thread left traced would
// stop for a tracer that no longer looks at it, and once it ends, its process could
// not finish ending (its parent would never see the end). Bounded by stop_limit.
void let_go_of_the_rest(pid_t pid) {
  const auto me = static_cast<pid_t>(syscall(SYS_gettid));
  const auto deadline = std::chrono::steady_clock::now() + stop_limit;
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    bool left = false;
    for (pid_t tid : thread_ids(pid)) {
      if (tracer_of_thread(pid, tid) != me) continue;
      left = true;
      int status = 0;
      const pid_t got = waitpid(tid, &status, __WALL | WNOHANG);
      if (got == 0) {
        ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);  // running: it stops soon
      } else if (got == tid && WIFSTOPPED(status)) {
        // A signal's delivery stop hands the signal on; an event stop has none.
        const int signal_number = (status >> 16) == 0 ? WSTOPSIG(status) : 0;
        ptrace(PTRACE_DETACH, tid, nullptr, reinterpret_cast<void*>(static_cast<std::uintptr_t>(signal_number)));
      }  // else it ended and has been reaped
    }
    if (!left || std::chrono::steady_clock::now() >= deadline) return;
    pause_briefly(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
  }
}

// Lets every thread go: stops them (a running tracee can't be detached), then detaches.
void release(debuggee& d) {
  freeze(d);
  for (auto& [tid, thread] : d.threads) {
    if (!thread.stopped) continue;
    ptrace(PTRACE_DETACH, tid, nullptr, reinterpret_cast<void*>(static_cast<std::uintptr_t>(thread.resume_signal)));
  }
  d.threads.clear();
  let_go_of_the_rest(d.pid);
}

// Hands out the next queued event of the debuggee, if any.
bool next_event(debuggee& d, DEBUG_EVENT& out) {
  if (d.events.empty()) return false;
  out = d.events.front();
  d.events.pop_front();
  if (out.dwDebugEventCode == EXCEPTION_DEBUG_EVENT) freeze(d);
  d.reporting = true;
  d.current = out;
  return true;
}

pid_t getppid_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("PPid:", 0) == 0) return static_cast<pid_t>(std::strtol(line.c_str() + 5, nullptr, 10));
  return 0;
}

}  // namespace

std::optional<std::vector<pid_t>> threads_held_by_debugger(pid_t pid) {
  debuggee* d = find_debuggee(static_cast<DWORD>(pid));
  if (d == nullptr || !d->reporting || d->current.dwDebugEventCode != EXCEPTION_DEBUG_EVENT) return std::nullopt;
  std::vector<pid_t> held;
  for (const auto& [tid, thread] : d->threads)
    if (thread.stopped) held.push_back(tid);
  return held;
}

}  // namespace kvn::platform::detail

using namespace kvn::platform;

BOOL DebugActiveProcess(DWORD dwProcessId) {
  const auto pid = static_cast<pid_t>(dwProcessId);
  if (pid <= 0 || pid == getpid() || detail::find_debuggee(dwProcessId) != nullptr)
    return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  detail::debuggee d;
  d.pid = pid;
  d.our_child = detail::getppid_of(pid) == getpid();
  std::set<pid_t> seen;
  // Threads may start while the others are being seized: go round until no new one
  // appears (a thread that a seized one starts is followed by the kernel).
  for (int round = 0; round < 64; ++round) {
    bool added = false;
    for (pid_t tid : detail::thread_ids(pid)) {
      if (!seen.insert(tid).second) continue;
      added = true;
      if (ptrace(PTRACE_SEIZE, tid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC)) == 0) {
        d.threads[tid].seen = true;
      } else if (errno != ESRCH) {
        const DWORD error = errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER;
        detail::release(d);
        return fail_with(error, FALSE);
      }
    }
    if (!added) break;
  }
  if (d.threads.empty() || d.threads.find(pid) == d.threads.end()) {
    detail::release(d);
    return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  }
  d.events.push_back(detail::make_event(CREATE_PROCESS_DEBUG_EVENT, pid, pid));
  for (const auto& [tid, thread] : d.threads)
    if (tid != pid) d.events.push_back(detail::make_event(CREATE_THREAD_DEBUG_EVENT, pid, tid));
  detail::state().debuggees.emplace(pid, std::move(d));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WaitForDebugEvent(LPDEBUG_EVENT lpDebugEvent, DWORD dwMilliseconds) {
  if (lpDebugEvent == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  const auto start = std::chrono::steady_clock::now();
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    auto& all = detail::state().debuggees;
    for (auto& [pid, d] : all) {
      if (d.reporting) continue;  // held until its event is continued
      if (detail::next_event(d, *lpDebugEvent)) return TRUE;
    }
    for (auto& [pid, d] : all) {
      if (d.reporting) continue;
      detail::poll(d, false);
      if (detail::next_event(d, *lpDebugEvent)) return TRUE;
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    if (dwMilliseconds != INFINITE && waited >= std::chrono::milliseconds(dwMilliseconds))
      return fail_with(ERROR_SEM_TIMEOUT, FALSE);
    detail::pause_briefly(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
}

BOOL ContinueDebugEvent(DWORD dwProcessId, DWORD dwThreadId, DWORD dwContinueStatus) {
  detail::debuggee* d = detail::find_debuggee(dwProcessId);
  if (d == nullptr || !d->reporting || d->current.dwThreadId != dwThreadId)
    return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if (dwContinueStatus != DBG_CONTINUE && dwContinueStatus != DBG_EXCEPTION_NOT_HANDLED)
    return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  const auto tid = static_cast<pid_t>(dwThreadId);
  if (d->current.dwDebugEventCode == EXCEPTION_DEBUG_EVENT) {
    const auto held = d->exceptions.find(tid);
    if (held != d->exceptions.end()) {
      // The answer goes into the block the thread reads when it goes on.
      std::uint32_t reply = dwContinueStatus;
      const auto address = held->second.block_address + offsetof(detail::debug_report_block, reply);
      iovec local{&reply, sizeof reply};
      iovec remote{reinterpret_cast<void*>(address), sizeof reply};
      process_vm_writev(d->pid, &local, 1, &remote, 1, 0);
      d->exceptions.erase(held);
    }
    const auto thread = d->threads.find(tid);
    if (thread != d->threads.end()) thread->second.event_held = false;
  }
  d->reporting = false;
  if (d->current.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) {
    detail::state().debuggees.erase(static_cast<pid_t>(dwProcessId));
  } else {
    detail::resume_all(*d);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL DebugActiveProcessStop(DWORD dwProcessId) {
  detail::debuggee* d = detail::find_debuggee(dwProcessId);
  if (d == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  for (auto& [tid, thread] : d->threads) thread.event_held = false;  // reported exceptions go on as not handled
  detail::release(*d);
  detail::state().debuggees.erase(static_cast<pid_t>(dwProcessId));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL kvn::platform::GetDebugEventContext(DWORD process_id, DWORD thread_id, CONTEXT* context) {
  detail::debuggee* d = detail::find_debuggee(process_id);
  if (d == nullptr || context == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  const auto held = d->exceptions.find(static_cast<pid_t>(thread_id));
  if (held == d->exceptions.end()) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  *context = held->second.context;
  return TRUE;
}

BOOL kvn::platform::DebuggeeImageUnchanged(DWORD process_id) {
  detail::debuggee* d = detail::find_debuggee(process_id);
  if (d == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if (d->image_changed || d->threads.find(d->pid) == d->threads.end()) return FALSE;
  // Looks without taking anything: the statuses stay for the debugger's own wait.
  for (const auto& [tid, thread] : d->threads) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(tid), &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT | __WALL) != 0) {
      if (errno != ECHILD) continue;
      d->image_changed = true;  // vanished: an exec took its id
      return FALSE;
    }
    // A thread held in a stop reports nothing more unless a kill woke it: the process
    // is ending, or an exec in another thread ended it (the exec's own stop, when the
    // exec ran in the thread with the process's id).
    if (info.si_pid == tid && thread.stopped) return FALSE;
  }
  return TRUE;
}

BOOL kvn::platform::AllowDebugger(DWORD debugger_pid) {
  if (debugger_pid == 0) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  // Without Yama the option does not exist (EINVAL): nothing is needed then.
  if (prctl(PR_SET_PTRACER, static_cast<unsigned long>(debugger_pid), 0, 0, 0) != 0 && errno != EINVAL)
    return fail_with(ERROR_ACCESS_DENIED, FALSE);
  return TRUE;
}
