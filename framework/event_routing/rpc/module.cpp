/*
 * Runs the process-wide object behind RPC event routing: it creates, finds and closes endpoints,
 * pings them and sends ad-hoc events to them. Callers come in through an envelope that forwards to
 * the module object, while server routines reach it through a weak view that does not bring it to
 * life. Initialize builds the main endpoint and stores the fallback notification callback, and a
 * GenericEventSender made without an endpoint needs that to have happened. Close stops accepting
 * calls, drops the interface registrations and then shuts the endpoints down. State is mostly
 * copied or swapped out under a small lock, with the slower work done after it is released.
 */
#include <mutex>

#include "framework/core/exceptions.h"
#include "framework/core/module_lifetime.h"
#include "framework/core/singleton.h"
#include "framework/core/text_conversion.h"
#include "framework/event_routing/module.h"
#include "framework/event_routing/rpc/adhoc.h"
#include "framework/event_routing/rpc/connection_context.h"
#include "framework/event_routing/rpc/module_impl.h"
#include "framework/event_routing/rpc/registration.h"
#include "framework/event_routing/rpc/remote_exception.h"
#include "framework/event_routing/rpc/rpc_endpoint.h"
#include "framework/event_routing/rpc/rpc_interfaces.h"
#include "framework/event_routing/rpc/server_routines.h"
#include "framework/event_routing/rpc/test_hooks.h"
#include "framework/log/log.h"
#include "framework/serialization/bin_serialization_module.h"
#include "framework/serialization/json_conversion_module.h"
#include "framework/serialization/json_form.h"
#include "framework/tasklib/task_container.h"
#include "platform/base/errors.h"
#include "platform/pipes/session.h"
#include "platform/threads/thread.h"

