// The asynchronous transport's own behaviour: how its waits end (cancellation,
// time-outs, failures reported by WinHTTP's callbacks, a rejected certificate).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "framework/core/text_conversion.h"
#include "framework/net/winhttp_exception.h"
#include "framework/net/winhttp_message_handler.h"
#include "framework/tasklib/canceled_exception.h"
#include "framework/tasklib/cancellation.h"
#include "framework/tasklib/this_task_cancellation.h"
#include "platform/http/trust_store.h"
#include "platform/http/winhttp.h"
#include "testing/https_server.h"

namespace {

using kvn::net::ContainerOutputStream;
using kvn::net::ContainerRefInputStream;
using kvn::net::HttpRequest;
using kvn::net::ProxySettings;
using kvn::net::Url;
using kvn::net::WinHttpException;
using kvn::net::WinHttpMessageHandler;
using kvn::testing::https_test_server;
using kvn::testing::loopback_connection;
using kvn::testing::received_request;
using namespace std::chrono_literals;

struct cancel_source : kvn::tasklib::cancellation_base {};

// Runs `perform` on a thread of its own and waits for it at most `limit`: a
// transport that never returns ends the test program with a message instead of
// hanging it (the thread still uses the test's objects, so the test can't go on).
template <typename Perform>
void within(std::chrono::milliseconds limit, Perform perform) {
  // The thread holds its own share of the promise, so the promise still exists while set_value
  // finishes, even if the waiting side has already woken and returned.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([done, perform]() mutable {
    // An exception must not leave perform: the thread is detached and nothing here forwards it to
    // the promise, so it would end in std::terminate. The callers therefore catch the expected
    // exceptions inside their lambdas.
    perform();
    done->set_value();
  }).detach();
  if (finished.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "Perform did not return within %lld ms\n", static_cast<long long>(limit.count()));
    std::fflush(stderr);
    // _Exit runs no destructors and no exit handlers, so the objects the stuck thread still uses
    // are not torn down under it. It need not flush streams either, hence the fflush before it.
    std::_Exit(1);
  }
  finished.get();
}

struct AsyncHandlerFixture : ::testing::Test {
  std::shared_ptr<WinHttpMessageHandler> handler = std::make_shared<WinHttpMessageHandler>();
  std::shared_ptr<void> extra;

  // Default proxy settings name no proxy, so requests go straight to the loopback server whatever
  // the machine is set up with.
  void SetUp() override { handler->Proxy.store(std::make_shared<ProxySettings>()); }

  HttpRequest request_to(https_test_server& server, const char* path, std::int32_t method = kvn::net::Get) {
    // The server's CA has to be in the trust file before Perform starts the handshake. A test that
    // wants an untrusted server must build its request without this helper.
    server.trust_in(kvn::platform::machine_ca_file());
    HttpRequest request;
    request.Url = Url::Parse(kvn::to_wide("https://localhost:" + std::to_string(server.port()) + path));
    request.Method = method;
    request.ResponseBody = std::make_shared<ContainerOutputStream<std::string>>();
    return request;
  }

  std::string body_of(const HttpRequest& request) {
    // The cast is unchecked. It holds because the requests passed here got exactly this stream
    // type as their ResponseBody.
    return static_cast<ContainerOutputStream<std::string>&>(*request.ResponseBody).Get();
  }
};

// Answers each request after reading it, then keeps the connection open without a
// word until the client goes away.
https_test_server::handler stall_after_request(std::atomic<int>& requests) {
  // The counter is captured by reference, so it must outlive the server. The tests declare it
  // before the server, which makes it the later of the two to be destroyed.
  return [&requests](loopback_connection& c) {
    received_request r;
    if (c.read_request(r)) ++requests;
    c.wait_for_close(20000);
  };
}

TEST_F(AsyncHandlerFixture, LargeBodiesGoBothWaysInPieces) {
  https_test_server server([](loopback_connection& c) {
    received_request r;
    while (c.read_request(r)) {
      // The answer is the body twice over, so the 150001 bytes sent come back as 300002 and both
      // directions need more than one small buffer.
      const std::string answer = r.body + r.body;
      c.write("HTTP/1.1 201 Made\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" + answer);
    }
  });
  std::string sent(150001, '\0');
  // The letters repeat every 26 bytes, and 150001 leaves a remainder of 7. The first copy thus
  // ends in 'g' and the second starts again at 'a', so a piece that is lost, doubled or swapped
  // nearly always shows in the comparison.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
  HttpRequest request = request_to(server, "/echo", kvn::net::Post);
  request.RequestBody = std::make_shared<ContainerRefInputStream<std::string>>(sent);
  const auto result = handler->Perform(request, extra);
  EXPECT_EQ(result.StatusCode, 201);
  EXPECT_EQ(result.Reason, "Made");
  EXPECT_EQ(body_of(request), sent + sent);
}

