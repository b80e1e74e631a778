// Clocks and calendar conversions. FILETIME counts 100 ns since 1601-01-01 UTC
// and comes from the real-time clock; tick counts come from the boot-time clock
// (it keeps counting through suspend, as Windows ticks do), the unbiased
// interrupt time and the performance counter from the monotonic clock.
// Differences from Windows: the performance counter runs at 10 MHz; local time
// follows the host's time zone.
#pragma once

#include <cstdint>

#include "platform/base/win_types.h"

void GetSystemTimeAsFileTime(LPFILETIME time);
void GetSystemTime(LPSYSTEMTIME time);
void GetLocalTime(LPSYSTEMTIME time);
// FALSE with ERROR_INVALID_PARAMETER for a FILETIME beyond 0x7FFFFFFFFFFFFFFF.
BOOL FileTimeToSystemTime(const FILETIME* file_time, LPSYSTEMTIME system_time);
// FALSE with ERROR_INVALID_PARAMETER for a field out of range (wDayOfWeek is ignored).
BOOL SystemTimeToFileTime(const SYSTEMTIME* system_time, LPFILETIME file_time);
// -1, 0 or 1.
LONG CompareFileTime(const FILETIME* first, const FILETIME* second);
DWORD GetTickCount();
ULONGLONG GetTickCount64();
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
BOOL QueryUnbiasedInterruptTime(ULONGLONG* time);

namespace kvn::platform {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t filetime_unix_epoch = 116444736000000000ULL;

inline std::uint64_t filetime_value(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}
inline FILETIME make_filetime(std::uint64_t value) {
  return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}
// A Unix time (seconds and nanoseconds since 1970) as a FILETIME value, and back.
std::uint64_t filetime_from_unix(std::int64_t seconds, std::int64_t nanoseconds);
void unix_from_filetime(std::uint64_t value, std::int64_t& seconds, std::int64_t& nanoseconds);

}  // namespace kvn::platform
