// `kvn::tasklib::synchronous_wait_scope`: marks a worker of a task processor
// that waits for tasks it handed to the same processor (a synchronous event
// delivery). Nested deliveries would otherwise hold every worker of the pool in
// such a wait, with the tasks they wait for queued behind them and no worker
// left to take them.
#pragma once

#include <memory>

namespace kvn::tasklib {

class task_processor;
class task_processor_ifc;

// While it lives on a worker of `processor`, the processor does not count that
// worker against its policy's maximum, and when tasks are queued and no worker
// is idle it starts one at once, beyond the maximum if need be. On any other
// thread, or for a processor of another kind, it does nothing.
class synchronous_wait_scope {
 public:
  explicit synchronous_wait_scope(const std::shared_ptr<task_processor_ifc>& processor);
  ~synchronous_wait_scope();
  synchronous_wait_scope(const synchronous_wait_scope&) = delete;
  synchronous_wait_scope& operator=(const synchronous_wait_scope&) = delete;

 private:
  std::shared_ptr<task_processor> processor_;
};

}  // namespace kvn::tasklib
