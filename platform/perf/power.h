// Power information: the last sleep and wake times of the machine
// (CallNtPowerInformation levels LastSleepTime and LastWakeTime).
// The times count 100 ns on the tick-count scale (the boot-time clock, which runs
// through suspend). Linux keeps no record of when it suspended, only how long
// (the boot-time clock minus the monotonic one), so the layer notices a sleep when
// that difference has grown since its previous look: sleep = the monotonic time of
// the look plus the suspended time before, wake = the boot-time clock at the look.
// Differences from Windows: a sleep before the process started is not known (both
// times stay 0 until a sleep happens while the process runs); a wake is placed at
// the first look after it, so it may seem later than it was; other levels give
// STATUS_NOT_SUPPORTED.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/base/ntstatus.h"
#include "platform/base/win_types.h"

using POWER_INFORMATION_LEVEL = int;
constexpr POWER_INFORMATION_LEVEL LastWakeTime = 14;
constexpr POWER_INFORMATION_LEVEL LastSleepTime = 15;

// Levels 14 and 15 write a ULONGLONG (8 bytes) and take no input:
// STATUS_INVALID_PARAMETER for an input buffer, STATUS_BUFFER_TOO_SMALL for a
// shorter output.
NTSTATUS CallNtPowerInformation(POWER_INFORMATION_LEVEL level, PVOID input, ULONG input_length, PVOID output,
                                ULONG output_length);

namespace kvn::platform {

// Turns looks at the two clocks into the last sleep and wake times.
class sleep_tracker {
 public:
  struct times {
    std::uint64_t sleep = 0;  // 100 ns on the boot-time scale, 0 when no sleep is known
    std::uint64_t wake = 0;
  };
  // The first look sets the baseline of the suspended time.
  times observe(std::uint64_t monotonic_100ns, std::uint64_t boottime_100ns);

  // The process's tracker, which first looks when the layer starts.
  static sleep_tracker& process();

 private:
  std::mutex lock_;
  bool started_ = false;
  std::uint64_t suspended_ = 0;
  times last_;
};

}  // namespace kvn::platform
