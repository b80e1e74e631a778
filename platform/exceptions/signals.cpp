// Fault signals turned into structured exceptions.
//
// What runs inside the signal handler: building the exception record and the
// CONTEXT (plain copies), then the dispatcher: the vectored handlers, the filters
// of the thread's guarded regions and the top-level filter, all of them code of the
// program. The layer's own part uses no locks and allocates nothing. The handler
// then either resumes the thread with the (possibly changed) context, jumps to the
// guarded region that took the exception (siglongjmp), or ends the process.
#include "platform/exceptions/signals.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "platform/debug/detail/debug_report.h"
#include "platform/exceptions/detail/context_conversion.h"
#include "platform/exceptions/detail/exception_dispatch.h"
#include "platform/exceptions/detail/shared_mappings.h"
#include "platform/threads/scheduling.h"

namespace kvn::platform {

namespace {

constexpr std::size_t alternate_stack_size = 256 * 1024;
constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};

// Stack bounds of the thread, for telling a stack overflow from other access violations.
constinit thread_local std::uintptr_t t_stack_low = 0;
constinit thread_local std::uintptr_t t_stack_high = 0;

// The alternate stack a thread got from the layer: its mapping (a guard page, then
// the stack) is the value of a thread-specific key, whose destructor takes it down
// when the thread ends. A key rather than a thread_local object: it allocates
// nothing for the thread (threads still running at exit leave nothing behind), its
// destructor runs after the thread's C++ thread-local destructors, which may still
// fault, and never at exit, so the main thread keeps its stack for the exit handlers.
std::size_t alternate_stack_mapping_size() {
  return alternate_stack_size + static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void take_down_alternate_stack(void* memory) {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == static_cast<char*>(memory) + sysconf(_SC_PAGESIZE)) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
  munmap(memory, alternate_stack_mapping_size());
}

const pthread_key_t* alternate_stack_key() {
  static const struct made_key {
    pthread_key_t key{};
    bool made = pthread_key_create(&key, &take_down_alternate_stack) == 0;
  } instance;
  return instance.made ? &instance.key : nullptr;
}

// Gives the calling thread an alternate stack, unless one is set up already (by
// whoever started the thread). Without a key the stack stays until the process ends.
void make_alternate_stack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;  // keep one set up elsewhere
  const long page = sysconf(_SC_PAGESIZE);
  const std::size_t total = alternate_stack_mapping_size();
  void* memory = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;
  // The lowest page guards against the handler itself overflowing.
  mprotect(memory, static_cast<std::size_t>(page), PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(memory) + page;
  stack.ss_size = alternate_stack_size;
  stack.ss_flags = 0;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, total);
    return;
  }
  if (const pthread_key_t* key = alternate_stack_key()) pthread_setspecific(*key, memory);
}

void record_stack_bounds() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &base, &size) == 0) {
    t_stack_low = reinterpret_cast<std::uintptr_t>(base);
    t_stack_high = t_stack_low + size;
  }
  pthread_attr_destroy(&attr);
}

bool looks_like_stack_overflow(std::uintptr_t address, std::uintptr_t rsp) {
  constexpr std::uintptr_t page = 4096;
  constexpr std::uintptr_t reach = 1024 * 1024;  // guard area below the stack
  if (t_stack_low != 0 && address < t_stack_low + page && address + reach >= t_stack_low) return true;
  // Without known bounds: an access just below or at the stack pointer.
  return address + 64 * 1024 >= rsp && address < rsp + page && address < rsp + 256;
}

