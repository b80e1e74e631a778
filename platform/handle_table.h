// The process's handle table: HANDLE values name entries that own kernel-object
// records (files, events, mutexes, threads, pipes, registry keys, ...).
// Handle values are multiples of 4 and never reused within a process, so a stale
// value can't reach a newer object. Pseudo handles: -1 (current process, also
// INVALID_HANDLE_VALUE) and -2 (current thread) are not in the table.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/win_types.h"

namespace kvn::platform {

enum class object_kind {
  file,
  directory,
  event,
  mutex,
  semaphore,
  thread,
  process,
  file_mapping,
  pipe,
  registry_key,
  wait_registration,
  find,
  token,
  other,
};

class kernel_object {
 public:
  kernel_object() = default;
  kernel_object(const kernel_object&) = delete;
  kernel_object& operator=(const kernel_object&) = delete;
  virtual ~kernel_object() = default;

  virtual object_kind kind() const = 0;

  // Called when one handle to this object is closed, so that calls blocked on
  // that handle can wake; the object itself lives while any handle or call holds it.
  virtual void on_handle_closed(HANDLE) {}
};

class handle_table {
 public:
  static handle_table& instance();

  // Adds an object and returns its new handle value.
  HANDLE insert(std::shared_ptr<kernel_object> object);
  // The object a handle names, or null for an unknown or pseudo handle.
  std::shared_ptr<kernel_object> get(HANDLE handle) const;
  // Removes the entry and returns its object (null when unknown).
  std::shared_ptr<kernel_object> remove(HANDLE handle);

  template <typename T>
  std::shared_ptr<T> get_as(HANDLE handle) const {
    return std::dynamic_pointer_cast<T>(get(handle));
  }

 private:
  handle_table() = default;

  mutable std::shared_mutex lock_;
  std::unordered_map<std::uintptr_t, std::shared_ptr<kernel_object>> entries_;
  std::uintptr_t next_ = 0x100;
};

// The pseudo handle values.
HANDLE current_process_pseudo_handle();
HANDLE current_thread_pseudo_handle();

}  // namespace kvn::platform

// Closes a handle: FALSE with ERROR_INVALID_HANDLE for an unknown one.
BOOL CloseHandle(HANDLE handle);
