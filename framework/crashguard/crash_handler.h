// `kvn::crashguard::CrashHandler`: the state behind the crash guard module — where
// dumps go, which dumper program to start, how many dumps may still be written,
// the full-dump sampling and the dump service's attachment — with its install,
// its exception hooks (the global handler part) and its dump writers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/core/critical_section.h"
#include "framework/crashguard/crashguard.h"
#include "framework/crashguard/watcher_interface.h"
#include "platform/dbghelp/dbghelp.h"
#include "platform/base/win_types.h"
#include "platform/exceptions/context_unwind.h"
#include "platform/exceptions/exception.h"

namespace kvn::crashguard {

class CrashGuardModule;

// What ClassifyException decided about a first-chance exception.
struct DumpDecision {
  bool present = false;
  // 1 loader-swallowed crash, 2 out-of-memory exception, 3 dump request.
  std::int32_t kind = 0;
  std::int32_t flags = 0;
  EXCEPTION_POINTERS* pointers = nullptr;
  std::wstring text;
};

// Input of WriteMiniDump.
struct MiniDumpRequest {
  std::int32_t level = 0;
  DWORD process_id = 0;
  EXCEPTION_POINTERS* pointers = nullptr;
  const wchar_t* path = nullptr;
  const wchar_t* comment = nullptr;
};

// The dbghelp entry of the in-process writer.
using MiniDumpWriteDumpFn = decltype(&MiniDumpWriteDump);

// The process-wide hooks' state (inside the handler).
struct GlobalHandler {
  UINT previous_error_mode = 0;
  PVOID vectored_registration = nullptr;
  LPTOP_LEVEL_EXCEPTION_FILTER previous_filter = nullptr;
  bool filter_installed = false;
  std::uint64_t saved_filter_code = 0;
  IProcessWatcher* foreign_watcher = nullptr;
  std::unique_ptr<IOwnedProcessWatcher> own_watcher;
  void* console_control_routine = nullptr;
};

inline constexpr std::size_t path_chars = 261;
inline constexpr std::size_t command_line_chars = 3072;
inline constexpr std::size_t comment_chars = 2048;

class CrashHandler {
 public:
  explicit CrashHandler(CrashGuardModule* owner);
  ~CrashHandler();
  CrashHandler(const CrashHandler&) = delete;
  CrashHandler& operator=(const CrashHandler&) = delete;

  // Configuration and install.
  std::int32_t Install(const std::wstring& dump_directory, const std::wstring& dumper_path, std::uint32_t flags,
                       std::int32_t dump_limit);
  void SetDumperPath(const std::wstring& path);
  bool FullDumpForService() const;
  bool IsInstalled() const { return installed_; }
  void ClearInstalled() { installed_ = false; }
  bool IsAttached() const { return attached_; }
  // Whether the dump service this process registered with watches the calling thread
  // at this moment; only then do the top-level filter and the dump-request branch
  // stand aside for it. Safe on the crash path.
  bool ServiceWatchesNow() const;
  void SetDumpDirectory(const std::wstring& directory) { dump_directory_ = directory; }
  const std::wstring& DumpDirectory() const { return dump_directory_; }
  const std::wstring& DumperPath() const { return dumper_path_; }
  std::int32_t ExchangeFullDumpFraction(std::int32_t fraction) { return std::exchange(full_dump_fraction_, fraction); }
  std::int32_t FullDumpFraction() const { return full_dump_fraction_; }
  bool DumpsOutOfMemory() const { return dump_out_of_memory_; }
  std::int32_t RemainingDumps() const { return remaining_dumps_.load(); }
  std::int32_t Sample() const { return sample_; }
  void DetachAndUnbind();

  // The hooks.
  bool InstallHandlers(std::uint32_t flags);
  bool UninstallHandlers();
  bool InstallGlobalHandler(bool protect);
  DumpDecision ClassifyException(EXCEPTION_POINTERS* pointers);
  bool IsRecoverableException(EXCEPTION_POINTERS* pointers);
  std::uint32_t WatchThread(bool add, DWORD thread_id);
  std::uint32_t MarkThreadActivity(bool add, std::int32_t related_thread_id, DWORD thread_id);
  const GlobalHandler& Hooks() const { return global_; }
  void SetCrashing() { crashing_ = true; }
  bool IsCrashing() const { return crashing_; }

