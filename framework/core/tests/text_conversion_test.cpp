/*
 * Checks the conversions between UTF-8 and wide text, and the code page calls they are built on.
 * The first tests take valid text through both directions, then come the length rules (null, -1,
 * 0, too long, explicit) and the replacement of malformed input. The last test calls the system
 * functions directly and checks the error code behind each failure. Characters above U+FFFF are
 * held in one wchar_t, so the expected values need a wchar_t wider than 16 bits.
 */
#include "framework/core/text_conversion.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <gsl/narrow>
#include <stdexcept>

#include "platform/base/errors.h"
#include "platform/base/utf16.h"

namespace kvn {
namespace {

struct CodePointCase {
  const char* name;
  std::wstring wide;
  std::string utf8;
};

// Each row holds the same text in both forms, so either can be the input. For example U+00E9 is
// binary 11 101001, which gives the bytes C3 (C0 + 3) and A9 (80 + 29).
const CodePointCase kCodePointClasses[] = {
    {"ascii", L"abc", "abc"},
    {"two-byte", L"\u00e9\u00df", "\xc3\xa9\xc3\x9f"},
    {"three-byte", L"\u20ac\uffee", "\xe2\x82\xac\xef\xbf\xae"},
    {"four-byte", std::wstring(1, static_cast<wchar_t>(0x1F600)) + static_cast<wchar_t>(0x10FFFF),
     "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
    {"mixed", L"a\u00e9\u20ac" + std::wstring(1, static_cast<wchar_t>(0x10000)), "a\xc3\xa9\xe2\x82\xac\xf0\x90\x80\x80"},
};

TEST(TextConversion, EveryCodePointClassRoundTrips) {
  for (const auto& c : kCodePointClasses) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_narrow(c.wide), c.utf8);
    EXPECT_EQ(to_wide(c.utf8), c.wide);
    // Length -1 makes to_wide measure the text up to its NUL, which works as no row contains one.
    // CP_ACP gives the same result because the active code page is UTF-8.
    EXPECT_EQ(to_wide(c.utf8.data(), -1, CP_ACP), c.wide);
    // Starting from a non-empty string shows that the old content stays and the new text lands
    // behind it.
    std::wstring appended = L"x";
    append_wide(appended, c.utf8);
    EXPECT_EQ(appended, L"x" + c.wide);
    EXPECT_EQ(strings::acp_to_utf8(c.utf8), c.utf8);
    // The UTF-16 form, as Windows has it, gives the same text.
    EXPECT_EQ(platform::from_utf16(platform::to_utf16(to_wide(c.utf8))), c.wide);
  }
}

TEST(TextConversion, NullAndEmptyInputs) {
  // A null pointer with length -1 counts as empty text; only a null pointer that claims characters
  // is rejected, as with the 3 below.
  EXPECT_EQ(to_narrow(nullptr, -1), "");
  EXPECT_EQ(to_wide(nullptr, -1), L"");
  EXPECT_EQ(to_narrow(L"", 0), "");
  EXPECT_EQ(to_wide(std::string_view()), L"");
  try {
    to_narrow(nullptr, 3);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "to_narrow<wchar_t> invalid arguments");
  }
  try {
    to_wide(nullptr, 3);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "to_wide<char> invalid arguments");
  }
}

TEST(TextConversion, LengthAboveIntMaxIsANarrowingError) {
  // The check comes before any character is read.
  const char byte = 'a';
  const wchar_t unit = L'a';
  // This is 2147483648, which fits std::ptrdiff_t but not the int that the system calls take. Each
  // pointer leads to a single character, so reading before the check would run past it.
  const auto too_long = static_cast<std::ptrdiff_t>(INT_MAX) + 1;
  EXPECT_THROW(to_wide(&byte, too_long), gsl::narrowing_error);
  EXPECT_THROW(to_narrow(&unit, too_long), gsl::narrowing_error);
}

TEST(TextConversion, ExplicitLengthStopsAtIt) {
  EXPECT_EQ(to_wide("\xc3\xa9xyz", 2), L"\u00e9");
  EXPECT_EQ(to_narrow(L"\u00e9xyz", 1), "\xc3\xa9");
  // An embedded NUL inside the length is converted too.
  EXPECT_EQ(to_narrow(std::wstring_view(L"a\0b", 3)), std::string("a\0b", 3));
}

