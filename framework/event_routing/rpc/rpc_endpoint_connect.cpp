// The trust handshake (both halves), the connection contexts of an endpoint and its
// entry adapters for received messages.
#include <functional>

#include "framework/core/exceptions.h"
#include "framework/core/text_conversion.h"
#include "framework/event_routing/module.h"
#include "framework/event_routing/rpc/connection_context.h"
#include "framework/event_routing/rpc/module_impl.h"
#include "framework/event_routing/rpc/receive.h"
#include "framework/event_routing/rpc/rpc_endpoint.h"
#include "framework/event_routing/rpc/server_routines.h"
#include "platform/base/errors.h"
#include "framework/log/log.h"
#include "framework/serialization/json_conversion_module.h"
#include "framework/tasklib/atomic_shared_ptr.h"

namespace kvn::event_routing::rpc::impl {
namespace {

constexpr const char* source_id = "9FB98859";
kvn::log::Location here(int line) { return kvn::log::make_location("event_r_rpc", source_id, line); }

// The call limit of the handshake's own calls (CreateSecureContext, ConfirmSecureContext,
// ConnectToMe): long enough for the nested handshake back under load, short enough
// that a hung peer can't hold a sender. Message calls on the contexts keep the
// runtime's default limit.
constexpr ULONG handshake_call_limit_ms = 30000;

// The level is checked only here, so callers have already built the text even when nothing is
// written. With no logger the message is dropped.
void Log(int level, const std::string& text) {
  if (auto logger = kvn::log::GetLogger(); logger && logger->IsEnabled(level))
    kvn::log::LogLine(logger, level, here(__LINE__)) << text;
}

// A conversion failure gives an empty string instead of an exception, so a name that can't be
// narrowed can't abort a handshake merely because it was being logged. StampReceiverParameters
// uses this too, and there such a name becomes an empty parameter value.
std::string Narrow(const std::wstring& text) {
  try {
    return kvn::to_narrow(text);
  } catch (const std::exception&) {
    return {};
  }
}

// Frees the binding on whichever path leaves the scope. In the handshakes it is declared before
// the cookie and context guards, so it is destroyed after them.
struct binding_holder {
  RPC_BINDING_HANDLE handle = nullptr;
  ~binding_holder() {
    if (handle != nullptr) RpcBindingFree(&handle);
  }
};

// Any version other than 1 or 3 maps to Ifc5, so a new interface version needs its own branch
// here.
SecureContextIfc IfcOf(int version) {
  return version == 1 ? SecureContextIfc::Ifc1 : version == 3 ? SecureContextIfc::Ifc3 : SecureContextIfc::Ifc5;
}

}  // namespace

// The endpoints are compared as locked pointers. Two copies whose endpoints are both gone lock to
// null and match on that part, leaving the process id and connection id to decide.
bool ConnectionCopy::SameConnection(const ConnectionCopy& other) const {
  const auto mine = endpoint.lock();
  const auto theirs = other.endpoint.lock();
  return mine == theirs && processId == other.processId && id == other.id;
}

// --- client half ----------------------------------------------------------------------

std::shared_ptr<SecureContextWrapper> RpcEndpoint::GetSecureContext(const full_endpoint_descr& peer) {
  // No lock is held from this lookup to the store below, because the handshake makes remote calls
  // that lead back into this process. Two threads can therefore both miss and both run a handshake
  // for the same peer.
  if (auto cached = FindSecureContext(peer)) return cached;
  auto made = CreateSecureContextWrapper(peer);
  // A failure isn't cached, so the next call for this peer starts a new handshake.
  if (!made) return made;
  // Declared before the lock so that it is destroyed after the lock is released. If this was the
  // last reference to the old wrapper, its cleanup then runs outside secureContextsLock_.
  std::shared_ptr<SecureContextWrapper> replaced;
  kvn::threading::critical_section_lock hold(secureContextsLock_);
  auto& slot = secureContexts_[peer.connectionString];
  replaced = std::move(slot);  // the later handshake wins; the earlier lives on with its holders
  slot = made;
  return made;
}

// Runs one full handshake per interface version, each with its own binding and cookie. The version
// 1 context is mandatory; the wrapper is still built when the version 5 or version 3 handshake
// returns null.
std::shared_ptr<SecureContextWrapper> RpcEndpoint::CreateSecureContextWrapper(const full_endpoint_descr& peer) {
  void* context1 = CreateCallContext(1, peer);
  if (context1 == nullptr) return nullptr;
  // Owns the first handle while the later handshakes run, since those can throw, for example from
  // the trust callback. Release hands it over once the wrapper is being built.
  PendingContext hold1(SecureContextIfc::Ifc1, context1);
  void* context5 = CreateCallContext(5, peer);
  PendingContext hold5(SecureContextIfc::Ifc5, context5);
  void* context3 = CreateCallContext(3, peer);
  auto wrapper = std::make_shared<SecureContextWrapper>(hold1.Release(), context3, hold5.Release());
  if ((flags_ & RequireCustomDataAsJson) != 0) RequireDataAsJson(wrapper, peer.endpointId);
  return wrapper;
}

// The client half of one handshake. The peer must call back with the cookie while
// CreateSecureContext is still running. Say the binding leads to process 4120 and the cookie is 7:
// the map holds {4120, 0}, a confirmation from 4120 makes it {4120, 4120}, and 4120 then goes to
// the trust callback. A confirmation from 5000 is refused, the second field stays 0 and the result
// is null.
void* RpcEndpoint::CreateCallContext(int version, const full_endpoint_descr& peer) {
  const std::string function =
      "kvn::event_routing::rpc::impl::RpcEndpoint::CreateCallContext" + std::to_string(version);
  binding_holder binding;
  // The RPC runtime takes a non-const, zero-terminated string, so the binding text is copied into
  // a writable buffer.
  std::vector<wchar_t> text(peer.stringBinding.begin(), peer.stringBinding.end());
  text.push_back(L'\0');
  const RPC_STATUS bound = RpcBindingFromStringBindingW(text.data(), &binding.handle);
  if (bound != RPC_S_OK) {
    SetLastError(static_cast<DWORD>(bound));
    return nullptr;
  }
  RpcBindingSetOption(binding.handle, RPC_C_OPT_CALL_TIMEOUT, handshake_call_limit_ms);
  // The process this binding's connection leads to: the only one whose confirmation
  // of this handshake's cookie counts.
  DWORD serverProcess = 0;
  if (kvn::platform::rpc::binding_server_pid(binding.handle, &serverProcess) != RPC_S_OK) return nullptr;
  const ULONG cookie = ++cookieCounter_;
  {
    // The record must be in the map before the call below, because the confirmation arrives before
    // that call returns. The lock must be released by then, since ConfirmSecureContextImpl takes
    // it on another thread and would otherwise wait for a handshake that is waiting for it.
    kvn::threading::critical_section_lock hold(confirmedCookiesLock_);
    confirmedCookies_[cookie] = PendingCookie{serverProcess, 0};
  }
  // Removes the cookie on every exit, including a failed call or an exception. After the explicit
  // take below it finds nothing and does no harm.
  struct cookie_drop {
    RpcEndpoint& self;
    ULONG cookie;
    ~cookie_drop() { self.TakeConfirmedProcessId(cookie); }
  } drop{*this, cookie};
  void* context = rpc::CreateSecureContext(IfcOf(version), binding.handle, fullDescr_.endpointId.c_str(), cookie);
  if (context == nullptr) return nullptr;
  // Takes ownership at once, so each refusal below disconnects the context that the peer has
  // already created.
  PendingContext pending(IfcOf(version), context);
  Log(0, function + "(" + Narrow(peer.connectionString) + "), cookie=" + std::to_string(cookie));
  // Read only after the call has returned, as nothing signals the confirmation. Taking it also
  // removes the record, so a later confirmation of this cookie is refused.
  const DWORD processId = TakeConfirmedProcessId(cookie);
  if (processId == 0) {
    Log(7, function + "(" + Narrow(peer.connectionString) + "): ConfirmSecureContext was not called.");
    return nullptr;
  }
  // An empty callback throws std::bad_function_call; the pending handle is
  // disconnected on the way out.
  if (!trustCallback_(processId)) {
    Log(7, function + "(" + Narrow(peer.connectionString) + "): Server in not an allowed application.");
    return nullptr;
  }
  // Done for version 1 only, so building one wrapper asks the peer at most once to connect back,
  // and only if it has no connection to this endpoint yet. Nothing below depends on the outcome.
  if (version == 1 && !GetServerSecureContextManager()->FindConnection(peer))
    rpc::ConnectToMe(binding.handle, fullDescr_.endpointId.c_str());
  return pending.Release();
}

// Returns 0 both for an unknown cookie and for one that nobody has confirmed. The record is erased
// either way, so a cookie gives its process id at most once.
DWORD RpcEndpoint::TakeConfirmedProcessId(ULONG cookie) {
  kvn::threading::critical_section_lock hold(confirmedCookiesLock_);
  auto it = confirmedCookies_.find(cookie);
  if (it == confirmedCookies_.end()) return 0;
  const DWORD pid = it->second.confirmedBy;
  confirmedCookies_.erase(it);
  return pid;
}

// Only records who confirmed; whether that process is trusted is decided in CreateCallContext,
// once its call returns.
void RpcEndpoint::ConfirmSecureContextImpl(ULONG cookie, DWORD processId) {
  Log(0, "kvn::event_routing::rpc::impl::RpcEndpoint::ConfirmSecureContextImpl(" + std::to_string(cookie) +
             "), pid=" + std::to_string(processId));
  kvn::threading::critical_section_lock hold(confirmedCookiesLock_);
  auto it = confirmedCookies_.find(cookie);
  // A cookie no handshake waits for, a process other than the handshake's peer or a
  // second confirmation is refused.
  if (it == confirmedCookies_.end() || it->second.serverProcess != processId || it->second.confirmedBy != 0) {
    Log(2, "Refused the confirmation of cookie " + std::to_string(cookie) + " by process " +
               std::to_string(processId));
    return;
  }
  it->second.confirmedBy = processId;
}

// --- server half ----------------------------------------------------------------------

void* RpcEndpoint::CreateSecureContextCommonImpl(DWORD processId, const wchar_t* clientEndpointId, ULONG cookie) {
  Log(0, "kvn::event_routing::rpc::impl::RpcEndpoint::CreateSecureContextCommonImpl(" + std::to_string(processId) +
             ", '" + (clientEndpointId != nullptr ? Narrow(clientEndpointId) : std::string("NULL")) + "', " +
             std::to_string(cookie) + ")");
  // Checked before the claimed id is used, so an untrusted process can't make this one open a
  // binding or call another endpoint.
  if (!IsTrustedProcess(processId)) {
    Log(2, "Process " + std::to_string(processId) + " is not trusted.");
    return nullptr;
  }
  if (clientEndpointId == nullptr || *clientEndpointId == L'\0') {
    Log(2, "Client endpoint name is empty.");
    return nullptr;
  }
  const full_endpoint_descr client = FullEndpointDescrFromEndpointId(clientEndpointId);
  binding_holder binding;
  std::vector<wchar_t> text(client.stringBinding.begin(), client.stringBinding.end());
  text.push_back(L'\0');
  const RPC_STATUS bound = RpcBindingFromStringBindingW(text.data(), &binding.handle);
  if (bound != RPC_S_OK) {
    SetLastError(static_cast<DWORD>(bound));
    Log(2, "CreateBinding for " + Narrow(client.stringBinding) + " failed.");
    return nullptr;
  }
  RpcBindingSetOption(binding.handle, RPC_C_OPT_CALL_TIMEOUT, handshake_call_limit_ms);
  // The connection record is keyed by the endpoint id the caller claims, so the claim
  // must be the caller's own: the process serving that endpoint (the one the binding
  // back leads to) has to be the caller. Every legitimate caller serves its own id,
  // since making an endpoint takes its name. This is settled before the claimed
  // endpoint is asked to confirm anything, so that no process is ever asked about a
  // cookie of someone else's handshake, and a refused claim leaves the claimed
  // endpoint's record and its connection events untouched. The confirmation alone
  // would not do: its failure is logged, not acted on.
  DWORD servingProcess = 0;
  const RPC_STATUS served = kvn::platform::rpc::binding_server_pid(binding.handle, &servingProcess);
  // For example, if process 4120 claims an endpoint that is served by process 5000, the call ends
  // here with null and 5000 is never contacted for a confirmation.
  if (served != RPC_S_OK || servingProcess != processId) {
    Log(2, "Process " + std::to_string(processId) + " does not serve the endpoint " +
               Narrow(client.stringBinding) +
               (served != RPC_S_OK ? " (nobody serves it, error " + std::to_string(served) + ")."
                                   : " (process " + std::to_string(servingProcess) + " does)."));
    return nullptr;
  }
  // A failure doesn't stop the context from being created. The client half settles it: without a
  // recorded confirmation it discards the context it receives.
  if (!rpc::ConfirmSecureContext(binding.handle, cookie))
    Log(2, "CallConfirmSecureContext for " + Narrow(client.stringBinding) + ", PID=" + std::to_string(processId) +
               " failed. Error " + std::to_string(GetLastError()));
  // Reached only when the caller is trusted and serves the claimed endpoint, which is what allows
  // the record to be tied to this process id.
  return GetServerSecureContextManager()->GetOrCreateConnectionContext(client, processId);
}

std::shared_ptr<ServerSecureContextManager> RpcEndpoint::GetServerSecureContextManager() {
  {
    // The guard covers just the pointer check, and the manager is built outside it. Threads that
    // arrive together may each build one, but the second check below keeps the first stored and
    // all of them return that one.
    kvn::tasklib::impl::shared_ptr_atomic_lock::guard hold;
    if (serverContextManager_) return serverContextManager_;
  }
  // The manager gets a weak reference to the endpoint that owns it, so the two don't keep each
  // other alive.
  auto made = std::make_shared<ServerSecureContextManager>(weak_from_this(), aliveFlag_);
  kvn::tasklib::impl::shared_ptr_atomic_lock::guard hold;
  if (!serverContextManager_) serverContextManager_ = made;
  return serverContextManager_;
}

void RpcEndpoint::OnConnectionContextClosed(const std::shared_ptr<ConnectionContextData>& context) {
  // A false result ends the work here, leaving the resend registrations as they are.
  if (!GetServerSecureContextManager()->ReleaseConnectionContext(context)) return;
  UnregisterResendToByConnectionContext(*context);
  // Must follow the unregistering, since that is what can leave a resender without targets.
  RemoveEmptyResenders();
}

// --- entry adapters -------------------------------------------------------------------

LONG RpcEndpoint::OnRpcEvent(const char* path, const char* typeName, const std::uint8_t* data, ULONG length,
                             const std::uint8_t* params, ULONG paramsLength) {
  // Exceptions become a status here because they must not escape into the RPC runtime that called
  // this adapter.
  try {
    // A null path is checked as an empty one, so the mask test decides about it too.
    if (!IsEventAccepted(path != nullptr ? path : "")) return status_access_denied;
    return EventRoutingImpl(
        [this](const std::string& p, const ConstDataHolder& d, RoutingParameters& r,
               const std::shared_ptr<kvn::tasklib::keep_registered>& cookie) { DeliverRpcEvent(p, d, r, cookie); },
        path, typeName, data, length, params, paramsLength);
  } catch (const std::exception& e) {
    kvn::log::ReportException(here(__LINE__), e);
    return status_failure;
  }
}

LONG RpcEndpoint::OnRpcRequest(const char* path, const char* typeName, const std::uint8_t* data, ULONG length,
                               char** outType, std::uint8_t** outData, ULONG* outLength, char** errorType,
                               std::uint8_t** errorData, ULONG* errorLength, const std::uint8_t* params,
                               ULONG paramsLength) {
  try {
    if (!IsRequestOrSnowballAccepted(path != nullptr ? path : "")) {
      // The outputs go back to the caller even on a refusal, so both sets are given defined empty
      // values first.
      SetEmptyOutData(outType, outData, outLength);
      SetEmptyOutData(errorType, errorData, errorLength);
      return status_access_denied;
    }
    return RequestRoutingImpl(
        [this](const std::string& p, const ConstDataHolder& d, MutableDataHolder& a, MutableDataHolder& e,
               RoutingParameters& r) { return DeliverRpcRequest(p, d, a, e, r); },
        path, typeName, data, length, outType, outData, outLength, errorType, errorData, errorLength, params,
        paramsLength);
  } catch (const std::exception& e) {
    kvn::log::ReportException(here(__LINE__), e);
    // The exception may have come after some outputs were written, so both sets are reset before
    // the failure status is returned.
    SetEmptyOutData(outType, outData, outLength);
    SetEmptyOutData(errorType, errorData, errorLength);
    return status_failure;
  }
}

LONG RpcEndpoint::OnRpcSnowball(const char* path, const char* typeName, const std::uint8_t* data, ULONG length,
                                const char* outType, const std::uint8_t* outData, ULONG outLength,
                                char** newOutType, std::uint8_t** newOutData, ULONG* newOutLength,
                                const char* errorType, const std::uint8_t* errorData, ULONG errorLength,
                                char** newErrorType, std::uint8_t** newErrorData, ULONG* newErrorLength,
                                const std::uint8_t* params, ULONG paramsLength) {
  try {
    // Snowballs share their accepted masks with requests, so a mask added for one admits the other
    // as well.
    if (!IsRequestOrSnowballAccepted(path != nullptr ? path : "")) {
      // A refused snowball returns empty new outputs, not a copy of the answer and error that came
      // in with it.
      SetEmptyOutData(newOutType, newOutData, newOutLength);
      SetEmptyOutData(newErrorType, newErrorData, newErrorLength);
      return status_access_denied;
    }
    return SnowballRoutingImpl(
        [this](const std::string& p, const ConstDataHolder& d, MutableDataHolder& a, MutableDataHolder& e,
               RoutingParameters& r) { DeliverRpcSnowball(p, d, a, e, r); },
        path, typeName, data, length, outType, outData, outLength, newOutType, newOutData, newOutLength, errorType,
        errorData, errorLength, newErrorType, newErrorData, newErrorLength, params, paramsLength);
  } catch (const std::exception& e) {
    kvn::log::ReportException(here(__LINE__), e);
    SetEmptyOutData(newOutType, newOutData, newOutLength);
    SetEmptyOutData(newErrorType, newErrorData, newErrorLength);
    return status_failure;
  }
}

void RpcEndpoint::StampReceiverParameters(RoutingParameters& params) const {
  SetRoutingParameter(params, "rpc_receiver_endpoint_name", Narrow(descr_.name));
  // The id sent on is the connection string, not the endpointId by which customAsJsonPeers_ is
  // searched.
  SetRoutingParameter(params, "rpc_receiver_endpoint_id", Narrow(fullDescr_.connectionString));
  SetRoutingParameter(params, "endpoint_trust_level", std::int64_t{trustLevel_});
}

void RpcEndpoint::DeliverRpcEvent(const std::string& path, const ConstDataHolder& data, RoutingParameters& params,
                                  const std::shared_ptr<kvn::tasklib::keep_registered>& cookie) {
  StampReceiverParameters(params);
  ConstDataHolder delivered = data;
  // Conversion happens only when the sender marked the data as JSON and this endpoint didn't ask
  // for that form. With RequireCustomDataAsJson set, both the marker and the JSON pass through
  // unchanged.
  if ((flags_ & RequireCustomDataAsJson) == 0 && params.count("custom_as_json") != 0) {
    // The marker is removed even when there is no data to convert, so receivers further on don't
    // take the delivered data for JSON.
    params.erase("custom_as_json");
    if (data && data->GetData() != nullptr) {
      const Json::Value* json = kvn::serialization::DataValuePtr<Json::Value>(data);
      if (json == nullptr) return;  // custom data that is not JSON is dropped
      auto converted = kvn::serialization::AcquireJsonConversionModule()->FromJson(*json, false);
      // Data that can't be converted drops the whole event, since handlers would otherwise get a
      // form they don't expect.
      if (!converted) return;
      delivered = std::move(converted);
    }
  }
  GetEventRouting("")->BroadcastEvent(path, delivered, params, cookie);
}

bool RpcEndpoint::DeliverRpcRequest(const std::string& path, const ConstDataHolder& data, MutableDataHolder& answer,
                                    MutableDataHolder& error, RoutingParameters& params) {
  // This control request is handled here and never reaches the routing. It records that the sender
  // wants custom data as JSON, which NeedsCustomDataAsJson later looks up. It counts as handled
  // even if the sender's name is absent or empty, but then nothing is recorded.
  if (path == "event_routing.request_custom_to_json_translation") {
    auto it = params.find("rpc_sender_endpoint_full_name");
    if (it != params.end() && !it->second.textValue.empty()) {
      const std::wstring peer = kvn::to_wide(it->second.textValue);
      AcquireSRWLockExclusive(&customAsJsonLock_);
      // Must be the same text as the peer's endpointId, or the later lookup won't find it.
      // Repeating the request changes nothing.
      customAsJsonPeers_.insert(peer);
      ReleaseSRWLockExclusive(&customAsJsonLock_);
    }
    return true;
  }
  StampReceiverParameters(params);
  // Unlike the event and snowball paths, this leaves the marker in the parameters for
  // RouteRequestFromJson.
  if ((flags_ & RequireCustomDataAsJson) == 0 && params.count("custom_as_json") != 0)
    return RouteRequestFromJson(path, data, answer, error, params);
  return RouteRequest(path, data, answer, error, params);
}

void RpcEndpoint::DeliverRpcSnowball(const std::string& path, const ConstDataHolder& data, MutableDataHolder& answer,
                                     MutableDataHolder& error, RoutingParameters& params) {
  StampReceiverParameters(params);
  if ((flags_ & RequireCustomDataAsJson) == 0 && params.count("custom_as_json") != 0) {
    // Erased before routing, so the parameters passed on no longer announce JSON.
    params.erase("custom_as_json");
    RouteSnowballFromJson(path, data, answer, error, params);
    return;
  }
  RouteSnowballLocally(path, data, answer, error, params);
}

// True only if the target has asked for JSON and the data is custom. The data is examined after
// the shared lock is released, and only for a peer that asked.
bool RpcEndpoint::NeedsCustomDataAsJson(const ConstDataHolder& data, const full_endpoint_descr& target) {
  AcquireSRWLockShared(&customAsJsonLock_);
  const bool found = customAsJsonPeers_.count(target.endpointId) != 0;
  ReleaseSRWLockShared(&customAsJsonLock_);
  return found && IsCustomData(data);
}

}  // namespace kvn::event_routing::rpc::impl
