// `kvn::tasklib::thread`: the task library's own system thread, a runnable whose
// run happens on a thread it creates itself. It is named for debuggers, runs with
// the priority its starter chose, can be cancelled and woken from its cancellable
// sleeps, and is listed in the process-wide registry (`thread::ClassData`)
// through which processors find their workers and every thread of the library
// is cancelled and waited for when the process exits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "framework/core/critical_section.h"
#include "framework/core/handle_wrappers.h"
#include "framework/tasklib/ended_state_ifc.h"
#include "framework/tasklib/runnable.h"
#include "framework/tasklib/sleep_ifc.h"
#include "framework/tasklib/thread_errors.h"

namespace kvn::tasklib {

namespace impl {

// Test hook: the 30 s after which a wait of thread_ended_state looks at why the
// thread has not ended; returns the previous period.
std::int64_t set_stall_check_period_for_testing(std::int64_t microseconds);

// The ended state of a thread: it knows the system thread, so a waiter notices a
// thread that died. A wait that lasts 30 s on a thread whose run never began
// gives up: it is logged, a dump is requested and the wait reports false.
class thread_ended_state final : public ended_state_ifc {
 public:
  static constexpr std::uint32_t flag_ended = 1;
  static constexpr std::uint32_t flag_started = 2;
  static constexpr std::uint32_t flag_cancelled_before_start = 4;

  // Throws kvn::exceptions::error when the event can't be created.
  thread_ended_state();

  void set_ended() override;
  // Throws thread_not_started when the thread was never started and has not
  // ended.
  bool wait(std::int64_t timeout) override;
  bool is_ended() override { return wait(0); }
  bool thread_died() override;
  void set_running_thread(DWORD thread_id, const kvn::wrappers::basic_shared_handle& handle) override;
  kvn::wrappers::basic_shared_handle get_running_thread_handle() override;

  std::uint32_t flags() const noexcept { return flags_.load(); }
  // Sets `bits`; false (nothing set) when any of `refused` is already set.
  bool set_flags(std::uint32_t bits, std::uint32_t refused = 0) noexcept;

 private:
  kvn::wrappers::win_handle ended_event_;
  std::atomic<std::uint32_t> flags_{0};
  kvn::threading::critical_section lock_;  // guards thread_handle_
  kvn::wrappers::basic_shared_handle thread_handle_;
};

}  // namespace impl

class thread : public runnable, public sleep_ifc_2 {
 public:
  // One registered thread.
  struct entry {
    DWORD thread_id = 0;
    std::weak_ptr<thread> object;
    std::shared_ptr<ended_state_ifc> ended_state;
  };
  using registry_map = std::unordered_map<DWORD, entry>;

  // The process-wide registry (lifetime singleton of longevity 200). Creating it
  // adds the at-exit action of longevity 201002 that cancels every thread and
  // waits for all of them.
  class ClassData {
   public:
    ClassData();
    void register_thread(thread& started);
    void unregister_thread(DWORD thread_id);
    std::shared_ptr<thread> find_thread(DWORD thread_id);
    registry_map snapshot();
    // A registered thread other than the caller that has not ended, preferring
    // one whose run has begun; nothing during loader shutdown.
    std::optional<entry> find_running_thread();
    // Cancels every registered thread, then find_running_thread.
    std::optional<entry> cancel_all_threads();
    // Cancels and waits for every thread, one after another, up to `timeout`
    // microseconds (INT64_MAX: no limit); false when the time ran out or a
    // thread could not be waited for.
    bool wait_for_all_threads(std::int64_t timeout);

   private:
    kvn::threading::critical_section lock_;
    registry_map threads_;
  };
  // The registry, created on first use.
  static ClassData& class_data();

  explicit thread(const std::string& name);
  ~thread() override;

  // A thread whose body calls `body`; the caller starts it.
  template <typename F>
  static std::shared_ptr<thread> create(const std::string& name, F&& body);

  // Starts the system thread, which applies `priority` to itself when its run
  // begins. Throws thread_start_failed (or thread_start_failed_dll_unload) when
  // the thread can't be created, std::bad_weak_ptr when the object is not owned
  // by a shared pointer.
  virtual void start(std::int32_t priority);

  // The runnable's answers, and the sleep interfaces.
  void* query_interface(const interface_id& id) override;
  // Cancels, brings the system thread back to normal scheduling and wakes it; a
  // thread whose run has not begun counts as ended at once.
  bool cancel() override;
  void on_start() override;
  void on_end(const std::shared_ptr<runnable>& self) override;
  // Throws canceled_exception for a thread cancelled before its run began, so
  // that its body is not run.
  std::shared_ptr<keep_registered> register_cancellation_callback() override;
  void after_run_check(std::int32_t) override {}
  // A std::exception escaping the body requests a dump; the cancellation is
  // ignored.
  void store_exception(std::exception_ptr exception) override;

  // sleep_ifc: ends early when woken; true when the thread is cancelled.
  bool sleep(DWORD milliseconds) override;
  void wake() override;
  std::int64_t wait_any(const HANDLE* handles, std::size_t count, DWORD milliseconds) override;

  DWORD thread_id() const noexcept { return thread_id_.load(); }
  kvn::wrappers::basic_shared_handle handle() const;
  std::string name() { return name_copy(); }

  // Resets the wake event unless the thread is cancelled, so that an earlier
  // wake does not cut the next sleep short.
  void reset_wake() noexcept;

 private:
  std::int32_t start_priority_ = 0;
  std::atomic<DWORD> thread_id_{0};
  kvn::wrappers::win_handle wake_event_;
  mutable kvn::threading::critical_section handle_lock_;
  kvn::wrappers::basic_shared_handle handle_;
};

template <typename F>
std::shared_ptr<thread> thread::create(const std::string& name, F&& body) {
  class Thread final : public thread {
   public:
    Thread(const std::string& name, std::decay_t<F>&& function) : thread(name), function_(std::move(function)) {}
    void body() override { function_(); }

   private:
    std::decay_t<F> function_;
  };
  return std::make_shared<Thread>(name, std::decay_t<F>(std::forward<F>(body)));
}

}  // namespace kvn::tasklib
