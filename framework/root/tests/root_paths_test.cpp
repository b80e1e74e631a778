/*
 * Checks three text helpers: splitting a path into prefix and root, putting a brand prefix on a
 * name, and converting wide text to UTF-8. Each is called directly with fixed inputs and shares no
 * state with the others. The buffer cases also fix what happens when the room runs out.
 */
#include <gtest/gtest.h>

#include <string>

#include "framework/root/root_paths.h"
#include "framework/root/utf8.h"

namespace kvn::root {
namespace {

TEST(ParsePathRoot, FormsOfRoots) {
  struct Case {
    const wchar_t* path;
    std::uint32_t flags;
    std::int32_t prefix_length;
    std::int32_t root_end;
    std::int32_t drive_index;
  };
  // Positions count characters from the start, and root_end lies just past the root. In
  // \\server\share\dir the prefix is 2, server ends at 8 and share at 14. In \\?\UNC\srv\share\a
  // the prefix takes 8 and the root ends at 17.
  const Case cases[] = {
      {L"C:", 0x102, 0, 2, 0},
      {L"C:\\Windows", 0x116, 0, 2, 0},
      {L"C:relative", 0x104, 0, 2, 0},
      {L"\\\\server\\share\\dir", 0x1F, 2, 14, 0},
      {L"\\\\server", 0x3, 2, 8, 0},
      {L"//server/share", 0xB, 2, 14, 0},
      {L"dir\\file", 0x14, 0, 3, 0},
      {L"file", 0x0, 0, 4, 0},
      {L"\\\\?\\C:\\x", 0x316, 4, 6, 4},
      {L"\\\\.\\kvnSP", 0x406, 4, 4, 0},
      {L"\\\\?\\UNC\\srv\\share\\a", 0xA1F, 8, 17, 0},
      {L"\\\\?\\Volume{1234}\\a", 0x1216, 10, 16, 0},
      {L"\\\\?\\GlobalRoot\\Device\\HarddiskVolume3\\x", 0x4216, 4, 37, 0},
      {L"\\\\.\\Device\\FileDisk\\Disk1", 0x4402, 4, 25, 0},
  };
  for (const auto& c : cases) {
    path_root_info info;
    ASSERT_EQ(parse_path_root(c.path, nullptr, &info), 0u);
    EXPECT_EQ(info.flags, c.flags) << testing::PrintToString(std::wstring(c.path));
    EXPECT_EQ(info.prefix_length, c.prefix_length) << testing::PrintToString(std::wstring(c.path));
    EXPECT_EQ(info.root_end, c.root_end) << testing::PrintToString(std::wstring(c.path));
    EXPECT_EQ(info.drive_index, c.drive_index) << testing::PrintToString(std::wstring(c.path));
  }
  path_root_info info;
  // Null and empty are told apart: 160 is the bad arguments error and 123 the invalid name error.
  EXPECT_EQ(parse_path_root(nullptr, nullptr, &info), 160u);
  EXPECT_EQ(parse_path_root(L"", nullptr, &info), 123u);
}

TEST(ComposePrefixedName, BrandPrefixReplacesTheMakers) {
  struct Case {
    const wchar_t* prefix;
    const wchar_t* name;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {L"pel", L"kvnSP", L"pelSP"},
      {L"pel", L"USNTracker", L"pelUSNTracker"},
      {L"kvn", L"USNTracker", L"USNTracker"},
      {L"KVN", L"USNTracker", L"USNTracker"},
      {L"pel", L"\\\\.\\kvnSP", L"\\\\.\\pelSP"},
      {L"ostrel", L"KvnMonFltProxy\\", L"OstrelMonFltProxy\\"},
      {L"qrt", L"KVNX", L"QRTX"},
      {L"kvn", L"kvnSP", L"kvnSP"},
  };
  for (const auto& c : cases) {
    wchar_t out[64];
    compose_prefixed_name(c.prefix, out, 64, c.name);
    EXPECT_EQ(std::wstring(out), c.expected) << testing::PrintToString(std::wstring(c.name));
  }
  wchar_t small[6];
  // Six units hold five characters and the terminator, so the name is cut.
  EXPECT_EQ(std::wstring(compose_prefixed_name(L"pel", small, 6, L"kvnMonFltProxy")), L"pelMo");
  // The device prefix alone has four characters and leaves no room for a terminator, so the result
  // is empty and not a broken prefix.
  EXPECT_EQ(std::wstring(compose_prefixed_name(L"pel", small, 4, L"\\\\.\\kvnSP")), L"");
}

TEST(ToUtf8, EncodesUtf16UnitsAndReportsLimits) {
  char buffer[32];
  // A length of -1 means up to the terminator. The four characters take 1, 2, 3 and 4 bytes, the
  // last as one sequence and not as two encoded halves.
  EXPECT_EQ(to_utf8(L"a\u00e9\u20ac\U0001F600", -1, buffer, sizeof buffer), 0u);
  EXPECT_EQ(std::string(buffer), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // An unpaired low surrogate is encoded as a single unit.
  const wchar_t lone_low[] = {L'x', static_cast<wchar_t>(0xDC00), 0};
  EXPECT_EQ(to_utf8(lone_low, -1, buffer, sizeof buffer), 0u);
  EXPECT_EQ(std::string(buffer), "x\xED\xB0\x80");
  // A high surrogate needs a partner and the terminator is none, so this is invalid data, error
  // 13.
  const wchar_t trailing_high[] = {L'x', static_cast<wchar_t>(0xD800), 0};
  EXPECT_EQ(to_utf8(trailing_high, -1, buffer, sizeof buffer), 13u);
  // The encoded text may use at most size - 2 bytes.
  EXPECT_EQ(to_utf8(L"abc", -1, buffer, 5), 0u);
  // Five bytes allow three of text, so the fourth letter gives 122, the insufficient buffer error.
  // The buffer still reads as terminated text afterwards.
  EXPECT_EQ(to_utf8(L"abcd", -1, buffer, 5), 122u);
  EXPECT_EQ(std::string(buffer), "abc");
  EXPECT_EQ(to_utf8(nullptr, -1, buffer, 5), 160u);
  // No room at all counts as a bad argument, not as a buffer that is too small.
  EXPECT_EQ(to_utf8(L"a", -1, buffer, 0), 160u);
  EXPECT_EQ(to_utf8(L"", -1, buffer, 5), 0u);
  // The caller owns the returned array and must free it with delete[].
  char* owned = to_utf8_alloc(L"\u00e9t\u00e9");
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(std::string(owned), "\xC3\xA9t\xC3\xA9");
  delete[] owned;
}

}  // namespace
}  // namespace kvn::root
