// A slot holding a component's current background task (a runnable), read and
// replaced by several threads: store, wait for, test and cancel the held task.
#pragma once

#include <memory>

#include "framework/core/universal_timeout.h"
#include "framework/tasklib/atomic_shared_ptr.h"
#include "framework/tasklib/runnable.h"

namespace kvn::tasklib {

class atomic_task_slot {
 public:
  // Replaces the held task; the previous one is released after the slot's lock.
  void store(std::shared_ptr<runnable> task) { slot_.store(std::move(task)); }
  // Waits for the held task; true when it ended (or none is held).
  bool wait(kvn::threading::universal_timeout timeout) {
    auto task = slot_.load();
    return task == nullptr || task->wait(timeout.count());
  }
  bool is_set() const { return slot_.is_set(); }
  // Cancels the held task, if any.
  void cancel() {
    if (auto task = slot_.load()) task->cancel();
  }

 private:
  atomic_shared_ptr<runnable> slot_;
};

}  // namespace kvn::tasklib
