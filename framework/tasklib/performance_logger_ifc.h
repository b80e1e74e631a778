// `kvn::tasklib::performance_logger_ifc`: an optional task performance logger
// that another product module may install; the task library calls it when one
// is installed and relies on nothing it returns. Interface version 4. Like every
// exported interface it starts with the exportable prefix of `kvn::InterfaceBase`,
// so its own operations follow `GetInterfaceVersion`.
#pragma once

#include <cstdint>

#include "framework/core/module_exportable.h"

namespace kvn::tasklib {

class performance_logger_ifc : public kvn::InterfaceBase {
 public:
  static constexpr int interface_version = 4;

  // After each task a processor's worker ran (with the name read after the
  // run), and once with an empty name when the processor shuts down.
  virtual void task_finished(const char* name) = 0;
  // Not called by the task library.
  virtual void reserved() = 0;
  // Once, when the storage holding the logger is destroyed.
  virtual void stop() = 0;
  // One measured run of a task or thread; `counter_deltas` may be null.
  virtual void log_task_run(std::int32_t kind, const char* name, std::uint64_t start_filetime, double start_seconds,
                            double elapsed_seconds, double processor_seconds, const std::int64_t* counter_deltas) = 0;
};

}  // namespace kvn::tasklib
