// `kvn::tasklib::unbiased_clock`: QueryUnbiasedInterruptTime in 100 ns ticks,
// which do not advance while the machine sleeps. Scheduling and watchdog times
// use it; sums of its times saturate at INT64_MAX ("never").
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace kvn::tasklib {

struct unbiased_clock {
  using rep = std::int64_t;
  using period = std::ratio<1, 10000000>;
  using duration = std::chrono::duration<rep, period>;
  using time_point = std::chrono::time_point<unbiased_clock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept { return time_point(duration(ticks())); }
  // The current time in 100 ns ticks.
  static std::int64_t ticks() noexcept;
};

// `time` + `microseconds` × 10 ticks, INT64_MAX when either is INT64_MAX or the
// sum overflows.
constexpr std::int64_t add_saturated(std::int64_t time, std::int64_t microseconds) noexcept {
  constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();
  if (time == never || microseconds == never) return never;
  if (microseconds > 0 && microseconds > (never - (time > 0 ? time : 0)) / 10) return never;
  return time + microseconds * 10;
}

}  // namespace kvn::tasklib
