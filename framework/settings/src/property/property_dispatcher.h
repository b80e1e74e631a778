// `kvn::settings::PropertyDispatcher`: between the settings module's typed
// interface and the property store server. It turns property paths into store
// locations, runs the typed reads with their source cascade and the property
// cache, the writes and deletions, enumeration, the change resolution that keeps
// the cache consistent, and, in the service role, answers the "app.settings."
// requests of other processes.
//
// Lock order: `cacheLock` (shared, exclusive only to create or drop the cache)
// before the cache's own lock. No settings lock is held while a store is read
// or written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/event_routing/routing_parameters.h"
#include "framework/log/log_location.h"
#include "framework/settings/src/property/property_cache.h"
#include "framework/settings/src/property/registration_list.h"
#include "framework/settings/src/property/settings_requests.h"
#include "framework/settings/src/store/property_store_server.h"
#include "framework/settings_accessor/accessor_base.h"
#include "framework/settings_accessor/property_path.h"
#include "framework/settings_accessor/settings_lite.h"
#include "framework/settings_accessor/store_paths.h"
#include "framework/settings_accessor/stored_value.h"
#include "platform/sync/sync_srwlock.h"

namespace kvn::settings {

class SettingsModule;
class DefaultsMap;

// The outcome of resolving one changed path.
struct ChangeOutcome {
  PropertyPath path;
  std::optional<kvn::settings_accessor::StoredValue> value;
  bool notify = false;
};

// The outcome for the changed path and, when the change was in an override
// section of the default store, for the property that section stands for.
struct ChangeResolution {
  ChangeOutcome direct;
  std::optional<ChangeOutcome> overridden;
};

// Watch kinds of a path: nobody watches it, watched for the path only, watched
// with values.
enum WatchKind : int { WatchNone = 0, WatchPath = 1, WatchValue = 2 };

class PropertyDispatcher {
 public:
  PropertyDispatcher(SettingsModule* module, kvn::settings_lite::SettingsLite* settingsLite, DefaultsMap* defaults,
                     KorvaneStorePaths* storePaths);
  ~PropertyDispatcher();
  PropertyDispatcher(const PropertyDispatcher&) = delete;
  PropertyDispatcher& operator=(const PropertyDispatcher&) = delete;

  // --- Typed reads: the value holds the default on entry; 0 found, 3 not found,
  // or in client mode the service's code. Throw property_error for invalid paths.
  std::int32_t GetPropertyOrDefault(const PropertyPath& path, std::int32_t& value);
  std::int32_t GetPropertyOrDefault(const PropertyPath& path, std::int64_t& value);
  std::int32_t GetPropertyOrDefault(const PropertyPath& path, std::wstring& value);
  std::int32_t GetPropertyOrDefault(const PropertyPath& path, std::vector<std::wstring>& value);
  std::int32_t GetPropertyOrDefault(const PropertyPath& path, std::vector<std::uint8_t>& value);

  // Store reads of one location: 0 found, 3 not found (value untouched), 87 an
  // incomplete location, 3567 found with the default attribute, or the code of a
  // kvn::exceptions::error raised inside.
  std::int32_t ReadStoreInt32(const StoreLocation& location, std::int32_t& value);
  std::int32_t ReadStoreInt64(const StoreLocation& location, std::int64_t& value);
  std::int32_t ReadStoreString(const StoreLocation& location, std::wstring& value);
  std::int32_t ReadStoreStringList(const StoreLocation& location, std::vector<std::wstring>& value);
  std::int32_t ReadStoreBlob(const StoreLocation& location, std::vector<std::uint8_t>& value);

  // Provider INI reads: the path's store is the provider or "***ProviderINI***".
  std::int32_t GetProviderIniString(const std::wstring& provider, std::wstring_view path, std::wstring& value);
  std::int32_t GetProviderIniInt32(const std::wstring& provider, std::wstring_view path, std::int32_t& value);

