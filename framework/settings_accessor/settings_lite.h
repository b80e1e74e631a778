// `kvn::settings_lite::SettingsLite`: turns a property path (scheme, store,
// section, key) into a call on the accessor of that store, and the accessors'
// change reports back into property paths for the registered change handlers.
// `Storages` is the registry of accessors: per scheme a factory of accessors
// made on demand (generic storages), accessors registered for a store (location
// storages) and INI accessors addressed by file path (object storages).
//
// Every map here is keyed by wide text compared and hashed without regard to
// ASCII case. In log messages the store part of a path is called the location.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/core/critical_section.h"
#include "framework/core/nocase.h"
#include "framework/settings_accessor/accessor_base.h"
#include "framework/settings_accessor/property_path.h"
#include "framework/settings_accessor/stored_value.h"
#include "platform/base/win_types.h"
#include "platform/sync/sync_srwlock.h"

namespace kvn::settings_lite {

// A map keyed by wide text without regard to case, with its own SRW lock.
template <typename T>
struct LockedMap {
  using Map = std::unordered_map<std::wstring, T, kvn::strings::nocase::string_view_hasher,
                                 kvn::strings::nocase::string_view_equal>;
  Map map;
  mutable SRWLOCK lock = SRWLOCK_INIT;
};

using AccessorPtr = std::shared_ptr<kvn::settings_accessor::AccessorBase>;
// Makes the accessor of a location (store name); may give none.
using AccessorFactory = std::function<AccessorPtr(std::wstring_view location)>;
using PathChangeCallback =
    std::function<void(kvn::settings_accessor::ChangeType, const PropertyPath&, const Value&)>;

class Storages {
 public:
  Storages();
  // Closes the delivery gate: the accessors' callbacks no longer reach it.
  ~Storages();
  Storages(const Storages&) = delete;
  Storages& operator=(const Storages&) = delete;

  // The location storage of (scheme, location), else its generic storage, else a
  // generic storage made by the scheme's factory (empty when the factory gave
  // none: nothing is stored then). Throws kvn::exceptions::error -1 "no accessor
  // for scheme {}" when the scheme has no factory; a factory's exceptions pass.
  AccessorPtr GetAccessor(std::wstring_view scheme, std::wstring_view location);
  // Registers (or replaces) the accessor of (scheme, location) and sets it up.
  void AddLocationStorage(std::wstring_view scheme, std::wstring_view location, const AccessorPtr& accessor);
  // Removes the registration; the scheme's inner map stays.
  void RemoveLocationStorage(std::wstring_view scheme, std::wstring_view location);
  // Stores the scheme's factory, replacing a previous one.
  void SetGenericAccessor(std::wstring_view scheme, AccessorFactory factory);
  // Stores the accessor of a file; it gets no change callback.
  void AddObjectStorage(std::wstring_view file_path, const AccessorPtr& accessor);
  // 0: StopExternalWatch, 1: StopWriteNotifications on every accessor held;
  // any other kind does nothing. The switches are not changed here.
  void StopNotifications(int kind);

  // Cleared by the settings module; accessors made or registered afterwards get
  // the matching stop call before they are used.
  std::atomic<bool> ExternalWatchEnabled{true};
  std::atomic<bool> WriteNotificationsEnabled{true};

 private:
  friend class SettingsLite;
  using InnerMap = std::unordered_map<std::wstring, AccessorPtr, kvn::strings::nocase::string_view_hasher,
                                      kvn::strings::nocase::string_view_equal>;

  // The storages lock: taken and released only while the process is not
  // shutting down.
  class StoragesLock;
  // What the accessors' callbacks reach this object through. A delivery holds
  // the gate shared while it passes a change on; closing takes it exclusively,
  // so it waits for a delivery under way, and a delivery that took its callback
  // earlier and calls it later finds no target.
  struct DeliveryGate {
    SRWLOCK lock = SRWLOCK_INIT;
    const Storages* target = nullptr;
  };
  void CloseDeliveryGate() noexcept;

  static AccessorPtr Find(const LockedMap<InnerMap>& storages, std::wstring_view scheme,
                          std::wstring_view location);
  void setupAccessor(const AccessorPtr& accessor, std::wstring scheme, std::wstring location) const;
  // Takes the scheme's generic storages out (the caller holds the storages lock);
  // false when the scheme had none.
  bool TakeGenericStorages(std::wstring_view scheme, InnerMap& taken);
  void Notify(kvn::settings_accessor::ChangeType type, const PropertyPath& path, const Value& value) const;

