#include "framework/tasklib/cancellation.h"

#include <algorithm>

namespace kvn::tasklib {

void* cancellation_base::query_interface(const interface_id& id) {
  if (id == cancellation_ifc::id) return static_cast<cancellation_ifc*>(this);
  if (id == versioned_ifc::id) return static_cast<versioned_ifc*>(this);
  return nullptr;
}

bool cancellation_base::cancel() {
  if (canceled_.exchange(1) == 1) return true;
  kvn::threading::critical_section_lock guard(lock_);
  const std::vector<cancellation_callback*> snapshot = callbacks_;
  for (cancellation_callback* callback : snapshot) {
    // An earlier callback may have removed this one.
    if (std::find(callbacks_.begin(), callbacks_.end(), callback) == callbacks_.end()) continue;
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
  auto found = std::find(callbacks_.begin(), callbacks_.end(), callback);
  if (found != callbacks_.end()) callbacks_.erase(found);
}

}  // namespace kvn::tasklib
