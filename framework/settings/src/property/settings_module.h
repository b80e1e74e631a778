// `kvn::settings::SettingsModule`: the settings module object behind
// `ISettingsModule`. It owns every piece of the settings module: the light
// settings layer and the store paths, the defaults, the property store server,
// the property dispatcher with its cache, the task properties, the remote-store
// holder and the property RPC connector, and the change signals and watch lists.
// Its role (settings service or client) is decided at construction from the host
// program and kept in the integration mode.
//
// The interface operations are thin: they convert arguments and forward to the
// members, mostly inside the interface guard. Where their bodies live:
// settings_module.cpp (operations 0-35, 48, 52-62, 65-72, the construction and
// the destruction), settings_module_writes.cpp (36-47, 49-51, 73-75),
// settings_module_changes.cpp (63, 64 and the change notification members).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/signals2/signal.hpp>

#include "framework/log/log_module.h"
#include "framework/settings/settings_interface.h"
#include "framework/settings/src/defaults/defaults_map.h"
#include "framework/settings/src/defaults/product_plugin.h"
#include "framework/settings/src/property/property_dispatcher.h"
#include "framework/settings/src/property/registration_list.h"
#include "framework/settings/src/rpc/property_rpc_connector.h"
#include "framework/settings/src/rpc/remote_store_holder.h"
#include "framework/settings/src/store/property_store_server.h"
#include "framework/settings/src/store/settings_store_owner.h"
#include "framework/settings/src/task/task_properties.h"
#include "framework/settings_accessor/settings_lite.h"
#include "framework/settings_accessor/store_paths.h"
#include "framework/settings_accessor/store_paths_owner.h"
#include "framework/tasklib/keep_registered.h"
#include "framework/tasklib/task_container.h"
#include "platform/sync/sync_init_once.h"
#include "platform/sync/sync_srwlock.h"

namespace kvn::settings {

// Unloads the product plug-in record when the module lets it go.
struct ProductPluginRelease {
  // The deleter of productPlugin. A unique_ptr calls it only for a pointer that is not null, and
  // it is noexcept because it runs while the module is being torn down.
  void operator()(ProductPlugin* record) const noexcept;
};

// A watch list: filter paths, none covered by another, with its own SRW lock.
struct WatchList {
  // Adding a path first erases the entries it covers and then skips the path if an entry covers
  // it. If A covers B, adding A after B leaves only A, and adding B after A changes nothing.
  std::vector<PropertyPath> paths;
  // Taken shared to look up or copy the paths and exclusively to add one. SRW locks are not
  // recursive, so code that holds this lock must not call AddWatchedPath, GetWatchKind or
  // AnnounceWatchedPaths for the same list.
  SRWLOCK lock = SRWLOCK_INIT;
};

// A store change enters at OnPropertyChanged, is resolved by the dispatcher and is then handed to
// a task. The task asks GetWatchKind who cares and raises valueChanged and pathChanged, which the
// listeners are connected to; in a service it also broadcasts the change to the clients. A client
// receives those broadcasts through its event handlers and raises the same two signals, so a
// listener need not know where a change came from.
class SettingsModule final : public kvn::mi::Module<ISettingsModule>, public ISettingsStoreOwner {
 public:
  SettingsModule();
  // Event handlers and change tasks capture a bare pointer to this object or to its watch lists,
  // so none of them may still be running when the members are destroyed.
  ~SettingsModule() override;
  // The object must stay at one address: handlers, tasks and the one-time initialisation refer to
  // its members in place.
  SettingsModule(const SettingsModule&) = delete;
  SettingsModule& operator=(const SettingsModule&) = delete;

  int GetExportableVersion() const override { return 1; }

