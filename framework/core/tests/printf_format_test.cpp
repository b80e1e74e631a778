/*
 * Checks that wide formatting gives conversion letters and size prefixes their Windows meaning,
 * even where the platform's own wprintf differs.
 */
#include "framework/core/printf_format.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kvn::strings {
namespace {

std::wstring format_printf(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring text = vformat_printf(format, args);
  va_end(args);
  return text;
}

TEST(FormatPrintf, WindowsConventions) {
  EXPECT_EQ(format_printf(L"%s=%d", L"key", 5), L"key=5");
  // In a wide format %s takes wide text and %S narrow text. The narrow bytes are read as UTF-8, so
  // C3 A9 becomes one character, U+00E9.
  EXPECT_EQ(format_printf(L"%S|%hs|%ls|%ws", "n\xc3\xa9", "h", L"l", L"w"), L"n\u00e9|h|l|w");
  EXPECT_EQ(format_printf(L"%c%C%lc", L'\u00e9', 'x', L'y'), L"\u00e9xy");
  EXPECT_EQ(format_printf(L"%I64d %I64u", INT64_MIN, UINT64_MAX), L"-9223372036854775808 18446744073709551615");
  // A long has 32 bits on Windows, so %ld must read a 32-bit argument even where the compiler's
  // long has 64.
  EXPECT_EQ(format_printf(L"%ld %lu %lx", static_cast<std::int32_t>(-2), 4000000000u, 0xABCDu), L"-2 4000000000 abcd");
  EXPECT_EQ(format_printf(L"%Id %I32u", static_cast<std::ptrdiff_t>(-9), 7u), L"-9 7");
  EXPECT_EQ(format_printf(L"%-5s|%5.2f|%%|%08X", L"ab", 3.14159, 0xBEEFu), L"ab   | 3.14|%|0000BEEF");
  EXPECT_EQ(format_printf(L"%*d", 4, 7), L"   7");
  EXPECT_EQ(format_printf(L"%Lf", 1.5), L"1.500000");
  // The result has 5002 characters, so it must not be cut to a small fixed buffer.
  std::wstring big(5000, L'x');
  EXPECT_EQ(format_printf(L"<%s>", big.c_str()), L"<" + big + L">");
}

TEST(FormatPrintf, EmptyResults) {
  EXPECT_EQ(format_printf(L""), L"");
  EXPECT_EQ(format_printf(L"%s", L""), L"");
  // Narrow text that isn't UTF-8 can't be printed.
  EXPECT_EQ(format_printf(L"%S", "\xff"), L"");
}

}  // namespace
}  // namespace kvn::strings
