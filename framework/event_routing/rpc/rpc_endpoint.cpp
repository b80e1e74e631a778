/*
 * Builds up and tears down a local RPC endpoint and keeps its path masks, call timeout and cache
 * of secure contexts. The constructor claims the RPC name, subscribes to peer events and only then
 * announces the endpoint; Shutdown undoes this and may run more than once. Masks, resenders,
 * secure contexts and the timeout each have their own lock, held just for the short access. Cached
 * contexts are keyed by the peer's connection string, so lookup and removal must derive it the
 * same way.
 */
#include "framework/event_routing/rpc/rpc_endpoint.h"

#include <atomic>

#include "framework/core/exceptions.h"
#include "framework/core/text_conversion.h"
#include "framework/event_routing/module.h"
#include "framework/event_routing/rpc/connection_context.h"
#include "framework/event_routing/rpc/module_impl.h"
#include "framework/event_routing/rpc/registration.h"
#include "framework/event_routing/rpc/test_hooks.h"
#include "framework/event_routing/typed_handlers.h"
#include "framework/log/log.h"
#include "framework/serialization/data.h"
#include "framework/serialization/data_access.h"
#include "framework/tasklib/cancellable_wait.h"
#include "framework/tasklib/task_container.h"
#include "framework/tasklib/task_queue.h"
#include "platform/pipes/session.h"
#include "platform/security/security_descriptor.h"
#include "platform/threads/thread.h"

