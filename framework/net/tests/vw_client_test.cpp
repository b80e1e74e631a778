// The submit-backend client: the request body with its digest, the reading of
// the backend's answer, the server URLs, and whole exchanges with the stand-in
// backend, which runs as a separate program and records what it received.
#include "framework/net/vw_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <openssl/evp.h>

#include "framework/core/exceptions.h"
#include "framework/core/text_conversion.h"
#include "framework/net/buffer_stealer.h"
#include "framework/net/streams.h"
#include "framework/net/transfer_bounds.h"
#include "framework/net/winhttp_exception.h"
#include "framework/gpb/gpb.h"
#include "framework/net/tests/vw_test_support.h"
#include "testing/submit_backend.h"

namespace kvn::vw {
namespace {

using vw_tests::fake_settings;

// Builds the string byte by byte, so zero bytes are kept where a C string literal would end at the
// first one. Values are given as ints so that 0xFF and the like can be written without a cast.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

std::vector<std::uint8_t> vec(const std::string& text) { return {text.begin(), text.end()}; }

std::string hex(const std::string& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The byte must be unsigned: a negative char would shift to a negative number and index before
  // the table. For example 0xAB gives 10 and 11, hence "ab".
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// SHA-1 by another implementation than the client's.
std::string reference_sha1(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha1(), nullptr);
  // The length is passed because a digest may contain zero bytes. For SHA-1 it is 20.
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// The values are chosen so that their wire form is easy to tell: edition 5 becomes the bytes 05 00
// 00 00, and version -1 becomes ff ff ff ff. The exchange test below checks both as the backend
// saw them.
IdentityInfo sample_identity() {
  IdentityInfo identity;
  identity.guid = "guid-1";
  identity.hardwareId.assign(32, 0xAB);
  identity.edition = 5;
  identity.runningVersion = -1;
  identity.appType = 0;
  return identity;
}

TEST(VwRequestBody, StartsWithTheDigestOfEveryOtherField) {
  const auto body = detail::BuildRequestBody(25, sample_identity(), 1700000000, vec("meta"));
  const std::string text(body.begin(), body.end());
  ASSERT_GE(text.size(), 24u);
  // In protobuf's wire format 0A is field 1 with a length. So 0A 16 opens the metadata message of
  // 22 bytes, and 0A 14 within it opens the digest of 20 bytes. The digest thus fills offsets 4 to
  // 23, and the remaining fields start at 24.
  EXPECT_EQ(text.substr(0, 4), bytes({0x0A, 0x16, 0x0A, 0x14}));
  // The digest is taken over the serialized bytes as they stand on the wire, so any change in the
  // order or encoding of the later fields changes it too.
  EXPECT_EQ(text.substr(4, 20), reference_sha1(text.substr(24)));

  VwRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(text));
  EXPECT_EQ(parsed.client_id(), 25);
  EXPECT_EQ(parsed.timestamp(), 1700000000);
  EXPECT_EQ(parsed.payload(), "meta");
  EXPECT_EQ(parsed.identity().guid(), "guid-1");
  // The edition travels as four raw bytes, lowest first, and not as a protobuf number.
  EXPECT_EQ(parsed.identity().edition(), bytes({5, 0, 0, 0}));
  // Zero and empty values that are set are on the wire all the same.
  EXPECT_TRUE(parsed.has_request_type());
  EXPECT_TRUE(parsed.has_app_type());
  // Every input here is zero or empty. A serializer that left default values out would still
  // parse, but the `has_` checks below would fail.
  const auto empty = detail::BuildRequestBody(0, IdentityInfo{}, 0, {});
  VwRequest zero;
  ASSERT_TRUE(zero.ParseFromString(std::string(empty.begin(), empty.end())));
  EXPECT_TRUE(zero.has_identity() && zero.has_request_type() && zero.has_client_id() && zero.has_timestamp() &&
              zero.has_payload() && zero.has_app_type() && zero.has_metadata());
}

// Two bodies built from the same inputs must be equal byte for byte, so nothing random and no
// clock reading may enter them. Moving the given time by one second must change bytes 4 to 23, the
// digest.
TEST(VwRequestBody, DigestFollowsTheSecondAndNothingElse) {
  const IdentityInfo identity = sample_identity();
  const auto a = detail::BuildRequestBody(1, identity, 1700000000, vec("m"));
  const auto b = detail::BuildRequestBody(1, identity, 1700000000, vec("m"));
  const auto c = detail::BuildRequestBody(1, identity, 1700000001, vec("m"));
  EXPECT_EQ(a, b);
  EXPECT_NE(std::vector<std::uint8_t>(a.begin() + 4, a.begin() + 24),
            std::vector<std::uint8_t>(c.begin() + 4, c.begin() + 24));
}

// Serializes a response after `fill` has set its fields. Fields that are not set stay off the
// wire, which the cases below rely on to tell absent from empty.
std::string answer(const std::function<void(VwResponse&)>& fill) {
  VwResponse response;
  fill(response);
  return response.SerializeAsString();
}

TEST(VwAnswer, ResolutionsAndTheirFields) {
  struct answer_case {
    const char* name;
    std::string body;
    int kind;
    std::string upload_id;
    std::array<std::uint8_t, 4> address;
    std::int64_t aux4;
    std::int64_t aux5;
    std::string data;
  };
  // Two defaults of `auxValue5` are told apart: it is -1 when a resolution was read that does not
  // carry the value, and 0 when there was no resolution at all. In the second case the response
  // data is dropped as well, as "data without resolution" shows.
  const answer_case cases[] = {
      {"wanted", answer([](VwResponse& r) {
         auto* s = r.mutable_resolution();
         s->set_resolution_type(VwPlainDataResolution::RESOLUTION_WANTED);
         // The raw bytes 0A FF come back as the lower-case hex text "0aff", the form in which the
         // id later stands in the upload's path.
         s->set_upload_id(bytes({0x0A, 0xFF}));
         s->set_server_address(bytes({127, 0, 0, 1}));
         s->set_aux_value_4(4);
         s->set_aux_value_5(5);
         r.set_response_data("rd");
       }),
       3, "0aff", {127, 0, 0, 1}, 4, 5, "rd"},
      {"not wanted", answer([](VwResponse& r) {
         r.mutable_resolution()->set_resolution_type(VwPlainDataResolution::RESOLUTION_NOT_WANTED);
       }),
       1, "", {0, 0, 0, 0}, 0, -1, ""},
      {"postpone", answer([](VwResponse& r) {
         r.mutable_resolution()->set_resolution_type(VwPlainDataResolution::RESOLUTION_POSTPONE);
       }),
       2, "", {0, 0, 0, 0}, 0, -1, ""},
      {"empty body", "", 0, "", {0, 0, 0, 0}, 0, 0, ""},
      {"data without resolution", answer([](VwResponse& r) { r.set_response_data("x"); }), 0, "", {0, 0, 0, 0}, 0, 0,
       ""},
      {"resolution without type", answer([](VwResponse& r) { r.mutable_resolution()->set_upload_id(""); }), 0, "",
       {0, 0, 0, 0}, 0, -1, ""},
      {"type outside the enumeration", bytes({0x12, 2, 0x08, 3}), 0, "", {0, 0, 0, 0}, 0, -1, ""},
      // A fault after the resolution: what was read before it is kept.
      {"cut body", answer([](VwResponse& r) {
         // The appended bytes open field 3 with a length of 9 but only one byte follows, so
         // parsing the whole body fails after a complete resolution. The bytes of the case before
         // it, 12 02 08 03, are a resolution whose type is 3. It gives kind 0, so the number on
         // the wire is not the client's kind 3.
         r.mutable_resolution()->set_resolution_type(VwPlainDataResolution::RESOLUTION_POSTPONE);
       }) + bytes({0x1A, 9, 'a'}),
       2, "", {0, 0, 0, 0}, 0, -1, ""},
  };
  for (const auto& c : cases) {
    const submit::Response r = detail::ReadResponse(c.body);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(r.uploadId, c.upload_id) << c.name;
    EXPECT_EQ(r.serverAddress, c.address) << c.name;
    EXPECT_EQ(r.auxValue4, c.aux4) << c.name;
    EXPECT_EQ(r.auxValue5, c.aux5) << c.name;
    EXPECT_EQ(std::string(r.responseData.begin(), r.responseData.end()), c.data) << c.name;
  }
}

// A fault amid a great many fields: the fields before it are kept, and the body is
// read in a pass or two (trying every shorter run of fields again would not end).
TEST(VwAnswer, FaultAmidManyFieldsKeepsWhatCameBefore) {
  // The resolution comes first, so it lies before the fault and must survive it.
  std::string body = answer([](VwResponse& r) {
    r.mutable_resolution()->set_resolution_type(VwPlainDataResolution::RESOLUTION_POSTPONE);
  });
  // Each pair 20 00 is field 4 holding the number zero. The run makes 400,000 bytes of tiny
  // fields, so work that grows with the square of their number would show as a test that hangs.
  for (int i = 0; i < 200000; ++i) body += bytes({0x20, 0});
  body += bytes({0x0A, 2, 0xFF, 0xFF});  // a metadata field whose content is no message
  for (int i = 0; i < 200000; ++i) body += bytes({0x20, 0});
  const submit::Response r = detail::ReadResponse(body);
  EXPECT_EQ(r.kind, 2);
  // -1 instead of 0 shows that the resolution itself was read and not just its kind guessed.
  EXPECT_EQ(r.auxValue5, -1);
}

TEST(VwAnswer, ServerAddressMustBeFourBytes) {
  for (const std::string& address : {std::string(), std::string(16, '\x01'), std::string(3, '\x01')}) {
    const std::string body = answer([&](VwResponse& r) {
      r.mutable_resolution()->set_resolution_type(VwPlainDataResolution::RESOLUTION_WANTED);
      r.mutable_resolution()->set_server_address(address);
    });
    try {
      detail::ReadResponse(body);
      // Reached only when nothing was thrown. The streamed size tells which address was let
      // through.
      ADD_FAILURE() << address.size();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Server field length mismatch. Expecting 4 byte IPv4 address.");
    }
  }
}

// The metadata answer is bounded: a "Content-Length" or a body past the limit is a
// bad answer (code 13) before the memory is asked for, and nothing past the limit is kept.
TEST(VwBufferStealer, AnswersPastTheLimitAreBadAnswers) {
  BufferStealer stealer(16);
  // The sizes run from one past this stealer's limit of 16 up to the largest 64-bit value, where
  // an addition inside the check would overflow. Each must be refused by the comparison and not by
  // a failed allocation.
  for (std::int64_t size : {std::int64_t{17}, BufferStealer::max_reserve + 1, std::int64_t{1} << 50, INT64_MAX}) {
    try {
      stealer.Reserve(size);
      ADD_FAILURE() << size;
    } catch (const exceptions::error& e) {
      EXPECT_EQ(e.code(), 13) << size;
    }
  }
  EXPECT_EQ(stealer.Size(), 0);
  // A size equal to the limit is allowed, and reserving does not count as content. After 10 bytes,
  // 7 more would make 17, so that write is refused whole and the size stays 10. Then 6 more reach
  // exactly 16 and are taken.
  stealer.Reserve(16);
  stealer.Write("0123456789", 10);
  EXPECT_THROW(stealer.Write("abcdefg", 7), exceptions::error);
  EXPECT_EQ(stealer.Size(), 10);
  stealer.Write("abcdef", 6);
  EXPECT_EQ(stealer.StealText(), "0123456789abcdef");
  // Without an argument the limit is the client's own bound on an answer, so the two cannot drift
  // apart unnoticed.
  EXPECT_EQ(BufferStealer().Limit(), Client::max_answer_size);
}

TEST(VwServerUrl, SettingElseDefaultTableElseError) {
  fake_settings settings;
  try {
    // Client 7 has neither a setting nor a default, so the lookup ends in the error that names the
    // id.
    GetServerUrl(7);
    ADD_FAILURE();
  } catch (const exceptions::error& e) {
    EXPECT_STREQ(e.what(), "Velloway client 7 does not have an url defined.");
  }
  // The setting's name carries the id padded to three digits, 7 as "007".
  settings.values[L"diziv://settings/Velloway/korvane_velloway_007"] = L"https://backend.test:8443/base/path?x=1";
  const net::Url configured = GetServerUrl(7);
  EXPECT_EQ(configured.Scheme, "https");
  EXPECT_EQ(configured.Host, "backend.test");
  EXPECT_EQ(configured.Port, 8443);
  EXPECT_EQ(configured.Path, "/base/path");
  // The query is kept apart from the path and without its question mark.
  EXPECT_EQ(configured.Extra, "x=1");

  for (std::int32_t id : {1, 2, 11, 22, 25}) {
    const net::Url url = GetServerUrl(id);
    EXPECT_EQ(url.Scheme, "https") << id;
    EXPECT_FALSE(url.Host.empty()) << id;
  }
  EXPECT_EQ(GetServerUrl(22).Host, GetServerUrl(25).Host);

  // Client 1 has a default URL, as the loop above shows, yet a setting that cannot be parsed is an
  // error. The lookup does not fall back to the default and so does not hide a bad configuration.
  settings.values[L"diziv://settings/Velloway/korvane_velloway_001"] = L"not a url";
  EXPECT_THROW(GetServerUrl(1), exceptions::error);
}

TEST(VwClientUrl, PlainHttpBecomesHttpsOnTheDefaultPortWithoutPath) {
  // Port 8080 belonged to the plain-text service, so it is dropped along with the path and query.
  // Port 0 stands for the scheme's default port. A URL that is https already keeps its port and
  // path, as `kept` shows.
  Client client(1, net::Url::Parse(L"http://backend.test:8080/some/path?q=1"), IdentityInfo{});
  EXPECT_EQ(client.BaseUrl().Scheme, "https");
  EXPECT_EQ(client.BaseUrl().Host, "backend.test");
  EXPECT_EQ(client.BaseUrl().Port, 0);
  EXPECT_EQ(client.BaseUrl().Path, "");
  EXPECT_EQ(client.BaseUrl().Extra, "");

  Client kept(1, net::Url::Parse(L"https://backend.test:8443/p"), IdentityInfo{});
  EXPECT_EQ(kept.BaseUrl().Port, 8443);
  EXPECT_EQ(kept.BaseUrl().Path, "/p");
}

// Exchanges with the stand-in backend.
class VwExchange : public ::testing::Test {
 protected:
  net::Url base_url(const kvn::testing::submit_backend& backend) {
    return net::Url::Parse(to_wide(backend.base_url()));
  }
  // Both members live as long as the fixture, which gtest builds anew for each test, so a setting
  // made in one test does not reach the next.
  vw_tests::empty_hardware_facts facts;
  fake_settings settings;
};

TEST_F(VwExchange, WantedPayloadIsUploadedToTheNamedServerUnderTheBaseHost) {
  kvn::testing::submit_backend backend({"--upload-id", "0aff", "--server-address", "127.0.0.1"});
  Client client(25, base_url(backend), sample_identity());
  // The payload 70 01 is a small protobuf message: tag 70 is field 14 as a varint, and its value 1
  // is read as -1 by the zigzag rule. The backend's decoded record is checked for that below.
  const submit::Response response = client.Submit(client.BaseUrl(), vec(bytes({0x70, 1})));
  EXPECT_EQ(response.kind, 3);
  EXPECT_EQ(response.uploadId, "0aff");
  EXPECT_EQ(response.serverAddress, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
  EXPECT_EQ(response.auxValue5, -1);

  const std::string content = vw_tests::gzip("body of the payload", "payload.bin");
  // The client sends the stream's bytes unchanged, so the caller has to compress them beforehand.
  // The last check compares the recorded body with `content` itself.
  client.UploadPlainData(response, std::make_shared<net::SimpleBufInputStream>(vec(content)));

  const auto records = backend.wait_for_records(2);
  ASSERT_EQ(records.size(), 2u);
  const auto& md = records[0];
  EXPECT_EQ(md.method, "POST");
  EXPECT_EQ(md.target, "/V1/MD");
  EXPECT_EQ(md.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(md.user_agent, "Korvane Antivirus");
  EXPECT_EQ(md.refused, "");
  EXPECT_TRUE(md.json["digest_over_rest"].asBool());
  const Json::Value& request = md.json["request"];
  // JSON arrays are equal only with the same elements in the same order, so this also fixes the
  // order in which the backend lists the fields.
  Json::Value present(Json::arrayValue);
  for (const char* name : {"metadata", "identity", "request_type", "client_id", "timestamp", "payload", "app_type"})
    present.append(name);
  EXPECT_EQ(request["present"], present);
  EXPECT_EQ(request["client_id"].asInt(), 25);
  EXPECT_EQ(request["request_type"].asInt(), 0);
  EXPECT_EQ(request["app_type"].asInt(), 0);
  EXPECT_EQ(request["payload"].asString(), "7001");
  EXPECT_EQ(request["identity"]["guid"].asString(), "guid-1");
  EXPECT_EQ(request["identity"]["edition"].asString(), "05000000");
  EXPECT_EQ(request["identity"]["running_version"].asString(), "ffffffff");
  EXPECT_EQ(request["identity"]["hardware_id"].asString(), hex(std::string(32, '\xAB')));
  EXPECT_EQ(md.json["payload_winqual"]["product"].asInt(), -1);  // zigzag 1 is -1

  const auto& up = records[1];
  EXPECT_EQ(up.method, "POST");
  // The upload's target has no leading slash while the metadata's has one. The backend records it
  // exactly as it was sent, so the difference is part of what is checked.
  EXPECT_EQ(up.target, "V1/PD/0aff");
  // The connection went to the address from the answer, while the Host header still names the host
  // of the base URL.
  EXPECT_EQ(up.local_address, "127.0.0.1");
  EXPECT_EQ(up.host, "localhost");
  EXPECT_EQ(up.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(up.user_agent, "Korvane Antivirus");
  EXPECT_EQ(up.refused, "");
  EXPECT_EQ(up.answer, "ok");
  EXPECT_EQ(up.body, content);
}

// A wanted answer without a server address leaves the address 0.0.0.0, which
// Windows never connects to: the upload fails as a transfer that could not connect,
// and nothing reaches this machine's backend.
TEST_F(VwExchange, WantedAnswerWithoutAddressUploadsNothing) {
  kvn::testing::submit_backend backend({"--server-address", "none"});
  Client client(1, base_url(backend), sample_identity());
  const submit::Response response = client.Submit(client.BaseUrl(), vec("m"));
  ASSERT_EQ(response.kind, 3);
  EXPECT_EQ(response.serverAddress, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  try {
    client.UploadPlainData(response, std::make_shared<net::SimpleBufInputStream>(vec(vw_tests::gzip("b"))));
    ADD_FAILURE();
  } catch (const net::WinHttpException& e) {
    // 12029 is ERROR_WINHTTP_CANNOT_CONNECT. The single record counted below is the metadata
    // exchange.
    EXPECT_EQ(e.WinHttpCode(), 12029u);
  }
  EXPECT_EQ(backend.records().size(), 1u);
}

// A valid answer padded past the limit, sent chunked without a length, is a bad
// answer; below the limit it is read as usual.
TEST_F(VwExchange, AnswersPastTheSizeLimitAreBadAnswers) {
  kvn::testing::submit_backend backend;
  Client client(1, base_url(backend), sample_identity());
  // The switches are changed while the backend runs, so one client meets both sizes. Half the
  // limit leaves room for the answer around the padding, and four times the limit is well past it.
  ASSERT_TRUE(backend.set("metadata", "padded:" + std::to_string(Client::max_answer_size / 2)));
  EXPECT_EQ(client.Submit(client.BaseUrl(), vec("m")).kind, 3);
  ASSERT_TRUE(backend.set("metadata", "padded:" + std::to_string(Client::max_answer_size * 4)));
  try {
    client.Submit(client.BaseUrl(), vec("m"));
    ADD_FAILURE();
  } catch (const exceptions::error& e) {
    EXPECT_EQ(e.code(), 13);
  }
}

// A backend that answers a byte at a time holds the request no longer than the
// answer's bound in all; one that takes the upload's body slower than the progress
// bound fails the upload. (The bounds are lowered for the test.)
TEST_F(VwExchange, TricklingPeersEndAtTheTransferBounds) {
  // An answer may take 3 seconds in all, and an upload must move 1 MiB in every window of 1.5
  // seconds. The two halves of the test each break one of these bounds.
  net::TransferBounds bounds;
  bounds.answer_total_ms = 3000;
  bounds.progress_bytes = 1 << 20;
  bounds.progress_window_ms = 1500;
  net::SetTransferBoundsForTesting(bounds);
  // Puts the usual bounds back on every way out, including the early return of a failed ASSERT, so
  // later tests in the process do not run with the short ones.
  struct restore {
    ~restore() { net::SetTransferBoundsForTesting(std::nullopt); }
  } restore_bounds;

  kvn::testing::submit_backend backend({"--metadata", "trickle", "--trickle-ms", "1000"});
  Client client(1, base_url(backend), sample_identity());
  auto start = std::chrono::steady_clock::now();
  try {
    client.Submit(client.BaseUrl(), vec("m"));
    ADD_FAILURE();
  } catch (const net::WinHttpException& e) {
    EXPECT_EQ(e.WinHttpCode(), 12002u);
  }
  // With a byte each second the connection is never silent for long, so a time-out that starts
  // again at each byte would not end it. The margin over 3 seconds allows for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));

  ASSERT_TRUE(backend.set("metadata", "wanted"));
  ASSERT_TRUE(backend.set("upload", "slow-read"));
  // At 1024 bytes per 100 ms the backend takes some 15 KiB in a window of 1.5 seconds, far below
  // the 1 MiB asked for.
  ASSERT_TRUE(backend.set("trickle-bytes", "1024"));
  ASSERT_TRUE(backend.set("trickle-ms", "100"));
  const submit::Response response = client.Submit(client.BaseUrl(), vec("m"));
  ASSERT_EQ(response.kind, 3);
  // Incompressible bytes, more than the connection's buffers hold.
  std::string body(32 << 20, '\0');
  // A xorshift generator with a fixed start gives the same bytes on each run. The start must not
  // be zero, since shifts and exclusive-ors of zero stay zero.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (char& c : body) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state);
  }
  start = std::chrono::steady_clock::now();
  try {
    client.UploadPlainData(response, std::make_shared<net::SimpleBufInputStream>(vec(body)));
    ADD_FAILURE();
  } catch (const net::WinHttpException& e) {
    EXPECT_EQ(e.WinHttpCode(), 12002u);
  }
  // At the backend's pace 32 MiB would need close to an hour, so ending within 20 seconds shows
  // that the progress bound stopped the upload.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(VwExchange, AnswersGiveTheirKindsAndStatusesTheirErrors) {
  kvn::testing::submit_backend backend;
  Client client(1, base_url(backend), sample_identity());
  struct kind_case {
    const char* mode;
    int kind;
  };
  // An answer that says nothing usable, whether empty, without a type or garbage, gives kind 0 and
  // no exception.
  for (const kind_case& c : {kind_case{"not-wanted", 1}, kind_case{"postpone", 2}, kind_case{"empty", 0},
                             kind_case{"no-type", 0}, kind_case{"garbage", 0}}) {
    ASSERT_TRUE(backend.set("metadata", c.mode));
    EXPECT_EQ(client.Submit(client.BaseUrl(), vec("m")).kind, c.kind) << c.mode;
  }
  struct status_case {
    const char* mode;
    int code;
    const char* message;
  };
  // For a status other than 200 the error's code is the HTTP status itself, and the message
  // carries the reason phrase too.
  for (const status_case& c : {status_case{"status:404", 404, "Request failed with status code: 404, reason 'Not Found'"},
                               status_case{"status:503", 503,
                                           "Request failed with status code: 503, reason 'Service Unavailable'"}}) {
    ASSERT_TRUE(backend.set("metadata", c.mode));
    try {
      client.Submit(client.BaseUrl(), vec("m"));
      ADD_FAILURE() << c.mode;
    } catch (const exceptions::error& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  ASSERT_TRUE(backend.set("metadata", "reset"));
  EXPECT_THROW(client.Submit(client.BaseUrl(), vec("m")), exceptions::error);
  // Five kinds, two statuses and one reset make eight exchanges, so the failed ones are recorded
  // as well.
  EXPECT_EQ(backend.wait_for_records(8).size(), 8u);
}

TEST_F(VwExchange, SixteenByteServerAddressIsRejected) {
  // The 32 hex digits are 16 bytes, the length of an IPv6 address. `Submit` itself throws while it
  // reads the answer, so no upload can start with such an address.
  kvn::testing::submit_backend backend({"--server-address", "hex:20010db8000000000000000000000001"});
  Client client(1, base_url(backend), sample_identity());
  try {
    client.Submit(client.BaseUrl(), vec("m"));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Server field length mismatch. Expecting 4 byte IPv4 address.");
  }
}

TEST_F(VwExchange, UploadStatusOtherThan200IsAnError) {
  // The switch affects uploads alone, so `Submit` still succeeds and the error can only come from
  // `UploadPlainData`.
  kvn::testing::submit_backend backend({"--upload", "status:500"});
  Client client(1, base_url(backend), sample_identity());
  const submit::Response response = client.Submit(client.BaseUrl(), vec("m"));
  ASSERT_EQ(response.kind, 3);
  try {
    client.UploadPlainData(response, std::make_shared<net::SimpleBufInputStream>(vec(vw_tests::gzip("b"))));
    ADD_FAILURE();
  } catch (const exceptions::error& e) {
    EXPECT_EQ(e.code(), 500);
  }
}

// Starts `upload` on a port of its own choosing, then the metadata backend on
// the same port of 127.0.0.1 (an answer names only the upload server's address,
// so the client keeps the base URL's port). The port may be taken on 127.0.0.1
// by another program meanwhile: the pair is then started again on another one.
void start_on_one_port(std::optional<kvn::testing::submit_backend>& upload,
                       std::optional<kvn::testing::submit_backend>& backend,
                       const std::vector<std::string>& upload_switches, const std::string& upload_address) {
  // The loop ends by the return or by the rethrow on the twentieth failure. A failed `emplace`
  // leaves `backend` empty, and resetting `upload` gives up its port before the next attempt. The
  // catch covers only the second start: if the upload server itself fails to start, the exception
  // leaves at once.
  for (int attempt = 1;; ++attempt) {
    upload.emplace(upload_switches);
    try {
      backend.emplace(std::vector<std::string>{"--port", std::to_string(upload->port()), "--server-address",
                                               upload_address});
      return;
    } catch (const std::runtime_error&) {
      upload.reset();
      if (attempt == 20) throw;
    }
  }
}

// The upload connects to the address from the backend's answer but still checks
// that the server there holds a certificate for the backend's host.
TEST_F(VwExchange, UploadServerMustHoldACertificateForTheBaseHost) {
  std::optional<kvn::testing::submit_backend> stranger, backend;
  start_on_one_port(stranger, backend, {"--bind", "127.0.0.2", "--names", "other.test,127.0.0.2"}, "127.0.0.2");
  Client client(1, base_url(*backend), sample_identity());
  const submit::Response response = client.Submit(client.BaseUrl(), vec("m"));
  ASSERT_EQ(response.kind, 3);
  EXPECT_THROW(client.UploadPlainData(response, std::make_shared<net::SimpleBufInputStream>(vec("secret"))),
               exceptions::error);
  // The refusal comes during the handshake, before the request is sent, so the payload did not
  // reach the wrong server.
  EXPECT_TRUE(stranger->records().empty());

  // The upload server knows the upload ids the metadata server hands out.
  std::optional<kvn::testing::submit_backend> rightful, backend2;
  // This server never answered the metadata request and so handed out no id itself. Without the
  // list of known ids it would refuse the upload.
  start_on_one_port(rightful, backend2, {"--bind", "127.0.0.3", "--names", "localhost", "--known-upload-ids", "0aff"},
                    "127.0.0.3");
  Client client2(1, base_url(*backend2), sample_identity());
  client2.UploadPlainData(client2.Submit(client2.BaseUrl(), vec("m")),
                          std::make_shared<net::SimpleBufInputStream>(vec(vw_tests::gzip("fine"))));
  const auto records = rightful->wait_for_records(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].body, vw_tests::gzip("fine"));
  // Together with the body this shows that the upload reached the second address, although the
  // client was given a base URL naming another.
  EXPECT_EQ(records[0].local_address, "127.0.0.3");
}

}  // namespace
}  // namespace kvn::vw
