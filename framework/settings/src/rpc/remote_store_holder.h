// Placeholder of the remote store, its holder and the store-id mapping: the
// names and signatures the module and the dispatcher call. Replaced by the
// holder's own header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/settings_accessor/property_path.h"
#include "framework/settings_accessor/store_paths.h"

namespace kvn::settings {

class SettingsModule;
class PropertyStoreServer;
struct StoreLocation;

// The product plug-in's remote store.
class RemoteStore {
 public:
  virtual ~RemoteStore() = default;
  virtual std::uint32_t Delete(const StoreLocation* location) = 0;
  virtual std::uint32_t ReadBlob(const StoreLocation* location, std::vector<std::uint8_t>* value) = 0;
  virtual std::uint32_t Reserved(const StoreLocation* location) = 0;
  virtual std::uint32_t ReadString(const StoreLocation* location, std::wstring* value) = 0;
  virtual std::uint32_t ReadInt64(const StoreLocation* location, std::int64_t* value) = 0;
  virtual std::uint32_t ReadInt32(const StoreLocation* location, std::int32_t* value) = 0;
  virtual std::uint32_t WriteBlob(const StoreLocation* location, const std::vector<std::uint8_t>& value) = 0;
  virtual std::uint32_t WriteString(const StoreLocation* location, const std::wstring& value) = 0;
  virtual std::uint32_t WriteInt64(const StoreLocation* location, std::int64_t value) = 0;
  virtual std::uint32_t WriteInt32(const StoreLocation* location, std::int32_t value) = 0;
  virtual std::uint32_t Enumerate(const StoreLocation* location, std::vector<PropertyPath>* paths) = 0;
};

class RemoteStoreHolder {
 public:
  RemoteStoreHolder(PropertyStoreServer* server, SettingsModule* module) : server_(server), module_(module) {}
  bool IsAvailable() { return false; }
  // Valid after IsAvailable answered true.
  RemoteStore& GetRemoteStore() { return *remote_store_; }
  void SetEnabled(bool on) noexcept { enabled_ = on; }
  bool IsEnabled() const noexcept { return enabled_; }

 private:
  PropertyStoreServer* server_;
  SettingsModule* module_;
  bool enabled_ = true;
  std::unique_ptr<RemoteStore> remote_store_;
};

struct StoreIdMapping {
  std::int32_t storeType = 0;
  std::wstring physicalPath;
};

// 0 the settings INI file, 1 "servers.def", 2 "config.def", 3 registry
// "LocalMachine", 4 registry "CurrentUser"; any other id: type 0, empty path.
inline StoreIdMapping MapStoreId(IStorePaths& paths, std::int32_t store_id) {
  switch (store_id) {
    case 0: return {1, paths.GetSettingsIniPath()};
    case 1: return {2, paths.GetServersDefPath()};
    case 2: return {2, paths.GetConfigDefPath()};
    case 3: return {3, L"LocalMachine"};
    case 4: return {3, L"CurrentUser"};
    default: return {};
  }
}

}  // namespace kvn::settings