namespace kvn::event_routing::rpc {
namespace impl {
namespace {

constexpr const char* module_source_id = "5E0C2A71";
// The caller passes __LINE__ in, because written inside this function it would name this line for
// each message.
kvn::log::Location here(int line) { return kvn::log::make_location("event_r_rpc", module_source_id, line); }

// Milliseconds. Atomic because a test may change it while another thread is pinging.
std::atomic<std::uint32_t> ping_call_limit_ms{3000};

// The module object's slot (longevity 201009) and a weak view of it that the server
// routines use without creating the module.
using module_slot = kvn::lifetime::basic_singleton<std::shared_ptr<Module>, kvn::lifetime::const_longevity_traits<201009>>;
module_slot& slot() {
  static module_slot instance;
  return instance;
}
// Allocated and not deleted, so the mutex outlives static destruction and a late server routine or
// the envelope's destructor can still lock it.
std::mutex& module_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}
// Leaked for the same reason as the mutex. Read and write it only with module_lock held.
std::weak_ptr<Module>& module_view() {
  static auto* view = new std::weak_ptr<Module>;
  return *view;
}

}  // namespace

// Module is constructed with module_lock held, so two first callers can't build two objects. The
// mutex is not recursive: nothing the constructor runs on this thread may call GetModuleObject or
// FindModuleObject. If construction throws, the slot stays empty and the next call tries again.
std::shared_ptr<Module> GetModuleObject() {
  std::shared_ptr<Module>& held = slot().get();
  std::lock_guard<std::mutex> hold(module_lock());
  if (!held) {
    held = std::make_shared<Module>();
    module_view() = held;
  }
  return held;
}

// Locks the weak view, so the result keeps the module alive for the length of the caller's work.
// It can still succeed after DropModuleObject while another holder remains, and is null once the
// last one has let go.
std::shared_ptr<Module> FindModuleObject() noexcept {
  std::lock_guard<std::mutex> hold(module_lock());
  return module_view().lock();
}

namespace {
// Swaps the slot's reference into a local declared ahead of the lock. The lock is therefore
// released first, and ~Module, which closes endpoints, does not run under module_lock.
void DropModuleObject() {
  std::shared_ptr<Module> dropped;
  try {
    std::shared_ptr<Module>& held = slot().get();
    std::lock_guard<std::mutex> hold(module_lock());
    dropped.swap(held);
  } catch (...) {
  }
  // The module ends when its last holder (a server routine in progress) lets go.
}
}  // namespace

Module::Module() {
  // Counterpart of the BeginClosingDisconnects at the end of Close: a module created after an
  // earlier one was closed starts out of the closing state.
  EndClosingDisconnects();
  adHocCalls = kvn::tasklib::task_container::create();
  // The lists first: a monitor hooks itself into them once it has a channel.
  eventMonitorHandlers = std::make_shared<kvn::event_routing::impl::EventMonitors>();
  requestMonitorHandlers = std::make_shared<kvn::event_routing::impl::RequestMonitors>();
  snowballMonitorHandlers = std::make_shared<kvn::event_routing::impl::SnowballMonitors>();
  eventMonitor = std::make_shared<EventMonitorData>(*this);
  requestMonitor = std::make_shared<RequestMonitorData>(*this);
  snowballMonitor = std::make_shared<SnowballMonitorData>(*this);
  requestRedirection = std::make_shared<RequestRedirectionData>(*this);
  // If the query fails, sessionId keeps its initial 0, and endpoint names are then built for
  // session 0.
  DWORD session = 0;
  if (ProcessIdToSessionId(GetCurrentProcessId(), &session)) sessionId = session;
  // The handler below can be called as soon as it is registered, so the data types it uses and the
  // fields set above have to be in place before it.
  registrations.add(kvn::serialization::RegisterCustomData<kvn::serialization::SerializableData<remote_exception_data>>());
  kvn::serialization::RegisterTypeForProcess<TranslateInput, 1>();
  kvn::serialization::RegisterTypeForProcess<TranslateOutput, 1>();
  registrations.add(AcquireEventRoutingModule()->GetRequestRouting()->RegisterRequestHandler(
      "event_routing.translate_bin_to_json", 0,
      [this](const std::string& path, const DataHolderPtr& input, MutableDataHolderPtr& output,
             MutableDataHolderPtr& error, const RoutingParameters& params) {
        return TranslateBinToJson(path, input, output, error, params);
      },
      "event_routing_rpc::Module"));
}

// The request handler captures this, so its registration has to go first. Left to member
// destruction it would outlast the fields declared after it, such as the connection contexts and
// monitors. Close may already have run through the envelope; a second run finds the containers
// empty. Its exceptions are logged, since one leaving a destructor ends the process.
Module::~Module() {
  registrations.clear();
  try {
    Close(kvn::threading::universal_timeout(0));
  } catch (const std::exception& e) {
    kvn::log::ReportException(here(__LINE__), e);
  }
}

// Accepts the request as a typed TranslateInput or as JSON, rebuilds the named type from its
// binary form and answers with that object's JSON. False means the input is not of this handler's
// kind. The output is assigned last, so an exception on the way leaves the caller's holder as it
// was.
bool Module::TranslateBinToJson(const std::string& path, const DataHolderPtr& input, MutableDataHolderPtr& output,
                                MutableDataHolderPtr&, const RoutingParameters& params) {
  TranslateInput request;
  if (const auto* typed = kvn::serialization::DataValuePtr<TranslateInput>(input)) {
    request = *typed;
  } else if (const auto* json = input ? dynamic_cast<const kvn::serialization::json_data_t*>(input->GetData())
                                      : nullptr) {
    const Json::Value& held = json->Value();
    std::string envelopeType;
    Json::Value envelopeData;
    const Json::Value* source = &held;
    // JSON may come wrapped in an envelope or as the bare value. An envelope has to name
    // TranslateInput, otherwise the request is declined; without an envelope the whole value is
    // read as the input.
    if (kvn::serialization::AcquireJsonConversionModule()->ReadEnvelope(held, envelopeType, envelopeData, false)) {
      if (envelopeType != kvn::serialization::GetTypeName<TranslateInput>()) return false;
      source = &envelopeData;
    }
    kvn::serialization::FromJson(*source, request);
  } else {
    return false;
  }
  MutableDataHolderPtr answer;
  // result points into answer, so it is valid only while answer holds the data. Null means that
  // TranslateOutput is not registered, which the constructor normally takes care of.
  TranslateOutput* result = kvn::serialization::MakeDataValue<TranslateOutput>(answer);
  if (result == nullptr)
    throw data_type_not_registered("Request", path, params, kvn::serialization::GetTypeName<TranslateOutput>());
  const auto& [typeName, bytes] = request;
  auto data = kvn::serialization::AcquireBinSerializationModule()->CreateData(typeName);
  if (data && data->GetData() != nullptr) {
    // Empty bytes are not parsed. For example, a type name with zero bytes gives the JSON of that
    // type's default value if it implements IDefaultValueData, and otherwise the JSON of the
    // object as CreateData made it.
    if (!bytes.empty()) {
      data->GetData()->SetSerializedData(bytes.data(), bytes.size());
    } else if (auto* defaultable = dynamic_cast<kvn::serialization::IDefaultValueData*>(data->GetData())) {
      defaultable->SetDefaultValue();  // an empty form: the envelope of the default value
    }
    result->first = kvn::serialization::AcquireJsonConversionModule()->ToJson(data);
  } else {
    // A type name that yields no object is still an answered request: the JSON is null and the
    // method returns true.
    result->first = Json::Value();
  }
  output = std::move(answer);
  return true;
}

// Sets up the main endpoint, once per module object: Close does not reset mainEndpoint, so a later
// call throws module_already_initialized. If CreateEndpoint throws, mainEndpoint is still null and
// Initialize may be called again.
void Module::Initialize(const endpoint_descr& descr, RpcEndpointFlags flags, int trustLevel,
                        TrustCallback trustCallback, NotificationCallback callback) {
  if (auto logger = kvn::log::GetLogger(); logger && logger->IsEnabled(0))
    kvn::log::LogLine(logger, 0, here(__LINE__))
        << "kvn::event_routing::rpc::impl::Module::Initialize(" << GetFullEndpointName(descr, sessionId) << ")";
  // Held to the end of the method, so a second caller waits and then sees the finished main
  // endpoint instead of passing the check below while the first is still creating it.
  std::lock_guard<std::mutex> once(initializeLock);
  NotificationCallback stored;
  {
    kvn::threading::critical_section_lock hold(mainEndpointLock);
    if (mainEndpoint) throw module_already_initialized();
    // Stored only after the check, so a rejected second Initialize doesn't replace the callback in
    // use. Endpoints created later without a callback of their own get this one.
    notificationCallback = callback ? std::move(callback) : NotificationCallback(&DefaultNotificationFilter);
    stored = notificationCallback;
  }
  auto created = CreateEndpoint(descr, flags, trustLevel, 0, std::move(trustCallback), std::move(stored));
  {
    kvn::threading::critical_section_lock hold(mainEndpointLock);
    mainEndpoint = created;
  }
  // These masks are added for the main endpoint alone; one made directly through CreateEndpoint
  // gets none here.
  created->AddAcceptedEventMask("*");
  created->AddAcceptedRequestOrSnoowballMask("*");
}

// Registers the RPC interfaces once per object UUID and returns the flag shared by the endpoints
// with that UUID. For two endpoints with the same UUID, the first call registers and stores a
// flag, and the second finds it and registers nothing. The lock spans search and registration so
// that two threads can't both register. If registration throws, no entry is stored and a later
// call tries again.
std::shared_ptr<bool> Module::GetObjectRegistration(const full_endpoint_descr& full) {
  kvn::threading::critical_section_lock hold(objectRegistrationsLock);
  for (const auto& [uuid, flag] : objectRegistrations)
    if (uuid == full.objectUuid) return flag;
  auto flag = std::make_shared<bool>(true);
  RegisterServerInterfaces(full, flag, interfaceRegistrations);
  objectRegistrations.emplace_back(full.objectUuid, flag);
  return flag;
}

std::shared_ptr<RpcEndpoint> Module::CreateEndpoint(const endpoint_descr& descr, RpcEndpointFlags flags,
                                                    int trustLevel, int requestHandlerValue,
                                                    TrustCallback trustCallback, NotificationCallback callback) {
  // The fallback is copied under its lock. It is still empty if Initialize has not run, and the
  // endpoint then gets an empty callback.
  if (!callback) {
    kvn::threading::critical_section_lock hold(mainEndpointLock);
    callback = notificationCallback;
  }
  const full_endpoint_descr full = MakeFullEndpointDescr(descr, sessionId);
  // Done before endpointsLock is taken, so interface registration doesn't hold up endpoint
  // lookups.
  std::shared_ptr<bool> alive = GetObjectRegistration(full);
  // The write lock covers construction and both insertions: a lookup from another thread waits and
  // then finds the endpoint in both maps, not in one of them.
  kvn::threading::recursive_write_guard hold(endpointsLock);
  auto endpoint = std::make_shared<RpcEndpoint>(descr, full, flags, trustLevel, requestHandlerValue,
                                                std::move(trustCallback), std::move(callback), std::move(alive));
  // Assignment replaces an existing entry, so a second endpoint with the same connection string
  // takes over lookups from the first.
  endpointsByBinding[full.connectionString] = endpoint;
  endpointsByNullObjectBinding[full.nullObjectStringBinding] = endpoint;
  return endpoint;
}

// An exact match, object UUID included, wins over one that ignores the UUID. For example, a
// description whose UUID differs from the endpoint's misses the first map but is still found
// through the second. Null when neither matches.
std::shared_ptr<RpcEndpoint> Module::FindEndpoint(const endpoint_descr& descr) {
  const std::wstring binding = GetStringBinding(descr, sessionId);
  const std::wstring nullBinding = GetNullObjectStringBinding(descr, sessionId);
  kvn::threading::recursive_read_guard hold(endpointsLock);
  if (auto it = endpointsByBinding.find(binding); it != endpointsByBinding.end()) return it->second;
  if (auto it = endpointsByNullObjectBinding.find(nullBinding); it != endpointsByNullObjectBinding.end())
    return it->second;
  return {};
}

namespace {
std::mutex& monitoring_lookup_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}
MonitoringEndpointLookup& monitoring_lookup() {
  static auto* lookup = new MonitoringEndpointLookup;
  return *lookup;
}
}  // namespace

