#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/curl_wrapper.h"
#include "platform/http/trust_store.h"
#include "testing/https_server.h"

// The test's own definitions of two multi-handle calls, in front of libcurl's: they
// pass every call on, and let a test stop a stopper from another thread while the
// web request test reads the transfer's messages, noting whether the stopper's
// removal of the easy handle ran during that read.
namespace info_read_probe {
std::atomic<kvn::net_diag::test_stopper*> stopper{nullptr};
std::atomic<std::thread::id> reader{};
std::atomic<bool> reading{false};
std::atomic<bool> removed_while_reading{false};
std::thread stopping;
}  // namespace info_read_probe

extern "C" CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  using function = CURLMsg* (*)(CURLM*, int*);
  static const auto real = reinterpret_cast<function>(dlsym(RTLD_NEXT, "curl_multi_info_read"));
  namespace probe = info_read_probe;
  if (std::this_thread::get_id() == probe::reader.load()) {
    if (auto* stopper = probe::stopper.exchange(nullptr)) {
      probe::reading.store(true);
      probe::stopping = std::thread([stopper] { stopper->stop(); });
      // Time for the stopper's callback to remove the easy handle, unless the
      // multi-handle mutex keeps it waiting.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      probe::reading.store(false);
    }
  }
  return real(multi, msgs_in_queue);
}

extern "C" CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  using function = CURLMcode (*)(CURLM*, CURL*);
  static const auto real = reinterpret_cast<function>(dlsym(RTLD_NEXT, "curl_multi_remove_handle"));
  if (info_read_probe::reading.load()) info_read_probe::removed_while_reading.store(true);
  return real(multi, easy);
}

namespace {

using kvn::net_diag::curl_wrapper;
using kvn::net_diag::http_test_result;
using kvn::net_diag::test_stopper;
using kvn::testing::https_test_server;
using kvn::testing::loopback_connection;
using kvn::testing::received_request;
using namespace std::chrono_literals;

// SHA-1 of "hello" and of no bytes.
constexpr wchar_t kHelloSha1[] = L"aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d";
constexpr wchar_t kEmptySha1[] = L"da39a3ee5e6b4b0d3255bfef95601890afd80709";

// A server that records each request and answers with a status and a body.
class recording_server {
 public:
  explicit recording_server(int status = 200, std::string body = "hello",
                            std::vector<std::string> names = {"localhost", "127.0.0.1"}, bool trusted = true)
      : server_([this, status, body](loopback_connection& c) { serve(c, status, body); }, std::move(names)) {
    if (trusted) server_.trust_in(kvn::platform::machine_ca_file());
  }
  std::wstring url(const char* path = "/test") const {
    const std::string text = "https://127.0.0.1:" + std::to_string(server_.port()) + path;
    return std::wstring(text.begin(), text.end());
  }
  std::vector<received_request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve(loopback_connection& c, int status, const std::string& body) {
    received_request request;
    if (!c.read_request(request)) return;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    const std::string length = request.method == "HEAD" ? "0" : std::to_string(body.size());
    c.write("HTTP/1.1 " + std::to_string(status) + " Status\r\nConnection: close\r\nContent-Length: " + length +
            "\r\n\r\n" + (request.method == "HEAD" ? std::string() : body));
  }
  std::mutex mutex_;
  std::vector<received_request> requests_;
  https_test_server server_;
};

TEST(WebRequest, GetReportsStatusDigestAndIssuers) {
  recording_server server;
  curl_wrapper test(nullptr);
  test_stopper stopper;
  const http_test_result result =
      test.send_request(server.url(), L"GET", {{L"X-Probe", L"one"}, {L"X-Other", L"two"}}, L"", stopper);
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.http_status, 200);
  EXPECT_EQ(result.content_sha1, kHelloSha1);
  ASSERT_EQ(result.issuers.size(), 1u);
  EXPECT_NE(result.issuers.front().find(L"Loopback Test CA"), std::wstring::npos);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/test");
  EXPECT_EQ(requests[0].header("X-Probe"), "one");
  EXPECT_EQ(requests[0].header("X-Other"), "two");
}

TEST(WebRequest, MethodsAreRecognisedWithoutRegardToCase) {
  struct Case {
    const wchar_t* method;
    const char* sent;
    const wchar_t* body;
    const char* body_received;
  } cases[] = {
      {L"get", "GET", L"", ""},
      {L"Post", "POST", L"name=\u00e9t\u00e9", "name=\xc3\xa9t\xc3\xa9"},
      {L"POST", "POST", L"", ""},
      {L"HEAD", "HEAD", L"", ""},
      {L"PUT", "PUT", L"ignored", ""},  // a custom method sends no body
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    recording_server server;
    curl_wrapper test(nullptr);
    test_stopper stopper;
    const http_test_result result = test.send_request(server.url(), c.method, {}, c.body, stopper);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.http_status, 200);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.sent);
    EXPECT_EQ(requests[0].body, c.body_received);
  }
}

