#include "kestrox/globals.h"

#include <cstdarg>
#include <cstdio>

#include "framework/core/exceptions.h"
#include "framework/core/fatal.h"
#include "framework/core/singleton.h"
#include "framework/core/text_conversion.h"
#include "framework/instkit/halcyne_paths.h"
#include "framework/instkit/product_identity.h"
#include "framework/instkit/product_paths.h"
#include "framework/log/log.h"
#include "framework/settings/settings_interface.h"
#include "framework/system/files.h"
#include "framework/system/hardware_id.h"
#include "platform/files/paths.h"

namespace kvn::kestrox {

namespace {

constexpr auto where(int line) { return kvn::log::make_location("kestrox", "3A61C0D4", line); }

std::wstring join(const std::wstring& folder, const wchar_t* name) {
  if (folder.empty() || folder.back() == L'\\' || folder.back() == L'/') return folder + name;
  return folder + L'\\' + name;
}

}  // namespace

std::wstring ProductLogDirectory() {
  const auto& identity = kvn::product_info::get_product_identity();
  if (identity.product_type == kvn::product_info::product_unknown)
    throw kvn::exceptions::fatal(192, "Unable to determine legacy product enumeration from product identifier!");
  if (identity.product_type == kvn::product_info::product_halcyne)
    return join(kvn::product_info::get_product_halcyne_data_dir(identity.brand_id), L"Logs");
  return kvn::product_info::get_log_dir(kvn::product_info::get_current_product_data_dir());
}

Globals::Globals() {
  stateManager.oldStateMap = {{0, 3}, {1, 0}, {2, 2}, {3, 0}, {4, 4}, {5, 0}, {6, 6}};
}

Globals& Globals::Instance() {
  static kvn::lifetime::basic_singleton<Globals, kvn::lifetime::const_longevity_traits<301001>> globals;
  return globals.get();
}

void Globals::SetUp() {
  if (paths.empty()) {
    try {
      paths.push_back(ProductLogDirectory());
    } catch (const std::exception& e) {
      kvn::log::log_exception(where(__LINE__), e, L"Failed to retrieve data directory that was not provided through command-line");
    }
  }
  if (logPath.empty()) {
    try {
      logPath = ProductLogDirectory();
    } catch (const std::exception& e) {
      kvn::log::log_exception(where(__LINE__), e, L"Failed to retrieve data directory that was not provided through command-line");
    }
    if (logPath.empty() && !paths.empty()) logPath = paths.front();
  }
  if (programPath.empty()) {
    try {
      programPath = kvn::product_info::get_current_product_program_dir();
    } catch (const std::exception& e) {
      kvn::log::Write(4, where(__LINE__), e, "Failed to retrieve program directory that was not provided through command-line");
    }
  }
  if (persistentLogPath.empty()) {
    try {
      std::wstring folder = kvn::product_info::get_persistent_data_dir();
      if (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
      const auto cut = folder.find_last_of(L"\\/");
      persistentLogPath = cut == std::wstring::npos ? std::wstring() : folder.substr(0, cut);
    } catch (const std::exception& e) {
      kvn::log::Write(4, where(__LINE__), e, "Failed to retrieve persistent log directory from registry");
    }
  }
  if (configPath.empty()) configPath = join(programPath, L"Setup");
  if (product == -1) {
    kvn::settings::SettingsModuleInterface settings;
    if (settings.Load()) {
      if (auto* module = settings.Get()) {
        std::int32_t value = -1;
        if (module->GetPropertyOrDefault(L"rador://config/common/ProductId", value) == 0) product = value;
      }
    }
  }
  if (hardwareId.empty()) {
    hardwareId.assign(32, 0);
    if (const DWORD code = kvn::systools::GetHardwareId(nullptr, hardwareId.data()); code != 0)
      kvn::log::WriteFormatted(7, where(__LINE__), "GetHardwareId failed, code: {}", code);
  }
  if (version.empty()) {
    try {
      wchar_t own[MAX_PATH] = {};
      GetModuleFileNameW(nullptr, own, MAX_PATH);
      const auto v = kvn::files::get_file_version(own);
      if (v.major == 0 && v.minor == 0 && v.build == 0 && v.revision == 0)
        throw kvn::exceptions::error("Unable to get version information!");
      version = FormatString("%hu.%hu.%hu.%hu", v.major, v.minor, v.build, v.revision);
    } catch (const std::exception& e) {
      kvn::log::LogException(where(__LINE__), e);
      version = "0.0.0.0";
    }
  }
}

std::string FormatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string result;
  if (length >= 1) {
    result.resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(result.data(), result.size(), format, again);
    result.resize(static_cast<std::size_t>(length));
  }
  va_end(again);
  return result;
}

}  // namespace kvn::kestrox
