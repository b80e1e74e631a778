/*
 * Pins the exact binary and JSON forms of ask_to_resend_to_me_result and the text rules for full
 * paths of the shape "[kinds]mask". The record tests compare whole byte arrays and JSON strings,
 * then read them back, so a change in field order, width or encoding shows up at once. Damaged
 * input is checked by its error message. The path tests split a full path into kinds and mask,
 * join them again, and turn a kinds list into notification types.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "framework/event_routing/rpc/full_path.h"
#include "framework/event_routing/rpc/resend_result.h"
#include "framework/serialization/data_access.h"
#include "framework/serialization/json_conversion_module.h"
#include "framework/serialization/tests/json_test_support.h"

namespace kvn::event_routing::rpc {
namespace {

namespace ser = kvn::serialization;
using Bytes = std::vector<std::uint8_t>;
using event::ask_to_resend_to_me_result;
using ser::testing::compact;
using ser::testing::parse;

// Gives the message as a string so that a table of bad inputs can be compared in one loop. "no
// error" stands for input that was accepted; exceptions of other types pass through and fail the
// test.
std::string ReadError(const Json::Value& json) {
  ask_to_resend_to_me_result value;
  try {
    ser::FromJson(json, value);
  } catch (const kvn::exceptions::error& e) {
    return e.what();
  }
  return "no error";
}

TEST(AskToResendToMeResult, BinaryForm) {
  EXPECT_EQ(ser::GetTypeName<ask_to_resend_to_me_result>(),
            "struct kvn::event_routing::rpc::event::ask_to_resend_to_me_result");
  // Three empty strings take four zero bytes of length each, and the result takes four more: 3 * 4
  // + 4 = 16.
  EXPECT_EQ(ser::SerializeToBlob(ask_to_resend_to_me_result{}), Bytes(16, 0));

  // A character outside the BMP counts as two UTF-16 units.
  const ask_to_resend_to_me_result result{L"a\U0001F600", L"p", "[event]x.*", 1722};
  const Bytes blob = ser::SerializeToBlob(result);
  // Lengths and numbers are little-endian. U+1F600 is the surrogate pair D83D DE00, stored as 3D
  // D8 00 DE, which together with 'a' gives length 3. The path mask is a narrow string, so its
  // length 10 counts bytes. 1722 is 0x06BA.
  const Bytes expected = {3, 0, 0, 0, 'a', 0, 0x3D, 0xD8, 0x00, 0xDE,       // this endpoint
                          1, 0, 0, 0, 'p', 0,                               // other endpoint
                          10, 0, 0, 0, '[', 'e', 'v', 'e', 'n', 't', ']', 'x', '.', '*',  // full path
                          0xBA, 0x06, 0, 0};                                // 1722
  EXPECT_EQ(blob, expected);
  ask_to_resend_to_me_result read;
  ser::DeserializeFromBlob(blob, read);
  EXPECT_EQ(read.this_endpoint_connection_str, result.this_endpoint_connection_str);
  EXPECT_EQ(read.path_mask, "[event]x.*");
  EXPECT_EQ(read.result, 1722u);

  ask_to_resend_to_me_result damaged;
  // Without its last byte the blob has only three of the four bytes of the result, so the strings
  // still read and the number fails.
  EXPECT_THROW(ser::DeserializeFromBlob(Bytes(blob.begin(), blob.end() - 1), damaged), std::runtime_error);
  try {
    // The length says 255 but a single byte follows, so the string is refused and the message
    // quotes the length.
    ser::DeserializeFromBlob(Bytes{0xFF, 0, 0, 0, 0}, damaged);
    ADD_FAILURE() << "no error";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_STREQ(e.what(), "kvn::serialization::Deserialize: Invalid string size: 255");
  }
}

TEST(AskToResendToMeResult, JsonForm) {
  const ask_to_resend_to_me_result failed{L"me", L"peer\u00e9", "[request]a.*", 0x80004005};
  const Json::Value json = ser::ToJson(failed);
  // JsonCpp keeps object members sorted by name, hence the order differs from the binary form. The
  // two UTF-8 bytes of U+00E9 sit in an ordinary literal because a raw one would not decode the
  // escapes.
  EXPECT_EQ(compact(json), R"({"other_endpoint_connection_str":"peer)" "\xc3\xa9"
                           R"(","path_mask":"[request]a.*","result":2147500037,"this_endpoint_connection_str":"me"})");
  // 0x80004005 is 2147500037, above the largest signed 32-bit value, so the number has to be
  // written as unsigned.
  EXPECT_EQ(json["result"].asUInt64(), 2147500037u);
  ask_to_resend_to_me_result read;
  ser::FromJson(json, read);
  EXPECT_EQ(read.result, 0x80004005u);
  EXPECT_EQ(read.other_endpoint_connection_str, L"peer\u00e9");

  // Only the two endpoint members, without braces; a case adds the rest of the object around them.
  const std::string full = R"("this_endpoint_connection_str":"a","other_endpoint_connection_str":"b")";
  struct Case {
    std::string json;
    const char* message;
  };
  // 4294967296 is 2^32, one more than the result field can hold. A number in quotes is not
  // converted. A missing member is reported like one of the wrong type, and so is a document that
  // is no object at all.
  const std::vector<Case> cases = {
      {"{" + full + R"(,"path_mask":"m","result":4294967296})", "kvn::serialization::FromJson: Numeric value overflow."},
      {"{" + full + R"(,"path_mask":"m","result":"1"})", "kvn::serialization::FromJson: Numeric value expected."},
      {"{" + full + R"(,"result":1})", "kvn::serialization::FromJson: String value expected."},
      {R"({"this_endpoint_connection_str":"a","path_mask":"m","result":1})",
       "kvn::serialization::FromJson: String value expected."},
      {"5", "kvn::serialization::FromJson: String value expected."},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadError(parse(c.json)), c.message) << c.json;
}

// Registers the type twice to show that repeating it does no harm, then sends a value through the
// JSON envelope. The envelope carries the type name, which lets FromJson build the right type
// without being told it.
TEST(AskToResendToMeResult, RegisteredForTheProcess) {
  event::RegisterAskToResendToMeResultType();
  event::RegisterAskToResendToMeResultType();
  std::shared_ptr<ser::IDataHolder> holder;
  auto* value = ser::MakeDataValue<ask_to_resend_to_me_result>(holder);
  ASSERT_NE(value, nullptr);
  *value = {L"me", L"peer", "[event]app.*", 0};
  const Json::Value envelope = ser::AcquireJsonConversionModule()->ToJson(holder);
  EXPECT_EQ(envelope["type"].asString(), "struct kvn::event_routing::rpc::event::ask_to_resend_to_me_result");
  auto back = ser::AcquireJsonConversionModule()->FromJson(envelope, true);
  ASSERT_TRUE(back);
  EXPECT_EQ(ser::DataValuePtr<ask_to_resend_to_me_result>(back)->path_mask, "[event]app.*");
}

TEST(FullPath, ParseAndCompose) {
  struct Case {
    const char* full;
    const char* kinds;
    const char* mask;
  };
  // Only a '[' at the very start opens a kinds list, and the first ']' closes it: "[evt]a]b"
  // splits into "evt" and "a]b", while "x[event]" is all mask.
  const std::vector<Case> cases = {
      {"[event]app.*", "event", "app.*"},
      {"[request;snowball]app.*", "request;snowball", "app.*"},
      {"app.*", "", "app.*"},
      {"[]app.*", "", "app.*"},
      {"", "", ""},
      {"[evt]a]b", "evt", "a]b"},
      {"x[event]", "", "x[event]"},
  };
  for (const auto& c : cases) {
    // Filled beforehand so that a parse which leaves an output untouched, instead of emptying it,
    // is noticed.
    std::string kinds = "stale";
    std::string mask = "stale";
    ParseFullPath(c.full, kinds, mask);
    EXPECT_EQ(kinds, c.kinds) << c.full;
    EXPECT_EQ(mask, c.mask) << c.full;
  }
  std::string kinds;
  std::string mask;
  try {
    ParseFullPath("[event", kinds, mask);
    ADD_FAILURE() << "no error";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_STREQ(e.what(), "kvn::event_routing::ParseFullPath: Invalid full path. Missing ']' character.");
    EXPECT_EQ(e.code(), -1);
  }
  // The output may be the input itself.
  std::string same = "[event]a.*";
  // Works only if the mask is taken out before the input is overwritten, and the kinds are read
  // before that too.
  ParseFullPath(same, kinds, same);
  EXPECT_EQ(same, "a.*");

  EXPECT_EQ(ComposeFullPath("event", "app.*"), "[event]app.*");
  // Kinds already in the path stay in front and the new one is added after a ';'. An empty list,
  // as in the next case, leaves no stray separator.
  EXPECT_EQ(ComposeFullPath("snowball", "[request]app.*"), "[request;snowball]app.*");
  EXPECT_EQ(ComposeFullPath("request", "[]app.*"), "[request]app.*");
  EXPECT_THROW(ComposeFullPath("event", "[event"), kvn::exceptions::error);
}

// The result follows the order event, request, snowball, not the order of the words. Unknown and
// empty words are skipped; if no known word remains, the list counts as unrestricted and gives all
// three kinds.
TEST(FullPath, RequestedKinds) {
  using K = notification_type;
  const std::vector<K> all = {K::event, K::request, K::snowball};
  EXPECT_EQ(RequestedKinds("event"), std::vector<K>{K::event});
  EXPECT_EQ(RequestedKinds("snowball;request"), (std::vector<K>{K::request, K::snowball}));
  EXPECT_EQ(RequestedKinds(""), all);
  EXPECT_EQ(RequestedKinds("evt"), all);
  EXPECT_EQ(RequestedKinds("Event"), all);  // compared exactly
  EXPECT_EQ(RequestedKinds(";event;;x"), std::vector<K>{K::event});
  EXPECT_STREQ(NotificationTypeWord(K::snowball), "snowball");
  // A value without a word gives an empty string rather than a null pointer.
  EXPECT_STREQ(NotificationTypeWord(static_cast<K>(7)), "");
}

}  // namespace
}  // namespace kvn::event_routing::rpc
