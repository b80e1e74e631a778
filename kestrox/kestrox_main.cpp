#include "kestrox/kestrox_main.h"

#include <cstdio>
#include <ctime>

#include "framework/core/exceptions.h"
#include "framework/core/fatal.h"
#include "framework/core/text_conversion.h"
#include "framework/crashguard/crashguard.h"
#include "framework/log/log.h"
#include "framework/log/log_module.h"
#include "framework/net/proxy_settings.h"
#include "framework/settings/settings_interface.h"
#include "kestrox/command_line.h"
#include "kestrox/globals.h"
#include "kestrox/package_loop.h"
#include "kestrox/proxy_settings_file.h"
#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/exceptions/exception.h"
#include "platform/files/detail/private_creation.h"
#include "platform/files/files.h"
#include "platform/loader/module.h"
#include "platform/sync/mutex.h"
#include "platform/sync/wait.h"
#include "platform/system/system_time.h"
#include "platform/base/handle_table.h"
#include "platform/base/layer_lines.h"

namespace kvn::kestrox {

namespace {

constexpr auto where(int line) { return kvn::log::make_location("kestrox", "E1F07A35", line); }

void console_off() noexcept {
  try {
    kvn::log::SetConsoleOutput(nullptr, 2);
  } catch (...) {
  }
}

void console_on(int level) noexcept {
  try {
    kvn::log::SetConsoleOutput(stderr, level);
  } catch (...) {
  }
}

// Switches the console sink off on every way out of the run.
struct console_guard {
  ~console_guard() { console_off(); }
};

// CRASH GUARD INSTALL SITE: the one place where the run installs its crash guard
// (install flags 0x3EF, at most three counted dumps, dumps written to
// `dump_directory`), with the console sink off around the call.
void InstallCrashGuard(const std::wstring& dump_directory) {
  console_off();
  kvn::crashguard::GlobalModuleHolder::Get().Install(dump_directory, 0x3EF, 3);
  console_on(2);
}

void SetUpLogFile(bool throw_on_error) {
  const std::wstring path = MakeLogFilePath(GetLogDirectory(throw_on_error));
  std::wstring type;
  {
    kvn::settings::SettingsModuleInterface settings;
    if (settings.Load())
      if (auto* module = settings.Get()) type = module->GetPropertyOrDefault(L"rador://config/Common/VersionType", L"");
  }
  const int level = type == L"Internal" ? 0 : 4;
  if (auto logger = kvn::log::GetLogger()) logger->AddLogFile(path.c_str(), 4000000, level);
  if (Globals::Instance().silent)
    console_off();
  else
    console_on(level);
}

// Waits for `handle` within the bound; true when this run now owns it.
bool wait_for_mutex(HANDLE handle) {
  const DWORD result = WaitForSingleObject(handle, single_instance_wait_ms);
  if (result == WAIT_ABANDONED) {
    kvn::log::WriteFormatted(5, where(__LINE__), "Mutex was abandoned by a previous instance\n");
    return true;
  }
  if (result == WAIT_OBJECT_0) {
    kvn::log::WriteFormatted(4, where(__LINE__), "Previous instance finished, continuing...\n");
    return true;
  }
  kvn::log::WriteFormatted(7, where(__LINE__), "Wait failed with error {}. Continuing.\n", result);
  return false;
}

// The exclusive lock file of the log folder, tried until the bound passes while another
// instance has it open. With `quiet`, a lock file that can't be opened at all is not
// reported (the caller has the mutex already). `gate_held` is set when the machine's share
// gate is held past its limit by another process: every open then answers a sharing
// violation, so whether another instance has the file open can't be known.
HANDLE acquire_lock_file(bool quiet, bool& gate_held) {
  const std::wstring directory = GetLogDirectory(false);
  std::wstring path = directory;
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
  path += L"Kestrox.lock";
  const ULONGLONG deadline = GetTickCount64() + single_instance_wait_ms;
  bool logged = false;
  for (;;) {
    HANDLE file = INVALID_HANDLE_VALUE;
    {
      // The account's own, 0600: no other account opens it to hold this run up.
      const kvn::platform::detail::private_creation private_file;
      file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
    }
    const DWORD error = GetLastError();
    if (file != INVALID_HANDLE_VALUE) {
      // One an earlier build made open to others is narrowed as it is taken.
      if (const DWORD narrowed = kvn::platform::detail::keep_file_private(file); narrowed != ERROR_SUCCESS)
        kvn::log::WriteFormatted(7, where(__LINE__), "The lock file '{}' can't be made private, error {}",
                                 kvn::to_narrow(path), narrowed);
      return file;
    }
    const bool shared = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
    // No wait here ends a held gate, and whether another instance works can't be known:
    // the caller ends the run.
    if (shared && kvn::platform::share_gate_held()) {
      kvn::log::WriteFormatted(7, where(__LINE__), "The lock file '{}' can't be checked while the share gate is held",
                               kvn::to_narrow(path));
      gate_held = true;
      return nullptr;
    }
    if (!shared) {
      if (!quiet)
        kvn::log::WriteFormatted(7, where(__LINE__), "Failed to open the lock file '{}' with error {}",
                                 kvn::to_narrow(path), error);
      return nullptr;
    }
    if (!logged) {
      kvn::log::WriteFormatted(5, where(__LINE__), "Another instance detected, waiting for it to stop...\n");
      logged = true;
    }
    if (GetTickCount64() >= deadline) {
      kvn::log::WriteFormatted(7, where(__LINE__), "Timed out waiting for the lock file '{}'", kvn::to_narrow(path));
      return nullptr;
    }
    Sleep(250);
  }
}

}  // namespace

std::wstring GetLogDirectory(bool throw_on_error) {
  const auto& globals = Globals::Instance();
  if (!globals.logPath.empty()) return globals.logPath;
  try {
    return ProductLogDirectory();
  } catch (const std::exception& e) {
    kvn::log::Write(8, where(__LINE__), e, "Failed to set up log directory");
    if (throw_on_error) throw kvn::exceptions::fatal(-1, "Failed to set up log directory");
    return {};
  }
}

std::wstring MakeLogFilePath(const std::wstring& directory) {
  if (directory.empty() || directory.back() == L'\\' || directory.back() == L'/') return directory + L"Kestrox.log";
  return directory + L"\\Kestrox.log";
}

SingleInstance AcquireSingleInstance() {
  SingleInstance guard;
  // Default security: the mutex is the current account's, so no other account can
  // take or hold it to block the reporter.
  HANDLE mutex = CreateMutexW(nullptr, TRUE, single_instance_mutex_name);
  const DWORD error = GetLastError();
  if (mutex == nullptr) {
    kvn::log::WriteFormatted(7, where(__LINE__), "Failed to open KORVANE_WINQUAL_RUNNING_MUTEX with error {}\n", error);
  } else if (error == ERROR_ALREADY_EXISTS) {
    kvn::log::WriteFormatted(5, where(__LINE__), "Another instance detected, waiting for it to stop...\n");
    if (wait_for_mutex(mutex)) {
      guard.mutex = mutex;
    } else {
      CloseHandle(mutex);
    }
  } else {
    guard.mutex = mutex;
  }
  // A run that could not have the mutex (another account's, a squatted name) holds
  // the lock file instead: a run with the mutex takes the lock file too, so that the
  // two never work at the same time. With the mutex held, a lock file that can't be
  // opened or waited for leaves the mutex alone in charge, unless the share gate is held.
  bool gate_held = false;
  guard.lock_file = acquire_lock_file(guard.mutex != nullptr, gate_held);
  // A run that holds only the lock file can't be excluded: nothing is held.
  if (gate_held) ReleaseSingleInstance(guard);
  return guard;
}

void ReleaseSingleInstance(SingleInstance& guard) {
  if (guard.mutex != nullptr) {
    if (!ReleaseMutex(guard.mutex))
      kvn::log::WriteFormatted(7, where(__LINE__), "Failed to release the shared mutex with error: {}", GetLastError());
    if (!CloseHandle(guard.mutex))
      kvn::log::WriteFormatted(7, where(__LINE__), "Failed to close the shared mutex with error: {}", GetLastError());
    guard.mutex = nullptr;
  }
  if (guard.lock_file != nullptr) {
    CloseHandle(guard.lock_file);
    guard.lock_file = nullptr;
  }
}

int KestroxMain(int argc, const wchar_t* const* argv) {
  console_guard console;
  kvn::log::WriteFormatted(4, where(__LINE__), "Kestrox started.");
  kvn::log::WriteFormatted(0, where(__LINE__), "Debug logging active.");
  console_on(2);
  // A machine folder this process may not use (another account's, not opened to it,
  // reached by root through another account's link to a folder not that account's, or
  // one that can't be made): its one line is the run's, rather than each call's error later.
  if (const std::string refusal = kvn::platform::machine_refusal(); !refusal.empty()) {
    kvn::log::WriteFormatted(8, where(__LINE__), "{}", kvn::platform::as_one_line(refusal));
    return 5;
  }
  SetDllDirectoryW(L"");
  if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
    using set_default_fn = BOOL (*)(DWORD);
    if (auto fn = reinterpret_cast<set_default_fn>(GetProcAddress(kernel, "SetDefaultDllDirectories"))) fn(0x1000);
  }

