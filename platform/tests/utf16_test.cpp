/*
 * Round-trips strings between wide text with one code point per wchar_t, UTF-16, UTF-8 and
 * little-endian UTF-16 bytes, and checks what malformed input turns into.
 */
#include "platform/base/utf16.h"

#include <gtest/gtest.h>

namespace kvn::platform {
namespace {

TEST(Utf16, ConvertsEveryCodePointClass) {
  struct Case {
    std::wstring text;
    std::u16string units;
    std::string utf8;
  };
  const Case cases[] = {
      {L"", u"", ""},
      {L"abc", u"abc", "abc"},
      {L"\u00e9", u"\u00e9", "\xc3\xa9"},
      {L"\u20ac", u"\u20ac", "\xe2\x82\xac"},
      {std::wstring(1, static_cast<wchar_t>(0x1F600)), u"\U0001F600", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(to_utf16(c.text), c.units);
    EXPECT_EQ(from_utf16(c.units), c.text);
    EXPECT_EQ(to_utf8(c.text), c.utf8);
    EXPECT_EQ(from_utf8(c.utf8), c.text);
    EXPECT_EQ(utf16_length(c.text), c.units.size());
  }
}

TEST(Utf16, KeepsUnpairedSurrogates) {
  // Neither surrogate has its partner next to it, so each must stay one wchar_t, and the UTF-8
  // form has to carry them too instead of replacing them.
  std::u16string lone{u'a', static_cast<char16_t>(0xD800), u'b', static_cast<char16_t>(0xDC00)};
  std::wstring wide = from_utf16(lone);
  ASSERT_EQ(wide.size(), 4u);
  EXPECT_EQ(to_utf16(wide), lone);
  EXPECT_EQ(from_utf8(to_utf8(wide)), wide);
}

TEST(Utf16, LittleEndianBytes) {
  std::wstring text = L"A" + std::wstring(1, static_cast<wchar_t>(0x1F600));
  std::string bytes = to_utf16le_bytes(text);
  // 0x1F600 becomes the units D83D DE00, low byte first; the explicit length keeps the zero bytes
  // in the string.
  EXPECT_EQ(bytes, std::string("A\0\x3d\xd8\x00\xde", 6));
  EXPECT_EQ(from_utf16le_bytes(bytes.data(), bytes.size()), text);
  // Five bytes hold two whole units; the odd last byte is dropped.
  EXPECT_EQ(from_utf16le_bytes(bytes.data(), bytes.size() + 0 - 1), L"A\xd83d");
}

TEST(Utf16, InvalidUtf8BecomesReplacement) {
  EXPECT_EQ(from_utf8("a\xff" "b"), L"a\xfffd" L"b");
  EXPECT_EQ(from_utf8("\xc3"), L"\xfffd");
  EXPECT_EQ(from_utf8("\xc0\x80"), L"\xfffd\xfffd");  // overlong
}

}  // namespace
}  // namespace kvn::platform
