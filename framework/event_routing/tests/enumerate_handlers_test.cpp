/*
 * Tests the two enumeration requests against a live module, and their answers' type names, binary
 * form and JSON form against fixed texts and bytes. The routed tests make a ThisModule and send
 * through its request router, keeping the module alive for as long as they want an answer. The
 * form tests mostly need no module and call the serializers directly. Small helpers turn rows,
 * JSON values and errors into strings, so that one comparison covers a whole result and a mismatch
 * prints it.
 */
#include "framework/event_routing/enumerate_handlers.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "framework/event_routing/module.h"
#include "framework/event_routing/request.h"
#include "framework/serialization/binary_form.h"
#include "framework/serialization/json_conversion_module.h"
#include "framework/serialization/json_form.h"

namespace kvn::event_routing::enumerate_handlers {
namespace {

using bytes = std::vector<std::uint8_t>;
using ask_lists = Request<handler_lists_answer, std::tuple<>>;
using ask_lists_2 = Request<handler_lists_2_answer, std::tuple<>>;

// Writes each row as type:channel:number of handlers, so an event row of channel y with one
// handler becomes "1:y:1".
std::vector<std::string> types_and_channels(const std::vector<handler_list_2>& rows) {
  std::vector<std::string> text;
  for (const auto& row : rows)
    text.push_back(std::to_string(static_cast<int>(row.type)) + ":" + row.channelId + ":" +
                   std::to_string(row.handlers.size()));
  return text;
}

// A text that does not parse marks the test as failed but does not stop it; the caller still gets
// a value.
Json::Value parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

// An empty indentation puts everything on one line without spaces. JsonCpp writes members sorted
// by name, which is why the expected texts have channelId before handlers before type, whatever
// the order in the struct.
std::string compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Returns "no error" when nothing is thrown, so a missing error shows up as a plain mismatch.
// Exceptions of other types pass through and fail the test.
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const kvn::exceptions::error& e) {
    return e.what();
  }
  return "no error";
}

TEST(EnumerationRequests, FreshModuleListsThreeEmptyRows) {
  auto module = std::make_shared<impl::ThisModule>();
  const auto answer = ask_lists::SendRequestVia(*module->GetRequestRouting(), request_path, {}, {});
  // Must stop the test on a mismatch, since the loop below indexes three rows.
  ASSERT_EQ(answer.first.size(), 3u);
  const handler_type types[] = {handler_type::event, handler_type::request, handler_type::snowball};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(answer.first[i].type, types[i]);
    EXPECT_TRUE(answer.first[i].handlers.empty()) << i;  // the two fallbacks are not listed
  }
}

TEST(EnumerationRequests, ChannelsXAndYGiveFiveRows) {
  auto module = std::make_shared<impl::ThisModule>();
  auto requests = module->GetRequestRouting();
  // The cookie has to stay in a variable: dropping it would release the handler and its row would
  // show 0 entries. The same holds for the listener below.
  auto cookie = requests->RegisterRequestHandler(
      "r.*", 0,
      [](const std::string&, const DataHolderPtr&, MutableDataHolderPtr&, MutableDataHolderPtr&,
         const RoutingParameters&) { return false; },
      "rd");
  // Asking for the routing is enough to make the channel; its row is expected even though it has
  // no handlers.
  module->GetEventRouting("x");
  auto listener = module->GetEventRouting("y")->RegisterHandler(
      nullptr, "e", nullptr, [](const std::string&, const DataHolderPtr&, const RoutingParameters&) {}, "ed");

  const auto second = ask_lists_2::SendRequestVia(*requests, request_path_2, {}, {}).first;
  // The unnamed event channel comes first, then x and y, then requests and snowballs: 1 + 2 + 1 +
  // 1 = 5 rows.
  ASSERT_EQ(types_and_channels(second), (std::vector<std::string>{"1::0", "1:x:0", "1:y:1", "2::1", "3::0"}));
  EXPECT_EQ(second[2].handlers[0], (std::pair<std::string, std::string>{"e", "ed"}));
  EXPECT_EQ(second[3].handlers[0], (std::pair<std::string, std::string>{"r.*", "rd"}));
  // The first form of the answer has no channel field, so the added channels do not add rows to
  // it.
  EXPECT_EQ(ask_lists::SendRequestVia(*requests, request_path, {}, {}).first.size(), 3u);
}

