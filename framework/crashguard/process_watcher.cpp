/*
 * Runs a background thread that checks its own process at intervals for a hung GUI thread and,
 * through RunResourceChecks, for resource problems. ProcessWatcher is a thin front for
 * ProcessWatcherController, which owns the thread, its two events and the table of watched
 * threads. Begin starts the thread and waits briefly for its first log record; the thread then
 * repeats its checks until Stop signals the stop event and joins it. The thread holds a shared
 * reference to the controller, so the controller outlives it. One lock guards starting and
 * stopping and another the thread table, so threads can register while a start or stop is under
 * way.
 */
#include "framework/crashguard/process_watcher.h"

#include <atomic>
#include <set>
#include <system_error>

#include "framework/core/at_exit_actions.h"
#include "framework/core/exceptions.h"
#include "framework/crashguard/crashguard.h"
#include "framework/crashguard/detail/watcher_checks.h"
#include "framework/log/log.h"
#include "framework/system/privilege_guard.h"
#include "framework/system/system_version.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/loader/module.h"
#include "platform/loader/ntdll.h"
#include "platform/processes/process_queries.h"
#include "platform/processes/waitable_process.h"
#include "platform/registry/registry.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"
#include "platform/system/system_time.h"
#include "platform/threads/thread.h"
#include "platform/ui/gui_thread_info.h"
#include "platform/ui/messages.h"