  auto& globals = Globals::Instance();
  try {
    const bool accepted = ParseCommandLine(argc, argv);
    ConfigureStorePaths();
    try {
      kvn::net::GlobalProxy::Set(ReadProxySettings());
    } catch (const std::exception& e) {
      kvn::log::Write(7, where(__LINE__), e, "Failed to initialize proxy settings");
      kvn::net::GlobalProxy::Set(std::make_shared<const kvn::net::ProxySettings>());
    }
    const std::wstring dump_directory = globals.paths.empty() ? GetLogDirectory(true) : globals.paths.front();
    if (globals.installCrashGuard) InstallCrashGuard(dump_directory);
    SetUpLogFile(true);
    if (!accepted) return 8;
    const DWORD attributes = GetFileAttributesW(dump_directory.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      kvn::log::WriteFormatted(5, where(__LINE__), "Directory '{}' doesn't exist", kvn::to_narrow(dump_directory));
  } catch (const std::exception& e) {
    // The log file may fail again for the same reason (e.g. a settings store that
    // can't be opened): the failure is still logged to the console and the run ends.
    try {
      SetUpLogFile(false);
    } catch (const std::exception& again) {
      kvn::log::Write(7, where(__LINE__), again, "Failed to set up the log file");
    }
    kvn::log::Write(8, where(__LINE__), e, "Failed to initialize Kestroxer");
    return 5;
  }

  SingleInstance instance = AcquireSingleInstance();
  if (!instance.held()) {
    kvn::log::WriteFormatted(7, where(__LINE__), "Another instance could not be excluded, not running.");
    return 5;
  }
  kvn::settings::SettingsModuleInterface settings;
  try {
    globals.SetUp();
    globals.stateManager.Load();
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    SetErrorMode(SEM_FAILCRITICALERRORS);
    settings.Load();
    ResultList results;
    RunPackageTypes(results);
    std::int32_t code = 0;
    for (const auto& [result, type] : results) {
      kvn::log::WriteFormatted(4, where(__LINE__), "Package type '{}' reports result: {}", type, result);
      code = std::max(code, result);
    }
    kvn::log::WriteFormatted(4, where(__LINE__), "Kestrox is finished with: [{}].", code);
    ReleaseSingleInstance(instance);
    return code;
  } catch (const std::exception& e) {
    kvn::log::Write(7, where(__LINE__), e, "Kestrox encountered an error.");
  } catch (...) {
    kvn::log::WriteFormatted(7, where(__LINE__), "Kestrox encountered an unknown error.");
  }
  globals.stateManager.Save();
  ReleaseSingleInstance(instance);
  return 5;
}

}  // namespace kvn::kestrox
