// The settings module object: construction and role, the integration mode and
// the marshaling switch, and the interface operations of the reads, defaults,
// provider INI properties, enumeration and the cache switches. The writes and
// the change notification have files of their own.
#include "framework/settings/src/property/settings_module.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "framework/core/exceptions.h"
#include "framework/core/fatal.h"
#include "framework/core/module_lifetime.h"
#include "framework/core/srw_guards.h"
#include "framework/log/log.h"
#include "framework/settings_accessor/map_accessor.h"
#include "framework/settings_accessor/string_list.h"
#include "platform/loader/module.h"

namespace kvn::settings {

namespace {

// Builds the settings module, sets its role, and puts the interface operations in front of the
// dispatcher, the defaults and the store server. Most operations run inside
// PropertyOperationGuard, which turns exceptions into logged codes; the reads that return a value,
// the defaults and the switches are called without it at their own level. The constructor picks
// the role from the executable it runs in, and SetIntegrationMode then brings the remote store,
// the event handlers and the dispatcher in line with it. The mode and the marshaling switch are
// atomics that other methods read back, so they are stored before the steps that depend on them.
constexpr const char* kGet = "Error getting property";
constexpr const char* kGetProvider = "Error getting provider property";
constexpr const char* kSetProvider = "Error setting provider property";
constexpr const char* kSet = "Error setting property";
constexpr const char* kEnumerate = "Error enumerating properties";

kvn::log::Location Where(std::int32_t line) { return kvn::log::make_location("settings", "F7983E45", line); }

// Meant for use inside PropertyOperationGuard, which logs the exception and returns a code, so the
// interface caller does not see a throw.
[[noreturn]] void ThrowBadArgument() { throw kvn::exceptions::property_error(87, "Invalid argument"); }

// Copies min(length, capacity - 1) characters and a NUL; property_error 122 when
// the text did not fit (the shortened text stays in the buffer).
void CopyToBuffer(const std::wstring& text, wchar_t* buffer, std::size_t capacity) {
  // The capacity must be at least 1, since 0 - 1 would wrap around to a huge count; the callers
  // test this first. With capacity 4, "abcdef" gives count 3, the buffer holds "abc" and a NUL,
  // and 122 is thrown. "abc" fits exactly.
  const std::size_t count = std::min(text.size(), capacity - 1);
  text.copy(buffer, count);
  buffer[count] = L'\0';
  // Comes after the NUL is written, so the caller can use the shortened text in spite of the
  // error.
  if (text.size() >= capacity) throw kvn::exceptions::property_error(122, "Buffer is too small");
}

// Only null pointers are refused here; empty strings go on into the location.
StoreLocation IniLocation(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key) {
  if (physical_path == nullptr || section == nullptr || key == nullptr) ThrowBadArgument();
  return StoreLocation(4, physical_path, section, key);
}

}  // namespace

// Takes the record back into a unique_ptr, so that whatever UnloadProductPlugin leaves there is
// freed on return. As a noexcept deleter it must not let an exception out, which would end the
// process.
void ProductPluginRelease::operator()(ProductPlugin* record) const noexcept {
  std::unique_ptr<ProductPlugin> owned(record);
  UnloadProductPlugin(owned);
}

// --- Construction and destruction ---

SettingsModule::SettingsModule()
    : productPlugin(LoadProductPlugin().release()),
      storePaths(*this),
      defaults(this),
      storeServer(this),
      dispatcher(this, &settingsLite, &defaults, &storePaths),
      taskProperties(this, &dispatcher),
      remoteStoreHolder(&storeServer, this),
      rpcConnector(&storeServer),
      changeTasks(kvn::tasklib::task_container::create()) {
  // An exception of the defaults table ends the construction.
  defaults.Build();
  // The default store is set before the role, because SetIntegrationMode already registers
  // handlers and may announce the server.
  storePaths.SetDefaultStore(StoreType(2), L"config");
  const bool inside = detail::IsInsideSettingsService();
  // Has to be stored before SetIntegrationMode, which reads it to decide whether the remote store
  // is enabled.
  rpcMarshaling.store(!inside, std::memory_order_relaxed);
  // Inside the service the mode is 13 (8 + 4 + 1), elsewhere 10 (8 + 2). Marshaling needs the bits
  // of 0xA, which is 8 + 2, so only the second mode allows it.
  SetIntegrationMode(inside ? Mode(13) : Mode(10));
  // Must follow the mode, because switching marshaling on is refused without its bits. Outside the
  // service 10 & 0xA is 0xA and the call passes; inside, the argument is false and the bits are
  // not tested.
  SetRpcMarshaling(rpcMarshaling.load(std::memory_order_relaxed));
  storeAccessLogging.store(false, std::memory_order_relaxed);
  // Each call of the factory makes a new map accessor for the "mem" scheme.
  settingsLite.SetGenericAccessor(L"mem",
                                  [](std::wstring_view) { return kvn::settings_accessor::MakeMapAccessor(); });
  // Registered last, when the members it reaches through this are built and the role is set. The
  // callback holds a raw this pointer, so the destructor resets changeHandler before it takes the
  // rest apart.
  changeHandler = settingsLite.AddChangeHandler(
      [this](kvn::settings_accessor::ChangeType type, const kvn::settings_lite::PropertyPath& path,
             const kvn::settings_lite::Value& value) { OnPropertyChanged(type, path, value); },
      kvn::settings_lite::PropertyPath());
}

SettingsModule::~SettingsModule() {
  dispatcher.DestroyCache();
  // Goes before the tasks are cancelled, so that no further change from the light layer reaches
  // OnPropertyChanged while they are waited for.
  changeHandler.reset();
  // The largest 64-bit timeout amounts to waiting until the tasks are done; the members they may
  // use are still alive at this point.
  kvn::tasklib::cancel_and_wait(*changeTasks, std::numeric_limits<std::int64_t>::max());
  {
    // The list is cleared under its own lock, and the lock is released before the next list's lock
    // is taken, so the two are never held together here.
    const kvn::threading::srw_exclusive_lock hold(watchedValuePaths.lock);
    watchedValuePaths.paths.clear();
  }
  {
    const kvn::threading::srw_exclusive_lock hold(watchedPaths.lock);
    watchedPaths.paths.clear();
  }
  endpointInitializedHandler.reset();
  // The event handlers are released before the signals lose their slots, so incoming events stop
  // first and the local subscribers go last.
  announceHandlers.clear();
  changeEventHandlers.clear();
  valueChanged.disconnect_all_slots();
  pathChanged.disconnect_all_slots();
  // The members go in reverse order: the connector, the holder, the task
  // properties, the dispatcher (its request handlers), the store server (which
  // waits for its termination task), the defaults, the store paths, the light
  // layer, the plug-in record (unloaded) and the log module.
}

// --- Role and switches ---

void SettingsModule::SetIntegrationMode(Mode mode) {
  // Stored first, because UpdateIntegration reads the mode back from the module and does not get
  // it as an argument.
  integrationMode.store(mode, std::memory_order_relaxed);
  // Both conditions are needed: a client role with marshaling switched off leaves the remote store
  // disabled.
  remoteStoreHolder.SetEnabled(ModeIsClientIntegration(mode) && rpcMarshaling.load(std::memory_order_relaxed));
  if (HasMode(mode, Mode::Client)) {
    RegisterPropertyChangedHandlers();
    // A client that also has local stores turns its write notifications off: the flag goes down
    // first, then the notifications are stopped. Nothing in this method turns them on again when
    // the mode changes later.
    if (HasMode(mode, Mode::LocalStores)) {
      auto& storages = settingsLite.GetStorages();
      storages.WriteNotificationsEnabled.store(false);
      storages.StopNotifications(1);
    }
  } else {
    // Leaving the client role drops the handlers, so the module no longer reacts to change events
    // from outside.
    changeEventHandlers.clear();
  }
  // Runs after the remote store and the change handlers are settled, and before readiness is
  // announced, so the request handlers of a service exist by the time others hear of it.
  dispatcher.UpdateIntegration();
  if (HasMode(mode, Mode::LocalStores) || HasMode(mode, Mode::Server)) {
    // If the broadcast does not succeed now, the endpoint handler is registered to wait for an
    // endpoint; the announcement handlers are registered in both cases.
    if (!BroadcastServerReady()) RegisterEndpointInitializedHandler();
    RegisterAnnouncementHandlers();
  } else {
    // A mode with neither local stores nor the server role has nothing to announce, so handlers
    // left from an earlier mode are released.
    endpointInitializedHandler.reset();
    announceHandlers.clear();
  }
}

// Changes the switch without changing the mode. Turning it off is allowed in every mode.
void SettingsModule::SetRpcMarshaling(bool on) {
  // Tested before anything is changed, so a refused call leaves the remote store and the switch as
  // they were. Both bits of 0xA must be set: mode 13 gives 13 & 0xA = 8 and throws.
  if (on && (ModeBits(GetIntegrationMode()) & 0xA) != 0xA)
    throw kvn::exceptions::fatal(
        50, "Cannot enable RPC marshaling into service when Korvane client integration is not set");
  remoteStoreHolder.SetEnabled(on);
  rpcMarshaling.store(on, std::memory_order_relaxed);
}

bool SettingsModule::IsRpcMarshaling() { return rpcMarshaling.load(std::memory_order_relaxed); }

void SettingsModule::SetStoreAccessLogging(bool on) { storeAccessLogging.store(on, std::memory_order_relaxed); }

void SettingsModule::ClearPropertyCache() { dispatcher.ClearCache(); }

// Turns off both kinds of notification before the cache is destroyed, each by lowering its flag
// and then stopping what runs. The effect on the cache is not permanent: a later
// SetIntegrationMode with a caching mode creates a new one through UpdateIntegration.
void SettingsModule::StopPropertyCache() {
  auto& storages = settingsLite.GetStorages();
  storages.ExternalWatchEnabled.store(false);
  storages.StopNotifications(0);
  storages.WriteNotificationsEnabled.store(false);
  storages.StopNotifications(1);
  dispatcher.DestroyCache();
  kvn::log::WriteFormatted(kvn::log::level::info, Where(592), "Property cache stopped");
}

void SettingsModule::SetSchemeAccessorFactory(std::wstring_view scheme, SchemeAccessorFactory factory) {
  settingsLite.SetGenericAccessor(scheme, std::move(factory));
}

rpc::IPropertyRpcConnector& SettingsModule::GetPropertyRpcConnector() { return rpcConnector; }
IStorePaths& SettingsModule::GetStorePaths() { return storePaths; }
ITaskProperties& SettingsModule::GetTaskProperties() { return taskProperties; }

// --- IStorePathsOwner ---

const ProductPluginDescriptor* SettingsModule::GetProductPluginDescriptor() const { return productPlugin.get(); }

// Returns null while there is no cache. The map belongs to the cache, so the pointer must not be
// kept across StopPropertyCache or a mode change that destroys it.
PropertyPathMap* SettingsModule::GetPropertyCache() {
  PropertyCache* cache = dispatcher.Cache();
  return cache != nullptr ? &cache->Map() : nullptr;
}

// --- Path conversion ---

PropertyPath SettingsModule::ConvertPath(const wchar_t* text) const {
  // The text overloads that return a code catch this in their guard; those that return a value or
  // set a default let it through to their caller.
  if (text == nullptr) throw kvn::exceptions::property_error(-1, "nullptr may not be converted to PropertyPath");
  // The same text can lead to a different path depending on the mode, so a path converted before a
  // mode change may not match one converted after it.
  if (HasMode(GetIntegrationMode(), Mode::ProductIntegration)) return KorvanePropertyPath(std::wstring(text));
  return PropertyPath(std::wstring_view(text));
}

// --- Reads by path (1-6) ---

std::int32_t SettingsModule::GetPropertyOrDefault(const PropertyPath& path, std::vector<std::wstring>& value) {
  return PropertyOperationGuard(kGet, [&] { return dispatcher.GetPropertyOrDefault(path, value); });
}
std::int32_t SettingsModule::GetPropertyOrDefault(const PropertyPath& path, std::wstring& value) {
  return PropertyOperationGuard(kGet, [&] { return dispatcher.GetPropertyOrDefault(path, value); });
}
// The dispatcher reads into a string and the buffer is filled only on success. A nonzero code
// leaves the buffer as it was, while a text that is too long leaves its beginning there.
std::int32_t SettingsModule::GetPropertyOrDefault(const PropertyPath& path, wchar_t* buffer, std::size_t capacity) {
  return PropertyOperationGuard(kGet, [&] {
    // Keeps the capacity at 1 or more, as CopyToBuffer requires.
    if (buffer == nullptr || capacity == 0) ThrowBadArgument();
    std::wstring text;
    const std::int32_t code = dispatcher.GetPropertyOrDefault(path, text);
    if (code != 0) return code;
    CopyToBuffer(text, buffer, capacity);
    // The type is spelled out because a lambda with several returns must deduce the same type from
    // each of them.
    return std::int32_t{0};
  });
}
std::int32_t SettingsModule::GetPropertyOrDefault(const PropertyPath& path, std::int64_t& value) {
  return PropertyOperationGuard(kGet, [&] { return dispatcher.GetPropertyOrDefault(path, value); });
}
std::int32_t SettingsModule::GetPropertyOrDefault(const PropertyPath& path, std::int32_t& value) {
  return PropertyOperationGuard(kGet, [&] { return dispatcher.GetPropertyOrDefault(path, value); });
}
std::int32_t SettingsModule::GetPropertyOrDefault(const PropertyPath& path, bool& value) {
  return PropertyOperationGuard(kGet, [&] {
    // The caller's value goes in first, so it survives a read that writes nothing. The property is
    // read as a 32-bit integer and any nonzero number counts as true: 5 gives true, 0 gives false.
    std::int32_t wide = value ? 1 : 0;
    const std::int32_t code = dispatcher.GetPropertyOrDefault(path, wide);
    value = wide != 0;
    return code;
  });
}

// --- Reads by path text (7-12): the conversion runs inside the guard ---

std::int32_t SettingsModule::GetPropertyOrDefault(const wchar_t* path, std::vector<std::wstring>& value) {
  // The inner overload has its own guard and returns a code, so a failed read is logged once
  // there; the outer guard is for the exceptions of ConvertPath.
  return PropertyOperationGuard(kGet, [&] { return GetPropertyOrDefault(ConvertPath(path), value); });
}
std::int32_t SettingsModule::GetPropertyOrDefault(const wchar_t* path, std::wstring& value) {
  return PropertyOperationGuard(kGet, [&] { return GetPropertyOrDefault(ConvertPath(path), value); });
}
// The path is converted before the inner overload looks at the buffer, so if both are bad the path
// error is the one reported.
std::int32_t SettingsModule::GetPropertyOrDefault(const wchar_t* path, wchar_t* buffer, std::size_t capacity) {
  return PropertyOperationGuard(kGet, [&] { return GetPropertyOrDefault(ConvertPath(path), buffer, capacity); });
}
std::int32_t SettingsModule::GetPropertyOrDefault(const wchar_t* path, std::int64_t& value) {
  return PropertyOperationGuard(kGet, [&] { return GetPropertyOrDefault(ConvertPath(path), value); });
}
std::int32_t SettingsModule::GetPropertyOrDefault(const wchar_t* path, std::int32_t& value) {
  return PropertyOperationGuard(kGet, [&] { return GetPropertyOrDefault(ConvertPath(path), value); });
}
std::int32_t SettingsModule::GetPropertyOrDefault(const wchar_t* path, bool& value) {
  return PropertyOperationGuard(kGet, [&] { return GetPropertyOrDefault(ConvertPath(path), value); });
}

// --- Reads by location (13-17) ---

std::int32_t SettingsModule::GetPropertyOrDefault(const wchar_t* physical_path, const wchar_t* section,
                                                  const wchar_t* key, std::vector<std::wstring>* value) {
  return PropertyOperationGuard(kGet, [&] {
    // This form takes no default: the list is handed to the store read with whatever the caller
    // put in it.
    if (value == nullptr) ThrowBadArgument();
    return dispatcher.ReadStoreStringList(IniLocation(physical_path, section, key), *value);
  });
}
std::int32_t SettingsModule::GetPropertyOrDefault(const wchar_t* physical_path, const wchar_t* section,
                                                  const wchar_t* key, const wchar_t* default_value,
                                                  std::wstring* value) {
  return PropertyOperationGuard(kGet, [&] {
    if (value == nullptr || default_value == nullptr) ThrowBadArgument();
    // Built before the default is assigned, so a null path, section or key leaves the caller's
    // value untouched.
    const StoreLocation location = IniLocation(physical_path, section, key);
    *value = default_value;
    return dispatcher.ReadStoreString(location, *value);
  });
}
std::int32_t SettingsModule::GetPropertyOrDefault(const wchar_t* physical_path, const wchar_t* section,
                                                  const wchar_t* key, const wchar_t* default_value, wchar_t* buffer,
                                                  std::size_t capacity) {
  return PropertyOperationGuard(kGet, [&] {
    if (buffer == nullptr || capacity == 0 || default_value == nullptr) ThrowBadArgument();
    std::wstring text;
    // The nested call has its own guard and does not throw for a bad location: it returns a code
    // and text stays empty, so the buffer becomes an empty string. Otherwise text holds the
    // default or the value read, and it is copied whatever the code is.
    const std::int32_t code = GetPropertyOrDefault(physical_path, section, key, default_value, &text);
    // A text that does not fit throws here, and its error then replaces the code of the read.
    CopyToBuffer(text, buffer, capacity);
    return code;
  });
}
std::int32_t SettingsModule::GetPropertyOrDefault(const wchar_t* physical_path, const wchar_t* section,
                                                  const wchar_t* key, std::int64_t default_value,
                                                  std::int64_t* value) {
  return PropertyOperationGuard(kGet, [&] {
    if (value == nullptr) ThrowBadArgument();
    // As in the string form, the arguments are checked before the default overwrites *value.
    const StoreLocation location = IniLocation(physical_path, section, key);
    *value = default_value;
    return dispatcher.ReadStoreInt64(location, *value);
  });
}
std::int32_t SettingsModule::GetPropertyOrDefault(const wchar_t* physical_path, const wchar_t* section,
                                                  const wchar_t* key, std::int32_t default_value,
                                                  std::int32_t* value) {
  return PropertyOperationGuard(kGet, [&] {
    if (value == nullptr) ThrowBadArgument();
    const StoreLocation location = IniLocation(physical_path, section, key);
    *value = default_value;
    return dispatcher.ReadStoreInt32(location, *value);
  });
}

// --- Value-returning reads (18-25) ---

std::vector<std::wstring> SettingsModule::GetPropertyOrDefault(const PropertyPath& path,
                                                               const std::vector<std::wstring>& default_value) {
  // The result starts as the default and the returned code is dropped. The guard has already
  // logged an exception, and the caller cannot tell a stored value from a default.
  std::vector<std::wstring> result = default_value;
  GetPropertyOrDefault(path, result);
  return result;
}
std::wstring SettingsModule::GetPropertyOrDefault(const PropertyPath& path, const wchar_t* default_value) {
  // A null default counts as an empty string, since std::wstring cannot be built from a null
  // pointer.
  std::wstring result = default_value != nullptr ? default_value : L"";
  GetPropertyOrDefault(path, result);
  return result;
}
std::int64_t SettingsModule::GetPropertyOrDefault(const PropertyPath& path, const std::int64_t& default_value) {
  std::int64_t result = default_value;
  GetPropertyOrDefault(path, result);
  return result;
}
// Takes its default by const reference; a modifiable int32 variable selects the overload that
// fills it and returns a code instead.
std::int32_t SettingsModule::GetPropertyOrDefault(const PropertyPath& path, const std::int32_t& default_value) {
  std::int32_t result = default_value;
  GetPropertyOrDefault(path, result);
  return result;
}
std::vector<std::wstring> SettingsModule::GetPropertyOrDefault(const wchar_t* path,
                                                               const std::vector<std::wstring>& default_value) {
  // The conversion runs outside a guard, so a null path throws to the caller and does not give the
  // default.
  return GetPropertyOrDefault(ConvertPath(path), default_value);
}
std::wstring SettingsModule::GetPropertyOrDefault(const wchar_t* path, const wchar_t* default_value) {
  return GetPropertyOrDefault(ConvertPath(path), default_value);
}
std::int64_t SettingsModule::GetPropertyOrDefault(const wchar_t* path, const std::int64_t& default_value) {
  return GetPropertyOrDefault(ConvertPath(path), default_value);
}
std::int32_t SettingsModule::GetPropertyOrDefault(const wchar_t* path, const std::int32_t& default_value) {
  return GetPropertyOrDefault(ConvertPath(path), default_value);
}

// --- Bytes (68-72) ---

std::int32_t SettingsModule::GetPropertyOrDefault(const PropertyPath& path, std::vector<std::uint8_t>& value) {
  return PropertyOperationGuard(kGet, [&] { return dispatcher.GetPropertyOrDefault(path, value); });
}
std::int32_t SettingsModule::GetPropertyOrDefault(const wchar_t* path, std::vector<std::uint8_t>& value) {
  return PropertyOperationGuard(kGet, [&] { return GetPropertyOrDefault(ConvertPath(path), value); });
}
std::int32_t SettingsModule::GetPropertyOrDefault(const wchar_t* physical_path, const wchar_t* section,
                                                  const wchar_t* key, std::vector<std::uint8_t>& value) {
  // The value is a reference here, so only the three pointers need a null test, and IniLocation
  // makes it.
  return PropertyOperationGuard(kGet,
                                [&] { return dispatcher.ReadStoreBlob(IniLocation(physical_path, section, key), value); });
}
std::vector<std::uint8_t> SettingsModule::GetPropertyOrDefault(const PropertyPath& path,
                                                               const std::vector<std::uint8_t>& default_value) {
  // The default bytes are copied first, as in the other reads that return a value, and the code is
  // dropped.
  std::vector<std::uint8_t> result = default_value;
  GetPropertyOrDefault(path, result);
  return result;
}
std::vector<std::uint8_t> SettingsModule::GetPropertyOrDefault(const wchar_t* path,
                                                               const std::vector<std::uint8_t>& default_value) {
  if (path == nullptr) throw kvn::exceptions::property_error(-1, "nullptr may not be converted to PropertyPath");
  return GetPropertyOrDefault(PropertyPath(std::wstring_view(path)), default_value);
}

// --- 26 ---

bool SettingsModule::IsPropertyMissing(const wchar_t* path) {
  // Asks the store server directly and does not go through the dispatcher's GetPropertyOrDefault.
  // False means that the property was found or that the lookup failed, so only true is a definite
  // answer.
  try {
    if (path == nullptr) throw kvn::exceptions::property_error(-1, "nullptr may not be converted to PropertyPath");
    const StoreLocation location = dispatcher.MakeStoreLocation(path);
    std::wstring value;
    return !storeServer.ReadStringByLocation(location, value);
  } catch (const std::exception& e) {
    kvn::log::log_exception(Where(371), e, L"Error getting property");
    return false;
  }
}

// --- Defaults (27-35) ---

std::uint32_t SettingsModule::SetDefault(const PropertyPath& path, const std::vector<std::wstring>& value) {
  // Defaults are kept as text: a list is joined into one string, as it is for a write.
  return defaults.SetDefault(path, JoinStringList(value));
}
std::uint32_t SettingsModule::SetDefault(const PropertyPath& path, const std::wstring& value) {
  return defaults.SetDefault(path, value);
}
std::uint32_t SettingsModule::SetDefault(const PropertyPath& path, std::int64_t value) {
  // Numbers become decimal text, so the default 42 is handed over as "42".
  return defaults.SetDefault(path, std::to_wstring(value));
}
std::uint32_t SettingsModule::SetDefault(const PropertyPath& path, std::int32_t value) {
  return defaults.SetDefault(path, std::to_wstring(value));
}
std::uint32_t SettingsModule::SetDefault(const wchar_t* path, const std::vector<std::wstring>& value) {
  // A null path throws from ConvertPath to the caller, since the defaults run without a guard.
  return SetDefault(ConvertPath(path), value);
}
std::uint32_t SettingsModule::SetDefault(const wchar_t* path, const std::wstring& value) {
  return SetDefault(ConvertPath(path), value);
}
std::uint32_t SettingsModule::SetDefault(const wchar_t* path, std::int64_t value) {
  return SetDefault(ConvertPath(path), value);
}
std::uint32_t SettingsModule::SetDefault(const wchar_t* path, std::int32_t value) {
  return SetDefault(ConvertPath(path), value);
}

std::uint32_t SettingsModule::RemoveDefault(const wchar_t* path) {
  const PropertyPath converted = ConvertPath(path);
  // The light layer looks defaults up by its own mapped path, so the converted path has to go
  // through path_mapper before the erase.
  const kvn::settings_lite::PropertyPath mapped = settingsLite.path_mapper(converted);
  // 1168 reports that there was no such default to erase.
  return settingsLite.EraseDefault(mapped) ? 0 : 1168;
}

// --- 48 ---

std::int32_t SettingsModule::DeleteProperty(std::int32_t store_id, const wchar_t* section, const wchar_t* key) {
  // Failures are logged with the text for setting a property, as deletions have no message of
  // their own here.
  return PropertyOperationGuard(kSet, [&] {
    if (section == nullptr) ThrowBadArgument();
    StoreIdMapping mapping = MapStoreId(storePaths, store_id);
    // A store id without a physical path ends here with 1168, returned and not thrown, so nothing
    // is logged and no store is touched.
    if (mapping.physicalPath.empty()) return std::int32_t{1168};
    // A null key is passed on as an empty key, whereas a null section has already been refused
    // above.
    const StoreLocation location(mapping.storeType, std::move(mapping.physicalPath), section,
                                 key != nullptr ? key : L"");
    return dispatcher.DeleteProperty(location);
  });
}

// --- Provider INI properties (52-55) ---

std::int32_t SettingsModule::GetProviderIniInt32(const wchar_t* provider, const wchar_t* path, std::int32_t* value) {
  return PropertyOperationGuard(kGetProvider, [&] {
    if (provider == nullptr || path == nullptr || value == nullptr) ThrowBadArgument();
    // Provider INI properties exist only with product integration. The arguments are tested first,
    // so a null pointer is reported as such in every mode.
    if (!HasMode(GetIntegrationMode(), Mode::ProductIntegration))
      throw kvn::exceptions::property_error(10, "Not allowed in this integration mode");
    return dispatcher.GetProviderIniInt32(provider, path, *value);
  });
}

std::int32_t SettingsModule::GetProviderIniString(const wchar_t* provider, const wchar_t* path, wchar_t* buffer,
                                                  std::size_t capacity) {
  return PropertyOperationGuard(kGetProvider, [&] {
    if (provider == nullptr || path == nullptr || buffer == nullptr || capacity == 0) ThrowBadArgument();
    if (!HasMode(GetIntegrationMode(), Mode::ProductIntegration))
      throw kvn::exceptions::property_error(10, "Not allowed in this integration mode");
    // Emptied before the read, so a nonzero code leaves an empty string and not the caller's old
    // text. A bad argument or a wrong mode throws earlier and leaves the buffer alone.
    buffer[0] = L'\0';
    std::wstring text;
    const std::int32_t code = dispatcher.GetProviderIniString(provider, path, text);
    if (code != 0) return code;
    CopyToBuffer(text, buffer, capacity);
    return std::int32_t{0};
  });
}

namespace {
// The provider's own path of a provider INI property text; std::nullopt for a
// path of another store.
std::optional<PropertyPath> ProviderPath(const wchar_t* provider, const wchar_t* text) {
  PropertyPath path = KorvanePropertyPath(std::wstring(text));
  // A path that already names this provider is used as it is. The comparison is exact, so a
  // different letter case counts as another store.
  if (path.Store() == provider) return path;
  if (path.Store() == L"***ProviderINI***") {
    PropertyPath actual = path;
    // Puts the provider in place of the wildcard and keeps the rest: for provider "ABC", the store
    // ***ProviderINI*** becomes ABC, with the same scheme, section and key.
    actual.Compose(path.Scheme(), provider, path.Section(), path.Key());
    return actual;
  }
  return std::nullopt;
}
}  // namespace

std::int32_t SettingsModule::SetProviderIniInt32(const wchar_t* provider, const wchar_t* path, std::int32_t value) {
  return PropertyOperationGuard(kSetProvider, [&] {
    if (provider == nullptr || path == nullptr) ThrowBadArgument();
    if (!HasMode(GetIntegrationMode(), Mode::ProductIntegration))
      throw kvn::exceptions::property_error(10, "Not allowed in this integration mode");
    const std::optional<PropertyPath> actual = ProviderPath(provider, path);
    // A path of another store is refused by a returned code and not by an exception, so the guard
    // writes no log entry for it.
    if (!actual) return std::int32_t{87};
    // From here the write takes the same way as every other one: location checks, then the remote
    // store or the store server.
    return dispatcher.WriteProperty(*actual, value);
  });
}

std::int32_t SettingsModule::SetProviderIniString(const wchar_t* provider, const wchar_t* path,
                                                  const wchar_t* value) {
  return PropertyOperationGuard(kSetProvider, [&] {
    // A null value is refused here, so it does not reach the dispatcher's write, where null would
    // delete the property.
    if (provider == nullptr || path == nullptr || value == nullptr) ThrowBadArgument();
    if (!HasMode(GetIntegrationMode(), Mode::ProductIntegration))
      throw kvn::exceptions::property_error(10, "Not allowed in this integration mode");
    const std::optional<PropertyPath> actual = ProviderPath(provider, path);
    if (!actual) return std::int32_t{87};
    return dispatcher.WriteProperty(*actual, value);
  });
}

// --- 56 ---

std::int32_t SettingsModule::EnumerateProperties(const PropertyPath& path, std::vector<PropertyPath>& paths) {
  // The unsigned code is cast inside the lambda and keeps its bits. Paths found are appended to
  // the caller's list, which is not cleared.
  return PropertyOperationGuard(kEnumerate,
                                [&] { return static_cast<std::int32_t>(dispatcher.Enumerate(path, paths)); });
}

// --- Acquisition ---

namespace detail {
namespace {
using SettingsModuleWrapper =
    kvn::mi::ModuleWrapper<SettingsModule, ISettingsModule, &GetModuleLifetimeObject, 0, 201015>;
}  // namespace

std::shared_ptr<ISettingsModule> AcquireSettingsModule() { return SettingsModuleWrapper::instance(); }

std::shared_ptr<kvn::mi::IModuleLifetime> GetModuleLifetimeObject() { return kvn::mi::GetModuleLifetimeLib(); }

// The constructor chooses the role by this answer, which is worked out once per process and then
// kept.
bool IsInsideSettingsService() {
  // Idempotent: two threads that compute it first store the same answer.
  static std::atomic<int> inside{-1};
  // -1 stands for not computed yet; 0 and 1 are the stored answers.
  int known = inside.load(std::memory_order_acquire);
  if (known < 0) {
    // A null module name gives the executable of the process, so an export of that name in a
    // loaded DLL does not count. Only the presence of the export is tested; the function is not
    // called.
    known = GetProcAddress(GetModuleHandleW(nullptr), "IsRunningInsideKorvaneService") != nullptr ? 1 : 0;
    inside.store(known, std::memory_order_release);
  }
  return known == 1;
}
}  // namespace detail

}  // namespace kvn::settings