namespace kvn::crashguard {
namespace detail {
namespace {

constexpr auto where = kvn::log::make_location("crashguard", "FF32C088", __LINE__);
// The wait between two rounds of checks, which is also the least time a window has to answer a
// probe.
constexpr DWORD default_period_ms = 30000;
constexpr std::uint32_t stop_longevity = 301001;
constexpr DWORD user_stack_trace_flag = 0x1000;
constexpr std::uint64_t stack_trace_lifetime = 1728000000000ULL;  // 48 hours in 100 ns
// These two are tested against the flags given to Begin, and each switches on one group of checks
// in the loop of watch.
constexpr DWORD gui_hang_check_flag = 0x010;
constexpr DWORD resource_checks_flag = 0x004;
constexpr const wchar_t* image_options_root =
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\";

// Zero or null in these means that the real period or clock is used. They are atomic because a
// test sets them while the watcher thread may be reading them.
std::atomic<DWORD> period_override{0};
std::atomic<DWORD (*)()> tick_override{nullptr};
std::atomic<std::uint64_t (*)()> system_time_override{nullptr};
std::atomic<DWORD> start_delay_ms{0};
// How long Begin waits for the thread's first record.
constexpr DWORD installed_wait_ms = 5000;

// The answers to SendMessageCallbackW are delivered only while the sending thread looks at its
// message queue. The watcher has no message loop, so without this call probe_answered would never
// run.
void drain_message_queue() {
  MSG message{};
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != 0) {
  }
}

// Set only while CheckGuiHang drains the queue. An answer that arrives in the last drain of watch
// finds null and changes nothing.
thread_local GuiHangState* probe_state = nullptr;

// The window is compared because a late answer can come from one probed earlier, and that must not
// clear the probe of the current window.
void probe_answered(HWND window, UINT message, ULONG_PTR, LRESULT) {
  if (probe_state != nullptr && message == WM_NULL && window == probe_state->window) probe_state->pending = false;
}

}  // namespace

// Takes two rounds to report a hang. In the first, a window the system considers hung is sent an
// empty message and marked pending. In the next, 30 seconds later by default, an answer clears the
// mark; if none came and the same window is still active, the process is dumped. After one report
// watch stops calling this.
void CheckGuiHang(WatchContext& context, GuiHangState& state) {
  const DWORD priority = GetPriorityClass(GetCurrentProcess());
  // A process of low priority may simply get no processor time, which looks like a hang from
  // outside. The tests of the thread's priority and the system's load below are there for the same
  // reason.
  if (priority == IDLE_PRIORITY_CLASS || priority == BELOW_NORMAL_PRIORITY_CLASS) return;
  const DWORD access = kvn::systools::is_windows_version_or_greater(6, 0) ? THREAD_QUERY_LIMITED_INFORMATION
                                                                          : THREAD_QUERY_INFORMATION;
  const HANDLE thread = OpenThread(access, FALSE, context.controller->main_thread_id());
  if (thread == nullptr) return;
  const int thread_priority = GetThreadPriority(thread);
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (thread_priority >= 0 && !IsSystemBusy(context.processor, context.disk) &&
      GetGUIThreadInfo(context.controller->main_thread_id(), &info) && info.hwndActive != nullptr) {
    if (state.pending) {
      probe_state = &state;
      // Has to run before pending is judged, or an answer already waiting in the queue would be
      // missed and reported as a hang.
      drain_message_queue();
      probe_state = nullptr;
      // When the user has moved on to another window, the unanswered probe says nothing about the
      // one active now.
      if (info.hwndActive != state.window) state.pending = false;
      if (state.pending) {
        kvn::log::WriteFormatted(7, where,
                                 "Detected a hang in GUI thread through IsHungAppWindow+SendMessageCallback. "
                                 "Attempting to dump process...");
        DumpSelf(context, nullptr, false, L"suspected GUI thread hang");
        state.reported = true;
      }
    }
    // Also reached in a round that has just cleared the mark, so a window that still looks hung is
    // probed again at once.
    if (!state.reported && IsHungAppWindow(info.hwndActive)) {
      state.window = info.hwndActive;
      if (SendMessageCallbackW(info.hwndActive, WM_NULL, 0, 0, &probe_answered, 0)) state.pending = true;
    }
  }
  CloseHandle(thread);
}

namespace {

// The calling thread's id, after making the thread one the checks can open: a
// thread that didn't start through the system's thread functions becomes known
// to it when it first opens itself.
DWORD calling_thread_id() {
  const DWORD id = GetCurrentThreadId();
  if (const HANDLE self = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, id)) CloseHandle(self);
  return id;
}

// Returns null when the module isn't loaded or lacks the function, so whoever calls through the
// result has to test it first.
template <typename Fn>
Fn lookup(const wchar_t* module_name, const char* name) {
  const HMODULE module = GetModuleHandleW(module_name);
  return module == nullptr ? nullptr : reinterpret_cast<Fn>(GetProcAddress(module, name));
}

// For C:\Tools\app.exe the disk counter is opened for C and the key ends in app.exe. If the path
// can't be read, or doesn't fit the buffer, the image is empty: the drive is then a null character
// and the key is the root alone.
void set_up(WatchContext& context) {
  context.processor.Open();
  WCHAR path[260] = {};
  DWORD size = 260;
  if (!QueryFullProcessImageNameW(GetCurrentProcess(), 0, path, &size)) size = 0;
  const std::wstring image(path, size);
  context.disk.Open(image.empty() ? L'\0' : image.front());
  const auto slash = image.find_last_of(L"\\/");
  context.image_options_key = image_options_root + (slash == std::wstring::npos ? image : image.substr(slash + 1));
  context.query_thread_cycle_time = lookup<QueryThreadCycleTimeFn>(L"kernel32.dll", "QueryThreadCycleTime");
  context.nt_get_next_thread = lookup<NtGetNextThreadFn>(L"ntdll.dll", "NtGetNextThread");
  context.rtl_get_nt_global_flags = lookup<RtlGetNtGlobalFlagsFn>(L"ntdll.dll", "RtlGetNtGlobalFlags");
}

// The body of the watcher thread. The context lives on its stack and lasts for the whole run.
void watch(const std::shared_ptr<ProcessWatcherController>& controller) {
  WatchContext context;
  context.owner = &controller->owner();
  context.controller = controller;
  set_up(context);

  if (const DWORD delay = start_delay_ms.load()) Sleep(delay);
  kvn::log::WriteFormatted(4, where, "Process monitoring installed.");
  // Releases Begin, which waits for this event. The slower work that follows doesn't hold up the
  // start.
  SetEvent(controller->installed_event());
  std::unique_ptr<kvn::systools::privilege_guard> debug_privilege;
  try {
    debug_privilege = std::make_unique<kvn::systools::privilege_guard>();
    debug_privilege->set_privilege(L"SeDebugPrivilege", true);
  } catch (const std::exception&) {
    // Without the privilege the checks still see their own process.
  }
  CleanUpImageOptions(context.image_options_key);
  context.verifier = GetModuleHandleW(L"verifier.dll") != nullptr;

  GuiHangState gui;
  std::uint32_t reported = 0;
  // The loop tests the stop event after the checks, so one round is made even when Stop comes at
  // once. Any result of the wait other than a timeout ends it, an error included.
  do {
    context.processor.Sample();
    context.disk.Sample();
    if ((controller->flags() & gui_hang_check_flag) && !gui.reported) CheckGuiHang(context, gui);
    // The bits gather what has been reported so far and are handed back in, so that the checks can
    // tell what is old.
    if (controller->flags() & resource_checks_flag) reported |= RunResourceChecks(context, reported);
  } while (WaitForSingleObject(controller->stop_event(), WatcherPeriod()) == WAIT_TIMEOUT);
  debug_privilege.reset();
  drain_message_queue();
}

}  // namespace

