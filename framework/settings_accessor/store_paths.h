// `kvn::settings::KorvaneStorePaths`: where the stores of the settings layer
// live. From the two folders of the settings configuration (the INI store
// folder, or a registry location, for "diziv"; the definition folder for
// "rador") it derives the settings INI file, "servers.def" and "config.def",
// answers which file backs a store, and wires the fixed stores, the accessor
// factories of the file schemes and of "registry", the stacked definition store
// "config" and the legacy alias rows into the owner's light settings layer.
//
// Store names that are joined to a folder must be plain names: no "\", "/", ":",
// NUL or "..", not empty; anything else is refused with property_error 13 "Property
// path points to an invalid location" (paths arrive from other processes).
// Locations entered with AddStore are not store names and are used as given.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/instkit/product_identity.h"
#include "framework/settings_accessor/accessor_base.h"
#include "framework/settings_accessor/aggregating_accessor.h"
#include "framework/settings_accessor/property_path.h"
#include "framework/settings_accessor/store_paths_owner.h"
#include "framework/settings_accessor/store_type.h"
#include "platform/base/win_types.h"
#include "platform/sync/sync_srwlock.h"

namespace kvn::settings {

// The marker of a folder that does not exist.
inline constexpr std::wstring_view kNoFolder = L":none:\\";

using StoreLayers = std::vector<std::pair<StoreType, std::wstring>>;

class IStorePaths {
 public:
  virtual ~IStorePaths() = default;
  virtual std::wstring GetIniStorePath() = 0;
  virtual std::wstring GetDefStorePath() = 0;
  virtual std::wstring GetStoreFilePath(const PropertyPath& path) = 0;
  virtual void AddStore(StoreType type, std::wstring_view store, std::wstring_view location) = 0;
  virtual bool RemoveStore(StoreType type, std::wstring_view store) = 0;
  virtual void Refresh() = 0;
  virtual void SetDefaultStore(StoreType type, std::wstring_view store) = 0;
  virtual void ResetDefaultStore() = 0;
  virtual PropertyPath GetDefaultStore() = 0;
  virtual void UpdateStores(const std::function<void(StoreLayers&)>& edit) = 0;
  virtual std::wstring GetSettingsIniPath() = 0;
  virtual std::wstring GetServersDefPath() = 0;
  virtual std::wstring GetConfigDefPath() = 0;
  virtual std::wstring_view GetSettingsIniName() = 0;
  virtual std::wstring_view GetServersDefName() = 0;
  virtual std::wstring_view GetConfigDefName() = 0;
};

struct StorePathSet {
  std::mutex mutex;
  std::wstring settings_ini;
  std::wstring servers_def;
  std::wstring config_def;
};

struct StorePathPair {
  std::mutex mutex;
  std::wstring ini_folder;
  std::wstring def_folder;
  // The configuration texts last applied.
  std::wstring applied_ini;
  std::wstring applied_def;
};

class KorvaneStorePaths : public IStorePaths {
 public:
  // Makes the plug-in when the owner's descriptor has a factory, applies the
  // configuration and enters the legacy alias rows into the owner's layer.
  explicit KorvaneStorePaths(IStorePathsOwner& owner);
  ~KorvaneStorePaths() override;
  KorvaneStorePaths(const KorvaneStorePaths&) = delete;
  KorvaneStorePaths& operator=(const KorvaneStorePaths&) = delete;

  // The folders end in "\"; empty (logged at level 7) when not configured.
  std::wstring GetIniStorePath() override;
  std::wstring GetDefStorePath() override;
  // The plug-in's answer, else the store table's row, else by type: 1 the INI
  // store folder + store + ".ini", 2 "config.def" for "config" or the definition
  // folder + store + ".def", 3 and 5 the store name; property_error 13 "Property
  // path points to an invalid location" for other types and for a store name of
  // type 1 or 2 that is not a plain name.
  std::wstring GetStoreFilePath(const PropertyPath& path) override;
  // A location beginning with "HKEY_" (any case) is a registry location.
  void AddStore(StoreType type, std::wstring_view store, std::wstring_view location) override;
  bool RemoveStore(StoreType type, std::wstring_view store) override;
  void Refresh() override;
  void SetDefaultStore(StoreType type, std::wstring_view store) override;
  void ResetDefaultStore() override;
  PropertyPath GetDefaultStore() override;
  void UpdateStores(const std::function<void(StoreLayers&)>& edit) override;
  std::wstring GetSettingsIniPath() override;
  std::wstring GetServersDefPath() override;
  std::wstring GetConfigDefPath() override;
  std::wstring_view GetSettingsIniName() override { return settings_ini_name_; }
  std::wstring_view GetServersDefName() override { return L"servers.def"; }
  std::wstring_view GetConfigDefName() override { return L"config.def"; }

  std::optional<PropertyPath> GetDefaultStorePath() const { return default_store_; }

 private:
  void ReloadConfiguration(bool force);
  void ApplyConfiguration(const std::wstring& store_path_ini, const std::wstring& store_path_def);
  void RefreshPredefinedLookup(std::wstring_view old_ini_folder, std::wstring_view old_def_folder);
  std::shared_ptr<kvn::settings_accessor::AccessorBase> CreateAccessor(StoreType type, std::wstring_view store);
  std::shared_ptr<kvn::settings_accessor::aggregating_accessor> BuildConfigAggregate();
  std::wstring CopyFile(std::wstring StorePathSet::*file, const char* missing);
  std::wstring CopyFolder(std::wstring StorePathPair::*folder, const char* missing);

  std::wstring settings_ini_name_;
  std::optional<PropertyPath> default_store_;
  StorePathSet files_;
  StorePathPair folders_;
  std::vector<PropertyPath> config_layers_;
  SRWLOCK config_layers_lock_ = SRWLOCK_INIT;
  std::map<std::pair<StoreType, std::wstring>, std::wstring> store_table_;
  SRWLOCK store_table_lock_ = SRWLOCK_INIT;
  std::unique_ptr<IStorePathsPlugin> plugin_;
  IStorePathsOwner& owner_;
  std::shared_ptr<kvn::settings_accessor::aggregating_accessor> config_aggregate_;
  std::mutex config_aggregate_mutex_;
};

// The factory of INI accessors (read and write) of one folder: a store name
// becomes the folder + the name without the part after its last dot + "." +
// `extension`. A store name that is not a plain name is refused with
// property_error 13 "Property path points to an invalid location".
std::function<std::shared_ptr<kvn::settings_accessor::AccessorBase>(std::wstring_view)> iniAccessorCreator(
    std::wstring folder, std::wstring extension);

// An empty text or one ending in "\" unchanged, else the text with "\" appended.
std::wstring EnsureTrailingBackslash(std::wstring text);
// "korvane5.ini" for brand 1, else "settings.ini"; the running product's is computed once.
std::wstring_view SettingsIniFileName();
std::wstring_view SettingsIniFileName(kvn::product_info::BrandId brand);
// The hive named before the first "\" and the sub-key after it. property_error
// 13 "Path is missing delimiter, splitting hive and path within" without "\",
// 161 "Unsupported registry hive" for another hive name.
std::pair<HKEY, std::wstring> ParseRegistryLocation(std::wstring_view location);
// The sub-key with `name` below it, one "\" or "/" between them.
std::wstring JoinRegistryPath(std::wstring_view sub_key, std::wstring_view name);
// Whether `store` may be joined to a folder: not empty, no "\", "/", ":", NUL and no "..".
bool IsPlainStoreName(std::wstring_view store);

}  // namespace kvn::settings