// The lookup is copied under its lock and called outside it, so it may itself call back into this
// code. When one is set its answer is final: a null result does not fall back to FindEndpoint.
std::shared_ptr<IRpcEndpoint> Module::FindEndpointForMonitoring(const endpoint_descr& descr) {
  MonitoringEndpointLookup lookup;
  {
    std::lock_guard<std::mutex> hold(monitoring_lookup_lock());
    lookup = monitoring_lookup();
  }
  if (lookup) return lookup(descr);
  return FindEndpoint(descr);
}

// Same two-step search as FindEndpoint, but on the strings already present in the description,
// with nothing computed from sessionId.
std::shared_ptr<RpcEndpoint> Module::FindEndpointByBinding(const full_endpoint_descr& called) {
  kvn::threading::recursive_read_guard hold(endpointsLock);
  if (auto it = endpointsByBinding.find(called.connectionString); it != endpointsByBinding.end()) return it->second;
  if (auto it = endpointsByNullObjectBinding.find(called.nullObjectStringBinding);
      it != endpointsByNullObjectBinding.end())
    return it->second;
  return {};
}

// Null until Initialize has stored the endpoint.
std::shared_ptr<IRpcEndpoint> Module::GetRpcEndpoint() {
  kvn::threading::critical_section_lock hold(mainEndpointLock);
  return mainEndpoint;
}

