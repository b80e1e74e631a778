// Process objects: a handle to the current process or to another process of the
// host, signalled when that process ends (watched through a pidfd).
// Differences from Windows: the exit code is known for child processes of this one
// (read without reaping them; those CreateProcessW made are reaped by the layer,
// and where another reaper took one first, the kernel with SIGCHLD ignored or a
// handler's waitpid(-1, ...), its code is the status the kernel keeps for the pidfd
// the start made: Linux 6.15 on) or
// when the code that started the process records it; for other processes GetExitCodeProcess fails with ERROR_NOT_SUPPORTED once
// they ended. A child ended by a signal reports 0xC0000005 (SIGSEGV, SIGBUS),
// 0xC000001D (SIGILL), 0xC0000094 (SIGFPE), 3 (SIGABRT) or 1 (any other signal).
// Access masks are not checked.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/sync/waitable.h"
#include "platform/base/win_types.h"

constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD PROCESS_TERMINATE = 0x0001;
constexpr DWORD PROCESS_VM_READ = 0x0010;
constexpr DWORD PROCESS_DUP_HANDLE = 0x0040;
constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
constexpr DWORD PROCESS_ALL_ACCESS = 0x1FFFFF;

namespace kvn::platform {

class process_object final : public waitable {
 public:
  // The current process (never signalled while it runs).
  static std::shared_ptr<process_object> current();
  // Another process of the host: null with the last error set (ERROR_INVALID_PARAMETER
  // when no such process runs, ERROR_ACCESS_DENIED when it can't be watched).
  static std::shared_ptr<process_object> open(pid_t pid);
  // A child that this process created (CreateProcessW), with the pidfd its start gave
  // (never one opened by its id, which another reaper may have let go): the object
  // reaps it when it ends, and the layer keeps watching it to reap it after the last
  // handle is closed. OpenProcess on its id gives this same object while it runs.
  static std::shared_ptr<process_object> adopt_child(pid_t pid, int pidfd);

  ~process_object() override;

  object_kind kind() const override { return object_kind::process; }
  const detail::futex_word& change_word() const override { return ended_word_; }
  acquire_result try_acquire(const detail::deadline& until) override;

  pid_t pid() const { return pid_; }
  bool ended() const { return ended_.load(std::memory_order_acquire); }
  // STILL_ACTIVE while running, the exit code once known, nullopt when unknown.
  std::optional<DWORD> exit_code() const;
  // Records the exit code of a process that this process started and reaped.
  void set_exit_code(DWORD code);

  // Ends the process with SIGKILL; it then reports `code`. An ended process gives
  // ERROR_ACCESS_DENIED.
  DWORD terminate(DWORD code);

  // Called by the watcher when the process ended.
  void mark_ended();

 private:
  process_object(pid_t pid, int pidfd);

  // Has the watcher of this process's generation (fork_guard.h) watch the pidfd: at the
  // object's making, and again in a child forked without exec that waits on an object it
  // inherited (the parent's watcher has no thread there).
  void watch();

  pid_t pid_;
  int pidfd_;
  std::uint64_t watch_id_ = 0;
  std::atomic<std::uint32_t> watched_in_{0};  // the generation watching it, plus one; 0: none
  std::mutex watch_lock_;                      // held while it is watched anew
  detail::futex_word ended_word_{0};
  std::atomic<bool> ended_{false};
  mutable std::mutex lock_;
  std::optional<DWORD> exit_code_;
  std::optional<DWORD> terminate_code_;
  bool reap_ = false;
};

// True for the pseudo handle of the current process or a handle naming it.
bool is_current_process_handle(HANDLE handle);

}  // namespace kvn::platform

HANDLE GetCurrentProcess();
DWORD GetCurrentProcessId();
// Opens a process by id: null with ERROR_INVALID_PARAMETER when none runs.
HANDLE OpenProcess(DWORD desired_access, BOOL inherit_handle, DWORD process_id);
// STILL_ACTIVE while the process runs; FALSE with the last error otherwise.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code);
// Kills the process (SIGKILL), which then reports `exit_code`; the current process
// exits with it. FALSE with ERROR_ACCESS_DENIED once the process has ended.
BOOL TerminateProcess(HANDLE process, UINT exit_code);
// 0 with ERROR_INVALID_HANDLE for a handle that is not a process.
DWORD GetProcessId(HANDLE process);
