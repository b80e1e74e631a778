// The process-wide share of processor time spent idle, sampled from
// GetSystemTimes at most every 30 s; the task processors' watchdog consults it
// so that a saturated machine is not blamed on a processor.
#pragma once

#include <cstdint>

namespace kvn::tasklib {

// One reading: the unbiased time and the system's user, kernel and idle times
// (100 ns units; the kernel time includes the idle time).
struct system_times_sample {
  std::int64_t time = 0;
  std::uint64_t user = 0;
  std::uint64_t kernel = 0;
  std::uint64_t idle = 0;
};

system_times_sample get_system_times_sample();

// Applies `sample` when its time has reached the next sampling time: the share
// becomes the idle difference over the kernel plus user difference (0 when that
// is 0). Earlier samples change nothing.
void update_cpu_idle_share(const system_times_sample& sample);

// The current share, sampling first when the sampling time has come.
double current_cpu_idle_share();

namespace detail {
// Starts the record over from `first` with the share 0 (done once at start-up).
void reset_cpu_idle_share(const system_times_sample& first);
}  // namespace detail

}  // namespace kvn::tasklib
