// The asynchronous WinHTTP transport: every WinHTTP call returns at once, a status
// callback records what WinHTTP reports into a per-attempt state, and the calling
// thread waits on that state, looking at the request's and the task's cancellation
// at least twice a second. Perform still returns only with the whole response.
#pragma once

#include "framework/net/http_message_handler.h"

namespace kvn::net {

class WinHttpMessageHandler : public HttpMessageHandler {
 public:
  // Method 2 "GET" with a response body stream, else "HEAD"; 3 "HEAD"; 5 "POST";
  // 6 "PUT"; another method throws kvn::exceptions::error "...: Http request <n> is
  // not implemented". The request's ServerAddress is only an output here (the
  // connected peer). A pinning rejection throws CertificatePinningFailed before any
  // byte of the request is sent; the request's Cancellation throws WinHttpException
  // 1223 and the task's cancellation kvn::tasklib::canceled_exception, each within
  // about half a second.
  HttpResult Perform(HttpRequest& request, std::shared_ptr<void>& extra) override;
};

namespace detail {
// The texts of the set bits of a SECURE_FAILURE notification's flags, one per line.
std::string secure_failure_text(DWORD flags);
}  // namespace detail

}  // namespace kvn::net
