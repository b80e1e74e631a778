// How a debuggee reports an exception to its tracer (shared by the debuggee's
// exception dispatch and the debugger): the reporting thread fills a block on its
// own stack and sends itself debug_report_signal with the block's address as the
// signal's value (rt_tgsigqueueinfo, SI_QUEUE). The layer ignores that signal, so
// without a tracer nothing happens; a tracer sees a signal-delivery stop, reads
// the block, the exception record and the context from the debuggee's memory and
// writes its answer into `reply` before it lets the thread go on.
#pragma once

#include <cstdint>

namespace kvn::platform::detail {

// SIGRTMAX - 3: above the signals the C library and common libraries take.
inline constexpr int debug_report_signal = 61;
inline constexpr std::uint64_t debug_report_magic = 0x5452504552474244ull;  // "DBGREPRT"

struct debug_report_block {
  std::uint64_t magic;
  std::uint32_t thread_id;
  std::uint32_t first_chance;
  std::uint64_t record_address;   // EXCEPTION_RECORD in the debuggee
  std::uint64_t context_address;  // CONTEXT in the debuggee
  std::uint32_t reply;            // DBG_CONTINUE or DBG_EXCEPTION_NOT_HANDLED, written by the debugger
  std::uint32_t reserved;
};

// Sets the report signal to be ignored (done with the fault handlers at start-up).
void ignore_debug_report_signal();

}  // namespace kvn::platform::detail
