// The task library's errors about a task's use.
#pragma once

#include "framework/core/exceptions.h"

namespace kvn::tasklib {

// A task bound to one processor was submitted to another.
class task_is_already_submitted : public kvn::exceptions::error {
 public:
  task_is_already_submitted() : error("The task was already submitted.") {}
};

// A task's value was asked for before the task stored one.
class return_value_not_stored_yet : public kvn::exceptions::error {
 public:
  return_value_not_stored_yet() : error("Return value of task has not been stored yet.") {}
};

}  // namespace kvn::tasklib
