/*
 * Drives the WinHTTP calls against small HTTPS servers run inside the test process and checks both
 * what the caller gets back and what reached the server. Synchronous tests open a session,
 * connection and request with `open`, then let `sync_request` go through send, write, receive and
 * read until the first failing step. Asynchronous tests register a `recorder` as the request's
 * context and start a step only after the callback has reported the previous one. Servers note
 * requests from their own threads, so the tests take the backend's lock before they look at them.
 * A request closed inside a test must be cleared in its `handles`, which closes whatever is still
 * set.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/base/errors.h"
#include "platform/http/trust_store.h"
#include "platform/http/winhttp.h"
#include "platform/net/winsock.h"
#include "testing/https_server.h"

namespace {

using kvn::testing::https_test_server;
using kvn::testing::loopback_connection;
using kvn::testing::received_request;

// Answers every request of a connection: GET with "hello", POST/PUT with the body's
// length, and records what came in.
struct echo_backend {
  // Guards `requests`: the handler appends from the server's side while the test's thread is
  // running, and tests hold it while they inspect the list.
  std::mutex lock;
  std::vector<received_request> requests;

  // Loops until no further request can be read, so a connection that is kept open may carry
  // several. The "Last-Modified" and "X-Test" headers are there for the header queries of the
  // first test.
  void serve(loopback_connection& connection) {
    received_request request;
    while (connection.read_request(request)) {
      {
        // The request is recorded before its answer is written. Once a client has the response,
        // its request is therefore already in `requests`, and the tests need no extra wait. The
        // inner scope drops the lock before the network write.
        std::lock_guard guard(lock);
        requests.push_back(request);
      }
      // The answer reports the decoded body's length: a chunked "abc" and "defg" give "got 7", not
      // the number of bytes with the framing.
      std::string body = request.method == "GET" ? "hello" : "got " + std::to_string(request.body.size());
      connection.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nLast-Modified: Sun, 06 Nov 1994 12:00:00 GMT\r\nX-Test: a\r\n\r\n" + body);
    }
  }
};

// Owns the three handles of one exchange and closes them child first. A test that closes the
// request itself, or whose callback does, must set `request` to null, or the destructor would
// close the same handle a second time.
struct handles {
  HINTERNET session = nullptr, connection = nullptr, request = nullptr;
  ~handles() {
    if (request) WinHttpCloseHandle(request);
    if (connection) WinHttpCloseHandle(connection);
    if (session) WinHttpCloseHandle(session);
  }
};

// Results go through `h` because the ASSERT macros need a function that returns void. It also
// means that handles opened before a failing step are still closed by the caller's `handles`. A
// failed ASSERT leaves only this helper, not the test that called it.
void open(handles& h, DWORD session_flags, const wchar_t* host, std::uint16_t port, const wchar_t* verb,
          const wchar_t* object, bool secure = true) {
  h.session = WinHttpOpen(L"test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, session_flags);
  ASSERT_NE(h.session, nullptr);
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1 |
                    WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
  ASSERT_TRUE(WinHttpSetOption(h.session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols)));
  h.connection = WinHttpConnect(h.session, host, port, 0);
  ASSERT_NE(h.connection, nullptr);
  h.request = WinHttpOpenRequest(h.connection, verb, object, nullptr, WINHTTP_NO_REFERER,
                                 WINHTTP_DEFAULT_ACCEPT_TYPES,
                                 WINHTTP_FLAG_REFRESH | (secure ? WINHTTP_FLAG_SECURE : 0));
  ASSERT_NE(h.request, nullptr);
}

// Frames one chunk as the caller must send it: the length in hexadecimal, CR LF, the data, CR LF.
// "abc" becomes "3\r\nabc\r\n", and 100000 bytes start with "186a0". Empty data would give
// "0\r\n\r\n", which is the end marker of the whole body.
std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

// `error` 0 means the exchange went through to the end of the body. Otherwise `step` names the
// call that failed, which lets tests check where an error shows up as well as its code; `body`
// keeps what was read before it.
struct sync_result {
  DWORD error = 0;
  const char* step = "";
  DWORD status = 0;
  std::string body;
};

// One synchronous request; the body, when given, goes in the caller's own chunks.
sync_result sync_request(HINTERNET request, const std::vector<std::string>& chunks = {}, bool chunked = false) {
  sync_result r;
  auto fail = [&](const char* step) {
    // The error code is taken first, before another call on this thread could replace it.
    r.error = GetLastError();
    r.step = step;
    return r;
  };
  // Length -1 tells WinHTTP to measure the null-terminated header text itself; without headers the
  // length is 0. The empty "Expect:" keeps an "Expect: 100-continue" from being added, which would
  // make the client wait for an interim answer before sending the body.
  const wchar_t* extra = chunked ? L"Transfer-Encoding: chunked\r\nExpect:\r\n" : nullptr;
  if (!WinHttpSendRequest(request, extra, extra ? static_cast<DWORD>(-1) : 0, nullptr, 0, 0, 0))
    return fail("send");
  // The pieces are already framed, so the list has to end with "0\r\n\r\n" when `chunked` is set.
  // A write must report the whole piece as taken, framing included.
  for (const auto& piece : chunks) {
    DWORD written = 0;
    if (!WinHttpWriteData(request, piece.data(), static_cast<DWORD>(piece.size()), &written)) return fail("write");
    EXPECT_EQ(written, piece.size());
  }
  if (!WinHttpReceiveResponse(request, nullptr)) return fail("receive");
  DWORD size = sizeof(r.status);
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &r.status, &size,
                           nullptr))
    return fail("status");
  // Zero bytes available marks the end of the body and is the only successful way out of the loop.
  // The buffer is sized to what was announced, but only the `read` bytes are appended, as a read
  // may return fewer than asked for.
  for (;;) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request, &available)) return fail("available");
    if (available == 0) break;
    std::string piece(available, '\0');
    DWORD read = 0;
    if (!WinHttpReadData(request, piece.data(), available, &read)) return fail("read");
    r.body.append(piece, 0, read);
  }
  return r;
}

class WinHttpTest : public ::testing::Test {
 protected:
  // Declared before `server`, so it is destroyed after it: the server's handler uses `backend`
  // through `this` and must not outlive it.
  echo_backend backend;
  https_test_server server{[this](loopback_connection& c) { backend.serve(c); }};
  // Puts the server's CA where the machine's trust is read from. Without this, secure requests of
  // the fixture's tests would end in a certificate failure.
  void SetUp() override { server.trust_in(kvn::platform::machine_ca_file()); }
};

// The target holds "%20", "/./" and "%2F" so that cleaning up the path would show: removing the
// dot segment, for instance, would send "/a%20b/c" instead. The proxy variables point at a port
// where no proxy is expected, so a session that honoured them would fail to connect. They stay set
// for later tests in the same process.
TEST_F(WinHttpTest, SyncGetAndChunkedPostReachTheServerAsWritten) {
  // The host's proxy variables must not be used.
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  ::setenv("all_proxy", "http://127.0.0.1:1", 1);
  {
    handles h;
    open(h, 0, L"localhost", server.port(), L"GET", L"/a%20b/./c?q=1&r=%2F");
    sync_result r = sync_request(h.request);
    ASSERT_EQ(r.error, 0u) << r.step;
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "hello");

    // The server certificate as a context of its DER bytes.
    PCCERT_CONTEXT cert = nullptr;
    DWORD size = sizeof(cert);
    // The option hands over a certificate context that the caller has to free. The DER bytes
    // belong to that context, so they are compared before it is released.
    ASSERT_TRUE(WinHttpQueryOption(h.request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size));
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded),
              server.certificates().server_cert_der);
    CertFreeCertificateContext(cert);

    // The peer's address and port through the connection info.
    WINHTTP_CONNECTION_INFO info{};
    size = sizeof(info);
    ASSERT_TRUE(WinHttpQueryOption(h.request, WINHTTP_OPTION_CONNECTION_INFO, &info, &size));
    wchar_t text[1024];
    DWORD length = 1024;
    // The address size is given in bytes, but `length` counts characters. The text carries the
    // port as well, which is why one comparison covers both.
    ASSERT_EQ(WSAAddressToStringW(reinterpret_cast<sockaddr*>(&info.RemoteAddress), sizeof(info.RemoteAddress),
                                  nullptr, text, &length),
              0);
    EXPECT_EQ(std::wstring(text), L"127.0.0.1:" + std::to_wstring(server.port()));

    // Header queries: text, raw block, last-modified as a time, absent header.
    wchar_t value[64];
    // `size` is in bytes and is both input and output: each query overwrites it, so it is set
    // again before the next one. The name is asked for as "x-test" although the server sends
    // "X-Test", since header names match without regard to case.
    size = sizeof(value);
    ASSERT_TRUE(WinHttpQueryHeaders(h.request, WINHTTP_QUERY_CUSTOM, L"x-test", value, &size, nullptr));
    EXPECT_EQ(std::wstring(value), L"a");
    SYSTEMTIME modified{};
    size = sizeof(modified);
    ASSERT_TRUE(WinHttpQueryHeaders(h.request, WINHTTP_QUERY_LAST_MODIFIED | WINHTTP_QUERY_FLAG_SYSTEMTIME, nullptr,
                                    &modified, &size, nullptr));
    EXPECT_EQ(modified.wYear, 1994);
    EXPECT_EQ(modified.wHour, 12);
    // Four bytes can't hold the raw header block. The failing call leaves the size it needs in
    // `size`, in bytes, and that value then sizes the buffer for the second try, hence the
    // division by the width of a wchar_t.
    size = 4;
    EXPECT_FALSE(WinHttpQueryHeaders(h.request, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, value, &size, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::wstring raw(size / sizeof(wchar_t), L'\0');
    ASSERT_TRUE(WinHttpQueryHeaders(h.request, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, raw.data(), &size, nullptr));
    EXPECT_EQ(raw.rfind(L"HTTP/1.1 200 OK\r\n", 0), 0u);
    size = sizeof(value);
    EXPECT_FALSE(WinHttpQueryHeaders(h.request, WINHTTP_QUERY_CUSTOM, L"X-Absent", value, &size, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_HEADER_NOT_FOUND);
  }
  {
    handles h;
    open(h, 0, L"localhost", server.port(), L"POST", L"/upload");
    std::string big(100000, 'x');
    // The framed pieces decode to 6 + 100000 bytes, so the server must answer "got 100006". The
    // large chunk makes a single write far bigger than the others, and the end marker comes last.
    sync_result r = sync_request(h.request, {chunk("first "), chunk(big), "0\r\n\r\n"}, true);
    ASSERT_EQ(r.error, 0u) << r.step;
    EXPECT_EQ(r.body, "got " + std::to_string(6 + big.size()));
  }
  // Both exchanges are over and their handles closed here, so the two recorded requests are
  // complete and in the order they were sent.
  std::lock_guard guard(backend.lock);
  ASSERT_EQ(backend.requests.size(), 2u);
  EXPECT_EQ(backend.requests[0].method, "GET");
  EXPECT_EQ(backend.requests[0].target, "/a%20b/./c?q=1&r=%2F");
  EXPECT_EQ(backend.requests[1].method, "POST");
  EXPECT_TRUE(backend.requests[1].chunked);
  EXPECT_EQ(backend.requests[1].body, "first " + std::string(100000, 'x'));
  EXPECT_EQ(backend.requests[1].header("Expect"), "");
}

// The session's agent goes out as "User-Agent" with every request; a request's own
// "User-Agent" header replaces it, and a session without an agent sends none.
TEST_F(WinHttpTest, SessionAgentGoesWithEveryRequestUnlessTheRequestHasItsOwn) {
  // A new session is opened on each pass, giving the first two recorded requests; the blocks below
  // add the third and fourth, which the checks at the end rely on.
  for (int i = 0; i < 2; ++i) {
    handles h;
    open(h, 0, L"localhost", server.port(), L"GET", L"/agent");
    sync_result r = sync_request(h.request);
    ASSERT_EQ(r.error, 0u) << r.step;
  }
  {
    handles h;
    open(h, 0, L"localhost", server.port(), L"POST", L"/own");
    ASSERT_TRUE(WinHttpAddRequestHeaders(h.request, L"User-Agent: own agent\r\n", static_cast<DWORD>(-1),
                                         WINHTTP_ADDREQ_FLAG_ADD));
    sync_result r = sync_request(h.request);
    ASSERT_EQ(r.error, 0u) << r.step;
  }
  {
    handles h;
    // Opened by hand because `open` always names an agent; here the agent is null.
    h.session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    ASSERT_NE(h.session, nullptr);
    h.connection = WinHttpConnect(h.session, L"localhost", server.port(), 0);
    h.request = WinHttpOpenRequest(h.connection, L"GET", L"/none", nullptr, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
    ASSERT_NE(h.request, nullptr);
    sync_result r = sync_request(h.request);
    ASSERT_EQ(r.error, 0u) << r.step;
  }
  std::lock_guard guard(backend.lock);
  ASSERT_EQ(backend.requests.size(), 4u);
  EXPECT_EQ(backend.requests[0].header("User-Agent"), "test");
  EXPECT_EQ(backend.requests[1].header("User-Agent"), "test");
  EXPECT_EQ(backend.requests[2].header("User-Agent"), "own agent");
  // Counts the lines that start with "User-Agent:" (`rfind` from position 0 is a prefix test).
  // Looking up the header's value alone would not show whether the session's agent had been sent
  // next to the request's own.
  int agents = 0;
  for (const auto& line : backend.requests[2].header_lines) agents += line.rfind("User-Agent:", 0) == 0;
  EXPECT_EQ(agents, 1);
  for (const auto& line : backend.requests[3].header_lines) EXPECT_NE(line.rfind("User-Agent", 0), 0u) << line;
}

TEST_F(WinHttpTest, KnownSizeBodyAndEmptyChunkedBody) {
  {
    handles h;
    open(h, 0, L"127.0.0.1", server.port(), L"PUT", L"/put");
    // No body is passed along with the send, only the total of 10 bytes. The two writes of 5 bytes
    // must add up to exactly that, and the server must see it as "Content-Length: 10".
    ASSERT_TRUE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 10, 0));
    DWORD written = 0;
    ASSERT_TRUE(WinHttpWriteData(h.request, "01234", 5, &written));
    ASSERT_TRUE(WinHttpWriteData(h.request, "56789", 5, &written));
    ASSERT_TRUE(WinHttpReceiveResponse(h.request, nullptr));
  }
  {
    handles h;
    open(h, 0, L"127.0.0.1", server.port(), L"POST", L"/empty");
    sync_result r = sync_request(h.request, {"0\r\n\r\n"}, true);
    ASSERT_EQ(r.error, 0u) << r.step;
    EXPECT_EQ(r.body, "got 0");
  }
  std::lock_guard guard(backend.lock);
  ASSERT_EQ(backend.requests.size(), 2u);
  EXPECT_EQ(backend.requests[0].body, "0123456789");
  EXPECT_EQ(backend.requests[0].header("Content-Length"), "10");
  // The raw body shows that the caller's end marker went out once and unchanged; a second marker
  // added by the library would not be visible in the decoded, empty body.
  EXPECT_EQ(backend.requests[1].raw_body, "0\r\n\r\n");
}

// Records the status callbacks of one asynchronous request.
struct recorder {
  // Guards the fields that the callback fills. Tests read `count`, `error` and `secure_flags`
  // without it, which holds only because they first wait for the status that set them and start no
  // new operation in between.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<DWORD> statuses;
  WINHTTP_ASYNC_RESULT error{};
  DWORD secure_flags = 0;
  DWORD count = 0;

  // A static function, as the API takes a plain function pointer; the recorder is found again
  // through the context value. What `info` points at is copied here, since the test looks at it
  // only after the callback has returned.
  static void callback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* self = reinterpret_cast<recorder*>(context);
    std::lock_guard guard(self->lock);
    self->statuses.push_back(status);
    if (status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) self->error = *static_cast<WINHTTP_ASYNC_RESULT*>(info);
    if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE) self->secure_flags = *static_cast<DWORD*>(info);
    if (status == WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE || status == WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE)
      self->count = *static_cast<DWORD*>(info);
    // A finished read reports its byte count in `length`, with `info` being the buffer, unlike the
    // two statuses above, which point `info` at the count.
    if (status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE) self->count = length;
    self->changed.notify_all();
  }

  // Waits for `status` (or a request error, unless `through_errors`); true when `status` came.
  bool wait(DWORD status, bool through_errors = false) {
    std::unique_lock guard(lock);
    // The condition looks at statuses already recorded, so one that came before the wait is not
    // lost. For the same reason, callers must empty the list between operations, or an old status
    // would satisfy the next wait. A request error ends the wait at once instead of after the 10
    // seconds.
    const bool came = changed.wait_for(guard, std::chrono::seconds(10), [&] {
      for (DWORD s : statuses)
        if (s == status || (s == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR && !through_errors)) return true;
      return false;
    });
    if (!came) return false;
    // The wait may have ended because of an error, so the list is searched again for the status
    // itself. If both are present, the result is true.
    for (DWORD s : statuses)
      if (s == status) return true;
    return false;
  }

  // Empties only the statuses. `count` and `error` keep their values, and the read loops depend on
  // that when they use `count` after clearing.
  void clear() {
    std::lock_guard guard(lock);
    statuses.clear();
  }

  // Reading and emptying happen under one lock, so a status arriving in between can't be dropped;
  // it lands in the next batch.
  std::vector<DWORD> taken() {
    std::lock_guard guard(lock);
    auto out = statuses;
    statuses.clear();
    return out;
  }
};

// The context is set before the callback, so the callback can't run with a context that is not a
// recorder. A null return would be normal, meaning no earlier callback; failure has its own marker
// value. The recorder must outlive the request, which `close_async` sees to by waiting for the
// last notification.
void install(recorder& r, HINTERNET request) {
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&r);
  ASSERT_TRUE(WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context)));
  ASSERT_NE(WinHttpSetStatusCallback(request, &recorder::callback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0),
            WINHTTP_INVALID_STATUS_CALLBACK);
}

void close_async(recorder& r, HINTERNET& request) {
  ASSERT_TRUE(WinHttpCloseHandle(request));
  // Cleared through the reference, so that the `handles` destructor doesn't close it again.
  request = nullptr;
  // Waits through errors because a failed request may still have its REQUEST_ERROR in the list,
  // which would otherwise end the wait before HANDLE_CLOSING arrives.
  EXPECT_TRUE(r.wait(WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, true));
}

TEST_F(WinHttpTest, AsyncChunkedPostDeliversStatusesInOrderAndEndsWithHandleClosing) {
  handles h;
  open(h, WINHTTP_FLAG_ASYNC, L"localhost", server.port(), L"POST", L"/async?x");
  recorder r;
  install(r, h.request);
  ASSERT_TRUE(WinHttpSendRequest(h.request, L"Transfer-Encoding: chunked\r\nExpect:\r\n", static_cast<DWORD>(-1),
                                 nullptr, 0, 0, 0));
  ASSERT_TRUE(r.wait(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE));
  // The list is compared whole, so an additional, repeated or reordered status fails the test just
  // as an absent one does.
  EXPECT_EQ(r.taken(), (std::vector<DWORD>{
                           WINHTTP_CALLBACK_STATUS_RESOLVING_NAME, WINHTTP_CALLBACK_STATUS_NAME_RESOLVED,
                           WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER, WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER,
                           WINHTTP_CALLBACK_STATUS_SENDING_REQUEST, WINHTTP_CALLBACK_STATUS_REQUEST_SENT,
                           WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE}));
  for (const std::string& piece : {chunk("abc"), chunk("defg"), std::string("0\r\n\r\n")}) {
    // The count pointer is null because an asynchronous write reports its size through the
    // callback: 8 bytes for the framed "abc", 9 for "defg", 5 for the end marker. `piece` has to
    // stay alive until WRITE_COMPLETE, which the wait inside the loop ensures.
    ASSERT_TRUE(WinHttpWriteData(h.request, piece.data(), static_cast<DWORD>(piece.size()), nullptr));
    ASSERT_TRUE(r.wait(WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE));
    EXPECT_EQ(r.count, piece.size());
    EXPECT_EQ(r.taken(), (std::vector<DWORD>{WINHTTP_CALLBACK_STATUS_REQUEST_SENT,
                                             WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE}));
  }
  ASSERT_TRUE(WinHttpReceiveResponse(h.request, nullptr));
  ASSERT_TRUE(r.wait(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE));
  EXPECT_EQ(r.taken(), (std::vector<DWORD>{WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE,
                                           WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED,
                                           WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE}));
  std::string body;
  for (;;) {
    ASSERT_TRUE(WinHttpQueryDataAvailable(h.request, nullptr));
    ASSERT_TRUE(r.wait(WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE));
    // Cleared before the next operation starts, so its completion can't be wiped out. `count`
    // still holds the number reported with DATA_AVAILABLE.
    r.clear();
    const DWORD available = r.count;
    if (available == 0) break;
    std::string piece(available, '\0');
    // The library fills `piece` in the background; it must not be touched or destroyed before
    // READ_COMPLETE.
    ASSERT_TRUE(WinHttpReadData(h.request, piece.data(), available, nullptr));
    ASSERT_TRUE(r.wait(WINHTTP_CALLBACK_STATUS_READ_COMPLETE));
    r.clear();
    body.append(piece, 0, r.count);
  }
  EXPECT_EQ(body, "got 7");
  close_async(r, h.request);
  EXPECT_EQ(r.taken(), (std::vector<DWORD>{WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING}));
  std::lock_guard guard(backend.lock);
  ASSERT_EQ(backend.requests.size(), 1u);
  EXPECT_EQ(backend.requests[0].target, "/async?x");
  EXPECT_EQ(backend.requests[0].body, "abcdefg");
}

// Reads without asking for the available size first: the 64-byte buffer is larger than the body,
// and the read completes with the 5 bytes of "hello" instead of waiting for a full buffer.
TEST_F(WinHttpTest, AsyncGetReadsTheBody) {
  handles h;
  open(h, WINHTTP_FLAG_ASYNC, L"127.0.0.1", server.port(), L"GET", L"/");
  recorder r;
  install(r, h.request);
  ASSERT_TRUE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 0, 0));
  ASSERT_TRUE(r.wait(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE));
  ASSERT_TRUE(WinHttpReceiveResponse(h.request, nullptr));
  ASSERT_TRUE(r.wait(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE));
  char buffer[64] = {};
  ASSERT_TRUE(WinHttpReadData(h.request, buffer, sizeof(buffer), nullptr));
  ASSERT_TRUE(r.wait(WINHTTP_CALLBACK_STATUS_READ_COMPLETE));
  EXPECT_EQ(std::string(buffer, r.count), "hello");
  close_async(r, h.request);
}

// A server whose certificate names another host, or whose CA the machine does not trust.
TEST(WinHttpSecureFailure, WrongNameAndUnknownCaFailUnlessIgnored) {
  https_test_server other_name([](loopback_connection& c) {
    received_request request;
    if (c.read_request(request)) c.write("HTTP/1.1 204 No Content\r\n\r\n");
  }, {"other.invalid"});
  other_name.trust_in(kvn::platform::machine_ca_file());
  // This server's CA is deliberately not added to the machine's trust, which leaves the unknown CA
  // as the fault under test.
  https_test_server unknown_ca([](loopback_connection& c) {
    received_request request;
    if (c.read_request(request)) c.write("HTTP/1.1 204 No Content\r\n\r\n");
  });
  // `ignore` is the option that lifts the row's fault and `flag` the bit that the failure must
  // report. Each row is run three ways: synchronous, asynchronous, and with the fault ignored.
  struct Case {
    const char* name;
    std::uint16_t port;
    DWORD ignore;
    DWORD flag;
  } cases[] = {
      {"wrong name", other_name.port(), SECURITY_FLAG_IGNORE_CERT_CN_INVALID, WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID},
      {"unknown CA", unknown_ca.port(), SECURITY_FLAG_IGNORE_UNKNOWN_CA, WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      handles h;
      open(h, 0, L"127.0.0.1", c.port, L"GET", L"/");
      sync_result r = sync_request(h.request);
      EXPECT_EQ(r.error, ERROR_WINHTTP_SECURE_FAILURE);
      EXPECT_STREQ(r.step, "send");
    }
    {
      handles h;
      open(h, WINHTTP_FLAG_ASYNC, L"127.0.0.1", c.port, L"GET", L"/");
      recorder r;
      install(r, h.request);
      ASSERT_TRUE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 0, 0));
      // The send call itself succeeds; the handshake failure arrives as a request error, which
      // makes the wait return false early.
      EXPECT_FALSE(r.wait(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE));
      auto statuses = r.taken();
      ASSERT_EQ(statuses.size(), 2u);
      EXPECT_EQ(statuses[0], WINHTTP_CALLBACK_STATUS_SECURE_FAILURE);
      // Masked, so that other failure bits may be set alongside the expected one.
      EXPECT_EQ(r.secure_flags & c.flag, c.flag) << std::hex << r.secure_flags;
      EXPECT_EQ(r.error.dwResult, API_SEND_REQUEST);
      EXPECT_EQ(r.error.dwError, ERROR_WINHTTP_SECURE_FAILURE);
      close_async(r, h.request);
    }
    {
      handles h;
      open(h, 0, L"127.0.0.1", c.port, L"GET", L"/");
      DWORD flags = 0, size = sizeof(flags);
      ASSERT_TRUE(WinHttpQueryOption(h.request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, &size));
      // Added to the flags just read, so that options already set on the request are kept.
      flags |= c.ignore;
      ASSERT_TRUE(WinHttpSetOption(h.request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags)));
      sync_result r = sync_request(h.request);
      EXPECT_EQ(r.error, 0u) << r.step;
      EXPECT_EQ(r.status, 204u);
    }
  }
}

// A flag that ignores one certificate fault leaves the other checks on: an unknown CA
// is still refused when only the date or usage check is relaxed.
TEST(WinHttpSecureFailure, IgnoreFlagsRelaxOnlyWhatTheyName) {
  https_test_server unknown_ca([](loopback_connection& c) {
    received_request request;
    if (c.read_request(request)) c.write("HTTP/1.1 204 No Content\r\n\r\n");
  });
  https_test_server unknown_ca_other_name([](loopback_connection& c) {
    received_request request;
    if (c.read_request(request)) c.write("HTTP/1.1 204 No Content\r\n\r\n");
  }, {"other.invalid"});
  // The three chain faults together, without the name check. The last two rows differ only in that
  // name flag: without it the wrong name still fails, with it the request goes through.
  const DWORD all_chain = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                          SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
  struct Case {
    const char* name;
    std::uint16_t port;
    DWORD ignore;
    DWORD expected_error;
  } cases[] = {
      {"date", unknown_ca.port(), SECURITY_FLAG_IGNORE_CERT_DATE_INVALID, ERROR_WINHTTP_SECURE_FAILURE},
      {"usage", unknown_ca.port(), SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE, ERROR_WINHTTP_SECURE_FAILURE},
      {"name", unknown_ca.port(), SECURITY_FLAG_IGNORE_CERT_CN_INVALID, ERROR_WINHTTP_SECURE_FAILURE},
      {"date and usage", unknown_ca.port(),
       SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE, ERROR_WINHTTP_SECURE_FAILURE},
      {"unknown CA", unknown_ca.port(), SECURITY_FLAG_IGNORE_UNKNOWN_CA, 0},
      {"unknown CA, wrong name", unknown_ca_other_name.port(), SECURITY_FLAG_IGNORE_UNKNOWN_CA,
       ERROR_WINHTTP_SECURE_FAILURE},
      {"whole chain, wrong name", unknown_ca_other_name.port(), all_chain, ERROR_WINHTTP_SECURE_FAILURE},
      {"whole chain and name", unknown_ca_other_name.port(), all_chain | SECURITY_FLAG_IGNORE_CERT_CN_INVALID, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handles h;
    open(h, 0, L"127.0.0.1", c.port, L"GET", L"/");
    // Here the row's value replaces the request's flags as a whole, so nothing but the listed
    // checks is relaxed.
    DWORD flags = c.ignore;
    ASSERT_TRUE(WinHttpSetOption(h.request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags)));
    sync_result r = sync_request(h.request);
    EXPECT_EQ(r.error, c.expected_error) << r.step;
  }
}

// Line breaks or control characters in a verb, an object name or a header are refused
// before anything is sent: they would let a caller's text forge request lines.
TEST(WinHttpInvalidInput, LineBreaksInRequestPartsAreRefused) {
  // Counted on the server's side and read by the test, hence atomic. The requests are opened
  // without WINHTTP_FLAG_SECURE, so no certificate failure could hide text that got out.
  std::atomic<int> requests{0};
  https_test_server server([&](loopback_connection& c) {
    received_request request;
    while (c.read_request(request, 2000)) {
      ++requests;
      c.write("HTTP/1.1 204 No Content\r\n\r\n");
    }
  }, {"localhost", "127.0.0.1"}, false);
  HINTERNET session = WinHttpOpen(L"test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  ASSERT_NE(session, nullptr);
  HINTERNET connection = WinHttpConnect(session, L"127.0.0.1", server.port(), 0);
  ASSERT_NE(connection, nullptr);

  // Sent as it stands, the first row's object would spell two requests: "GET /a" with an
  // additional header and a blank line, then "GET /b".
  struct OpenCase {
    const char* name;
    const wchar_t* verb;
    const wchar_t* object;
  } open_cases[] = {
      {"CR LF in object", L"GET", L"/a HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /b"},
      {"LF in object", L"GET", L"/a\nX-Injected: 1"},
      {"CR LF in verb", L"GET / HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET", L"/"},
      {"space in verb", L"GET /x", L"/"},
  };
  for (const OpenCase& c : open_cases) {
    SCOPED_TRACE(c.name);
    HINTERNET request = WinHttpOpenRequest(connection, c.verb, c.object, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(request, nullptr);
    // Reached only if the open was wrongly accepted: the request is then sent, so the server's
    // count also shows whether it got through.
    if (request) {
      EXPECT_EQ(sync_request(request).error, 0u);
      WinHttpCloseHandle(request);
    } else {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
  }

  struct HeaderCase {
    const char* name;
    const wchar_t* header;
  } header_cases[] = {
      {"no colon", L"X-Injected"},
      {"space in name", L"X Injected: 1"},
      {"control in name", L"X\x01Injected: 1"},
      {"control in value", L"X-Injected: a\x01b"},
      {"empty name", L": 1"},
  };
  for (const HeaderCase& c : header_cases) {
    SCOPED_TRACE(c.name);
    HINTERNET request = WinHttpOpenRequest(connection, L"GET", L"/", nullptr, nullptr, nullptr, 0);
    ASSERT_NE(request, nullptr);
    // The same text is tried by both ways a header can enter a request, here and as the additional
    // headers of the send, since each has to refuse it by itself.
    EXPECT_FALSE(WinHttpAddRequestHeaders(request, c.header, static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(WinHttpSendRequest(request, c.header, static_cast<DWORD>(-1), nullptr, 0, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    WinHttpCloseHandle(request);
  }
  WinHttpCloseHandle(connection);
  WinHttpCloseHandle(session);
  EXPECT_EQ(requests.load(), 0);
}

// A connection to the unspecified address fails at the send with
// ERROR_WINHTTP_CANNOT_CONNECT, as on Windows, instead of reaching the local machine.
TEST_F(WinHttpTest, UnspecifiedAddressCannotBeConnected) {
  for (const wchar_t* host : {L"0.0.0.0", L"::", L"[::]"}) {
    SCOPED_TRACE(std::string(host, host + std::wcslen(host)));
    // Both modes must give the same code, but at different places: the synchronous send returns
    // it, while the asynchronous send succeeds and reports it through the callback.
    for (DWORD flags : {DWORD{0}, WINHTTP_FLAG_ASYNC}) {
      handles h;
      open(h, flags, host, server.port(), L"GET", L"/");
      if (flags == 0) {
        sync_result r = sync_request(h.request);
        EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_WINHTTP_CANNOT_CONNECT));
        EXPECT_STREQ(r.step, "send");
      } else {
        recorder r;
        install(r, h.request);
        ASSERT_TRUE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 0, 0));
        EXPECT_FALSE(r.wait(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE));
        EXPECT_EQ(r.error.dwError, static_cast<DWORD>(ERROR_WINHTTP_CANNOT_CONNECT));
        EXPECT_EQ(r.error.dwResult, static_cast<DWORD_PTR>(API_SEND_REQUEST));
        close_async(r, h.request);
      }
    }
  }
  // The port is that of a running server, so a connect that took the unspecified address for the
  // local machine would have been counted here.
  EXPECT_EQ(server.connections(), 0);
}

// An answer whose "Content-Length" headers disagree, or whose length can't be a
// length, fails the transfer (ERROR_WINHTTP_INVALID_SERVER_RESPONSE); the same length
// repeated is one length.
TEST(WinHttpContentLength, ConflictingOrOversizedLengthsFailTheTransfer) {
  // The body sent is the 5 bytes of "hello". 9223372036854775808 is 2^63, one more than a signed
  // 64-bit length can hold, so it tests the exact limit, while the longer number is far past it.
  struct Case {
    const char* name;
    const char* headers;
    DWORD error;
  } cases[] = {
      {"conflicting", "Content-Length: 5\r\nContent-Length: 7\r\n", ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
      {"conflicting list", "Content-Length: 5, 7\r\n", ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
      {"oversized", "Content-Length: 99999999999999999999999\r\n", ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
      {"beyond 63 bits", "Content-Length: 9223372036854775808\r\n", ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
      {"repeated", "Content-Length: 5\r\nContent-Length: 5\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied into the handler, which runs apart from this loop.
    const std::string headers = c.headers;
    https_test_server server([headers](loopback_connection& connection) {
      received_request request;
      if (!connection.read_request(request)) return;
      connection.write("HTTP/1.1 200 OK\r\n" + headers + "\r\nhello");
      // The connection is kept open after the body, so in the repeated case the client has to find
      // the end through the length 5 and not through the close.
      connection.wait_for_close(5000);
    });
    server.trust_in(kvn::platform::machine_ca_file());
    handles h;
    open(h, 0, L"127.0.0.1", server.port(), L"GET", L"/");
    sync_result r = sync_request(h.request);
    EXPECT_EQ(r.error, c.error) << r.step;
    if (c.error == 0) {
      EXPECT_EQ(r.body, "hello");
    }
  }
}

// Refused port, reset in the middle of the body, stalled server: WinHTTP's codes at
// the step where they happen, synchronously and asynchronously.
TEST(WinHttpConnectionFailures, GiveWinHttpCodes) {
  // Announces 100000 bytes but sends 7, then resets. The pause gives the client time to take the
  // headers and "partial" first; an immediate reset could discard them and move the failure to an
  // earlier step.
  https_test_server reset([](loopback_connection& c) {
    received_request request;
    if (!c.read_request(request)) return;
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.reset();
  });
  https_test_server stall([](loopback_connection& c) {
    received_request request;
    if (c.read_request(request)) c.wait_for_close(10000);
  });
  reset.trust_in(kvn::platform::machine_ca_file());
  stall.trust_in(kvn::platform::machine_ca_file());
  // `step` and `api` name the same point of failure for the two modes. Only the stalled row has a
  // short receive timeout, 300 ms, as it is the one that has to run into it.
  struct Case {
    const char* name;
    std::uint16_t port;
    DWORD error;
    const char* step;
    DWORD_PTR api;
    int receive_timeout;
  } cases[] = {
      {"refused", kvn::testing::unused_loopback_port(), ERROR_WINHTTP_CANNOT_CONNECT, "send", API_SEND_REQUEST, 10000},
      {"reset", reset.port(), ERROR_WINHTTP_CONNECTION_ERROR, "available", API_QUERY_DATA_AVAILABLE, 10000},
      {"stalled", stall.port(), ERROR_WINHTTP_TIMEOUT, "receive", API_RECEIVE_RESPONSE, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      handles h;
      open(h, 0, L"127.0.0.1", c.port, L"GET", L"/");
      ASSERT_TRUE(WinHttpSetTimeouts(h.request, 10000, 10000, 10000, c.receive_timeout));
      const auto start = std::chrono::steady_clock::now();
      sync_result r = sync_request(h.request);
      EXPECT_EQ(r.error, c.error);
      EXPECT_STREQ(r.step, c.step);
      // Bounds the time as well as the code: an exchange that disregarded the timeouts set above
      // and used the 30000 ms default of `transfer_settings` would be too slow.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    }
    {
      handles h;
      open(h, WINHTTP_FLAG_ASYNC, L"127.0.0.1", c.port, L"GET", L"/");
      ASSERT_TRUE(WinHttpSetTimeouts(h.request, 10000, 10000, 10000, c.receive_timeout));
      recorder r;
      install(r, h.request);
      ASSERT_TRUE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 0, 0));
      // Goes on until the row's own step fails: the refused port ends at this wait, the stalled
      // server at the headers, the reset inside the loop, possibly after "partial" has been
      // delivered.
      if (r.wait(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE)) {
        ASSERT_TRUE(WinHttpReceiveResponse(h.request, nullptr));
        if (r.wait(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE)) {
          // The limit keeps a body that never ends from hanging the test.
          for (int i = 0; i < 100; ++i) {
            // Clearing has to come before the call. Done afterwards, it could erase a completion
            // that had already arrived, and the wait would run to its timeout.
            r.clear();
            ASSERT_TRUE(WinHttpQueryDataAvailable(h.request, nullptr));
            if (!r.wait(WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE) || r.count == 0) break;
            std::string piece(r.count, '\0');
            r.clear();
            ASSERT_TRUE(WinHttpReadData(h.request, piece.data(), static_cast<DWORD>(piece.size()), nullptr));
            if (!r.wait(WINHTTP_CALLBACK_STATUS_READ_COMPLETE)) break;
          }
        }
      }
      EXPECT_EQ(r.error.dwError, c.error);
      EXPECT_EQ(r.error.dwResult, c.api);
      close_async(r, h.request);
    }
  }
}

TEST(WinHttpClose, ClosingTheRequestFromAnotherThreadEndsABlockedReceive) {
  https_test_server stall([](loopback_connection& c) {
    received_request request;
    if (c.read_request(request)) c.wait_for_close(10000);
  });
  stall.trust_in(kvn::platform::machine_ca_file());
  handles h;
  open(h, 0, L"127.0.0.1", stall.port(), L"GET", L"/");
  ASSERT_TRUE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 0, 0));
  // Both threads work with this copy, so the closing thread never touches `h`.
  HINTERNET request = h.request;
  std::thread closer([request] {
    // Gives the main thread time to be blocked in the receive before the handle is closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    WinHttpCloseHandle(request);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WinHttpReceiveResponse(request, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_OPERATION_CANCELLED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  closer.join();
  // Cleared after the join, as the other thread has closed the handle. The copy is then used once
  // more on purpose: a closed handle is reported as invalid, not as cancelled.
  h.request = nullptr;
  EXPECT_FALSE(WinHttpReceiveResponse(request, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(WinHttpCrackUrl, SplitsTheParts) {
  struct Case {
    const wchar_t* url;
    BOOL ok;
    const wchar_t* scheme;
    const wchar_t* host;
    INTERNET_PORT port;
    const wchar_t* path;
    const wchar_t* extra;
  } cases[] = {
      {L"https://example.test/", TRUE, L"https", L"example.test", 443, L"/", L""},
      {L"https://h:8443/p?q=1#frag", TRUE, L"https", L"h", 8443, L"/p", L"?q=1#frag"},
      {L"http://h:443", TRUE, L"http", L"h", 443, L"", L""},
      {L"http://user:pw@[::1]:81/x", TRUE, L"http", L"::1", 81, L"/x", L""},
      {L"ftp://h/", FALSE, nullptr, nullptr, 0, nullptr, nullptr},
      {L"no url", FALSE, nullptr, nullptr, 0, nullptr, nullptr},
      {L"http://:80/", FALSE, nullptr, nullptr, 0, nullptr, nullptr},
      {L"http://h:99999/", FALSE, nullptr, nullptr, 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::wstring(c.url).size());
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    // A null pointer with a non-zero length asks for a pointer into the URL itself and no copy.
    // The parts are therefore not null-terminated, and each string below is built with its length.
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = 1;
    ASSERT_EQ(WinHttpCrackUrl(c.url, 0, 0, &parts), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(std::wstring(parts.lpszScheme, parts.dwSchemeLength), c.scheme);
    EXPECT_EQ(std::wstring(parts.lpszHostName, parts.dwHostNameLength), c.host);
    EXPECT_EQ(parts.nPort, c.port);
    EXPECT_EQ(std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength), c.path);
    EXPECT_EQ(std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength), c.extra);
  }
}

TEST(WinHttpProxy, AutoConfigurationIsNotOffered) {
  WINHTTP_AUTOPROXY_OPTIONS options{};
  WINHTTP_PROXY_INFO info{};
  // Refused even with a null session and empty options, so the answer doesn't depend on how a
  // caller has set them up.
  EXPECT_FALSE(WinHttpGetProxyForUrl(nullptr, L"https://h/", &options, &info));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

}  // namespace

namespace {

// A callback that checks the server certificate when the request is about to go out,
// and on rejection unregisters itself and closes the request: nothing is sent and no
// HANDLE_CLOSING follows.
struct pinning_callback {
  // Atomic because the callback runs on a thread of the library while the test polls. This one
  // counts notifications that arrive after the rejection and must stay 0.
  std::atomic<int> after_rejection{0};
  std::atomic<bool> rejected{false};
  std::atomic<DWORD> certificate_size{0};

  static void callback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
    auto* self = reinterpret_cast<pinning_callback*>(context);
    if (self->rejected.load()) {
      self->after_rejection.fetch_add(1);
      return;
    }
    // At this point the handshake is done and the certificate can be queried, but no byte of the
    // request has been sent, so closing now still keeps it from the server.
    if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST) return;
    PCCERT_CONTEXT cert = nullptr;
    DWORD size = sizeof(cert);
    if (WinHttpQueryOption(handle, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) && cert) {
      self->certificate_size.store(cert->cbCertEncoded);
      CertFreeCertificateContext(cert);
    }
    // Set before the two calls below, so that a notification caused by either of them would
    // already be counted.
    self->rejected.store(true);
    // Unregistered before the close, since the close would otherwise deliver HANDLE_CLOSING to
    // this callback.
    WinHttpSetStatusCallback(handle, nullptr, 0, 0);
    WinHttpCloseHandle(handle);
  }
};

TEST_F(WinHttpTest, AsyncCallbackThatUnregistersAndClosesGetsNoFurtherNotification) {
  handles h;
  open(h, WINHTTP_FLAG_ASYNC, L"localhost", server.port(), L"GET", L"/pinned");
  pinning_callback pin;
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&pin);
  ASSERT_TRUE(WinHttpSetOption(h.request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context)));
  ASSERT_NE(WinHttpSetStatusCallback(h.request, &pinning_callback::callback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0),
            WINHTTP_INVALID_STATUS_CALLBACK);
  ASSERT_TRUE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 0, 0));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls because no final notification can be waited for: the callback has removed itself.
  while (!pin.rejected.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(pin.rejected.load());
  h.request = nullptr;  // closed by the callback
  // Leaves time for a late notification or a request that went out after all; without the pause
  // the checks below could pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(pin.after_rejection.load(), 0);
  EXPECT_EQ(pin.certificate_size.load(), server.certificates().server_cert_der.size());
  std::lock_guard guard(backend.lock);
  EXPECT_TRUE(backend.requests.empty());
}

}  // namespace

namespace {

// A secure request to an address with a "Host" header: connected to the address,
// the certificate checked against the named host unless the name check is off.
TEST(WinHttpAddressWithHost, CertificateIsCheckedAgainstTheHostHeader) {
  // `names` are those in the server's certificate. The second row includes the very address
  // connected to and still has to fail, because the name checked is the "backend.test" of the
  // "Host" header.
  struct Case {
    std::vector<std::string> names;
    bool ignore_name;
    DWORD error;
  };
  const Case cases[] = {
      {{"backend.test"}, false, 0},
      {{"other.test", "127.0.0.1"}, false, ERROR_WINHTTP_SECURE_FAILURE},
      {{"other.test"}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.front() + (c.ignore_name ? " (name check off)" : ""));
    // Declared before the server, whose handler holds a reference to it, and made anew for each
    // row so that the request counts start at zero.
    echo_backend backend;
    https_test_server server([&](loopback_connection& conn) { backend.serve(conn); }, c.names);
    server.trust_in(kvn::platform::machine_ca_file());
    handles h;
    open(h, 0, L"127.0.0.1", server.port(), L"GET", L"/x");
    ASSERT_TRUE(WinHttpAddRequestHeaders(h.request, L"Host: backend.test", static_cast<DWORD>(-1),
                                         WINHTTP_ADDREQ_FLAG_ADD));
    if (c.ignore_name) {
      DWORD flags = SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
      ASSERT_TRUE(WinHttpSetOption(h.request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags)));
    }
    const sync_result r = sync_request(h.request);
    EXPECT_EQ(r.error, c.error) << r.step;
    std::lock_guard guard(backend.lock);
    if (c.error != 0) {
      // The certificate is refused during the handshake, so the request, with its "Host" header,
      // must never have reached the server.
      EXPECT_TRUE(backend.requests.empty());
      continue;
    }
    ASSERT_EQ(backend.requests.size(), 1u);
    EXPECT_EQ(backend.requests[0].header("Host"), "backend.test");
  }
}

}  // namespace
