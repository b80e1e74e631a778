#include "framework/crashguard/crashguard_module.h"

#include <atomic>
#include <cinttypes>
#include <cwchar>

#include "framework/core/at_exit_actions.h"
#include "framework/core/static_init.h"
#include "framework/crashguard/detail/process_state.h"
#include "framework/crashguard/dump_service.h"
#include "framework/log/log.h"
#include "platform/base/errors.h"
#include "platform/loader/module.h"
#include "platform/loader/ntdll.h"
#include "platform/processes/waitable_process.h"
#include "platform/sync/wait.h"
#include "platform/system/environment.h"
#include "platform/threads/thread.h"

namespace kvn::crashguard {

namespace {

constexpr auto here = [](int line) { return kvn::log::make_location("crashguard", "E0167CAE", line); };
constexpr DWORD marker_chars = 32;
// Longevity of the at-exit action that empties the holder of a module in a DLL.
constexpr unsigned holder_longevity = 201016;

// Never destroyed: in a program the module lives until the process ends.
std::shared_ptr<CrashGuardModule>& held() {
  static auto* module = new std::shared_ptr<CrashGuardModule>();
  return *module;
}
std::atomic<CrashGuardModule*> held_raw{nullptr};

void log_text(int level, int line, const std::string& text) {
  kvn::log::LogText(kvn::log::GetLogger(), level, here(line), text);
}

HMODULE own_image() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&own_image), &module);
  return module;
}

bool is_main_executable(HMODULE image) { return image == GetModuleHandleW(nullptr); }

std::string hex_base(HMODULE image) {
  return kvn::log::FormatMessage("{:X}h", reinterpret_cast<std::uintptr_t>(image));
}

// Reads the marker into `value`: the length read, 0 when absent (last error tells why).
DWORD read_marker(const std::wstring& name, std::wstring& value) {
  wchar_t buffer[marker_chars] = {};
  const DWORD read = GetEnvironmentVariableW(name.c_str(), buffer, marker_chars);
  value = read > 0 && read < marker_chars ? std::wstring(buffer, read) : std::wstring();
  return read;
}

DWORD crash_after_delay(LPVOID parameter) {
  const auto delay = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(parameter));
  kvn::log::WriteFormatted(5, kvn::log::make_location("crashguard", "68100187", __LINE__),
                           "User-initiated crash in {} ms", delay);
  Sleep(delay);
  if (CrashGuardModule* module = GlobalModuleHolder::Module()) module->CrashNow();
  return 0;
}

std::wstring manual_comment(const wchar_t* text) {
  return text == nullptr ? std::wstring(L"Cause: Manual dump") : std::wstring(L"Cause: Manual dump - ") + text;
}

// Creates the image's module and the process-wide state of the hooks.
struct crash_guard_initializer {
  crash_guard_initializer() {
    detail::InitializeProcessState();
    auto module = std::make_shared<CrashGuardModule>();
    held_raw.store(module.get());
    held() = std::move(module);
    if (!is_main_executable(own_image())) {
      kvn::lifetime::impl::at_exit_actions::add(kvn::lifetime::create_at_exit_action_node(
          holder_longevity, [] { GlobalModuleHolder::Exchange(nullptr); }));
    }
    kvn::static_init::record(kvn::static_init::order::crash_guard);
  }
};

crash_guard_initializer initializer __attribute__((init_priority(kvn::static_init::order::crash_guard)));

}  // namespace

std::wstring InstallMarkerName() {
  return L"CrashHandlerInstalled-" + std::to_wstring(GetCurrentProcessId());
}

CrashGuardModule* GlobalModuleHolder::Module() noexcept { return held_raw.load(); }

std::shared_ptr<CrashGuardModule> GlobalModuleHolder::Shared() noexcept { return std::atomic_load(&held()); }

ICrashGuardModule& GlobalModuleHolder::Get() { return *held_raw.load(); }