  // --- ISettingsModule, in declaration order.
  void SetIntegrationMode(Mode mode) override;
  std::int32_t GetPropertyOrDefault(const PropertyPath& path, std::vector<std::wstring>& value) override;
  std::int32_t GetPropertyOrDefault(const PropertyPath& path, std::wstring& value) override;
  std::int32_t GetPropertyOrDefault(const PropertyPath& path, wchar_t* buffer, std::size_t capacity) override;
  std::int32_t GetPropertyOrDefault(const PropertyPath& path, std::int64_t& value) override;
  // Overload choice decides what the return value means. With a variable `std::int32_t n = 5`, the
  // call `GetPropertyOrDefault(path, n)` binds here, writes to n and returns a status; with the
  // literal 5 it binds to the default-value form and returns the property itself.
  std::int32_t GetPropertyOrDefault(const PropertyPath& path, std::int32_t& value) override;
  // Bool has no default-value form. Passing `true` as a default promotes it to int, so the 32-bit
  // default-value overload is chosen and the result is an integer.
  std::int32_t GetPropertyOrDefault(const PropertyPath& path, bool& value) override;
  std::int32_t GetPropertyOrDefault(const wchar_t* path, std::vector<std::wstring>& value) override;
  std::int32_t GetPropertyOrDefault(const wchar_t* path, std::wstring& value) override;
  std::int32_t GetPropertyOrDefault(const wchar_t* path, wchar_t* buffer, std::size_t capacity) override;
  std::int32_t GetPropertyOrDefault(const wchar_t* path, std::int64_t& value) override;
  std::int32_t GetPropertyOrDefault(const wchar_t* path, std::int32_t& value) override;
  std::int32_t GetPropertyOrDefault(const wchar_t* path, bool& value) override;
  // The forms with a physical path, section and key return their text and integer results through
  // pointers, and the scalar and text ones take the default just before the output. The byte form
  // further down takes a reference instead.
  std::int32_t GetPropertyOrDefault(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key,
                                    std::vector<std::wstring>* value) override;
  std::int32_t GetPropertyOrDefault(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key,
                                    const wchar_t* default_value, std::wstring* value) override;
  std::int32_t GetPropertyOrDefault(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key,
                                    const wchar_t* default_value, wchar_t* buffer, std::size_t capacity) override;
  std::int32_t GetPropertyOrDefault(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key,
                                    std::int64_t default_value, std::int64_t* value) override;
  std::int32_t GetPropertyOrDefault(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key,
                                    std::int32_t default_value, std::int32_t* value) override;
  std::vector<std::wstring> GetPropertyOrDefault(const PropertyPath& path,
                                                 const std::vector<std::wstring>& default_value) override;
  // The default is a plain pointer, so a std::wstring held by the caller has to be passed with
  // c_str(). Passing the non-const string itself selects the overload that fills it and returns a
  // status.
  std::wstring GetPropertyOrDefault(const PropertyPath& path, const wchar_t* default_value) override;
  // Chosen for a const or temporary 64-bit value. A non-const variable of that type binds to the
  // overload that overwrites it.
  std::int64_t GetPropertyOrDefault(const PropertyPath& path, const std::int64_t& default_value) override;
  std::int32_t GetPropertyOrDefault(const PropertyPath& path, const std::int32_t& default_value) override;
  std::vector<std::wstring> GetPropertyOrDefault(const wchar_t* path,
                                                 const std::vector<std::wstring>& default_value) override;
  std::wstring GetPropertyOrDefault(const wchar_t* path, const wchar_t* default_value) override;
  std::int64_t GetPropertyOrDefault(const wchar_t* path, const std::int64_t& default_value) override;
  std::int32_t GetPropertyOrDefault(const wchar_t* path, const std::int32_t& default_value) override;
  bool IsPropertyMissing(const wchar_t* path) override;
  std::uint32_t SetDefault(const PropertyPath& path, const std::vector<std::wstring>& value) override;
  // There is no pointer overload for the value, so a wide literal is turned into a temporary
  // std::wstring. That conversion does not accept null, so a caller with a pointer that may be
  // null has to test it first.
  std::uint32_t SetDefault(const PropertyPath& path, const std::wstring& value) override;
  std::uint32_t SetDefault(const PropertyPath& path, std::int64_t value) override;
  std::uint32_t SetDefault(const PropertyPath& path, std::int32_t value) override;
  std::uint32_t SetDefault(const wchar_t* path, const std::vector<std::wstring>& value) override;
  std::uint32_t SetDefault(const wchar_t* path, const std::wstring& value) override;
  std::uint32_t SetDefault(const wchar_t* path, std::int64_t value) override;
  std::uint32_t SetDefault(const wchar_t* path, std::int32_t value) override;
  std::uint32_t RemoveDefault(const wchar_t* path) override;
  std::int32_t WriteProperty(const PropertyPath& path, const std::vector<std::wstring>& value) override;
  std::int32_t WriteProperty(const PropertyPath& path, const wchar_t* value) override;
  std::int32_t WriteProperty(const PropertyPath& path, std::int64_t value) override;
  // A bool argument promotes to int and is written through this overload. An unsigned long
  // converts equally well to the 32-bit and the 64-bit form, which makes the call ambiguous, so
  // such a caller must cast.
  std::int32_t WriteProperty(const PropertyPath& path, std::int32_t value) override;
  std::int32_t WriteProperty(const wchar_t* path, const std::vector<std::wstring>& value) override;
  std::int32_t WriteProperty(const wchar_t* path, const wchar_t* value) override;
  std::int32_t WriteProperty(const wchar_t* path, std::int64_t value) override;
  std::int32_t WriteProperty(const wchar_t* path, std::int32_t value) override;
  std::int32_t WriteProperty(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key,
                             const std::vector<std::wstring>& value) override;
  // The value is a string reference here, unlike the pointer taken by the path forms, so a null
  // text cannot be expressed.
  std::int32_t WriteProperty(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key,
                             const std::wstring& value) override;
  std::int32_t WriteProperty(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key,
                             std::int64_t value) override;
  std::int32_t WriteProperty(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key,
                             std::int32_t value) override;
  // A literal 0 as the first argument selects this overload as an exact match, while nullptr
  // selects the one that takes a physical path.
  std::int32_t DeleteProperty(std::int32_t store_id, const wchar_t* section, const wchar_t* key) override;
  std::int32_t DeleteProperty(const PropertyPath& path) override;
  std::int32_t DeleteProperty(const wchar_t* path) override;
  std::int32_t DeleteProperty(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key) override;
  std::int32_t GetProviderIniInt32(const wchar_t* provider, const wchar_t* path, std::int32_t* value) override;
  std::int32_t GetProviderIniString(const wchar_t* provider, const wchar_t* path, wchar_t* buffer,
                                    std::size_t capacity) override;
  std::int32_t SetProviderIniInt32(const wchar_t* provider, const wchar_t* path, std::int32_t value) override;
  std::int32_t SetProviderIniString(const wchar_t* provider, const wchar_t* path, const wchar_t* value) override;
  std::int32_t EnumerateProperties(const PropertyPath& path, std::vector<PropertyPath>& paths) override;
  rpc::IPropertyRpcConnector& GetPropertyRpcConnector() override;
  void SetRpcMarshaling(bool on) override;
  bool IsRpcMarshaling() override;
  void ClearPropertyCache() override;
  void StopPropertyCache() override;
  void SetStoreAccessLogging(bool on) override;
  // The callback stays connected for as long as the returned handle is kept. It runs with the
  // registration's guard held shared, and releasing the handle takes that guard exclusively, so a
  // callback must not release its own registration: it would wait for itself.
  std::shared_ptr<kvn::tasklib::keep_registered> RegisterPropertyChanged(const PropertyPath& path,
                                                                         PathChangedCallback callback) override;
  // Like RegisterPropertyChanged, but the callback also receives the new value. The path goes into
  // a separate list and is announced under a separate event, because the service has to know which
  // clients need the value sent along.
  std::shared_ptr<kvn::tasklib::keep_registered> RegisterPropertyChanged2(const PropertyPath& path,
                                                                          ValueChangedCallback callback) override;
  IStorePaths& GetStorePaths() override;
  ITaskProperties& GetTaskProperties() override;
  void SetSchemeAccessorFactory(std::wstring_view scheme, SchemeAccessorFactory factory) override;
  std::int32_t GetPropertyOrDefault(const PropertyPath& path, std::vector<std::uint8_t>& value) override;
  std::int32_t GetPropertyOrDefault(const wchar_t* path, std::vector<std::uint8_t>& value) override;
  std::int32_t GetPropertyOrDefault(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key,
                                    std::vector<std::uint8_t>& value) override;
  std::vector<std::uint8_t> GetPropertyOrDefault(const PropertyPath& path,
                                                 const std::vector<std::uint8_t>& default_value) override;
  std::vector<std::uint8_t> GetPropertyOrDefault(const wchar_t* path,
                                                 const std::vector<std::uint8_t>& default_value) override;
  std::int32_t WriteProperty(const PropertyPath& path, const std::vector<std::uint8_t>& value) override;
  std::int32_t WriteProperty(const wchar_t* path, const std::vector<std::uint8_t>& value) override;
  std::int32_t WriteProperty(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key,
                             const std::vector<std::uint8_t>& value) override;

