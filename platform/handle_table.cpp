/*
 * Maps HANDLE values to shared kernel objects for the whole process, and builds closing and
 * duplicating on that map. A look-up hands out a shared_ptr, so an object found before its handle
 * is closed stays alive for the caller. Closing takes the entry out first, and only then tells the
 * object and the waiters, with the table lock already released.
 */
#include "platform/handle_table.h"

#include "platform/errors.h"
#include "platform/waitable.h"
#include "platform/waitable_process.h"

namespace kvn::platform {

handle_table& handle_table::instance() {
  // Never destroyed: handles may be closed from other static destructors.
  static handle_table* table = new handle_table();
  return *table;
}

HANDLE handle_table::insert(std::shared_ptr<kernel_object> object) {
  std::unique_lock guard(lock_);
  // Values start at 0x100 and step by 4, so the first three handles are 0x100, 0x104 and 0x108.
  std::uintptr_t value = next_;
  next_ += 4;
  entries_.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<kernel_object> handle_table::get(HANDLE handle) const {
  std::shared_lock guard(lock_);
  auto it = entries_.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == entries_.end() ? nullptr : it->second;
}

std::shared_ptr<kernel_object> handle_table::remove(HANDLE handle) {
  decltype(entries_)::node_type node;
  {
    std::unique_lock guard(lock_);
    auto it = entries_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == entries_.end()) return nullptr;
    node = entries_.extract(it);
  }
  // The entry's memory is freed after the lock, which every handle look-up shares.
  return std::move(node.mapped());
}

HANDLE current_process_pseudo_handle() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }
HANDLE current_thread_pseudo_handle() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2)); }

}  // namespace kvn::platform

BOOL CloseHandle(HANDLE handle) {
  using namespace kvn::platform;
  if (handle == current_process_pseudo_handle() || handle == current_thread_pseudo_handle()) return TRUE;
  auto object = handle_table::instance().remove(handle);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  // The value no longer names an entry, so a waiter woken from here on can't find the object
  // through it again.
  object->on_handle_closed(handle);
  wake_waiters_on_closed_handle(handle);
  return TRUE;
}

BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, LPHANDLE target, DWORD,
                     BOOL, DWORD options) {
  using namespace kvn::platform;
  auto close_source = [&] {
    if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(source);
  };
  if (!is_current_process_handle(source_process) || !is_current_process_handle(target_process)) {
    return fail_with(ERROR_NOT_SUPPORTED, FALSE);
  }
  std::shared_ptr<kernel_object> object;
  // Pseudo handles have no entry, so they are resolved separately; the duplicate then gets an
  // ordinary table entry.
  if (source == current_process_pseudo_handle() || source == current_thread_pseudo_handle())
    object = waitable_from_handle(source);
  else
    object = handle_table::instance().get(source);
  if (!object) {
    // DUPLICATE_CLOSE_SOURCE is honoured on this failure too, though not when either process is
    // another one.
    close_source();
    return fail_with(ERROR_INVALID_HANDLE, FALSE);
  }
  if (target == nullptr) {  // only the closing of the source was asked for
    close_source();
    return TRUE;
  }
  *target = handle_table::instance().insert(std::move(object));
  // The new entry already shares the object, so closing the source doesn't end it.
  close_source();
  return TRUE;
}