  // --- Remote typed reads of the client: send the matching "app.settings."
  // request to the service. Defined with the remote access.
  std::int32_t GetPropertyOrDefaultRemote(const PropertyPath& path, std::int32_t& value);
  std::int32_t GetPropertyOrDefaultRemote(const PropertyPath& path, std::int64_t& value);
  std::int32_t GetPropertyOrDefaultRemote(const PropertyPath& path, std::wstring& value);
  std::int32_t GetPropertyOrDefaultRemote(const PropertyPath& path, std::vector<std::wstring>& value);
  std::int32_t GetPropertyOrDefaultRemote(const PropertyPath& path, std::vector<std::uint8_t>& value);

  // --- Writes and deletions. Defined with the writes.
  std::int32_t WriteProperty(const StoreLocation& location, const std::wstring& value);
  std::int32_t WriteProperty(const StoreLocation& location, const wchar_t* value);
  std::int32_t WriteProperty(const StoreLocation& location, std::int64_t value);
  std::int32_t WriteProperty(const StoreLocation& location, std::int32_t value);
  std::int32_t WriteProperty(const StoreLocation& location, const std::vector<std::uint8_t>& value);
  std::int32_t WriteProperty(const StoreLocation& location, const std::vector<std::wstring>& value);
  std::int32_t DeleteProperty(const StoreLocation& location);
  // By property path: the location of the path's store file.
  std::int32_t WriteProperty(const PropertyPath& path, const std::wstring& value);
  std::int32_t WriteProperty(const PropertyPath& path, const wchar_t* value);
  std::int32_t WriteProperty(const PropertyPath& path, std::int64_t value);
  std::int32_t WriteProperty(const PropertyPath& path, std::int32_t value);
  std::int32_t WriteProperty(const PropertyPath& path, const std::vector<std::uint8_t>& value);
  std::int32_t WriteProperty(const PropertyPath& path, const std::vector<std::wstring>& value);
  std::int32_t DeleteProperty(const PropertyPath& path);
  // The bytes write by path text: catches every std::exception itself (87).
  std::int32_t WritePropertyBlob(const wchar_t* path, const std::vector<std::uint8_t>& value);

  // --- Locations, enumeration, requests.
  // The location of a path text (legacy rewrite applied). property_error 87
  // "Path schema points to an unknown store type" for store type 0.
  StoreLocation MakeStoreLocation(const std::wstring& text);
  // The properties of the path's section.
  std::uint32_t Enumerate(const PropertyPath& path, std::vector<PropertyPath>& paths);
  // Sends "app.settings.EnumerateProperties" to the service.
  std::uint32_t EnumerateRemote(const PropertyPath& path, std::vector<PropertyPath>& paths);
  // Creates or drops the cache and registers or unregisters the six request
  // handlers as the module's integration mode asks.
  void UpdateIntegration();

  // The six request handlers.
  void OnEnumerateProperties(const EnumeratePropertiesInput& input, EnumeratePropertiesOutput& output);
  void OnGetPropertyOrDefaultBlob(const GetPropertyOrDefaultInput& input, GetPropertyOrDefaultBlobOutput& output);
  void OnGetPropertyOrDefaultInt32(const GetPropertyOrDefaultInput& input, GetPropertyOrDefaultInt32Output& output);
  void OnGetPropertyOrDefaultInt64(const GetPropertyOrDefaultInput& input, GetPropertyOrDefaultInt64Output& output);
  void OnGetPropertyOrDefaultString(const GetPropertyOrDefaultInput& input,
                                    GetPropertyOrDefaultStringOutput& output);
  void OnGetPropertyOrDefaultStringVector(const GetPropertyOrDefaultInput& input,
                                          GetPropertyOrDefaultStringVectorOutput& output);

