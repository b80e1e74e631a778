/*
 * Compares the Windows time calls with the host's own clocks and with fixed calendar values.
 * Current times are bracketed between two host readings or allowed a small tolerance, since the
 * clock moves between calls. The conversions run in both directions over a table, and out-of-range
 * input must fail with the invalid-parameter error. File times are handled as one 64-bit count of
 * 100 ns units, which make_filetime and filetime_value convert to and from the two-part structure.
 */
#include "platform/system/system_time.h"

#include <gtest/gtest.h>

#include <chrono>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "platform/base/errors.h"

namespace kvn::platform {
namespace {

TEST(SystemTime, FileTimeCounts100nsSince1601FromTheRealTimeClock) {
  // The real-time clock at full precision on both sides (time() reads a coarse clock
  // that may still show the last second just after the precise clock passed it).
  auto filetime_of_clock = [] {
    const auto since_1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // Nanoseconds become 100 ns units, then the seconds from 1601 to 1970 are added: 11644473600 s
    // are 116444736000000000 units, the value that the table in the next test gives for 1 January
    // 1970.
    return static_cast<std::uint64_t>(since_1970.count() / 100) + 11644473600ULL * 10'000'000ULL;
  };
  const std::uint64_t before = filetime_of_clock();
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // One unit of slack for the part of a unit that the division drops.
  const std::uint64_t after = filetime_of_clock() + 1;
  EXPECT_GE(filetime_value(now), before);
  EXPECT_LE(filetime_value(now), after);

  SYSTEMTIME st;
  GetSystemTime(&st);
  FILETIME from_st;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &from_st));
  // The two readings are taken at different moments and SYSTEMTIME stops at milliseconds, so up to
  // 2 s (20,000,000 units) may lie between them. The unsigned difference is made signed first, so
  // that a slightly earlier value gives a small negative number and not a huge one.
  EXPECT_LT(std::llabs(static_cast<long long>(filetime_value(from_st) - filetime_value(now))), 20'000'000LL);
}

TEST(SystemTime, CalendarConversionsRoundTrip) {
  struct Case {
    std::uint64_t value;
    SYSTEMTIME st;  // year, month, day of week, day, hour, minute, second, ms
  };
  // Each value is a whole number of milliseconds (a multiple of 10,000 units), so converting back
  // gives exactly the same number. The rows include the first day of the count, a leap day and the
  // last millisecond of a year. Sunday is day 0.
  const Case cases[] = {
      {0, {1601, 1, 1, 1, 0, 0, 0, 0}},
      {116444736000000000ULL, {1970, 1, 4, 1, 0, 0, 0, 0}},
      {125963012967890000ULL, {2000, 2, 2, 29, 12, 34, 56, 789}},
      {133485407999990000ULL, {2023, 12, 0, 31, 23, 59, 59, 999}},
      {2650467743999990000ULL, {9999, 12, 5, 31, 23, 59, 59, 999}},
  };
  for (const auto& c : cases) {
    SYSTEMTIME st{};
    FILETIME ft = make_filetime(c.value);
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st)) << c.value;
    EXPECT_EQ(st.wYear, c.st.wYear) << c.value;
    EXPECT_EQ(st.wMonth, c.st.wMonth) << c.value;
    EXPECT_EQ(st.wDayOfWeek, c.st.wDayOfWeek) << c.value;
    EXPECT_EQ(st.wDay, c.st.wDay) << c.value;
    EXPECT_EQ(st.wHour, c.st.wHour) << c.value;
    EXPECT_EQ(st.wMinute, c.st.wMinute) << c.value;
    EXPECT_EQ(st.wSecond, c.st.wSecond) << c.value;
    EXPECT_EQ(st.wMilliseconds, c.st.wMilliseconds) << c.value;
    FILETIME back;
    ASSERT_TRUE(SystemTimeToFileTime(&c.st, &back));
    EXPECT_EQ(filetime_value(back), c.value);
  }
  // The largest valid FILETIME.
  SYSTEMTIME last{};
  // No round trip here: the last second holds 4,775,807 units, which is 477 ms, and the remaining
  // 5,807 units don't fit into a SYSTEMTIME.
  FILETIME max = make_filetime(0x7FFFFFFFFFFFFFFFULL);
  ASSERT_TRUE(FileTimeToSystemTime(&max, &last));
  EXPECT_EQ(last.wYear, 30828);
  EXPECT_EQ(last.wMonth, 9);
  EXPECT_EQ(last.wDay, 14);
  EXPECT_EQ(last.wHour, 2);
  EXPECT_EQ(last.wMinute, 48);
  EXPECT_EQ(last.wSecond, 5);
  EXPECT_EQ(last.wMilliseconds, 477);
}

