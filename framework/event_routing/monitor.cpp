/*
 * Names the request phases, measures the wall-clock and processor time of a span, and logs failed
 * monitor removals. A span_timer stores one pair of readings when made; elapsed() subtracts it
 * from a fresh pair without resetting it, so repeated calls measure from the same start.
 */
#include "framework/event_routing/monitor.h"

#include "framework/log/log.h"
#include "framework/tasklib/log_performance_wrapper.h"

namespace kvn::event_routing::monitor {

const char* request_handling_phase_name(request_handling_phase phase) noexcept {
  switch (phase) {
    case request_handling_phase::beforeHandling: return "beforeHandling";
    case request_handling_phase::localHandlers: return "localHandlers";
    case request_handling_phase::allHandlers: return "allHandlers";
    case request_handling_phase::fallbackHandlers: return "fallbackHandlers";
    case request_handling_phase::finished: return "finished";
    case request_handling_phase::redirectionHandlers: return "redirectionHandlers";
    case request_handling_phase::rpc: return "rpc";
  }
  return "";
}

span_timer::span_timer() noexcept {
  const auto sample = kvn::perfstats::get_thread_time_sample();
  counter_ = sample.counter;
  cycles_ = sample.cycles;
}

// Call it on the thread that made the timer, because cycles are counted per thread.
measured_span span_timer::elapsed() const noexcept {
  const auto now = kvn::perfstats::get_thread_time_sample();
  measured_span span;
  // A throwing frequency call leaves NaN in the fields not yet assigned: losing the cycle
  // frequency still keeps the duration.
  try {
    span.durationSec = static_cast<double>(now.counter - counter_) / kvn::perfstats::get_qpc_frequency();
    span.cpuSec = static_cast<double>(now.cycles - cycles_) / kvn::perfstats::get_cpu_frequency();
  } catch (...) {
  }
  return span;
}

}  // namespace kvn::event_routing::monitor

namespace kvn::event_routing {

void LogMonitorRemovalFailure(const std::exception& failure) noexcept {
  constexpr auto where = kvn::log::make_location("tasks", "6D0F2B91", __LINE__);
  kvn::log::LogException(where, failure);
}

}  // namespace kvn::event_routing
