// `kvn::tasklib::runnable`: the common run protocol of tasks and task-library
// threads. A runnable runs at most once (whoever calls `run` again gets an
// immediate return), is a cancellation scope of its thread while it runs, keeps
// run statistics, and captures and logs the exceptions of its body and hooks;
// the first one stays stored for the caller. It must be owned by a shared
// pointer before it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "framework/core/critical_section.h"
#include "framework/tasklib/atomic_shared_ptr.h"
#include "framework/tasklib/cancellation.h"
#include "framework/tasklib/keep_registered.h"
#include "framework/tasklib/task_ifc.h"

namespace kvn::tasklib {

class ended_state_ifc;

// Runnable kinds.
inline constexpr std::int32_t runnable_kind_unspecified = 0;
inline constexpr std::int32_t runnable_kind_thread = 1;
inline constexpr std::int32_t runnable_kind_task = 2;

// "Unspecified runnable", "thread", "task", or "Unknown runnable".
const char* runnable_kind_name(std::int32_t kind) noexcept;

class runnable : public cancellation_base, public std::enable_shared_from_this<runnable> {
 public:
  // Serializes the logging of captured exceptions (lifetime singleton of
  // longevity 200; every runnable constructor creates it).
  struct LogExceptionFunctionData {
    kvn::threading::critical_section lock;
  };
  static LogExceptionFunctionData& GetLogExceptionFunctionData();

  runnable(std::int32_t kind, std::shared_ptr<ended_state_ifc> ended_state, const std::string& name);
  // Logs a stored exception that no caller took (level 7), then releases it.
  ~runnable() override;

  // Runs once: the hooks, the body with its exceptions captured, the statistics.
  // With `signal_ended` the ended state is set at the end (the runnable may be
  // gone by then). Throws std::bad_weak_ptr when not owned by a shared pointer.
  virtual void run(bool signal_ended);
  virtual void on_start();
  virtual void on_end(const std::shared_ptr<runnable>& self);
  // The cookie of the cancellation callback that lives while the body runs.
  virtual std::shared_ptr<keep_registered> register_cancellation_callback();
  virtual void body() = 0;
  virtual void before_body() {}
  virtual void after_body() {}
  virtual std::int32_t after_run_flags() { return 0; }
  // Bit 0: check that the body left the thread without impersonation.
  virtual void after_run_check(std::int32_t flags);
  // Sets the name to the dynamic class's type name when it is empty.
  virtual void fill_type_name();
  // Keeps the first exception and logs every one.
  virtual void store_exception(std::exception_ptr exception);

  // Waits up to `timeout` microseconds (INT64_MAX: no limit); true when ended.
  bool wait(std::int64_t timeout);
  bool is_ended();
  run_statistics get_statistics();
  std::int32_t kind() const noexcept { return kind_; }
  bool is_started() const noexcept { return started_.load() != 0; }
  bool is_running() const noexcept { return running_.load() != 0; }

 protected:
  std::string name_copy();
  void set_name_locked(const std::string& name);
  std::shared_ptr<ended_state_ifc> ended_state_copy();
  // The first captured exception, or null.
  std::exception_ptr stored_exception() const noexcept { return exception_; }
  void mark_exception_observed() noexcept { exception_observed_.store(true); }
  // A thread keeps itself alive through this slot until its run starts.
  atomic_shared_ptr<runnable>& keep_alive() noexcept { return keep_alive_; }
  kvn::threading::critical_section& lock() noexcept { return lock_; }
  // Under lock(): true the first time only.
  bool claim_inline_run();
  void add_statistics_sample(const statistics_sample& start, const statistics_sample& end);
  void replace_statistics(const run_statistics& statistics);

 private:
  void run_body();
  void log_exception(const std::exception_ptr& exception);

  std::int32_t kind_;
  std::string name_;
  std::atomic<std::int32_t> run_started_{0};
  std::atomic<std::uint8_t> started_{0};
  std::atomic<std::uint8_t> running_{0};
  std::shared_ptr<ended_state_ifc> ended_state_;
  atomic_shared_ptr<runnable> keep_alive_;
  kvn::threading::critical_section lock_;
  bool inline_run_claimed_ = false;
  std::exception_ptr exception_;
  std::atomic<bool> exception_observed_{false};
  run_statistics statistics_;
  std::atomic<bool> body_started_{false};
};

// The current thread's statistics sample.
statistics_sample take_statistics_sample() noexcept;

namespace detail {
// Hooks for an optional hardware-breakpoint provider (none is installed in this
// program): attach asks it to watch `address` (8 bytes) on writes, detach stops.
bool hw_breakpoints_attach_thread(void* address);
void hw_breakpoints_detach_thread(void* address);
}  // namespace detail

// An optional provider of hardware breakpoints that another module may install.
class hw_breakpoints_provider_ifc {
 public:
  virtual ~hw_breakpoints_provider_ifc() = default;
  virtual bool attach(void* address, std::size_t size) = 0;
  virtual void detach(void* address) = 0;
};

namespace detail {
// Installs (or with null removes) the process's provider.
void set_hw_breakpoints_provider(std::shared_ptr<hw_breakpoints_provider_ifc> provider);
}  // namespace detail

}  // namespace kvn::tasklib
