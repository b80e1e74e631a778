// The process watcher: one background thread per process that looks at the
// process every 30 seconds and dumps it when it hangs or abuses resources without
// crashing (detail/watcher_checks.h), and keeps the table of watched threads that
// the deadlock check reads. Started by the crash handler's install when the flags
// ask for resource checks (0x004) or the GUI hang check (0x010).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "framework/crashguard/watcher_interface.h"
#include "platform/base/win_types.h"

namespace kvn::crashguard {

class ICrashGuardModule;

namespace detail {

struct RelatedThread {
  std::uint32_t registration_count = 0;
  std::uint32_t registration_tick = 0;
  std::uint64_t creation_time = ~std::uint64_t{0};  // all ones until first seen
};

struct WatchedThread {
  std::uint32_t registration_count = 0;
  std::uint32_t registration_tick = 0;
  std::uint32_t stall_count = 0;
  std::uint64_t creation_time = ~std::uint64_t{0};  // all ones until first seen
  std::uint64_t last_progress_sum = 0;
  std::map<std::int32_t, RelatedThread> related_threads;
};

inline constexpr std::uint64_t not_yet_seen = ~std::uint64_t{0};

// The watcher's state shared between its owner and its thread.
class ProcessWatcherController : public std::enable_shared_from_this<ProcessWatcherController> {
 public:
  explicit ProcessWatcherController(ICrashGuardModule& owner) : owner_(owner) {}
  ProcessWatcherController(const ProcessWatcherController&) = delete;
  ProcessWatcherController& operator=(const ProcessWatcherController&) = delete;
  ~ProcessWatcherController();

  // Starts the thread and returns once it has logged "Process monitoring installed."
  // or has ended, waiting at most 5 s: the record falls within the caller's start
  // (a console it keeps quiet meanwhile stays quiet of it). Throws
  // kvn::exceptions::error 4317 "Already running" when it runs, or with the system
  // code when the thread or its events can't be created.
  void Begin(std::uint32_t flags, DWORD main_thread_id);
  // Sets the stop event and joins the thread; nothing when it doesn't run. Throws
  // std::system_error (resource deadlock) when called on the watcher thread.
  void Stop();
  bool IsRunning() const;

  std::uint32_t RegisterThread(bool add, DWORD thread_id);
  std::uint32_t RegisterRelatedThread(bool add, std::int32_t related_thread_id, DWORD thread_id);

  ICrashGuardModule& owner() const { return owner_; }
  DWORD main_thread_id() const { return main_thread_id_; }
  std::uint32_t flags() const { return flags_; }
  bool inside_host_service() const { return inside_host_service_; }
  // For tests of the connected-process dumps.
  void SetInsideHostServiceForTesting(bool inside) { inside_host_service_ = inside; }
  // For tests of the GUI hang check without the thread.
  void SetMainThreadForTesting(DWORD thread_id) { main_thread_id_ = thread_id; }
  HANDLE stop_event() const { return stop_event_; }
  // Set by the thread once it has logged that monitoring is installed.
  HANDLE installed_event() const { return installed_event_; }

  // The watched-thread table: a copy, and the live one under the lock.
  std::map<std::uint32_t, WatchedThread> CopyWatchedThreads() const;
  template <typename Action>
  void WithWatchedThreads(Action&& action) {
    std::lock_guard guard(lock_);
    action(watched_threads_);
  }

 private:
  static DWORD ThreadStart(LPVOID parameter);

  ICrashGuardModule& owner_;
  // Written by Begin, read by the running thread.
  std::atomic<DWORD> main_thread_id_{0};
  std::atomic<std::uint32_t> flags_{0};
  mutable std::mutex state_lock_;  // the thread's handle and id
  HANDLE thread_ = nullptr;
  DWORD thread_id_ = 0;
  HANDLE stop_event_ = nullptr;
  HANDLE installed_event_ = nullptr;
  mutable std::mutex lock_;
  std::map<std::uint32_t, WatchedThread> watched_threads_;
  std::atomic<bool> inside_host_service_{false};
};

// The loop's period and the clocks the checks read; tests shorten the period and
// move the clocks. Period 0 and empty clocks restore the system's.
struct WatcherTiming {
  DWORD period_ms = 0;
  DWORD (*tick)() = nullptr;               // GetTickCount
  std::uint64_t (*system_time)() = nullptr;  // GetSystemTimeAsFileTime
};
void SetWatcherTimingForTesting(const WatcherTiming& timing);
// Holds the thread back this long before its first record, as a slow start would;
// 0 restores none.
void SetWatcherStartDelayForTesting(DWORD delay_ms);
DWORD WatcherPeriod();
DWORD WatcherTick();
std::uint64_t WatcherSystemTime();

}  // namespace detail

// The watcher a crash handler owns; destroying it stops the thread.
class ProcessWatcher final : public IOwnedProcessWatcher {
 public:
  explicit ProcessWatcher(ICrashGuardModule& owner);
  ~ProcessWatcher() override;

  std::uint32_t WatchThread(bool add, DWORD thread_id) override;
  std::uint32_t MarkThreadActivity(bool add, std::int32_t related_thread_id, DWORD thread_id) override;
  bool IsRunning() const override;
  void Begin(std::uint32_t flags, DWORD main_thread_id) override;
  void Stop() override;

  const std::shared_ptr<detail::ProcessWatcherController>& controller() const { return controller_; }

 private:
  ICrashGuardModule* owner_;  // not owned
  std::shared_ptr<detail::ProcessWatcherController> controller_;
};

}  // namespace kvn::crashguard
