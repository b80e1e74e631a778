#include "platform/system/system_time.h"

#include <time.h>

#include "platform/base/errors.h"

namespace kvn::platform {

namespace {

constexpr std::int64_t ticks_per_second = 10'000'000;
constexpr std::int64_t ticks_per_day = 86'400 * ticks_per_second;

std::int64_t clock_ticks(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * ticks_per_second + ts.tv_nsec / 100;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool is_leap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(unsigned year, unsigned month) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// Days since 1601-01-01 (a Monday) of 1970-01-01.
constexpr std::int64_t days_1601_to_1970 = 134774;

void to_system_time(std::uint64_t value, SYSTEMTIME& out) {
  std::int64_t days = static_cast<std::int64_t>(value / ticks_per_day);
  std::uint64_t rest = value % ticks_per_day;
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days - days_1601_to_1970, year, month, day);
  out.wYear = static_cast<WORD>(year);
  out.wMonth = static_cast<WORD>(month);
  out.wDay = static_cast<WORD>(day);
  out.wDayOfWeek = static_cast<WORD>((days + 1) % 7);
  out.wHour = static_cast<WORD>(rest / (3600 * ticks_per_second));
  out.wMinute = static_cast<WORD>(rest / (60 * ticks_per_second) % 60);
  out.wSecond = static_cast<WORD>(rest / ticks_per_second % 60);
  out.wMilliseconds = static_cast<WORD>(rest / 10'000 % 1000);
}

}  // namespace

std::uint64_t filetime_from_unix(std::int64_t seconds, std::int64_t nanoseconds) {
  std::int64_t value = seconds * ticks_per_second + nanoseconds / 100 + static_cast<std::int64_t>(filetime_unix_epoch);
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

void unix_from_filetime(std::uint64_t value, std::int64_t& seconds, std::int64_t& nanoseconds) {
  std::int64_t since_1970 = static_cast<std::int64_t>(value) - static_cast<std::int64_t>(filetime_unix_epoch);
  seconds = since_1970 / ticks_per_second;
  std::int64_t rest = since_1970 % ticks_per_second;
  if (rest < 0) {
    rest += ticks_per_second;
    --seconds;
  }
  nanoseconds = rest * 100;
}

}  // namespace kvn::platform

using namespace kvn::platform;

void GetSystemTimeAsFileTime(LPFILETIME time) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  *time = make_filetime(filetime_from_unix(ts.tv_sec, ts.tv_nsec));
}

void GetSystemTime(LPSYSTEMTIME time) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  to_system_time(filetime_value(now), *time);
}

void GetLocalTime(LPSYSTEMTIME time) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  time_t seconds = ts.tv_sec;
  localtime_r(&seconds, &local);
  std::uint64_t value = filetime_from_unix(ts.tv_sec + local.tm_gmtoff, ts.tv_nsec);
  to_system_time(value, *time);
}

BOOL FileTimeToSystemTime(const FILETIME* file_time, LPSYSTEMTIME system_time) {
  if (!file_time || !system_time) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  std::uint64_t value = filetime_value(*file_time);
  if (value > 0x7FFFFFFFFFFFFFFFULL) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  to_system_time(value, *system_time);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME file_time) {
  if (!st || !file_time) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if (st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
      st->wDay > days_in_month(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 ||
      st->wMilliseconds > 999)
    return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  std::int64_t days = days_from_civil(st->wYear, st->wMonth, st->wDay) + days_1601_to_1970;
  std::uint64_t value = static_cast<std::uint64_t>(days) * ticks_per_day +
                        (static_cast<std::uint64_t>(st->wHour) * 3600 + st->wMinute * 60u + st->wSecond) * ticks_per_second +
                        static_cast<std::uint64_t>(st->wMilliseconds) * 10'000;
  *file_time = make_filetime(value);
  return TRUE;
}

LONG CompareFileTime(const FILETIME* first, const FILETIME* second) {
  std::uint64_t a = filetime_value(*first);
  std::uint64_t b = filetime_value(*second);
  return a < b ? -1 : (a > b ? 1 : 0);
}

ULONGLONG GetTickCount64() { return static_cast<ULONGLONG>(clock_ticks(CLOCK_BOOTTIME) / 10'000); }

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (!count) return fail_with(ERROR_NOACCESS, FALSE);
  count->QuadPart = clock_ticks(CLOCK_MONOTONIC);
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (!frequency) return fail_with(ERROR_NOACCESS, FALSE);
  frequency->QuadPart = ticks_per_second;
  return TRUE;
}

BOOL QueryUnbiasedInterruptTime(ULONGLONG* time) {
  if (!time) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  *time = static_cast<ULONGLONG>(clock_ticks(CLOCK_MONOTONIC));
  return TRUE;
}
