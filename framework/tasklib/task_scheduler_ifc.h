// `kvn::tasklib::task_scheduler_ifc`: runs tasks later. A task is registered with
// the processor that is to run it and scheduling parameters that say when it is
// due; the scheduler's thread hands due tasks to their processors. Times are
// microseconds. Interface version 9.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "framework/core/module_exportable.h"

namespace kvn::tasklib {

class basic_task;
class task_ifc;
class task_processor_ifc;
class task_scheduling_params_base_ifc;

// The state of a repetition shared with its client: `repeating` is cleared when
// the procedure asks to stop; `exception` receives what ended it otherwise.
struct repetition_state {
  std::atomic<std::uint8_t> repeating{1};
  std::shared_ptr<std::exception_ptr> exception = std::make_shared<std::exception_ptr>();
};

// Runs the repeated procedure once; false ends the repetition.
using repetition_procedure = std::function<bool()>;

class task_scheduler_ifc : public kvn::InterfaceBase {
 public:
  static constexpr int interface_version = 9;

  // Runs `task` on `processor` when `when` says it is due; a non-zero
  // `no_spread` exempts it from spreading. Cancelling the task withdraws it.
  virtual void schedule(const std::shared_ptr<basic_task>& task, const std::shared_ptr<task_processor_ifc>& processor,
                        const std::shared_ptr<task_scheduling_params_base_ifc>& when, int no_spread) = 0;
  // Runs `procedure` on `processor` each time `when` falls due, until it returns
  // false, `when` ends the repetition or `client_task` is cancelled; the client
  // task ends when the repetition ends.
  virtual void schedule_repetitive(const std::shared_ptr<basic_task>& client_task,
                                   const std::shared_ptr<repetition_state>& state,
                                   const std::shared_ptr<repetition_procedure>& procedure,
                                   const std::shared_ptr<task_processor_ifc>& processor,
                                   const std::shared_ptr<task_scheduling_params_base_ifc>& when, int no_spread) = 0;
  // Removes every entry of `task` without cancelling it.
  virtual void unschedule(const std::shared_ptr<task_ifc>& task) = 0;
  virtual void close() = 0;
  virtual bool is_closed() = 0;
  // Closes, cancels every entry and waits for the scheduler's thread to end.
  virtual void shutdown() = 0;
  // From now + spread delay for the spread window, tasks that fall due are held
  // back to random moments inside the window.
  virtual void start_spread() = 0;
  virtual void set_spread_delay(std::int64_t microseconds) = 0;
  virtual std::int64_t get_spread_delay() = 0;
  virtual void set_spread_window(std::int64_t microseconds) = 0;
  virtual std::int64_t get_spread_window() = 0;
  virtual void set_recheck_interval(std::int64_t microseconds) = 0;
  virtual std::int64_t get_recheck_interval() = 0;
  // Makes the scheduler's thread (created when needed) look at its entries again.
  virtual void wake_thread() = 0;
};

}  // namespace kvn::tasklib
