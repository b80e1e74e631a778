// The reporter's printf-style formatter with wide arguments.
#include <gtest/gtest.h>

#include "kestrox/globals.h"
#include "platform/base/win_types.h"

namespace kvn::kestrox {
namespace {

TEST(FormatString, WideArgumentsAreFormattedAsUtf8) {
  wchar_t buffer[] = L"counted-tail";
  UNICODE_STRING counted{static_cast<USHORT>(7 * sizeof(WCHAR)), static_cast<USHORT>(sizeof(buffer)), buffer};
  EXPECT_EQ(FormatString("%S|%ls|%ws", L"one", L"two", L"thr\u00e9e"), "one|two|thr\xC3\xA9" "e");
  EXPECT_EQ(FormatString("[%wZ]", &counted), "[counted]");
  EXPECT_EQ(FormatString("%C%lc%wc", L'a', L'\u00df', L'c'), "a\xC3\x9F" "c");
  EXPECT_EQ(FormatString("[%-5S][%6.2ls][%*S][%.*ls]", L"ab", L"xyz", 4, L"q", 1, L"rs"), "[ab   ][    xy][   q][r]");
  EXPECT_EQ(FormatString("%s=%d %S %hS %hu.%hu %I64d %%", "n", -3, L"w", "narrow", 24, 1, 5000000000LL),
            "n=-3 w narrow 24.1 5000000000 %");
  EXPECT_EQ(FormatString("%5.1f|%x|%c|%03d", 2.25, 255u, 'z', 7), "  2.2|ff|z|007");
  EXPECT_EQ(FormatString("%S", static_cast<const wchar_t*>(nullptr)), "(null)");
  EXPECT_EQ(FormatString(""), "");
}

}  // namespace
}  // namespace kvn::kestrox
