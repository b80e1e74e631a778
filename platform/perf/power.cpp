#include "platform/perf/power.h"

#include <time.h>

#include <cstring>

namespace kvn::platform {
namespace {

std::uint64_t clock_100ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 10'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

sleep_tracker::times look() {
  // Read both clocks back to back; the order keeps boottime - monotonic from
  // looking like a sleep when the thread is preempted between the reads.
  const std::uint64_t boottime = clock_100ns(CLOCK_BOOTTIME);
  const std::uint64_t monotonic = clock_100ns(CLOCK_MONOTONIC);
  return sleep_tracker::process().observe(monotonic, boottime);
}

// The baseline is taken when the layer is loaded, so that a sleep while the
// process runs is seen at the next look.
[[maybe_unused]] const bool baseline_taken = (look(), true);

}  // namespace

sleep_tracker::times sleep_tracker::observe(std::uint64_t monotonic_100ns, std::uint64_t boottime_100ns) {
  std::lock_guard guard(lock_);
  const std::uint64_t suspended = boottime_100ns > monotonic_100ns ? boottime_100ns - monotonic_100ns : 0;
  if (!started_) {
    started_ = true;
    suspended_ = suspended;
    return last_;
  }
  // Suspends are longer than a millisecond; smaller growth is clock noise.
  if (suspended > suspended_ + 10'000) {
    last_.sleep = monotonic_100ns + suspended_;
    last_.wake = boottime_100ns;
    suspended_ = suspended;
  }
  return last_;
}

sleep_tracker& sleep_tracker::process() {
  static auto* tracker = new sleep_tracker();
  return *tracker;
}

}  // namespace kvn::platform

NTSTATUS CallNtPowerInformation(POWER_INFORMATION_LEVEL level, PVOID input, ULONG input_length, PVOID output,
                                ULONG output_length) {
  using namespace kvn::platform;
  if (level != LastWakeTime && level != LastSleepTime) return STATUS_NOT_SUPPORTED;
  if (input != nullptr || input_length != 0) return STATUS_INVALID_PARAMETER;
  if (output == nullptr || output_length < sizeof(ULONGLONG)) return STATUS_BUFFER_TOO_SMALL;
  const sleep_tracker::times times = look();
  const ULONGLONG value = level == LastWakeTime ? times.wake : times.sleep;
  std::memcpy(output, &value, sizeof value);
  return STATUS_SUCCESS;
}
