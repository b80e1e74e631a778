// The stand-in submit backend seen through the synchronous transport: its failure
// switches (a reset connection and a stalled answer end the request with the
// transport's errors, and the backend still records what it received) and the
// checks it makes as the real backend does.
#include <gtest/gtest.h>

#include "framework/core/text_conversion.h"
#include "framework/gpb/gpb.h"
#include "framework/net/http_request.h"
#include "framework/net/winhttp_exception.h"
#include "framework/net/winhttp_sync_message_handler.h"
#include "framework/net/tests/vw_test_support.h"
#include "framework/net/vw_client.h"
#include "testing/submit_backend.h"

namespace kvn::net {
namespace {

// A POST of `body` with the content type the backend takes.
HttpRequest post_to(const kvn::testing::submit_backend& backend, const std::string& path, const std::string& body,
                    const std::string& content_type = "application/octet-stream") {
  // The headers and both bodies sit behind shared pointers, so a copy of the returned request
  // still uses the same streams. Build a new request for a new exchange instead of sending one
  // twice.
  HttpRequest request;
  request.Url = Url::Parse(kvn::to_wide(backend.base_url()));
  request.Url.Path = path;  // sent as it is, "V1/PD/..." as the client sends it
  request.Method = Post;
  request.RequestHeaders = std::make_shared<HttpHeaders>();
  // An empty `content_type` leaves the header out altogether, which is how the "no content type"
  // case below is made.
  if (!content_type.empty()) request.RequestHeaders->Add("Content-Type", content_type);
  request.RequestBody = std::make_shared<SimpleBufInputStream>(std::vector<std::uint8_t>(body.begin(), body.end()));
  request.ResponseBody = std::make_shared<ContainerOutputStream<std::string>>();
  return request;
}

// A metadata request body whose payload announces `file_names`.
std::string metadata_body(const std::vector<std::string>& file_names) {
  // The names go into a serialized message that becomes the payload of the outer request. The time
  // is a fixed number, so the same names give the same body on any run.
  com::korvane::winqual::VwWinQualMetadata metadata;
  metadata.set_guid("guid-1");
  for (const auto& name : file_names) metadata.add_file_names(name);
  const std::string payload = metadata.SerializeAsString();
  const auto body = vw::detail::BuildRequestBody(1, vw::IdentityInfo{}, 1700000000,
                                                 std::vector<std::uint8_t>(payload.begin(), payload.end()));
  return std::string(body.begin(), body.end());
}

// Returns the WinHTTP error that ended the request, or 0 when `Perform` came back with an answer
// of whatever status. An exception of another type is not caught here and fails the calling test.
DWORD failure_code(WinHttpSyncMessageHandler& handler, HttpRequest& request) {
  std::shared_ptr<void> extra;
  try {
    handler.Perform(request, extra);
  } catch (const WinHttpException& e) {
    return e.WinHttpCode();
  }
  return 0;
}

// Gives the HTTP status, so a refusal such as 400 is an ordinary result here. A transport failure
// leaves as an exception instead.
int status_of(WinHttpSyncMessageHandler& handler, HttpRequest request) {
  std::shared_ptr<void> extra;
  return handler.Perform(request, extra).StatusCode;
}

// Changes the agent in a copy of the current settings and stores the copy, so the settings object
// that was loaded is left as it was.
std::unique_ptr<WinHttpSyncMessageHandler> handler_with_agent(const std::wstring& agent) {
  auto handler = std::make_unique<WinHttpSyncMessageHandler>();
  auto settings = std::make_shared<HttpSettings>(*handler->Settings.load());
  settings->UserAgent = agent;
  handler->Settings.store(settings);
  return handler;
}

TEST(SubmitBackendStandIn, ResetAndStallEndRequestsAndAreRecorded) {
  // The stall of 60 seconds is far longer than the 2-second time-out set below, so it is the
  // client that gives up first.
  kvn::testing::submit_backend backend({"--upload", "stall", "--stall-ms", "60000"});
  WinHttpSyncMessageHandler handler;
  // This exchange runs before the switch to "reset" and becomes record 0, which is why the checks
  // below look at records 1 and 2. Its answer also hands out the upload id that the stalled upload
  // names.
  EXPECT_EQ(status_of(handler, post_to(backend, "/V1/MD", metadata_body({}))), 200);
  ASSERT_TRUE(backend.set("metadata", "reset"));
  HttpRequest metadata = post_to(backend, "/V1/MD", metadata_body({}));
  // 12030 is ERROR_WINHTTP_CONNECTION_ERROR: the connection was made and then broken off.
  EXPECT_EQ(failure_code(handler, metadata), 12030u);

  // The stalled answer ends at the handler's receive time-out.
  WinHttpSyncMessageHandler impatient;
  auto settings = std::make_shared<HttpSettings>(*impatient.Settings.load());
  settings->TimeoutMs = 2000;
  impatient.Settings.store(settings);
  HttpRequest upload = post_to(backend, "V1/PD/0aff", vw_tests::gzip("abc"));
  // 12002 is ERROR_WINHTTP_TIMEOUT.
  EXPECT_EQ(failure_code(impatient, upload), 12002u);

  // The backend is another process, so its record may appear later than the client's error.
  // Waiting for three records avoids a race that reading them at once would have.
  const auto records = backend.wait_for_records(3, std::chrono::seconds(30));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].kind, "metadata");
  EXPECT_EQ(records[1].answer, "reset");
  EXPECT_EQ(records[2].kind, "upload");
  EXPECT_EQ(records[2].answer, "stall");
  // The whole upload was received and kept although no answer was sent for it.
  EXPECT_EQ(records[2].body, vw_tests::gzip("abc"));
}