std::shared_ptr<CrashGuardModule> GlobalModuleHolder::Exchange(std::shared_ptr<CrashGuardModule> module) noexcept {
  held_raw.store(module.get());
  return std::atomic_exchange(&held(), std::move(module));
}

CrashGuardModule::CrashGuardModule(HMODULE image_base)
    : handler_(this), image_base_(image_base != nullptr ? image_base : own_image()) {
  marker_value_ = std::to_wstring(static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(image_base_)));
}

CrashGuardModule::~CrashGuardModule() {
  if (install_count_ > 0) UninstallCore();
}

std::int32_t CrashGuardModule::Install(const std::wstring& dump_directory, std::uint32_t flags,
                                       std::int32_t dump_limit) {
  return InstallWithDumper(dump_directory, std::wstring(), flags, dump_limit);
}

std::int32_t CrashGuardModule::InstallWithDumper(const std::wstring& dump_directory, const std::wstring& dumper_path,
                                                 std::uint32_t flags, std::int32_t dump_limit) {
  if (RtlDllShutdownInProgress()) return install_result::no_file_name;
  const std::wstring name = InstallMarkerName();
  std::wstring value;
  if (read_marker(name, value) == 0) {
    if (GetLastError() != ERROR_ENVVAR_NOT_FOUND)
      log_text(7, __LINE__, "Could not access environment variables, crash handler will be installed anyway.");
    const std::int32_t result = handler_.Install(dump_directory, dumper_path, flags, dump_limit);
    if (result == install_result::external_dumping || result == install_result::internal_dumping_only) {
      if (!is_main_executable(image_base_))
        log_text(5, __LINE__,
                 "Installing crashguard from DLL instead of executable. Crashes in global destruction cannot be "
                 "handled.");
      ++install_count_;
      SetEnvironmentVariableW(name.c_str(), marker_value_.c_str());
      log_text(2, __LINE__, "Crash handler installed successfully process-wide from module " + hex_base(image_base_));
    }
    return result;
  }
  const std::int32_t previous = install_count_++;
  if (previous > 0) {
    log_text(2, __LINE__, "Crash handler installed multiple times from this binary, ignoring additional install request");
    return install_result::already_installed;
  }
  log_text(2, __LINE__, "Crash handler is already resident in this process. Enabling only manual dumping from this binary.");
  const std::int32_t result = handler_.Install(dump_directory, dumper_path, 0, dump_limit);
  return result == install_result::external_dumping || result == install_result::internal_dumping_only
             ? install_result::already_installed
             : result;
}

bool CrashGuardModule::Uninstall() {
  if (RtlDllShutdownInProgress()) return false;
  if (--install_count_ != 0) return true;
  std::wstring value;
  if (read_marker(InstallMarkerName(), value) == 0) {
    const DWORD error = GetLastError();
    if (error == ERROR_ENVVAR_NOT_FOUND) {
      log_text(7, __LINE__, "Calling Uninstall when crash handler is not installed.");
      return false;
    }
    log_text(7, __LINE__, "Uninstall failed to read from environment block. Error: " + std::to_string(error));
    value.clear();
  }
  if (value != marker_value_) {
    log_text(4, __LINE__,
             "Uninstall from module " + kvn::log::FormatMessage("{}", marker_value_) +
                 " ignored since CrashHandler was installed by module " + kvn::log::FormatMessage("{}", value));
    return true;
  }
  return UninstallCore();
}

bool CrashGuardModule::UninstallCore() {
  install_count_ = 0;
  if (!handler_.IsInstalled()) {
    log_text(7, __LINE__, "CrashGuard uninstallation failed.");
    return false;
  }
  handler_.ClearInstalled();
  if (!handler_.UninstallHandlers()) {
    kvn::log::LogText(kvn::log::GetLogger(), 7, kvn::log::make_location("crashguard", "4AF4BFDF", __LINE__),
                      "Failed to uninstall crash hooks");
    log_text(7, __LINE__, "CrashGuard uninstallation failed.");
    return false;
  }
  handler_.DetachAndUnbind();
  SetEnvironmentVariableW(InstallMarkerName().c_str(), nullptr);
  log_text(2, __LINE__, "CrashGuard uninstalled successfully");
  return true;
}

