#include "framework/event_routing/rpc/server_routines.h"

#include "framework/event_routing/rpc/inbound_call.h"

#include <cstring>

#include "framework/core/text_conversion.h"
#include "framework/event_routing/module.h"
#include "framework/event_routing/rpc/connection_context.h"
#include "framework/event_routing/rpc/endpoint_descr.h"
#include "framework/event_routing/rpc/receive.h"
#include "framework/event_routing/rpc/rpc_endpoint.h"
#include "framework/log/log.h"
#include "framework/event_routing/rpc/module_impl.h"
#include "framework/event_routing/rpc/rpc_interfaces.h"
#include "framework/event_routing/rpc/test_hooks.h"
#include "framework/tasklib/detail/impersonation_check.h"
#include "platform/system/heap.h"

namespace kvn::event_routing::rpc::impl {

std::atomic<bool> callsAccepted{true};

namespace {

std::atomic<create_secure_context_routine> create_secure_context_of_tests{nullptr};
std::atomic<adhoc_observer> adhoc_observer_of_tests{nullptr};

// Runs on leaving a message routine: a thread still impersonating the caller is
// reverted (and that is logged once per process).
struct impersonation_check {
  const char* path;
  ~impersonation_check() {
    try {
      kvn::tasklib::detail::check_not_impersonated(path != nullptr ? path : "");
    } catch (...) {
    }
  }
};

// The prologue of a message routine: 641 once the module closed or the context's
// endpoint stopped, 0x80070006 for a handle that is not registered, 0x80004005 when
// the endpoint is gone; 0 with the context and its endpoint otherwise.
LONG MessagePrologue(void* context, std::shared_ptr<ConnectionContextData>& found,
                     std::shared_ptr<RpcEndpoint>* endpoint) {
  if (!callsAccepted.load()) return status_module_closed;
  auto module = FindModuleObject();
  if (!module) return status_unknown_context;
  found = module->FindConnectionContext(context);
  if (!found) return status_unknown_context;
  if (found->aliveFlag ? !*found->aliveFlag : !callsAccepted.load()) return status_module_closed;
  if (endpoint != nullptr) {
    *endpoint = found->endpoint.lock();
    if (!*endpoint) return status_failure;
  }
  return 0;
}

std::shared_ptr<RpcEndpoint> CalledEndpoint(handle_t binding) {
  auto module = FindModuleObject();
  if (!module) return nullptr;
  return module->FindEndpointByBinding(FullEndpointDescrFromBinding(binding));
}

DWORD CallerPid() {
  ULONG pid = 0;
  if (I_RpcBindingInqLocalClientPID(nullptr, &pid) != RPC_S_OK) return 0;
  return pid;
}

void Log(int level, const std::string& text) {
  if (auto logger = kvn::log::GetLogger(); logger && logger->IsEnabled(level))
    kvn::log::LogText(logger, level, kvn::log::make_location("event_r_rpc", "9FB98859", __LINE__), text);
}

}  // namespace

bool SetEmptyOutData(char** typeName, std::uint8_t** data, ULONG* length) noexcept {
  if (data != nullptr) *data = nullptr;
  if (length != nullptr) *length = 0;
  if (typeName == nullptr) return true;
  *typeName = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 1));
  return *typeName != nullptr;
}

void* CreateSecureContextImpl(handle_t binding, const wchar_t* clientEndpointId, ULONG cookie) {
  try {
    if (auto routine = create_secure_context_of_tests.load()) return routine(binding, clientEndpointId, cookie);
    if (!callsAccepted.load()) return nullptr;
    const DWORD processId = CallerPid();
    auto endpoint = CalledEndpoint(binding);
    if (!endpoint) return nullptr;
    return endpoint->CreateSecureContextCommonImpl(processId, clientEndpointId, cookie);
  } catch (const std::exception& e) {
    kvn::log::ReportException(kvn::log::make_location("event_r_rpc", "9FB98859", __LINE__), e);
    return nullptr;
  } catch (...) {
    return nullptr;
  }
}

void ConfirmSecureContextImpl(handle_t binding, ULONG cookie) {
  try {
    if (!callsAccepted.load()) return;
    const full_endpoint_descr called = FullEndpointDescrFromBinding(binding);
    std::string text;
    try {
      text = kvn::to_narrow(called.connectionString);
    } catch (const std::exception&) {
    }
    Log(0, "kvn::event_routing::rpc::impl::ConfirmSecureContextImpl(" + text + ", " + std::to_string(cookie) + ")");
    auto module = FindModuleObject();
    auto endpoint = module ? module->FindEndpointByBinding(called) : nullptr;
    if (!endpoint) {
      Log(2, "No such an endpoint");
      return;
    }
    endpoint->ConfirmSecureContextImpl(cookie, CallerPid());
  } catch (...) {
  }
}

