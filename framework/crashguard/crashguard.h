// The crash guard's entry point: one module object per image, reached through
// `GlobalModuleHolder`, behind the pure interface `ICrashGuardModule`. It installs
// the process-wide exception hooks once per process (an environment variable marks
// the installing image), writes dumps on request and offers two notification
// signals. Operations report failures through their results, never by throwing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/signals2/connection.hpp>

#include "platform/base/win_types.h"
#include "platform/exceptions/exception.h"

namespace kvn::crashguard {

// Install flags (a bit set).
enum CrashGuardInstallFlags : std::uint32_t {
  // Install the top-level exception filter (always protected).
  UnhandledExceptionFilter = 0x001,
  ProtectFilter = 0x002,
  // Start the process watcher and run its threshold checks.
  ResourceMonitoring = 0x004,
  // Start the process watcher and run its GUI hang check.
  GuiHangDetection = 0x010,
  // With 0x001: register with the external dump service.
  DumpService = 0x020,
  VectoredHandler = 0x100,
  // Error mode 0x8003.
  NoErrorDialogs = 0x200,
  // Dump first-chance out-of-memory exceptions.
  DumpOutOfMemory = 0x400,
};

// Per-dump flags.
enum DumpFlags : std::int32_t {
  Manual = 0x01,
  Forced = 0x04,
  KernelManual = 0x08,
  FullMemory = 0x20,
  DumpLevel32 = 0x40,
  DumpLevel16 = 0x80,
};

// Results of Install / InstallWithDumper.
namespace install_result {
inline constexpr std::int32_t external_dumping = 0;
inline constexpr std::int32_t internal_dumping_only = 1;
inline constexpr std::int32_t already_installed = 2;
inline constexpr std::int32_t no_dump_directory = 3;
inline constexpr std::int32_t hooks_failed = 5;
inline constexpr std::int32_t no_file_name = 6;
}  // namespace install_result

// Results of the dump writers (any other value is the dumper program's exit code).
namespace dump_result {
inline constexpr std::int32_t written = 0;
inline constexpr std::int32_t exception_while_dumping = 1;
inline constexpr std::int32_t not_installed = 2;
inline constexpr std::int32_t no_process_or_no_dumper = 4;
inline constexpr std::int32_t file_not_created = 5;
inline constexpr std::int32_t all_attempts_failed = 6;
inline constexpr std::int32_t dumper_failed = 7;
inline constexpr std::int32_t limit_or_duplicate = 8;
inline constexpr std::int32_t not_available = 9;
}  // namespace dump_result

// A connected callback; destroying the holder disconnects it.
class CrashGuardCallback {
 public:
  explicit CrashGuardCallback(boost::signals2::connection connection) : connection_(std::move(connection)) {}
  ~CrashGuardCallback() { connection_.disconnect(); }
  CrashGuardCallback(const CrashGuardCallback&) = delete;
  CrashGuardCallback& operator=(const CrashGuardCallback&) = delete;

 private:
  boost::signals2::connection connection_;
};

class ICrashGuardModule {
 public:
  virtual ~ICrashGuardModule() = default;
  // InstallWithDumper with an empty dumper path.
  virtual std::int32_t Install(const std::wstring& dump_directory, std::uint32_t flags, std::int32_t dump_limit) = 0;
  // Installs once per process: install_result values.
  virtual std::int32_t InstallWithDumper(const std::wstring& dump_directory, const std::wstring& dumper_path,
                                         std::uint32_t flags, std::int32_t dump_limit) = 0;
  virtual bool Uninstall() = 0;
  virtual bool IsInstalled() = 0;
  // Stores the directory and announces it to the dump service (false when not attached).
  virtual bool SetDumpDirectory(const std::wstring& directory) = 0;
  virtual void SetDumperPath(const std::wstring& path) = 0;
  // Returns the previous fraction.
  virtual std::int32_t SetFullDumpFraction(std::int32_t fraction) = 0;
  // Connects to the signal emitted after every dump written successfully.
  virtual std::unique_ptr<CrashGuardCallback> ConnectDumpCallback(std::function<void()> callback) = 0;
  // Connects to the signal emitted after every dump attempt while the process is crashing.
  virtual std::unique_ptr<CrashGuardCallback> ConnectDumpCallback2(std::function<void()> callback) = 0;
  // In-process dump; process id 0 = own. Comment "Cause: Manual dump[ - text]", flags 0x01 (| 0x04 forced).
  virtual std::int32_t ManualDump(EXCEPTION_POINTERS* pointers, const wchar_t* file_name, const wchar_t* comment,
                                  DWORD process_id, bool force) = 0;
  // The same through the external dumper program (in `dumper_directory`, else the configured one).
  virtual std::int32_t ManualDumpExternal(EXCEPTION_POINTERS* pointers, const wchar_t* file_name,
                                          const wchar_t* comment, const wchar_t* dumper_directory, DWORD process_id,
                                          bool force) = 0;
  // Writes one byte through a null pointer on the calling thread.
  virtual void CrashNow() = 0;
  // Starts a thread that crashes after the delay; the caller owns the returned handle.
  virtual HANDLE CrashAfterDelay(DWORD delay_ms) = 0;
  virtual std::int32_t KernelManualDump(const wchar_t* file_name, bool force) = 0;
  // Thread registrations of the process watcher: 0 when no watcher runs.
  virtual std::uint32_t WatchThread(bool add, DWORD thread_id) = 0;
  virtual std::uint32_t MarkThreadActivity(bool add, std::int32_t related_thread_id, DWORD thread_id) = 0;
};

class CrashGuardModule;

// The image's module object, created by a static initializer. Empty only while
// the crash guard is being destroyed (a module's at-exit action in a DLL).
class GlobalModuleHolder {
 public:
  // The module as a plain pointer: safe to read from exception handlers.
  static CrashGuardModule* Module() noexcept;
  static std::shared_ptr<CrashGuardModule> Shared() noexcept;
  static ICrashGuardModule& Get();

  // For tests: replaces the held module (null empties the holder); returns the previous one.
  static std::shared_ptr<CrashGuardModule> Exchange(std::shared_ptr<CrashGuardModule> module) noexcept;
};

}  // namespace kvn::crashguard
