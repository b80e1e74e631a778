// What the store paths need of the settings module that owns them: the product
// plug-in descriptor, the light settings layer and the property cache with its
// lock. The settings module implements `IStorePathsOwner`.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "framework/core/nocase.h"
#include "framework/settings_accessor/property_path.h"
#include "framework/settings_accessor/settings_config.h"
#include "framework/settings_accessor/settings_lite.h"
#include "framework/settings_accessor/stored_value.h"
#include "platform/base/win_types.h"
#include "platform/sync/sync_srwlock.h"

namespace kvn::settings {

// The property cache: cached values keyed by the path's text (equal without
// regard to case), with its own SRW lock.
class PropertyPathMap {
 public:
  using Map = std::unordered_map<std::wstring, kvn::settings_accessor::StoredValue,
                                 kvn::strings::nocase::string_view_hasher, kvn::strings::nocase::string_view_equal>;

  // The caller holds Lock() exclusively. A path with a key removes the entry of
  // exactly that path (without case); a path without a key removes every entry
  // whose text begins with the path's text (unit by unit, with case). Throws
  // kvn::exceptions::property_error 4317 "Path is not valid" for a path that is
  // not valid (for a path without a key only when the map holds entries).
  void Erase(const PropertyPath& path);

  SRWLOCK& Lock() noexcept { return lock_; }
  // Guarded by Lock().
  Map& Entries() noexcept { return entries_; }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
  Map entries_;
};

// The store-paths plug-in a product plug-in may supply; owned by the store
// paths and destroyed through its virtual destructor.
class IStorePathsPlugin {
 public:
  virtual ~IStorePathsPlugin() = default;
  // The location of the store of `path`; kvn::exceptions::error when it names
  // none (the store paths then use their own rules).
  virtual void GetStoreFilePath(std::wstring& out, const PropertyPath& path) = 0;
  // Called instead of the own setup of the stores when the folders changed.
  virtual void RefreshStores(std::wstring_view ini_folder, std::wstring_view def_folder) = 0;
};

// The third entry of the product plug-in descriptor: makes the store-paths
// plug-in for the owner's light settings layer, or gives none.
using StorePathsPluginFactory = IStorePathsPlugin* (*)(kvn::settings_lite::SettingsLite* lite);

class IStorePathsOwner {
 public:
  virtual ~IStorePathsOwner() = default;
  // The descriptor filled by the product plug-in's load function; null when no
  // plug-in is loaded.
  virtual const ProductPluginDescriptor* GetProductPluginDescriptor() const = 0;
  virtual kvn::settings_lite::SettingsLite& GetSettingsLite() = 0;
  // The lock that guards the property cache pointer; readers hold it shared.
  virtual SRWLOCK& GetPropertyCacheLock() = 0;
  // The property cache, null until it exists; read under GetPropertyCacheLock().
  virtual PropertyPathMap* GetPropertyCache() = 0;
};

}  // namespace kvn::settings
