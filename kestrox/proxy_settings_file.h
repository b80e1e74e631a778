// The product's proxy configuration file ("Proxy.ini", section "ProxySettings").
#pragma once

#include <memory>
#include <string>

#include "framework/instkit/product_identity.h"
#include "framework/net/proxy_settings.h"

namespace kvn::kestrox {

// The file of the running product: "<program folder>\Setup\Proxy.ini" for the
// classic product outside the installer framework, else the installer framework's
// data folder's "settings\proxy.ini". Product type 6 throws kvn::exceptions::fatal
// 192 "Unable to determine legacy product enumeration from product identifier!".
std::wstring ProxySettingsFilePath(const kvn::product_info::ProductIdentity& identity);

// Reads the file at `path` into new settings: the defaults when the file can't be
// loaded, a missing key or a non-numeric number the key's default; the password
// is decoded from base64. A port outside 0 to 65535 throws gsl::narrowing_error.
std::shared_ptr<kvn::net::ProxySettings> ReadProxySettingsFile(const std::wstring& path);

// The running product's proxy settings (both of the above); never null.
std::shared_ptr<kvn::net::ProxySettings> ReadProxySettings();

}  // namespace kvn::kestrox
