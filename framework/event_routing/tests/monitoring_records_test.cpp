/*
 * Checks the event, request and snowball monitoring records, which travel as tuples of one
 * element, and the chain of remote exceptions they can carry. Records are written as JSON and
 * blobs, compared with expected text or bytes and read back, both directly and through holders
 * made by MakeMonitoringRecordData. ThreeLevels supplies a chain for writing and also serves as
 * old content that a read or FillRemoteException has to replace. The last tests cover creation
 * from several threads and the conversion of C++ exceptions into such a chain.
 */
#include "framework/event_routing/rpc/monitoring_records.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <barrier>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/serialization/json_conversion_module.h"
#include "framework/event_routing/tests/expected_bytes.h"
#include "framework/serialization/tests/json_test_support.h"

namespace kvn::event_routing::rpc {
namespace {

namespace ser = kvn::serialization;
using Bytes = std::vector<std::uint8_t>;
using ser::testing::compact;
using ser::testing::parse;

using kvn::event_routing::testing::Writer;

// Gives the message together with the error code. The code is 0 when nothing is thrown, but an
// empty array also raises an error with code 0, so the message has to tell the two apart.
template <typename T>
std::pair<std::string, int> ReadError(const Json::Value& json) {
  T value{};
  try {
    ser::FromJson(json, value);
  } catch (const kvn::exceptions::error& e) {
    return {e.what(), e.code()};
  }
  return {"no error", 0};
}

// Builds an outer, a middle and an inner level with the codes 0, 5 and the default -1, so a mix-up
// of levels or a lost default is visible. GetOrCreateNested returns a reference to the next level,
// which is filled in place.
remote_exception_data ThreeLevels() {
  remote_exception_data data;
  data.exceptionType = "class std::runtime_error";
  data.message = "outer";
  data.code = 0;
  auto& middle = data.GetOrCreateNested();
  middle.exceptionType = "class kvn::exceptions::error";
  middle.message = "middle";
  middle.code = 5;
  auto& inner = middle.GetOrCreateNested();
  inner.exceptionType = "class kvn::exceptions::error";
  inner.message = "inner";  // code stays -1
  return data;
}

TEST(MonitoringRecords, TupleTypeNames) {
  EXPECT_EQ(ser::GetTypeName<EventMonitoringData>(),
            "class std::tuple<struct kvn::event_routing::rpc::EventMonitoringEventData2>");
  EXPECT_EQ(ser::GetTypeName<RequestMonitoringData>(),
            "class std::tuple<struct kvn::event_routing::rpc::RequestMonitoringEventData3>");
  EXPECT_EQ(ser::GetTypeName<SnowballMonitoringData>(),
            "class std::tuple<struct kvn::event_routing::rpc::SnowballMonitoringEventData3>");
  ser::SerializableData<EventMonitoringData> empty;
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  // Data that was never given a value has no serialized form. The call must throw and not hand out
  // an empty blob, which for other types is a real value.
  try {
    empty.GetSerializedData(bytes, size);
    ADD_FAILURE() << "no error";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_STREQ(e.what(),
                 "kvn::serialization::ConcreteData<class std::tuple<struct "
                 "kvn::event_routing::rpc::EventMonitoringEventData2> >::GetSerializedData: Invalid data.");
  }
}

TEST(MonitoringRecords, RequestRecordWithoutDataOrException) {
  RequestMonitoringEventData3 record;
  record.path = "a.b";
  record.sender = L"svc";
  const Json::Value json = ser::ToJson(RequestMonitoringData{record});
  ASSERT_TRUE(json.isArray());
  ASSERT_EQ(json.size(), 1u);
  // jsoncpp returns null for a missing member of a const value too, so this checks that there is
  // no value, not that the key is written.
  for (const char* key : {"inData", "outData", "errData", "exception"}) EXPECT_TRUE(json[0][key].isNull()) << key;
  EXPECT_EQ(json[0]["path"].asString(), "a.b");
  EXPECT_EQ(json[0]["sender"].asString(), "svc");
  EXPECT_EQ(compact(json[0]["routingParameters"]), "[]");
  EXPECT_EQ(compact(json[0]["handlingInfo"]["phase"]), R"({"name":"beforeHandling","value":0})");

  // Neither the tuple nor the nested record adds a length or count of its own: the handling info
  // stands in the blob as its own form. The wide sender is a count of 3 characters, then two bytes
  // for each, low byte first.
  const Bytes expected = Writer()
                             .str("a.b")
                             .u8(0).u8(0).u8(0)  // no input, output or error data
                             .u32(0)             // routing parameters
                             .u32(3).u8('s').u8(0).u8('v').u8(0).u8('c').u8(0)
                             .append(ser::SerializeToBlob(record.handlingInfo))
                             .u8(0)  // no exception
                             .bytes;
  EXPECT_EQ(ser::SerializeToBlob(RequestMonitoringData{record}), expected);
}

TEST(MonitoringRecords, ExceptionChainsInBothForms) {
  // Writes one chain in both forms, then reads each form back and compares single levels.
  SnowballMonitoringEventData3 record;
  record.path = "s";
  record.exception = ThreeLevels();
  const Json::Value json = ser::ToJson(record);
  // JSON writes the code as an unsigned 32-bit number, so the default -1 of the inner level
  // appears as 4294967295. The innermost "nestedException" is null and ends the chain.
  EXPECT_EQ(compact(json["exception"]),
            R"({"code":0,"exceptionType":"class std::runtime_error","message":"outer","nestedException":)"
            R"({"code":5,"exceptionType":"class kvn::exceptions::error","message":"middle","nestedException":)"
            R"({"code":4294967295,"exceptionType":"class kvn::exceptions::error","message":"inner",)"
            R"("nestedException":null}}})");
  const Bytes blob = ser::SerializeToBlob(record);
  // The last byte is the presence byte of the innermost level, 0 because nothing is nested below
  // it.
  EXPECT_EQ(blob.back(), 0);
  const Bytes exception_form = ser::SerializeToBlob(*record.exception);
  // Guards the next lines: with a shorter blob the unsigned subtraction would wrap round to a huge
  // index.
  ASSERT_GT(blob.size(), exception_form.size());
  // The exception is the last field of the record, so its form fills the tail of the blob and the
  // byte just before it says that it is present.
  EXPECT_EQ(blob[blob.size() - exception_form.size() - 1], 1);  // presence byte
  EXPECT_TRUE(std::equal(exception_form.begin(), exception_form.end(), blob.end() - exception_form.size()));

  SnowballMonitoringEventData3 from_json;
  ser::FromJson(json, from_json);
  ASSERT_TRUE(from_json.exception);
  EXPECT_EQ(from_json.exception->Levels(), 3u);
  // 4294967295 from the JSON turns back into -1, so the default survives the round trip.
  EXPECT_EQ(from_json.exception->nested->nested->code, -1);
  EXPECT_EQ(from_json.exception->nested->code, 5);
  SnowballMonitoringEventData3 from_binary;
  ser::DeserializeFromBlob(blob, from_binary);
  ASSERT_TRUE(from_binary.exception);
  EXPECT_EQ(from_binary.exception->nested->nested->message, "inner");

  // A record copy copies the chain.
  SnowballMonitoringEventData3 copy = record;
  // Changed through the original after the copy was made. If the levels were shared between the
  // records, the copy would show "changed" as well.
  record.exception->nested->message = "changed";
  EXPECT_EQ(copy.exception->nested->message, "middle");
}

TEST(MonitoringRecords, ExceptionObjectReadingRules) {
  // The old chain has code 0 and nested levels, so the -1 and the missing level checked below must
  // come from the read.
  remote_exception_data read = ThreeLevels();
  ser::FromJson(parse(R"({"exceptionType":"t","message":"m"})"), read);
  EXPECT_EQ(read.code, -1);
  EXPECT_FALSE(read.nested);  // a null "nestedException" drops the level held before
  // The largest accepted code. Reading takes 0 to 4294967295, which is why this number gives -1
  // while a literal -1 is among the failures below.
  ser::FromJson(parse(R"({"exceptionType":"t","message":"m","code":4294967295})"), read);
  EXPECT_EQ(read.code, -1);

  struct Case {
    const char* json;
    const char* message;
  };
  // The type and the message are required; a code must be a number in the unsigned 32-bit range,
  // also when written as a real such as -1.0 or 1e20. The last case shows that a nested level
  // follows the same rules as the outer one.
  const std::vector<Case> cases = {
      {R"({"message":"m"})", "kvn::serialization::FromJson: String value expected."},
      {R"({"exceptionType":"t"})", "kvn::serialization::FromJson: String value expected."},
      {R"({"exceptionType":"t","message":"m","code":"1"})", "kvn::serialization::FromJson: Numeric value expected."},
      {R"({"exceptionType":"t","message":"m","code":4294967296})", "kvn::serialization::FromJson: Numeric value overflow."},
      {R"({"exceptionType":"t","message":"m","code":-1})", "kvn::serialization::FromJson: Numeric value overflow."},
      {R"({"exceptionType":"t","message":"m","code":-1.0})", "kvn::serialization::FromJson: Numeric value overflow."},
      {R"({"exceptionType":"t","message":"m","code":1e20})", "kvn::serialization::FromJson: Numeric value overflow."},
      {R"({"exceptionType":"t","message":"m","nestedException":{"message":"m"}})",
       "kvn::serialization::FromJson: String value expected."},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadError<remote_exception_data>(parse(c.json)).first, c.message) << c.json;
}

TEST(MonitoringRecords, ExceptionObjectsDeeperThan64LevelsAreRefused) {
  // Built from the innermost level outwards.
  auto chain = [](std::size_t levels) {
    // Starts as null, which becomes the "nestedException" of the innermost level. Each round wraps
    // the chain so far in a new object. For 64 levels the first object made has the message "64"
    // and the last, outermost one has "1".
    Json::Value inner;
    for (std::size_t i = 0; i < levels; ++i) {
      Json::Value object(Json::objectValue);
      object["exceptionType"] = "t";
      object["message"] = std::to_string(levels - i);
      object["nestedException"] = std::move(inner);
      inner = std::move(object);
    }
    return inner;
  };
  remote_exception_data read;
  // The limit includes 64, so this chain must pass, and one more level must fail.
  ser::FromJson(chain(64), read);
  EXPECT_EQ(read.Levels(), 64u);
  EXPECT_EQ(ReadError<remote_exception_data>(chain(65)).first,
            "kvn::event_routing::remote_exception_data: More than 64 levels of nested exceptions.");
}

TEST(MonitoringRecords, TupleAndRecordReadingErrors) {
  // The code of a size error is the number of elements found: 0 here and 2 in the next check.
  // Since 0 also means no error in ReadError, the message is compared with it.
  EXPECT_EQ(ReadError<EventMonitoringData>(parse("[]")),
            (std::pair<std::string, int>{"kvn::serialization::FromJson: Array size is not he same as tuple size.", 0}));
  EXPECT_EQ(ReadError<EventMonitoringData>(parse(R"([{"path":"p","sender":""},{"path":"p","sender":""}])")).second, 2);
  EXPECT_EQ(ReadError<RequestMonitoringData>(parse(R"({"path":"p"})")).first,
            "kvn::serialization::FromJson: Array value expected.");
  // The path and, in the next check, the sender are required even when they would be empty.
  EXPECT_EQ(ReadError<EventMonitoringData>(parse(R"([{"sender":"s"}])")).first,
            "kvn::serialization::FromJson: String value expected.");
  EXPECT_EQ(ReadError<EventMonitoringData>(parse(R"([{"path":"p"}])")).first,
            "kvn::serialization::FromJson: String value expected.");

  // Absent members read as their defaults; any present data is kept as it is.
  EventMonitoringData read;
  // Inside the raw string the escape is left for the JSON parser to resolve, while in the L
  // literal below the compiler resolves it. Both must give the same single wide character.
  ser::FromJson(parse(R"([{"path":"p","sender":"\u00e9","data":{"k":[1,2]}}])"), read);
  const auto& record = std::get<0>(read);
  EXPECT_EQ(record.sender, L"\u00e9");
  ASSERT_TRUE(record.data);
  EXPECT_EQ(compact(*record.data), R"({"k":[1,2]})");
  EXPECT_TRUE(record.handlingInfo.handlers.empty());
  EXPECT_FALSE(record.handlingInfo.handlerInfo);
  EXPECT_TRUE(std::isnan(record.handlingInfo.cpuSec));
  EXPECT_TRUE(std::isnan(record.handlingInfo.durationSec));
}

// Sends one record through a holder, the JSON envelope and the blob, and reads it back from both
// forms. Unlike the tests above, it goes by type name through the two conversion modules.
TEST(MonitoringRecords, EventRecordRoundTripsThroughTheModules) {
  EventMonitoringEventData2 record;
  record.path = "a.b.c";
  // An object with members of its own, so a reader that unpacked or reshaped the data would be
  // noticed when the texts are compared.
  record.data = parse(R"({"signature":"x","type":"string","data":"v"})");
  record.routingParameters = {{"do_not_monitor", {1, ""}}};
  record.sender = L"monitored:1";
  record.handlingInfo.handlers = {{2, "h"}};
  record.handlingInfo.durationSec = 0.5;

  auto holder = MakeMonitoringRecordData("tool.copy", record, {});
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->GetData()->GetTypeName(), ser::GetTypeName<EventMonitoringData>());
  const Json::Value envelope = ser::AcquireJsonConversionModule()->ToJson(holder);
  EXPECT_EQ(envelope["type"].asString(), ser::GetTypeName<EventMonitoringData>());
  ASSERT_TRUE(envelope["data"].isArray());
  EXPECT_EQ(envelope["data"][0]["path"].asString(), "a.b.c");
  EXPECT_EQ(compact(envelope["data"][0]["routingParameters"]), R"([["do_not_monitor",{"numValue":1,"textValue":""}]])");

