/*
 * Maps handle values to shared kernel objects and implements the calls that close, duplicate and
 * flag handles on top of that map. A handle's value alone picks its shard, and one shard lock
 * covers both the entry and its inheritance flag. Look-ups hand out a shared reference, so a call
 * keeps its object alive even if another thread closes the handle meanwhile. The object hears of a
 * new handle before the table holds it, and of a closed one after the table has let go of it.
 */
#include "platform/base/handle_table.h"

#include <new>

#include "platform/base/detail/fork_guard.h"
#include "platform/base/errors.h"
#include "platform/sync/waitable.h"
#include "platform/processes/waitable_process.h"

namespace kvn::platform {

handle_table& handle_table::instance() {
  // Never destroyed: handles may be closed from other static destructors. Its shards'
  // locks are held briefly, and around every fork (fork_guard.h), in their order.
  static handle_table* table = [] {
    auto* made = new handle_table();
    detail::guard_across_fork(
        detail::fork_rank::handle_shards,
        [] {
          for (shard& each : instance().shards_) each.lock.lock();
        },
        [] {
          for (shard& each : instance().shards_) each.lock.unlock();
        },
        [] {
          // The child rebuilds each lock instead of unlocking it: the copied state may still
          // record threads that don't exist in the child.
          for (shard& each : instance().shards_) new (&each.lock) std::shared_mutex();
        });
    return made;
  }();
  return *table;
}

HANDLE handle_table::insert(std::shared_ptr<kernel_object> object) {
  // Relaxed order is enough, since the counter only has to give distinct values; the shard's lock
  // publishes the entry. The first value, 0x100, gives (0x100 >> 2) % 16 = shard 0, and the next,
  // 0x104, shard 1.
  const std::uintptr_t value = next_.fetch_add(4, std::memory_order_relaxed);
  const auto handle = reinterpret_cast<HANDLE>(value);
  // Counted by its object before any call can reach it through the table.
  if (object) object->on_handle_added(handle);
  shard& target = shards_[shard_index(value)];
  std::unique_lock guard(target.lock);
  target.entries.emplace(value, std::move(object));
  return handle;
}

std::shared_ptr<kernel_object> handle_table::get(HANDLE handle) const {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  const shard& source = shards_[shard_index(value)];
  std::shared_lock guard(source.lock);
  auto it = source.entries.find(value);
  return it == source.entries.end() ? nullptr : it->second;
}

std::shared_ptr<kernel_object> handle_table::remove(HANDLE handle) {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  shard& source = shards_[shard_index(value)];
  decltype(source.entries)::node_type node;
  {
    std::unique_lock guard(source.lock);
    auto it = source.entries.find(value);
    if (it == source.entries.end()) return nullptr;
    node = source.entries.extract(it);
    // The flag goes under the same lock as the entry, so the set holds flags of open handles only.
    source.inheritable.erase(value);
  }
  // The entry's memory is freed after the lock, which look-ups share.
  return std::move(node.mapped());
}

bool handle_table::set_inheritable(HANDLE handle, bool inheritable) {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  shard& target = shards_[shard_index(value)];
  std::unique_lock guard(target.lock);
  // Checked under the lock that also guards the change, so a close running at the same time can't
  // leave a flag behind for a handle that is gone.
  if (!target.entries.count(value)) return false;
  if (inheritable)
    target.inheritable.insert(value);
  else
    target.inheritable.erase(value);
  return true;
}

bool handle_table::is_inheritable(HANDLE handle) const {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  const shard& source = shards_[shard_index(value)];
  std::shared_lock guard(source.lock);
  return source.inheritable.count(value) != 0;
}

HANDLE inheritable_as_asked(HANDLE handle, BOOL inherit) {
  if (inherit && handle != nullptr && handle != INVALID_HANDLE_VALUE)
    handle_table::instance().set_inheritable(handle, true);
  return handle;
}

HANDLE inheritable_as_asked(HANDLE handle, const SECURITY_ATTRIBUTES* attributes) {
  return inheritable_as_asked(handle, attributes != nullptr ? attributes->bInheritHandle : FALSE);
}

std::size_t handle_table::size() const {
  std::size_t count = 0;
  for (const shard& s : shards_) {
    // Shards are locked one at a time, so with handles opening or closing meanwhile the sum may
    // match no single moment.
    std::shared_lock guard(s.lock);
    count += s.entries.size();
  }
  return count;
}

}  // namespace kvn::platform

BOOL CloseHandle(HANDLE handle) {
  using namespace kvn::platform;
  if (handle == current_process_pseudo_handle() || handle == current_thread_pseudo_handle()) return TRUE;
  // Removal comes first and decides between racing closes: one gets the object, the others get
  // null and fail. The local reference keeps the object alive through the notification below.
  auto object = handle_table::instance().remove(handle);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  object->on_handle_closed(handle);
  wake_waiters_on_closed_handle(handle);
  return TRUE;
}

BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, LPHANDLE target, DWORD,
                     BOOL inherit_handle, DWORD options) {
  using namespace kvn::platform;
  auto close_source = [&] {
    if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(source);
  };
  if (!is_current_process_handle(source_process) || !is_current_process_handle(target_process)) {
    return fail_with(ERROR_NOT_SUPPORTED, FALSE);
  }
  std::shared_ptr<kernel_object> object;
  if (source == current_process_pseudo_handle() || source == current_thread_pseudo_handle())
    object = waitable_from_handle(source);
  else
    object = handle_table::instance().get(source);
  if (!object) {
    // Closed before the error is set, so that nothing the close does to the last error replaces
    // ERROR_INVALID_HANDLE.
    close_source();
    return fail_with(ERROR_INVALID_HANDLE, FALSE);
  }
  if (target == nullptr) {  // only the closing of the source was asked for
    close_source();
    return TRUE;
  }
  *target = handle_table::instance().insert(std::move(object));
  if (inherit_handle) handle_table::instance().set_inheritable(*target, true);
  // The new handle is in the table before the source is closed, so the object never goes without a
  // handle in between.
  close_source();
  return TRUE;
}

BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags) {
  using namespace kvn::platform;
  if (mask & ~(HANDLE_FLAG_INHERIT | HANDLE_FLAG_PROTECT_FROM_CLOSE)) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if ((mask & HANDLE_FLAG_PROTECT_FROM_CLOSE) && (flags & HANDLE_FLAG_PROTECT_FROM_CLOSE))
    return fail_with(ERROR_NOT_SUPPORTED, FALSE);
  if (!handle_table::instance().get(handle)) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  // The handle may have been closed since the look-up above, hence the second check. Flags outside
  // the mask are ignored: mask 1 with flags 0 clears inheritance, mask 0 changes nothing.
  if ((mask & HANDLE_FLAG_INHERIT) &&
      !handle_table::instance().set_inheritable(handle, (flags & HANDLE_FLAG_INHERIT) != 0))
    return fail_with(ERROR_INVALID_HANDLE, FALSE);
  return TRUE;
}

BOOL GetHandleInformation(HANDLE handle, LPDWORD flags) {
  using namespace kvn::platform;
  if (flags == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  // is_inheritable answers false for an unknown handle too, so only this look-up tells the two
  // cases apart.
  if (!handle_table::instance().get(handle)) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  *flags = handle_table::instance().is_inheritable(handle) ? HANDLE_FLAG_INHERIT : 0;
  return TRUE;
}
