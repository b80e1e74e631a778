/*
 * Turns successive readings of the system's processor times into one idle share kept in a
 * process-wide record. Asking for the share takes a new reading when one is due and applies it, so
 * the value describes the span between the last two applied readings, not the time since start-up.
 * The record's lock guards the share, the previous reading and the next due time together.
 */
#include "framework/tasklib/cpu_idle_share.h"


#include "framework/core/critical_section.h"
#include "framework/tasklib/unbiased_clock.h"
#include "platform/system/system_info.h"

namespace kvn::tasklib {
namespace {

constexpr std::int64_t sampling_interval_us = 30000000;

std::uint64_t filetime_value(const FILETIME& time) noexcept {
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined. High 1 and low 5
  // give 4294967301.
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

struct cpu_idle_record {
  kvn::threading::critical_section lock;
  std::int64_t next_sample_time = 0;
  system_times_sample last;
  double idle_share = 0;
};

// Created by a static initializer, like the other framework globals, and kept
// to the end of the process.
cpu_idle_record& record() {
  static cpu_idle_record* const instance = [] {
    auto* created = new cpu_idle_record();
    const auto first = get_system_times_sample();
    // The first reading is only a baseline, and the next one is due at once, not after a full
    // interval.
    created->next_sample_time = first.time;
    created->last = first;
    return created;
  }();
  return *instance;
}

[[maybe_unused]] const bool record_initialized = (record(), true);

}  // namespace

system_times_sample get_system_times_sample() {
  system_times_sample sample;
  sample.time = unbiased_clock::ticks();
  FILETIME idle{}, kernel{}, user{};
  if (GetSystemTimes(&idle, &kernel, &user)) {
    sample.idle = filetime_value(idle);
    sample.kernel = filetime_value(kernel);
    sample.user = filetime_value(user);
  }
  return sample;
}

void update_cpu_idle_share(const system_times_sample& sample) {
  auto& state = record();
  kvn::threading::critical_section_lock guard(state.lock);
  // Two threads can both find a reading due; the first to get here moves the due time on, and the
  // other's sample is then dropped.
  if (sample.time < state.next_sample_time) return;
  const std::uint64_t idle = sample.idle - state.last.idle;
  const std::uint64_t busy_and_idle = (sample.kernel - state.last.kernel) + (sample.user - state.last.user);
  // Kernel time already contains idle time, so kernel plus user is the whole. Idle up by 60,
  // kernel by 80 and user by 20 give 60 / 100 = 0.6.
  state.idle_share = busy_and_idle != 0 ? static_cast<double>(idle) / static_cast<double>(busy_and_idle) : 0.0;
  state.last = sample;
  state.next_sample_time = add_saturated(sample.time, sampling_interval_us);
}

double current_cpu_idle_share() {
  auto& state = record();
  std::int64_t next;
  {
    // The lock is let go before the system is queried; update_cpu_idle_share checks the due time
    // again under it.
    kvn::threading::critical_section_lock guard(state.lock);
    next = state.next_sample_time;
  }
  if (unbiased_clock::ticks() >= next) update_cpu_idle_share(get_system_times_sample());
  kvn::threading::critical_section_lock guard(state.lock);
  return state.idle_share;
}

namespace detail {
void reset_cpu_idle_share(const system_times_sample& first) {
  auto& state = record();
  kvn::threading::critical_section_lock guard(state.lock);
  state.next_sample_time = first.time;
  state.last = first;
  state.idle_share = 0;
}
}  // namespace detail

}  // namespace kvn::tasklib
