// What the property store server and the defaults map need of the settings
// module that owns them, beyond what the store paths need: the integration mode,
// the store-access log switch, the store paths, the remote-store holder and the
// change resolution of one path in the property cache. The settings module
// implements `ISettingsStoreOwner`.
#pragma once

#include <cstdint>
#include <optional>

#include "framework/settings_accessor/accessor_base.h"
#include "framework/settings_accessor/property_path.h"
#include "framework/settings_accessor/store_paths.h"
#include "framework/settings_accessor/store_paths_owner.h"
#include "framework/settings_accessor/stored_value.h"

namespace kvn::settings {

class RemoteStoreHolder;

class ISettingsStoreOwner : public IStorePathsOwner {
 public:
  // The integration mode bits (bit 0 local stores, 1 client, 2 server, 3
  // product integration).
  virtual std::int32_t GetStoreIntegrationMode() const = 0;
  // Whether every store access is written to the log (at level 0).
  virtual bool IsStoreAccessLogging() const = 0;
  virtual IStorePaths& GetStoreOwnerPaths() = 0;
  virtual RemoteStoreHolder& GetRemoteStoreHolder() = 0;
  // The change resolution of `path` for a change nobody watches (watch kind 0):
  // its only effect is on the cached entry of the path (dropped on a removal;
  // replaced by `value` with `origin` when the cached origin is not more
  // important).
  virtual void ResolveCachedChange(kvn::settings_accessor::ChangeType kind, const PropertyPath& path,
                                   const std::optional<kvn::settings_accessor::StoredValue>& value,
                                   std::int32_t origin) = 0;

 protected:
  ~ISettingsStoreOwner() override = default;
};

}  // namespace kvn::settings
