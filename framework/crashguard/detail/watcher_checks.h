// The process watcher's resource checks (memory, processor, threads, handles and
// stalled watched threads) and the dumps they report with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/crashguard/detail/watcher_samplers.h"
#include "platform/base/win_types.h"
#include "platform/exceptions/exception.h"
#include "platform/threads/thread.h"

namespace kvn::crashguard {
class ICrashGuardModule;
}

namespace kvn::crashguard::detail {

class ProcessWatcherController;

// Bits of the checks that reported.
inline constexpr std::uint32_t reported_memory = 0x01;
inline constexpr std::uint32_t reported_processor = 0x02;
inline constexpr std::uint32_t reported_threads = 0x04;
inline constexpr std::uint32_t reported_handles = 0x08;
inline constexpr std::uint32_t reported_deadlock = 0x10;

// Codes of the report exceptions.
inline constexpr DWORD excessive_memory_exception = 0xE06D7771;
inline constexpr DWORD high_cpu_exception = 0xE06D7772;
inline constexpr DWORD excessive_threads_exception = 0xE06D7773;
inline constexpr DWORD excessive_handles_exception = 0xE06D7774;
inline constexpr DWORD deadlock_exception = 0xE06D7775;

using QueryThreadCycleTimeFn = BOOL (*)(HANDLE thread, PULONG64 cycle_time);
using NtGetNextThreadFn = NTSTATUS (*)(HANDLE process, HANDLE thread, ACCESS_MASK access, ULONG attributes,
                                       ULONG flags, PHANDLE next_thread);
using RtlGetNtGlobalFlagsFn = ULONG (*)();

// What the watcher thread keeps for its whole run.
struct WatchContext {
  ICrashGuardModule* owner = nullptr;  // not owned
  std::shared_ptr<ProcessWatcherController> controller;
  bool page_heap = false;
  bool verifier = false;
  std::wstring image_options_key;
  std::uint32_t memory_counter = 0;
  std::uint32_t processor_counter = 0;
  std::uint32_t processor_start_tick = 0;
  std::uint32_t threads_counter = 0;
  std::uint32_t handles_counter = 0;
  ProcessorSampler processor;
  DiskSampler disk;
  QueryThreadCycleTimeFn query_thread_cycle_time = nullptr;
  NtGetNextThreadFn nt_get_next_thread = nullptr;
  RtlGetNtGlobalFlagsFn rtl_get_nt_global_flags = nullptr;
  // The idle thread-pool worker count the thread check subtracts.
  std::uint32_t (*count_idle_workers)() = nullptr;
};

// Runs the checks not yet in `reported`; returns the bits of the checks that reported now.
std::uint32_t RunResourceChecks(WatchContext& context, std::uint32_t reported);
// The deadlock part of the checks; true when it reported.
bool CheckDeadlock(WatchContext& context);
// Raises the report exception and dumps the process (and the processes connected
// to it) from its filter; adds a kernel dump when asked.
void ReportCheck(WatchContext& context, DWORD exception_code, const ULONG_PTR* parameters, DWORD parameter_count,
                 const wchar_t* reason, bool kernel_dump);
void DumpSelf(WatchContext& context, EXCEPTION_POINTERS* pointers, bool full_memory, const wchar_t* reason);
void DumpConnectedProcesses(WatchContext& context);
std::uint32_t CountThreads(WatchContext& context);
// 0 where the system has no worker factories, as here.
std::uint32_t CountIdleThreadPoolWorkers();

// (number of processors + 60) x 5.
inline std::uint32_t ThreadLimit(std::uint32_t processors) { return (processors + 60) * 5; }
// 30000, or 7000 with the verifier loaded, plus 50 per thread.
inline std::uint32_t HandleLimit(bool verifier, std::uint32_t threads) {
  return (verifier ? 7000u : 30000u) + 50u * threads;
}

// Switches off the user-mode stack trace database in the image options that a tool
// set more than 48 hours ago ("CrashGuardUms"); failures are ignored.
void CleanUpImageOptions(const std::wstring& key_path);

// The GUI hang probe's state: a WM_NULL sent to the main thread's active window
// that hung, and whether its answer came.
struct GuiHangState {
  bool pending = false;
  bool reported = false;
  HWND window = nullptr;
};
// One GUI hang check of the watcher loop, on the main thread of the context's
// controller; runs on the watcher thread, whose queue receives the probe's answer.
void CheckGuiHang(WatchContext& context, GuiHangState& state);

}  // namespace kvn::crashguard::detail
