// The light settings layer: routing of property paths to accessors, the three
// kinds of storages and the fan-out of change reports to the handlers.
#include "framework/settings_accessor/settings_lite.h"

#include <utility>

#include "framework/core/exceptions.h"
#include "framework/core/srw_guards.h"
#include "framework/log/log.h"
#include "framework/settings_accessor/ini_accessor.h"

namespace kvn::settings_lite {
namespace {

using kvn::settings_accessor::ChangeType;
using kvn::settings_accessor::StoredValue;
using kvn::threading::srw_exclusive_lock;
using kvn::threading::srw_shared_lock;

// These constants are passed to make_location as the line of a debug message, so a message keeps
// its number when the code around it moves.
constexpr int kLineObject = 58;
constexpr int kLineLocation = 88;
constexpr int kLineGeneric = 116;
constexpr int kLineRemoved = 161;
constexpr int kLineDeleted = 183;
constexpr int kLineFactory = 190;

// Being noexcept, this would end the process if an exception left WriteFormatted. Some callers log
// while they hold the storages lock.
template <typename... Args>
void debug_log(int line, std::string_view format, const Args&... args) noexcept {
  kvn::log::WriteFormatted(kvn::log::level::debug, kvn::log::make_location("settings_lt", "723DB75D", line), format,
                           args...);
}

// An empty filter part accepts any text; otherwise the whole part must be equal apart from case. A
// filter section "net" matches "Net" but not "Network".
bool part_matches(std::wstring_view filter_part, std::wstring_view path_part) {
  return filter_part.empty() || kvn::strings::icompare(filter_part, path_part) == 0;
}

}  // namespace

// The storages lock is skipped, acquiring and releasing alike, while the loader
// reports that the process is shutting down: other threads are gone by then and
// the lock's state means nothing.
class Storages::StoragesLock {
 public:
  // Construction takes no lock. The separate lock calls let one object go from shared to unlocked
  // to exclusive, as GetAccessor does, while the destructor releases whatever is still held.
  explicit StoragesLock(SRWLOCK& lock) noexcept : lock_(&lock) {}
  ~StoragesLock() { unlock(); }
  StoragesLock(const StoragesLock&) = delete;
  StoragesLock& operator=(const StoragesLock&) = delete;

  // When the lock is skipped state_ stays 0, which later tells unlock() that there is nothing to
  // release.
  void lock_shared() noexcept {
    if (!kvn::threading::dll_shutdown_in_progress()) {
      AcquireSRWLockShared(lock_);
      state_ = 1;
    }
  }
  void lock_exclusive() noexcept {
    if (!kvn::threading::dll_shutdown_in_progress()) {
      AcquireSRWLockExclusive(lock_);
      state_ = 2;
    }
  }
  // state_ picks the matching release call, since an SRW lock must be released in the mode it was
  // taken. It is reset in every case, so the destructor does nothing after an explicit unlock().
  void unlock() noexcept {
    if (state_ != 0 && !kvn::threading::dll_shutdown_in_progress()) {
      if (state_ == 1)
        ReleaseSRWLockShared(lock_);
      else
        ReleaseSRWLockExclusive(lock_);
    }
    state_ = 0;
  }