namespace kvn::event_routing::rpc::impl {
namespace {

constexpr const char* endpoint_source_id = "2B03689B";
// Takes the line as an argument because __LINE__ has to expand at the logging call; used inside
// this function it would give the same number every time.
kvn::log::Location here(int line) { return kvn::log::make_location("event_r_rpc", endpoint_source_id, line); }

constexpr std::int64_t registration_pause_us = 500000;  // 0.5 s between tries
constexpr int registration_pauses = 10;                 // 11 tries in all
// Zero means no override, so the pause above applies. Atomic because a test may set it while
// another thread is registering.
std::atomic<std::int64_t> registration_pause_of_tests{0};
std::atomic<server_endpoint_attempt_observer> attempt_observer{nullptr};


}  // namespace

std::string RpcEndpoint::Quoted(const std::string& text) { return "\"" + text + "\""; }

// Text that can't be converted becomes an empty pair of quotes, so that a strange endpoint name
// can't make the logged operation itself fail.
std::string RpcEndpoint::Quoted(const std::wstring& text) {
  try {
    return "\"" + kvn::to_narrow(text) + "\"";
  } catch (const std::exception&) {
    return "\"\"";
  }
}

// Writes one line in call form. For an endpoint X, adding the mask a.* gives the function name
// followed by (this="X","a.*"). Arguments are printed as they come, so callers quote strings
// themselves and pass numbers bare. The level check saves the formatting here, but the caller has
// already built the argument strings.
void RpcEndpoint::LogOperation(const char* function, std::initializer_list<std::string> arguments) const {
  auto logger = kvn::log::GetLogger();
  if (!logger || !logger->IsEnabled(0)) return;
  kvn::log::LogLine line(logger, 0, here(__LINE__));
  line << function << "(this=" << Quoted(fullDescr_.connectionString);
  for (const std::string& argument : arguments) line << "," << argument;
  line << ")";
}

void RpcEndpoint::LogError(const char* function, const std::string& text) const {
  auto logger = kvn::log::GetLogger();
  if (!logger || !logger->IsEnabled(7)) return;
  kvn::log::LogLine(logger, 7, here(__LINE__)) << function << "(" << fullDescr_.connectionString << "): " << text;
}

RpcEndpoint::RpcEndpoint(const endpoint_descr& descr, const full_endpoint_descr& fullDescr, RpcEndpointFlags flags,
                         std::int32_t trustLevel, std::int32_t requestHandlerValue, TrustCallback&& trustCallback,
                         NotificationCallback&& notificationCallback, std::shared_ptr<bool> aliveFlag)
    : descr_(descr),
      fullDescr_(fullDescr),
      trustLevel_(trustLevel),
      requestHandlerValue_(requestHandlerValue),
      aliveFlag_(std::move(aliveFlag)),
      flags_(flags) {
  taskQueue_ = GetEventRouting("")->CreateTaskQueue();
  taskContainer_ = kvn::tasklib::task_container::create();
  DWORD session = 0;
  // If the query fails, sessionId_ keeps its initial 0.
  if (ProcessIdToSessionId(GetCurrentProcessId(), &session)) sessionId_ = session;
  if (auto logger = kvn::log::GetLogger(); logger && logger->IsEnabled(0))
    kvn::log::LogLine(logger, 0, here(__LINE__))
        << "kvn::event_routing::rpc::impl::RpcEndpoint::RpcEndpoint(" << Quoted(fullDescr_.connectionString) << ")";
  // An empty trust callback is not replaced, unlike the notification callback below: calling it
  // throws, and IsTrustedProcess turns that into a refusal.
  trustCallback_ = std::move(trustCallback);
  notificationCallback_ = std::move(notificationCallback);
  if (!notificationCallback_) notificationCallback_ = &DefaultNotificationFilter;
  // Gives each endpoint one accepted event mask from the start. No request or snowball mask is
  // added here, so the owner has to add those.
  AddAcceptedEventMask("event_routing.*");
  // Throws when the name can't be obtained, which ends construction before the mapper listing, the
  // handlers or the announcement exist.
  RegisterServerEndpoint(fullDescr_);
  mapperListing_ = std::make_unique<EndpointMapperRegistrations::Listing>(fullDescr_);
  const std::string handlerName = "rpc endpoint: " + kvn::to_narrow(fullDescr_.fullName);
  // The handlers capture this object: Shutdown (also from the destructor) releases
  // them before any member goes.
  registrations_.add(RegisterEventHandler(GetEventRouting("rpc_adhoc"), nullptr,
                                          "event_routing.rpc.endpoint.initialized", nullptr,
                                          WStringEventHandler([this](const std::wstring& id) { OnPeerInitialized(id); }),
                                          handlerName));
  // Drops the cached secure context of a peer that has gone, so that later lookups no longer find
  // it.
  registrations_.add(RegisterEventHandler(GetEventRouting(""), nullptr, "event_routing.rpc.endpoint.disconnected",
                                          nullptr,
                                          WStringEventHandler([this](const std::wstring& id) { OnPeerDisconnected(id); }),
                                          handlerName));
  // Comes last, so that whoever reacts to the announcement finds the name registered and both
  // handlers in place.
  GetModuleObject()->BroadcastAdHocEvent("event_routing.rpc.endpoint.created",
                                         kvn::serialization::CreateWStringData(fullDescr_.endpointId),
                                         RoutingParameters());
}

// Runs Shutdown with no grace time for tasks still running. Exceptions are caught and logged
// because one leaving a destructor would end the process.
RpcEndpoint::~RpcEndpoint() {
  if (auto logger = kvn::log::GetLogger(); logger && logger->IsEnabled(0))
    kvn::log::LogLine(logger, 0, here(__LINE__)) << "kvn::event_routing::rpc::impl::RpcEndpoint::~RpcEndpoint(this="
                                                 << Quoted(fullDescr_.connectionString) << ")";
  try {
    Shutdown(kvn::threading::universal_timeout(0));
  } catch (const std::exception& e) {
    kvn::log::ReportException(here(__LINE__), e);
  }
}

// Static, and works on the name alone. Being told the name is taken is not yet a failure: the
// holder may be this very process, in which case the name is usable and the function returns
// normally.
void RpcEndpoint::RegisterServerEndpoint(const full_endpoint_descr& fullDescr) {
  const std::wstring& name = fullDescr.fullName;
  for (int attempt = 0;; ++attempt) {
    auto module = GetModuleObject();
    if (module->IsOwnEndpointName(name)) return;
    // The RPC function takes a non-const, zero-terminated string, so it gets a private copy of the
    // name.
    std::vector<wchar_t> buffer(name.begin(), name.end());
    buffer.push_back(L'\0');
    // Every local caller may connect; trust is settled by the handshake.
    SECURITY_DESCRIPTOR descriptor{};
    InitializeSecurityDescriptor(&descriptor, 1);
    SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE);
    // Called right before each real attempt with its number, counted from 0; a name already known
    // as this process's own never gets here.
    if (auto observer = attempt_observer.load()) observer(attempt);
    const RPC_STATUS status = RpcServerUseProtseqEpW(const_cast<wchar_t*>(L"ncalrpc"), RPC_C_PROTSEQ_MAX_REQS_DEFAULT,
                                                     buffer.data(), &descriptor);
    if (status == RPC_S_OK) return;
    // Only a taken name can become free with time, so just this status leads on to the ping and
    // another try.
    if (status != RPC_S_DUPLICATE_ENDPOINT) throw kvn::exceptions::error(status, L"Cannot register RPC server " + name);
    // Ask whether the holder is this process: its own ping records the name.
    Module::PingEndpoint(fullDescr);
    if (module->IsOwnEndpointName(name)) return;
    // Attempts count from 0 and the check comes before the pause: attempts 0 to 9 are each
    // followed by a 0.5 s pause, and attempt 10 throws at once. That makes 11 tries and about 5 s
    // of pauses, plus the time the pings take.
    if (attempt >= registration_pauses)
      throw kvn::exceptions::error(RPC_S_DUPLICATE_ENDPOINT,
                                   L"Cannot register RPC server - '" + name +
                                       L"' endpoint is already registered by some other application.");
    // Read anew before each pause, so a change takes effect even in a loop already running.
    const std::int64_t pause = registration_pause_of_tests.load();
    kvn::tasklib::sleep(kvn::threading::universal_timeout(pause > 0 ? pause : registration_pause_us));
  }
}