TEST(SystemTime, InvalidValuesFailWith87) {
  // One more than the largest valid value: the top bit is set.
  FILETIME too_big = make_filetime(0x8000000000000000ULL);
  SYSTEMTIME st;
  // Cleared first, so that the code read below can only come from this call.
  SetLastError(0);
  EXPECT_FALSE(FileTimeToSystemTime(&too_big, &st));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Each row has one field out of range: 29 February in a common year, month 13, a year before
  // 1601, hour 24, minute 60, millisecond 1000, 31 April and day 0.
  const SYSTEMTIME bad[] = {
      {2001, 2, 0, 29, 0, 0, 0, 0}, {2000, 13, 0, 1, 0, 0, 0, 0}, {1600, 12, 0, 31, 0, 0, 0, 0},
      {2000, 1, 0, 1, 24, 0, 0, 0}, {2000, 1, 0, 1, 0, 60, 0, 0}, {2000, 1, 0, 1, 0, 0, 0, 1000},
      {2000, 4, 0, 31, 0, 0, 0, 0}, {2000, 1, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& s : bad) {
    FILETIME ft;
    // Cleared for each row, or the code left by the row before would pass for this one's.
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&s, &ft)) << s.wYear << "-" << s.wMonth << "-" << s.wDay;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST(SystemTime, LocalTimeFollowsTheHostZone) {
  SYSTEMTIME local{};
  GetLocalTime(&local);
  std::time_t now = std::time(nullptr);
  std::tm expected{};
  localtime_r(&now, &expected);
  EXPECT_EQ(local.wYear, expected.tm_year + 1900);
  EXPECT_EQ(local.wMonth, expected.tm_mon + 1);
  EXPECT_EQ(local.wDayOfWeek, expected.tm_wday);
  int local_minutes = local.wHour * 60 + local.wMinute;
  int expected_minutes = expected.tm_hour * 60 + expected.tm_min;
  // The minute may change between the two readings. The remainder also covers midnight: 23:59
  // against 00:00 differ by 1439 minutes, which becomes 0.
  EXPECT_LE(std::abs(local_minutes - expected_minutes) % (24 * 60 - 1), 1);
}

TEST(SystemTime, CompareFileTime) {
  // b has the larger high half but the smaller low half (1 and 0 against 0 and 5), so the order
  // comes out right only if the high halves decide first.
  FILETIME a = make_filetime(5), b = make_filetime(0x100000000ULL), c = make_filetime(5);
  EXPECT_EQ(CompareFileTime(&a, &b), -1);
  EXPECT_EQ(CompareFileTime(&b, &a), 1);
  EXPECT_EQ(CompareFileTime(&a, &c), 0);
}

TEST(SystemTime, TickCountsFollowTheBootClock) {
  double uptime = 0;
  // The first number in the file is the seconds since boot; the tick count is in milliseconds,
  // hence the division below.
  std::ifstream("/proc/uptime") >> uptime;
  ULONGLONG ticks = GetTickCount64();
  EXPECT_NEAR(static_cast<double>(ticks) / 1000.0, uptime, 2.0);
  // The 32-bit count is the low half of the 64-bit one, so the cast wraps just as it does, about
  // every 49.7 days.
  EXPECT_EQ(GetTickCount(), static_cast<DWORD>(GetTickCount64())) << "may differ only across a millisecond";

  LARGE_INTEGER frequency, first, second;
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  // Ten million counts a second make one count 100 ns, the same unit as the interrupt time below.
  EXPECT_EQ(frequency.QuadPart, 10'000'000);
  ASSERT_TRUE(QueryPerformanceCounter(&first));
  ULONGLONG unbiased_first = 0, unbiased_second = 0;
  ASSERT_TRUE(QueryUnbiasedInterruptTime(&unbiased_first));
  // 2,000,000 ns are 2 ms, or 20,000 units of 100 ns. Only a lower bound is checked, because a
  // sleep may last longer than asked.
  timespec pause{0, 2'000'000};
  nanosleep(&pause, nullptr);
  ASSERT_TRUE(QueryPerformanceCounter(&second));
  ASSERT_TRUE(QueryUnbiasedInterruptTime(&unbiased_second));
  EXPECT_GE(second.QuadPart - first.QuadPart, 20'000);
  EXPECT_GE(unbiased_second - unbiased_first, 20'000u);
}

}  // namespace
}  // namespace kvn::platform
