// The proxy configuration of the HTTP client and the process-wide global proxy,
// shared by every image of the process through the process-local storage.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kvn::net {

struct ProxySettings {
  // 0 none, 1 Basic, 2 NTLM.
  std::int32_t Authorization = 0;
  // 0 no proxy, 1 system proxy, 2 HTTP proxy, 3 and 4 SOCKS, 5 HTTPS proxy.
  std::int32_t ProxyType = 0;
  // 0 leaves the port out of the proxy address.
  std::uint16_t Port = 8080;
  std::wstring ProxyName;
  std::wstring UserName;
  // The password in clear text; it is handed only to the transport's proxy
  // credentials and never logged.
  std::wstring UserPass;
  std::wstring ConfigUrl;
  // A request that fails through the proxy is repeated without it; a SOCKS proxy
  // is bypassed instead of rejected.
  bool Fallback = true;
  bool AutomaticEnabled = false;
};

// The process-wide proxy, kept in the process-local storage entry
// "kvn::net::GlobalProxy".
class GlobalProxy {
 public:
  // Stores `settings` under the storage lock; the previous value is released.
  // An empty pointer throws kvn::exceptions::error "Global proxy cannot be null."
  // and stores nothing.
  static void Set(std::shared_ptr<const ProxySettings> settings);
  // An owning copy of the stored value; empty when nothing was stored. An entry of
  // that name stored with another type throws std::bad_cast.
  static std::shared_ptr<const ProxySettings> Get();
};

// The process-wide default proxy (default-constructed), created on first need.
std::shared_ptr<const ProxySettings> DefaultProxySettings();

}  // namespace kvn::net
