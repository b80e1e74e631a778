// Change notification of the settings module: the listeners' registration, the
// watch lists, the store-change callback with its notification task, and the
// events between the settings service and its clients.
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/core/nocase.h"
#include "framework/event_routing/module.h"
#include "framework/event_routing/rpc/rpc_module.h"
#include "framework/event_routing/typed_handlers.h"
#include "framework/log/log.h"
#include "framework/serialization/data_access.h"
#include "framework/serialization/type_registration.h"
#include "framework/settings/src/property/change_events.h"
#include "framework/settings/src/property/settings_module.h"
#include "framework/tasklib/registered_synchronized_connection.h"
#include "framework/tasklib/task.h"
#include "framework/tasklib/tasks_module_access.h"

namespace kvn::settings {

// Only a byte vector changes its element type on the way to the wire; the other kinds are passed
// on as they are. A kind added to the light layer's value therefore needs a place in WireValue as
// well.
WireValue ToWireValue(const kvn::settings_lite::Value& value) {
  return std::visit(
      [](const auto& held) -> WireValue {
        using T = std::decay_t<decltype(held)>;
        // The test has to be made at compile time: the plain return in the other branch must not
        // be instantiated for a vector whose element type differs on the wire. The decay above
        // strips the const reference so that the types can compare equal.
        if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
          std::vector<std::byte> bytes(held.size());
          // std::byte has no implicit conversion from an integer, so the elements are cast one at
          // a time; 0xFF stays 0xFF.
          for (std::size_t i = 0; i < held.size(); ++i) bytes[i] = static_cast<std::byte>(held[i]);
          return bytes;
        } else {
          return held;
        }
      },
      value.Get());
}

// The reverse of ToWireValue, used by a client on a received change. Bytes go back to
// std::uint8_t, and the remaining kinds are handed to the constructor of the light layer's value.
kvn::settings_lite::Value FromWireValue(const WireValue& value) {
  return std::visit(
      [](const auto& held) -> kvn::settings_lite::Value {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, std::vector<std::byte>>) {
          std::vector<std::uint8_t> bytes(held.size());
          for (std::size_t i = 0; i < held.size(); ++i) bytes[i] = static_cast<std::uint8_t>(held[i]);
          return kvn::settings_lite::Value(std::move(bytes));
        } else if constexpr (std::is_same_v<T, std::monostate>) {
          // An absent value becomes a default-constructed one, the same thing OnPropertyChanged
          // passes on when an outcome carries no value.
          return kvn::settings_lite::Value();
        } else {
          return kvn::settings_lite::Value(held);
        }
      },
      value);
}