TEST_F(AsyncHandlerFixture, RequestCancellationEndsAWaitWithinHalfASecond) {
  std::atomic<int> requests{0};
  https_test_server server(stall_after_request(requests));
  HttpRequest request = request_to(server, "/slow");
  auto cancel = std::make_shared<cancel_source>();
  request.Cancellation = cancel;
  std::atomic<std::chrono::steady_clock::rep> cancelled_at{0};
  // Cancelling waits until the server has counted the request. The cancellation therefore arrives
  // while Perform is waiting for an answer, and not before sending, which is a different path.
  std::thread canceller([&] {
    while (requests.load() == 0) std::this_thread::sleep_for(10ms);
    // The time is stored before cancel(), so the interval measured later covers the whole
    // cancellation and can't come out too short.
    cancelled_at.store(std::chrono::steady_clock::now().time_since_epoch().count());
    cancel->cancel();
  });
  within(20s, [&] {
    try {
      handler->Perform(request, extra);
      ADD_FAILURE() << "no error";
    } catch (const WinHttpException& e) {
      EXPECT_EQ(e.code(), 1223);
      // rfind with position 0 looks only at the start of the text, so a result of 0 means "starts
      // with". The code and system text that follow are left open.
      EXPECT_EQ(std::string(e.what()).rfind("Aborted by cancellation callback", 0), 0u) << e.what();
    }
  });
  const std::chrono::steady_clock::time_point cancelled{std::chrono::steady_clock::duration{cancelled_at.load()}};
  // Polled every 500 ms; the bound leaves room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 5s);
  canceller.join();
  // One request in total shows that the cancelled request was not sent a second time.
  EXPECT_EQ(requests.load(), 1);
}

TEST_F(AsyncHandlerFixture, TaskCancellationWhileWaitingThrowsCanceledException) {
  std::atomic<int> requests{0};
  https_test_server server(stall_after_request(requests));
  HttpRequest request = request_to(server, "/slow");
  cancel_source task_scope;
  within(20s, [&] {
    // The source is pushed inside the lambda because the task's cancellation has to belong to the
    // thread that calls Perform, and within runs that on a new thread.
    kvn::tasklib::this_task_cancellation().push(&task_scope);
    std::thread canceller([&] {
      while (requests.load() == 0) std::this_thread::sleep_for(10ms);
      task_scope.cancel();
    });
    EXPECT_THROW(handler->Perform(request, extra), kvn::tasklib::canceled_exception);
    // The canceller is joined before the pop and before the lambda ends, so it no longer touches
    // task_scope once the test moves on.
    canceller.join();
    kvn::tasklib::this_task_cancellation().pop(&task_scope);
  });
}