bool Module::PingEndpoint(const full_endpoint_descr& full) {
  RPC_BINDING_HANDLE binding = CreateBindingHandle(full);
  if (binding == nullptr) return false;
  // The ping's own call limit: a process that holds the name but does not answer
  // costs a few seconds, not the runtime's default limit.
  RpcBindingSetOption(binding, RPC_C_OPT_CALL_TIMEOUT, ping_call_limit_ms.load());
  const bool answered = Ping(binding);
  // Read straight after the ping, because RpcBindingFree may overwrite the thread's last error. It
  // is put back only on failure, where callers look for the reason.
  const DWORD status = GetLastError();
  RpcBindingFree(&binding);
  if (!answered) SetLastError(status);
  return answered;
}

// Uses the session passed in, not the module's own, so an endpoint of another session can be
// probed.
bool Module::IsEndpointRunning(const endpoint_descr& descr, std::uint32_t session) {
  return PingEndpoint(MakeFullEndpointDescr(descr, session));
}

// Proves that an endpoint name is served by this very process. When the process pings a name and
// the ping arrives back here, the client's process id equals our own and the called name goes into
// ownEndpointNames, where IsOwnEndpointName finds it. Pings from other processes, and calls whose
// client can't be determined, record nothing.
void Module::RecordOwnEndpoint(handle_t binding) {
  if (!callsAccepted.load()) return;
  ULONG pid = 0;
  // A null binding asks about the call that the current thread is serving, so this has to run on
  // the server routine's thread.
  if (I_RpcBindingInqLocalClientPID(nullptr, &pid) != RPC_S_OK || pid != GetCurrentProcessId()) return;
  const full_endpoint_descr called = FullEndpointDescrFromBinding(binding);
  if (called.fullName.empty()) return;
  kvn::threading::critical_section_lock hold(ownEndpointsLock);
  ownEndpointNames.insert(called.fullName);
}