void DisconnectImpl(void** context) {
  if (context == nullptr) return;
  void* handle = *context;
  *context = nullptr;
  if (!callsAccepted.load() || handle == nullptr) return;
  try {
    auto module = FindModuleObject();
    if (!module) return;
    auto found = module->FindConnectionContext(handle);
    if (!found) return;
    if (found->aliveFlag ? !*found->aliveFlag : !callsAccepted.load()) return;
    auto endpoint = found->endpoint.lock();
    if (!endpoint) return;
    endpoint->OnConnectionContextClosed(found);
  } catch (const std::exception& e) {
    kvn::log::ReportException(kvn::log::make_location("event_r_rpc", "9FB98859", __LINE__), e);
  } catch (...) {
  }
}

void ConnectToMeImpl(handle_t binding, const wchar_t* callerEndpointId) {
  try {
    if (!callsAccepted.load()) return;
    const DWORD processId = CallerPid();
    auto endpoint = CalledEndpoint(binding);
    if (!endpoint || callerEndpointId == nullptr || *callerEndpointId == L'\0') return;
    // A full handshake back to the caller while its call is still in progress.
    if (endpoint->IsTrustedProcess(processId))
      endpoint->GetSecureContext(RpcEndpoint::FullEndpointDescrFromEndpointId(callerEndpointId));
  } catch (const std::exception& e) {
    kvn::log::ReportException(kvn::log::make_location("event_r_rpc", "9FB98859", __LINE__), e);
  } catch (...) {
  }
}

LONG SendEventImpl(void* context, const char* path, const char* typeName, const std::uint8_t* data, ULONG length,
                   const std::uint8_t* params, ULONG paramsLength) {
  impersonation_check check{path};
  try {
    std::shared_ptr<ConnectionContextData> found;
    std::shared_ptr<RpcEndpoint> endpoint;
    if (LONG early = MessagePrologue(context, found, &endpoint)) return early;
    return endpoint->OnRpcEvent(path, typeName, data, length, params, paramsLength);
  } catch (...) {
    return status_failure;
  }
}

LONG SendRequestImpl(void* context, const char* path, const char* typeName, const std::uint8_t* data, ULONG length,
                     char** outType, std::uint8_t** outData, ULONG* outLength, char** errorType,
                     std::uint8_t** errorData, ULONG* errorLength, const std::uint8_t* params, ULONG paramsLength) {
  impersonation_check check{path};
  LONG early = status_failure;
  try {
    std::shared_ptr<ConnectionContextData> found;
    std::shared_ptr<RpcEndpoint> endpoint;
    early = MessagePrologue(context, found, &endpoint);
    if (early == 0) {
      // Handlers that act only for a peer (the debugging requests of monitoring
      // tools) learn from this scope that the request came through a secure context,
      // and from whom.
      const InboundCall call{path != nullptr ? path : "", endpoint->GetFullEndpointDescr().connectionString,
                             endpoint->GetServerSecureContextManager()->PeerEndpointIdOf(found.get()),
                             found->processId};
      const InboundCallScope scope(call);
      return endpoint->OnRpcRequest(path, typeName, data, length, outType, outData, outLength, errorType, errorData,
                                    errorLength, params, paramsLength);
    }
  } catch (...) {
  }
  SetEmptyOutData(outType, outData, outLength);
  SetEmptyOutData(errorType, errorData, errorLength);
  return early;
}

LONG SendSnowballImpl(void* context, const char* path, const char* typeName, const std::uint8_t* data, ULONG length,
                      const char* outType, const std::uint8_t* outData, ULONG outLength, char** newOutType,
                      std::uint8_t** newOutData, ULONG* newOutLength, const char* errorType,
                      const std::uint8_t* errorData, ULONG errorLength, char** newErrorType,
                      std::uint8_t** newErrorData, ULONG* newErrorLength, const std::uint8_t* params,
                      ULONG paramsLength) {
  impersonation_check check{path};
  LONG early = status_failure;
  try {
    std::shared_ptr<ConnectionContextData> found;
    early = MessagePrologue(context, found, nullptr);
    if (early == 0)
      return found->CallSnowball(path, typeName, data, length, outType, outData, outLength, newOutType, newOutData,
                                 newOutLength, errorType, errorData, errorLength, newErrorType, newErrorData,
                                 newErrorLength, params, paramsLength);
  } catch (...) {
  }
  SetEmptyOutData(newOutType, newOutData, newOutLength);
  SetEmptyOutData(newErrorType, newErrorData, newErrorLength);
  return early;
}