  // The dump writers.
  std::int32_t DumpException(EXCEPTION_POINTERS* pointers, bool counted, const wchar_t* comment, std::int32_t flags,
                             DWORD process_id);
  std::int32_t DumpWithDumper(EXCEPTION_POINTERS* pointers, const wchar_t* file_name, const wchar_t* comment,
                              std::int32_t flags, const wchar_t* dumper_directory, DWORD process_id);
  std::int32_t DumpInProcess(EXCEPTION_POINTERS* pointers, const wchar_t* file_name, const wchar_t* comment,
                             std::int32_t flags, DWORD process_id);
  std::int32_t DumpKernel(const wchar_t* file_name, bool force);
  static std::int32_t WriteMiniDump(const MiniDumpRequest& request, MiniDumpWriteDumpFn entry);

  // How long the wait for the dumper may last beyond the minimum interval it is given.
  void SetDumperWaitMarginForTesting(DWORD milliseconds) { dumper_wait_margin_ms_ = milliseconds; }
  void SetMiniDumpEntryForTesting(MiniDumpWriteDumpFn entry) { mini_dump_write_dump_ = entry; }
  // Called between the duplicate check and the copy of the context (tests of the check's locking).
  void SetDuplicateCheckHookForTesting(void (*hook)()) { duplicate_check_hook_ = hook; }

 private:
  friend class CrashGuardModule;

  // Fills dump_file_path_ for a writer (under the dump lock).
  void BuildDumpFilePath(const wchar_t* file_name, std::int32_t flags);
  void ReadFullDumpFraction();

  CrashGuardModule* owner_;
  GlobalHandler global_;
  bool attached_ = false;
  bool installed_ = false;
  std::atomic<bool> crashing_{false};
  std::int32_t full_dump_fraction_ = 256;
  bool dump_out_of_memory_ = false;
  std::atomic<std::int32_t> remaining_dumps_{0};
  std::int32_t sample_ = 0;
  std::wstring dumper_path_;
  std::wstring dump_directory_;
  HMODULE dbghelp_ = nullptr;
  MiniDumpWriteDumpFn mini_dump_write_dump_ = nullptr;
  kvn::threading::critical_section dump_lock_;
  // Launch data of the dumper (a protection-level attribute list when the process is protected).
  void* attribute_list_ = nullptr;
  wchar_t dump_file_path_[path_chars] = {};
  wchar_t dump_file_name_[path_chars] = {};
  wchar_t dumper_file_[path_chars] = {};
  wchar_t command_line_[command_line_chars] = {};
  PRUNTIME_FUNCTION raise_exception_entry_ = nullptr;
  DWORD dumper_wait_margin_ms_ = 60000;
  void (*duplicate_check_hook_)() = nullptr;
};

// The process-wide state of the hooks outside the handler (set up by the static initializer).
namespace detail {
// The vectored handler and the top-level filter installed by InstallHandlers.
LONG VectoredExceptionHandler(EXCEPTION_POINTERS* pointers);
LONG TopLevelExceptionFilter(EXCEPTION_POINTERS* pointers);
// The exit-time handler registered by the install.
int OnProcessExit();
// How long OnProcessExit waits after signalling the event of KVN_CRASH_SIGNAL_EVENT.
void SetSignalEventWaitForTesting(DWORD milliseconds);
// Resets the one-shot flag of the top-level filter (tests).
void ResetCrashHandledForTesting();

// Appends one argument of a command line, quoted when `quote` or when it holds a
// blank, a tab or a quote, so that the runtime's split gives it back unchanged
// (backslashes doubled before a quote and before the closing quote). False when
// it does not fit (the buffer then ends where it ended before).
bool AppendArgument(wchar_t* buffer, std::size_t capacity, std::size_t& length, std::wstring_view argument,
                    bool quote);
}  // namespace detail

}  // namespace kvn::crashguard