bool CrashGuardModule::IsInstalled() { return handler_.IsInstalled(); }

bool CrashGuardModule::SetDumpDirectory(const std::wstring& directory) {
  handler_.SetDumpDirectory(directory);
  return detail::UpdateDumpService(handler_.IsAttached(), directory, handler_.FullDumpForService());
}

void CrashGuardModule::SetDumperPath(const std::wstring& path) { handler_.SetDumperPath(path); }

std::int32_t CrashGuardModule::SetFullDumpFraction(std::int32_t fraction) {
  const std::int32_t previous = handler_.ExchangeFullDumpFraction(fraction);
  detail::UpdateDumpService(handler_.IsAttached(), handler_.DumpDirectory(), handler_.FullDumpForService());
  return previous;
}

std::unique_ptr<CrashGuardCallback> CrashGuardModule::ConnectDumpCallback(std::function<void()> callback) {
  return std::make_unique<CrashGuardCallback>(dump_written_.connect(std::move(callback)));
}

std::unique_ptr<CrashGuardCallback> CrashGuardModule::ConnectDumpCallback2(std::function<void()> callback) {
  return std::make_unique<CrashGuardCallback>(crash_dump_.connect(std::move(callback)));
}

std::int32_t CrashGuardModule::ManualDump(EXCEPTION_POINTERS* pointers, const wchar_t* file_name,
                                          const wchar_t* comment, DWORD process_id, bool force) {
  const std::wstring text = manual_comment(comment);
  return handler_.DumpInProcess(pointers, file_name, text.c_str(), Manual | (force ? Forced : 0),
                                process_id == 0 ? GetCurrentProcessId() : process_id);
}

std::int32_t CrashGuardModule::ManualDumpExternal(EXCEPTION_POINTERS* pointers, const wchar_t* file_name,
                                                  const wchar_t* comment, const wchar_t* dumper_directory,
                                                  DWORD process_id, bool force) {
  const std::wstring text = manual_comment(comment);
  return handler_.DumpWithDumper(pointers, file_name, text.c_str(), Manual | (force ? Forced : 0), dumper_directory,
                                 process_id == 0 ? GetCurrentProcessId() : process_id);
}

// A deliberate write through a null pointer: the sanitizer must let it fault.
__attribute__((no_sanitize("undefined"))) void CrashGuardModule::CrashNow() {
  kvn::log::LogText(kvn::log::GetLogger(), 5, kvn::log::make_location("crashguard", "68100187", __LINE__),
                    "User-initiated crash commencing");
  volatile char* target = nullptr;
  *target = 0;
}

HANDLE CrashGuardModule::CrashAfterDelay(DWORD delay_ms) {
  return CreateThread(nullptr, 0, &crash_after_delay, reinterpret_cast<LPVOID>(static_cast<std::uintptr_t>(delay_ms)),
                      0, nullptr);
}

std::int32_t CrashGuardModule::KernelManualDump(const wchar_t* file_name, bool force) {
  return handler_.DumpKernel(file_name, force);
}

std::uint32_t CrashGuardModule::WatchThread(bool add, DWORD thread_id) { return handler_.WatchThread(add, thread_id); }

std::uint32_t CrashGuardModule::MarkThreadActivity(bool add, std::int32_t related_thread_id, DWORD thread_id) {
  return handler_.MarkThreadActivity(add, related_thread_id, thread_id);
}

}  // namespace kvn::crashguard

// Referenced by the programs that link the crash guard, so that its static
// initializer is linked into them.
extern "C" void kvn_crashguard_static_init() {}
