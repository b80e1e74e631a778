// `kvn::settings::RemoteStoreHolder`: the settings module's access to the remote
// store of the product plug-in. The store is looked for once, on the first
// `IsAvailable` while delegation is enabled; the plug-in's create function is
// called at most once per holder, however many threads ask first together.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "framework/core/critical_section.h"
#include "framework/settings/src/rpc/remote_store.h"
#include "framework/settings/src/rpc/store_id.h"

namespace kvn::settings {

class PropertyStoreServer;
class SettingsModule;

// Makes the plug-in's remote store; null when it makes none. An empty function
// stands for a module without a plug-in (or a plug-in without the function).
using RemoteStoreFactory = std::function<std::unique_ptr<RemoteStore>()>;

class RemoteStoreHolder {
 public:
  // The remote store comes from the module's product plug-in record.
  RemoteStoreHolder(PropertyStoreServer* server, SettingsModule* module);
  RemoteStoreHolder(PropertyStoreServer* server, RemoteStoreFactory create);
  // Destroys the remote store under the lock.
  ~RemoteStoreHolder();
  RemoteStoreHolder(const RemoteStoreHolder&) = delete;
  RemoteStoreHolder& operator=(const RemoteStoreHolder&) = delete;

  // Resolves once (only while enabled), then answers whether a remote store
  // exists; once resolved the answer no longer depends on `enabled`.
  bool IsAvailable();
  // The remote store; null until resolved or when there is none.
  RemoteStore* Get() const noexcept { return remote_store_.load(std::memory_order_acquire); }
  // Valid after IsAvailable answered true.
  RemoteStore& GetRemoteStore() const noexcept { return *Get(); }

  void SetEnabled(bool on) noexcept { enabled_.store(on, std::memory_order_relaxed); }
  bool IsEnabled() const noexcept { return enabled_.load(std::memory_order_relaxed); }
  // The local store server (not owned), the fallback of the holder's users.
  PropertyStoreServer* Server() const noexcept { return server_; }

 private:
  PropertyStoreServer* server_;  // not owned
  RemoteStoreFactory create_;
  kvn::threading::critical_section lock_;
  std::unique_ptr<RemoteStore> owned_;  // guarded by lock_
  // Published after the store exists: a thread that sees `resolved_` set also
  // sees the store the resolution made.
  std::atomic<RemoteStore*> remote_store_{nullptr};
  std::atomic<bool> resolved_{false};
  std::atomic<bool> enabled_{true};
};

}  // namespace kvn::settings