LONG AskForResendingImpl(void* context, const char* fullPath, const wchar_t* peerName, ULONG peerKind,
                         ULONG peerSession) {
  try {
    std::shared_ptr<ConnectionContextData> found;
    std::shared_ptr<RpcEndpoint> endpoint;
    if (LONG early = MessagePrologue(context, found, &endpoint)) return early;
    return static_cast<LONG>(
        endpoint->AskForResendingServerImpl(found.get(), fullPath, peerName, peerKind, peerSession));
  } catch (...) {
    return status_failure;
  }
}

namespace {
// An ad-hoc event has no receiver name, and no handshake vouches for its sender: the
// endpoint names the sender wrote are dropped, and the process id stamped from the
// runtime is what tells who sent it.
//
// "rpc_sender_endpoint_name" is also the default notification filter's mark of a
// message that came from another endpoint, which that filter never passes on.
// Dropping it changes nothing legitimate: an ad-hoc event reaches only the
// "rpc_adhoc" router, which no resending handler listens to, and the ad-hoc broadcast
// sends the caller's parameters without adding sender entries, so the mark was only
// ever there when a sender wrote it itself. "rpc_sender_process" and
// "rpc_receiver_endpoint_id" still tell that the event came from another process.
void EraseAdHocSenderClaims(RoutingParameters& parameters) {
  parameters.erase("rpc_receiver_endpoint_name");
  const std::string prefix = "rpc_sender_endpoint_";
  for (auto it = parameters.lower_bound(prefix); it != parameters.end() && it->first.rfind(prefix, 0) == 0;)
    it = parameters.erase(it);
}
}  // namespace

LONG SendAdHocEventImpl(handle_t binding, const char* path, const char* typeName, const std::uint8_t* data,
                        ULONG length, const std::uint8_t* params, ULONG paramsLength) {
  impersonation_check check{path};
  if (!callsAccepted.load()) return status_module_closed;
  try {
    const full_endpoint_descr called = FullEndpointDescrFromBinding(binding);
    // Any local process may send ad-hoc events: what arrives is only looked at here.
    if (auto observer = adhoc_observer_of_tests.load()) {
      adhoc_arrival arrival;
      arrival.endpoint = called.connectionString;
      arrival.path = path != nullptr ? path : "";
      arrival.typeName = typeName != nullptr ? typeName : "";
      if (data != nullptr) arrival.data.assign(data, data + length);
      if (params != nullptr) arrival.params.assign(params, params + paramsLength);
      arrival.callerPid = CallerPid();
      observer(arrival);
    }
    MutableDataHolderPtr holder;
    if (!DataFromBlob(typeName, data, length, true, holder)) return 1;
    RoutingParameters parameters;
    if (params != nullptr && paramsLength != 0)
      parameters = AcquireEventRoutingModule()->RoutingParametersFromBinary(params, paramsLength);
    EraseAdHocSenderClaims(parameters);
    std::shared_ptr<kvn::tasklib::keep_registered> cookie;
    // No secure context vouches for the sender: the original sender is the caller.
    AddSenderProcessInfo(parameters, cookie, true);
    SetRoutingParameter(parameters, "rpc_receiver_endpoint_id", kvn::to_narrow(called.connectionString));
    SetRoutingParameter(parameters, "endpoint_trust_level", std::int64_t{-2147483648LL});
    GetEventRouting("rpc_adhoc")->BroadcastEvent(path != nullptr ? path : "", holder, parameters, cookie);
    return 0;
  } catch (const std::exception& e) {
    kvn::log::ReportException(kvn::log::make_location("event_r_rpc", "9FB98859", __LINE__), e);
    return status_failure;
  } catch (...) {
    return status_failure;
  }
}

}  // namespace kvn::event_routing::rpc::impl

namespace kvn::event_routing::rpc {
void SetCreateSecureContextForTests(create_secure_context_routine routine) noexcept {
  impl::create_secure_context_of_tests.store(routine);
}
void SetAdHocObserverForTests(adhoc_observer observer) noexcept { impl::adhoc_observer_of_tests.store(observer); }
}  // namespace kvn::event_routing::rpc