bool Module::IsOwnEndpointName(const std::wstring& fullName) {
  kvn::threading::critical_section_lock hold(ownEndpointsLock);
  return ownEndpointNames.count(fullName) != 0;
}

// Returns a shared reference, so the context stays alive for the caller even if another thread
// unregisters the handle meanwhile. Null for an unknown handle.
std::shared_ptr<ConnectionContextData> Module::FindConnectionContext(void* contextHandle) {
  kvn::threading::critical_section_lock hold(connectionContextsLock);
  auto it = connectionContexts.find(contextHandle);
  return it == connectionContexts.end() ? nullptr : it->second;
}

// A handle value that is already present gets the new context in place of the old one.
void Module::RegisterConnectionContext(void* contextHandle, std::shared_ptr<ConnectionContextData> context) {
  kvn::threading::critical_section_lock hold(connectionContextsLock);
  connectionContexts[contextHandle] = std::move(context);
}

void Module::UnregisterConnectionContext(void* contextHandle) {
  // Declared ahead of the lock so that it is destroyed after the release: if this was the last
  // reference, the context's destructor runs without connectionContextsLock. An unknown handle is
  // ignored.
  std::shared_ptr<ConnectionContextData> dropped;
  kvn::threading::critical_section_lock hold(connectionContextsLock);
  auto it = connectionContexts.find(contextHandle);
  if (it == connectionContexts.end()) return;
  dropped = std::move(it->second);
  connectionContexts.erase(it);
}

// Empties both maps in one step, so lookups stop finding endpoints at once, and the caller can
// shut them down without holding endpointsLock. Only the first map is handed back; the second is
// an index over the same endpoints.
std::map<std::wstring, std::shared_ptr<RpcEndpoint>> Module::TakeAllEndpoints() {
  std::map<std::wstring, std::shared_ptr<RpcEndpoint>> taken;
  kvn::threading::recursive_write_guard hold(endpointsLock);
  taken.swap(endpointsByBinding);
  endpointsByNullObjectBinding.clear();
  return taken;
}