namespace {

namespace er = kvn::event_routing;

constexpr const char* kHandlerSource = "framework\\settings\\src\\property\\SettingsModule";

// HandlerDescription(857) gives "framework\settings\src\property\SettingsModule:857". The callers
// pass fixed numbers, so these do not move when this source is edited.
std::string HandlerDescription(int line) { return std::string(kHandlerSource) + ":" + std::to_string(line); }

// The payload types are known to the binary module before the first handler or
// sender uses them.
void RegisterPayloadTypes() {
  // Runs before each send or registration that uses a payload type, not once at start, so these
  // registrations are repeated during the life of the process.
  kvn::serialization::RegisterTypeForProcess<AnnouncePayload, 1>();
  kvn::serialization::RegisterTypeForProcess<ServerReadyPayload, 1>();
  kvn::serialization::RegisterTypeForProcess<PropertyChangedValuePayload, 1>();
}

// Type 3 is refused, as is anything below 1 or above 6. Registration, announcement and lookup
// share this test, so a path that may join a list is never turned away by GetWatchKind for its
// type.
bool IsWatchableStoreType(StoreType type) {
  return type == 1 || type == 2 || type == 4 || type == 5 || type == 6;
}

// The checks both change registrations make before a path joins a watch list,
// and the announcement of the path to the service when this module is its client.
void CheckAndAnnounceWatch(const PropertyPath& path, Mode mode, const char* announceEvent) {
  // The store type is tested first, so a path that fails both tests is reported with 87 and not
  // 4317. Both tests come before the path is stored, so a refusal leaves the watch list as it was.
  if (!IsWatchableStoreType(path.Type()))
    throw kvn::exceptions::property_error(87, "Cannot watch changes in requested store");
  // Refused here also without an endpoint: kept in a watch list, a path that is
  // not valid would make every later registration fail.
  if (!path.IsValid()) throw kvn::exceptions::property_error(4317, "Path is not valid");
  // A client without an endpoint skips the announcement, yet the caller still adds the path to its
  // list. The ServerReady handler sends the whole list later, so the service learns of the path
  // then.
  if (HasMode(mode, Mode::Client) && er::rpc::AcquireRpcModule()->GetRpcEndpoint()) {
    AnnouncePayload announced{{path.GetPath()}};
    RegisterPayloadTypes();
    er::rpc::GenericEventSender().BroadcastEvent(announceEvent, announced);
  }
}

// The slot a registration connects: it holds the registration's guard shared
// while it runs, so that releasing the registration (which disconnects under the
// guard held exclusively) waits for a call under way and no call starts after it.
struct ListenerGuard {
  // Shared ownership, because the registration handle keeps this lock as well and may outlive the
  // slot that holds the guard.
  std::shared_ptr<SRWLOCK> lock = std::make_shared<SRWLOCK>();
  // A signals2 connection does not own its slot, so the chain from slot to guard to connection
  // forms no ownership cycle.
  boost::signals2::connection connection;  // set under the lock held exclusively
  ListenerGuard() { InitializeSRWLock(lock.get()); }
};

// Releases the lock on leaving the scope, also when a listener's callback throws. It keeps only a
// reference, so the lock must outlive it.
class SharedHold {
 public:
  explicit SharedHold(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockShared(&lock_); }
  ~SharedHold() { ReleaseSRWLockShared(&lock_); }
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;

 private:
  SRWLOCK& lock_;
};

// Waits until the shared holders have left, which is what lets a release wait for a callback that
// is still running.
class ExclusiveHold {
 public:
  explicit ExclusiveHold(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
  ~ExclusiveHold() { ReleaseSRWLockExclusive(&lock_); }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;

 private:
  SRWLOCK& lock_;
};

// Connects the entry, then stores the connection in the guard that the entry already shares. The
// returned handle gets the same lock and connection, so releasing it and running the callback
// exclude each other.
template <typename Signal, typename Entry>
std::shared_ptr<kvn::tasklib::keep_registered> ConnectListener(Signal& signal, Entry entry,
                                                               const std::shared_ptr<ListenerGuard>& guard) {
  // The signal may call the entry before the connection is stored below. The guard then still
  // holds an unconnected connection, so the entry returns without calling the listener.
  boost::signals2::connection connection = signal.connect(std::move(entry));
  {
    ExclusiveHold hold(*guard->lock);
    guard->connection = connection;
  }
  return kvn::mi::detail::RegisteredSynchronizedConnection::Create(
      kvn::mi::detail::synchronized_connection{guard->lock, connection});
}

// Adds `path` as AddWatchedPath does, unless the list already holds `limit`
// entries and the path would be a new one; false when it was dropped.
bool AddWatchedPathUpTo(WatchList& list, const PropertyPath& path, std::size_t limit) {
  // Held over both passes and the insertion; otherwise another thread could add a covering path in
  // between and break the list's rule.
  ExclusiveHold hold(list.lock);
  std::vector<PropertyPath>& paths = list.paths;
  for (auto it = paths.begin(); it != paths.end();) {
    // An entry that differs from the path only in letter case stays where it is, so repeating a
    // path does not remove and re-add it.
    const bool same = it->Type() == path.Type() && kvn::strings::nocase::equals(it->Text(), path.Text());
    if (!same && it->IsCoveredBy(path)) {
      it = paths.erase(it);
    } else {
      ++it;
    }
  }
  for (const PropertyPath& entry : paths) {
    // Nothing needs adding, and this counts as success even when the list is full.
    if (path.IsCoveredBy(entry)) return true;
  }
  // Tested after the erasing, so a broad path can use the places it has freed. With a limit of 3
  // and entries A, B and C, a path covering A and B erases two, finds size 1 and is added, leaving
  // 2 entries. An unrelated path finds size 3 and is dropped with the list unchanged.
  if (paths.size() >= limit) return false;
  paths.push_back(path);
  return true;
}

// The answer is a snapshot: another thread may add a path as soon as the lock is released.
bool IsEmpty(WatchList& list) {
  SharedHold hold(list.lock);
  return list.paths.empty();
}

// The function-local static is created on first use, thread-safely, and is shared by the whole
// process, not held per module object.
std::mutex& ChangeHandlersLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

// The listener of RegisterPropertyChanged: the filter and the caller's callback.
struct PropertyNotificationEntry {
  PropertyPath filter;
  PathChangedCallback callback;
  std::shared_ptr<ListenerGuard> guard;

