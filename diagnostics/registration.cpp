#include "diagnostics/registration.h"

namespace kvn::types {
namespace {

// Runs the entry's `on_unregister` when its last owner lets go; an exception of it
// can't leave a deleter and is dropped.
void delete_entry(reg_holder<void>::registration_entry* entry) noexcept {
  if (entry->on_unregister) {
    try {
      entry->on_unregister();
    } catch (...) {
    }
  }
  delete entry;
}

}  // namespace

reg_holder<void>::reg_holder() : call_mutex_(std::make_shared<std::recursive_mutex>()) {}

std::unique_ptr<registration_token> reg_holder<void>::register_impl(std::function<void()> callback,
                                                                    std::function<void()> on_unregister) {
  std::shared_ptr<registration_entry> entry(
      new registration_entry{std::move(callback), std::move(on_unregister)}, &delete_entry);
  {
    std::lock_guard lock(list_mutex_);
    entries_.remove_if([](const std::weak_ptr<registration_entry>& e) { return e.expired(); });
    entries_.push_back(entry);
  }
  return std::make_unique<registration_token>(std::move(entry), call_mutex_);
}

reg_holder<void>::snapshot_type reg_holder<void>::snapshot() {
  std::lock_guard lock(list_mutex_);
  return snapshot_type(entries_.begin(), entries_.end());
}

void reg_holder<void>::call(const snapshot_type& entries) {
  std::lock_guard lock(*call_mutex_);
  for (const auto& weak : entries) {
    // Held for the call, so that a callback that unregisters itself stays alive.
    if (std::shared_ptr<registration_entry> entry = weak.lock()) {
      entry->callback();
    }
  }
}

void reg_holder<void>::call_all() { call(snapshot()); }

std::size_t reg_holder<void>::size_for_testing() {
  std::lock_guard lock(list_mutex_);
  return entries_.size();
}

registration_token::~registration_token() { unregister(); }

void registration_token::unregister() {
  if (!call_lock_) {
    return;
  }
  // Keeps the mutex alive while it is held, even though the field is cleared.
  std::shared_ptr<std::recursive_mutex> lock = call_lock_;
  std::lock_guard guard(*lock);
  entry_.reset();
  call_lock_.reset();
}

}  // namespace kvn::types
