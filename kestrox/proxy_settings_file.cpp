#include "kestrox/proxy_settings_file.h"

#include <gsl/narrow>

#include <tuple>

#include "framework/core/base64.h"
#include "framework/core/fatal.h"
#include "framework/core/text_conversion.h"
#include "framework/instkit/halcyne_paths.h"
#include "framework/instkit/product_paths.h"
#include "framework/log/log.h"
#include "framework/system/ini_file.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/security/accounts.h"
#include "platform/security/file_security.h"
#include "platform/system/heap.h"

namespace kvn::kestrox {

namespace {

constexpr auto where(int line) { return kvn::log::make_location("kestrox", "5F0C2A91", line); }

// Rights that let an account change what the file says or who may change it.
constexpr ACCESS_MASK write_rights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// Whether `sid` is the local system account or the administrators group.
bool is_system_or_administrators(PSID sid) {
  const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  bool match = false;
  for (const auto& [count, first, second] : {std::tuple<BYTE, DWORD, DWORD>{1, SECURITY_LOCAL_SYSTEM_RID, 0},
                                             std::tuple<BYTE, DWORD, DWORD>{2, SECURITY_BUILTIN_DOMAIN_RID,
                                                                            DOMAIN_ALIAS_RID_ADMINS}}) {
    PSID known = nullptr;
    if (!AllocateAndInitializeSid(&nt, count, first, second, 0, 0, 0, 0, 0, 0, &known)) continue;
    match = match || EqualSid(sid, known);
    FreeSid(known);
  }
  return match;
}

}  // namespace

bool IsWritableByOtherAccounts(const std::wstring& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  // A missing DACL grants everybody everything.
  bool writable = dacl == nullptr;
  for (DWORD i = 0; !writable && i < dacl->AceCount; ++i) {
    LPVOID raw = nullptr;
    if (!GetAce(dacl, i, &raw)) break;
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || (ace->Mask & write_rights) == 0) continue;
    PSID sid = const_cast<DWORD*>(&ace->SidStart);
    if ((owner != nullptr && EqualSid(sid, owner)) || is_system_or_administrators(sid)) continue;
    writable = true;
  }
  LocalFree(descriptor);
  return writable;
}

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
  // The file holds the proxy password in a reversible form; other accounts that
  // may write it can also redirect every request through a proxy of theirs.
  if (IsWritableByOtherAccounts(path))
    kvn::log::LogFormatted<5>(where(__LINE__),
                              L"Proxy settings file '{}' can be written by other accounts than its owner, the "
                              L"administrators and the system",
                              path);
  const kvn::ini::section& values = file.get_section(L"ProxySettings");
  settings->ProxyType = values.get_int(L"ProxyType", 0);
  settings->Authorization = values.get_int(L"Authorization", 0);
  // Read over 64 bits so that a number beyond the 32-bit range is out of range
  // too, not a non-number that falls back to the default.
  std::int64_t port = values.get_int64(L"Port");
  if (GetLastError() != ERROR_SUCCESS) port = 8080;
  settings->Port = gsl::narrow<std::uint16_t>(port);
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