// The answer of a routed request leaves as a blob or an envelope and is rebuilt
// by type name on the other side.
TEST(EnumerationRequests, AnswersCrossInBothForms) {
  // Only x is added here, so the answer has four rows: unnamed events, x, requests, snowballs. The
  // checks below on index 1 and index 3 rely on that order.
  auto module = std::make_shared<impl::ThisModule>();
  module->GetEventRouting("x");
  std::shared_ptr<kvn::serialization::IDataHolder> input;
  kvn::serialization::MakeDataValue<std::tuple<>>(input);
  MutableDataHolderPtr output, error;
  ASSERT_TRUE(module->GetRequestRouting()->RouteRequest(request_path_2, input, output, error, {}));
  const std::string type = kvn::serialization::GetTypeName<handler_lists_2_answer>();
  ASSERT_EQ(output->GetData()->GetTypeName(), type);

  const std::uint8_t* blob = nullptr;
  std::size_t size = 0;
  output->GetData()->GetSerializedData(blob, size);
  // Made from the type name alone and filled from the bytes, as a receiver that has nothing but
  // those two would do it.
  auto copy = kvn::serialization::AcquireBinSerializationModule()->CreateData(type);
  ASSERT_NE(copy, nullptr);
  copy->GetData()->SetSerializedData(blob, size);
  const auto* from_blob = kvn::serialization::DataValuePtr<handler_lists_2_answer>(copy);
  ASSERT_NE(from_blob, nullptr);
  EXPECT_EQ(from_blob->first.size(), 4u);
  EXPECT_EQ(from_blob->first.at(1).channelId, "x");

  auto json = kvn::serialization::AcquireJsonConversionModule();
  const Json::Value envelope = json->ToJson(output);
  EXPECT_EQ(envelope["type"].asString(), type);
  // The pair is an array of two: index 0 holds the rows, index 1 the empty tuple. So [0][1] is the
  // row of x. The u suffix makes the literal an array index for JsonCpp.
  EXPECT_EQ(compact(envelope["data"][0u][1u]), R"({"channelId":"x","handlers":[],"type":{"name":"event","value":1}})");
  const DataHolderPtr rebuilt = json->FromJson(envelope, true);
  const auto* from_json = kvn::serialization::DataValuePtr<handler_lists_2_answer>(rebuilt);
  ASSERT_NE(from_json, nullptr);
  EXPECT_EQ(from_json->first.at(3).type, handler_type::snowball);
}

TEST(EnumerationRequests, OnlyTheEmptyTupleIsAnswered) {
  auto module = std::make_shared<impl::ThisModule>();
  RoutingParameters quiet;
  // With this parameter an unanswered request is expected to come back as false; without it the
  // test would have to expect an exception.
  SetRoutingParameter(quiet, routing_parameter_names::suppress_not_processed_exception, std::int64_t{1});
  std::shared_ptr<kvn::serialization::IDataHolder> text;
  *kvn::serialization::MakeDataValue<std::string>(text) = "[]";
  // An empty JSON array is the JSON form of the empty tuple, so it is accepted as input. The
  // string above has the same characters but is a string value, and is not parsed.
  std::shared_ptr<kvn::serialization::IDataHolder> json;
  *kvn::serialization::MakeDataValue<Json::Value>(json) = Json::Value(Json::arrayValue);
  struct Case {
    const char* name;
    DataHolderPtr input;
    bool answered;
  };
  const Case cases[] = {{"absent", nullptr, false}, {"string", text, false}, {"json []", json, true}};
  for (const auto& c : cases) {
    for (const char* path : {request_path, request_path_2}) {
      MutableDataHolderPtr output, error;
      EXPECT_EQ(module->GetRequestRouting()->RouteRequest(path, c.input, output, error, quiet), c.answered)
          << c.name << " " << path;
      // A refused request must also leave the output holder unset, not just return false.
      EXPECT_EQ(output != nullptr, c.answered) << c.name << " " << path;
    }
  }
}