// The stand-in refuses what the real backend refuses, so that no test passes where
// the real one would not: the agent, the method, the path, the content type, the
// metadata's form and digest, the upload id, the gzip body and the archive entries
// the metadata announced.
TEST(SubmitBackendStandIn, RefusesWhatTheRealBackendRefuses) {
  kvn::testing::submit_backend backend;
  WinHttpSyncMessageHandler handler;
  const std::vector<std::string> names = {"log\\a.log", "log\\scan\\b.log"};
  // The archive's entries use forward slashes while the announced names use backslashes. The case
  // that accepts this archive shows that the backend matches the two forms.
  const std::string good_tar = vw_tests::gzip(vw_tests::tar({{"log/a.log", "a"}, {"log/scan/b.log", "b"}}), "LogFiles.tar");
  std::string tampered = metadata_body(names);
  // Flips the lowest bit of the last byte, which lies in the part the digest covers, and leaves
  // the digest itself alone.
  tampered.back() ^= 1;
  // A gzip stream ends with eight bytes, a checksum and a length. Cutting six leaves the
  // compressed data whole but the trailer incomplete, so a reader that checks no trailer would
  // miss the damage.
  const std::string truncated = good_tar.substr(0, good_tar.size() - 6);

  auto without_agent = handler_with_agent(L"");
  auto other_agent = handler_with_agent(L"curl/7.88.1");
  struct Case {
    const char* name;
    // Not owned: it points to `handler` or into one of the two unique pointers above, which
    // outlive the table.
    WinHttpSyncMessageHandler* handler;
    HttpMethod method;
    std::string path;
    std::string body;
    std::string content_type;
    std::vector<std::string> announced;  // a wanted metadata answer first, announcing these
    int status;
  };
  const std::vector<Case> cases = {
      {"accepted metadata", &handler, Post, "/V1/MD", metadata_body(names), "application/octet-stream", {}, 200},
      {"no agent", without_agent.get(), Post, "/V1/MD", metadata_body(names), "application/octet-stream", {}, 400},
      {"another agent", other_agent.get(), Post, "/V1/MD", metadata_body(names), "application/octet-stream", {}, 400},
      {"PUT", &handler, Put, "/V1/MD", metadata_body(names), "application/octet-stream", {}, 405},
      {"unknown path", &handler, Post, "/V2/MD", metadata_body(names), "application/octet-stream", {}, 404},
      {"content type", &handler, Post, "/V1/MD", metadata_body(names), "text/plain", {}, 415},
      {"no content type", &handler, Post, "/V1/MD", metadata_body(names), "", {}, 415},
      {"no request", &handler, Post, "/V1/MD", "\x01\x02\x03", "application/octet-stream", {}, 400},
      {"digest", &handler, Post, "/V1/MD", tampered, "application/octet-stream", {}, 400},
      {"upload id never handed out", &handler, Post, "V1/PD/0bad", good_tar, "application/octet-stream", names, 400},
      {"upload not gzip", &handler, Post, "V1/PD/0aff", "plain bytes", "application/octet-stream", names, 400},
      {"upload cut short", &handler, Post, "V1/PD/0aff", truncated, "application/octet-stream", names, 400},
      {"archive without an announced entry", &handler, Post, "V1/PD/0aff",
       vw_tests::gzip(vw_tests::tar({{"log/a.log", "a"}}), "LogFiles.tar"), "application/octet-stream", names, 400},
      {"upload agent", other_agent.get(), Post, "V1/PD/0aff", good_tar, "application/octet-stream", names, 400},
      {"archive with every announced entry", &handler, Post, "V1/PD/0aff", good_tar, "application/octet-stream", names,
       200},
      {"single file named as announced", &handler, Post, "/V1/PD/0aff", vw_tests::gzip("dump", "a.dmp"),
       "application/octet-stream", {"dumps\\a.dmp"}, 200},
      {"single file named otherwise", &handler, Post, "V1/PD/0aff", vw_tests::gzip("dump", "b.dmp"),
       "application/octet-stream", {"dumps\\a.dmp"}, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An upload is judged against the metadata before it, so each upload case first announces its
    // own names. This goes through the ordinary `handler` and must succeed, so that in the "upload
    // agent" case the refusal concerns the upload alone. Searching for "PD/" finds paths with and
    // without a leading slash.
    if (c.path.find("PD/") != std::string::npos) {
      ASSERT_EQ(status_of(handler, post_to(backend, "/V1/MD", metadata_body(c.announced))), 200);
    }
    HttpRequest request = post_to(backend, c.path, c.body, c.content_type);
    // Set afterwards because `post_to` makes every request a POST.
    request.Method = c.method;
    EXPECT_EQ(status_of(*c.handler, request), c.status);
    const auto records = backend.records();
    ASSERT_FALSE(records.empty());
    // The status sent and the record kept must agree: a reason is recorded exactly when the status
    // is not 200. The last record is the tested request, since any metadata exchange came before
    // it.
    EXPECT_EQ(records.back().refused.empty(), c.status == 200) << records.back().refused;
    EXPECT_EQ(records.back().answer == "refused", c.status != 200);
  }
}

TEST(SubmitBackendStandIn, RefusesUnknownSwitches) {
  kvn::testing::submit_backend backend;
  // While the backend runs, a bad value, a malformed status and an unknown switch name are each
  // reported by false. The same bad value given at the start makes the constructor throw, as the
  // last check shows.
  EXPECT_FALSE(backend.set("metadata", "maybe"));
  EXPECT_FALSE(backend.set("upload", "status:abc"));
  EXPECT_FALSE(backend.set("colour", "red"));
  EXPECT_TRUE(backend.set("upload", "status:418"));
  EXPECT_THROW(kvn::testing::submit_backend({"--metadata", "maybe"}), std::runtime_error);
}

}  // namespace
}  // namespace kvn::net
