// The store server's operations that go to the product plug-in's remote store
// when the module's remote-store holder has one.
#include <string>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/settings/src/rpc/remote_store.h"
#include "framework/settings/src/rpc/remote_store_holder.h"
#include "framework/settings/src/store/property_store_server.h"

namespace kvn::settings {

std::uint32_t PropertyStoreServer::WriteStringRemoteFirst(RemoteStoreHolder& holder, const StoreLocation& location,
                                                          const wchar_t* value) {
  if (holder.IsAvailable()) {
    try {
      // A null text deletes, remotely as locally.
      const std::uint32_t result = value != nullptr
                                       ? holder.GetRemoteStore().WriteString(&location, std::wstring(value))
                                       : holder.GetRemoteStore().Delete(&location);
      TerminateStore();
      return result;
    } catch (const kvn::exceptions::error&) {
      // The remote store failed: the local store takes the write.
    }
  }
  return WriteString(location, value);
}

std::uint32_t PropertyStoreServer::EnumerateRemoteFirst(RemoteStoreHolder& holder, const StoreLocation& location,
                                                        std::vector<PropertyPath>& paths) {
  if (!holder.IsAvailable()) return Enumerate(location, paths);
  const std::uint32_t result = holder.GetRemoteStore().Enumerate(&location, &paths);
  TerminateStore();
  return result;
}

bool PropertyStoreServer::ReadStringByLocation(const StoreLocation& location, std::wstring& value) {
  if (location.storeType < 1 || location.storeType > 6) return false;
  if ((module_->GetStoreIntegrationMode() & 1) != 0) {
    // A default is no value of the store.
    if (ReadString(location, value) != 0) return false;
    ApplyQuoteRule(location.storeType, value);
    return true;
  }
  RemoteStoreHolder& holder = module_->GetRemoteStoreHolder();
  if (holder.IsAvailable()) {
    const std::uint32_t result = holder.GetRemoteStore().ReadString(&location, &value);
    TerminateStore();
    return result == 0;
  }
  return ReadStringUnquoted(location, value) == 0;
}

}  // namespace kvn::settings
