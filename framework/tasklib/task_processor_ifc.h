// `kvn::tasklib::task_processor_ifc`: a named pool of worker threads that runs
// tasks from a priority queue (urgent first, then in submission order).
// Interface version 4.
#pragma once

#include <functional>
#include <memory>

#include "framework/core/module_exportable.h"
#include "framework/core/universal_timeout.h"

namespace kvn::tasklib {

class task_ifc;
class performance_logger_ifc;

class task_processor_ifc : public kvn::InterfaceBase {
 public:
  static constexpr int interface_version = 4;

  // Queues `task`; a processor that is closed cancels it instead. Throws
  // task_is_already_submitted when the task is bound to another processor, and
  // canceled_exception when the submitter is cancelled while the queue is full.
  virtual void submit(const std::shared_ptr<task_ifc>& task, bool urgent) = 0;
  // Binds `task` to this processor and runs it at once on the calling thread.
  virtual void execute(const std::shared_ptr<task_ifc>& task, bool signal_ended) = 0;
  // Takes `task` out of the queue without cancelling or ending it; false when it
  // is not queued.
  virtual bool remove(const std::shared_ptr<task_ifc>& task) = 0;
  // Refuses new tasks; queued ones still run.
  virtual void close() = 0;
  virtual bool is_closed() = 0;
  // Closes, cancels every worker and every queued task.
  virtual void shutdown() = 0;
  // shutdown, then waits up to `timeout` for the workers to end; false when the
  // time ran out.
  virtual bool shutdown_and_wait(kvn::threading::universal_timeout timeout) = 0;
  // Stops the idle workers and waits up to `timeout` for every worker to end;
  // false when the time ran out.
  virtual bool stop_threads_and_wait(kvn::threading::universal_timeout timeout) = 0;
  // Starts the watchdog's grace period again.
  virtual void reset_watchdog() = 0;
  // The first call stores what `factory` returns; every call returns the stored
  // logger (possibly empty).
  virtual std::shared_ptr<performance_logger_ifc> get_performance_logger(
      const std::function<std::shared_ptr<performance_logger_ifc>()>& factory) = 0;
};

}  // namespace kvn::tasklib
