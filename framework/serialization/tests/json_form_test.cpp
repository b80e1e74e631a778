/*
 * Checks how ToJson and FromJson map numbers, strings, compounds, records and enumerations, and
 * which error each bad input gives. A type takes part through specialized traits: a field list for
 * a record, maps between numbers and names for an enumeration, or a conversion pair of its own.
 * These specializations must come before the first conversion that uses them. Compounds convert
 * their elements with the same functions, so the rules for null, range and type also hold inside
 * them. Error texts are compared exactly, so a change of wording breaks these tests.
 */
#include "framework/serialization/json_form.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "framework/core/fatal.h"
#include "framework/serialization/enum_conversion_maps.h"
#include "framework/serialization/tests/json_test_support.h"

namespace kvn::serialization {
namespace {

using settings_variant = std::variant<std::monostate, bool, std::int32_t, std::int64_t, std::uint32_t,
                                      std::uint64_t, std::string, std::wstring, std::vector<std::wstring>,
                                      std::vector<std::byte>>;

// The numbers are written to JSON, so they are part of the stored form.
enum class handler_type { undefined = 0, event = 1, request = 2, snowball = 3 };
// Two enumerators share the value 1, to provoke the duplicate test in Add.
enum class repeated_value { a = 1, b = 1 };

// Each Add links a number and a name for both directions. A value left out can still be written
// and read, but only as a number.
struct handler_type_ConversionMaps : impl::EnumConversionMaps<handler_type> {
  handler_type_ConversionMaps() {
    Add(handler_type::undefined, "undefined");
    Add(handler_type::event, "event");
    Add(handler_type::request, "request");
    Add(handler_type::snowball, "snowball");
  }
};

// The members are chosen for their different answers to null: a string and an enumeration throw, a
// vector is emptied, a double becomes NaN and an optional is reset.
struct sample_record {
  std::string name;
  std::vector<std::wstring> list;
  double ratio = 0;
  std::optional<std::int32_t> maybe;
  handler_type kind = handler_type::undefined;
};

using testing::compact;
using testing::parse;

// Returns the message and code of the failure. Exceptions of the JSON library get a prefix, so
// they cannot pass for the serializer's own errors.
template <typename T>
std::pair<std::string, int> read_error(const Json::Value& json) {
  T value{};
  try {
    FromJson(json, value);
  } catch (const kvn::exceptions::error& e) {
    return {e.what(), e.code()};
  } catch (const Json::LogicError& e) {
    return {std::string("library: ") + e.what(), 0};
  }
  return {"no error", 0};
}

}  // namespace

template <>
struct type_name_traits<handler_type> {
  static constexpr const char* name = "enum kvn::event_routing::enumerate_handlers::handler_type";
};
template <>
struct enum_conversion_traits<handler_type> {
  static const impl::EnumConversionMaps<handler_type>& maps() {
    return EnumConversionMapsOf<handler_type_ConversionMaps>();
  }
};
template <>
struct record_traits<sample_record> {
  static constexpr const char* type_name = "struct kvn::serialization::sample_record";
  static constexpr auto fields =
      std::make_tuple(field("name", &sample_record::name), field("list", &sample_record::list),
                      field("ratio", &sample_record::ratio), field("maybe", &sample_record::maybe),
                      field("kind", &sample_record::kind));
};

// A level with a JSON form of its own: a bare number, and null reading as -1.
struct level_value {
  std::int32_t level = 0;
};
template <>
struct json_form_traits<level_value> {
  static Json::Value to_json(const level_value& value) { return Json::Value(value.level); }
  static void from_json(const Json::Value& json, level_value& value) {
    // Null has to be handled before the call below, since reading a null as an integer throws.
    if (json.isNull()) {
      value.level = -1;
      return;
    }
    FromJson(json, value.level);
  }
};

namespace {

TEST(JsonForm, AFormOfItsOwnIsUsedInsideCompounds) {
  const std::vector<level_value> levels{{3}, {4}};
  EXPECT_EQ(compact(ToJson(levels)), "[3,4]");
  std::tuple<level_value, level_value> read;
  // The null element reaches the type's own from_json and becomes -1, so compounds pass null on
  // instead of skipping it.
  FromJson(parse("[null, 7]"), read);
  EXPECT_EQ(std::get<0>(read).level, -1);
  EXPECT_EQ(std::get<1>(read).level, 7);
}

TEST(JsonForm, IntegersReadWithTheirRangeTests) {
  std::int32_t i32 = 0;
  // Fractions are cut toward zero, so -3.9 gives -3 and not -4.
  FromJson(Json::Value(3.9), i32);
  EXPECT_EQ(i32, 3);
  FromJson(Json::Value(-3.9), i32);
  EXPECT_EQ(i32, -3);
  std::int8_t i8 = 0;
  FromJson(Json::Value(-1), i8);
  EXPECT_EQ(i8, -1);

  const std::string overflow = "kvn::serialization::FromJson: Numeric value overflow.";
  const std::string expected = "kvn::serialization::FromJson: Numeric value expected.";
  EXPECT_EQ(read_error<std::uint8_t>(Json::Value(300)).first, overflow);
  // Outside the 64-bit range too, before the JSON library's own conversion could fail.
  EXPECT_EQ(read_error<std::uint8_t>(Json::Value(-1)).first, overflow);
  EXPECT_EQ(read_error<std::uint32_t>(Json::Value(-1.0)).first, overflow);
  // The range test looks at the number before its fraction is cut: -0.5 would become 0, yet it is
  // refused as negative. The -0.0 further down is accepted because it is not less than zero.
  EXPECT_EQ(read_error<std::uint64_t>(Json::Value(-0.5)).first, overflow);
  // This is 2^64. The largest uint64 has no exact double and rounds up to this very number, so the
  // upper limit must be exclusive. The same holds for 2^63 and int64 below.
  EXPECT_EQ(read_error<std::uint64_t>(Json::Value(18446744073709551616.0)).first, overflow);
  EXPECT_EQ(read_error<std::int64_t>(Json::Value(1e20)).first, overflow);
  EXPECT_EQ(read_error<std::int64_t>(Json::Value(9223372036854775808.0)).first, overflow);
  EXPECT_EQ(read_error<std::int64_t>(Json::Value(Json::UInt64{1} << 63)).first, overflow);
  // NaN makes every ordered comparison false, so the test must be one that a number has to pass,
  // not one that it has to fail.
  EXPECT_EQ(read_error<std::int64_t>(Json::Value(std::nan(""))).first, overflow);
  std::int64_t i64 = 0;
  // The lower limit is inclusive, because -2^63 is exact as a double and fits.
  FromJson(Json::Value(-9223372036854775808.0), i64);
  EXPECT_EQ(i64, std::numeric_limits<std::int64_t>::min());
  std::uint64_t u64 = 0;
  FromJson(Json::Value(18446744073709549568.0), u64);  // the largest double below 2^64
  EXPECT_EQ(u64, 18446744073709549568u);
  FromJson(Json::Value(-0.0), u64);
  EXPECT_EQ(u64, 0u);
  EXPECT_EQ(read_error<std::int16_t>(Json::Value(32768)).first, overflow);
  EXPECT_EQ(read_error<std::int32_t>(Json::Value(Json::Int64{1} << 31)).first, overflow);
  EXPECT_EQ(read_error<std::uint32_t>(Json::Value(Json::UInt64{1} << 32)).first, overflow);
  EXPECT_EQ(read_error<char>(Json::Value(128)).first, overflow);
  EXPECT_EQ(read_error<std::int32_t>(Json::Value("12")).first, expected);
  // The JSON library itself would turn true into 1 and null into 0; the serializer refuses both
  // before that conversion.
  EXPECT_EQ(read_error<std::uint64_t>(Json::Value(true)).first, expected);
  EXPECT_EQ(read_error<std::int64_t>(Json::Value()).first, expected);
  EXPECT_EQ(read_error<bool>(Json::Value(1)).first, "kvn::serialization::FromJson: Boolean value expected.");
  EXPECT_EQ(read_error<std::string>(Json::Value(1)).first, "kvn::serialization::FromJson: String value expected.");
  EXPECT_EQ(read_error<std::wstring>(Json::Value()).first, "kvn::serialization::FromJson: String value expected.");
  EXPECT_EQ(read_error<float>(Json::Value("1")).first, expected);

  EXPECT_EQ(ToJson(std::int64_t{-1}), Json::Value(Json::Int64{-1}));
  EXPECT_TRUE(ToJson(std::int64_t{-1}).isInt64());
  const Json::Value largest = ToJson(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(largest.type(), Json::uintValue);
  EXPECT_EQ(largest.asUInt64(), std::numeric_limits<std::uint64_t>::max());
  // A char is written as its number, not as a one-letter string.
  EXPECT_EQ(ToJson('A'), Json::Value(65));
  EXPECT_EQ(ToJson(static_cast<char>(-1)).asInt(), -1);
  double nan = 0;
  // Null reads as NaN for floating-point types, while it is an error for integers.
  FromJson(Json::Value(), nan);
  EXPECT_TRUE(std::isnan(nan));
}

TEST(JsonForm, CompoundKindsAndTheirErrors) {
  std::tuple<> empty;
  FromJson(Json::Value(Json::arrayValue), empty);
  // A one-element array, which is too long for the empty tuple and too short for the pair.
  Json::Value one(Json::arrayValue);
  one.append(1);
  EXPECT_EQ(read_error<std::tuple<>>(one), std::make_pair(std::string("kvn::serialization::FromJson: Array size is not he same as tuple size."), 1));
  EXPECT_EQ(read_error<std::tuple<>>(Json::Value()).first, "kvn::serialization::FromJson: Array value expected.");
  EXPECT_EQ((read_error<std::pair<int, int>>(one).first), "kvn::serialization::FromJson: Array size should be exactly 2.");

  // Starts with an element, so the test can tell that null clears the vector and does not leave it
  // alone.
  std::vector<std::uint8_t> raw{1};
  FromJson(Json::Value(), raw);
  EXPECT_TRUE(raw.empty());
  EXPECT_EQ(read_error<std::vector<std::uint8_t>>(Json::Value("x")).first,
            "kvn::serialization::SeqContainerFromJson: Array value expected.");
  // Each element goes through the 8-bit range test, so 256 fails the whole read.
  EXPECT_EQ(read_error<std::vector<std::byte>>(parse("[1,256]")).first,
            "kvn::serialization::FromJson: Numeric value overflow.");
  const Json::Value bytes = ToJson(std::vector<std::byte>{std::byte{0}, std::byte{255}});
  EXPECT_EQ(compact(bytes), "[0,255]");
  EXPECT_EQ(bytes[1u].type(), Json::uintValue);

  // A variant is written as its index and its value. Counting from monostate as 0, the wide string
  // is alternative 7, so reordering the alternatives would change the meaning of stored JSON.
  const Json::Value pair = ToJson(std::make_tuple(std::wstring(L"k"), settings_variant(std::wstring(L"\u00e9t\u00e9"))));
  EXPECT_EQ(compact(pair), "[\"k\",[7,\"\xc3\xa9t\xc3\xa9\"]]");
  EXPECT_EQ(pair[1u][0u].type(), Json::uintValue);
  EXPECT_EQ(ToJson(std::make_tuple(std::vector<std::wstring>{L"a", L"b"})), parse("[[\"a\",\"b\"]]"));
  EXPECT_EQ(ToJson(std::make_tuple(1, std::ignore)), parse("[1,null]"));

  // The variant has ten alternatives, so 9 is the last valid index and 10 the first bad one.
  EXPECT_EQ(read_error<settings_variant>(parse("[10,null]")),
            std::make_pair(std::string("kvn::serialization::FromJson: Variant index out of range when deserializing"), 13));
  EXPECT_EQ(read_error<settings_variant>(parse("[0,1]")).first,
            "kvn::serialization::FromJson: Trying to deserialize a non-null JSON valuue as std::monostate");
  EXPECT_EQ(read_error<settings_variant>(parse("{}")).first,
            "kvn::serialization::FromJson: Parsing std::varaint expect array value");
  EXPECT_EQ(read_error<settings_variant>(parse("[1]")).first,
            "kvn::serialization::FromJson: Parsing std::varaint requires array of size 2");
  settings_variant value;
  // The index is read more loosely than a number value: true counts as 1 and selects bool.
  FromJson(parse("[true,true]"), value);
  EXPECT_EQ(value, settings_variant(true));
  // Switches the variant from bool to alternative 8, whose null value reads as an empty list.
  FromJson(parse("[8,null]"), value);
  EXPECT_EQ(value, settings_variant(std::vector<std::wstring>{}));
}

TEST(JsonForm, RecordsReadMissingMembersAsNull) {
  sample_record record{"n", {L"x"}, 0.5, 4, handler_type::request};
  const Json::Value json = ToJson(record);
  EXPECT_EQ(json, parse(R"({"name":"n","list":["x"],"ratio":0.5,"maybe":4,"kind":{"value":2,"name":"request"}})"));
  sample_record back;
  FromJson(json, back);
  EXPECT_EQ(back.name, "n");
  EXPECT_EQ(back.list, record.list);
  EXPECT_EQ(back.maybe, 4);
  EXPECT_EQ(back.kind, handler_type::request);

  // Members are read in the order of the field list, so the absent name is reported first; the
  // absent kind would give another message.
  EXPECT_EQ(read_error<sample_record>(parse("{}")).first, "kvn::serialization::FromJson: String value expected.");
  sample_record partial;
  // Old contents are put in so the test can show that members absent from the JSON are reset and
  // not kept. The unknown member "extra" is ignored.
  partial.list = {L"old"};
  partial.maybe = 1;
  partial.kind = handler_type::event;
  FromJson(parse(R"({"name":"only","extra":1,"kind":3})"), partial);
  EXPECT_TRUE(partial.list.empty());
  EXPECT_TRUE(std::isnan(partial.ratio));
  EXPECT_FALSE(partial.maybe.has_value());
  EXPECT_EQ(partial.kind, handler_type::snowball);
}

TEST(EnumConversionMaps, WriteAndReadAnEnumeration) {
  EXPECT_EQ(ToJson(handler_type::request), parse(R"({"value":2,"name":"request"})"));
  // A value without a name is written with its number alone, so it can still be read back.
  EXPECT_EQ(ToJson(static_cast<handler_type>(7)), parse(R"({"value":7})"));
  // An enumeration can be read from a bare number, a bare name or an object with either. When the
  // object has both, the number wins: 3 gives snowball although the name says event.
  for (const char* text : {"3", "\"snowball\"", R"({"name":"snowball"})", R"({"value":3,"name":"event"})"}) {
    handler_type kind = handler_type::undefined;
    FromJson(parse(text), kind);
    EXPECT_EQ(kind, handler_type::snowball) << text;
  }
  handler_type kind = handler_type::undefined;
  // Numbers are not checked against the known values, while an unknown name is an error.
  FromJson(Json::Value(9), kind);
  EXPECT_EQ(static_cast<int>(kind), 9);

  const std::string prefix = "kvn::serialization::impl::EnumConversionMaps<enum kvn::event_routing::enumerate_handlers::handler_type>";
  struct Case {
    const char* json;
    std::string message;
  };
  // Names are matched with their case. The last input, 2^32, does not fit the 32-bit underlying
  // type and fails in the integer conversion, so its message lacks the prefix of the maps.
  const Case cases[] = {
      {"\"Snowball\"", prefix + "::FromString: unknown enum name."},
      {"true", prefix + "::EnumFromJson: Object value expected."},
      {"null", prefix + "::EnumFromJson: Object value expected."},
      {"{}", prefix + "::EnumFromJson: Neither 'value' nor 'name' is member of JSON value"},
      {R"({"value":"3"})", prefix + "::FromNumber: numeric value expected."},
      {R"({"name":3})", prefix + "::FromString: string value expected."},
      {"4294967296", "kvn::serialization::FromJson: Numeric value overflow."},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<handler_type>(parse(c.json)).first, c.message) << c.json;

  impl::EnumConversionMaps<repeated_value> repeated;
  repeated.Add(repeated_value::a, "a");
  try {
    // The second Add repeats the value 1, which would leave two names for one number. It throws
    // fatal, not the error class that bad JSON raises, because the mistake lies in the program and
    // not in its input.
    repeated.Add(repeated_value::b, "b");
    ADD_FAILURE() << "a repeated value was accepted";
  } catch (const kvn::exceptions::fatal& e) {
    EXPECT_STREQ(e.what(), "Duplcate values are not supported");
  }
}

}  // namespace
}  // namespace kvn::serialization