// May run more than once, as the envelope's destructor and ~Module both call it. The interface
// registrations go while the endpoints are still in the maps, so a call already in progress can
// still find its endpoint.
void Module::Close(kvn::threading::universal_timeout waitLimit) {
  if (auto logger = kvn::log::GetLogger(); logger && logger->IsEnabled(0))
    kvn::log::LogLine(logger, 0, here(__LINE__)) << "kvn::event_routing::rpc::impl::Module::Close";
  // From here on RecordOwnEndpoint ignores pings.
  callsAccepted.exchange(false);
  interfaceRegistrations.clear();
  {
    // Swapped out so that the flags are released after the lock. Endpoints hold their own
    // reference to the flag, so it lives until they are gone too.
    std::vector<std::pair<GUID, std::shared_ptr<bool>>> dropped;
    kvn::threading::critical_section_lock hold(objectRegistrationsLock);
    dropped.swap(objectRegistrations);
  }
  auto taken = TakeAllEndpoints();
  for (auto& [key, endpoint] : taken) endpoint->Shutdown(waitLimit);
  // The secure contexts go with their endpoints from now on (at exit: all of them):
  // their disconnects share one bound, however many peers are stopped.
  BeginClosingDisconnects();
}

void Module::BroadcastAdHocEvent(const std::string& path,
                                 const std::shared_ptr<kvn::serialization::IDataHolder>& data,
                                 const RoutingParameters& params) {
  // Serialized once, ahead of the loop, and the same bytes go to every endpoint.
  const std::vector<std::uint8_t> paramBytes = AcquireEventRoutingModule()->RoutingParametersToBinary(params);
  ForEachAdHocEndpoint([&](const full_endpoint_descr& endpoint) {
    // A binding that can't be made is still called: the call then fails to start,
    // which the asynchronous start turns into a code.
    RPC_BINDING_HANDLE binding = CreateBindingHandle(endpoint);
    // Frees the handle on leaving the lambda, including when the send throws. It refers to the
    // local variable, so a null handle is seen and skipped.
    struct binding_free {
      RPC_BINDING_HANDLE& binding;
      ~binding_free() {
        if (binding != nullptr) RpcBindingFree(&binding);
      }
    } free{binding};
    BroadcastAdHocEventTo(path, data, paramBytes, adHocCalls, binding);
  });
}

std::vector<full_endpoint_descr> Module::EnumerateEndpoints() {
  std::vector<full_endpoint_descr> result;
  ForEachAdHocEndpoint([&](const full_endpoint_descr& endpoint) { result.push_back(endpoint); });
  return result;
}

}  // namespace impl


namespace impl {
// The entry for the ping's server routine. With no module object the ping is simply not recorded,
// and exceptions stop here so that none reaches the calling server routine.
void RecordOwnEndpoint(handle_t binding) {
  try {
    if (auto module = FindModuleObject()) module->RecordOwnEndpoint(binding);
  } catch (...) {
  }
}
}  // namespace impl

// Zero restores the default: 50 limits a ping to 50 ms, 0 brings back 3000 ms. A ping already
// under way keeps the limit it read.
void SetPingCallLimitForTests(std::uint32_t milliseconds) noexcept {
  impl::ping_call_limit_ms.store(milliseconds != 0 ? milliseconds : 3000);
}

// An empty function removes the override, and FindEndpointForMonitoring goes back to FindEndpoint.
void SetMonitoringEndpointLookupForTests(MonitoringEndpointLookup lookup) {
  std::lock_guard<std::mutex> hold(impl::monitoring_lookup_lock());
  impl::monitoring_lookup() = std::move(lookup);
}

namespace detail {
namespace {

// The envelope: no state of its own; every operation holds the module object for the
// call and forwards to it.
class ModuleEnvelope final : public IModule {
 public:
  // Creates the module object right away, so that its registrations exist as soon as the module is
  // loaded and a failure shows up here, not in the first forwarded call.
  ModuleEnvelope() { impl::GetModuleObject(); }
  // Closes explicitly before dropping the slot's reference: a server routine may still hold the
  // object, and waiting for ~Module would leave the endpoints open until it returned. Exceptions
  // are swallowed so that the drop still happens.
  ~ModuleEnvelope() override {
    if (auto module = impl::FindModuleObject()) {
      try {
        module->Close(kvn::threading::universal_timeout(0));
      } catch (...) {
      }
    }
    impl::DropModuleObject();
  }

