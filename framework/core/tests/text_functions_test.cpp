/*
 * Checks the text helpers: hex, Base64, splitting, string editing, GUID formatting,
 * case-insensitive comparison and hashing, and formatting of wide text. Most tests run tables of
 * inputs and expected results, with a trace that names the failing row. The case-insensitive
 * functions are also compared with slow reference versions, defined here, over the whole BMP and
 * some values beyond it. Those references define the expected result, so a change in folding or
 * hashing has to be made in both places.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <locale>
#include <string>
#include <vector>

#include "framework/core/base64.h"
#include "framework/core/format_guid.h"
#include "framework/core/hex.h"
#include "framework/core/nocase.h"
#include "framework/core/split.h"
#include "framework/core/string_edit.h"
#include "framework/core/wide_string_formatter.h"
#include "platform/base/utf16.h"

namespace kvn {
namespace {

// The conversion to unsigned bytes turns a char such as '\xff' into 255, so expected values can be
// written as string literals.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::wstring encode(std::string_view s) {
  // The vector is named because both pointers passed on must point into the same buffer, and it
  // has to live until the call returns.
  auto b = bytes_of(s);
  return base64_encode(b.data(), b.data() + b.size());
}

std::vector<std::uint8_t> decode(std::wstring_view s) { return base64_decode(s.data(), s.size()); }

TEST(Hex, EncodesAndDecodes) {
  const std::uint8_t bytes[] = {0x01, 0xAB};
  EXPECT_EQ(bytes_to_hex(bytes, 2, ":"), "01:ab");
  EXPECT_EQ(bytes_to_hex(bytes, 2), "01ab");
  EXPECT_EQ(bytes_to_hex(bytes, 0, ":"), "");
  // The flag selects the digit case: false gives AB, true gives ab. The narrow function above
  // gives lower case.
  EXPECT_EQ(bytes_to_hex_w(bytes, 2, false, L":"), L"01:AB");
  EXPECT_EQ(bytes_to_hex_w(bytes, 2, true, L" - "), L"01 - ab");

  struct Case {
    std::wstring text;
    std::wstring separator;
    std::vector<std::uint8_t> bytes;
  };
  // With a one-character separator, n bytes take 3n - 1 characters: 2, 5, 8 and so on. "01:a" has
  // 4, so the result is empty and nothing is thrown.
  const Case cases[] = {
      {L"01:ab", L":", {0x01, 0xAB}},
      {L"01:AB", L":", {0x01, 0xAB}},
      {L"01xab", L":", {0x01, 0xAB}},  // separators are skipped, not checked
      {L"01:a", L":", {}},              // length does not fit the pattern
      {L"", L":", {}},
      {L"00ff7F", L"", {0x00, 0xFF, 0x7F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    EXPECT_EQ(hex_to_bytes(c.text, c.separator), c.bytes);
  }
  try {
    // A wrong digit is treated differently from a wrong length: it throws.
    hex_to_bytes(L"0g", L"");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid hex_char_value<wchar_t>");
  }
}

TEST(Base64, KnownValues) {
  EXPECT_EQ(encode("abc"), L"YWJj");
  // Two bytes are 16 bits, filled up with zeros to three groups of six: 61 62 gives 24, 22 and 8,
  // which are Y, W and I, and one '=' completes the four characters.
  EXPECT_EQ(encode("ab"), L"YWI=");
  EXPECT_EQ(encode("a"), L"YQ==");
  EXPECT_EQ(encode(""), L"");
  EXPECT_EQ(decode(L"YWJj"), bytes_of("abc"));
  EXPECT_EQ(decode(L"YWI="), bytes_of("ab"));
  EXPECT_EQ(decode(L"YQ=="), std::vector<std::uint8_t>{0x61});
}

TEST(Base64, InvalidInputGivesEmpty) {
  // Bad input is reported by an empty result, so a caller can't tell it from empty text by the
  // result alone.
  const std::wstring cases[] = {
      L"",          L"YWJjY",  // count 0, not a multiple of 4
      L"YW|j",      L"YW~j",  L"YWJ\u00e9", L"\u20acWJj",
      L"YW\x7fj",   L"YW j",  L"Y=Jj",      L"=WJj",  // '=' outside the fill places
      std::wstring(L"YWJ") + static_cast<wchar_t>(0x1F600),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.begin(), c.end()));
    EXPECT_TRUE(decode(c).empty());
  }
}

TEST(Base64, EveryLengthRoundTrips) {
  std::vector<std::uint8_t> bytes;
  // One byte is added at the end of each pass, so the vector holds exactly length bytes here. The
  // lengths cover all three remainders modulo 3, and with them no fill, one '=' and two.
  for (int length = 0; length <= 64; ++length) {
    SCOPED_TRACE(length);
    std::wstring text = base64_encode(bytes.data(), bytes.data() + bytes.size());
    // Each started group of three bytes gives four characters: 4 bytes make (4 + 2) / 3 * 4 = 8.
    EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    EXPECT_EQ(decode(text), bytes);
    // The cast keeps the low eight bits, so the first bytes are 255, 36 and 73.
    bytes.push_back(static_cast<std::uint8_t>(length * 37 + 255));
  }
}

TEST(Split, WideAndNarrow) {
  struct Case {
    std::wstring text;
    std::wstring delimiters;
    bool keep_empty;
    bool unique;
    std::vector<std::wstring> pieces;
  };
  // The delimiters are a set of single characters, not one string. Four delimiters in ";a;;b;"
  // make five pieces, three of them empty and dropped unless keep_empty is set. Uniqueness is
  // case-sensitive, so "a" and "A" both stay.
  const Case cases[] = {
      {L";a;;b;", L";", false, false, {L"a", L"b"}},
      {L";a;;b;", L";", true, false, {L"", L"a", L"", L"b", L""}},
      {L"a;a", L";", false, true, {L"a"}},
      {L"a;A", L";", false, true, {L"a", L"A"}},
      {L"a,b;c", L",;", false, false, {L"a", L"b", L"c"}},
      {L"abc", L"", false, false, {L"abc"}},
      {L"", L";", true, false, {L""}},
      {L"", L";", false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    EXPECT_EQ(split(c.text, c.delimiters, c.keep_empty, c.unique), c.pieces);
  }
  std::vector<std::wstring> out{L"x"};
  // With unique set, pieces are also compared with what the vector already holds: "x" is there, so
  // only "y" is added.
  split_into(L"x;y", L";", out, false, true);
  EXPECT_EQ(out, (std::vector<std::wstring>{L"x", L"y"}));

  EXPECT_EQ(split(std::string_view(";a;;b;"), std::string_view(";")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split(std::string_view(";a;;b;"), std::string_view(";"), true),
            (std::vector<std::string>{"", "a", "", "b", ""}));
  EXPECT_EQ(split(std::string_view("a;b"), std::string_view()), (std::vector<std::string>{"a;b"}));
  // Where char is signed, 0xFF is a negative value, and it must still work as a delimiter.
  EXPECT_EQ(split(std::string_view("a\xff" "b"), std::string_view("\xff")), (std::vector<std::string>{"a", "b"}));
}

TEST(StringEdit, ReplaceEndsWithTrim) {
  std::string narrow = "aaa";
  // Replaced text isn't searched again; otherwise a replacement that contains the search text
  // would never come to an end.
  EXPECT_EQ(replace_all(narrow, "a", "aa"), "aaaaaa");
  std::wstring wide = L"a.b.c";
  EXPECT_EQ(replace_all(wide, L".", L""), L"abc");
  wide = L"abab";
  // An empty search text matches nothing and leaves the string as it was, which the next call
  // relies on.
  EXPECT_EQ(replace_all(wide, L"", L"x"), L"abab");
  EXPECT_EQ(replace_all(wide, L"ab", L"b"), L"bb");
  wide = L"xyz";
  EXPECT_EQ(replace_all(wide, L"q", L"longer"), L"xyz");

  EXPECT_TRUE(ends_with(L"file.ini", L".ini"));
  EXPECT_FALSE(ends_with(L"file.ini", L".INI"));
  EXPECT_FALSE(ends_with(L"ini", L"x.ini"));
  EXPECT_TRUE(ends_with(L"ini", L""));

  std::wstring path = L"C:\\dir\\\\";
  EXPECT_EQ(strings::trim_right(path, L"\\"), L"C:\\dir");
  // A string made up only of trimmed characters has no last character to keep and must become
  // empty.
  std::wstring only = L"\\\\";
  EXPECT_EQ(strings::trim_right(only, L"\\"), L"");
  std::wstring spaced = L"a \t";
  EXPECT_EQ(strings::trim_right(spaced, L" \tx", 2), L"a");
}

TEST(FormatGuid, LowerCaseWithoutBraces) {
  // The eight trailing bytes are printed in two groups, the first two as b388 and the other six
  // after the last dash.
  const GUID guid{0x9C7565A2, 0x47C2, 0x4869, {0xB3, 0x88, 0x8C, 0x7F, 0x9A, 0xD8, 0xE5, 0x77}};
  EXPECT_EQ(format_guid(guid), L"9c7565a2-47c2-4869-b388-8c7f9ad8e577");
  EXPECT_EQ(format_guid(GUID{}), L"00000000-0000-0000-0000-000000000000");
}

TEST(NoCase, CompareEqualAndHash) {
  using strings::icompare_n;
  const auto& classic = strings::classic_locale();
  // The limit of 2 ends the comparison before the third characters, which differ.
  EXPECT_EQ(icompare_n(L"abc", L"ABD", 2, classic), 0);
  EXPECT_LT(icompare_n(L"abc", L"ABD", SIZE_MAX, classic), 0);
  EXPECT_LT(icompare_n(L"ab", L"ABC", SIZE_MAX, classic), 0);
  EXPECT_GT(icompare_n(L"abc", L"AB", SIZE_MAX, classic), 0);
  // With the limit inside both texts, their different lengths no longer matter.
  EXPECT_EQ(icompare_n(L"ab", L"ABC", 2, classic), 0);
  EXPECT_EQ(strings::icompare(L"Settings", L"sETTINGS"), 0);
  // Under the classic locale only ASCII letters fold.
  EXPECT_NE(strings::icompare(L"\u00e4", L"\u00c4"), 0);
  // A character outside the BMP orders by its UTF-16 units, below U+E000.
  EXPECT_LT(strings::icompare(std::wstring(1, static_cast<wchar_t>(0x1F600)), L"\ue000"), 0);

  strings::nocase::string_view_equal equal;
  strings::nocase::string_view_hasher hash;
  for (const wchar_t* spelling : {L"diziv", L"DIZIV", L"DiZiV", L"dIzIv"}) {
    EXPECT_TRUE(equal(L"diziv", spelling));
    // Spellings that compare equal must hash equal, or a hash table using both functions would
    // miss existing keys.
    EXPECT_EQ(hash(L"diziv"), hash(spelling));
  }
  EXPECT_FALSE(equal(L"diziv", L"diziv2"));
  EXPECT_TRUE(strings::nocase::equals(L"Key", L"kEY"));
  EXPECT_NE(hash(L"\u00e4"), hash(L"\u00c4"));
  // FNV-1a 64 over the UTF-16 units, folded to upper case.
  EXPECT_EQ(hash(L""), 0xcbf29ce484222325ULL);
  // One step is an XOR with the unit and then a multiplication that wraps at 64 bits; the 'A'
  // shows that the fold comes first.
  EXPECT_EQ(hash(L"a"), (0xcbf29ce484222325ULL ^ 'A') * 0x100000001b3ULL);
  std::uint64_t pair = 0xcbf29ce484222325ULL;
  for (std::uint64_t unit : {0xD83DULL, 0xDE00ULL}) pair = (pair ^ unit) * 0x100000001b3ULL;
  EXPECT_EQ(hash(std::wstring(1, static_cast<wchar_t>(0x1F600))), pair);

  EXPECT_EQ(strings::nocase::compare("ABC", "abc"), 0);
  EXPECT_EQ(strings::nocase::compare("ab", "abc"), -1);
  EXPECT_EQ(strings::nocase::compare("b", "A"), 1);
  EXPECT_EQ(strings::nocase::compare("\xe9", "a"), -1);  // signed bytes
}

// The case-insensitive comparison and hash as first written: every text walked
// unit by unit over its UTF-16 form (platform::to_utf16), A-Z folded to lower
// case for the comparison and a-z to upper case for the hash. The optimized
// forms must give the same results.
int reference_icompare(std::wstring_view a, std::wstring_view b, std::size_t n) {
  // Converting first makes n count UTF-16 units, so a character above U+FFFF uses up two of them.
  const std::u16string ua = platform::to_utf16(a);
  const std::u16string ub = platform::to_utf16(b);
  const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
  for (std::size_t i = 0; i < n; ++i) {
    const bool has_a = i < ua.size();
    const bool has_b = i < ub.size();
    // The end of a text decides only when all units before it matched: both ending together is
    // equal, otherwise the shorter is less. For "ab" and "ABC" this gives -1 at i = 2. It also
    // ends the loop when n is SIZE_MAX.
    if (!has_a || !has_b) return has_a == has_b ? 0 : (has_a ? 1 : -1);
    const char16_t fa = lower(ua[i]);
    const char16_t fb = lower(ub[i]);
    if (fa != fb) return fa < fb ? -1 : 1;
  }
  return 0;
}

std::uint64_t reference_hash(std::wstring_view text) {
  std::uint64_t state = 0xcbf29ce484222325ULL;
  for (char16_t unit : platform::to_utf16(text)) {
    std::uint32_t u = unit;
    // Clearing bit 0x20 turns 0x61 into 0x41. The range test is needed because other characters,
    // such as '{' (0x7B), would also change.
    if (u >= u'a' && u <= u'z') u &= ~0x20u;
    state = (state ^ u) * 0x100000001b3ULL;
  }
  return state;
}

// Reduces a comparison result to -1, 0 or 1, so that only its sign is compared with the reference.
int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

TEST(NoCase, FoldingMatchesTheUnitByUnitReferenceOverTheBmp) {
  strings::nocase::string_view_equal equal;
  strings::nocase::string_view_hasher hash;
  const auto& classic = strings::classic_locale();
  // A second locale object with the same rules, as the result must not depend on which of the two
  // is passed.
  const std::locale classic_copy = std::locale::classic();
  // Every BMP character (surrogates included), then characters that take two
  // units, the first one past the UTF-16 range and negative values (U+FFFD).
  std::vector<wchar_t> characters;
  for (std::uint32_t c = 0; c < 0x10000; ++c) characters.push_back(static_cast<wchar_t>(c));
  for (std::uint32_t c : {0x10000u, 0x1F600u, 0x10FFFFu, 0x110000u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0x80000000u})
    characters.push_back(static_cast<wchar_t>(c));
  std::size_t mismatches = 0;
  const auto check = [&](std::wstring_view a, std::wstring_view b) {
    // For the texts with c in the middle, limits 1 and 2 stop before it and 3 stops after its
    // first unit, which cuts a surrogate pair in half.
    for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}, SIZE_MAX}) {
      const int expected = reference_icompare(a, b, n);
      if (sign(strings::icompare_n(a, b, n, classic)) != expected ||
          sign(strings::icompare_n(a, b, n, classic_copy)) != expected) {
        // Only the first nine mismatches are printed, but all are counted, so the check at the end
        // of the test fails in any case.
        if (++mismatches < 10) ADD_FAILURE() << "compare of U+" << std::hex << +a.front() << " and U+" << +b.front();
      }
    }
    if (equal(a, b) != (reference_icompare(a, b, SIZE_MAX) == 0)) {
      if (++mismatches < 10) ADD_FAILURE() << "equality of U+" << std::hex << +a.front() << " and U+" << +b.front();
    }
  };
  for (const wchar_t c : characters) {
    const std::wstring alone(1, c);
    // Placing the character between letters makes the functions fold on both sides of it.
    const std::wstring inside = std::wstring(L"Ke") + c + L"y";
    if (hash(alone) != reference_hash(alone) || hash(inside) != reference_hash(inside)) {
      if (++mismatches < 10) ADD_FAILURE() << "hash of U+" << std::hex << +c;
    }
    const auto u = static_cast<std::uint32_t>(c);
    // u ^ 0x20 is the other case of a letter but a different character elsewhere, such as '@' and
    // '`', which must not become equal. The fixed values are the ends of the letter ranges, a
    // surrogate, the replacement character and a character of two units. The arithmetic is
    // unsigned, so u - 1 wraps at 0.
    for (std::uint32_t d : {u, u ^ 0x20u, u + 1, u - 1, 0x41u, 0x61u, 0x5Au, 0x7Au, 0xD83Du, 0xFFFDu, 0x1F600u}) {
      const auto other = static_cast<wchar_t>(d);
      check(alone, std::wstring(1, other));
      check(inside, std::wstring(L"kE") + other + L"Y");
      // Without the final letter the partner is shorter, so the length has to decide whenever the
      // characters before it match.
      check(inside, std::wstring(L"kE") + other);
    }
  }
  // A character above U+FFFF equals its surrogate pair held as two characters.
  const std::wstring pair{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
  const std::wstring single(1, static_cast<wchar_t>(0x1F600));
  check(L"a" + pair + L"B", L"A" + single + L"b");
  check(L"a" + pair, L"A" + single + L"b");
  // These texts have three and two wchar_t, so equality can't be ruled out by comparing their
  // sizes.
  EXPECT_TRUE(equal(L"x" + pair, L"X" + single));
  EXPECT_EQ(hash(L"x" + pair), hash(L"X" + single));
  EXPECT_EQ(mismatches, 0u);
}

TEST(WideStringFormatter, WritesUtf8WithTheFieldSpecification) {
  using strings::format_arg;
  const std::wstring text = L"\u00e9t\u00e9";
  EXPECT_EQ(fmt::format("<{}>", format_arg(text)), "<\xc3\xa9t\xc3\xa9>");
  // Seven fill characters surround the two letters; the odd one goes to the right.
  EXPECT_EQ(fmt::format("<{:*^9}>", format_arg(L"ab")), "<***ab****>");
  // Precision counts characters, not bytes: the one character kept is two bytes long and isn't
  // cut.
  EXPECT_EQ(fmt::format("<{:.1}>", format_arg(text)), "<\xc3\xa9>");
  EXPECT_EQ(fmt::format("<{:>{}}>", format_arg(L"x"), 3), "<  x>");
  EXPECT_EQ(fmt::format("{} {}", format_arg(7), format_arg(std::string("s"))), "7 s");
  // The format string is passed as a runtime one because a literal would already be rejected when
  // compiling.
  EXPECT_THROW((void)fmt::format(fmt::runtime("{:d}"), format_arg(L"x")), fmt::format_error);
  EXPECT_THROW((void)fmt::format(fmt::runtime("{:<3"), format_arg(L"x")), fmt::format_error);
}

}  // namespace
}  // namespace kvn