  // --- IStorePathsOwner.
  const ProductPluginDescriptor* GetProductPluginDescriptor() const override;
  kvn::settings_lite::SettingsLite& GetSettingsLite() override { return settingsLite; }
  // Forwards the dispatcher's lock instead of adding a second one, so that users of the cache
  // reached through this interface and the dispatcher exclude each other.
  SRWLOCK& GetPropertyCacheLock() override { return dispatcher.CacheLock(); }
  PropertyPathMap* GetPropertyCache() override;

  // --- ISettingsStoreOwner (the store server and the defaults map).
  std::int32_t GetStoreIntegrationMode() const override;
  IStorePaths& GetStoreOwnerPaths() override;
  RemoteStoreHolder& GetRemoteStoreHolder() override;
  void ResolveCachedChange(kvn::settings_accessor::ChangeType kind, const PropertyPath& path,
                           const std::optional<kvn::settings_accessor::StoredValue>& value,
                           std::int32_t origin) override;

  // --- Used by the members.
  Mode GetIntegrationMode() const noexcept { return integrationMode.load(std::memory_order_relaxed); }
  // Relaxed order is enough because the flag stands alone: no other data is published through it.
  bool IsStoreAccessLogging() const noexcept override { return storeAccessLogging.load(std::memory_order_relaxed); }
  // The path conversion of the wide-path operations: a null text throws
  // property_error -1 "nullptr may not be converted to PropertyPath"; with
  // ProductIntegration the legacy rewrite follows the parse.
  PropertyPath ConvertPath(const wchar_t* text) const;
  // The module keeps ownership. The result is null when no plug-in record is held, and it must not
  // be used after the module is gone.
  const ProductPlugin* GetProductPlugin() const noexcept { return productPlugin.get(); }

