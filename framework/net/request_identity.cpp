/*
 * Gathers the identity from the installation, the machine and the settings, then copies it into
 * the Identity message. The sources are asked one after the other, and an error code or a caught
 * exception from one does not stop the next. What could not be read keeps a fallback: an empty
 * text or 0, which FillIdentity leaves out, or -1 for the running version, which it sends.
 */
#include "framework/net/request_identity.h"

#include <cwchar>

#include "framework/core/text_conversion.h"
#include "framework/gpb/gpb.h"
#include "framework/instkit/installation_queries.h"
#include "framework/log/log.h"
#include "framework/net/vw_settings.h"
#include "framework/system/hardware_id.h"

namespace kvn::vw {

namespace {

constexpr log::Location where(std::int32_t line) { return log::make_location("vw", "5B1E0C42", line); }

const wchar_t* const account_uid_path = L"diziv://settings/Common/AccountUID";
const wchar_t* const version_type_path = L"rador://config/Common/VersionType";

// Reads one setting into a buffer; the text, or nothing (logged) on an error code.
bool read_setting(detail::settings_reader& reader, const wchar_t* path, std::wstring& text) {
  wchar_t buffer[detail::setting_buffer_chars] = {};
  const std::int32_t code = reader.ReadIntoBuffer(path, buffer);
  // On an error code `text` stays untouched, and the false result keeps the caller from using it.
  if (code != 0) {
    log::WriteFormatted(log::level::warning, where(__LINE__), "Couldn't get setting '{}', failed with error code {}",
                        to_narrow(path), code);
    return false;
  }
  // The buffer's last character is kept as the terminator, whatever the reader wrote.
  buffer[detail::setting_buffer_chars - 1] = L'\0';
  // The length runs to the first zero character, so the unused rest of the buffer does not get
  // into the text.
  text.assign(buffer, std::wcslen(buffer));
  return true;
}

// Shifting the unsigned value makes the result independent of the machine's byte order. 0x0A010010
// gives 10 00 01 0A and -1 gives FF FF FF FF; zero bytes count as characters, so the string always
// has length 4.
std::string le_bytes(std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                     static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
}

}  // namespace

IdentityInfo InitKorvaneIdentity(std::string guid) {
  IdentityInfo info;
  info.guid = std::move(guid);

  instkit::InstallationInfo installation;
  bool have_installation = false;
  // An exception is handled like a false result: edition stays 0 and a guid passed by the caller
  // is kept.
  try {
    have_installation = instkit::GetInstallationInfo(installation);
  } catch (const std::exception&) {
    have_installation = false;
  }
  if (!have_installation) {
    log::Write(log::level::warning, where(__LINE__), L"Couldn't get installation info.");
  } else {
    info.edition = installation.edition;
    if (info.guid.empty()) info.guid = to_narrow(installation.guid);
  }

  // The vector gets its full length first, because GetHardwareId receives only a pointer to write
  // through.
  info.hardwareId.assign(32, 0);
  if (const DWORD code = systools::GetHardwareId(nullptr, info.hardwareId.data()); code != 0)
    log::WriteFormatted(log::level::error, where(__LINE__), "GetHardwareId failed, code: {}", code);

  detail::settings_reader& reader = detail::settings();
  // When Load returns false, neither setting is read: accountUid stays empty and appType stays 0.
  if (reader.Load()) {
    std::wstring account;
    if (read_setting(reader, account_uid_path, account)) info.accountUid = to_narrow(account);
    std::wstring version_type;
    if (read_setting(reader, version_type_path, version_type)) {
      // The comparison is exact, including case: "beta" gives 0, not 1.
      if (version_type == L"Beta") info.appType = 1;
      else if (version_type == L"Internal") info.appType = 2;
      else info.appType = 0;
    }
    // This also runs after a failed read of the version type, then with appType 0 and an empty
    // text.
    log::WriteFormatted(log::level::info, where(__LINE__), "Setting appType to {} ('{}' was found in config.def)",
                        info.appType, to_narrow(version_type));
  }

  std::uint32_t running = 0;
  bool have_version = false;
  try {
    have_version = instkit::GetProgramVersion(nullptr, &running);
  } catch (const std::exception&) {
    have_version = false;
  }
  if (!have_version) {
    log::Write(log::level::warning, where(__LINE__), L"InitKorvaneIdentity was not able to get running program version");
    // Unlike 0, the value -1 passes the test in FillIdentity, so an unread version is sent as FF
    // FF FF FF.
    info.runningVersion = -1;
  } else {
    info.runningVersion = static_cast<std::int32_t>(running);
  }
  return info;
}

void FillIdentity(const IdentityInfo& info, Identity& message) {
  if (!info.guid.empty()) message.set_guid(info.guid);
  if (!info.accountUid.empty()) message.set_account_uid(info.accountUid);
  if (info.edition != 0) message.set_edition(le_bytes(info.edition));
  if (info.runningVersion != 0) message.set_running_version(le_bytes(info.runningVersion));
  if (!info.hardwareId.empty())
    message.set_hardware_id(std::string(info.hardwareId.begin(), info.hardwareId.end()));
}

}  // namespace kvn::vw
