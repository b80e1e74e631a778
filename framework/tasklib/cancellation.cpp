/*
 * Keeps a cancelled flag and a list of callbacks, and runs the callbacks on the thread whose
 * cancel comes first. The flag is atomic and set before the lock is taken, while the list is
 * touched only under the lock. Registering does not look at the flag, so a callback added once the
 * walk has begun is stored but not called.
 */
#include "framework/tasklib/cancellation.h"

#include <algorithm>
#include <vector>

namespace kvn::tasklib {

namespace detail {

bool callback_list::contains(const cancellation_callback* callback) const noexcept {
  return std::find(begin(), end(), callback) != end();
}

void callback_list::push_back(cancellation_callback* callback) {
  if (size_ == capacity_) {
    const std::size_t grown = capacity_ * 2;
    auto larger = std::make_unique<cancellation_callback*[]>(grown);
    // Copied while begin() still reads the old storage; size and capacity change only after the
    // allocation succeeded, so a throwing allocation leaves the list intact. Capacity goes 2, 4,
    // 8.
    std::copy(begin(), end(), larger.get());
    heap_ = std::move(larger);
    capacity_ = grown;
  }
  data()[size_++] = callback;
}

void callback_list::remove_first(const cancellation_callback* callback) noexcept {
  cancellation_callback** first = data();
  cancellation_callback** last = first + size_;
  cancellation_callback** found = std::find(first, last, callback);
  if (found == last) return;
  // Closing the gap keeps registration order: A, B, C without B becomes A, C.
  std::copy(found + 1, last, found);
  --size_;
}

}  // namespace detail

void* cancellation_base::query_interface(const interface_id& id) {
  if (id == cancellation_ifc::id) return static_cast<cancellation_ifc*>(this);
  if (id == versioned_ifc::id) return static_cast<versioned_ifc*>(this);
  return nullptr;
}

bool cancellation_base::cancel() {
  // A later caller returns here at once, possibly while the first caller's callbacks are still
  // running.
  if (canceled_.exchange(1) == 1) return true;
  kvn::threading::critical_section_lock guard(lock_);
  // The lock is re-entrant, so a callback may add or remove entries and move the storage; the walk
  // therefore goes over a copy.
  const std::vector<cancellation_callback*> snapshot(callbacks_.begin(), callbacks_.end());
  for (cancellation_callback* callback : snapshot) {
    // An earlier callback may have removed this one.
    if (!callbacks_.contains(callback)) continue;
    callback->on_canceled(this);
  }
  return false;
}

void cancellation_base::add_cancellation_callback(cancellation_callback* callback) {
  kvn::threading::critical_section_lock guard(lock_);
  callbacks_.push_back(callback);
}

void cancellation_base::remove_cancellation_callback(cancellation_callback* callback) {
  kvn::threading::critical_section_lock guard(lock_);
  callbacks_.remove_first(callback);
}

}  // namespace kvn::tasklib