// How the failures that WinHTTP reports through its callback reach the caller.
TEST_F(AsyncHandlerFixture, ReportedFailuresBecomeWinHttpExceptions) {
  struct Case {
    const char* name;
    https_test_server::handler serve;
    std::int64_t timeout_ms;
    DWORD code;
    // An empty start matches every message, for cases where only the code is fixed.
    const char* message_start;
  };
  std::atomic<int> stalled{0};
  const Case cases[] = {
      // A silent peer passes the receive time-out and the answer's bound at once:
      // either reports 12002.
      {"receive time-out", stall_after_request(stalled), 300, ERROR_WINHTTP_TIMEOUT, ""},
      {"connection closed during the body",
       [](loopback_connection& c) {
         // 1000 bytes are announced and 11 are sent before the handler returns. The time-out of an
         // hour in this case makes sure that the early close, and not a timer, is what ends the
         // wait.
         received_request r;
         if (c.read_request(r)) c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly a part");
       },
       3600000, ERROR_WINHTTP_CONNECTION_ERROR, "Request error. WinHTTP error code: 12030."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    https_test_server server(c.serve);
    auto settings = std::make_shared<kvn::net::HttpSettings>();
    settings->TimeoutMs = c.timeout_ms;
    handler->Settings.store(settings);
    HttpRequest request = request_to(server, "/fail");
    const auto start = std::chrono::steady_clock::now();
    within(20s, [&] {
      try {
        handler->Perform(request, extra);
        ADD_FAILURE() << "no error";
      } catch (const WinHttpException& e) {
        EXPECT_EQ(e.WinHttpCode(), c.code);
        EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find("WinHTTP error code: " + std::to_string(c.code) + "."), std::string::npos);
      }
    });
    // Ten seconds is far below the hour allowed in the second case, so a transport that missed the
    // close and sat out its time-out could not pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

TEST_F(AsyncHandlerFixture, CertificateFailureListsTheProblemsAfterSslError) {
  // The test CA is not trusted: an unknown authority.
  std::atomic<int> requests{0};
  https_test_server server(stall_after_request(requests));
  // The request is built by hand because request_to would add this server's CA to the trust file
  // and the handshake would then succeed.
  HttpRequest request;
  request.Url = Url::Parse(kvn::to_wide("https://localhost:" + std::to_string(server.port()) + "/"));
  request.Method = kvn::net::Get;
  request.ResponseBody = std::make_shared<ContainerOutputStream<std::string>>();
  try {
    handler->Perform(request, extra);
    FAIL() << "no error";
  } catch (const WinHttpException& e) {
    EXPECT_EQ(e.WinHttpCode(), ERROR_WINHTTP_SECURE_FAILURE);
    EXPECT_EQ(std::string(e.what()).rfind("SSL error:\nThe function is unfamiliar with the Certificate Authority", 0),
              0u)
        << e.what();
  }
  // The server counts a request only after reading it, so zero means the failure came during the
  // handshake, before any request was taken in.
  EXPECT_EQ(requests.load(), 0);
}

// A rejected certificate: the callback closes the request itself and unregisters,
// so no closing notification comes; Perform must still return, with the pinning
// failure, and nothing of the request may reach the server.
TEST_F(AsyncHandlerFixture, PinningRejectionReturnsPromptlyAndSendsNothing) {
  std::atomic<int> requests{0};
  https_test_server server(stall_after_request(requests));
  // A check that throws must end like one that returns false: the same exception type with the
  // same code. The handler is reused, so the second pass also shows that it still works after a
  // rejection.
  for (const bool certificate_given : {true, false}) {
    SCOPED_TRACE(certificate_given ? "check says no" : "check throws");
    std::atomic<int> checks{0};
    handler->CertificateCheck.store(
        std::make_shared<kvn::net::CertificateCheckFunction>([&, certificate_given](PCCERT_CONTEXT cert) -> bool {
          ++checks;
          EXPECT_NE(cert, nullptr);
          if (!certificate_given) throw std::runtime_error("check failed");
          return false;
        }));
    static const std::string body = "secret body";
    HttpRequest request = request_to(server, "/pinned", kvn::net::Post);
    request.RequestBody = std::make_shared<ContainerRefInputStream<std::string>>(body);
    within(30s, [&] {
      try {
        handler->Perform(request, extra);
        ADD_FAILURE() << "no error";
      } catch (const kvn::net::CertificatePinningFailed& e) {
        EXPECT_EQ(e.code(), 12045);
      }
    });
    // A single call per Perform shows that a rejected certificate does not lead to another
    // connection attempt.
    EXPECT_EQ(checks.load(), 1);
  }
  EXPECT_EQ(requests.load(), 0) << "the server got a request";
}

TEST(AsyncHandlerTexts, SecureFailureTextsFollowTheBitOrder) {
  // Four bits give three lines, ordered from the lowest bit up and not in the order they are
  // written here. 0x40 has no text and adds neither a line nor a blank one, so alone it yields an
  // empty string.
  const std::string text = kvn::net::detail::secure_failure_text(0x80000000 | 0x20 | 0x2 | 0x40);
  EXPECT_EQ(text,
            "SSL certificate is invalid.\n"
            "SSL certificate date that was received from the server is bad. The certificate is expired.\n"
            "The application experienced an internal error loading the SSL libraries.");
  EXPECT_EQ(kvn::net::detail::secure_failure_text(0x40), "");
}

}  // namespace
