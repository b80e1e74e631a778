// The abstract HTTP transport and the state every transport carries.
#pragma once

#include <functional>
#include <memory>

#include "framework/net/http_request.h"
#include "framework/net/http_settings.h"
#include "framework/net/proxy_settings.h"
#include "framework/tasklib/atomic_shared_ptr.h"
#include "platform/http/crypt32.h"

namespace kvn::net {

// Takes the server's certificate; false rejects the server.
using CertificateCheckFunction = std::function<bool(PCCERT_CONTEXT)>;

class HttpMessageHandler {
 public:
  // Fresh Settings; no own Proxy, no CertificateCheck.
  HttpMessageHandler();
  virtual ~HttpMessageHandler() = default;
  HttpMessageHandler(const HttpMessageHandler&) = delete;
  HttpMessageHandler& operator=(const HttpMessageHandler&) = delete;

  // Sends the request and returns when the whole response was received. Every HTTP
  // status is a result; failures are exceptions. `extra` is not read by the
  // WinHTTP handlers.
  virtual HttpResult Perform(HttpRequest& request, std::shared_ptr<void>& extra) = 0;

  // The handler's own proxy, else the global proxy; without either, the process's
  // default proxy (a direct connection), after one dump request per process.
  std::shared_ptr<const ProxySettings> GetProxy() const;

  kvn::tasklib::atomic_shared_ptr<const ProxySettings> Proxy;
  kvn::tasklib::atomic_shared_ptr<HttpSettings> Settings;
  kvn::tasklib::atomic_shared_ptr<CertificateCheckFunction> CertificateCheck;
};

}  // namespace kvn::net
