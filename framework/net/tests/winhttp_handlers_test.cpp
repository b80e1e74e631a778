/*
 * Checks what callers and servers see of the two WinHTTP transports by sending real requests to
 * servers on the loopback address. Cases written with TEST_P run once for each transport: the
 * fixture picks the handler, trusts the server's CA and sets a direct connection, then the test
 * calls Perform and compares its result with the requests the backend recorded. Many cases are
 * about what must not happen, such as a second send after a failure or any byte sent to a rejected
 * server. The remaining tests cover connecting to a given address with the synchronous handler,
 * and call the proxy, date and error text functions without a server.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "framework/core/text_conversion.h"
#include "framework/net/detail/winhttp_steps.h"
#include "framework/net/winhttp_exception.h"
#include "framework/net/winhttp_message_handler.h"
#include "framework/net/winhttp_sync_message_handler.h"
#include "framework/tasklib/canceled_exception.h"
#include "framework/tasklib/cancellation.h"
#include "framework/tasklib/this_task_cancellation.h"
#include "platform/http/trust_store.h"
#include "testing/https_server.h"

namespace {

using kvn::net::ContainerOutputStream;
using kvn::net::ContainerRefInputStream;
using kvn::net::HttpHeaders;
using kvn::net::HttpRequest;
using kvn::net::HttpResult;
using kvn::net::IInputStream;
using kvn::net::ProxySettings;
using kvn::net::Url;
using kvn::net::WinHttpException;
using kvn::net::WinHttpSyncMessageHandler;
using kvn::testing::https_test_server;
using kvn::testing::loopback_connection;
using kvn::testing::received_request;

// Answers each request with 200 and a short body, recording what came in.
struct recording_backend {
  // Guards requests: serve runs on the server's side while the test thread is inside Perform or
  // reading the list.
  std::mutex lock;
  std::vector<received_request> requests;

  void serve(loopback_connection& connection) {
    received_request request;
    while (connection.read_request(request)) {
      {
        std::lock_guard guard(lock);
        // The request is recorded before the answer is written. Once Perform has returned a
        // status, taken() is therefore sure to contain that request, and tests need no extra
        // waiting.
        requests.push_back(request);
      }
      // The answer names the size of the body received, so "payload" comes back as "got 7" and a
      // request without a body as "got 0".
      const std::string body = "got " + std::to_string(request.body.size());
      connection.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nLast-Modified: Sun, 06 Nov 1994 12:00:00 GMT\r\nX-Test: a\r\nX-Test: b\r\n\r\n" + body);
    }
  }
  std::vector<received_request> taken() {
    std::lock_guard guard(lock);
    // Returns a copy made under the lock, so the caller can go through it while the server keeps
    // adding.
    return requests;
  }
};

// A body whose size is not known in advance.
class unsized_stream final : public IInputStream {
 public:
  explicit unsized_stream(std::string data) : data_(std::move(data)) {}
  // -1 announces an unknown length, which makes the transports send the body in chunks instead of
  // with a Content-Length.
  std::int64_t Size() override { return -1; }
  std::int64_t Read(void* buffer, std::int64_t length) override {
    // The last piece is cut to what is left. After that n is 0, and a read of 0 bytes is what
    // marks the end of the stream; an empty string ends at the first read.
    const auto n = std::min<std::int64_t>(length, static_cast<std::int64_t>(data_.size() - position_));
    std::memcpy(buffer, data_.data() + position_, static_cast<std::size_t>(n));
    position_ += static_cast<std::size_t>(n);
    return n;
  }

 private:
  std::string data_;
  std::size_t position_ = 0;
};

std::shared_ptr<ProxySettings> direct() { return std::make_shared<ProxySettings>(); }

std::shared_ptr<ProxySettings> http_proxy(std::uint16_t port) {
  auto p = std::make_shared<ProxySettings>();
  p->ProxyType = 2;
  p->ProxyName = L"127.0.0.1";
  p->Port = port;
  // Fallback allows a direct attempt when the proxy can't be used. Tests that expect a failure
  // clear it before storing the settings.
  p->Fallback = true;
  return p;
}

std::wstring url_text(const char* scheme, const char* host, std::uint16_t port, const char* path) {
  return kvn::to_wide(std::string(scheme) + "://" + host + ":" + std::to_string(port) + path);
}

// Both WinHTTP transports keep one contract; the cases run against each.
enum class transport { sync, async };

std::string transport_name(const ::testing::TestParamInfo<transport>& info) {
  return info.param == transport::sync ? "Sync" : "Async";
}

struct HandlerFixture : ::testing::TestWithParam<transport> {
  recording_backend backend;
  // The server's handler uses backend through this, so backend has to be declared first: members
  // are destroyed in reverse order, and the server must go before the object it calls into.
  https_test_server server{[this](loopback_connection& c) { backend.serve(c); }};
  // GetParam() can be used in a member initializer because the parameter is set before the fixture
  // is constructed. One branch is converted to the base pointer by hand, since the two shared_ptr
  // types have no common type of their own.
  std::shared_ptr<kvn::net::HttpMessageHandler> handler =
      GetParam() == transport::sync ? std::shared_ptr<kvn::net::HttpMessageHandler>(
                                          std::make_shared<WinHttpSyncMessageHandler>())
                                    : std::make_shared<kvn::net::WinHttpMessageHandler>();
  std::shared_ptr<void> extra;

  void SetUp() override {
    server.trust_in(kvn::platform::machine_ca_file());
    handler->Proxy.store(direct());
  }

  HttpRequest post(const std::string& body_text, std::shared_ptr<std::string>& keep) {
    // The body stream is built over this string, so the string is handed to the caller through
    // keep and outlives this function. A second call with the same keep releases the previous
    // string; callers finish with one request before they build the next.
    keep = std::make_shared<std::string>(body_text);
    HttpRequest request;
    request.Url = Url::Parse(url_text("https", "localhost", server.port(), "/V1/MD"));
    request.Method = kvn::net::Post;
    request.RequestBody = std::make_shared<ContainerRefInputStream<std::string>>(*keep);
    request.ResponseBody = std::make_shared<ContainerOutputStream<std::string>>();
    return request;
  }
};

std::string body_of(const HttpRequest& request) {
  // The unchecked cast needs a request whose ResponseBody is this exact stream type, so it is not
  // for requests without a body stream.
  return static_cast<ContainerOutputStream<std::string>&>(*request.ResponseBody).Get();
}

TEST_P(HandlerFixture, GetReturnsStatusHeadersBodyTimeAndTheConnectedAddress) {
  HttpRequest request;
  request.Url = Url::Parse(url_text("https", "localhost", server.port(), "/a?b=1"));
  request.Method = kvn::net::Get;
  request.ResponseHeaders = std::make_shared<HttpHeaders>();
  // An entry left from before the call, to show that Perform empties the map instead of adding to
  // it.
  request.ResponseHeaders->Add("Stale", "x");
  request.ResponseBody = std::make_shared<ContainerOutputStream<std::string>>();
  // Time works both ways: it goes out as If-Unmodified-Since and is afterwards filled from
  // Last-Modified. The backend's fixed date names this same second, so one number serves for both.
  request.Time = 784123200;  // Sun, 06 Nov 1994 12:00:00 GMT
  const HttpResult result = handler->Perform(request, extra);
  EXPECT_EQ(result.StatusCode, 200);
  EXPECT_EQ(result.Reason, "OK");
  EXPECT_EQ(body_of(request), "got 0");
  EXPECT_EQ(request.Time, 784123200) << "Last-Modified comes back as seconds of UTC";
  EXPECT_EQ(request.ServerAddress, L"127.0.0.1:" + std::to_wstring(server.port()));
  EXPECT_EQ(request.ResponseHeaders->count("Stale"), 0u);
  // The name is found regardless of case, and the two X-Test lines are joined by a comma without a
  // space, in the order received.
  EXPECT_EQ(request.ResponseHeaders->at("x-test"), "a,b");
  EXPECT_EQ(request.ResponseHeaders->count("HTTP/1.1 200 OK"), 1u) << "the status line is a name without value";
  const auto requests = backend.taken();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/a?b=1");
  EXPECT_EQ(requests[0].header("If-Unmodified-Since"), "Sun, 06 Nov 1994 12:00:00 GMT");
}

// Method 3 goes out as "GET" (synchronous) or "HEAD" (asynchronous), and its body
// is never read; method 2 without a body stream is "HEAD" for the asynchronous
// transport.
TEST_P(HandlerFixture, HeadMethodsAndTheBodyLeftUnread) {
  struct Case {
    std::int32_t method;
    bool with_body;
    const char* sync_verb;
    const char* async_verb;
  };
  const Case cases[] = {{kvn::net::Head, true, "GET", "HEAD"}, {kvn::net::Get, false, "GET", "HEAD"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    HttpRequest request;
    request.Url = Url::Parse(url_text("https", "localhost", server.port(), "/h"));
    request.Method = c.method;
    if (c.with_body) request.ResponseBody = std::make_shared<ContainerOutputStream<std::string>>();
    EXPECT_EQ(handler->Perform(request, extra).StatusCode, 200);
    // The backend writes "got 0" after either verb, so an empty stream shows that none of the
    // answer's body was handed over.
    if (c.with_body) { EXPECT_EQ(body_of(request), ""); }
  }
  const auto requests = backend.taken();
  ASSERT_EQ(requests.size(), 2u);
  // Requests and cases can be matched by index because each Perform finishes before the next one
  // starts.
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(requests[i].method, GetParam() == transport::sync ? cases[i].sync_verb : cases[i].async_verb) << i;
}

TEST_P(HandlerFixture, UnsizedBodyGoesChunkedWithout100Continue) {
  // 200000 bytes need several reads and chunks; the empty text has no data chunk at all.
  for (const std::string& text : {std::string(200000, 'z'), std::string()}) {
    HttpRequest request;
    request.Url = Url::Parse(url_text("https", "localhost", server.port(), "/up"));
    request.Method = kvn::net::Put;
    request.RequestBody = std::make_shared<unsized_stream>(text);
    request.ResponseBody = std::make_shared<ContainerOutputStream<std::string>>();
    EXPECT_EQ(handler->Perform(request, extra).StatusCode, 200);
    EXPECT_EQ(body_of(request), "got " + std::to_string(text.size()));
  }
  const auto requests = backend.taken();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_TRUE(r.chunked);
    EXPECT_EQ(r.header("Expect"), "");
  }
  EXPECT_EQ(requests[0].body, std::string(200000, 'z'));
  EXPECT_EQ(requests[1].raw_body, "0\r\n\r\n") << "an empty stream sends only the last chunk";
}

TEST_P(HandlerFixture, RefusedProxyWithFallbackRetriesDirectly) {
  // Nothing listens on this port, so the connection is refused before any of the body is read.
  // That is what makes the direct retry possible: the stream is still at its start and all 7 bytes
  // arrive.
  handler->Proxy.store(http_proxy(kvn::testing::unused_loopback_port()));
  std::shared_ptr<std::string> keep;
  HttpRequest request = post("payload", keep);
  const HttpResult result = handler->Perform(request, extra);
  EXPECT_EQ(result.StatusCode, 200);
  EXPECT_EQ(body_of(request), "got 7");
  ASSERT_EQ(backend.taken().size(), 1u);
  EXPECT_EQ(backend.taken()[0].body, "payload");
}

TEST_P(HandlerFixture, RefusedProxyWithoutFallbackFails) {
  auto proxy = http_proxy(kvn::testing::unused_loopback_port());
  proxy->Fallback = false;
  handler->Proxy.store(proxy);
  std::shared_ptr<std::string> keep;
  HttpRequest request = post("payload", keep);
  EXPECT_THROW(handler->Perform(request, extra), WinHttpException);
  // Not even a connection reached the server, so the direct route was never tried.
  EXPECT_EQ(server.connections(), 0);
}

TEST_P(HandlerFixture, FailureAfterTheBodyWentToTheProxyIsNotRetried) {
  // A proxy that takes the whole request and then resets the connection.
  std::atomic<int> proxied{0};
  https_test_server proxy_server(
      [&](loopback_connection& c) {
        received_request r;
        if (c.read_request(r)) ++proxied;
        c.reset();
      },
      {"127.0.0.1"}, false);
  handler->Proxy.store(http_proxy(proxy_server.port()));
  const std::string text(150000, 'b');
  std::shared_ptr<std::string> keep;
  HttpRequest request = post(text, keep);
  // Plain HTTP matters here: the proxy then receives the request with its body. For an https
  // address it would only be asked to open a tunnel and would never see the 150000 bytes.
  request.Url = Url::Parse(url_text("http", "127.0.0.1", server.port(), "/V1/MD"));
  EXPECT_THROW(handler->Perform(request, extra), WinHttpException);
  EXPECT_EQ(proxied.load(), 1);
  EXPECT_EQ(server.connections(), 0) << "the rest of a consumed body must not go out directly";
  EXPECT_EQ(body_of(request), "");
}

TEST_P(HandlerFixture, FailureAfterTheProxyAnsweredIsNotRetried) {
  // A proxy that forwards an empty request, answers it and then breaks off the
  // answer's body: the request went out, so it must not go out a second time.
  std::atomic<int> proxied{0};
  https_test_server proxy_server(
      [&](loopback_connection& c) {
        received_request r;
        if (!c.read_request(r)) return;
        ++proxied;
        // 100 bytes are promised and none follow, so the status arrives intact and the failure
        // comes only when the body is read.
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
      },
      {"127.0.0.1"}, false);
  handler->Proxy.store(http_proxy(proxy_server.port()));
  std::shared_ptr<std::string> keep;
  // With an empty body nothing is consumed from the stream, so a rule based on consumed bytes
  // alone would allow a retry. The request having gone out must be enough to forbid it.
  HttpRequest request = post("", keep);
  request.Url = Url::Parse(url_text("http", "127.0.0.1", server.port(), "/V1/MD"));
  EXPECT_THROW(handler->Perform(request, extra), WinHttpException);
  EXPECT_EQ(proxied.load(), 1);
  EXPECT_EQ(server.connections(), 0) << "an answered request was sent again directly";
}

TEST_P(HandlerFixture, PinningRejectionSendsNoByteOfTheBody) {
  std::atomic<int> checks{0};
  handler->CertificateCheck.store(std::make_shared<kvn::net::CertificateCheckFunction>([&](PCCERT_CONTEXT cert) {
    ++checks;
    EXPECT_NE(cert, nullptr);
    return false;
  }));
  std::shared_ptr<std::string> keep;
  HttpRequest request = post("secret body", keep);
  try {
    handler->Perform(request, extra);
    FAIL() << "no error";
  } catch (const kvn::net::CertificatePinningFailed& e) {
    EXPECT_EQ(e.code(), 12045);
    EXPECT_STREQ(e.what(), "Server certificate pinning failed.");
  }
  // Exactly one call: the check was asked, and its refusal did not lead to a new connection with a
  // second question.
  EXPECT_EQ(checks.load(), 1);
  EXPECT_TRUE(backend.taken().empty()) << "the server got no request";
}

TEST_P(HandlerFixture, PinningIsNotAskedForPlainHttp) {
  https_test_server plain([this](loopback_connection& c) { backend.serve(c); }, {"127.0.0.1"}, false);
  std::atomic<int> checks{0};
  handler->CertificateCheck.store(std::make_shared<kvn::net::CertificateCheckFunction>([&](PCCERT_CONTEXT) {
    ++checks;
    // The check would refuse any certificate, so the status 200 is possible only if its answer
    // plays no part for plain HTTP.
    return false;
  }));
  std::shared_ptr<std::string> keep;
  HttpRequest request = post("x", keep);
  request.Url = Url::Parse(url_text("http", "127.0.0.1", plain.port(), "/p"));
  EXPECT_EQ(handler->Perform(request, extra).StatusCode, 200);
  EXPECT_EQ(checks.load(), 0);
}

// The upload server is reached at an address from a reply; the certificate must
// still name the backend's host.
struct ServerAddressFixture : ::testing::Test {
  recording_backend backend;
  WinHttpSyncMessageHandler handler;
  std::shared_ptr<void> extra;
  void SetUp() override { handler.Proxy.store(direct()); }

  HttpResult upload(https_test_server& server) {
    server.trust_in(kvn::platform::machine_ca_file());
    HttpRequest request;
    // The host goes into the URL without being looked up: the connection uses ServerAddress below,
    // while the certificate is compared with this name.
    request.Url = Url::Parse(url_text("https", "backend.test", server.port(), ""));
    // Path is set after parsing to keep it without a leading slash. The server must receive it
    // exactly so, as "V1/PD/0aff".
    request.Url.Path = "V1/PD/0aff";
    request.Method = kvn::net::Post;
    request.RequestHeaders = std::make_shared<HttpHeaders>();
    request.RequestHeaders->Add("Host", "backend.test");
    request.RequestHeaders->Add("Content-Type", "application/octet-stream");
    static const std::string body = "upload";
    request.RequestBody = std::make_shared<ContainerRefInputStream<std::string>>(body);
    request.ServerAddress = L"127.0.0.1";
    HttpResult result = handler.Perform(request, extra);
    // The address goes in without a port and comes back with the URL's port added. This line is
    // reached only when Perform succeeds; a rejected certificate throws past it.
    EXPECT_EQ(request.ServerAddress, L"127.0.0.1:" + std::to_wstring(server.port()));
    return result;
  }
};

TEST_F(ServerAddressFixture, KeepsTheHostHeaderAndAcceptsTheBackendsCertificate) {
  https_test_server server([this](loopback_connection& c) { backend.serve(c); }, {"backend.test"});
  EXPECT_EQ(upload(server).StatusCode, 200);
  const auto requests = backend.taken();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "V1/PD/0aff");
  EXPECT_EQ(requests[0].header("Host"), "backend.test");
  EXPECT_EQ(requests[0].body, "upload");
}

TEST_F(ServerAddressFixture, RejectsACertificateThatDoesNotNameTheBackend) {
  // A certificate that is valid for the address but not for the backend's host.
  https_test_server server([this](loopback_connection& c) { backend.serve(c); }, {"other.test", "127.0.0.1"});
  try {
    upload(server);
    FAIL() << "a certificate of another host was accepted";
  } catch (const WinHttpException& e) {
    // 12175 is ERROR_WINHTTP_SECURE_FAILURE. The wrong name thus ends the request in the
    // handshake, before the payload is sent.
    EXPECT_EQ(e.WinHttpCode(), 12175u);
  }
  EXPECT_TRUE(backend.taken().empty()) << "the payload went to a server of another name";
}

TEST_P(HandlerFixture, RequestCancellationAndBadArgumentsSendNothing) {
  struct cancelled_source : kvn::tasklib::cancellation_base {};
  auto cancelled = std::make_shared<cancelled_source>();
  cancelled->cancel();
  std::shared_ptr<std::string> keep;
  HttpRequest request = post("x", keep);
  request.Cancellation = cancelled;
  try {
    handler->Perform(request, extra);
    FAIL() << "no error";
  } catch (const WinHttpException& e) {
    EXPECT_EQ(e.code(), 1223);
    EXPECT_EQ(std::string(e.what()).rfind("Aborted by cancellation callback WinHTTP error code: 1223.", 0), 0u)
        << e.what();
  }

  // The running task's cancellation, seen before anything is sent.
  cancelled_source task_scope;
  task_scope.cancel();
  // Perform runs on this same thread, so the source is pushed here. It has to be popped before
  // task_scope goes out of scope; EXPECT_THROW catches whatever Perform throws, so the pop is
  // always reached.
  kvn::tasklib::this_task_cancellation().push(&task_scope);
  HttpRequest in_task = post("x", keep);
  EXPECT_THROW(handler->Perform(in_task, extra), kvn::tasklib::canceled_exception);
  kvn::tasklib::this_task_cancellation().pop(&task_scope);

  HttpRequest other = post("x", keep);
  // The fixture's other tests use GET, HEAD, POST and PUT; 4 is a method neither transport
  // implements, and each reports it under its own function name.
  other.Method = 4;
  try {
    handler->Perform(other, extra);
    FAIL() << "no error";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_STREQ(e.what(), GetParam() == transport::sync
                               ? "kvn::net::winhttp_sync_message_handler::PerformByWinHttp: Http request 4 is "
                                 "not implemented"
                               : "kvn::net::`anonymous-namespace'::PerformByWinHttp: Http request 4 is not "
                                 "implemented");
  }

  auto settings = std::make_shared<kvn::net::HttpSettings>();
  settings->HttpVersion = 0x102;
  // Stored last because settings stay with the handler and would make every later request on it
  // fail.
  handler->Settings.store(settings);
  HttpRequest third = post("x", keep);
  try {
    handler->Perform(third, extra);
    FAIL() << "no error";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_STREQ(e.what(), "Unsupported HTTP version requested");
  }
  // One look at the end covers all four attempts, since none of them may reach the backend.
  EXPECT_TRUE(backend.taken().empty());
}

// A stream whose announced size is neither -1 nor a length.
class bad_size_stream final : public IInputStream {
 public:
  explicit bad_size_stream(std::int64_t size) : size_(size) {}
  std::int64_t Size() override { return size_; }
  // The stream does deliver four bytes once, so a transport that overlooked the bad size would
  // have something to send and the backend would record it.
  std::int64_t Read(void* buffer, std::int64_t length) override {
    if (length <= 0 || done_) return 0;
    std::memcpy(buffer, "data", 4);
    done_ = true;
    return 4;
  }

 private:
  std::int64_t size_;
  bool done_ = false;
};

TEST_P(HandlerFixture, NegativeBodySizeFailsBeforeSending) {
  // -2 lies right beside the permitted -1, and the minimum is the value whose negation overflows.
  // Testing for -1 alone would let both through.
  for (const std::int64_t size : {std::int64_t{-2}, std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(size);
    HttpRequest request;
    request.Url = Url::Parse(url_text("https", "localhost", server.port(), "/up"));
    request.Method = kvn::net::Post;
    request.RequestBody = std::make_shared<bad_size_stream>(size);
    request.ResponseBody = std::make_shared<ContainerOutputStream<std::string>>();
    try {
      handler->Perform(request, extra);
      FAIL() << "a body of size " << size << " was taken";
    } catch (const WinHttpException& e) {
      // 87 is the Win32 code ERROR_INVALID_PARAMETER.
      EXPECT_EQ(e.code(), 87);
    }
  }
  EXPECT_TRUE(backend.taken().empty()) << "no request with a made-up length went out";
}

// Without this line the TEST_P cases would not run. Each appears twice, with the transport as its
// ending, for example Transports/HandlerFixture.RefusedProxyWithoutFallbackFails/Sync.
INSTANTIATE_TEST_SUITE_P(Transports, HandlerFixture, ::testing::Values(transport::sync, transport::async),
                         transport_name);

TEST(WinHttpSteps, ProxyAddressTexts) {
  struct Case {
    int type;
    const wchar_t* name;
    std::uint16_t port;
    const wchar_t* text;
  };
  // Types 2 and 5 put a scheme before the name and add the port unless it is 0. Type 3 gives the
  // bare name and drops the port 1080. Types 0 and 1 and an empty name give an empty text.
  const Case cases[] = {
      {2, L"p", 8080, L"http://p:8080"}, {2, L"p", 0, L"http://p"},  {5, L"p", 3128, L"https://p:3128"},
      {3, L"s", 1080, L"s"},             {1, L"p", 8080, L""},       {0, L"p", 8080, L""},
      {2, L"", 8080, L""},
  };
  for (const auto& c : cases) {
    ProxySettings p;
    p.ProxyType = c.type;
    p.ProxyName = c.name;
    p.Port = c.port;
    EXPECT_EQ(kvn::net::winhttp::proxy_address_text(p), c.text) << c.type;
  }
  ProxySettings unknown;
  unknown.ProxyType = 9;
  unknown.ProxyName = L"p";
  // An unknown type throws even though a name is set, instead of giving the empty text that types
  // 0 and 1 give.
  EXPECT_THROW(kvn::net::winhttp::proxy_address_text(unknown), kvn::exceptions::error);
}

TEST(WinHttpSteps, SocksIsBypassedWithFallbackAndRejectedWithout) {
  ProxySettings socks;
  socks.ProxyType = 4;
  // Fallback is not set here, so this call relies on its being on by default; only after it is
  // cleared does the same type throw.
  EXPECT_FALSE(kvn::net::winhttp::use_proxy(socks));
  socks.Fallback = false;
  try {
    kvn::net::winhttp::use_proxy(socks);
    FAIL() << "no error";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_STREQ(e.what(), "SOCKS proxy not supported for WinHttp message handler");
  }
  ProxySettings none;
  EXPECT_FALSE(kvn::net::winhttp::use_proxy(none));
  // Automatic detection counts as using a proxy even though no proxy is named.
  none.AutomaticEnabled = true;
  EXPECT_TRUE(kvn::net::winhttp::use_proxy(none));
}

TEST(WinHttpSteps, HttpDateRoundTrip) {
  EXPECT_EQ(kvn::net::winhttp::http_date(784123200), "Sun, 06 Nov 1994 12:00:00 GMT");
  EXPECT_EQ(kvn::net::winhttp::http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // SYSTEMTIME lists year, month, day of the week, day, then the time, so the 0 is Sunday and the
  // 6 is the date. 784123200 is 9075 days of 86400 seconds plus 43200, which is noon.
  const SYSTEMTIME t{1994, 11, 0, 6, 12, 0, 0, 0};
  EXPECT_EQ(kvn::net::winhttp::seconds_since_1970(t), 784123200);
}

TEST(WinHttpExceptionTest, MessageCarriesTheCodeAndItsText) {
  const WinHttpException e("WinHttpSendRequest failed.", 12029);
  EXPECT_EQ(e.code(), 12029);
  // Only the start is compared, up to the opening quote, so the test doesn't depend on the
  // system's wording for 12029.
  EXPECT_EQ(std::string(e.what()).rfind("WinHttpSendRequest failed. WinHTTP error code: 12029. '", 0), 0u);
  EXPECT_STREQ(WinHttpException("", 0).what(), "WinHTTP failed.");
  // Win32 codes that reach the transports get the system's texts.
  EXPECT_STREQ(WinHttpException("x", 8).what(),
               "x WinHTTP error code: 8. 'Not enough memory resources are available to process this command.'");
  EXPECT_STREQ(WinHttpException("Aborted by cancellation callback", 1223).what(),
               "Aborted by cancellation callback WinHTTP error code: 1223. 'The operation was canceled by the user.'");
  // A code without a known text still gives a complete message with the number in it.
  EXPECT_STREQ(WinHttpException("x", 4242).what(), "x WinHTTP error code: 4242. 'Unknown error'");
}

}  // namespace
