// `kvn::tasklib::basic_task`: a runnable that is a task. It is created with an
// ended state from the tasks module, tracked by a task container, bound to the
// processor it was submitted to, names the thread that runs it, is the thread's
// innermost cancellation scope while it runs, and submits its continuations when
// it ends. Cancelling a task that is still queued runs it at once on the
// cancelling thread, where it sees its cancellation.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "framework/core/critical_section.h"
#include "framework/tasklib/runnable.h"
#include "framework/tasklib/task_errors.h"
#include "framework/tasklib/task_ifc.h"

namespace kvn::tasklib {

class basic_task : public runnable, public task_ifc {
 public:
  // Acquires the tasks module for the task's ended state; throws what the
  // acquisition throws. `module_base` is the load address of the creating module.
  basic_task(const std::string& name, const void* module_base);
  ~basic_task() override;

  // Remembers `container` and, when it is not empty, adds the task to it.
  void add_to_container(const std::shared_ptr<task_container_low_level_ifc>& container);

  // cancellation_ifc: the first cancel raises a below-normal running thread to
  // normal priority and completes a still-queued task on the calling thread.
  bool cancel() override;

  // runnable
  void on_start() override;
  void on_end(const std::shared_ptr<runnable>& self) override;
  std::shared_ptr<keep_registered> register_cancellation_callback() override;
  void run(bool signal_ended) override { runnable::run(signal_ended); }

  // Called just before a continuation is submitted.
  virtual void prepare_continuation() {}
  // Runs the task on the calling thread unless a worker took it or it ran before;
  // a queued task is taken out of its processor's queue first.
  virtual void run_inline();

  // task_ifc
  std::string get_name() override { return name_copy(); }
  void set_name(const std::string& name) override { set_name_locked(name); }
  const void* get_module_base() override { return module_base_; }
  std::shared_ptr<task_container_low_level_ifc> get_container() override { return container_.lock(); }
  void set_processor(const std::shared_ptr<task_processor_ifc>& processor) override;
  std::shared_ptr<task_processor_ifc> get_processor() override;
  std::shared_ptr<task_processor_ifc> take_processor() override;
  std::shared_ptr<ended_state_ifc> get_ended_state() override { return ended_state_copy(); }
  bool mark_once() override { return claim_inline_run(); }
  void set_user_value(std::uintptr_t value) override { user_value_.store(value); }
  void add_statistics(const statistics_sample& start, const statistics_sample& end) override {
    add_statistics_sample(start, end);
  }
  void set_statistics(const run_statistics& statistics) override { replace_statistics(statistics); }
  run_statistics get_statistics() override { return runnable::get_statistics(); }

  std::uintptr_t get_user_value() const noexcept { return user_value_.load(); }

  // Queues `continuation` to be submitted when this task ends; when it has already
  // ended, submits it at once to this task's processor (cancels it when the task
  // was never bound to one).
  void append_continuation(const std::shared_ptr<basic_task>& continuation);

 private:
  // Submits a continuation of an ended task, or cancels it without a processor.
  static void start_continuation(const std::shared_ptr<task_processor_ifc>& processor,
                                 const std::shared_ptr<basic_task>& continuation);
  // As start_continuation; a failure is logged and cancels the continuation.
  static void start_continuation_guarded(const std::shared_ptr<task_processor_ifc>& processor,
                                         const std::shared_ptr<basic_task>& continuation) noexcept;

  const void* module_base_;
  std::weak_ptr<task_container_low_level_ifc> container_;
  std::atomic<std::uintptr_t> user_value_{0};
  kvn::threading::critical_section ifc_lock_;
  std::shared_ptr<task_processor_ifc> processor_;
  kvn::threading::critical_section continuation_lock_;
  // Made by the first continuation: most tasks never get one.
  std::unique_ptr<std::deque<std::shared_ptr<basic_task>>> continuations_;
  bool continuations_closed_ = false;
  std::wstring saved_thread_description_;
};

// The load address of the module that contains this code.
const void* this_module_base() noexcept;

}  // namespace kvn::tasklib