  // --- Cache and change resolution.
  ChangeResolution ResolveChange(kvn::settings_accessor::ChangeType kind, const PropertyPath& path,
                                 const kvn::settings_accessor::StoredValue& value);
  ChangeOutcome ResolveOne(kvn::settings_accessor::ChangeType kind, const PropertyPath& path,
                           const kvn::settings_accessor::StoredValue& value, std::int32_t origin, int watchKind);
  // The diziv property an override section of the default store stands for, and
  // whether the section was a ".const" one.
  std::pair<PropertyPath, bool> TranslateOverridePath(const PropertyPath& path);
  // The effective value of the path, read with the type of `alternative`.
  std::optional<kvn::settings_accessor::StoredValue> ReadCurrent(const PropertyPath& path,
                                                                 const kvn::settings_lite::Value& alternative);
  // Drops the cache (it comes back with the next UpdateIntegration that asks for it).
  void DestroyCache();
  // Empties the cache when it exists.
  void ClearCache();
  SRWLOCK& CacheLock() noexcept { return cacheLock; }
  // Read under CacheLock().
  PropertyCache* Cache() noexcept { return cache.get(); }
  // Whether the six request handlers are registered.
  bool HandlersRegistered() const { return !registrations.empty(); }

  // A seam for tests: called by a cached read after its sources were read and
  // before the cache is filled.
  std::function<void(const PropertyPath&)> beforeCacheFill;

 private:
  template <typename T>
  std::int32_t ReadTyped(const PropertyPath& path, T& value);
  template <typename T>
  std::int32_t ReadStoreTyped(const StoreLocation& location, T& value);
  template <typename T>
  std::int32_t ReadStoreFor(const StoreLocation& location, T& value);
  template <typename T>
  std::int32_t DefaultStoreStep(const PropertyPath& path, bool constSection, std::int32_t stepOrigin,
                                std::int32_t& origin, T& value);
  template <typename T>
  std::int32_t ProviderIniRead(const std::wstring& provider, std::wstring_view text, T& value);
  ChangeOutcome Direct(const PropertyPath& path, const std::optional<kvn::settings_accessor::StoredValue>& value,
                       int watchKind);
  void RegisterRequestHandlers();

 public:
  SettingsModule* module;
  kvn::settings_lite::SettingsLite* settingsLite;
  DefaultsMap* defaults;
  KorvaneStorePaths* storePaths;

 private:
  std::unique_ptr<PropertyCache> cache;
  SRWLOCK cacheLock = SRWLOCK_INIT;
  RegistrationList registrations;
};

// Writes a caught exception at level 7 with the location and the operation's text.
void LogPropertyOperationError(const kvn::log::Location& location, const std::exception& exception,
                               const char* text) noexcept;

// The interface guard of the typed operations: runs `work`; a framework
// exception is logged (tag "settings", source id "06071DF0", line 15) and its
// code returned, any other std::exception (line 20) gives -1.
template <typename F>
std::int32_t PropertyOperationGuard(const char* text, F&& work);

// Whether the path is one of the legacy company-specific forms: store type 1 with
// the store "korvane5", or the scheme "korvanecfg" or "korvanedef".
bool IsObsoletePath(const PropertyPath& path);
// The legacy check of reads, writes, deletions and registrations: an obsolete
// path that is not valid throws property_error 4317 "Path is not valid"; a valid
// one writes the warning `format` (one "{}" for the path text) at level 5 with
// `location` and requests a diagnostic dump (reason 3) the first time the path
// is seen in the process (other processes can trigger these reads through the
// settings requests). Nothing for other paths.
void CheckObsoletePath(const PropertyPath& path, const kvn::log::Location& location, const char* format);

// Whether a request comes from another process: the RPC layer marks what it
// delivers with the sender's process id and the receiving endpoint.
bool IsRequestFromOtherProcess(const kvn::event_routing::RoutingParameters& params);

}  // namespace kvn::settings

#include "framework/settings/src/property/property_dispatcher_inl.h"