TEST(EnumerationRequests, GoneWithTheModule) {
  auto module = std::make_shared<impl::ThisModule>();
  auto requests = module->GetRequestRouting();
  // The router outlives the module through the pointer taken above, but the enumeration handlers
  // go with the module, so the request finds nobody to answer it.
  module.reset();
  EXPECT_THROW(ask_lists::SendRequestVia(*requests, request_path, {}, {}), request_was_not_processed);
}

// The receiving side creates an answer from its type name, so these spellings are part of the
// exchanged format, down to the class and struct words and the space in "> >". Renaming or moving
// a row type changes them.
TEST(EnumerationAnswers, TypeNames) {
  using kvn::serialization::GetTypeName;
  EXPECT_EQ(GetTypeName<std::tuple<>>(), "class std::tuple<>");
  EXPECT_EQ(GetTypeName<handler_lists_answer>(),
            "struct std::pair<class std::vector<struct kvn::event_routing::enumerate_handlers::handler_list,class "
            "std::allocator<struct kvn::event_routing::enumerate_handlers::handler_list> >,class std::tuple<> >");
  EXPECT_EQ(GetTypeName<handler_lists_2_answer>(),
            "struct std::pair<class std::vector<struct kvn::event_routing::enumerate_handlers::handler_list_2,class "
            "std::allocator<struct kvn::event_routing::enumerate_handlers::handler_list_2> >,class std::tuple<> >");
}

