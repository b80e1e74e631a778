// Starting a process that runs a little of this program's code before it execs:
// CreateProcessW's child, a suspended start's trial exec and the dump helper. The child
// shares this process's memory (nothing is copied) on a stack of its own, while the
// calling thread waits, so a start uses no more of the caller's stack than an ordinary
// call, whatever thread calls.
// Such a child reports an end before its exec with no signal, so neither the kernel
// (SIGCHLD ignored) nor a host's waitpid(-1, ...) takes it there; its exec gives it
// SIGCHLD again (the kernel's rule), and the layer then holds its pidfd, made at the
// start, for its status (waitable_process.h). The layer reaps through the pidfd with
// __WALL and signals only through it.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kvn::platform::detail {

// The child's code: not instrumented by the sanitizers (it runs in the caller's memory,
// where a check would touch the caller's sanitizer state), and it makes system calls
// only, through child_syscall (no errno, no lazily bound call).
#define KVN_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

// A raw system call for the child's code: the result, or -errno.
[[gnu::always_inline]] KVN_CHILD_CODE inline long child_syscall(long number, long a1 = 0, long a2 = 0, long a3 = 0,
                                                                long a4 = 0, long a5 = 0, long a6 = 0) {
#if defined(__x86_64__)
  long result;
  register long r10 __asm__("r10") = a4;
  register long r8 __asm__("r8") = a5;
  register long r9 __asm__("r9") = a6;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return result;
#else
  const long result = ::syscall(number, a1, a2, a3, a4, a5, a6);
  return result == -1 ? -errno : result;
#endif
}

// Sets every signal's action to the default, then unblocks them all: the child starts
// with every signal blocked, and in the caller's memory one of the program's handlers
// must never run.
[[gnu::always_inline]] KVN_CHILD_CODE inline void child_reset_signals() {
  struct {
    void* handler;
    unsigned long flags;
    void* restorer;
    std::uint64_t mask;
  } const default_action{};  // the kernel's sigaction: zeros are the default action
  for (long signal_number = 1; signal_number <= 64; ++signal_number) {
    if (signal_number != SIGKILL && signal_number != SIGSTOP)
      child_syscall(SYS_rt_sigaction, signal_number, reinterpret_cast<long>(&default_action), 0,
                    sizeof(std::uint64_t));
  }
  const std::uint64_t none = 0;
  child_syscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
}

// Starts a process that runs `body(argument)` in this process's memory (CLONE_VM |
// CLONE_VFORK) on a stack mapped for this start alone, and returns once it has exec'd
// or ended. Every signal is blocked in the calling thread meanwhile, so the child starts
// with all of them blocked; the program's fork handlers don't run. The child's pidfd
// (close-on-exec) goes to `pidfd`. Returns the child's id, or -1 with errno (no child
// then). Async-signal-safe: it allocates nothing and takes no lock.
pid_t start_sharing_child(int (*body)(void*), void* argument, int& pidfd) noexcept;

// Waits for a child started so to end and reaps it, then closes its pidfd.
void reap_sharing_child(int pidfd) noexcept;

// Notes at start-up whether the layer is linked into the program's own image (not a
// shared object a host loaded): only then can the program run itself again as a
// helper (the dump helper).
void note_own_image_runs_helpers() noexcept;
bool own_image_runs_helpers() noexcept;

}  // namespace kvn::platform::detail
