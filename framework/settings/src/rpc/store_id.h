// `kvn::settings::MapStoreId`: the module's numbered stores as a store type and
// the physical store behind it.
#pragma once

#include <cstdint>
#include <string>

#include "framework/settings_accessor/store_paths.h"

namespace kvn::settings {

struct StoreIdMapping {
  std::int32_t storeType = 0;
  std::wstring physicalPath;
};

// 0 the settings INI file, 1 "servers.def", 2 "config.def" (store paths of
// `paths`; their errors for an unconfigured path pass), 3 the registry root
// "LocalMachine", 4 "CurrentUser"; any other id gives type 0 and an empty path.
StoreIdMapping MapStoreId(IStorePaths& paths, std::int32_t storeId);

}  // namespace kvn::settings