// Stops the sources of new work first, then the running tasks, then releases what those tasks may
// still use. A second call finds the registrations and resenders already empty. The wait limit
// covers only the voluntary finish of tasks, so the call can last longer.
void RpcEndpoint::Shutdown(kvn::threading::universal_timeout waitLimit) {
  LogOperation("kvn::event_routing::rpc::impl::RpcEndpoint::Shutdown", {std::to_string(waitLimit.count())});
  // A failure to give the listing back is logged and passed over, because the handlers and tasks
  // below must be stopped in any case.
  try {
    // Shutdown runs from Close of the module and again from the destructor: only the
    // first gives this endpoint's share of the listing back.
    if (mapperListing_) mapperListing_->Release();
  } catch (const std::exception& e) {
    kvn::log::ReportException(here(__LINE__), e);
  }
  registrations_.clear();
  std::map<notification_type, std::map<std::string, Resender>> taken;
  {
    // The lock covers only the swap. Other threads then see an empty map, while the handlers are
    // released further down without the lock held.
    kvn::threading::recursive_write_guard hold(resendersLock_);
    taken.swap(resenders_);
  }
  if (taskContainer_) {
    // Tasks first get waitLimit to finish by themselves; the rest are cancelled and awaited
    // without a limit, since a task outliving this object would use freed members.
    taskContainer_->get_low_level()->wait(waitLimit.count(), false);
    kvn::tasklib::cancel_and_wait(*taskContainer_, kvn::threading::universal_timeout::infinite_value);
  }
  for (auto& [kind, byMask] : taken)
    for (auto& [mask, resender] : byMask) resender.registration.reset();
  taken.clear();
  taskQueue_.reset();
}

// The mask is parsed before it is appended, so a parse error that throws leaves the list as it
// was. Adding the same mask twice stores two entries.
void RpcEndpoint::AddAcceptedEventMask(const std::string& mask) {
  LogOperation("kvn::event_routing::rpc::impl::RpcEndpoint::AddAcceptedEventMask", {Quoted(mask)});
  kvn::threading::recursive_write_guard hold(masksLock_);
  acceptedEventMasks_.push_back(ParsePathMask(mask));
}

void RpcEndpoint::AddAcceptedRequestOrSnoowballMask(const std::string& mask) {
  LogOperation("kvn::event_routing::rpc::impl::RpcEndpoint::AddAcceptedRequestOrSnoowballMask", {Quoted(mask)});
  kvn::threading::recursive_write_guard hold(masksLock_);
  acceptedRequestOrSnowballMasks_.push_back(ParsePathMask(mask));
}

// Leaves both lists empty but the flag set, which keeps "nothing is listed on purpose" distinct
// from the initial state, where no resending mask was ever configured.
void RpcEndpoint::ClearAllowedResendingMasks() {
  LogOperation("kvn::event_routing::rpc::impl::RpcEndpoint::ClearAllowedResendingMasks");
  kvn::threading::recursive_write_guard hold(masksLock_);
  resendingMasksSet_ = true;
  allowedEventResendingMasks_.clear();
  allowedRequestOrSnowballResendingMasks_.clear();
}

// Also sets the flag, so adding a first mask counts as configuring the lists even without a
// preceding clear. The flag is shared with the request and snowball list.
void RpcEndpoint::AddAllowedEventResendingMask(const std::string& mask) {
  LogOperation("kvn::event_routing::rpc::impl::RpcEndpoint::AddAllowedEventResendingMask", {Quoted(mask)});
  kvn::threading::recursive_write_guard hold(masksLock_);
  resendingMasksSet_ = true;
  allowedEventResendingMasks_.push_back(ParsePathMask(mask));
}

