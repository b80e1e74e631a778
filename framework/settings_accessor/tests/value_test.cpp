/*
 * Pins down how Value converts and compares, how a StoredValue is built, and how string lists are
 * read from and written to their escaped text form. The conversion tests go through failure_of,
 * which turns a thrown error into a code and a message, so a failing conversion can be compared
 * like an ordinary result. Two kinds of failure are told apart: code 1804 for a source type or
 * blob size that does not convert, and code -1 with an exact message for a text or number that
 * does not fit. Lists are also taken to a blob or text and back, which must give the same list.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/settings_accessor/stored_value.h"
#include "framework/settings_accessor/string_list.h"
#include "framework/settings_accessor/value.h"

namespace kvn::settings_lite {
namespace {

using Blob = std::vector<std::uint8_t>;
using List = std::vector<std::wstring>;

// Runs `convert` and returns the error's code and message; fails the test when
// nothing or something else is thrown.
struct Failure {
  int code = 0;
  std::string message;
};

Failure failure_of(const std::function<void()>& convert) {
  try {
    convert();
  } catch (const kvn::exceptions::error& e) {
    // The text is kept only for code -1, whose wording the tests compare exactly. Any other code,
    // such as 1804, comes back with an empty message, whatever what() holds.
    return {e.code(), e.code() == -1 ? e.what() : ""};
  }
  ADD_FAILURE() << "no error thrown";
  return {};
}

// Literal indices are compared, so inserting or reordering an alternative in the variant shows up
// here even if the enum is changed along with it.
TEST(Value, AlternativesKeepTheirIndex) {
  EXPECT_EQ(Value().Index(), 0u);
  EXPECT_EQ(Value(true).Index(), 1u);
  EXPECT_EQ(Value(std::int32_t{1}).Index(), 2u);
  EXPECT_EQ(Value(std::int64_t{1}).Index(), 3u);
  EXPECT_EQ(Value(std::uint32_t{1}).Index(), 4u);
  EXPECT_EQ(Value(std::uint64_t{1}).Index(), 5u);
  EXPECT_EQ(Value("a").Index(), 6u);
  EXPECT_EQ(Value(L"a").Index(), 7u);
  EXPECT_EQ(Value(List{L"a"}).Index(), 8u);
  EXPECT_EQ(Value(Blob{1}).Index(), 9u);

  Value moved(std::wstring(L"text"));
  Value target(std::move(moved));
  // Moving from a variant moves its content but keeps the source's alternative, so the index stays
  // 7 and does not drop to 0.
  EXPECT_EQ(moved.Index(), 7u);
  EXPECT_EQ(target.ToWString(), L"text");
  target.Reset();
  EXPECT_TRUE(target.IsEmpty());
}

TEST(Value, IntegerConversions) {
  struct Case {
    const char* name;
    Value value;
    std::int64_t int32;  // expected ToInt32, or a sentinel for failure
    std::string int32_error;
  };
  // The lowest int64 lies outside the int32 range, so no real ToInt32 result in the table can be
  // mistaken for it.
  const std::int64_t kFails = std::numeric_limits<std::int64_t>::min();
  const Case cases[] = {
      {"bool", Value(true), 1, ""},
      {"int64 in range", Value(std::int64_t{-2147483648LL}), -2147483648LL, ""},
      {"int64 above", Value(std::int64_t{2147483648LL}), kFails,
       "cannot convert value '2147483648' to int32: narrowing error"},
      {"uint32 above", Value(std::uint32_t{2147483648u}), kFails,
       "cannot convert value '2147483648' to int32: narrowing error"},
      {"uint64 max", Value(std::uint64_t{18446744073709551615ull}), kFails,
       "cannot convert value '18446744073709551615' to int32: narrowing error"},
      {"digits then letters", Value(L"12abc"), 12, ""},
      {"leading spaces and sign", Value(" \t-42"), -42, ""},
      {"no digits", Value(L"abc"), kFails, "cannot convert value 'abc' to int32: parse error"},
      {"sign alone", Value("-"), kFails, "cannot convert value '-' to int32: parse error"},
      {"above the range", Value(L"2147483648"), kFails, "cannot convert value '2147483648' to int32: out of range"},
      {"lowest", Value(L"-2147483648"), -2147483648LL, ""},
      {"below the range", Value("-2147483649"), kFails, "cannot convert value '-2147483649' to int32: out of range"},
      {"blob of 4 bytes", Value(Blob{0x01, 0x02, 0x00, 0x80}), static_cast<std::int32_t>(0x80000201u), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.int32 == kFails) {
      const Failure f = failure_of([&] { (void)c.value.ToInt32(); });
      EXPECT_EQ(f.code, -1);
      EXPECT_EQ(f.message, c.int32_error);
    } else {
      EXPECT_EQ(c.value.ToInt32(), c.int32);
    }
  }

  // A minus sign in a text negates modulo 2^32: the magnitude 1 becomes 4294967295 and is not an
  // error.
  EXPECT_EQ(Value(L"-1").ToUInt32(), 4294967295u);
  EXPECT_EQ(Value(std::int32_t{-1}).ToUInt32(), 4294967295u);
  // Widening to uint64 goes through int64, so an int32 of -1 turns into sixty-four one bits, not
  // into 4294967295.
  EXPECT_EQ(Value(std::int32_t{-1}).ToUInt64(), 18446744073709551615ull);
  EXPECT_EQ(Value(std::int64_t{-1}).ToUInt64(), 18446744073709551615ull);
  EXPECT_EQ(Value(L"18446744073709551615").ToUInt64(), 18446744073709551615ull);
  EXPECT_EQ(Value(L"-9223372036854775808").ToInt64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(Value(Blob{1, 0, 0, 0, 0, 0, 0, 0x80}).ToUInt64(), 0x8000000000000001ull);
  EXPECT_EQ(failure_of([] { (void)Value(std::uint64_t{18446744073709551615ull}).ToInt64(); }).message,
            "cannot convert value '18446744073709551615' to int64: narrowing error");
  // Unlike the int32 of -1 above, which keeps its bits, an int64 of -1 is checked against the
  // range of uint32 and refused.
  EXPECT_EQ(failure_of([] { (void)Value(std::int64_t{-1}).ToUInt32(); }).message,
            "cannot convert value '-1' to uint32: narrowing error");
  EXPECT_EQ(failure_of([] { (void)Value(L"4294967296").ToUInt32(); }).message,
            "cannot convert value '4294967296' to uint32: out of range");
  EXPECT_EQ(failure_of([] { (void)Value(L"18446744073709551616").ToUInt64(); }).message,
            "cannot convert value '18446744073709551616' to uint64: out of range");
  EXPECT_EQ(failure_of([] { (void)Value(L"x").ToInt64(); }).message,
            "cannot convert value 'x' to int64: parse error");
}

TEST(Value, SourcesThatNeverConvertFailWithInvalidDatatype) {
  // A blob converts to a number only when its size equals the target's: three bytes do not fill an
  // int32, and four are not widened to an int64. A list does not turn into a number or a single
  // text, a number does not turn into a list, and an empty value converts to nothing.
  const std::function<void()> conversions[] = {
      [] { (void)Value(Blob{1, 2, 3}).ToInt32(); },     [] { (void)Value(Blob{1, 2, 3, 4}).ToInt64(); },
      [] { (void)Value(Blob{1, 2}).ToBool(); },         [] { (void)Value(List{L"1"}).ToInt32(); },
      [] { (void)Value(List{L"a"}).ToWString(); },      [] { (void)Value(std::int32_t{1}).ToWStringList(); },
      [] { (void)Value().ToBool(); },                   [] { (void)Value().ToUInt64(); },
      [] { (void)Value().ToString(); },                 [] { (void)Value().ToWString(); },
      [] { (void)Value().ToWStringList(); },            [] { (void)Value().ToBlob(); },
  };
  for (std::size_t i = 0; i < std::size(conversions); ++i) {
    SCOPED_TRACE(i);
    const Failure f = failure_of(conversions[i]);
    EXPECT_EQ(f.code, 1804);
    EXPECT_EQ(f.message, "");
  }
}

TEST(Value, BoolAndTextConversions) {
  EXPECT_TRUE(Value(L"TRUE").ToBool());
  EXPECT_FALSE(Value("False").ToBool());
  EXPECT_TRUE(Value(std::uint64_t{7}).ToBool());
  EXPECT_TRUE(Value(Blob{2}).ToBool());
  EXPECT_EQ(failure_of([] { (void)Value(L"yes").ToBool(); }).message,
            "cannot convert value 'yes' to bool: parse error");
  // Unlike the integer parse, a bool text must match as a whole: "01" would read as the integer 1
  // but is refused here.
  EXPECT_EQ(failure_of([] { (void)Value("01").ToBool(); }).message, "cannot convert value '01' to bool: parse error");

  EXPECT_EQ(Value(std::int64_t{-5}).ToString(), "-5");
  EXPECT_EQ(Value(true).ToWString(), L"1");
  EXPECT_EQ(Value(L"\u00e9").ToString(), "\xc3\xa9");
  EXPECT_EQ(Value("\xc3\xa9").ToWString(), L"\u00e9");
  EXPECT_EQ(Value(Blob{'a', 'b'}).ToString(), "ab");
  // Two bytes make one unit, so the fifth byte has no partner and is dropped. For the same reason
  // the one-byte blob below gives an empty text.
  EXPECT_EQ(Value(Blob{'a', 0, 'b', 0, 'c'}).ToWString(), L"ab");
  EXPECT_EQ(Value(Blob{'a'}).ToWString(), L"");
  EXPECT_EQ(Value("x").ToWStringList(), List{L"x"});
}

TEST(Value, BlobsUseTheUtf16Form) {
  // A character outside the basic plane is a surrogate pair: two units, four bytes.
  const std::wstring wide = L"a\U0001F600";
  const Blob blob = Value(wide).ToBlob();
  // U+1F600 splits into the units D83D and DE00, each written low byte first.
  EXPECT_EQ(blob, (Blob{'a', 0, 0x3D, 0xD8, 0x00, 0xDE}));
  EXPECT_EQ(Value(blob).ToWString(), wide);

  // Each element ends with a zero unit and one more closes the list, hence the four zero bytes
  // after the unit of 'b'.
  EXPECT_EQ(Value(List{L"a", L"b"}).ToBlob(), (Blob{'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}));
  EXPECT_EQ(Value(std::int32_t{0x01020304}).ToBlob(), (Blob{4, 3, 2, 1}));
  EXPECT_EQ(Value(std::uint64_t{1}).ToBlob(), (Blob{1, 0, 0, 0, 0, 0, 0, 0}));

  // The number of zero units keeps the nearly empty lists apart: {} writes one, {L""} two and
  // {L"", L""} three.
  const List lists[] = {{}, {L""}, {L"", L""}, {L"a", L"b"}, {L"a", L"", L"b"}, {L"x\U0001F600y", L"\\;"}};
  for (const List& list : lists) {
    SCOPED_TRACE(list.size());
    EXPECT_EQ(Value(Value(list).ToBlob()).ToWStringList(), list);
  }

  struct Case {
    Blob blob;
    List list;
  };
  // The last unit is set aside as the list's terminator, so one zero unit gives no element and two
  // give one empty element. In the units a, 0 the only zero is that terminator, so 'a' is never
  // closed and does not appear. In a, 0, b the nonzero last unit closes the pending element
  // without joining it, which leaves an empty text.
  const Case cases[] = {
      {{}, {}},
      {{0, 0}, {}},
      {{0, 0, 0, 0}, {L""}},
      {{'a', 0, 0, 0}, {}},
      {{'a', 0, 0, 0, 'b', 0}, {L"a", L""}},
      {{'a', 0, 0, 0, 'b', 0, 0}, {L"a", L""}},  // the odd byte is ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blob.size());
    EXPECT_EQ(Value(c.blob).ToWStringList(), c.list);
  }
}

TEST(Value, EqualityConvertsTheRightSide) {
  EXPECT_TRUE(Value() == Value());
  EXPECT_FALSE(Value() == Value(std::int32_t{0}));
  EXPECT_FALSE(Value(std::int32_t{5}) == Value());
  EXPECT_TRUE(Value(std::int32_t{1}) == Value(L"1"));
  EXPECT_TRUE(Value(L"1") == Value(std::int32_t{1}));
  // The left side picks the type. Read as a bool, L"TRUE" equals true; in the next line true is
  // read as text, becomes L"1" and differs.
  EXPECT_TRUE(Value(true) == Value(L"TRUE"));
  EXPECT_FALSE(Value(L"TRUE") == Value(true));
  EXPECT_FALSE(Value(L"a") == Value(L"A"));
  EXPECT_TRUE(Value(List{L"a", L"b"}) == Value(Value(List{L"a", L"b"}).ToBlob()));
  EXPECT_FALSE(Value(List{L"a"}) == Value(List{L"a", L""}));
  // The parse error for L"x" is caught inside the operator and counts as unequal.
  EXPECT_FALSE(Value(std::int32_t{1}) == Value(L"x"));
}

TEST(StoredValue, CarriesTheAttributeAndTakesListsOver) {
  const kvn::settings_accessor::StoredValue stored(Value(L"v"), 1);
  EXPECT_EQ(stored.attribute, 1);
  List list{L"a", L"b"};
  kvn::settings_accessor::StoredValue from_list(std::move(list));
  EXPECT_EQ(from_list.attribute, 0);
  EXPECT_EQ(from_list.value.ToWStringList(), (List{L"a", L"b"}));
}

}  // namespace
}  // namespace kvn::settings_lite

namespace kvn::settings {
namespace {

using List = std::vector<std::wstring>;

TEST(StringList, ParsesEscapes) {
  struct Case {
    std::wstring text;
    List list;
  };
  // Empty text means no element at all, but an unescaped semicolon separates two elements, so a
  // lone one yields two empty texts. Repeated elements and their order are kept.
  const Case cases[] = {
      {L"", {}},
      {L";", {L"", L""}},
      {L"a", {L"a"}},
      {L"a\\;b;c", {L"a;b", L"c"}},
      {L"a\\\\", {L"a\\"}},
      {L"A;;A;B", {L"A", L"", L"A", L"B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kvn::settings_lite::Value(c.text).ToString());
    EXPECT_EQ(ParseStringList(c.text), c.list);
  }

  // The table above has a semicolon and a backslash as escaped characters. Another character after
  // a backslash is reported through the exception, and a backslash with nothing after it is a
  // different error.
  try {
    (void)ParseStringList(L"a\\b");
    ADD_FAILURE() << "no exception";
  } catch (const UnexpectedEscapeCharacter& e) {
    EXPECT_EQ(e.character(), L'b');
    EXPECT_STREQ(e.what(), "unexpected escape character");
  }
  EXPECT_THROW((void)ParseStringList(L"a\\"), UnexpectedEndOfInput);
}

// Elements holding a backslash (a Windows path) or a semicolon come back
// unchanged from their text form.
TEST(StringList, JoinedListsParseBack) {
  const List lists[] = {{L"C:\\x"}, {L"a;b"}, {L"a", L"b;c", L"\\\\server\\share\\"}, {L"", L"x"}, {L"a", L""}};
  for (const List& list : lists) {
    // front() needs a non-empty list, so the empty one is checked apart, after the loop.
    SCOPED_TRACE(kvn::settings_lite::Value(list.front()).ToString());
    EXPECT_EQ(ParseStringList(JoinStringList(list)), list);
  }
  EXPECT_EQ(JoinStringList({L"a;b", L"c\\d"}), L"a\\;b;c\\\\d");
  EXPECT_EQ(JoinStringList({}), L"");
}

}  // namespace
}  // namespace kvn::settings
