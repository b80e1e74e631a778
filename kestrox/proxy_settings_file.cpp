#include "kestrox/proxy_settings_file.h"

#include <gsl/narrow>

#include "framework/core/base64.h"
#include "framework/core/fatal.h"
#include "framework/core/text_conversion.h"
#include "framework/instkit/halcyne_paths.h"
#include "framework/instkit/product_paths.h"
#include "framework/system/ini_file.h"

namespace kvn::kestrox {

std::wstring ProxySettingsFilePath(const kvn::product_info::ProductIdentity& identity) {
  using namespace kvn::product_info;
  if (identity.product_type == product_unknown)
    throw kvn::exceptions::fatal(192, "Unable to determine legacy product enumeration from product identifier!");
  if (identity.product_type == product_main && !identity.halcyne_enabled)
    return get_current_product_program_dir() + L"\\Setup\\Proxy.ini";
  return get_proxy_ini_path(get_product_halcyne_data_dir(identity.brand_id));
}

std::shared_ptr<kvn::net::ProxySettings> ReadProxySettingsFile(const std::wstring& path) {
  auto settings = std::make_shared<kvn::net::ProxySettings>();
  kvn::ini::ini_file file;
  if (!file.load(path)) return settings;
  const kvn::ini::section& values = file.get_section(L"ProxySettings");
  settings->ProxyType = values.get_int(L"ProxyType", 0);
  settings->Authorization = values.get_int(L"Authorization", 0);
  settings->Port = gsl::narrow<std::uint16_t>(values.get_int(L"Port", 8080));
  settings->ProxyName = values.get_string(L"ProxyName", L"");
  settings->UserName = values.get_string(L"UserName", L"");
  const std::wstring encoded = values.get_string(L"UserPass", L"");
  const std::vector<std::uint8_t> password = kvn::base64_decode(encoded.data(), encoded.size());
  settings->UserPass = kvn::to_wide(std::string_view(reinterpret_cast<const char*>(password.data()), password.size()));
  settings->Fallback = values.get_int(L"Fallback", 1) != 0;
  settings->ConfigUrl = values.get_string(L"ConfigUrl", L"");
  settings->AutomaticEnabled = values.get_int(L"AutomaticEnabled", 0) != 0;
  return settings;
}

std::shared_ptr<kvn::net::ProxySettings> ReadProxySettings() {
  return ReadProxySettingsFile(ProxySettingsFilePath(kvn::product_info::get_product_identity()));
}

}  // namespace kvn::kestrox
