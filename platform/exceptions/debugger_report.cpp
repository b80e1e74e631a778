// Reporting exceptions to a debugger of the process (see platform/debug/debug.h).
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "platform/debug/debug.h"
#include "platform/debug/detail/debug_report.h"
#include "platform/exceptions/detail/exception_dispatch.h"

namespace kvn::platform::detail {

void ignore_debug_report_signal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(debug_report_signal, &action, nullptr);
}

// Runs inside fault handlers too: only system calls, no locks, no allocation.
DWORD report_to_debugger(EXCEPTION_RECORD& record, CONTEXT& context, bool first_chance) {
  volatile debug_report_block block{};
  block.magic = debug_report_magic;
  block.thread_id = static_cast<std::uint32_t>(syscall(SYS_gettid));
  block.first_chance = first_chance ? 1 : 0;
  block.record_address = reinterpret_cast<std::uint64_t>(&record);
  block.context_address = reinterpret_cast<std::uint64_t>(&context);
  block.reply = DBG_EXCEPTION_NOT_HANDLED;
  // A blocked signal would stay pending (even an ignored one): let it through for the report.
  sigset_t report, previous;
  sigemptyset(&report);
  sigaddset(&report, debug_report_signal);
  pthread_sigmask(SIG_UNBLOCK, &report, &previous);
  siginfo_t info{};
  info.si_signo = debug_report_signal;
  info.si_code = SI_QUEUE;
  info.si_pid = getpid();
  info.si_uid = getuid();
  info.si_value.sival_ptr = const_cast<debug_report_block*>(&block);
  // Delivered before the call returns: a tracer holds the thread in the signal's
  // delivery stop until it continues it; without one the signal is discarded.
  syscall(SYS_rt_tgsigqueueinfo, getpid(), block.thread_id, debug_report_signal, &info);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return block.reply;
}

}  // namespace kvn::platform::detail