  // --- Change notification.
  // The light layer's change callback of every store change.
  void OnPropertyChanged(kvn::settings_accessor::ChangeType changeType, const kvn::settings_lite::PropertyPath& path,
                         const kvn::settings_lite::Value& value);
  // Registers the three client handlers unless they are registered.
  void RegisterPropertyChangedHandlers();
  // Registers the two announcement handlers of the service role (cookies to
  // announceHandlers).
  void RegisterAnnouncementHandlers();
  // Registers the handler of "event_routing.rpc.endpoint.initialized" that
  // broadcasts ServerReady (cookie to endpointInitializedHandler).
  void RegisterEndpointInitializedHandler();
  // Sends "app.settings.ServerReady" once; false without an RPC endpoint.
  bool BroadcastServerReady();
  // Gives WatchValue, WatchPath or WatchNone. The value list is asked first, so a path that
  // matches both lists is reported as WatchValue, and the caller then sends both kinds of
  // notification.
  int GetWatchKind(const PropertyPath& path);
  // Adds without a size limit; the limit applies only to the paths that clients announce.
  void AddWatchedPath(WatchList& list, const PropertyPath& path);
  // Sends the whole list as one event, with the texts copied under the list's lock and the
  // broadcast made after it is released.
  void AnnounceWatchedPaths(const char* event, WatchList& list);
  void NotifyPathChanged(const std::wstring& text);
  void NotifyValueChanged(const PropertyPath& path, const kvn::settings_lite::Value& value);

  // --- Members, in declaration order.
  kvn::LoadImmediately<kvn::log::detail::LogModuleInterface> logModule;
  // Atomic because registrations and change tasks read it from their own threads without a lock.
  std::atomic<Mode> integrationMode{Mode::None};
  std::atomic<bool> rpcMarshaling{false};
  std::atomic<bool> storeAccessLogging{false};
  // Members are destroyed in reverse order of declaration, so the record outlives the light layer,
  // the store paths, the dispatcher and the other members below it. Moving this declaration
  // changes that order.
  std::unique_ptr<ProductPlugin, ProductPluginRelease> productPlugin;
  kvn::settings_lite::SettingsLite settingsLite;
  KorvaneStorePaths storePaths;
  DefaultsMap defaults;
  PropertyStoreServer storeServer;
  PropertyDispatcher dispatcher;
  TaskProperties taskProperties;
  RemoteStoreHolder remoteStoreHolder;
  rpc::PropertyRpcConnector rpcConnector;
  // Raised by the change task and, in a client, by the handler of the service's broadcast. Each
  // listener filters for itself, so raising the signal reaches the slots of unrelated paths too.
  boost::signals2::signal<void(std::wstring)> pathChanged;
  boost::signals2::signal<void(const PropertyPath&, const kvn::settings_lite::Value&)> valueChanged;
  // Also serves as the flag that the client handlers are registered:
  // RegisterPropertyChangedHandlers returns at once when the list is not empty.
  RegistrationList changeEventHandlers;
  RegistrationList announceHandlers;
  // OnPropertyChanged dereferences this without a test, so it must be set before the light layer
  // can deliver a change.
  std::shared_ptr<kvn::tasklib::task_container> changeTasks;
  // Declared after settingsLite and the dispatcher, so it is destroyed before them.
  kvn::settings_lite::SettingsLite::HandlerHandle changeHandler;
  // Completed only once the ready broadcast has gone out. A failed attempt leaves it open for a
  // later call.
  INIT_ONCE serverReadyOnce = INIT_ONCE_STATIC_INIT;
  std::shared_ptr<kvn::tasklib::keep_registered> endpointInitializedHandler;
  // Holds the filters of RegisterPropertyChanged and, in the service role, those announced by
  // clients. The handle of a registration holds just its connection, so releasing it leaves the
  // path here; a later change may then be looked up and raised with no listener left to take it.
  WatchList watchedPaths;
  // The counterpart for RegisterPropertyChanged2 and its announcements. A match here leads to a
  // value notification followed by a path notification.
  WatchList watchedValuePaths;
};

}  // namespace kvn::settings
