// The synchronous WinHTTP transport: each request is performed with blocking
// WinHTTP calls on the calling thread, in a session of its own.
#pragma once

#include "framework/net/http_message_handler.h"

namespace kvn::net {

class WinHttpSyncMessageHandler : public HttpMessageHandler {
 public:
  // Method 2 "GET", 3 "GET" without reading the body, 5 "POST", 6 "PUT"; another
  // method throws kvn::exceptions::error "...: Http request <n> is not
  // implemented". A request with a ServerAddress is connected to that address
  // while the certificate is checked against the URL's host (sent as "Host").
  // A pinning rejection throws CertificatePinningFailed before any body byte is
  // sent; the task's cancellation throws kvn::tasklib::canceled_exception.
  HttpResult Perform(HttpRequest& request, std::shared_ptr<void>& extra) override;
};

}  // namespace kvn::net
