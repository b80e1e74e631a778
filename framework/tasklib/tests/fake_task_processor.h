// A task processor for tests: submitted tasks wait in a list until the test
// runs them (on the calling thread, the way a worker does).
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>

#include "framework/tasklib/canceled_exception.h"
#include "framework/tasklib/cancellation.h"
#include "framework/tasklib/ended_state_ifc.h"
#include "framework/tasklib/task_ifc.h"
#include "framework/tasklib/task_processor_ifc.h"

namespace kvn::tasklib::testing {

// What a test processor leaves alone: tasks run on the caller when executed,
// nothing is queued to remove, and there is nothing to close, stop or measure.
class test_task_processor_base : public task_processor_ifc {
 public:
  int GetInterfaceVersion() const noexcept override { return interface_version; }
  void execute(const std::shared_ptr<task_ifc>& task, bool signal_ended) override { task->run(signal_ended); }
  bool remove(const std::shared_ptr<task_ifc>&) override { return false; }
  void close() override {}
  bool is_closed() override { return false; }
  void shutdown() override {}
  bool shutdown_and_wait(kvn::threading::universal_timeout) override { return true; }
  bool stop_threads_and_wait(kvn::threading::universal_timeout) override { return true; }
  void reset_watchdog() override {}
  std::shared_ptr<performance_logger_ifc> get_performance_logger(
      const std::function<std::shared_ptr<performance_logger_ifc>()>&) override {
    return {};
  }
};

class fake_task_processor final : public test_task_processor_base,
                                  public std::enable_shared_from_this<fake_task_processor> {
 public:

  void submit(const std::shared_ptr<task_ifc>& task, bool) override {
    task->set_processor(shared_from_this());
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(task);
  }
  void execute(const std::shared_ptr<task_ifc>& task, bool signal_ended) override {
    task->set_processor(shared_from_this());
    task->run(signal_ended);
  }
  bool remove(const std::shared_ptr<task_ifc>& task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find(queue_.begin(), queue_.end(), task);
    if (found == queue_.end()) return false;
    queue_.erase(found);
    return true;
  }

  std::size_t queued() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }

  // Runs the oldest queued task as a worker would; false when none was queued.
  bool run_next() {
    std::shared_ptr<task_ifc> task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) return false;
      task = queue_.front();
      queue_.pop_front();
    }
    if (!task->mark_once()) return true;
    auto state = task->get_ended_state();
    task->run(false);
    task.reset();
    state->set_ended();
    return true;
  }

 private:
  std::mutex mutex_;
  std::deque<std::shared_ptr<task_ifc>> queue_;
};

}  // namespace kvn::tasklib::testing