void RpcEndpoint::AddAllowedRequestOrSnowballResendingMask(const std::string& mask) {
  LogOperation("kvn::event_routing::rpc::impl::RpcEndpoint::AddAllowedRequestOrSnowballResendingMask", {Quoted(mask)});
  kvn::threading::recursive_write_guard hold(masksLock_);
  resendingMasksSet_ = true;
  allowedRequestOrSnowballResendingMasks_.push_back(ParsePathMask(mask));
}

bool RpcEndpoint::IsEventAccepted(const std::string& path) {
  kvn::threading::recursive_read_guard hold(masksLock_);
  return MatchesPathMask(path, acceptedEventMasks_);
}

bool RpcEndpoint::IsRequestOrSnowballAccepted(const std::string& path) {
  kvn::threading::recursive_read_guard hold(masksLock_);
  return MatchesPathMask(path, acceptedRequestOrSnowballMasks_);
}

// Looks only in the cache and starts no handshake. The answer can be out of date as soon as it is
// returned, because the lock is not held any longer.
bool RpcEndpoint::IsConnectedTo(const std::wstring& endpointId) {
  LogOperation("kvn::event_routing::rpc::impl::RpcEndpoint::IsConnectedTo", {Quoted(endpointId)});
  return FindSecureContext(FullEndpointDescrFromEndpointId(endpointId)) != nullptr;
}

// Until SetRpcCallTimeout is called this is the largest 64-bit value, in effect no limit.
kvn::threading::universal_timeout RpcEndpoint::GetRpcCallTimeout() {
  kvn::threading::critical_section_lock hold(rpcCallTimeoutLock_);
  return rpcCallTimeout_;
}

void RpcEndpoint::SetRpcCallTimeout(kvn::threading::universal_timeout timeout) {
  LogOperation("kvn::event_routing::rpc::impl::RpcEndpoint::SetRpcCallTimeout", {std::to_string(timeout.count())});
  kvn::threading::critical_section_lock hold(rpcCallTimeoutLock_);
  rpcCallTimeout_ = timeout;
}

// Fails closed: whatever the callback throws, the process counts as untrusted. The second handler
// catches types not derived from std::exception, which would otherwise end the process, as the
// function is noexcept.
bool RpcEndpoint::IsTrustedProcess(DWORD processId) noexcept {
  try {
    return trustCallback_(processId);
  } catch (const std::exception& e) {
    kvn::log::ReportException(kvn::log::make_location("event_r_rpc", "9FB98859", __LINE__), e);
  } catch (...) {
  }
  return false;
}

full_endpoint_descr RpcEndpoint::FullEndpointDescrFromEndpointId(const std::wstring& endpointId) {
  return MakeFullEndpointDescr(ParseEndpointId(endpointId), 0);
}

void RpcEndpoint::OnPeerDisconnected(const std::wstring& endpointId) {
  DropSecureContext(FullEndpointDescrFromEndpointId(endpointId));
}

// An unknown peer is ignored, so repeated disconnect events do no harm.
void RpcEndpoint::DropSecureContext(const full_endpoint_descr& peer) {
  // Declared before the lock so that it is destroyed after it: if this was the last reference, the
  // context is torn down with the lock already released. Swapping the two lines would run that
  // teardown under the lock.
  std::shared_ptr<SecureContextWrapper> dropped;
  kvn::threading::critical_section_lock hold(secureContextsLock_);
  auto it = secureContexts_.find(peer.connectionString);
  if (it == secureContexts_.end()) return;
  dropped = std::move(it->second);
  secureContexts_.erase(it);
}

// Returns a shared reference, or null when nothing is cached. The caller's copy keeps the context
// alive even if DropSecureContext removes the entry meanwhile.
std::shared_ptr<SecureContextWrapper> RpcEndpoint::FindSecureContext(const full_endpoint_descr& peer) {
  kvn::threading::critical_section_lock hold(secureContextsLock_);
  auto it = secureContexts_.find(peer.connectionString);
  return it == secureContexts_.end() ? nullptr : it->second;
}

}  // namespace kvn::event_routing::rpc::impl

namespace kvn::event_routing::rpc {
// Zero or a negative value brings back the built-in 0.5 s pause.
void SetRegistrationPauseForTests(std::int64_t microseconds) noexcept {
  impl::registration_pause_of_tests.store(microseconds);
}
// A null observer switches the notification off. The observer runs on the registering thread, so a
// slow one delays the attempt.
void SetServerEndpointAttemptObserverForTests(server_endpoint_attempt_observer observer) noexcept {
  impl::attempt_observer.store(observer);
}
}  // namespace kvn::event_routing::rpc
