#include <gtest/gtest.h>

#include <limits>

#include "framework/tasklib/cpu_idle_share.h"
#include "framework/tasklib/unbiased_clock.h"

namespace kvn::tasklib {
namespace {

constexpr std::uint64_t seconds = 10000000;  // 100 ns units

TEST(CpuIdleShare, IdleOverKernelPlusUserBetweenSamplesThirtySecondsApart) {
  // Samples in the future of the real clock, so that reading the share takes
  // no real sample in between.
  const std::int64_t base = unbiased_clock::ticks() + 3600 * static_cast<std::int64_t>(seconds);
  detail::reset_cpu_idle_share({base, 100 * seconds, 100 * seconds, 100 * seconds});
  update_cpu_idle_share({base + 30 * static_cast<std::int64_t>(seconds), 120 * seconds, 140 * seconds, 130 * seconds});
  EXPECT_DOUBLE_EQ(current_cpu_idle_share(), 0.5);
  // Ten seconds later is too early: nothing changes.
  update_cpu_idle_share({base + 40 * static_cast<std::int64_t>(seconds), 200 * seconds, 300 * seconds, 140 * seconds});
  EXPECT_DOUBLE_EQ(current_cpu_idle_share(), 0.5);
  // No processor time at all gives 0.
  update_cpu_idle_share({base + 60 * static_cast<std::int64_t>(seconds), 120 * seconds, 140 * seconds, 130 * seconds});
  EXPECT_DOUBLE_EQ(current_cpu_idle_share(), 0.0);
  detail::reset_cpu_idle_share(get_system_times_sample());
}

TEST(UnbiasedClock, SumsSaturateAtNever) {
  constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(add_saturated(100, 5), 150);
  EXPECT_EQ(add_saturated(never, 5), never);
  EXPECT_EQ(add_saturated(100, never), never);
  EXPECT_EQ(add_saturated(never - 10, 2), never);
}

}  // namespace
}  // namespace kvn::tasklib
