#include "framework/net/http_message_handler.h"

#include <atomic>

#include "framework/core/dump_request.h"

namespace kvn::net {

namespace {

std::atomic<bool> missing_proxy_reported{false};

}  // namespace

HttpMessageHandler::HttpMessageHandler() : Settings(std::make_shared<HttpSettings>()) {}

std::shared_ptr<const ProxySettings> HttpMessageHandler::GetProxy() const {
  if (auto own = Proxy.load()) return own;
  if (auto global = GlobalProxy::Get()) return global;
  if (!missing_proxy_reported.exchange(true))
    kvn::exceptions::request_dump(1, "Global proxy is not initialised for this process, call http_proxy_loader");
  return DefaultProxySettings();
}

}  // namespace kvn::net