void SetWatcherStartDelayForTesting(DWORD delay_ms) { start_delay_ms = delay_ms; }

void SetWatcherTimingForTesting(const WatcherTiming& timing) {
  period_override = timing.period_ms;
  tick_override = timing.tick;
  system_time_override = timing.system_time;
}

DWORD WatcherPeriod() {
  const DWORD period = period_override.load();
  return period != 0 ? period : default_period_ms;
}

DWORD WatcherTick() {
  const auto tick = tick_override.load();
  return tick != nullptr ? tick() : GetTickCount();
}

// Joins the two halves into one count of 100 ns units, the scale that stack_trace_lifetime uses.
std::uint64_t WatcherSystemTime() {
  if (const auto now = system_time_override.load()) return now();
  FILETIME time{};
  GetSystemTimeAsFileTime(&time);
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Switches off the collection of stack traces for this image once it has been on for more than 48
// hours. It does nothing unless the key can be opened for writing and holds both a time and a flag
// of the expected types.
void CleanUpImageOptions(const std::wstring& key_path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) != ERROR_SUCCESS)
    return;
  std::uint64_t set_at = 0;
  DWORD global_flag = 0;
  DWORD type = 0;
  DWORD size = sizeof set_at;
  const bool has_time = RegQueryValueExW(key, L"CrashGuardUms", nullptr, &type, reinterpret_cast<BYTE*>(&set_at),
                                         &size) == ERROR_SUCCESS &&
                        type == REG_QWORD;
  // The query before this overwrote size with the length it found, so it has to be set again.
  size = sizeof global_flag;
  const bool has_flag = RegQueryValueExW(key, L"GlobalFlag", nullptr, &type, reinterpret_cast<BYTE*>(&global_flag),
                                         &size) == ERROR_SUCCESS &&
                        type == REG_DWORD;
  if (has_time && has_flag && (global_flag & user_stack_trace_flag) &&
      WatcherSystemTime() > set_at + stack_trace_lifetime) {
    // Only the one bit is removed, and other settings in the value stay: 0x1010 becomes 0x0010.
    const DWORD cleared = global_flag & ~user_stack_trace_flag;
    RegSetValueExW(key, L"GlobalFlag", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&cleared), sizeof cleared);
    RegDeleteValueW(key, L"StackTraceDatabaseSizeInMB");
  }
  RegCloseKey(key);
}

