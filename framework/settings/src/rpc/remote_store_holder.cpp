/*
 * Creates the remote store on first demand with double-checked locking, so callers take the lock
 * only until the store has been resolved.
 */
#include "framework/settings/src/rpc/remote_store_holder.h"

#include <mutex>
#include <utility>

namespace kvn::settings {

RemoteStoreHolder::RemoteStoreHolder(PropertyStoreServer* server, RemoteStoreFactory create)
    : server_(server), create_(std::move(create)) {}

RemoteStoreHolder::~RemoteStoreHolder() {
  std::lock_guard<kvn::threading::critical_section> hold(lock_);
  remote_store_.store(nullptr, std::memory_order_relaxed);
  owned_.reset();
}

bool RemoteStoreHolder::IsAvailable() {
  if (!resolved_.load(std::memory_order_acquire)) {
    if (!IsEnabled()) return false;
    std::lock_guard<kvn::threading::critical_section> hold(lock_);
    if (!IsEnabled()) return false;
    // Asked again under the lock, since another thread may have resolved while this one waited.
    if (!resolved_.load(std::memory_order_acquire)) {
      std::unique_ptr<RemoteStore> made;
      // If create_ throws, resolved_ stays false and the next call tries again.
      if (create_) made = create_();
      owned_ = std::move(made);
      remote_store_.store(owned_.get(), std::memory_order_release);
      resolved_.store(true, std::memory_order_release);
    }
  }
  return remote_store_.load(std::memory_order_acquire) != nullptr;
}

}  // namespace kvn::settings