// Builds the exception record of a fault.
void record_from_signal(int signal_number, const siginfo_t& info, const ucontext_t& uc, EXCEPTION_RECORD& record,
                        CONTEXT& context) {
  const greg_t* g = uc.uc_mcontext.gregs;
  const auto address = reinterpret_cast<std::uintptr_t>(info.si_addr);
  const auto rip = static_cast<std::uintptr_t>(g[REG_RIP]);
  record.ExceptionAddress = reinterpret_cast<PVOID>(rip);
  record.ExceptionFlags = 0;
  record.NumberParameters = 0;
  switch (signal_number) {
    case SIGSEGV: {
      const auto error = static_cast<std::uint64_t>(g[REG_ERR]);
      ULONG_PTR kind = EXCEPTION_READ_FAULT;
      if ((error & 0x10) != 0)
        kind = EXCEPTION_EXECUTE_FAULT;
      else if ((error & 0x2) != 0)
        kind = EXCEPTION_WRITE_FAULT;
      record.NumberParameters = 2;
      record.ExceptionInformation[0] = kind;
      if (info.si_code == SI_KERNEL) {
        // A general protection fault (a non-canonical address): no address known.
        record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
        record.ExceptionInformation[1] = ~static_cast<ULONG_PTR>(0);
      } else {
        record.ExceptionCode = looks_like_stack_overflow(address, static_cast<std::uintptr_t>(g[REG_RSP]))
                                   ? EXCEPTION_STACK_OVERFLOW
                                   : EXCEPTION_ACCESS_VIOLATION;
        record.ExceptionInformation[1] = address;
      }
      break;
    }
    case SIGBUS:
      if (info.si_code == BUS_ADRALN) {
        record.ExceptionCode = EXCEPTION_DATATYPE_MISALIGNMENT;
      } else {
        // A mapped file that no longer backs the page (truncated, I/O error).
        record.ExceptionCode = EXCEPTION_IN_PAGE_ERROR;
        record.NumberParameters = 3;
        record.ExceptionInformation[0] = (static_cast<std::uint64_t>(g[REG_ERR]) & 0x2) != 0 ? 1 : 0;
        record.ExceptionInformation[1] = address;
        record.ExceptionInformation[2] = 0xC000009C;  // a device data error
      }
      break;
    case SIGILL:
      record.ExceptionCode = (info.si_code == ILL_PRVOPC || info.si_code == ILL_PRVREG)
                                 ? EXCEPTION_PRIV_INSTRUCTION
                                 : EXCEPTION_ILLEGAL_INSTRUCTION;
      break;
    case SIGFPE:
      switch (info.si_code) {
        case FPE_INTDIV: record.ExceptionCode = EXCEPTION_INT_DIVIDE_BY_ZERO; break;
        case FPE_INTOVF: record.ExceptionCode = EXCEPTION_INT_OVERFLOW; break;
        case FPE_FLTDIV: record.ExceptionCode = EXCEPTION_FLT_DIVIDE_BY_ZERO; break;
        case FPE_FLTOVF: record.ExceptionCode = EXCEPTION_FLT_OVERFLOW; break;
        case FPE_FLTUND: record.ExceptionCode = EXCEPTION_FLT_UNDERFLOW; break;
        case FPE_FLTRES: record.ExceptionCode = EXCEPTION_FLT_INEXACT_RESULT; break;
        case FPE_FLTSUB: record.ExceptionCode = EXCEPTION_ARRAY_BOUNDS_EXCEEDED; break;
        default: record.ExceptionCode = EXCEPTION_FLT_INVALID_OPERATION; break;
      }
      break;
    case SIGTRAP:
      if (info.si_code == TRAP_TRACE) {
        record.ExceptionCode = EXCEPTION_SINGLE_STEP;
      } else {
        // INT3: the exception and the context point at the breakpoint instruction.
        record.ExceptionCode = EXCEPTION_BREAKPOINT;
        record.NumberParameters = 1;
        if (info.si_code == SI_KERNEL) {
          record.ExceptionAddress = reinterpret_cast<PVOID>(rip - 1);
          context.Rip = rip - 1;
        }
      }
      break;
    default:
      record.ExceptionCode = EXCEPTION_ILLEGAL_INSTRUCTION;
      break;
  }
}

void on_fault(int signal_number, siginfo_t* info, void* raw_context) {
  const int saved_errno = errno;
  // A file of the machine folder that the layer maps, cut short by another process:
  // the range now holds zero pages and the access is retried there.
  if (detail::mend_cut_shared_mapping(signal_number, *info)) {
    errno = saved_errno;
    return;
  }
  auto* uc = static_cast<ucontext_t*>(raw_context);
  detail::thread_dispatch_state& state = detail::dispatch_state();
  ++state.signal_depth;

  EXCEPTION_RECORD record{};
  CONTEXT context;
  detail::context_from_ucontext(*uc, context);
  record_from_signal(signal_number, *info, *uc, record, context);

  const detail::dispatch_outcome outcome = detail::dispatch_exception(record, context);
  if (outcome.unwind) detail::unwind_to(outcome.target, record.ExceptionCode);

  detail::ucontext_from_context(context, *uc);
  --state.signal_depth;
  errno = saved_errno;
}