TEST(WebRequest, ErrorStatusAndEmptyBodyAreSuccessfulTransfers) {
  struct Case {
    int status;
    std::string body;
    const wchar_t* digest;
  } cases[] = {{404, "hello", kHelloSha1}, {200, "", kEmptySha1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    recording_server server(c.status, c.body);
    curl_wrapper test(nullptr);
    test_stopper stopper;
    const http_test_result result = test.send_request(server.url(), L"GET", {}, L"", stopper);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.http_status, c.status);
    EXPECT_EQ(result.content_sha1, c.digest);
  }
}

TEST(WebRequest, TransferFailuresAreCodesWithNothingElse) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    bool trusted;
    int code;
  } cases[] = {
      {"unknown CA", {"localhost", "127.0.0.1"}, false, 60},  // CURLE_PEER_FAILED_VERIFICATION
      {"wrong name", {"other.example"}, true, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recording_server server(200, "hello", c.names, c.trusted);
    curl_wrapper test(nullptr);
    test_stopper stopper;
    const http_test_result result = test.send_request(server.url(), L"GET", {}, L"", stopper);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.http_status, 0);
    EXPECT_TRUE(result.content_sha1.empty());
    EXPECT_TRUE(result.issuers.empty());
  }
  curl_wrapper test(nullptr);
  test_stopper stopper;
  const std::string refused = "http://127.0.0.1:" + std::to_string(kvn::testing::unused_loopback_port()) + "/";
  const http_test_result result = test.send_request(std::wstring(refused.begin(), refused.end()), L"GET", {}, L"", stopper);
  EXPECT_EQ(result.code, 7);  // CURLE_COULDNT_CONNECT
}

TEST(WebRequest, StopEndsAStalledTransferWith42) {
  std::promise<void> stalled;
  https_test_server server([&](loopback_connection& c) {
    received_request request;
    if (c.read_request(request)) {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
      stalled.set_value();
      c.wait_for_close(30000);
    }
  });
  server.trust_in(kvn::platform::machine_ca_file());
  curl_wrapper test(nullptr);
  test_stopper stopper;
  // Stopped once the transfer has stalled part-way through the body.
  std::chrono::steady_clock::time_point stopped_at;
  std::thread stopping([&, started = stalled.get_future()] {
    started.wait_for(30s);
    stopped_at = std::chrono::steady_clock::now();
    stopper.stop();
  });
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/stall";
  const http_test_result result = test.send_request(std::wstring(url.begin(), url.end()), L"GET", {}, L"", stopper);
  const auto ended_at = std::chrono::steady_clock::now();
  stopping.join();
  const auto took = ended_at - stopped_at;
  EXPECT_EQ(result.code, 42);
  EXPECT_EQ(result.http_status, 0);
  EXPECT_TRUE(result.content_sha1.empty());
  EXPECT_LT(took, 15s) << "the low-speed limit (15 s) must not be what ends it";
}

// The stopper's callback removes the easy handle from the multi handle under the
// multi-handle mutex; every call on the multi handle, the reading of the finished
// transfers' messages included, holds that mutex, so the removal never runs inside
// one of them.
TEST(WebRequest, StopNeverRemovesTheHandleDuringAReadOfMessages) {
  https_test_server server([&](loopback_connection& c) {
    received_request request;
    if (c.read_request(request)) {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
      c.wait_for_close(10000);
    }
  });
  server.trust_in(kvn::platform::machine_ca_file());
  curl_wrapper test(nullptr);
  test_stopper stopper;
  info_read_probe::removed_while_reading.store(false);
  info_read_probe::reader.store(std::this_thread::get_id());
  info_read_probe::stopper.store(&stopper);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/stall";
  const http_test_result result = test.send_request(std::wstring(url.begin(), url.end()), L"GET", {}, L"", stopper);
  info_read_probe::stopper.store(nullptr);
  info_read_probe::reader.store(std::thread::id{});
  ASSERT_TRUE(info_read_probe::stopping.joinable()) << "the messages were never read";
  info_read_probe::stopping.join();
  EXPECT_FALSE(info_read_probe::removed_while_reading.load())
      << "the stopper removed the easy handle while the messages were being read";
  EXPECT_EQ(result.code, 42);
}

}  // namespace
