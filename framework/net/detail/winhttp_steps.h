// The steps that both WinHTTP transports share: the proxy decision and fallback,
// the session, connection and request, the proxy and settings of a request, the
// header and body framing, the response decoding and the certificate check.
// Every failure is a WinHttpException (or kvn::exceptions::error where noted).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "framework/net/http_message_handler.h"
#include "framework/net/http_request.h"
#include "framework/net/winhttp_exception.h"
#include "platform/http/winhttp.h"

namespace kvn::net::winhttp {

// An owned WinHTTP handle, closed on destruction.
class unique_handle {
 public:
  unique_handle() = default;
  explicit unique_handle(HINTERNET handle) : handle_(handle) {}
  ~unique_handle() { reset(); }
  unique_handle(unique_handle&& other) noexcept : handle_(other.release()) {}
  unique_handle& operator=(unique_handle&& other) noexcept;
  unique_handle(const unique_handle&) = delete;
  unique_handle& operator=(const unique_handle&) = delete;
  HINTERNET get() const { return handle_; }
  HINTERNET release() { return std::exchange(handle_, nullptr); }
  void reset(HINTERNET handle = nullptr);

 private:
  HINTERNET handle_ = nullptr;
};

// A handle slot that a cancellation callback may empty from another thread: each
// side takes the handle out with an atomic exchange before closing it, so a handle
// is closed once. Storing closes the previous handle.
class handle_slot {
 public:
  ~handle_slot() { close(); }
  void store(HINTERNET handle);
  HINTERNET get() const { return handle_.load(); }
  void close();

 private:
  std::atomic<HINTERNET> handle_{nullptr};
};

// What one Perform works with: its session, the owning copies of the handler's
// proxy, settings and certificate check, the connection slot and the time carried
// into "If-Unmodified-Since" and back out of "Last-Modified".
struct request_context {
  unique_handle session;
  std::shared_ptr<const ProxySettings> proxy;
  std::shared_ptr<HttpSettings> settings;
  std::shared_ptr<CertificateCheckFunction> certificate_check;
  handle_slot connection;
  std::int64_t time = 0;
};

// Step 1: whether the proxy machinery is used. SOCKS without Fallback throws
// kvn::exceptions::error "SOCKS proxy not supported for WinHttp message handler".
bool use_proxy(const ProxySettings& proxy);
// Step 3: the proxy address text; an unknown type with a name throws
// kvn::exceptions::error "unknown proxy type".
std::wstring proxy_address_text(const ProxySettings& proxy);
// Step 4.
DWORD access_type(const ProxySettings& proxy);
// Step 6, computed once per process.
bool tls12_available();
// Step 5: opens the context's session (flags 0 or WINHTTP_FLAG_ASYNC).
void open_session(request_context& context, DWORD flags);
// Step 7: connects and stores the handle in the context's slot.
void connect(request_context& context, const std::wstring& host, std::uint16_t port);
// Step 8.
unique_handle open_request(HINTERNET connection, const wchar_t* method, const Url& url);
// Step 9: the request's proxy and proxy credentials.
void apply_proxy(HINTERNET request, const ProxySettings& proxy, const std::wstring& url_text, bool proxy_used);
// Step 10: the request's settings; `extra_security_flags` are added to the
// security flags set there.
void apply_settings(HINTERNET request, const HttpSettings& settings, DWORD extra_security_flags = 0);
// Step 11.1.
void add_request_headers(HINTERNET request, const HttpHeaders& headers);
// Steps 11.2 to 11.4: body framing, "If-Unmodified-Since" (the context's time is
// consumed) and WinHttpSendRequest. A body size below -1 throws WinHttpException
// 87 before anything is sent.
void send_request(HINTERNET request, request_context& context, IInputStream* body);
// Step 13: writes the body through `write` (which must write the whole piece).
void write_body(IInputStream& body, const std::function<void(const void*, DWORD)>& write);
// Step 14.1: "address:port" of the peer, empty on any failure.
std::wstring remote_address(HINTERNET request);
// Step 14.2.
void read_status(HINTERNET request, HttpResult& result);
// Step 14.3: a text header, or nothing when it is absent.
bool query_text_header(HINTERNET request, DWORD level, std::wstring& out);
// Step 14.4: the response headers into `headers`, and "Last-Modified" into the
// context's time.
void read_response_headers(HINTERNET request, request_context& context, HttpHeaders& headers);
// Step 14.5: Reserve on the body stream with "Content-Length" when present.
void reserve_body(HINTERNET request, IOutputStream& body);
// Step 15: true when the check accepts the server.
bool certificate_accepted(HINTERNET request, const CertificateCheckFunction& check);

// "%a, %d %b %Y %H:%M:%S GMT" of seconds since 1970; empty when out of range.
std::string http_date(std::int64_t seconds);
// Seconds since 1970 of a UTC SYSTEMTIME.
std::int64_t seconds_since_1970(const SYSTEMTIME& time);

// Step 2 with the mend for streams that can't be rewound: runs `attempt(true)`
// and, when it throws a framework error while nothing of the request body was
// read, nothing of the response body was written and `response_received` says no
// response arrived, `attempt(false)`; otherwise the first failure stands (a
// request that was answered went out, and must not go out twice). Without a
// proxy, or without Fallback, one attempt.
// What one attempt reads and writes of the caller's request.
struct attempt_io {
  IOutputStream* response_body = nullptr;
  IInputStream* request_body = nullptr;
  const HttpHeaders* request_headers = nullptr;
  HttpHeaders* response_headers = nullptr;
  std::wstring* server_address = nullptr;
  kvn::tasklib::cancellation_ifc* cancellation = nullptr;
};

// The request's streams, headers, address and cancellation for one attempt; the
// bodies only where the method sends or reads one.
attempt_io attempt_io_of(HttpRequest& request, bool send_body, bool read_body);

HttpResult run_with_fallback(HttpRequest& request, const ProxySettings& proxy,
                             const std::function<HttpResult(bool use_proxy)>& attempt,
                             const std::function<bool()>& response_received);

}  // namespace kvn::net::winhttp
