/*
 * Checks how the monitoring argument and answer tuples are named, written as blobs and JSON, read
 * back and created through their registered converters. The fixture registers the types into its
 * own list before each test, while the last test uses the process-wide registration instead. A
 * typed value is made inside a holder, the JSON module turns the holder into an envelope of "type"
 * and "data", and the same module turns that back into a holder. Type names tie these steps
 * together, so their text is compared exactly.
 */
#include "framework/event_routing/rpc/monitoring_payloads.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "framework/serialization/json_conversion_module.h"
#include "framework/serialization/tests/json_test_support.h"
#include "framework/serialization/type_registration.h"

namespace kvn::event_routing::rpc {
namespace {

namespace ser = kvn::serialization;
using Bytes = std::vector<std::uint8_t>;
using ser::testing::compact;
using ser::testing::parse;

// The full text of the string type, including the space before the closing bracket. It is repeated
// once for each string element in the tuple names below.
const std::string string_name =
    "class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> >";

// The list belongs to the caller. The fixture passes its member, so the list lives as long as one
// test object.
template <typename T>
void RegisterInto(kvn::tasklib::registrations& list) {
  ser::serialization_traits_impl<T, ser::data_class_t<T>, 1>::register_type(list, nullptr);
}

// The four payload types registered for the test only.
class MonitoringPayloads : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterInto<monitoring_request_args>(registrations_);
    RegisterInto<monitoring_channel_args>(registrations_);
    RegisterInto<monitoring_request_answer>(registrations_);
    RegisterInto<monitoring_channel_answer>(registrations_);
  }

  // A "json" holder carrying `value`.
  static std::shared_ptr<ser::IDataHolder> JsonHolder(const Json::Value& value) {
    // MakeDataValue fills the holder and returns a pointer to the value inside it, so writing
    // through the pointer changes what the holder carries.
    std::shared_ptr<ser::IDataHolder> holder;
    Json::Value* target = ser::MakeDataValue<Json::Value>(holder);
    // ASSERT_NE cannot be used in a function that returns a value, so the failure is recorded and
    // the null check below keeps the write from happening.
    EXPECT_NE(target, nullptr);
    if (target) *target = value;
    return holder;
  }

  // Static so that its address can stand in a table of cases. Without an error it returns an empty
  // text and leaves `code` untouched.
  template <typename T>
  static std::string ReadError(const Json::Value& json, int* code = nullptr) {
    T value{};
    try {
      ser::FromJson(json, value);
    } catch (const kvn::exceptions::error& e) {
      if (code) *code = e.code();
      return e.what();
    }
    return "";
  }

  // Google Test makes a new fixture object for each test, so each test starts with an empty list
  // that SetUp fills.
  kvn::tasklib::registrations registrations_;
};

TEST_F(MonitoringPayloads, TypeNamesAreTheCompilerTexts) {
  EXPECT_EQ(ser::GetTypeName<monitoring_request_args>(),
            "class std::tuple<" + string_name + "," + string_name + " >");
  EXPECT_EQ(ser::GetTypeName<monitoring_channel_args>(),
            "class std::tuple<" + string_name + "," + string_name + "," + string_name + " >");
  EXPECT_EQ(ser::GetTypeName<monitoring_request_answer>(),
            "class std::tuple<struct std::_Ignore const ,struct std::_Ignore const >");
  // The answers consist of the type of std::ignore, once for each argument of the matching
  // request. The const is part of the name, with a space before the comma.
  EXPECT_EQ(ser::GetTypeName<monitoring_channel_answer>(),
            "class std::tuple<struct std::_Ignore const ,struct std::_Ignore const ,struct std::_Ignore const >");

  // The data objects name themselves and their diagnostics the same way.
  ser::SerializableData<monitoring_request_args> empty;
  EXPECT_EQ(empty.GetTypeName(), ser::GetTypeName<monitoring_request_args>());
  // Asking for the value of a data object that was never filled must throw, and the message
  // carries the same type name.
  try {
    (void)empty.Value();
    ADD_FAILURE() << "no error";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_EQ(std::string(e.what()), "kvn::serialization::ConcreteData<" +
                                         ser::GetTypeName<monitoring_request_args>() + " >::Value: Invalid data.");
  }
}

