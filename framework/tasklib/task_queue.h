// `kvn::tasklib::task_queue`: runs the tasks pushed to it in order, at most
// `max_runners` at a time, on whichever processor threads drain it. A pusher
// learns from `push` whether it must submit a runner (a task that calls
// `run_all_stored_tasks`). Beyond 1024 queued tasks a pusher is held back up to
// five seconds. Interface version 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/critical_section.h"
#include "framework/core/handle_wrappers.h"
#include "framework/core/module_exportable.h"

namespace kvn::tasklib {

class task_ifc;
class task_processor_ifc;

class task_queue_ifc : public kvn::InterfaceBase {
 public:
  static constexpr int interface_version = 2;

  int GetInterfaceVersion() const noexcept override { return interface_version; }
  // Queues `task`; true when the caller is to submit a runner. Throws
  // canceled_exception when the pusher is cancelled while the queue is full.
  virtual bool push(const std::shared_ptr<task_ifc>& task) = 0;
  // Runs the queued tasks one after another on the calling thread with
  // `processor` until the queue is empty; returns at once when enough runners
  // are active already.
  virtual void run_all_stored_tasks(const std::shared_ptr<task_processor_ifc>& processor) = 0;
};

class task_queue final : public task_queue_ifc {
 public:
  // Queued tasks beyond which pushers are held back.
  static constexpr std::size_t high_water = 1024;

  // Throws kvn::exceptions::error when the event can't be created.
  explicit task_queue(std::size_t max_runners);

  bool push(const std::shared_ptr<task_ifc>& task) override;
  void run_all_stored_tasks(const std::shared_ptr<task_processor_ifc>& processor) override;

 private:
  std::string name_;
  kvn::wrappers::basic_shared_handle not_full_event_;
  kvn::threading::critical_section lock_;
  std::deque<std::shared_ptr<task_ifc>> tasks_;
  std::vector<std::uint32_t> runners_;
  std::size_t max_runners_;
};

// A queue whose tasks run strictly one after another.
std::shared_ptr<task_queue_ifc> make_task_queue();

// The name of the runner task that drains a queue; excluded from performance
// reports.
inline constexpr const char* task_queue_runner_name = "@task queue";

}  // namespace kvn::tasklib
