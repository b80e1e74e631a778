// `kvn::tasklib::task_scheduler`: runs tasks later. One thread,
// "task_scheduler_impl", sleeps until the earliest entry is due and hands every
// due entry to its processor, in the order the entries were scheduled. Single
// entries run once; repetitive entries run a procedure until it, their
// parameters or a cancellation ends the repetition. Times are those of the
// unbiased clock (100 ns ticks) unless a clock is given for tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "framework/core/critical_section.h"
#include "framework/tasklib/basic_task.h"
#include "framework/tasklib/keep_registered.h"
#include "framework/tasklib/task_ifc.h"
#include "framework/tasklib/task_scheduler_ifc.h"
#include "framework/tasklib/task_scheduling_params.h"

namespace kvn::tasklib {

class thread;

// What a repetition shares between its entry, its runs and its client.
struct RepetitiveTaskClientData {
  std::shared_ptr<basic_task> client_task;
  std::shared_ptr<task_scheduling_params_base_ifc> when;
  std::shared_ptr<repetition_procedure> procedure;
  std::shared_ptr<repetition_state> state;
  std::shared_ptr<task_processor_ifc> processor;
  run_statistics statistics;
  registrations cancellation_registrations;
  kvn::threading::critical_section lock;

  // Completes the client task on the releasing thread: binds it to the
  // processor, runs it, hands it the statistics and marks it ended.
  ~RepetitiveTaskClientData();
};

class task_scheduler : public task_scheduler_ifc, public std::enable_shared_from_this<task_scheduler> {
 public:
  // The current time in 100 ns ticks.
  using clock_function = std::int64_t (*)();

  // A scheduled entry.
  class TaskParams {
   public:
    TaskParams(std::weak_ptr<task_scheduler> scheduler, std::shared_ptr<task_processor_ifc> processor, int no_spread)
        : no_spread(no_spread), scheduler(std::move(scheduler)), processor(std::move(processor)) {}
    virtual ~TaskParams() = default;
    // Empty when nothing is left to run.
    virtual std::shared_ptr<basic_task> get_task() = 0;
    // Hands the entry's work to its processor.
    virtual void run(bool keep) = 0;
    virtual void cancel() = 0;
    virtual bool may_run() = 0;
    // Called when due; false removes the entry.
    virtual bool advance(bool will_run) = 0;
    virtual bool needs_recheck() = 0;
    // Microseconds until due (INT64_MAX: never).
    virtual std::int64_t due_in() = 0;

    const int no_spread;
    const std::weak_ptr<task_scheduler> scheduler;
    const std::shared_ptr<task_processor_ifc> processor;
  };
  class SingleTaskParams;
  class RepetitiveTaskParams;

  explicit task_scheduler(clock_function clock = nullptr);
  // Shuts down; failures are logged.
  ~task_scheduler() override;

  int GetInterfaceVersion() const noexcept override { return interface_version; }
  void schedule(const std::shared_ptr<basic_task>& task, const std::shared_ptr<task_processor_ifc>& processor,
                const std::shared_ptr<task_scheduling_params_base_ifc>& when, int no_spread) override;
  void schedule_repetitive(const std::shared_ptr<basic_task>& client_task,
                           const std::shared_ptr<repetition_state>& state,
                           const std::shared_ptr<repetition_procedure>& procedure,
                           const std::shared_ptr<task_processor_ifc>& processor,
                           const std::shared_ptr<task_scheduling_params_base_ifc>& when, int no_spread) override;
  void unschedule(const std::shared_ptr<task_ifc>& task) override;
  void close() override;
  bool is_closed() override;
  void shutdown() override;
  void start_spread() override;
  void set_spread_delay(std::int64_t microseconds) override;
  std::int64_t get_spread_delay() override;
  void set_spread_window(std::int64_t microseconds) override;
  std::int64_t get_spread_window() override;
  void set_recheck_interval(std::int64_t microseconds) override;
  std::int64_t get_recheck_interval() override;
  void wake_thread() override;

  // Removes `entry` (pointer comparison).
  void remove_entry(const TaskParams* entry);

  // A test hook on the scheduler threads' sleeps between passes: called just before
  // the thread sleeps (`before` true) with the scheduler (for its identity only),
  // the sleep's length in microseconds (INT64_MAX: until woken) and whether it is
  // the pause after a failed pass, and again once the sleep has ended (`before`
  // false), so that a test waits for the thread to be asleep instead of for the
  // clock. Null (the default) calls nothing.
  using sleep_hook = void (*)(const task_scheduler* scheduler, bool before, std::int64_t microseconds,
                              bool failed_pass);
  static void set_sleep_hook(sleep_hook hook) noexcept;

 private:
  // Steps 3 to 5 of scheduling, shared by both kinds of entries.
  void add_entry(const std::shared_ptr<TaskParams>& entry, const std::shared_ptr<basic_task>& task);
  // The scheduler's thread, created when there is none or it has ended (unless
  // closed); null when it can't be had.
  std::shared_ptr<thread> GetSchedulerThread();
  // One pass: runs every due entry; microseconds until the next one is due.
  std::int64_t run_due();
  std::int64_t due_time(TaskParams& entry);
  std::shared_ptr<thread> current_thread() const;

  clock_function clock_;
  bool closed_ = false;
  kvn::threading::critical_section lock_;
  std::vector<std::shared_ptr<TaskParams>> entries_;
  // Read and replaced under the process-wide shared-pointer lock.
  std::shared_ptr<thread> scheduler_thread_;
  std::int64_t spread_end_ = 0;
  std::int64_t spread_start_ = 0;
  std::int64_t spread_delay_ = 60000000;
  std::int64_t spread_window_ = 60000000;
  std::int64_t recheck_interval_ = 300000000;
  std::mt19937 random_engine_;
  std::uniform_real_distribution<double> random_fraction_{0.0, 1.0};
};

namespace detail {
// A scheduler owned by a shared pointer.
std::shared_ptr<task_scheduler_ifc> make_task_scheduler(task_scheduler::clock_function clock = nullptr);
}  // namespace detail

}  // namespace kvn::tasklib