  // The binary form a peer receives reads back to the same record.
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  holder->GetData()->GetSerializedData(bytes, size);
  // The receiving side starts from the type name alone, as the blob does not say what it contains.
  // The name must equal the one the holder reported above.
  auto received = ser::AcquireBinSerializationModule()->CreateData(ser::GetTypeName<EventMonitoringData>());
  ASSERT_TRUE(received);
  received->GetData()->SetSerializedData(bytes, size);
  const auto* read = ser::DataValuePtr<EventMonitoringData>(received);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(std::get<0>(*read).sender, L"monitored:1");
  EXPECT_EQ(compact(*std::get<0>(*read).data), compact(*record.data));
  EXPECT_EQ(std::get<0>(*read).handlingInfo.durationSec, 0.5);

  auto from_json = ser::AcquireJsonConversionModule()->FromJson(envelope, true);
  ASSERT_TRUE(from_json);
  EXPECT_EQ(std::get<0>(*ser::DataValuePtr<EventMonitoringData>(from_json)).path, "a.b.c");
  // An envelope with the right type but null data gives no holder, and no error either.
  EXPECT_FALSE(ser::AcquireJsonConversionModule()->FromJson(
      ser::AcquireJsonConversionModule()->MakeEnvelope(ser::GetTypeName<EventMonitoringData>(), Json::Value()), true));
}

TEST(MonitoringRecords, RegistrationByThreadsArrivingTogether) {
  constexpr int threads = 8;
  // Holds the threads until all eight have arrived, so that their calls overlap as far as
  // possible.
  std::barrier meet(threads);
  std::vector<std::thread> workers;
  // Shared by the threads and therefore atomic; each thread has a record of its own. The total is
  // compared only after all of them are joined.
  std::atomic<int> made{0};
  for (int i = 0; i < threads; ++i)
    workers.emplace_back([&] {
      meet.arrive_and_wait();
      RequestMonitoringEventData3 record;
      record.path = "p";
      if (MakeMonitoringRecordData("copy", record, {})) ++made;
    });
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(made.load(), threads);
}

TEST(FillRemoteException, RecordsStandardExceptionsAndLeavesDefaultsForOthers) {
  // The target starts with three levels, so the missing nested level checked below shows that the
  // old chain is dropped.
  remote_exception_data target = ThreeLevels();
  FillRemoteException(target, std::make_exception_ptr(kvn::exceptions::error(3, "handler failed")));
  EXPECT_EQ(target.message, "handler failed");
  EXPECT_EQ(target.code, 3);
  EXPECT_FALSE(target.nested);

  target = ThreeLevels();
  // An int is not a std::exception and has no text to take. The target is still reset, so it ends
  // with empty texts and code -1 and not with the old "outer".
  FillRemoteException(target, std::make_exception_ptr(42));
  EXPECT_EQ(target.exceptionType, "");
  EXPECT_EQ(target.message, "");
  EXPECT_EQ(target.code, -1);
  EXPECT_FALSE(target.nested);

  // std::throw_with_nested attaches the exception being handled, "inner", to the new one, "outer".
  // The fill has to happen inside the outer handler, because std::current_exception is null once
  // the handler is left.
  try {
    try {
      throw std::logic_error("inner");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (...) {
    FillRemoteException(target, std::current_exception());
  }
  // One level for "outer" and one for the exception nested in it; the order runs from the
  // outermost inwards.
  EXPECT_EQ(target.Levels(), 2u);
  EXPECT_EQ(target.nested->message, "inner");
}

}  // namespace
}  // namespace kvn::event_routing::rpc
