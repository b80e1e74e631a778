// `kvn::tasklib::wait_for_object_callback_ifc`: the context of a wait registered
// on the system thread pool; the pool's callback hands it the completion.
// Interface version 1.
#pragma once

#include <memory>

#include "framework/core/module_exportable.h"

namespace kvn::tasklib {

class task_ifc;

class wait_for_object_callback_ifc : public kvn::InterfaceBase {
 public:
  static constexpr int interface_version = 1;

  int GetInterfaceVersion() const noexcept override { return interface_version; }
  // Runs on the pool thread when the wait ends (`timed_out` when its timeout
  // passed first). Returns the task whose ended state the caller then sets.
  virtual std::shared_ptr<task_ifc> on_wait_completed(bool timed_out) = 0;
};

}  // namespace kvn::tasklib