// Closing the handle doesn't end a thread. The watcher thread holds a reference to this object
// while it runs, so it may itself be the one that gets here by dropping the last reference.
ProcessWatcherController::~ProcessWatcherController() {
  if (thread_ != nullptr) CloseHandle(thread_);
  if (stop_event_ != nullptr) CloseHandle(stop_event_);
  if (installed_event_ != nullptr) CloseHandle(installed_event_);
}

// Can be called again after Stop: the events are kept and reset, and only the thread is new. A
// call while it is running throws.
void ProcessWatcherController::Begin(std::uint32_t flags, DWORD main_thread_id) {
  flags_ = flags;
  main_thread_id_ = main_thread_id;
  inside_host_service_ =
      GetProcAddress(GetModuleHandleW(nullptr), "IsRunningInsideKorvaneService") != nullptr;
  std::lock_guard guard(state_lock_);
  if (thread_id_ != 0) throw kvn::exceptions::error(4317, "Already running");
  if (stop_event_ == nullptr) {
    // Manual reset, so that a stop signalled during a round of checks is still set when the thread
    // comes to wait for it.
    stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stop_event_ == nullptr) throw kvn::exceptions::error(static_cast<int>(GetLastError()), "Cannot create event");
  }
  if (installed_event_ == nullptr) {
    installed_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (installed_event_ == nullptr)
      throw kvn::exceptions::error(static_cast<int>(GetLastError()), "Cannot create event");
  }
  ResetEvent(stop_event_);
  ResetEvent(installed_event_);
  if (thread_ != nullptr) {
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  // The thread needs a reference of its own, and a plain pointer is all CreateThread can pass.
  // ThreadStart takes over this heap copy; it is deleted here only when no thread was created.
  auto self = new std::shared_ptr<ProcessWatcherController>(shared_from_this());
  DWORD id = 0;
  thread_ = CreateThread(nullptr, 0, &ThreadStart, self, 0, &id);
  if (thread_ == nullptr) {
    // Read before the delete, which may change the thread's last error.
    const DWORD code = GetLastError();
    delete self;
    throw kvn::exceptions::error(static_cast<int>(code), "Cannot create thread");
  }
  thread_id_ = id;
  // A weak reference, so that the exit action doesn't keep the controller alive. If it is gone or
  // already stopped by then, the action does nothing.
  std::weak_ptr<ProcessWatcherController> weak = weak_from_this();
  kvn::lifetime::impl::at_exit_actions::add(kvn::lifetime::create_at_exit_action_node(stop_longevity, [weak] {
    if (auto controller = weak.lock()) controller->Stop();
  }));
  // The first record is written within the start, not at a time of the thread's own.
  const HANDLE started[] = {installed_event_, thread_};
  // The thread's handle is waited for too, so a thread that fails early doesn't cost the full 5
  // seconds. The limit matters because a thread started under the loader lock can't run until that
  // lock is released. state_lock_ stays held meanwhile, so Stop and IsRunning block.
  WaitForMultipleObjects(2, started, FALSE, installed_wait_ms);
}

DWORD ProcessWatcherController::ThreadStart(LPVOID parameter) {
  std::unique_ptr<std::shared_ptr<ProcessWatcherController>> self(
      static_cast<std::shared_ptr<ProcessWatcherController>*>(parameter));
  // An exception that left a thread function would end the process. After one is logged here
  // thread_id_ stays set, so IsRunning remains true until Stop is called.
  try {
    watch(*self);
  } catch (const std::exception& e) {
    kvn::log::LogException(where, e);
  }
  return 0;
}

// Waits without a limit for the current round of checks to finish, a dump included. Calling it
// when nothing runs is harmless.
void ProcessWatcherController::Stop() {
  std::lock_guard guard(state_lock_);
  if (thread_id_ == 0) return;
  // The watcher thread would wait for its own end forever, so this is refused with an exception.
  if (thread_id_ == GetCurrentThreadId())
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  SetEvent(stop_event_);
  WaitForSingleObject(thread_, INFINITE);
  CloseHandle(thread_);
  thread_ = nullptr;
  thread_id_ = 0;
}

