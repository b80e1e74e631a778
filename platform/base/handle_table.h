// The process's handle table: HANDLE values name entries that own kernel-object
// records (files, events, mutexes, threads, pipes, registry keys, ...).
// Handle values are multiples of 4 and never reused within a process, so a stale
// value can't reach a newer object. Pseudo handles: -1 (current process, also
// INVALID_HANDLE_VALUE) and -2 (current thread) are not in the table.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>

#include "platform/base/win_types.h"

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

  // Called when a handle to this object is made (a create, an open, a duplicate), before
  // the handle can be used.
  virtual void on_handle_added(HANDLE) {}
  // Called when one handle to this object is closed, so that calls blocked on
  // that handle can wake; the object itself lives while any handle or call holds it.
  virtual void on_handle_closed(HANDLE) {}
};

// The handle through which this thread's current call reached its object, for the
// length of the call: set by the calls that take a handle and may block (ReadFile,
// WriteFile, FlushFileBuffers, ConnectNamedPipe, NtReadFile, NtWriteFile), so that an
// object several handles name ends at one handle's close only the calls made through
// it. Null outside such a call.
class io_call_through {
 public:
  explicit io_call_through(HANDLE handle) : previous_(current_) { current_ = handle; }
  ~io_call_through() { current_ = previous_; }
  io_call_through(const io_call_through&) = delete;
  io_call_through& operator=(const io_call_through&) = delete;

  static HANDLE handle() { return current_; }

 private:
  static inline thread_local HANDLE current_ = nullptr;
  HANDLE previous_;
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

  // The handle's inheritance flag (HANDLE_FLAG_INHERIT): false for an unknown handle.
  bool set_inheritable(HANDLE handle, bool inheritable);
  bool is_inheritable(HANDLE handle) const;
  // The number of entries (open handles) now.
  std::size_t size() const;

  // The object a handle names when it is a T, or null. For a final T the exact
  // dynamic type decides (nothing can derive from it), which spares the search of
  // the class hierarchy; either way the reference moves into the result.
  template <typename T>
  std::shared_ptr<T> get_as(HANDLE handle) const {
    std::shared_ptr<kernel_object> object = get(handle);
    if constexpr (std::is_final_v<T>) {
      if (!object || typeid(*object) != typeid(T)) return nullptr;
      T* const target = static_cast<T*>(object.get());
      return std::shared_ptr<T>(std::move(object), target);
    } else {
      return std::dynamic_pointer_cast<T>(std::move(object));
    }
  }

 private:
  handle_table() = default;

  // The entries are spread over shards by handle value, each with its own lock,
  // so that look-ups and closes of different handles rarely meet on one lock.
  static constexpr std::size_t shard_count = 16;
  struct alignas(64) shard {
    mutable std::shared_mutex lock;
    std::unordered_map<std::uintptr_t, std::shared_ptr<kernel_object>> entries;
    std::unordered_set<std::uintptr_t> inheritable;
  };
  static std::size_t shard_index(std::uintptr_t value) { return (value >> 2) % shard_count; }

  shard shards_[shard_count];
  std::atomic<std::uintptr_t> next_{0x100};
};

// A handle just made by a call that takes the caller's inheritance choice (an Open call's
// bInheritHandle, or that of its SECURITY_ATTRIBUTES, none meaning FALSE), given that
// choice; null and INVALID_HANDLE_VALUE pass through. The last error is left as the
// call set it.
HANDLE inheritable_as_asked(HANDLE handle, BOOL inherit);
HANDLE inheritable_as_asked(HANDLE handle, const SECURITY_ATTRIBUTES* attributes);

// The pseudo handle values (inline: the calling thread's handle is compared on
// every thread call).
inline HANDLE current_process_pseudo_handle() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }
inline HANDLE current_thread_pseudo_handle() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2)); }

}  // namespace kvn::platform

constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x1;
constexpr DWORD HANDLE_FLAG_INHERIT = 0x1;
constexpr DWORD HANDLE_FLAG_PROTECT_FROM_CLOSE = 0x2;
constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;

// Closes a handle and ends, with WAIT_FAILED and ERROR_INVALID_HANDLE, every wait
// blocked on it: FALSE with ERROR_INVALID_HANDLE for an unknown one.
BOOL CloseHandle(HANDLE handle);

// Duplicates a handle within the current process (the process handles must name
// the current process; others give ERROR_NOT_SUPPORTED). The pseudo handles of the
// current thread and process duplicate to real handles. DUPLICATE_CLOSE_SOURCE
// closes the source even when the duplication fails. Access masks are not checked.
BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, LPHANDLE target,
                     DWORD desired_access, BOOL inherit_handle, DWORD options);

// The inheritance flag of a handle; HANDLE_FLAG_PROTECT_FROM_CLOSE gives
// ERROR_NOT_SUPPORTED. FALSE with ERROR_INVALID_HANDLE for an unknown handle.
BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags);
BOOL GetHandleInformation(HANDLE handle, LPDWORD flags);
