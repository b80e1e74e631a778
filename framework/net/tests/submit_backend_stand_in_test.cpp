// The stand-in submit backend's failure switches, seen through the synchronous
// transport: a reset connection and a stalled answer end the request with the
// transport's errors, and the backend still records what it received.
#include <gtest/gtest.h>

#include "framework/core/text_conversion.h"
#include "framework/net/http_request.h"
#include "framework/net/winhttp_exception.h"
#include "framework/net/winhttp_sync_message_handler.h"
#include "testing/submit_backend.h"

namespace kvn::net {
namespace {

HttpRequest post_to(const kvn::testing::submit_backend& backend, const std::string& path) {
  HttpRequest request;
  request.Url = Url::Parse(kvn::to_wide(backend.base_url() + path));
  request.Method = Post;
  request.RequestBody = std::make_shared<SimpleBufInputStream>(std::vector<std::uint8_t>{1, 2, 3});
  request.ResponseBody = std::make_shared<ContainerOutputStream<std::string>>();
  return request;
}

DWORD failure_code(WinHttpSyncMessageHandler& handler, HttpRequest& request) {
  std::shared_ptr<void> extra;
  try {
    handler.Perform(request, extra);
  } catch (const WinHttpException& e) {
    return e.WinHttpCode();
  }
  return 0;
}

TEST(SubmitBackendStandIn, ResetAndStallEndRequestsAndAreRecorded) {
  kvn::testing::submit_backend backend({"--metadata", "reset", "--upload", "stall", "--stall-ms", "60000"});
  WinHttpSyncMessageHandler handler;
  HttpRequest metadata = post_to(backend, "/V1/MD");
  EXPECT_EQ(failure_code(handler, metadata), 12030u);

  // The stalled answer ends at the handler's receive time-out.
  WinHttpSyncMessageHandler impatient;
  auto settings = std::make_shared<HttpSettings>(*impatient.Settings.load());
  settings->TimeoutMs = 2000;
  impatient.Settings.store(settings);
  HttpRequest upload = post_to(backend, "/V1/PD/01");
  EXPECT_EQ(failure_code(impatient, upload), 12002u);

  const auto records = backend.wait_for_records(2, std::chrono::seconds(30));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].kind, "metadata");
  EXPECT_EQ(records[0].answer, "reset");
  EXPECT_FALSE(records[0].json["parsed"].asBool());  // three bytes are no request
  EXPECT_EQ(records[1].kind, "upload");
  EXPECT_EQ(records[1].answer, "stall");
  EXPECT_EQ(records[1].body, std::string("\x01\x02\x03", 3));
}

TEST(SubmitBackendStandIn, RefusesUnknownSwitches) {
  kvn::testing::submit_backend backend;
  EXPECT_FALSE(backend.set("metadata", "maybe"));
  EXPECT_FALSE(backend.set("upload", "status:abc"));
  EXPECT_FALSE(backend.set("colour", "red"));
  EXPECT_TRUE(backend.set("upload", "status:418"));
  EXPECT_THROW(kvn::testing::submit_backend({"--metadata", "maybe"}), std::runtime_error);
}

}  // namespace
}  // namespace kvn::net