bool ProcessWatcherController::IsRunning() const {
  std::lock_guard guard(state_lock_);
  return thread_id_ != 0;
}

// Registrations are counted: two adds return 1 and 2, two removals then return 1 and 0, and at 0
// the entry goes. The tick is that of the first add, and later ones leave it. Removing an unknown
// thread also returns 0. A thread_id of 0 means the caller.
std::uint32_t ProcessWatcherController::RegisterThread(bool add, DWORD thread_id) {
  if (thread_id == 0) thread_id = calling_thread_id();
  std::lock_guard guard(lock_);
  auto found = watched_threads_.find(thread_id);
  if (add) {
    if (found == watched_threads_.end()) {
      WatchedThread entry;
      entry.registration_tick = WatcherTick();
      found = watched_threads_.emplace(thread_id, entry).first;
    }
    return ++found->second.registration_count;
  }
  if (found == watched_threads_.end()) return 0;
  const std::uint32_t count = --found->second.registration_count;
  // The thread's related entries go with it, whatever their own counts are.
  if (count == 0) watched_threads_.erase(found);
  return count;
}

// Counts in the same way, but within the entry of a thread that is already watched. For any other
// thread it returns 0 and records nothing, so RegisterThread has to come first.
std::uint32_t ProcessWatcherController::RegisterRelatedThread(bool add, std::int32_t related_thread_id,
                                                              DWORD thread_id) {
  if (thread_id == 0) thread_id = calling_thread_id();
  std::lock_guard guard(lock_);
  auto found = watched_threads_.find(thread_id);
  if (found == watched_threads_.end()) return 0;
  auto& related = found->second.related_threads;
  auto entry = related.find(related_thread_id);
  if (add) {
    if (entry == related.end()) {
      RelatedThread fresh;
      fresh.registration_tick = WatcherTick();
      entry = related.emplace(related_thread_id, fresh).first;
    }
    return ++entry->second.registration_count;
  }
  if (entry == related.end()) return 0;
  const std::uint32_t count = --entry->second.registration_count;
  if (count == 0) related.erase(entry);
  return count;
}

// Returns a copy, so that the caller can go through it without holding the lock and without
// blocking threads that register.
std::map<std::uint32_t, WatchedThread> ProcessWatcherController::CopyWatchedThreads() const {
  std::lock_guard guard(lock_);
  return watched_threads_;
}

}  // namespace detail

ProcessWatcher::ProcessWatcher(ICrashGuardModule& owner)
    : owner_(&owner), controller_(std::make_shared<detail::ProcessWatcherController>(owner)) {}

// The thread works with the owner, so it has to be stopped before this object goes. Stop can
// throw, and an exception leaving a destructor would end the process, so it is logged instead.
ProcessWatcher::~ProcessWatcher() {
  try {
    controller_->Stop();
  } catch (const std::exception& e) {
    kvn::log::LogException(detail::where, e);
  }
}

std::uint32_t ProcessWatcher::WatchThread(bool add, DWORD thread_id) { return controller_->RegisterThread(add, thread_id); }

std::uint32_t ProcessWatcher::MarkThreadActivity(bool add, std::int32_t related_thread_id, DWORD thread_id) {
  return controller_->RegisterRelatedThread(add, related_thread_id, thread_id);
}

bool ProcessWatcher::IsRunning() const { return controller_->IsRunning(); }

void ProcessWatcher::Begin(std::uint32_t flags, DWORD main_thread_id) { controller_->Begin(flags, main_thread_id); }

void ProcessWatcher::Stop() { controller_->Stop(); }

// The owner is kept by reference and has to outlive the watcher.
std::unique_ptr<IOwnedProcessWatcher> MakeProcessWatcher(ICrashGuardModule& owner) {
  return std::make_unique<ProcessWatcher>(owner);
}

}  // namespace kvn::crashguard
