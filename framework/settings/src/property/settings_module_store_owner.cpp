// What the store server and the defaults map reach of the settings module.
#include "framework/settings/src/property/settings_module.h"

namespace kvn::settings {

// The cast turns the mode into a plain 32-bit integer, so callers of this method don't need the
// enumeration's type.
std::int32_t SettingsModule::GetStoreIntegrationMode() const { return static_cast<std::int32_t>(GetIntegrationMode()); }

IStorePaths& SettingsModule::GetStoreOwnerPaths() { return storePaths; }

RemoteStoreHolder& SettingsModule::GetRemoteStoreHolder() { return remoteStoreHolder; }

void SettingsModule::ResolveCachedChange(kvn::settings_accessor::ChangeType kind, const PropertyPath& path,
                                         const std::optional<kvn::settings_accessor::StoredValue>& value,
                                         std::int32_t origin) {
  // An absent value reaches the dispatcher as a default-constructed StoredValue, so the value
  // argument alone doesn't show that nothing was given.
  dispatcher.ResolveOne(kind, path, value.value_or(kvn::settings_accessor::StoredValue()), origin, WatchNone);
}

}  // namespace kvn::settings
