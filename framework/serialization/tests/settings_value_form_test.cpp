/*
 * Checks how a settings value is written and read back, in bytes and in JSON, alone and as the
 * second element of a tuple behind a path. Fixed byte lists and JSON texts pin the exact layout,
 * while a shared list of sample values drives the round trips. The last test first registers the
 * tuple type for the process, then sends each sample through the JSON conversion module and
 * compares the bytes before and after.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "framework/serialization/binary_form.h"
#include "framework/serialization/json_conversion_module.h"
#include "framework/serialization/json_form.h"
#include "framework/serialization/type_registration.h"
#include "framework/settings_accessor/value.h"
#include "framework/serialization/tests/json_test_support.h"

namespace kvn::serialization {
namespace {

using kvn::settings_lite::Value;
using bytes = std::vector<std::uint8_t>;
using path_and_value = std::tuple<std::wstring, Value>;

using testing::compact;
using testing::parse;

// One value of every alternative, with empty, extreme and non-ASCII contents.
std::vector<Value> sample_values() {
  // U+1F600 lies outside the 16-bit range, so it needs a surrogate pair where `wchar_t` has two
  // bytes. The unsigned maxima would show a detour through a signed type of the same width.
  return {
      Value(),
      Value(true),
      Value(false),
      Value(std::numeric_limits<std::int32_t>::min()),
      Value(std::numeric_limits<std::int64_t>::max()),
      Value(std::numeric_limits<std::uint32_t>::max()),
      Value(std::numeric_limits<std::uint64_t>::max()),
      Value(std::string()),
      Value(std::string("caf\xc3\xa9")),
      Value(std::wstring(L"\u00e9t\u00e9 \U0001F600")),
      Value(std::vector<std::wstring>{}),
      Value(std::vector<std::wstring>{L"a", L"", L"\u4e2d"}),
      Value(bytes{}),
      Value(bytes{0, 128, 255}),
  };
}

TEST(SettingsValueForm, BinaryFormIsTheIndexThenTheValue) {
  // Index 2 takes four little-endian bytes, and the 32-bit value 5 takes four more.
  EXPECT_EQ(SerializeToBlob(Value(std::int32_t{5})), (bytes{2, 0, 0, 0, 5, 0, 0, 0}));
  EXPECT_EQ(SerializeToBlob(Value()), (bytes{0, 0, 0, 0}));
  // The tuple adds no header of its own: four bytes of length 1, two for the character 0x78, then
  // the empty value's four-byte index 0.
  EXPECT_EQ(SerializeToBlob(path_and_value(L"x", Value())), (bytes{1, 0, 0, 0, 0x78, 0, 0, 0, 0, 0}));
  EXPECT_EQ(SerializeToBlob(Value(bytes{7})), (bytes{9, 0, 0, 0, 1, 0, 0, 0, 7}));

  Value read(std::string("previous"));
  try {
    // Indexes 0 to 9 are in use, so 10 is the first one that must be refused.
    DeserializeFromBlob(bytes{10, 0, 0, 0}, read);
    ADD_FAILURE() << "index 10 was read";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_STREQ(e.what(), "variant index out of range when deserializing");
    EXPECT_EQ(e.code(), 13);
  }
  for (const Value& v : sample_values()) {
    // Starts with other contents, so a read that left the target untouched would be noticed.
    Value back(std::wstring(L"previous"));
    DeserializeFromBlob(SerializeToBlob(v), back);
    EXPECT_EQ(back.Index(), v.Index());
    EXPECT_TRUE(back == v) << "index " << v.Index();
  }
  // Inside a tuple the string gets its long compiler name, although `GetTypeName<std::wstring>()`
  // alone gives "wstring".
  EXPECT_EQ(GetTypeName<path_and_value>(),
            "class std::tuple<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class "
            "std::allocator<wchar_t> >,class kvn::settings_lite::Value>");
}

TEST(SettingsValueForm, JsonFormIsAnIndexValuePair) {
  EXPECT_EQ(compact(ToJson(Value(std::wstring(L"\u00e9t\u00e9")))), "[7,\"\xc3\xa9t\xc3\xa9\"]");
  EXPECT_EQ(compact(ToJson(Value(bytes{0, 255}))), "[9,[0,255]]");
  EXPECT_EQ(compact(ToJson(Value())), "[0,null]");
  EXPECT_EQ(compact(ToJson(path_and_value(L"p", Value(std::int32_t{-1})))), "[\"p\",[2,-1]]");

  struct Case {
    const char* json;
    std::string message;
    int code;
  };
  // 2147483648 and 256 are each one above the largest value of their target type. Only the bad
  // index carries code 13, as in the binary form.
  const Case cases[] = {
      {"[10,1]", "kvn::serialization::FromJson: Variant index out of range when deserializing", 13},
      {"[0,1]", "kvn::serialization::FromJson: Trying to deserialize a non-null JSON valuue as std::monostate", -1},
      {"[2,2147483648]", "kvn::serialization::FromJson: Numeric value overflow.", -1},
      {"[9,[256]]", "kvn::serialization::FromJson: Numeric value overflow.", -1},
      {"[9,\"x\"]", "kvn::serialization::SeqContainerFromJson: Array value expected.", -1},
      {"[6,1]", "kvn::serialization::FromJson: String value expected.", -1},
      {"{}", "kvn::serialization::FromJson: Parsing std::varaint expect array value", -1},
      {"[1,true,2]", "kvn::serialization::FromJson: Parsing std::varaint requires array of size 2", -1},
  };
  for (const auto& c : cases) {
    Value value;
    try {
      FromJson(parse(c.json), value);
      ADD_FAILURE() << c.json << " was read";
    } catch (const kvn::exceptions::error& e) {
      // `message` is a `std::string`, so this compares the whole text and not two pointers.
      EXPECT_EQ(e.what(), c.message) << c.json;
      EXPECT_EQ(e.code(), c.code) << c.json;
    }
  }
  Value value(std::int32_t{3});
  // A JSON `true` in the index position counts as 1, the index of the bool alternative.
  FromJson(parse("[true,true]"), value);
  EXPECT_EQ(value.Index(), Value::kBool);
  EXPECT_TRUE(value.ToBool());
  // Null is accepted for a list and gives an empty one.
  FromJson(parse("[8,null]"), value);
  EXPECT_EQ(value.Index(), Value::kWStringList);
  EXPECT_TRUE(value.ToWStringList().empty());
}

// The settings module's tuple payload goes binary -> JSON envelope -> binary
// unchanged for every alternative.
TEST(SettingsValueForm, TheTuplePayloadRoundTripsThroughTheEnvelope) {
  // The 1 adds the JSON converters to the binary creator; the module calls below work on this
  // type.
  RegisterTypeForProcess<path_and_value, 1>();
  auto module = AcquireJsonConversionModule();
  for (const Value& v : sample_values()) {
    std::shared_ptr<IDataHolder> holder;
    path_and_value* target = MakeDataValue<path_and_value>(holder);
    ASSERT_NE(target, nullptr);
    *target = path_and_value(L"diziv://settings/\u00e9/key", v);
    const std::uint8_t* address = nullptr;
    std::size_t size = 0;
    holder->GetData()->GetSerializedData(address, size);
    // Copied because `address` and `size` are reused for the second holder.
    const bytes original(address, address + size);

    const Json::Value envelope = module->ToJson(holder);
    ASSERT_EQ(envelope["type"].asString(), GetTypeName<path_and_value>());
    // Going through text and parsing again also tests what a JSON writer and reader do to the
    // numbers and strings.
    auto back = module->FromJson(parse(compact(envelope)), true);
    ASSERT_NE(back, nullptr) << compact(envelope);
    back->GetData()->GetSerializedData(address, size);
    EXPECT_EQ(bytes(address, address + size), original) << compact(envelope);

    path_and_value read;
    std::shared_ptr<IDataHolder> json_holder;
    *MakeDataValue<Json::Value>(json_holder) = envelope;
    // Reads the same envelope by the second route, from a holder whose data is the JSON itself.
    EXPECT_TRUE(ValueFromJsonData(json_holder, GetTypeName<path_and_value>(), read));
    EXPECT_TRUE(std::get<1>(read) == v);
  }
}

}  // namespace
}  // namespace kvn::serialization
