#include "framework/crashguard/crash_handler.h"

#include <cwctype>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/core/fatal.h"
#include "framework/core/nocase.h"
#include "framework/core/split.h"
#include "framework/crashguard/crash_settings.h"
#include "framework/crashguard/crashguard_module.h"
#include "framework/crashguard/detail/platform_calls.h"
#include "framework/crashguard/dump_service.h"
#include "framework/instkit/product_identity.h"
#include "framework/instkit/product_paths.h"
#include "framework/log/log.h"
#include "framework/system/process_list.h"
#include "framework/system/registry.h"
#include "framework/system/registry_errors.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/loader/module.h"
#include "platform/processes/process_creation.h"
#include "platform/system/environment.h"

namespace kvn::crashguard {

namespace {

constexpr auto here = [](int line) { return kvn::log::make_location("crashguard", "4AF4BFDF", line); };

void log_text(int level, int line, const std::string& text) {
  kvn::log::LogText(kvn::log::GetLogger(), level, here(line), text);
}

bool is_directory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The text after the last "\" or "/".
std::wstring file_name_part(const std::wstring& path) {
  const auto at = path.find_last_of(L"\\/");
  return at == std::wstring::npos ? path : path.substr(at + 1);
}

std::wstring directory_part(const std::wstring& path) {
  const auto at = path.find_last_of(L"\\/");
  return at == std::wstring::npos ? std::wstring() : path.substr(0, at);
}

constexpr const wchar_t* dumper_program = L"Dumpwright.exe";

}  // namespace

CrashHandler::CrashHandler(CrashGuardModule* owner) : owner_(owner) {
  wchar_t system_directory[path_chars] = {};
  const UINT length = GetSystemDirectoryW(system_directory, path_chars);
  if (length == 0 || length >= path_chars)
    throw kvn::exceptions::fatal(static_cast<int>(GetLastError()), "Could not retrieve system directory");
  const std::wstring dbghelp_path = std::wstring(system_directory, length) + L"\\dbghelp.dll";
  dbghelp_ = LoadLibraryW(dbghelp_path.c_str());
  if (dbghelp_ != nullptr)
    mini_dump_write_dump_ = reinterpret_cast<MiniDumpWriteDumpFn>(GetProcAddress(dbghelp_, "MiniDumpWriteDump"));
  if (mini_dump_write_dump_ == nullptr)
    kvn::log::WriteFormatted(7, kvn::log::make_location("crashguard", "4AF4BFDF", __LINE__),
                             "MiniDumpWriteDump initialization failed, error code {}", GetLastError());
  sample_ = detail::uuid_data1();
  try {
    if (kvn::systools::is_protected_process_light()) attribute_list_ = detail::make_protection_attribute_list();
  } catch (const std::exception&) {
  }
  if (HMODULE kernelbase = GetModuleHandleW(L"kernelbase.dll")) {
    if (FARPROC raise = GetProcAddress(kernelbase, "RaiseException")) {
      DWORD64 image_base = 0;
      raise_exception_entry_ = RtlLookupFunctionEntry(reinterpret_cast<DWORD64>(raise), &image_base, nullptr);
    }
  }
  global_.own_watcher = MakeProcessWatcher(*owner_);
}

CrashHandler::~CrashHandler() {
  if (global_.own_watcher != nullptr && global_.own_watcher->IsRunning()) global_.own_watcher->Stop();
  if (dbghelp_ != nullptr) FreeLibrary(dbghelp_);
  detail::free_protection_attribute_list(attribute_list_);
}

void CrashHandler::ReadFullDumpFraction() {
  auto& settings = crash_settings();
  std::optional<std::int32_t> value;
  if (!settings.IsMissing(L"diziv://settings/CrashGuard/FullDumpFraction"))
    value = settings.ReadInt(L"diziv://settings/CrashGuard/FullDumpFraction");
  else
    value = settings.ReadInt(L"rador://config/Common/FullDumpFraction");
  if (value) full_dump_fraction_ = *value;
}

std::int32_t CrashHandler::Install(const std::wstring& dump_directory, const std::wstring& dumper_path,
                                   std::uint32_t flags, std::int32_t dump_limit) {
  if (installed_) {
    log_text(5, __LINE__, "Attempting to install crashguard twice, ignored.");
    return install_result::already_installed;
  }
  installed_ = true;
  dump_directory_ = dump_directory;
  remaining_dumps_.store(dump_limit <= 0 ? 0x7FFFFFFF : dump_limit);
  dump_out_of_memory_ = (flags & DumpOutOfMemory) != 0;
  if (!is_directory(dump_directory)) {
    log_text(7, __LINE__,
             "Dump path '" + kvn::log::FormatMessage("{}", dump_directory) +
                 "' does not exist. Directory should be already created.");
    return install_result::no_dump_directory;
  }
  wchar_t executable[260] = {};
  const DWORD length = GetModuleFileNameW(nullptr, executable, 260);
  if (length == 0 || length >= 260) {
    kvn::log::WriteFormatted(7, here(__LINE__),
                             "Install failed: cannot get filename of current process due to error: {}",
                             GetLastError());
    return install_result::no_file_name;
  }
  const std::wstring executable_path(executable, length);
  const std::wstring executable_name = file_name_part(executable_path);
  SetDumperPath(dumper_path.empty() ? directory_part(executable_path) : dumper_path);
  detail::register_exit_handler(&detail::OnProcessExit);
  ReadFullDumpFraction();
  const std::wstring version_type = crash_settings().ReadString(L"rador://config/Common/VersionType", L"Release");
  if (version_type != L"Release") dump_out_of_memory_ = true;

  if ((flags & UnhandledExceptionFilter) != 0 && (flags & DumpService) != 0) {
    try {
      const auto& identity = kvn::product_info::get_product_identity();
      std::wstring brand = identity.brand;
      for (auto& c : brand) c = static_cast<wchar_t>(std::towlower(c));
      const std::wstring endpoint = L"[" + brand + L"Dumpwright" + L"64" + L"]";
      if (detail::BindDumpService(endpoint) == 0) {
        // The own top-level filter is installed while attached too: here the service's
        // end does not end the processes it debugs (as it would on Windows), and a
        // process that outlives its service must still leave dumps. The filter and the
        // dump-request branch stand aside only while the service really traces the
        // process (ServiceWatchesNow).
        detail::RegisterWithDumpService(attached_, dump_directory_, FullDumpForService());
        if (!attached_) detail::FreeDumpServiceBinding();  // nothing uses it unattached; the uninstall would never free it
      }
    } catch (const std::exception& e) {
      kvn::log::LogExceptionText(kvn::log::GetLogger(), 7, here(__LINE__), e, "CrashGuard Install: Cannot get brand");
    }
  }

  if ((flags & (ResourceMonitoring | GuiHangDetection)) != 0) {
    std::wstring exclusions = L"python.exe;pythonw.exe;";
    try {
      exclusions += kvn::registry::get_string(
          kvn::registry::key_vessel(HKEY_LOCAL_MACHINE, kvn::product_info::get_current_product_registry_subkey(),
                                    KEY_WOW64_64KEY),
          L"CrashGuardProcessWatcherExclusions");
    } catch (const kvn::registry::exceptions::key_not_exists&) {
    } catch (const std::exception& e) {
      kvn::log::LogExceptionText(kvn::log::GetLogger(), 7, here(__LINE__), e,
                                 "Failed to read CrashGuardProcessWatcherExclusions from registry");
    }
    for (const std::wstring& entry : kvn::split(exclusions, L";")) {
      if (!entry.empty() && kvn::strings::icompare(entry, executable_name) == 0) {
        flags &= ~static_cast<std::uint32_t>(ResourceMonitoring | GuiHangDetection);
        break;
      }
    }
  }

  std::int32_t result;
  if (!InstallHandlers(flags)) {
    log_text(7, __LINE__, "Failed to install crash hooks");
    result = install_result::hooks_failed;
  } else if (attached_) {
    log_text(2, __LINE__, "CrashGuard initialized successfully, external debugger attached");
    result = install_result::external_dumping;
  } else if (is_file(dumper_path_)) {
    log_text(2, __LINE__, "CrashGuard initialized successfully, external dumping enabled");
    result = install_result::external_dumping;
  } else {
    log_text(2, __LINE__, "CrashGuard initialized successfully, only internal dumping available");
    result = install_result::internal_dumping_only;
  }
  ReadFullDumpFraction();
  return result;
}

bool CrashHandler::ServiceWatchesNow() const { return attached_ && detail::DumpServiceTracesThisThread(); }

void CrashHandler::SetDumperPath(const std::wstring& path) {
  if (is_file(path)) {
    dumper_path_ = path;
    return;
  }
  std::wstring full = path;
  if (full.empty() || (full.back() != L'\\' && full.back() != L'/')) full += L'\\';
  full += dumper_program;
  if (!is_file(full))
    log_text(5, __LINE__, "Process dumper doesn't exist in path '" + kvn::log::FormatMessage("{}", path) + "'.");
  dumper_path_ = full;
}

bool CrashHandler::FullDumpForService() const {
  if (full_dump_fraction_ == 0) return false;
  std::int32_t divisor = full_dump_fraction_ / 16;
  if (divisor < 1) divisor = 1;
  return sample_ % divisor == 0;
}

void CrashHandler::DetachAndUnbind() {
  if (attached_) detail::DetachFromDumpService(attached_);
  detail::FreeDumpServiceBinding();
}

}  // namespace kvn::crashguard
