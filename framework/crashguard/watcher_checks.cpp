#include "framework/crashguard/detail/watcher_checks.h"

#include <vector>

#include "framework/core/nocase.h"
#include "framework/crashguard/crashguard.h"
#include "framework/crashguard/process_watcher.h"
#include "framework/instkit/product_identity.h"
#include "framework/log/log.h"
#include "framework/system/process_list.h"
#include "framework/system/system_version.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/exceptions/guarded.h"
#include "platform/loader/module.h"
#include "platform/perf/power.h"
#include "platform/processes/process_queries.h"
#include "platform/processes/process_snapshot.h"
#include "platform/processes/waitable_process.h"
#include "platform/sync/wait.h"
#include "platform/threads/thread.h"

namespace kvn::crashguard::detail {
namespace {

constexpr auto where = kvn::log::make_location("crashguard", "FF32C088", __LINE__);

constexpr std::uint64_t commit_limit = 0x60000000;       // 1.5 GiB
constexpr std::uint64_t working_set_limit = 0x8000000;   // 128 MiB
constexpr std::uint32_t periods_before_report = 10;      // a report needs more periods than this
constexpr double processor_usage_limit = 0.9;
constexpr std::uint32_t processor_periods = 100;
constexpr std::uint32_t processor_duration_ms = 10800000;  // 3 hours
constexpr std::uint32_t stall_limit = 5;
constexpr DWORD wake_grace_ms = 60000;
constexpr ULONG page_heap_flag = 0x02000000;

std::uint64_t value_of(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

DWORD thread_query_access() {
  return kvn::systools::is_windows_version_or_greater(6, 0) ? THREAD_QUERY_LIMITED_INFORMATION : THREAD_QUERY_INFORMATION;
}

bool low_priority_process() {
  const DWORD priority = GetPriorityClass(GetCurrentProcess());
  return priority == IDLE_PRIORITY_CLASS || priority == BELOW_NORMAL_PRIORITY_CLASS;
}

// A thread's creation time and progress (its cycle count, else its kernel plus
// user time); false when its times can't be read.
bool read_progress(const WatchContext& context, HANDLE thread, std::uint64_t& creation, std::uint64_t& progress) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetThreadTimes(thread, &created, &exited, &kernel, &user)) return false;
  creation = value_of(created);
  ULONG64 cycles = 0;
  if (context.query_thread_cycle_time != nullptr && context.query_thread_cycle_time(thread, &cycles))
    progress = cycles;
  else
    progress = value_of(kernel) + value_of(user);
  return true;
}

bool read_power_time(POWER_INFORMATION_LEVEL level, DWORD& milliseconds) {
  ULONGLONG value = 0;
  if (CallNtPowerInformation(level, nullptr, 0, &value, sizeof value) != STATUS_SUCCESS) return false;
  milliseconds = static_cast<DWORD>(value / 10000);
  return true;
}

// Never destroyed: the watcher may still look for connected processes while the
// process exits.
const std::vector<std::wstring>& connected_process_names() {
  static const std::vector<std::wstring>& names = *new std::vector<std::wstring>([] {
    std::wstring prefix;
    try {
      prefix = kvn::product_info::get_product_identity().prefix;
    } catch (const std::exception& e) {
      kvn::log::LogException(where, e);
    }
    return std::vector<std::wstring>{L"kvnEngSrv.exe", prefix + L"ToolsSvc.exe"};
  }());
  return names;
}

std::wstring file_name_of(const std::wstring& path) {
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

void check_memory(WatchContext& context, std::uint32_t& reports) {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return;
  if (counters.PagefileUsage >= commit_limit && counters.WorkingSetSize < working_set_limit) {
    if (++context.memory_counter > periods_before_report) {
      const ULONG_PTR parameters[] = {reinterpret_cast<ULONG_PTR>(&counters)};
      ReportCheck(context, excessive_memory_exception, parameters, 1, L"excessive memory usage", false);
      reports |= reported_memory;
    }
  } else {
    context.memory_counter = 0;
  }
}

void check_processor(WatchContext& context, std::uint32_t& reports) {
  const ProcessorSampler& sampler = context.processor;
  if (sampler.error != 0) return;
  double usage = 0;
  if (sampler.previous.tick != 0 && sampler.current.tick != 0 && sampler.processors != 0) {
    const double process = static_cast<double>((sampler.current.process_kernel - sampler.previous.process_kernel) +
                                               (sampler.current.process_user - sampler.previous.process_user));
    const double system = static_cast<double>((sampler.current.system_kernel - sampler.previous.system_kernel) +
                                              (sampler.current.system_user - sampler.previous.system_user));
    const double per_processor = system / sampler.processors;
    if (per_processor > 0) usage = process / per_processor;
  }
  if (usage <= processor_usage_limit) {
    context.processor_counter = 0;
    return;
  }
  const std::uint32_t now = WatcherTick();
  if (context.processor_counter == 0) context.processor_start_tick = now;
  if (context.processor_start_tick > now) context.processor_start_tick = 0;
  ++context.processor_counter;
  if (context.processor_counter > processor_periods && now - context.processor_start_tick > processor_duration_ms) {
    const ULONG_PTR parameters[] = {reinterpret_cast<ULONG_PTR>(&context.processor)};
    ReportCheck(context, high_cpu_exception, parameters, 1, L"high CPU usage",
                sampler.current.process_kernel > sampler.current.process_user);
    reports |= reported_processor;
  }
}

void check_threads(WatchContext& context, std::uint32_t count, std::uint32_t& reports) {
  const std::uint32_t limit = ThreadLimit(context.processor.processors);
  if (count <= limit) {
    context.threads_counter = 0;
    return;
  }
  if (++context.threads_counter > periods_before_report) {
    const std::uint32_t idle = context.count_idle_workers != nullptr ? context.count_idle_workers()
                                                                     : CountIdleThreadPoolWorkers();
    if (count - std::min(idle, count) > limit) {
      const ULONG_PTR parameters[] = {count, limit};
      ReportCheck(context, excessive_threads_exception, parameters, 2, L"excessive thread count", false);
      reports |= reported_threads;
    } else {
      context.threads_counter = 0;
      kvn::log::WriteFormatted(
          5, where,
          "Thread count is {}, expected maximum is {}, but count of thread pool idle workers is {}, not dumping!",
          count, limit, idle);
    }
  } else {
    kvn::log::WriteFormatted(7, where, "Thread count is {}, expected maximum is {} !", count, limit);
  }
}

void check_handles(WatchContext& context, std::uint32_t threads, std::uint32_t& reports) {
  DWORD handles = 0;
  if (!GetProcessHandleCount(GetCurrentProcess(), &handles)) return;
  const std::uint32_t limit = HandleLimit(context.verifier, threads);
  if (handles <= limit) {
    context.handles_counter = 0;
    return;
  }
  if (++context.handles_counter > periods_before_report) {
    const ULONG_PTR parameters[] = {handles};
    ReportCheck(context, excessive_handles_exception, parameters, 1, L"excessive handle count", true);
    reports |= reported_handles;
  } else {
    kvn::log::WriteFormatted(7, where, "Handle count is {}, expected maximum is {} !", handles, limit);
  }
}

// Progress of a related thread to add to its watched thread's sum.
std::uint64_t related_progress(WatchContext& context, std::uint32_t thread_id, std::int32_t related_id,
                               const RelatedThread& copied) {
  const HANDLE related = OpenThread(thread_query_access(), FALSE, static_cast<DWORD>(related_id));
  if (related == nullptr) {
    context.controller->WithWatchedThreads([&](auto& table) {
      if (auto found = table.find(thread_id); found != table.end()) found->second.related_threads.erase(related_id);
    });
    return 0;
  }
  std::uint64_t creation = 0, progress = 0;
  const bool read = read_progress(context, related, creation, progress);
  CloseHandle(related);
  if (!read) return 0;
  if (copied.creation_time == not_yet_seen) {
    context.controller->WithWatchedThreads([&](auto& table) {
      if (auto found = table.find(thread_id); found != table.end()) {
        auto entry = found->second.related_threads.find(related_id);
        if (entry != found->second.related_threads.end()) entry->second.creation_time = creation;
      }
    });
    return progress;
  }
  return copied.creation_time == creation ? progress : 0;
}

}  // namespace

bool CheckDeadlock(WatchContext& context) {
  const auto table = context.controller->CopyWatchedThreads();
  if (low_priority_process() || IsSystemBusy(context.processor, context.disk)) return false;
  std::uint32_t suspect = 0;
  for (const auto& [thread_id, copied] : table) {
    const HANDLE thread = OpenThread(thread_query_access(), FALSE, thread_id);
    if (thread == nullptr) {
      context.controller->WithWatchedThreads([&](auto& live) { live.erase(thread_id); });
      continue;
    }
    const int priority = GetThreadPriority(thread);
    std::uint64_t creation = 0, progress = 0;
    const bool readable = priority != THREAD_PRIORITY_ERROR_RETURN && priority >= 0 &&
                          read_progress(context, thread, creation, progress);
    CloseHandle(thread);
    if (!readable) continue;
    if (copied.creation_time != not_yet_seen && copied.creation_time != creation) continue;
    std::uint64_t sum = progress;
    for (const auto& [related_id, related] : copied.related_threads)
      sum += related_progress(context, thread_id, related_id, related);
    bool suspected = false;
    context.controller->WithWatchedThreads([&](auto& live) {
      auto found = live.find(thread_id);
      if (found == live.end()) return;
      WatchedThread& entry = found->second;
      if (entry.creation_time == not_yet_seen) {
        entry.creation_time = creation;
        entry.last_progress_sum = sum;
      } else if (entry.last_progress_sum == sum) {
        suspected = ++entry.stall_count > stall_limit;
      } else {
        entry.stall_count = 0;
        entry.last_progress_sum = sum;
      }
    });
    if (suspected) {
      suspect = thread_id;
      break;
    }
  }
  if (suspect == 0) return false;
  DWORD sleep = 0, wake = 0;
  if (!read_power_time(LastSleepTime, sleep) || !read_power_time(LastWakeTime, wake)) return false;
  const DWORD now = WatcherTick();
  if (sleep != 0 && !(now > wake && now - wake > wake_grace_ms)) return false;
  const ULONG_PTR parameters[] = {suspect, now, sleep, wake};
  ReportCheck(context, deadlock_exception, parameters, 4, L"deadlock suspected", true);
  return true;
}

std::uint32_t RunResourceChecks(WatchContext& context, std::uint32_t reported) {
  std::uint32_t reports = 0;
  const bool page_heap =
      context.rtl_get_nt_global_flags != nullptr && (context.rtl_get_nt_global_flags() & page_heap_flag) != 0;
  if (!page_heap) {
    if (!(reported & reported_memory)) check_memory(context, reports);
    if (!(reported & reported_processor)) check_processor(context, reports);
  }
  const std::uint32_t threads = CountThreads(context);
  if (threads != 0) {
    if (!(reported & reported_threads)) check_threads(context, threads, reports);
    if (!(reported & reported_handles)) check_handles(context, threads, reports);
  }
  if (!(reported & reported_deadlock) && CheckDeadlock(context)) reports |= reported_deadlock;
  return reports;
}

void ReportCheck(WatchContext& context, DWORD exception_code, const ULONG_PTR* parameters, DWORD parameter_count,
                 const wchar_t* reason, bool kernel_dump) {
  kvn::platform::guarded([&] { RaiseException(exception_code, 0, parameter_count, parameters); },
                         [&](EXCEPTION_POINTERS* pointers) -> LONG {
                           DumpSelf(context, pointers, true, reason);
                           return EXCEPTION_EXECUTE_HANDLER;
                         },
                         [](DWORD) {});
  DumpConnectedProcesses(context);
  if (!kernel_dump) return;
  const std::int32_t result = context.owner->KernelManualDump(nullptr, false);
  if (result != 0 && result != 9) kvn::log::WriteFormatted(7, where, "Kernel dump unsuccessful, error code {}", result);
}

void DumpSelf(WatchContext& context, EXCEPTION_POINTERS* pointers, bool full_memory, const wchar_t* reason) {
  const std::wstring comment = std::wstring(L"Cause: Process watcher, ") + reason;
  std::int32_t previous_fraction = 0;
  if (full_memory) previous_fraction = context.owner->SetFullDumpFraction(1);
  std::int32_t result = context.owner->ManualDumpExternal(pointers, nullptr, comment.c_str(), nullptr, 0, true);
  if (result != 0) result = context.owner->ManualDump(pointers, nullptr, comment.c_str(), 0, true);
  if (result != 0) kvn::log::WriteFormatted(7, where, "Process dump unsuccessful, error code {}", result);
  if (full_memory) context.owner->SetFullDumpFraction(previous_fraction);
}

void DumpConnectedProcesses(WatchContext& context) {
  if (!context.controller->inside_host_service()) return;
  std::vector<DWORD> ids(512);
  DWORD returned = 0;
  for (;;) {
    if (!K32EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &returned)) {
      kvn::log::WriteFormatted(7, where, "Unable to enumerate processes, error code {}", GetLastError());
      return;
    }
    const std::size_t count = returned / sizeof(DWORD);
    if (count < ids.size()) {
      ids.resize(count);
      break;
    }
    ids.resize(count + 10);
  }
  const DWORD own = GetCurrentProcessId();
  for (const DWORD id : ids) {
    if (id == own) continue;
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (process == nullptr) continue;
    WCHAR path[260];
    DWORD size = 260;
    bool connected = false;
    if (QueryFullProcessImageNameW(process, 0, path, &size)) {
      try {
        connected = kvn::systools::get_parent_process_id(process) == own;
      } catch (const std::exception&) {
        connected = false;
      }
      const std::wstring name = file_name_of(path);
      for (const std::wstring& candidate : connected_process_names())
        connected = connected || kvn::strings::nocase::equals(name, candidate);
    }
    CloseHandle(process);
    if (!connected) continue;
    const wchar_t* comment = L"Cause: Process watcher, connected to previous dump";
    std::int32_t result = context.owner->ManualDumpExternal(nullptr, nullptr, comment, nullptr, id, true);
    if (result != 0) result = context.owner->ManualDump(nullptr, nullptr, comment, id, true);
    if (result != 0) kvn::log::WriteFormatted(7, where, "Connected process dump unsuccessful, error code {}", result);
  }
}

std::uint32_t CountThreads(WatchContext& context) {
  if (context.nt_get_next_thread != nullptr) {
    std::uint32_t count = 0;
    HANDLE thread = nullptr;
    HANDLE next = nullptr;
    while (context.nt_get_next_thread(GetCurrentProcess(), thread, SYNCHRONIZE, 0, 0, &next) == STATUS_SUCCESS) {
      if (thread != nullptr) CloseHandle(thread);
      thread = next;
      if (WaitForSingleObject(thread, 0) == WAIT_TIMEOUT) ++count;
    }
    if (thread != nullptr) CloseHandle(thread);
    return count;
  }
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  std::uint32_t count = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const DWORD own = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == own) {
      count = entry.cntThreads;
      break;
    }
  }
  CloseHandle(snapshot);
  return count;
}

std::uint32_t CountIdleThreadPoolWorkers() {
  // Idle workers are counted over the process's worker-factory handles, which
  // only a system with worker factories has (ntdll's NtCreateWorkerFactory and
  // NtQueryInformationWorkerFactory); this one has none, so none are idle.
  return 0;
}

}  // namespace kvn::crashguard::detail
