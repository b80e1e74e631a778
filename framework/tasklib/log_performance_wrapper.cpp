/*
 * Measures one run of a task on the current thread and hands the result to the performance logger.
 * The constructor takes the starting clocks and counters, or marks the scope as stopped when there
 * is nobody to report to. `stop`, called directly or by the destructor, takes the closing values,
 * turns the differences into seconds and logs them once. Both ends must run on the same thread,
 * because cycles and thread counters are read for the calling thread.
 */
#include "framework/tasklib/log_performance_wrapper.h"

#include <cmath>
#include <limits>
#include <mutex>

#include "framework/core/at_exit_actions.h"
#include "framework/tasklib/detail/performance_logger_provider.h"
#include "framework/tasklib/detail/task_log.h"
#include "platform/base/errors.h"
#include "platform/registry/registry.h"
#include "platform/system/system_time.h"
#include "platform/threads/thread.h"

namespace kvn::perfstats {
namespace {

// Stands for an unknown frequency: dividing by it gives NaN, so the time is visibly unknown
// instead of a plausible wrong number.
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

bool exit_started() { return kvn::lifetime::impl::at_exit_actions::exit_started.load(); }

std::uint64_t performance_counter() noexcept {
  LARGE_INTEGER value{};
  QueryPerformanceCounter(&value);
  return static_cast<std::uint64_t>(value.QuadPart);
}

std::uint64_t thread_cycles() noexcept {
  ULONG64 cycles = 0;
  QueryThreadCycleTime(GetCurrentThread(), &cycles);
  return cycles;
}

// Runs whose reports would only describe the task library's own plumbing.
bool is_excluded(const std::string& name) { return name == "@task queue"; }

}  // namespace

thread_time_sample get_thread_time_sample() noexcept { return {performance_counter(), thread_cycles()}; }

double get_qpc_frequency() {
  // Read once and kept, as the counter's frequency is fixed while the system runs.
  static const double frequency = [] {
    LARGE_INTEGER value{};
    QueryPerformanceFrequency(&value);
    return value.QuadPart == 0 ? not_a_number : static_cast<double>(value.QuadPart);
  }();
  return frequency;
}

// Takes the nominal speed of processor 0 from the registry, once per process. A value of 3000 MHz
// gives 3000000000.0; a missing key or a value of another type gives NaN. CPU seconds derived from
// it are therefore approximate when the real clock rate varies.
double get_cpu_frequency() {
  static const double frequency = [] {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0, KEY_QUERY_VALUE,
                      &key) != ERROR_SUCCESS)
      return not_a_number;
    DWORD type = 0;
    DWORD megahertz = 0;
    DWORD size = sizeof(megahertz);
    const LONG status =
        RegQueryValueExW(key, L"~MHz", nullptr, &type, reinterpret_cast<LPBYTE>(&megahertz), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_DWORD) return not_a_number;
    return static_cast<double>(megahertz) * 1000000.0;
  }();
  return frequency;
}

log_performance_wrapper::log_performance_wrapper(logger_provider provider, std::int32_t kind, std::string name)
    : logger_provider_(std::move(provider)), kind_(kind), name_(std::move(name)) {
  // The values go to the process's performance logger only, so with none
  // installed (the usual case) the scope reads no clock and reports nothing:
  // that saves the system calls of the clocks on every run. The check is made
  // here, once: a logger installed while this run is under way sees runs from
  // the next one on.
  if (exit_started() || !kvn::tasklib::detail::performance_logger_installed()) {
    // Makes `stop` return at once, so the start values left unset here are not used.
    stopped_ = true;
    return;
  }
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // A FILETIME comes in two 32-bit halves; the high one must be widened before the shift, or its
  // bits would be lost.
  start_filetime_ = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  start_counter_ = performance_counter();
  start_cycles_ = thread_cycles();
  // Takes a reference on this thread's statistics, which `stop` gives back with `release`.
  start_record_ = read_current_thread_times(ThreadStats::add_ref(GetCurrentThreadId()));
  counter_frequency_ = get_qpc_frequency();
  cpu_frequency_ = get_cpu_frequency();
}

log_performance_wrapper::~log_performance_wrapper() {
  try {
    stop();
  } catch (const std::exception&) {
    kvn::tasklib::detail::write_log(7, "B6835A9D", 66, "Error while stopping log_performance_wrapper",
                                    std::current_exception());
  }
}

void log_performance_wrapper::stop() {
  if (exit_started() || stopped_) return;
  // Set before the work, so a second call, such as the destructor's after an explicit `stop`,
  // doesn't release or log again, even if this one throws.
  stopped_ = true;
  std::shared_ptr<kvn::tasklib::performance_logger_ifc> logger = logger_provider_ ? logger_provider_() : nullptr;
  end_counter_ = performance_counter();
  end_cycles_ = thread_cycles();
  // Ticks divided by ticks per second: 5000000 ticks at a frequency of 10000000 give 0.5 seconds.
  const double elapsed = static_cast<double>(end_counter_ - start_counter_) / counter_frequency_;
  const double cpu = static_cast<double>(end_cycles_ - start_cycles_) / cpu_frequency_;
  if (start_record_.has_counters) {
    // The reference is released even when there is no logger or the name is excluded, which is why
    // those tests come later. If the statistics are already gone, an empty record stands in for
    // the final one.
    const thread_times_record end = read_current_thread_times(
        ThreadStats::exists() ? ThreadStats::release(GetCurrentThreadId()) : thread_times_record{});
    if (end.has_counters && logger) {
      for (std::size_t i = 0; i < counter_deltas_.size(); ++i)
        counter_deltas_[i] = static_cast<std::int64_t>(end.counters[i] - start_record_.counters[i]);
      has_counter_deltas_ = true;
    }
  }
  if (!logger || is_excluded(name_)) return;
  // The logger gets null instead of the deltas when counters weren't available at both ends.
  logger->log_task_run(kind_, name_.c_str(), start_filetime_, static_cast<double>(start_counter_) / counter_frequency_,
                       elapsed, cpu, has_counter_deltas_ ? counter_deltas_.data() : nullptr);
}

}  // namespace kvn::perfstats
