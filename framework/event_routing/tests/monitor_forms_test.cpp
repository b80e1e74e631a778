/*
 * Pins the exact JSON text, blob bytes and error messages of routing attributes and handling-info
 * records. A typical test builds a value, writes it with ToJson or SerializeToBlob, compares the
 * result with a literal and reads it back. Some targets hold stale content first, to show that
 * reading replaces and does not merge. Expected blobs are spelled with Writer, whose chained calls
 * must follow the field order of the record. A time that was not set is NaN in memory and in the
 * blob, but null in JSON.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "framework/event_routing/monitor.h"
#include "framework/event_routing/routing_parameters.h"
#include "framework/serialization/binary_form.h"
#include "framework/serialization/json_form.h"
#include "framework/event_routing/tests/expected_bytes.h"
#include "framework/serialization/tests/json_test_support.h"

namespace kvn::event_routing::monitor {
namespace {

namespace ser = kvn::serialization;
using Bytes = std::vector<std::uint8_t>;
using ser::testing::compact;
using ser::testing::parse;

using kvn::event_routing::testing::Writer;

// Reads into a fresh value and hands back the error text. Only kvn::exceptions::error is caught,
// so an exception of another kind escapes and fails the test. Without a throw the result is "no
// error", which shows up as a mismatch against the expected message.
template <typename T>
std::string ReadError(const Json::Value& json) {
  T value{};
  try {
    ser::FromJson(json, value);
  } catch (const kvn::exceptions::error& e) {
    return e.what();
  }
  return "no error";
}

// Catches std::exception, wider than the JSON helper above, so the binary checks pin the message
// but not the exception class.
template <typename T>
std::string BinaryReadError(const Bytes& blob) {
  T value{};
  try {
    ser::DeserializeFromBlob(blob, value);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// Inserts "b" before "a", so the a, b order expected in the written forms cannot come from
// insertion order.
RoutingParameters Attributes() {
  RoutingParameters attributes;
  attributes["b"] = {2, "x"};
  attributes["a"] = {1, ""};
  return attributes;
}

// Common start of the phase errors; the cases append the name of the failing step and its text.
const std::string phase_error = "kvn::serialization::impl::EnumConversionMaps<enum kvn::event_routing::monitor::request_handling_phase>";

TEST(HandlingInfoForms, AttributeListsInNameOrder) {
  EXPECT_EQ(compact(ser::ToJson(Attributes())),
            R"([["a",{"numValue":1,"textValue":""}],["b",{"numValue":2,"textValue":"x"}]])");
  // The blob is a 32-bit entry count, then for each entry the name, the number as 64 bits and the
  // text.
  EXPECT_EQ(ser::SerializeToBlob(Attributes()), Writer().u32(2).str("a").i64(1).str("").str("b").i64(2).str("x").bytes);
  // The "stale" entry would break the equality below if reading added to the map without emptying
  // it first. The same is repeated for JSON.
  RoutingParameters read{{"stale", {}}};
  ser::DeserializeFromBlob(ser::SerializeToBlob(Attributes()), read);
  EXPECT_EQ(read, Attributes());
  read = {{"stale", {}}};
  ser::FromJson(ser::ToJson(Attributes()), read);
  EXPECT_EQ(read, Attributes());
  EXPECT_EQ(compact(ser::ToJson(RoutingParameters{})), "[]");
}

TEST(HandlingInfoForms, AttributeListReadingRules) {
  RoutingParameters read{{"stale", {}}};
  // A default Json::Value is null. It reads as an empty list and not as an error, and it still
  // drops the stale entry.
  ser::FromJson(Json::Value(), read);
  EXPECT_TRUE(read.empty());
  // The first entry has no "numValue", which reads as 0. "textValue" has no such default: the case
  // below that leaves it out is an error.
  ser::FromJson(parse(R"([["a",{"textValue":"t"}],["a",{"numValue":5,"textValue":"second"}]])"), read);
  EXPECT_EQ(read, (RoutingParameters{{"a", {0, "t"}}}));  // the first entry of a name stays
  // Binary: a repeated name keeps its first entry too.
  ser::DeserializeFromBlob(Writer().u32(2).str("n").i64(1).str("").str("n").i64(2).str("").bytes, read);
  EXPECT_EQ(read, (RoutingParameters{{"n", {1, ""}}}));

  struct Case {
    const char* json;
    const char* message;
  };
  // The cases go inwards: the list itself, an entry that is no array, a pair of the wrong size,
  // the name, then the members. The last one, 1e19, is above the largest signed 64-bit value,
  // about 9.22e18.
  const std::vector<Case> cases = {
      {R"({"a":1})", "kvn::serialization::FromJson: Array value expected."},
      {R"(["a"])", "kvn::serialization::FromJson: Array value expected."},
      {R"([["a"]])", "kvn::serialization::FromJson: Array size should be exactly 2."},
      {R"([[1,{"textValue":""}]])", "kvn::serialization::FromJson: String value expected."},
      {R"([["a",{"numValue":1}]])", "kvn::serialization::FromJson: String value expected."},
      {R"([["a",{"numValue":"1","textValue":""}]])", "kvn::serialization::FromJson: Numeric value expected."},
      {R"([["a",{"numValue":1e19,"textValue":""}]])", "kvn::serialization::FromJson: Numeric value overflow."},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadError<RoutingParameters>(parse(c.json)), c.message) << c.json;

  // A count is checked against the whole input, whatever has been read of it.
  Bytes twenty = Writer().u32(1000).bytes;
  // Four count bytes plus sixteen zero bytes. The count of 1000 is more than the 20 bytes of the
  // whole input, so it is refused before an entry is read.
  twenty.resize(20);
  EXPECT_EQ(BinaryReadError<RoutingParameters>(twenty), "kvn::serialization::Deserialize: Invalid container size: 1000");
  // Here the count of 2 passes, as the blob has 4 + 5 + 8 + 4 = 21 bytes. The gap is noticed only
  // when the second name is read.
  EXPECT_EQ(BinaryReadError<RoutingParameters>(Writer().u32(2).str("a").i64(1).str("").bytes),
            "kvn::serialization::in_blob_stream_base::get_impl: Missing data");
}

TEST(HandlingInfoForms, EventRecord) {
  event_handling_info_2 info;
  info.attributes = {{"k", {7, ""}}};
  // Level 3 stands before level 0 to show that a sequence keeps its own order, unlike the
  // attributes, which are sorted by name.
  info.handlers = {{3, "deep"}, {0, "root"}};
  info.cpuSec = 0.5;
  const Json::Value json = ser::ToJson(info);
  EXPECT_EQ(compact(json),
            R"({"attributes":[["k",{"numValue":7,"textValue":""}]],"cpuSec":0.5,"durationSec":null,)"
            R"("handlerInfo":null,"handlers":[{"description":"deep","pathLevel":3},{"description":"root","pathLevel":0}]})");
  const Bytes blob = ser::SerializeToBlob(info);
  // The binary order is attributes, handlers, handlerInfo, cpuSec, durationSec, while JSON sorts
  // its members by name. The first pathLevel is written as single bytes 3, 0, 0, 0 to pin the low
  // byte first. The byte 0 after the handlers marks handlerInfo as absent.
  EXPECT_EQ(blob, Writer()
                      .u32(1).str("k").i64(7).str("")
                      .u32(2).u8(3).u8(0).u8(0).u8(0).str("deep").u32(0).str("root")
                      .u8(0)
                      .f64(0.5).f64(std::nan(""))
                      .bytes);

  event_handling_info_2 read;
  // Set beforehand so that the absent mark in the blob has something to clear.
  read.handlerInfo = handler_info{1, "stale"};
  ser::DeserializeFromBlob(blob, read);
  EXPECT_FALSE(read.handlerInfo);
  ASSERT_EQ(read.handlers.size(), 2u);
  EXPECT_EQ(read.handlers[1].description, "root");
  EXPECT_EQ(read.cpuSec, 0.5);
  EXPECT_TRUE(std::isnan(read.durationSec));

  event_handling_info_2 from_json;
  // The handler has no "pathLevel" and gets -1; the missing times become NaN.
  ser::FromJson(parse(R"({"handlers":[{"description":"h"}],"handlerInfo":{"pathLevel":2,"description":"d"}})"),
                from_json);
  ASSERT_EQ(from_json.handlers.size(), 1u);
  EXPECT_EQ(from_json.handlers[0].pathLevel, -1);
  ASSERT_TRUE(from_json.handlerInfo);
  EXPECT_EQ(from_json.handlerInfo->pathLevel, 2);
  EXPECT_TRUE(std::isnan(from_json.cpuSec));
  EXPECT_EQ(ReadError<event_handling_info_2>(parse(R"({"handlers":{}})")),
            "kvn::serialization::SeqContainerFromJson: Array value expected.");
  EXPECT_EQ(ReadError<event_handling_info_2>(parse(R"({"cpuSec":"1"})")),
            "kvn::serialization::FromJson: Numeric value expected.");
  // 4294967296 is 2^32. It must be refused, because cutting it to 32 bits would silently give
  // level 0.
  EXPECT_EQ(ReadError<event_handling_info_2>(parse(R"({"handlers":[{"pathLevel":4294967296,"description":""}]})")),
            "kvn::serialization::FromJson: Numeric value overflow.");
}

TEST(HandlingInfoForms, RequestRecordWithPhase) {
  request_handling_info_3 info;
  info.phase = request_handling_phase::fallbackHandlers;
  info.handledBy = timed_handler_info{2, "h", 1.5, 0.25};
  // A default entry shows its unset values in both forms: -1 and null in JSON, 0xFFFFFFFF and NaN
  // in the blob.
  info.notHandledBy = {timed_handler_info{}};
  info.durationSec = 2.0;
  const Json::Value json = ser::ToJson(info);
  EXPECT_EQ(compact(json["phase"]), R"({"name":"fallbackHandlers","value":3})");
  EXPECT_EQ(compact(json["activeHandler"]), "null");
  EXPECT_EQ(compact(json["handledBy"]), R"({"cpuSec":0.25,"description":"h","durationSec":1.5,"pathLevel":2})");
  EXPECT_EQ(compact(json["notHandledBy"]), R"([{"cpuSec":null,"description":"","durationSec":null,"pathLevel":-1}])");
  EXPECT_EQ(compact(json["durationSec"]), "2.0");
  EXPECT_EQ(compact(json["cpuSec"]), "null");

  const Bytes blob = ser::SerializeToBlob(info);
  // The phase is a plain 32-bit number after the attributes, without its name. Then come
  // activeHandler (absent), handledBy (present), the notHandledBy list and the two times.
  // durationSec precedes cpuSec here, the reverse of the event record, so the layouts cannot be
  // swapped.
  EXPECT_EQ(blob, Writer()
                      .u32(0)
                      .u32(3)
                      .u8(0)
                      .u8(1).u32(2).str("h").f64(1.5).f64(0.25)
                      .u32(1).u32(0xFFFFFFFF).str("").f64(std::nan("")).f64(std::nan(""))
                      .f64(2.0).f64(std::nan(""))
                      .bytes);
  request_handling_info_3 read;
  ser::DeserializeFromBlob(blob, read);
  EXPECT_EQ(read.phase, request_handling_phase::fallbackHandlers);
  ASSERT_TRUE(read.handledBy);
  EXPECT_EQ(read.handledBy->cpuSec, 0.25);
  ASSERT_EQ(read.notHandledBy.size(), 1u);
  EXPECT_EQ(read.notHandledBy[0].pathLevel, -1);

  request_handling_info_3 back;
  ser::FromJson(json, back);
  EXPECT_EQ(back.phase, request_handling_phase::fallbackHandlers);
  EXPECT_EQ(back.handledBy->description, "h");
  EXPECT_EQ(back.durationSec, 2.0);

  // A sequence count beyond the whole input.
  EXPECT_EQ(BinaryReadError<request_handling_info_3>(Writer().u32(0).u32(0).u8(0).u8(0).u32(500).bytes),
            "kvn::serialization::DeserializeSeqContainer: Invalid container size: 500");
}

TEST(HandlingInfoForms, PhaseObjectsNamesAndNumbers) {
  // 9 has no name, so "name" is left out. The reader takes the unknown number as it is, and the
  // value survives the round trip.
  request_handling_info_3 unnamed;
  unnamed.phase = static_cast<request_handling_phase>(9);
  EXPECT_EQ(compact(ser::ToJson(unnamed)["phase"]), R"({"value":9})");
  request_handling_info_3 read;
  ser::FromJson(ser::ToJson(unnamed), read);
  EXPECT_EQ(static_cast<int>(read.phase), 9);

  // The phase may be a bare name, a bare number, or an object with either member. When both are
  // given the number wins: 4 with "rpc" reads as finished.
  for (const char* phase : {R"("finished")", R"({"name":"finished"})", R"({"value":4})", "4",
                            R"({"value":4,"name":"rpc"})"}) {
    request_handling_info_3 info;
    ser::FromJson(parse(std::string(R"({"phase":)") + phase + "}"), info);
    EXPECT_EQ(info.phase, request_handling_phase::finished) << phase;
  }
  request_handling_info_3 none;
  // Set to rpc first, so beforeHandling afterwards proves that a missing phase resets the field.
  none.phase = request_handling_phase::rpc;
  ser::FromJson(parse("{}"), none);
  EXPECT_EQ(none.phase, request_handling_phase::beforeHandling);

  struct Case {
    const char* phase;
    // A std::string and not a pointer, because the messages are joined at run time and a pointer
    // into such a temporary would dangle.
    std::string message;
  };
  // The number that is too large fails with the general numeric error, without the enum prefix;
  // the other failures name the enum step that refused them.
  const std::vector<Case> cases = {
      {"true", phase_error + "::EnumFromJson: Object value expected."},
      {"{}", phase_error + "::EnumFromJson: Neither 'value' nor 'name' is member of JSON value"},
      {R"("done")", phase_error + "::FromString: unknown enum name."},
      {R"({"name":5})", phase_error + "::FromString: string value expected."},
      {R"({"value":"4"})", phase_error + "::FromNumber: numeric value expected."},
      {"4294967296", "kvn::serialization::FromJson: Numeric value overflow."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReadError<request_handling_info_3>(parse(std::string(R"({"phase":)") + c.phase + "}")), c.message)
        << c.phase;
}

// In this record handledBy is a list, where the request record has a single optional entry, and
// there is no phase.
TEST(HandlingInfoForms, SnowballRecordAndTimedEntryDefaults) {
  snowball_handling_info_3 info;
  info.activeHandler = timed_handler_info{1, "a", 0.0, 0.0};
  info.handledBy = {timed_handler_info{4, "x", 1.0, 2.0}, timed_handler_info{5, "y", 3.0, 4.0}};
  const Bytes blob = ser::SerializeToBlob(info);
  EXPECT_EQ(blob, Writer()
                      .u32(0)
                      .u8(1).u32(1).str("a").f64(0.0).f64(0.0)
                      .u32(2).u32(4).str("x").f64(1.0).f64(2.0).u32(5).str("y").f64(3.0).f64(4.0)
                      .f64(std::nan("")).f64(std::nan(""))
                      .bytes);
  snowball_handling_info_3 read;
  // A presence byte other than 1 also means present.
  Bytes two = blob;
  // Byte 4 follows the 32-bit attribute count, so it is the presence byte of activeHandler.
  two[4] = 2;
  ser::DeserializeFromBlob(two, read);
  ASSERT_TRUE(read.activeHandler);
  EXPECT_EQ(read.handledBy[1].description, "y");

  snowball_handling_info_3 from_json;
  ser::FromJson(ser::ToJson(info), from_json);
  ASSERT_EQ(from_json.handledBy.size(), 2u);
  EXPECT_EQ(from_json.handledBy[0].cpuSec, 2.0);
  EXPECT_TRUE(std::isnan(from_json.durationSec));

  timed_handler_info timed;
  // Only "description" is required in a timed entry; the other members fall back to -1 and NaN.
  // The next check, with "pathLevel" alone, fails for that reason.
  ser::FromJson(parse(R"({"description":"h"})"), timed);
  EXPECT_EQ(timed.pathLevel, -1);
  EXPECT_EQ(timed.description, "h");
  EXPECT_TRUE(std::isnan(timed.durationSec));
  EXPECT_TRUE(std::isnan(timed.cpuSec));
  EXPECT_EQ(ReadError<timed_handler_info>(parse(R"({"pathLevel":1})")),
            "kvn::serialization::FromJson: String value expected.");
  EXPECT_EQ(ReadError<timed_handler_info>(parse(R"({"description":"h","cpuSec":true})")),
            "kvn::serialization::FromJson: Numeric value expected.");
}

}  // namespace
}  // namespace kvn::event_routing::monitor
