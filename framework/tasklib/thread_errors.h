// Errors of the task library's threads.
#pragma once

#include <string>

#include "framework/core/exceptions.h"

namespace kvn::tasklib {

// The system thread could not be created: the last error, and the C runtime's
// errno of that moment.
class thread_start_failed : public kvn::exceptions::error {
 public:
  thread_start_failed(const std::string& name, int error, int errno_value)
      : kvn::exceptions::error(error, "Thread " + name + ": start failed."), errno_value_(errno_value) {}
  int errno_value() const noexcept { return errno_value_; }

 protected:
  thread_start_failed(const std::string& message, int errno_value, bool)
      : kvn::exceptions::error(-1, message), errno_value_(errno_value) {}

 private:
  int errno_value_;
};

// A thread was started while the library containing the task library unloads.
class thread_start_failed_dll_unload : public thread_start_failed {
 public:
  thread_start_failed_dll_unload(const std::string& module_path, const std::string& name)
      : thread_start_failed("Module " + module_path + ", thread " + name + ": started during module unloading", 0,
                            true) {}
};

// A wait on a thread that was never started.
class thread_not_started : public kvn::exceptions::error {
 public:
  thread_not_started() : kvn::exceptions::error(-1, "Thread not started yet.") {}
};

}  // namespace kvn::tasklib
