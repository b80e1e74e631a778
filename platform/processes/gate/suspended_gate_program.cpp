// The program a child started suspended runs until ResumeThread (detail/suspended_gate.h):
// freestanding, static, with no interpreter and no C library, so that it runs whatever
// environment the child is given and however the starting program was started. It is
// carried inside the layer as bytes and run from a sealed memory file.
//
// It starts with the child's arguments and environment, its streams at 0-2, the gate's
// read end at 3 and the image at 4. It waits for the gate's byte; the gate's write end
// closed without one (the program ended) ends it with 1. Then it execs the image it
// holds, with the same arguments and environment; an image that no longer runs ends it
// with 127. Its signals are as the starting child left them: every action the default,
// none blocked.
//
// A trial exec (the byte 2 instead of 1, with a report pipe's write end at 5) asks to
// be traced by its parent first, so that an exec that takes the image stops before the
// image's first instruction: it reports -2 once traced, then the exec's errno where the
// exec fails; -1 where it may not be traced.

namespace {

constexpr long gate_descriptor = 3;
constexpr long image_descriptor = 4;
constexpr long report_descriptor = 5;  // a trial's (detail/suspended_gate.h)
constexpr char trial_byte = 2;
constexpr int untold = -1, traced = -2;

#if defined(__x86_64__)
constexpr long sys_read = 0, sys_write = 1, sys_close = 3, sys_pread64 = 17, sys_fcntl = 72, sys_ptrace = 101,
               sys_exit_group = 231, sys_execveat = 322;
constexpr long eintr = 4;

long call(long number, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0) {
  long result;
  register long r10 __asm__("r10") = a4;
  register long r8 __asm__("r8") = a5;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8)
                   : "rcx", "r11", "memory");
  return result;
}
#elif defined(__aarch64__)
constexpr long sys_read = 63, sys_write = 64, sys_close = 57, sys_pread64 = 67, sys_fcntl = 25, sys_ptrace = 117,
               sys_exit_group = 94, sys_execveat = 281;
constexpr long eintr = 4;

long call(long number, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0) {
  register long x8 __asm__("x8") = number;
  register long x0 __asm__("x0") = a1;
  register long x1 __asm__("x1") = a2;
  register long x2 __asm__("x2") = a3;
  register long x3 __asm__("x3") = a4;
  register long x4 __asm__("x4") = a5;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
  return x0;
}
#else
#error "the suspended child's gate knows the system calls of x86-64 and AArch64 only"
#endif

constexpr long f_setfd = 2, fd_cloexec = 1, at_empty_path = 0x1000, ptrace_traceme = 0;

[[noreturn]] void leave(long code) {
  for (;;) call(sys_exit_group, code);
}

void report(int value) { call(sys_write, report_descriptor, reinterpret_cast<long>(&value), sizeof value); }

}  // namespace

// Called by _start with the initial stack: argc, the arguments, a null, the environment.
extern "C" [[noreturn]] __attribute__((used)) void gate_main(long* stack) {
  char** const argv = reinterpret_cast<char**>(stack + 1);
  char** const envp = argv + stack[0] + 1;
  char go = 0;
  long got;
  do got = call(sys_read, gate_descriptor, reinterpret_cast<long>(&go), 1);
  while (got == -eintr);
  if (got != 1) leave(1);  // the program ended without ResumeThread
  call(sys_close, gate_descriptor);
  const bool trial = go == trial_byte;
  if (trial) {
    call(sys_fcntl, report_descriptor, f_setfd, fd_cloexec);
    if (call(sys_ptrace, ptrace_traceme) != 0) {
      report(untold);
      leave(127);
    }
    report(traced);
  }
  // The interpreter of a script opens it through /dev/fd: its descriptor stays open.
  char magic[2] = {0, 0};
  const bool script = call(sys_pread64, image_descriptor, reinterpret_cast<long>(magic), 2, 0) == 2 &&
                      magic[0] == '#' && magic[1] == '!';
  if (!script) call(sys_fcntl, image_descriptor, f_setfd, fd_cloexec);
  const long failed = call(sys_execveat, image_descriptor, reinterpret_cast<long>(""), reinterpret_cast<long>(argv),
                           reinterpret_cast<long>(envp), at_empty_path);
  if (trial) report(static_cast<int>(-failed));
  leave(127);
}

#if defined(__x86_64__)
__asm__(".text\n.global _start\n_start:\n xor %ebp, %ebp\n mov %rsp, %rdi\n and $-16, %rsp\n call gate_main\n hlt\n");
#else
__asm__(".text\n.global _start\n_start:\n mov x29, #0\n mov x0, sp\n bl gate_main\n brk #0\n");
#endif