// An abort is reported as the Windows runtime reports one: the top-level filter sees
// STATUS_FATAL_APP_EXIT (no vectored handler, no guarded region), then the process
// ends by SIGABRT as before.
void on_abort(int, siginfo_t*, void* raw_context) {
  static std::atomic<bool> reported{false};
  if (!reported.exchange(true)) {
    auto* uc = static_cast<ucontext_t*>(raw_context);
    EXCEPTION_RECORD record{};
    CONTEXT context;
    detail::context_from_ucontext(*uc, context);
    record.ExceptionCode = STATUS_FATAL_APP_EXIT;
    record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    record.ExceptionAddress = reinterpret_cast<PVOID>(context.Rip);
    EXCEPTION_POINTERS pointers{&record, &context};
    UnhandledExceptionFilter(&pointers);
    detail::report_to_debugger(record, context, false);
  }
  // The handler was reset on entry: the signal raised again ends the process once this returns.
  raise(SIGABRT);
}

std::once_flag g_install_once;

}  // namespace

void install_fault_handlers() {
  std::call_once(g_install_once, [] {
    detail::initialize_dispatcher();
    struct sigaction action {};
    action.sa_sigaction = &on_fault;
    // SA_NODEFER: a fault inside a handler or filter is dispatched as a nested exception.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int signal_number : fault_signals) sigaction(signal_number, &action, nullptr);
    struct sigaction abort_action {};
    abort_action.sa_sigaction = &on_abort;
    abort_action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&abort_action.sa_mask);
    sigaction(SIGABRT, &abort_action, nullptr);
    detail::ignore_debug_report_signal();
  });
  prepare_thread_for_faults();
}

namespace {

// Set once the calling thread's alternate stack was made (or found set up
// elsewhere): with the stack bounds known, entering a guarded region checks two
// thread-local words and calls nothing.
constinit thread_local bool t_alternate_stack_made = false;

[[gnu::noinline]] void prepare_thread_for_faults_first() {
  if (!t_alternate_stack_made) make_alternate_stack();
  t_alternate_stack_made = true;
  if (t_stack_low == 0) record_stack_bounds();
}

}  // namespace

void prepare_thread_for_faults() {
  if (t_alternate_stack_made && t_stack_low != 0) return;
  prepare_thread_for_faults_first();
}

}  // namespace kvn::platform

// Every thread needs its alternate stack before its first instruction: a stack
// overflow can't be handled on the stack that overflowed, so the stack can't be
// made at the first fault. Threads that the layer did not start (std::thread, the
// threads of libraries) get it here: the program's pthread_create is this one
// (the definition in the program comes before the C library's for every caller),
// which starts the thread through a trampoline that makes the stack and then runs
// the thread's own routine. The trampoline also puts the thread at the process's
// normal scheduling: Linux passes the creating thread's nice value, policy and I/O
// class on, and a thread in background mode or at a lowered priority must not pass
// them to the threads it makes (pool workers, wait threads, the RPC client's).
namespace {

struct thread_start {
  void* (*routine)(void*);
  void* argument;
};

void* start_with_alternate_stack(void* raw) {
  const thread_start start = *static_cast<thread_start*>(raw);
  std::free(raw);
  kvn::platform::detail::start_at_normal_scheduling();
  kvn::platform::prepare_thread_for_faults();
  return start.routine(start.argument);
}

using pthread_create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's pthread_create, which registers the thread with its runtime. Where
// the runtime is linked into the program (fork_guard.h), it is in the program as well, out
// of RTLD_NEXT's reach: called by its own name (the same function RTLD_NEXT finds where
// the runtime is a shared library).
extern "C" [[gnu::weak]] int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                                                          void*);
#endif

namespace {

pthread_create_fn next_pthread_create() {
  static const auto next = [] {
#if defined(__SANITIZE_ADDRESS__)
    if (&__interceptor_pthread_create != nullptr) return &__interceptor_pthread_create;
#endif
    return reinterpret_cast<pthread_create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
  }();
  return next;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                                     void* (*routine)(void*), void* argument) noexcept {
  const pthread_create_fn next = next_pthread_create();
  if (next == nullptr) return EAGAIN;
  auto* start = static_cast<thread_start*>(std::malloc(sizeof(thread_start)));
  if (start == nullptr) return EAGAIN;
  *start = thread_start{routine, argument};
  const int result = next(thread, attr, &start_with_alternate_stack, start);
  if (result != 0) std::free(start);
  return result;
}