TEST(TextConversion, InvalidInputIsReplacedNotRejected) {
  struct Case {
    std::string utf8;
    std::wstring wide;
  };
  // The number of replacements follows the bytes that can't belong together. E2 82 is a good start
  // of a sequence and gives one, while A0 can't follow ED, so ED A0 80 gives three. Literals are
  // split after an escape where the next letter would be read as another hex digit.
  const Case cases[] = {
      {"a\xff" "b", L"a\ufffd" L"b"},
      {"\xc3", L"\ufffd"},                      // truncated sequence
      {"\xc0\x80", L"\ufffd\ufffd"},            // overlong
      {"\xed\xa0\x80", L"\ufffd\ufffd\ufffd"},  // encoded surrogate
      {"\xe2\x82" "a", L"\ufffd" L"a"},         // one replacement for the maximal subpart
      {"\xf4\x90\x80\x80", L"\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(to_wide(c.utf8), c.wide);
    std::wstring appended = L"x";
    append_wide(appended, c.utf8);
    EXPECT_EQ(appended, L"x" + c.wide);
  }
  // Unpaired surrogates in wide text become U+FFFD; a pair becomes one character.
  std::wstring lone{L'a', static_cast<wchar_t>(0xD800), L'b'};
  // An unpaired D800 has no UTF-8 form, so EF BF BD, the encoding of U+FFFD, stands in its place.
  EXPECT_EQ(to_narrow(lone), "a\xef\xbf\xbd" "b");
  std::wstring pair{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
  EXPECT_EQ(to_narrow(pair), "\xf0\x9f\x98\x80");
}

TEST(CodePages, SystemCallsMeasureConvertAndFail) {
  EXPECT_EQ(GetACP(), CP_UTF8);
  wchar_t wide[8];
  // A null buffer of size 0 asks only for the needed count.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xc3\xa9", -1, nullptr, 0), 2);  // terminator included
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xc3\xa9", -1, wide, 8), 2);
  EXPECT_EQ(wide[0], L'\u00e9');
  EXPECT_EQ(wide[1], L'\0');

  char narrow[4];
  const std::wstring lone_low(1, static_cast<wchar_t>(0xDC00));
  struct Failure {
    const char* name;
    std::function<int()> call;
    DWORD error;
  };
  const Failure failures[] = {
      {"buffer too small", [&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", 3, wide, 2); }, ERROR_INSUFFICIENT_BUFFER},
      {"zero length", [&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", 0, wide, 8); }, ERROR_INVALID_PARAMETER},
      {"unknown code page", [&] { return MultiByteToWideChar(1252, 0, "abc", 3, wide, 8); }, ERROR_INVALID_PARAMETER},
      {"strict invalid", [&] { return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xff", 1, wide, 8); },
       ERROR_NO_UNICODE_TRANSLATION},
      {"unknown flag", [&] { return MultiByteToWideChar(CP_UTF8, 0x1, "a", 1, wide, 8); }, ERROR_INVALID_FLAGS},
      {"narrow too small", [&] { return WideCharToMultiByte(CP_UTF8, 0, L"\u20ac", 1, narrow, 2, nullptr, nullptr); },
       ERROR_INSUFFICIENT_BUFFER},
      {"default char with UTF-8", [&] { return WideCharToMultiByte(CP_UTF8, 0, L"a", 1, narrow, 4, "?", nullptr); },
       ERROR_INVALID_PARAMETER},
      {"strict lone surrogate",
       [&] { return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone_low.c_str(), 1, narrow, 4, nullptr, nullptr); },
       ERROR_NO_UNICODE_TRANSLATION},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    // Neighbouring rows can expect the same code, as zero length and unknown code page do, so a
    // value left by the previous row could hide a call that sets none.
    SetLastError(0);
    EXPECT_EQ(f.call(), 0);
    EXPECT_EQ(GetLastError(), f.error);
  }
}

}  // namespace
}  // namespace kvn