TEST_F(MonitoringPayloads, BinaryForms) {
  // The strings follow each other without an element count, because the tuple type fixes it. "x"
  // is length 1 and 0x78; "yz" is length 2, 0x79 and 0x7A.
  EXPECT_EQ(ser::SerializeToBlob(monitoring_request_args{"x", "yz"}),
            (Bytes{0x01, 0, 0, 0, 0x78, 0x02, 0, 0, 0, 0x79, 0x7A}));
  monitoring_channel_args three;
  // The four zero bytes after 'c' are the length of the empty second string.
  ser::DeserializeFromBlob(Bytes{1, 0, 0, 0, 'c', 0, 0, 0, 0, 1, 0, 0, 0, 'p'}, three);
  EXPECT_EQ(three, (monitoring_channel_args{"c", "", "p"}));
  // Ignored elements add no bytes, so an answer is an empty blob, and an empty blob is valid input
  // for it.
  EXPECT_TRUE(ser::SerializeToBlob(monitoring_request_answer{}).empty());
  EXPECT_TRUE(ser::SerializeToBlob(monitoring_channel_answer{}).empty());
  monitoring_request_answer ignored;
  EXPECT_NO_THROW(ser::DeserializeFromBlob(Bytes{}, ignored));

  struct Case {
    const char* name;
    Bytes blob;
    const char* message;
  };
  // In the first case the length 32 exceeds the 9 bytes given and is refused as a length. In the
  // second the five bytes are used up by "a", so reading the next length finds nothing.
  const std::vector<Case> cases = {
      {"length beyond the input", {32, 0, 0, 0, 'a', 0, 0, 0, 0}, "kvn::serialization::Deserialize: Invalid string size: 32"},
      {"second string missing", {1, 0, 0, 0, 'a'}, "kvn::serialization::in_blob_stream_base::get_impl: Missing data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    monitoring_request_args read;
    try {
      ser::DeserializeFromBlob(c.blob, read);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(MonitoringPayloads, JsonFormsAndReadingErrors) {
  EXPECT_EQ(compact(ser::ToJson(monitoring_request_args{"a", "b"})), R"(["a","b"])");
  // JSON, unlike the blob, keeps a null for each ignored element, so the array has the size that
  // the reader checks.
  EXPECT_EQ(compact(ser::ToJson(monitoring_request_answer{})), "[null,null]");
  EXPECT_EQ(compact(ser::ToJson(monitoring_channel_answer{})), "[null,null,null]");

  monitoring_request_args args;
  ser::FromJson(parse(R"(["a","b"])"), args);
  EXPECT_EQ(args, (monitoring_request_args{"a", "b"}));
  // The ignored elements are not looked at.
  monitoring_request_answer answer;
  EXPECT_NO_THROW(ser::FromJson(parse(R"([5,"s"])"), answer));

  struct Case {
    const char* json;
    // Lets each row choose the payload type. Default arguments are not part of a function pointer,
    // so the call below has to pass the code pointer itself.
    std::string (*read)(const Json::Value&, int*);
    const char* message;
    int code;
  };
  // The rows keep c_str() pointers into this string, so it must stay alive and unchanged as long
  // as the table is used.
  const std::string size_error = "kvn::serialization::FromJson: Array size is not he same as tuple size.";
  // For a size error the code is the size of the array that was read, such as 3 for three strings
  // where two belong. The other reading errors have code -1.
  const std::vector<Case> cases = {
      {R"(["a"])", &ReadError<monitoring_request_args>, size_error.c_str(), 1},
      {R"(["a","b","c"])", &ReadError<monitoring_request_args>, size_error.c_str(), 3},
      {R"(["a",5])", &ReadError<monitoring_request_args>, "kvn::serialization::FromJson: String value expected.", -1},
      {R"({"a":"b"})", &ReadError<monitoring_request_args>, "kvn::serialization::FromJson: Array value expected.", -1},
      {R"(["c","m"])", &ReadError<monitoring_channel_args>, size_error.c_str(), 2},
      {R"([null])", &ReadError<monitoring_request_answer>, size_error.c_str(), 1},
      {R"([null,null])", &ReadError<monitoring_channel_answer>, size_error.c_str(), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // No row expects 0, so a code that was not set would be noticed.
    int code = 0;
    EXPECT_EQ(c.read(parse(c.json), &code), c.message);
    EXPECT_EQ(code, c.code);
  }
}

TEST_F(MonitoringPayloads, RegisteredConvertersMakeAndReadHolders) {
  auto json = ser::AcquireJsonConversionModule();
  // Made by type name through the binary module, filled, and written as an envelope.
  std::shared_ptr<ser::IDataHolder> holder;
  // The pointer leads into the holder, so the assignment below is what the envelope shows, with no
  // step to store it.
  monitoring_channel_args* value = ser::MakeDataValue<monitoring_channel_args>(holder);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, (monitoring_channel_args{}));
  *value = {"chan", "a.*", "tool.copy"};
  const Json::Value envelope = json->ToJson(holder);
  EXPECT_EQ(envelope["type"].asString(), ser::GetTypeName<monitoring_channel_args>());
  EXPECT_EQ(compact(envelope["data"]), R"(["chan","a.*","tool.copy"])");

  auto back = json->FromJson(envelope, true);
  ASSERT_TRUE(back);
  const auto* read = ser::DataValuePtr<monitoring_channel_args>(back);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(*read, *value);
  // Another tuple's accessor finds nothing in it.
  EXPECT_EQ(ser::DataValuePtr<monitoring_request_args>(back), nullptr);

  // A blob that arrives is read on first access.
  auto received = ser::AcquireBinSerializationModule()->CreateData(ser::GetTypeName<monitoring_request_args>());
  ASSERT_TRUE(received);
  const Bytes blob{0x01, 0, 0, 0, 0x78, 0x02, 0, 0, 0, 0x79, 0x7A};
  received->GetData()->SetSerializedData(blob.data(), blob.size());
  ASSERT_NE(ser::DataValuePtr<monitoring_request_args>(received), nullptr);
  EXPECT_EQ(*ser::DataValuePtr<monitoring_request_args>(received), (monitoring_request_args{"x", "yz"}));

  // The answer: [null, null] and an empty blob.
  std::shared_ptr<ser::IDataHolder> answer;
  ASSERT_NE(ser::MakeDataValue<monitoring_request_answer>(answer), nullptr);
  EXPECT_EQ(compact(json->ToJson(answer)["data"]), "[null,null]");
  const std::uint8_t* bytes = nullptr;
  // Starts at a wrong value so that the 0 below must have been written by the call.
  std::size_t size = 99;
  answer->GetData()->GetSerializedData(bytes, size);
  EXPECT_EQ(size, 0u);

  // Null data reads as no holder; a wrong size raises the reading error.
  EXPECT_FALSE(json->FromJson(json->MakeEnvelope(ser::GetTypeName<monitoring_request_answer>(), Json::Value()), true));
  // The envelope can be made with one null where two belong; the error comes only when it is read.
  // Its code is the size found, 1.
  try {
    json->FromJson(json->MakeEnvelope(ser::GetTypeName<monitoring_request_answer>(), parse("[null]")), true);
    ADD_FAILURE() << "no error";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_EQ(e.code(), 1);
  }
}

TEST_F(MonitoringPayloads, InputFromJsonDataTakesItsOwnEnvelopeOrBareJson) {
  auto json = ser::AcquireJsonConversionModule();
  const std::string name = ser::GetTypeName<monitoring_request_args>();
  monitoring_request_args args;
  // The type in the envelope equals the name passed in, so the inner "data" is what gets read.
  EXPECT_TRUE(ser::ValueFromJsonData(JsonHolder(json->MakeEnvelope(name, parse(R"(["a.*","copy"])"))), name, args));
  EXPECT_EQ(args, (monitoring_request_args{"a.*", "copy"}));

  // An envelope of another type is not taken; the same JSON bare is read directly.
  const Json::Value other = json->MakeEnvelope(ser::GetTypeName<monitoring_channel_args>(), parse(R"(["m","p"])"));
  // Emptied so that the values checked below cannot be left over from the first read.
  args = {};
  // Two strings would fit the request arguments, so only the differing type name can cause the
  // refusal.
  EXPECT_FALSE(ser::ValueFromJsonData(JsonHolder(other), name, args));
  EXPECT_TRUE(ser::ValueFromJsonData(JsonHolder(parse(R"(["m","p"])")), name, args));
  EXPECT_EQ(args, (monitoring_request_args{"m", "p"}));

  // No holder, or data that is not JSON, is no input.
  EXPECT_FALSE(ser::ValueFromJsonData(nullptr, name, args));
  // This holder has the very type that is asked for, yet it is not taken, because the function
  // reads only holders of JSON.
  std::shared_ptr<ser::IDataHolder> typed;
  *ser::MakeDataValue<monitoring_request_args>(typed) = {"t", "u"};
  EXPECT_FALSE(ser::ValueFromJsonData(typed, name, args));
}

TEST(MonitoringPayloadsForProcess, RegistrationForTheProcessMakesEveryPayload) {
  // Called twice to show that repeating the registration neither throws nor spoils the converters.
  RegisterMonitoringPayloadTypes();
  RegisterMonitoringPayloadTypes();
  std::shared_ptr<ser::IDataHolder> holder;
  EXPECT_NE(ser::MakeDataValue<monitoring_request_args>(holder), nullptr);
  EXPECT_NE(ser::MakeDataValue<monitoring_channel_args>(holder), nullptr);
  EXPECT_NE(ser::MakeDataValue<monitoring_request_answer>(holder), nullptr);
  EXPECT_NE(ser::MakeDataValue<monitoring_channel_answer>(holder), nullptr);
  // The numbers are accepted because the elements are ignored; only the count of three has to fit.
  EXPECT_TRUE(ser::AcquireJsonConversionModule()->FromJson(
      ser::AcquireJsonConversionModule()->MakeEnvelope(ser::GetTypeName<monitoring_channel_answer>(),
                                                       parse("[1,2,3]")),
      true));
}

}  // namespace
}  // namespace kvn::event_routing::rpc
