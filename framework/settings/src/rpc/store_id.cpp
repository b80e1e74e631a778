/*
 * Turns a store number into a store type and a physical path; ids 1 and 2 share type 2 and differ
 * only in the path.
 */
#include "framework/settings/src/rpc/store_id.h"

namespace kvn::settings {

StoreIdMapping MapStoreId(IStorePaths& paths, std::int32_t storeId) {
  switch (storeId) {
    case 0:
      return {1, paths.GetSettingsIniPath()};
    case 1:
      return {2, paths.GetServersDefPath()};
    case 2:
      return {2, paths.GetConfigDefPath()};
    case 3:
      return {3, L"LocalMachine"};
    case 4:
      return {3, L"CurrentUser"};
    default:
      return {};
  }
}

}  // namespace kvn::settings