 private:
  SRWLOCK* lock_;
  int state_ = 0;  // 0 not held, 1 shared, 2 exclusive
};

// The gate is a shared object because the accessors' callbacks hold it too: they can still lock it
// and find a null target after this object is gone.
Storages::Storages() : gate_(std::make_shared<DeliveryGate>()) { gate_->target = this; }

Storages::~Storages() { CloseDeliveryGate(); }

// The exclusive lock waits for deliveries in progress, so this must not run inside a change
// callback: that thread already holds the gate shared and would wait for itself. A second call is
// harmless, as when ~SettingsLite has closed the gate before ~Storages does.
void Storages::CloseDeliveryGate() noexcept {
  const srw_exclusive_lock lock(gate_->lock);
  gate_->target = nullptr;
}

// The result is a shared_ptr copy, so the accessor stays alive for the caller even if its
// registration is removed once the map's lock is released. A null entry looks the same as a
// missing one.
AccessorPtr Storages::Find(const LockedMap<InnerMap>& storages, std::wstring_view scheme, std::wstring_view location) {
  const srw_shared_lock lock(storages.lock);
  const auto inner = storages.map.find(scheme);
  if (inner == storages.map.end()) return nullptr;
  const auto found = inner->second.find(location);
  return found == inner->second.end() ? nullptr : found->second;
}

// Looks first under the shared lock, so lookups of existing accessors do not block one another. An
// SRW lock cannot be upgraded, hence the release before the exclusive lock and the repeated
// search. Location storages are searched before generic ones, so a registered store overrides one
// made by the factory.
AccessorPtr Storages::GetAccessor(std::wstring_view scheme, std::wstring_view location) {
  StoragesLock storages_lock(storages_lock_);
  storages_lock.lock_shared();
  if (AccessorPtr found = Find(location_, scheme, location)) return found;
  if (AccessorPtr found = Find(generic_, scheme, location)) return found;
  storages_lock.unlock();

  // Made under the exclusive lock; another thread may have made it meanwhile.
  storages_lock.lock_exclusive();
  if (AccessorPtr found = Find(location_, scheme, location)) return found;
  if (AccessorPtr found = Find(generic_, scheme, location)) return found;
  // The factory is copied out so that the factories lock is free while it runs. The storages lock
  // is still held exclusively then, so a factory must not call back into methods that take it,
  // such as GetAccessor or AddLocationStorage.
  AccessorFactory factory;
  {
    const srw_shared_lock lock(factories_.lock);
    const auto found = factories_.map.find(scheme);
    if (found != factories_.map.end()) factory = found->second;
  }
  // An empty function stored for the scheme ends here too, just like a scheme that was never
  // registered.
  if (!factory) throw kvn::exceptions::error(-1, "no accessor for scheme {}", std::wstring(scheme));
  AccessorPtr accessor = factory(location);
  // Nothing is remembered about the refusal, so the next request for the same location runs the
  // factory again.
  if (accessor == nullptr) return nullptr;
  {
    const srw_exclusive_lock lock(generic_.lock);
    generic_.map[std::wstring(scheme)][std::wstring(location)] = accessor;
  }
  // This runs before the storages lock is released, so another thread's GetAccessor waits until
  // the stop calls and the change callback are in place.
  setupAccessor(accessor, std::wstring(scheme), std::wstring(location));
  debug_log(kLineGeneric, "added generic storage for scheme {} and location {}", scheme, location);
  return accessor;
}

// The accessor must not be null, because setupAccessor calls through it. A generic storage of the
// same pair stays in its map but is hidden by this one in GetAccessor.
void Storages::AddLocationStorage(std::wstring_view scheme, std::wstring_view location, const AccessorPtr& accessor) {
  // Declared outside the locked block so that, if this was the last reference, the replaced
  // accessor is destroyed after both locks are released.
  AccessorPtr previous;
  {
    StoragesLock storages_lock(storages_lock_);
    storages_lock.lock_exclusive();
    const srw_exclusive_lock lock(location_.lock);
    AccessorPtr& slot = location_.map[std::wstring(scheme)][std::wstring(location)];
    previous = std::exchange(slot, accessor);
  }
  setupAccessor(accessor, std::wstring(scheme), std::wstring(location));
  debug_log(kLineLocation, "added location storage for scheme {} and location {}", scheme, location);
}

// After the removal GetAccessor falls back to the pair's generic storage or to the scheme's
// factory. The message is logged even when nothing was registered.
void Storages::RemoveLocationStorage(std::wstring_view scheme, std::wstring_view location) {
  // Keeps the removed accessor alive past the locked block, so its destructor does not run under
  // the locks.
  AccessorPtr taken;
  {
    StoragesLock storages_lock(storages_lock_);
    storages_lock.lock_exclusive();
    const srw_exclusive_lock lock(location_.lock);
    const auto inner = location_.map.find(scheme);
    if (inner != location_.map.end()) {
      const auto found = inner->second.find(location);
      if (found != inner->second.end()) {
        taken = std::move(found->second);
        inner->second.erase(found);
      }
    }
  }
  debug_log(kLineRemoved, "removed location storage for scheme {} and location {}", scheme, location);
}

// Affects only accessors made later: generic storages that exist already stay in use.
// SettingsLite::SetGenericAccessor drops those first, under the storages lock.
void Storages::SetGenericAccessor(std::wstring_view scheme, AccessorFactory factory) {
  {
    const srw_exclusive_lock lock(factories_.lock);
    factories_.map[std::wstring(scheme)] = std::move(factory);
  }
  debug_log(kLineFactory, "generic accessor for scheme {} set", scheme);
}

// The inner map is moved out rather than erased in place, so the caller decides when the accessors
// are destroyed and can do it after its locks are gone.
bool Storages::TakeGenericStorages(std::wstring_view scheme, InnerMap& taken) {
  const srw_exclusive_lock lock(generic_.lock);
  const auto found = generic_.map.find(scheme);
  if (found == generic_.map.end()) return false;
  taken = std::move(found->second);
  generic_.map.erase(found);
  return true;
}

void Storages::AddObjectStorage(std::wstring_view file_path, const AccessorPtr& accessor) {
  AccessorPtr previous;
  {
    const srw_exclusive_lock lock(objects_.lock);
    previous = std::exchange(objects_.map[std::wstring(file_path)], accessor);
  }
  // The switches are read after the insert. If a switch is cleared before StopNotifications runs,
  // an accessor added at the same time is either in the map that StopNotifications walks or sees
  // the cleared switch here.
  if (!ExternalWatchEnabled.load()) accessor->StopExternalWatch();
  if (!WriteNotificationsEnabled.load()) accessor->StopWriteNotifications();
  debug_log(kLineObject, "added storage for object {}", file_path);
}

// Collects copies of the pointers under the locks and makes the stop calls after releasing them,
// so an accessor that is slow to stop does not hold up lookups.
void Storages::StopNotifications(int kind) {
  std::vector<AccessorPtr> accessors;
  {
    StoragesLock storages_lock(storages_lock_);
    storages_lock.lock_shared();
    for (const LockedMap<InnerMap>* storages : {&location_, &generic_}) {
      const srw_shared_lock lock(storages->lock);
      for (const auto& [scheme, inner] : storages->map)
        for (const auto& [location, accessor] : inner) accessors.push_back(accessor);
    }
  }
  {
    const srw_shared_lock lock(objects_.lock);
    for (const auto& [path, accessor] : objects_.map) accessors.push_back(accessor);
  }
  for (const AccessorPtr& accessor : accessors) {
    if (accessor == nullptr) continue;
    if (kind == 0)
      accessor->StopExternalWatch();
    else if (kind == 1)
      accessor->StopWriteNotifications();
  }
}

// Callers insert the accessor into its map first, so the order of insert and switch test is the
// same as in AddObjectStorage.
void Storages::setupAccessor(const AccessorPtr& accessor, std::wstring scheme, std::wstring location) const {
  if (!ExternalWatchEnabled.load()) accessor->StopExternalWatch();
  if (!WriteNotificationsEnabled.load()) accessor->StopWriteNotifications();
  // The callback captures the gate and not this object, because an accessor can outlive the
  // registry. The accessor reports only section and key; scheme and location come from the
  // registration, so handlers see mapped names such as diziv and not the alias a caller used.
  accessor->SetChangeCallback([gate = gate_, scheme = std::move(scheme), location = std::move(location)](
                                  ChangeType type, std::wstring_view section, std::wstring_view key,
                                  const Value& value) {
    // Shared mode lets several accessors deliver at once. It is held until the callback returns,
    // which is what makes CloseDeliveryGate wait.
    const srw_shared_lock lock(gate->lock);
    if (gate->target == nullptr || !gate->target->change_callback_) return;
    PropertyPath path;
    path.Compose(scheme, location, section, key);
    gate->target->change_callback_(type, path, value);
  });
}

// --- SettingsLite ---

void SettingsLite::HandlerRelease::operator()(HandlerRecord* record) const noexcept {
  if (record == nullptr) return;
  if (record->owner != nullptr) {
    // FanOut calls the handlers under the shared lock, so once this exclusive lock is obtained no
    // delivery is using the record, and once it is erased none can find it. That is why the delete
    // can follow after the lock is released.
    const srw_exclusive_lock lock(record->owner->handler_lock_);
    record->owner->handlers_.erase(record);
  }
  delete record;
}

SettingsLite::SettingsLite() {
  // Both functions capture this object's address, which stays valid because copying is deleted.
  path_mapper = [this](const PropertyPath& path) { return MapPath(path); };
  storages_.change_callback_ = [this](ChangeType type, const PropertyPath& path, const Value& value) {
    FanOut(type, path, value);
  };
}

SettingsLite::~SettingsLite() {
  // The accessors may outlive this object in other holders: their callbacks
  // must no longer reach it, also those a delivery took before this point.
  storages_.CloseDeliveryGate();
  // The pointers are copied first so that SetChangeCallback is called with no map lock held.
  // Object storages are left out because they never got a callback.
  std::vector<AccessorPtr> accessors;
  for (LockedMap<Storages::InnerMap>* storages : {&storages_.location_, &storages_.generic_}) {
    const srw_shared_lock lock(storages->lock);
    for (const auto& [scheme, inner] : storages->map)
      for (const auto& [location, accessor] : inner) accessors.push_back(accessor);
  }
  for (const AccessorPtr& accessor : accessors)
    if (accessor != nullptr) accessor->SetChangeCallback(kvn::settings_accessor::ChangeCallback());
}

// Each table is applied once and chains are not followed: with rows a to b and b to c, scheme a
// becomes b. Both locks stay held through Compose because scheme and store may be views into the
// alias maps.
PropertyPath SettingsLite::MapPath(const PropertyPath& path) const {
  const srw_shared_lock scheme_lock(scheme_aliases_.lock);
  const srw_shared_lock store_lock(store_aliases_.lock);
  std::wstring_view scheme = path.Scheme();
  if (const auto found = scheme_aliases_.map.find(scheme); found != scheme_aliases_.map.end()) scheme = found->second;
  std::wstring_view store = path.Store();
  // Searched with the scheme after its alias was applied, so store rows belong under the final
  // scheme.
  if (const auto inner = store_aliases_.map.find(scheme); inner != store_aliases_.map.end()) {
    if (const auto found = inner->second.find(store); found != inner->second.end()) store = found->second;
  }
  PropertyPath mapped;
  mapped.Compose(scheme, store, path.Section(), path.Key());
  return mapped;
}

// Callers can use the accessor without a null test, and the returned struct keeps it alive for the
// length of their call.
SettingsLite::Routed SettingsLite::Route(const PropertyPath& path) {
  Routed routed{MapPath(path), nullptr};
  routed.accessor = storages_.GetAccessor(routed.mapped.Scheme(), routed.mapped.Store());
  if (routed.accessor == nullptr) throw kvn::exceptions::property_error(-1, "could not create accessor");
  return routed;
}

std::optional<StoredValue> SettingsLite::Read(const PropertyPath& path) {
  const Routed routed = Route(path);
  if (auto value = routed.accessor->Read(routed.mapped.Section(), routed.mapped.Key())) return value;
  // The default is looked up by the mapped path, so a path written with aliases and its direct
  // form share one default.
  return GetDefault(routed.mapped);
}

void SettingsLite::Write(const PropertyPath& path, const StoredValue& value) {
  const Routed routed = Route(path);
  routed.accessor->Write(routed.mapped.Section(), routed.mapped.Key(), value);
}

void SettingsLite::Delete(const PropertyPath& path) {
  const Routed routed = Route(path);
  if (path.Key().empty())
    routed.accessor->DeleteSection(routed.mapped.Section());
  else
    routed.accessor->DeleteValue(routed.mapped.Section(), routed.mapped.Key());
}

std::vector<PropertyPath> SettingsLite::Enumerate(const PropertyPath& path) {
  const Routed routed = Route(path);
  const std::vector<std::wstring> names = routed.accessor->Enumerate(routed.mapped.Section());
  std::vector<PropertyPath> result(names.size());
  // The names are combined with the unmapped parts, so the results can be passed back to Read or
  // Write and are mapped again there.
  for (std::size_t i = 0; i < names.size(); ++i) result[i].Compose(path.Scheme(), path.Store(), path.Section(), names[i]);
  return result;
}

SettingsLite::HandlerHandle SettingsLite::AddChangeHandler(PathChangeCallback callback, const PropertyPath& filter) {
  HandlerHandle handle(new HandlerRecord{nullptr, std::move(callback), filter});
  const srw_exclusive_lock lock(handler_lock_);
  handlers_.insert(handle.get());
  // Set after the insert: if the insert throws, the record is not in the set and the null owner
  // makes HandlerRelease just delete it.
  handle->owner = this;
  return handle;
}

// Handlers run in the set's order, which is by record address and not by registration. An
// exception from a handler ends the loop, so those after it miss the change.
void SettingsLite::FanOut(ChangeType type, const PropertyPath& path, const Value& value) const {
  const srw_shared_lock lock(handler_lock_);
  for (const HandlerRecord* record : handlers_) {
    const PropertyPath& filter = record->filter;
    if (part_matches(filter.Scheme(), path.Scheme()) && part_matches(filter.Store(), path.Store()) &&
        part_matches(filter.Section(), path.Section()) && part_matches(filter.Key(), path.Key()))
      record->callback(type, path, value);
  }
}

void SettingsLite::SetGenericAccessor(std::wstring_view scheme, AccessorFactory factory) {
  // Declared before the lock and therefore destroyed after it, so the dropped accessors are
  // released outside the storages lock. Dropping and replacing happen under one exclusive lock, so
  // GetAccessor cannot make a storage with the old factory in between.
  Storages::InnerMap released;
  Storages::StoragesLock storages_lock(storages_.storages_lock_);
  storages_lock.lock_exclusive();
  if (storages_.TakeGenericStorages(scheme, released)) debug_log(kLineDeleted, "storages for scheme {} deleted", scheme);
  storages_.SetGenericAccessor(scheme, std::move(factory));
}

AccessorPtr SettingsLite::GetIniAccessorForFile(std::wstring_view file_path) {
  // Held from the lookup to the registration, so two threads asking for the same file share one
  // accessor. The key is the path's text, so two spellings of one file that differ in more than
  // case get separate accessors.
  const kvn::threading::critical_section_lock section(ini_section_);
  {
    const srw_shared_lock lock(storages_.objects_.lock);
    const auto found = storages_.objects_.map.find(file_path);
    if (found != storages_.objects_.map.end() && found->second != nullptr) return found->second;
  }
  AccessorPtr accessor = std::make_shared<kvn::settings_accessor::IniAccessor>(file_path, 3);
  storages_.AddObjectStorage(file_path, accessor);
  return accessor;
}

// The first argument is the name to be replaced and the second is its replacement. Adding the same
// scheme again overwrites the row.
void SettingsLite::AddSchemeAlias(std::wstring_view scheme, std::wstring_view alias) {
  const srw_exclusive_lock lock(scheme_aliases_.lock);
  scheme_aliases_.map[std::wstring(scheme)] = std::wstring(alias);
}

void SettingsLite::AddStoreAlias(std::wstring_view scheme, std::wstring_view store, std::wstring_view alias) {
  const srw_exclusive_lock lock(store_aliases_.lock);
  store_aliases_.map[std::wstring(scheme)][std::wstring(store)] = std::wstring(alias);
}

// The path is used as given. One that still holds an alias would be stored under a key that Read,
// which searches by mapped path, does not look up.
void SettingsLite::SetDefault(const PropertyPath& mapped_path, const StoredValue& value) {
  const srw_exclusive_lock lock(defaults_.lock);
  defaults_.map[mapped_path.Text()] = value;
}

bool SettingsLite::EraseDefault(const PropertyPath& mapped_path) {
  const srw_exclusive_lock lock(defaults_.lock);
  return defaults_.map.erase(mapped_path.Text()) != 0;
}

std::optional<StoredValue> SettingsLite::GetDefault(const PropertyPath& mapped_path) const {
  const srw_shared_lock lock(defaults_.lock);
  const auto found = defaults_.map.find(mapped_path.Text());
  if (found == defaults_.map.end()) return std::nullopt;
  return found->second;
}

}  // namespace kvn::settings_lite