TEST(EnumerationAnswers, BinaryForm) {
  const handler_lists_2_answer second{{{handler_type::request, {{"p", "d"}}, "c"}, {handler_type::event, {}, ""}}, {}};
  // Numbers and lengths take four bytes, lowest byte first. A row is written as type, entries,
  // channel, and the empty tuple at the end adds no bytes: 4 for the row count, 23 for the request
  // row and 12 for the event row make 39.
  const bytes expected_2{2, 0, 0, 0,                                      // rows
                         2, 0, 0, 0, 1, 0, 0, 0,                          // request, one entry
                         1, 0, 0, 0, 'p', 1, 0, 0, 0, 'd', 1, 0, 0, 0, 'c',  // path, description, channel
                         1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};             // event, no entries, ""
  EXPECT_EQ(kvn::serialization::SerializeToBlob(second), expected_2);
  handler_lists_2_answer read;
  kvn::serialization::DeserializeFromBlob(expected_2, read);
  EXPECT_EQ(read.first[0].channelId, "c");
  EXPECT_EQ(read.first[0].handlers[0], (std::pair<std::string, std::string>{"p", "d"}));
  EXPECT_EQ(read.first[1].type, handler_type::event);

  // 7 is not a named handler type; it must be written as the plain number all the same. The empty
  // path is just a length of 0, followed by the length 1 and 'x' of the description.
  const handler_lists_answer first{{{static_cast<handler_type>(7), {{"", "x"}}}}, {}};
  const bytes expected{1, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'x'};
  EXPECT_EQ(kvn::serialization::SerializeToBlob(first), expected);

  // Counts and lengths are checked against the whole blob.
  const bytes too_many_rows{13, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  // The blob is 12 bytes long, so a count of 13 rows cannot fit even at one byte a row, and is
  // refused before any row is read.
  EXPECT_EQ(error_of([&] { kvn::serialization::DeserializeFromBlob(too_many_rows, read); }),
            "kvn::serialization::DeserializeSeqContainer: Invalid container size: 13");
  // Row count, type and entry count are fine here; the path then claims 200 bytes in a blob of 17.
  const bytes long_path{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 200, 0, 0, 0, 'p'};
  EXPECT_EQ(error_of([&] { kvn::serialization::DeserializeFromBlob(long_path, read); }),
            "kvn::serialization::Deserialize: Invalid string size: 200");
}

TEST(EnumerationAnswers, JsonForm) {
  const handler_lists_2_answer second{{{handler_type::request, {{"p", "d"}}, "c"}}, {}};
  EXPECT_EQ(compact(kvn::serialization::ToJson(second)),
            R"([[{"channelId":"c","handlers":[{"description":"d","path":"p"}],"type":{"name":"request","value":2}}],[]])");
  // A type without a name is written with its value alone, and reading that back must give 7
  // again.
  const handler_lists_answer first{{{static_cast<handler_type>(7), {}}}, {}};
  const std::string seven = compact(kvn::serialization::ToJson(first));
  EXPECT_EQ(seven, R"([[{"handlers":[],"type":{"value":7}}],[]])");
  handler_lists_answer read;
  kvn::serialization::FromJson(parse(seven), read);
  EXPECT_EQ(read.first.at(0).type, static_cast<handler_type>(7));
  // Null in place of the rows reads as no rows. The variable still holds the row read just before,
  // so this also shows that old content is dropped.
  kvn::serialization::FromJson(parse("[null,[]]"), read);
  EXPECT_TRUE(read.first.empty());
}

TEST(EnumerationAnswers, JsonTypeReading) {
  // The errors about the type start with the converter's own name, which includes the enum's full
  // type name.
  const std::string prefix =
      "kvn::serialization::impl::EnumConversionMaps<enum kvn::event_routing::enumerate_handlers::handler_type>";
  struct Case {
    const char* type;
    std::string outcome;  // the value read, or the error
  };
  // A type may be a number, a name, or an object with either. Value wins over name: value 3 with
  // the name "event" reads as 3. Numbers are not checked against the known types, so 9 passes,
  // while names must match in case and "Snowball" fails.
  const Case cases[] = {
      {"3", "3"},
      {R"("snowball")", "3"},
      {R"({"name":"snowball"})", "3"},
      {R"({"value":3,"name":"event"})", "3"},
      {"9", "9"},
      {R"("Snowball")", prefix + "::FromString: unknown enum name."},
      {"true", prefix + "::EnumFromJson: Object value expected."},
      {"{}", prefix + "::EnumFromJson: Neither 'value' nor 'name' is member of JSON value"},
      {R"({"value":"3"})", prefix + "::FromNumber: numeric value expected."},
      {R"({"name":3})", prefix + "::FromString: string value expected."},
  };
  for (const auto& c : cases) {
    handler_lists_2_answer read;
    // Everything around the type is valid, so an error can come only from the type itself.
    const std::string text =
        std::string(R"([[{"type":)") + c.type + R"(,"handlers":[],"channelId":""}],[]])";
    // Holds either the value as text or the error's message, so one comparison serves the good and
    // the bad cases.
    std::string outcome;
    try {
      kvn::serialization::FromJson(parse(text), read);
      outcome = std::to_string(static_cast<int>(read.first.at(0).type));
    } catch (const kvn::exceptions::error& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome) << c.type;
  }
}

TEST(EnumerationAnswers, JsonShapeErrors) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Goes from the outside in: the whole answer, the size of the pair, the rows, a path inside an
  // entry, and last a missing channelId, which gives the same message as a path of the wrong type.
  const Case cases[] = {
      {"{}", "kvn::serialization::FromJson: Array value expected."},
      {"[[],[],[]]", "kvn::serialization::FromJson: Array size should be exactly 2."},
      {"[{},[]]", "kvn::serialization::SeqContainerFromJson: Array value expected."},
      {R"([[{"type":1,"handlers":[{"path":1,"description":""}],"channelId":""}],[]])",
       "kvn::serialization::FromJson: String value expected."},
      {R"([[{"type":1,"handlers":[]}],[]])", "kvn::serialization::FromJson: String value expected."},
  };
  for (const auto& c : cases) {
    handler_lists_2_answer read;
    EXPECT_EQ(error_of([&] { kvn::serialization::FromJson(parse(c.json), read); }), c.error) << c.json;
  }
  // A null answer in an envelope is no answer object (the module registered the
  // answer's converters).
  auto module = std::make_shared<impl::ThisModule>();
  auto json = kvn::serialization::AcquireJsonConversionModule();
  // The null stands for the whole answer here, unlike "[null,[]]" in the JSON form test, where it
  // replaces just the rows and reads as an empty list.
  const auto envelope = json->MakeEnvelope(kvn::serialization::GetTypeName<handler_lists_2_answer>(), Json::Value());
  EXPECT_EQ(json->FromJson(envelope, true), nullptr);
}

}  // namespace
}  // namespace kvn::event_routing::enumerate_handlers