  // Set once by the SettingsLite constructor, before any accessor exists.
  PathChangeCallback change_callback_;
  std::shared_ptr<DeliveryGate> gate_;
  SRWLOCK storages_lock_ = SRWLOCK_INIT;
  LockedMap<InnerMap> generic_;
  LockedMap<InnerMap> location_;
  LockedMap<AccessorFactory> factories_;
  LockedMap<AccessorPtr> objects_;
};

class SettingsLite {
 public:
  struct HandlerRecord {
    SettingsLite* owner = nullptr;
    PathChangeCallback callback;
    PropertyPath filter;
  };
  // Releasing the handle unregisters the handler.
  struct HandlerRelease {
    void operator()(HandlerRecord* record) const noexcept;
  };
  using HandlerHandle = std::unique_ptr<HandlerRecord, HandlerRelease>;
  using PathMapper = std::function<PropertyPath(const PropertyPath&)>;

  SettingsLite();
  // Every handler handle must have been released.
  ~SettingsLite();
  SettingsLite(const SettingsLite&) = delete;
  SettingsLite& operator=(const SettingsLite&) = delete;

  // Applies the scheme alias table, then the store alias table of the resulting scheme.
  PropertyPath MapPath(const PropertyPath& path) const;
  // The accessor's value (with its attribute); when it holds none, the default
  // of the mapped path; else nothing. kvn::exceptions::property_error -1 "could
  // not create accessor" when the factory gave no accessor.
  std::optional<kvn::settings_accessor::StoredValue> Read(const PropertyPath& path);
  void Write(const PropertyPath& path, const kvn::settings_accessor::StoredValue& value);
  // An empty key deletes the whole section.
  void Delete(const PropertyPath& path);
  // One path per key name, built from the caller's own scheme, store and section.
  std::vector<PropertyPath> Enumerate(const PropertyPath& path);
  // `callback` receives every change whose path matches each non-empty part of
  // `filter` (without case). A callback must not add or release handlers of this
  // object on its own thread.
  HandlerHandle AddChangeHandler(PathChangeCallback callback, const PropertyPath& filter);
  // Drops the scheme's generic storages, then stores the factory.
  void SetGenericAccessor(std::wstring_view scheme, AccessorFactory factory);
  // The INI accessor (read and write) of a file, made on first use.
  AccessorPtr GetIniAccessorForFile(std::wstring_view file_path);

  // Alias rows: a scheme to another scheme; within a scheme, a store to another store.
  void AddSchemeAlias(std::wstring_view scheme, std::wstring_view alias);
  void AddStoreAlias(std::wstring_view scheme, std::wstring_view store, std::wstring_view alias);
  // The defaults map, keyed by the mapped path's text (without case).
  void SetDefault(const PropertyPath& mapped_path, const kvn::settings_accessor::StoredValue& value);
  bool EraseDefault(const PropertyPath& mapped_path);
  std::optional<kvn::settings_accessor::StoredValue> GetDefault(const PropertyPath& mapped_path) const;

  Storages& GetStorages() noexcept { return storages_; }
  // Bound to MapPath of this object.
  PathMapper path_mapper;

 private:
  using StoreAliases = LockedMap<std::unordered_map<std::wstring, std::wstring, kvn::strings::nocase::string_view_hasher,
                                                    kvn::strings::nocase::string_view_equal>>;
  struct Routed {
    PropertyPath mapped;
    AccessorPtr accessor;
  };
  Routed Route(const PropertyPath& path);
  void FanOut(kvn::settings_accessor::ChangeType type, const PropertyPath& path, const Value& value) const;

  std::set<HandlerRecord*> handlers_;
  mutable SRWLOCK handler_lock_ = SRWLOCK_INIT;
  Storages storages_;
  LockedMap<std::wstring> scheme_aliases_;
  StoreAliases store_aliases_;
  kvn::threading::critical_section ini_section_;
  LockedMap<kvn::settings_accessor::StoredValue> defaults_;
};

}  // namespace kvn::settings_lite