  void Initialize(const endpoint_descr& descr, RpcEndpointFlags flags, int trustLevel, TrustCallback trustCallback,
                  NotificationCallback notificationCallback) override {
    impl::GetModuleObject()->Initialize(descr, flags, trustLevel, std::move(trustCallback),
                                        std::move(notificationCallback));
  }
  void Close(kvn::threading::universal_timeout waitLimit) override { impl::GetModuleObject()->Close(waitLimit); }
  std::shared_ptr<IRpcEndpoint> GetRpcEndpoint() override { return impl::GetModuleObject()->GetRpcEndpoint(); }
  std::shared_ptr<IRpcEndpoint> CreateEndpoint(const endpoint_descr& descr, RpcEndpointFlags flags, int trustLevel,
                                               int requestHandlerValue, TrustCallback trustCallback,
                                               NotificationCallback notificationCallback) override {
    return impl::GetModuleObject()->CreateEndpoint(descr, flags, trustLevel, requestHandlerValue,
                                                   std::move(trustCallback), std::move(notificationCallback));
  }
  std::shared_ptr<IRpcEndpoint> FindEndpoint(const endpoint_descr& descr) override {
    return impl::GetModuleObject()->FindEndpoint(descr);
  }
  void BroadcastAdHocEvent(const std::string& path, const std::shared_ptr<kvn::serialization::IDataHolder>& data,
                           const RoutingParameters& params) override {
    impl::GetModuleObject()->BroadcastAdHocEvent(path, data, params);
  }
  std::uint32_t GetSessionId() override { return impl::GetModuleObject()->GetSessionId(); }
  bool IsEndpointRunning(const endpoint_descr& descr, std::uint32_t session) override {
    return impl::GetModuleObject()->IsEndpointRunning(descr, session);
  }
  std::vector<full_endpoint_descr> EnumerateEndpoints() override {
    return impl::GetModuleObject()->EnumerateEndpoints();
  }
};

using ModuleWrapper = kvn::mi::ModuleWrapper<ModuleEnvelope, IModule, &GetModuleLifetimeObject, 0, 201010>;
}  // namespace

std::shared_ptr<IModule> CreateRpcModule() { return ModuleWrapper::instance(); }

std::shared_ptr<kvn::mi::IModuleLifetime> GetModuleLifetimeObject() { return kvn::mi::GetModuleLifetimeLib(); }
}  // namespace detail

std::shared_ptr<IModule> AcquireRpcModule() {
  ModuleInterface handle;
  return handle.GetRequiredModule("Event routing RPC module already unloaded.", [](IModule& module) {
    kvn::CheckInterfaceVersion(module, IModule::interface_version);
  });
}

// Takes the main endpoint at construction, so the module has to be initialized before a sender is
// made this way; otherwise this throws. The sender keeps the endpoint it got.
GenericEventSender::GenericEventSender() : rpcEndpoint_(AcquireRpcModule()->GetRpcEndpoint()) {
  if (!rpcEndpoint_) throw kvn::exceptions::error("kvn::event_routing::rpc::GenericEventSender: rpcEndpoint is NULL.");
}

// Works without an initialized main endpoint, as the caller supplies one. The null check reads the
// member because the parameter has already been moved from.
GenericEventSender::GenericEventSender(std::shared_ptr<IRpcEndpoint> endpoint, endpoint_descr target,
                                       DWORD targetSession)
    : rpcEndpoint_(std::move(endpoint)), hasTarget_(true), target_(std::move(target)), targetSession_(targetSession) {
  if (!rpcEndpoint_) throw kvn::exceptions::error("kvn::event_routing::rpc::GenericEventSender: rpcEndpoint is NULL.");
}

// Sends with default routing parameters; a caller that needs others has to use the endpoint
// directly.
void GenericEventSender::BroadcastData(const std::string& path,
                                       const std::shared_ptr<kvn::serialization::IDataHolder>& data) {
  rpcEndpoint_->BroadcastEvent(path, data, RoutingParameters());
}

}  // namespace kvn::event_routing::rpc