  void operator()(std::wstring text) const {
    SharedHold hold(*guard->lock);
    // The registration may have been released after the signal picked this slot but before the
    // lock was obtained. Testing under the lock is what keeps the callback from starting after the
    // release.
    if (!guard->connection.connected()) return;
    const PropertyPath changed(text);
    // The signal carries no filter, so each listener compares for itself. The callback gets its
    // own copy of the text and runs with the guard still held.
    if (filter.Matches(changed)) callback(std::wstring(text));
  }
};

// The listener of RegisterPropertyChanged2.
struct PropertyNotificationEntry2 {
  PropertyPath filter;
  ValueChangedCallback callback;
  std::shared_ptr<ListenerGuard> guard;

  void operator()(const PropertyPath& path, const kvn::settings_lite::Value& value) const {
    SharedHold hold(*guard->lock);
    if (!guard->connection.connected()) return;
    // The path arrives already parsed, unlike in the text listener. The callback receives the
    // signal's own references, so it must copy what it wants to keep.
    if (filter.Matches(path)) callback(path, value);
  }
};

std::shared_ptr<kvn::tasklib::keep_registered> SettingsModule::RegisterPropertyChanged(const PropertyPath& path,
                                                                                       PathChangedCallback callback) {
  CheckObsoletePath(path, kvn::log::make_location("whitelabel", "F7983E45", 606),
                    "RegisterPropertyChanged invoked with obsolete path \"{}\"");
  CheckAndAnnounceWatch(path, GetIntegrationMode(), kAnnounceRegisteredNotificationsEvent);
  // The path joins the list before the listener is connected, since OnPropertyChanged creates no
  // task while both lists are empty and GetWatchKind ignores unlisted paths. The checks above may
  // throw, and then neither step happens.
  AddWatchedPath(watchedPaths, path);
  auto guard = std::make_shared<ListenerGuard>();
  return ConnectListener(pathChanged, PropertyNotificationEntry{path, std::move(callback), guard}, guard);
}

std::shared_ptr<kvn::tasklib::keep_registered> SettingsModule::RegisterPropertyChanged2(
    const PropertyPath& path, ValueChangedCallback callback) {
  CheckObsoletePath(path, kvn::log::make_location("whitelabel", "F7983E45", 629),
                    "RegisterPropertyChanged2 invoked with obsolete path \"{}\"");
  // Announced under its own event, so the service files the path in its value list and broadcasts
  // the value with each matching change.
  CheckAndAnnounceWatch(path, GetIntegrationMode(), kAnnounceRegisteredNotifications2Event);
  AddWatchedPath(watchedValuePaths, path);
  auto guard = std::make_shared<ListenerGuard>();
  return ConnectListener(valueChanged, PropertyNotificationEntry2{path, std::move(callback), guard}, guard);
}

void SettingsModule::AddWatchedPath(WatchList& list, const PropertyPath& path) {
  // The cast gives the largest std::size_t, so the size test never refuses a path and the result
  // can be ignored.
  AddWatchedPathUpTo(list, path, static_cast<std::size_t>(-1));
}

int SettingsModule::GetWatchKind(const PropertyPath& path) {
  if (!IsWatchableStoreType(path.Type())) return WatchNone;
  {
    // The inner scope releases the value list's lock before the other one is taken, so the two are
    // never held together and no lock order has to be kept.
    SharedHold hold(watchedValuePaths.lock);
    for (const PropertyPath& entry : watchedValuePaths.paths) {
      if (entry.Matches(path)) return WatchValue;
    }
  }
  SharedHold hold(watchedPaths.lock);
  for (const PropertyPath& entry : watchedPaths.paths) {
    if (entry.Matches(path)) return WatchPath;
  }
  return WatchNone;
}

void SettingsModule::OnPropertyChanged(kvn::settings_accessor::ChangeType changeType,
                                       const kvn::settings_lite::PropertyPath& path,
                                       const kvn::settings_lite::Value& value) {
  // Resolved before the test for watchers and on the calling thread, so the dispatcher sees the
  // change even when nobody is listening.
  ChangeResolution resolution =
      dispatcher.ResolveChange(changeType, PropertyPath(path.Text()), kvn::settings_accessor::StoredValue(value));
  // Nobody here, nor any announcing client, watches anything: no task.
  if (IsEmpty(watchedPaths) && IsEmpty(watchedValuePaths)) return;
  // Listeners run in this task and not inside the store's callback, so a slow one does not hold up
  // the thread that reported the change. The resolution is moved into the task, while the module
  // is captured as a bare pointer.
  kvn::tasklib::create_task(kvn::tasklib::get_task_processor(), changeTasks->get_low_level(),
                            "kvn::settings::SettingsModule::OnPropertyChanged",
                            [this, resolution = std::move(resolution)] {
                              // One store change can have two outcomes: the direct one and, if
                              // present, an overridden one. They are handled in that order, and a
                              // null entry stands for a missing second one.
                              const ChangeOutcome* outcomes[] = {
                                  &resolution.direct, resolution.overridden ? &*resolution.overridden : nullptr};
                              for (const ChangeOutcome* outcome : outcomes) {
                                if (outcome == nullptr || !outcome->notify) continue;
                                const kvn::settings_lite::Value changed =
                                    outcome->value ? outcome->value->value : kvn::settings_lite::Value();
                                const int kind = GetWatchKind(outcome->path);
                                if (kind == WatchValue) NotifyValueChanged(outcome->path, changed);
                                // GetWatchKind stops at a match in the value list and never looks
                                // at the path list, so a value match has to raise the path
                                // notification too. A path watched by value gives two
                                // notifications, one watched only by path gives one.
                                if (kind == WatchPath || kind == WatchValue) NotifyPathChanged(outcome->path.Text());
                              }
                            });
}

void SettingsModule::NotifyValueChanged(const PropertyPath& path, const kvn::settings_lite::Value& value) {
  // Local listeners are called outside the try block, so an exception from one of them is not
  // taken for a broadcast failure and leaves this method.
  if (!valueChanged.empty()) valueChanged(path, value);
  // Only a service passes changes on. A client stops here, so its own store changes reach just its
  // local listeners.
  if (!ModeIsService(GetIntegrationMode())) return;
  const std::wstring& text = path.GetPath();
  try {
    RegisterPayloadTypes();
    er::rpc::GenericEventSender().BroadcastEvent(kPropertyChangedValueEvent,
                                                 PropertyChangedValuePayload{text, ToWireValue(value)});
  } catch (const kvn::exceptions::error& e) {
    kvn::log::WriteFormatted(5, kvn::log::make_location("settings", "F7983E45", 773),
                             "Could not broadcast property change event for path '{}': {}", text, e.what());
  }
}

void SettingsModule::NotifyPathChanged(const std::wstring& text) {
  if (!pathChanged.empty()) pathChanged(text);
  if (!ModeIsService(GetIntegrationMode())) return;
  try {
    // Sent as a plain wide string and not as a registered payload type, matching the
    // WStringEventHandler that receives it.
    er::rpc::GenericEventSender().BroadcastData(kPropertyChangedEvent, kvn::serialization::CreateWStringData(text));
  } catch (const kvn::exceptions::error& e) {
    kvn::log::WriteFormatted(5, kvn::log::make_location("settings", "F7983E45", 752),
                             "Could not broadcast string property change event for path '{}': {}", text, e.what());
  }
}

void SettingsModule::AnnounceWatchedPaths(const char* event, WatchList& list) {
  AnnouncePayload announced;
  {
    // The texts are copied under the lock and sent after it is released, so registrations are not
    // blocked during the broadcast.
    SharedHold hold(list.lock);
    std::vector<std::wstring>& texts = std::get<0>(announced);
    texts.reserve(list.paths.size());
    for (const PropertyPath& entry : list.paths) texts.push_back(entry.GetPath());
  }
  RegisterPayloadTypes();
  er::rpc::GenericEventSender().BroadcastEvent(event, announced);
}

void SettingsModule::RegisterPropertyChangedHandlers() {
  // Test and registration form one step under this lock, so two threads cannot both find the list
  // empty and register the handlers twice.
  std::lock_guard<std::mutex> once(ChangeHandlersLock());
  if (!changeEventHandlers.empty()) return;
  RegisterPayloadTypes();
  const std::shared_ptr<er::IEventRouting> router = er::GetEventRouting("");
  changeEventHandlers.add(er::RegisterEventHandler(
      router, nullptr, kPropertyChangedValueEvent, nullptr,
      [this](const std::string&, const er::DataHolderPtr& data, const er::RoutingParameters&) {
        const auto* payload = kvn::serialization::DataValuePtr<PropertyChangedValuePayload>(data);
        // Data of another type yields null and is ignored. With no listeners connected the path
        // and the value are not even rebuilt.
        if (payload == nullptr || valueChanged.empty()) return;
        valueChanged(PropertyPath(std::get<0>(*payload)), FromWireValue(std::get<1>(*payload)));
      },
      HandlerDescription(857)));
  // Raises the signal directly instead of calling NotifyPathChanged, because a received change
  // needs no further broadcast.
  changeEventHandlers.add(er::RegisterEventHandler(router, nullptr, kPropertyChangedEvent, nullptr,
                                                   er::WStringEventHandler([this](const std::wstring& text) {
                                                     if (!pathChanged.empty()) pathChanged(text);
                                                   }),
                                                   HandlerDescription(860)));
  changeEventHandlers.add(er::RegisterEventHandler(
      router, nullptr, kServerReadyEvent, nullptr,
      [this](const std::string&, const er::DataHolderPtr& data, const er::RoutingParameters&) {
        // Accepts the event without data or with the expected payload; any other data is ignored.
        if (data != nullptr && kvn::serialization::DataValuePtr<ServerReadyPayload>(data) == nullptr) return;
        // Sends both lists again, each under its own event, which covers paths registered before
        // the service could be reached.
        AnnounceWatchedPaths(kAnnounceRegisteredNotificationsEvent, watchedPaths);
        AnnounceWatchedPaths(kAnnounceRegisteredNotifications2Event, watchedValuePaths);
      },
      HandlerDescription(870)));
}

// Nothing here tests for an earlier call, so a second one would add another pair of handlers; call
// it once. The handlers keep pointers to the watch lists and must be gone before those are
// destroyed.
void SettingsModule::RegisterAnnouncementHandlers() {
  RegisterPayloadTypes();
  const std::shared_ptr<er::IEventRouting> router = er::GetEventRouting("");
  struct Target {
    const char* event;
    WatchList* list;
    int line;
  };
  for (const Target& target : {Target{kAnnounceRegisteredNotificationsEvent, &watchedPaths, 126},
                               Target{kAnnounceRegisteredNotifications2Event, &watchedValuePaths, 129}}) {
    // Copied out because the lambda outlives the loop: target refers to a temporary table, whereas
    // the list and the event name live on.
    WatchList* list = target.list;
    const char* event = target.event;
    announceHandlers.add(er::RegisterEventHandler(
        router, nullptr, event, nullptr,
        [list, event](const std::string&, const er::DataHolderPtr& data, const er::RoutingParameters&) {
          const auto* payload = kvn::serialization::DataValuePtr<AnnouncePayload>(data);
          if (payload == nullptr) return;
          std::size_t refused = 0;
          std::size_t dropped = 0;
          for (const std::wstring& text : std::get<0>(*payload)) {
            const PropertyPath path(text);
            // A path that is not valid would make every later addition to the
            // list fail: it is not taken.
            if (!path.IsValid() || !IsWatchableStoreType(path.Type())) {
              ++refused;
              continue;
            }
            // A path already covered by an entry counts as taken, so dropped grows only for a new
            // path that meets a full list.
            if (!AddWatchedPathUpTo(*list, path, kMaxAnnouncedPaths)) ++dropped;
          }
          // One message sums up the announcement however many paths were turned away. Five paths
          // with one not valid and two beyond the limit log 1 and 2, and the other two are
          // watched.
          if (refused != 0 || dropped != 0)
            kvn::log::WriteFormatted(5, kvn::log::make_location("settings", "F7983E45", 130),
                                     "{}: {} paths not valid, {} paths dropped beyond the limit of {} watched paths",
                                     event, refused, dropped, kMaxAnnouncedPaths);
        },
        HandlerDescription(target.line)));
  }
}

void SettingsModule::RegisterEndpointInitializedHandler() {
  // The event may arrive more than once; BroadcastServerReady itself makes sure of a single
  // successful send. Assigning here replaces an earlier registration.
  endpointInitializedHandler = er::RegisterEventHandler(
      er::GetEventRouting(""), nullptr, kEndpointInitializedEvent, nullptr,
      er::StringEventHandler([this](const std::string&) { BroadcastServerReady(); }), HandlerDescription(121));
}

bool SettingsModule::BroadcastServerReady() {
  // Returns before the one-time block is touched, so a call made too early does not use up the
  // single send.
  if (!er::rpc::AcquireRpcModule()->GetRpcEndpoint()) return false;
  // Carries an exception out of the callback, because C++ exceptions must not unwind through the
  // Windows function that calls it. Each caller has its own, so a failure is rethrown to the
  // caller whose attempt failed.
  struct Attempt {
    std::exception_ptr failure;
  } attempt;
  // Callers that arrive during an attempt wait for it. After a success the callback is skipped, so
  // later calls return true without sending again.
  InitOnceExecuteOnce(
      &serverReadyOnce,
      [](PINIT_ONCE, PVOID parameter, LPVOID*) -> BOOL {
        auto* self = static_cast<Attempt*>(parameter);
        try {
          RegisterPayloadTypes();
          er::rpc::GenericEventSender().BroadcastEvent(kServerReadyEvent, ServerReadyPayload{});
          return TRUE;
        } catch (...) {
          // Not sent: a later call tries again.
          self->failure = std::current_exception();
          return FALSE;
        }
      },
      &attempt, nullptr);
  if (attempt.failure) std::rethrow_exception(attempt.failure);
  return true;
}

}  // namespace kvn::settings
