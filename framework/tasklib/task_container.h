// Task containers: a component adds the tasks it creates to its container so
// that it can cancel all of its outstanding tasks and wait for them when it shuts
// down. A closed container (after cancel_all) cancels every task added later.
// The process has one container of its own, "module_task_container", which is
// cancelled and drained at exit before any module is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/critical_section.h"
#include "framework/core/module_exportable.h"

namespace kvn::tasklib {

class ended_state_ifc;
class task_ifc;

class task_container_low_level_ifc : public kvn::InterfaceBase {
 public:
  static constexpr int interface_version = 2;

  int GetInterfaceVersion() const noexcept override { return interface_version; }
  // Tracks `task`; a closed container cancels it (outside its lock).
  virtual void add(const std::shared_ptr<task_ifc>& task) = 0;
  // Moves `task` from the running list to the list of ended states.
  virtual void task_ended(const std::shared_ptr<task_ifc>& task) = 0;
  // Closes the container (once) and cancels the tasks it tracks.
  virtual void cancel_all() = 0;
  // Waits up to `timeout` microseconds (INT64_MAX: no limit) until every task
  // has ended; tasks the caller itself runs are skipped. On timeout with `report`
  // a dump naming the pending tasks is requested. True when all ended.
  virtual bool wait(std::int64_t timeout, bool report) = 0;
};

class task_container_ifc : public kvn::InterfaceBase {
 public:
  static constexpr int interface_version = 2;

  int GetInterfaceVersion() const noexcept override { return interface_version; }
  virtual std::shared_ptr<task_container_low_level_ifc> get_low_level() = 0;
};

class low_level_task_container final : public task_container_low_level_ifc {
 public:
  explicit low_level_task_container(std::string name);

  void add(const std::shared_ptr<task_ifc>& task) override;
  void task_ended(const std::shared_ptr<task_ifc>& task) override;
  void cancel_all() override;
  bool wait(std::int64_t timeout, bool report) override;

  const std::string& name() const noexcept { return name_; }

 private:
  // Under lock_: the first running task that is not a cancellation scope of the
  // calling thread, or null.
  std::shared_ptr<task_ifc> first_foreign_task_locked();
  void remove_running_locked(const task_ifc* task);
  // Requests the dump about a timed-out wait; false when nothing is running any
  // more (the caller then drops `task` and goes on).
  bool report_timeout(const std::shared_ptr<task_ifc>& task);

  kvn::threading::critical_section lock_;
  std::string name_;
  bool closed_ = false;
  std::vector<std::shared_ptr<task_ifc>> running_;
  std::vector<std::shared_ptr<ended_state_ifc>> ended_states_;
};

class task_container final : public task_container_ifc {
 public:
  // A new container with an empty name.
  static std::shared_ptr<task_container> create();

  explicit task_container(const std::string& name);
  // Cancels every task and waits without limit until all of them have ended.
  ~task_container() override;

  std::shared_ptr<task_container_low_level_ifc> get_low_level() override { return low_level_; }

 private:
  std::shared_ptr<low_level_task_container> low_level_;
};

// Cancels every task of `container` and waits up to `timeout` microseconds for
// them; true when all ended.
bool cancel_and_wait(task_container_ifc& container, std::int64_t timeout);

// Waits up to `timeout` microseconds for `task` to end, following a replaced
// ended state; true when it ended.
bool wait_for_task(task_ifc& task, std::int64_t timeout);

// The process's container "module_task_container" (created on first use; at exit
// it is cancelled and drained before the modules go).
std::shared_ptr<task_container> get_module_task_container();

}  // namespace kvn::tasklib
