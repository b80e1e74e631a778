// A seccomp filter a test sets on its own child to stand for a kernel or host that
// refuses one system call: an older kernel without it, a sandbox that forbids it.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <optional>

namespace kvn::testing {

// Answers the system call `number` with `refusal` (SECCOMP_RET_ERRNO | an errno, or
// SECCOMP_RET_KILL_PROCESS) in every thread of this process and in its children, only
// where its first argument is `first` when that is given. False where the filter can't be
// set (or on a processor this knows no audit architecture of), and nothing changes then.
inline bool refuse_system_call(long number, __u32 refusal, std::optional<unsigned long> first = std::nullopt) {
#if defined(__x86_64__)
  constexpr __u32 arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr __u32 arch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  const auto call = static_cast<__u32>(number);
  // Any argument: the jump over the argument's test lands on the refusal itself.
  const auto argument = static_cast<__u32>(first.value_or(0));
  const __u8 when_not_first = first ? 1 : 0;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, argument, 0, when_not_first),
      BPF_STMT(BPF_RET | BPF_K, refusal),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

}  // namespace kvn::testing
