/*
 * Keeps track of RPC connections on both ends and limits how long ending them may take. Client
 * context handles are disconnected against a deadline and then destroyed locally if still set. On
 * the server side a locked list holds one counted entry per peer string binding; the first
 * reference registers the context with the module and broadcasts a connected event, and the last
 * release undoes both and broadcasts the opposite event. While the module closes, a process-wide
 * deadline caps the disconnects together.
 */
#include "framework/event_routing/rpc/connection_context.h"

#include <algorithm>

#include "framework/core/text_conversion.h"
#include "framework/event_routing/module.h"
#include "framework/event_routing/rpc/module_impl.h"
#include "framework/event_routing/rpc/rpc_endpoint.h"
#include "framework/event_routing/rpc/server_routines.h"
#include "framework/serialization/data_access.h"
#include "platform/pipes/session.h"

namespace kvn::event_routing::rpc::impl {
namespace {
using clock = std::chrono::steady_clock;

// Shared by all managers in the process and incremented before use, so the first context gets
// number 1.
std::atomic<std::uint64_t> context_sequence{0};
// The end of the module close's shared bound (steady-clock ticks; 0: not closing).
std::atomic<clock::rep> closing_deadline{0};

// When the disconnects starting now must have ended.
clock::time_point DisconnectDeadline() noexcept {
  clock::time_point deadline = clock::now() + disconnect_bound;
  // The earlier end wins: with 2 s left of the closing bound, a disconnect starting now gets no
  // more than 2 s, however long its own bound is. Outside a close only its own bound counts.
  if (const clock::rep closing = closing_deadline.load(); closing != 0)
    deadline = std::min(deadline, clock::time_point(clock::duration(closing)));
  return deadline;
}

// Disconnects *context when time is left before `deadline`, the call bounded by what is
// left. A handle that is still set afterwards (not awaited, or the call failed) is
// left for the caller to destroy.
void DisconnectBy(SecureContextIfc ifc, void** context, clock::time_point deadline) noexcept {
  if (*context == nullptr) return;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
  // The cast to whole milliseconds rounds toward zero, so 0.6 ms left counts as none. The test
  // also keeps a negative rest from turning into a huge unsigned limit below.
  if (left <= 0) return;
  const kvn::platform::rpc::context_call_limit limit(static_cast<std::uint32_t>(left));
  rpc::Disconnect(ifc, context);
}
}  // namespace

void BeginClosingDisconnects() noexcept {
  clock::rep none = 0;
  // Exchanged only when the value is still 0, so a second call during the same close can't push
  // the deadline out.
  closing_deadline.compare_exchange_strong(none, (clock::now() + disconnect_bound).time_since_epoch().count());
}

// Back to 0, so that later disconnects get their full bound again and a next close can set a new
// deadline.
void EndClosingDisconnects() noexcept { closing_deadline.store(0); }

SecureContextWrapper::~SecureContextWrapper() {
  // A failing Disconnect is ignored: the peer runs the context down when the
  // association ends. A stopped peer holds the three calls together no longer than
  // the bound.
  const clock::time_point deadline = DisconnectDeadline();
  // One deadline serves all three handles. If the first call uses it up, DisconnectBy returns at
  // once for the other two and they stay set for the destroy step below.
  DisconnectBy(SecureContextIfc::Ifc5, &context5, deadline);
  DisconnectBy(SecureContextIfc::Ifc3, &context3, deadline);
  DisconnectBy(SecureContextIfc::Ifc1, &context1, deadline);
  // A handle the server could not be told about still ends its association.
  if (context5 != nullptr) RpcSsDestroyClientContext(&context5);
  if (context3 != nullptr) RpcSsDestroyClientContext(&context3);
  if (context1 != nullptr) RpcSsDestroyClientContext(&context1);
}

void PendingContext::Disconnect() noexcept {
  if (context_ == nullptr) return;
  DisconnectBy(ifc_, &context_, DisconnectDeadline());
  if (context_ != nullptr) RpcSsDestroyClientContext(&context_);
  // Leaves the handle null on this path too, so a repeated call returns at the first test.
  context_ = nullptr;
}

LONG ConnectionContextData::CallSnowball(const char* path, const char* typeName, const std::uint8_t* data,
                                         ULONG length, const char* outType, const std::uint8_t* outData,
                                         ULONG outLength, char** newOutType, std::uint8_t** newOutData,
                                         ULONG* newOutLength, const char* errorType, const std::uint8_t* errorData,
                                         ULONG errorLength, char** newErrorType, std::uint8_t** newErrorData,
                                         ULONG* newErrorLength, const std::uint8_t* params, ULONG paramsLength) {
  // The weak pointer is locked for the whole call, so the endpoint can't go away while it handles
  // the snowball.
  auto owner = endpoint.lock();
  if (!owner) {
    // Both sets of output locations are filled before failing, so the caller finds defined, empty
    // results there.
    SetEmptyOutData(newOutType, newOutData, newOutLength);
    SetEmptyOutData(newErrorType, newErrorData, newErrorLength);
    return status_failure;
  }
  return owner->OnRpcSnowball(path, typeName, data, length, outType, outData, outLength, newOutType, newOutData,
                              newOutLength, errorType, errorData, errorLength, newErrorType, newErrorData,
                              newErrorLength, params, paramsLength);
}

ConnectionContextData* ServerSecureContextManager::GetOrCreateConnectionContext(const full_endpoint_descr& peer,
                                                                               std::uint32_t processId) {
  // Held to the end, the broadcast included: another thread asking for the same peer waits, then
  // finds the finished entry and doesn't add a second one.
  kvn::threading::critical_section_lock hold(lock_);
  for (auto& entry : connections_) {
    // Only the string binding decides. For a known peer the processId argument is ignored, and the
    // context keeps the id it was created with.
    if (entry.peer.stringBinding == peer.stringBinding) {
      ++entry.references;
      return entry.context.get();
    }
  }
  ConnectionEntry entry;
  entry.context = std::make_shared<ConnectionContextData>(aliveFlag_, endpoint_, processId, ++context_sequence);
  entry.peer = peer;
  // The list gets a copy, and the local entry keeps sharing the context. That share is what the
  // code after the broadcast relies on, since `added` may dangle once handlers have changed the
  // list.
  connections_.push_back(entry);
  ConnectionEntry& added = connections_.back();
  // Registered before the event goes out, so the module already knows the context when handlers
  // run.
  GetModuleObject()->RegisterConnectionContext(added.context.get(), added.context);
  const RoutingParameters params = MakeConnectionRoutingParameters(processId);
  GetEventRouting("")->BroadcastEvent("event_routing.rpc.endpoint.connected",
                                      kvn::serialization::CreateWStringData(peer.endpointId), params, nullptr);
  // The broadcast may have run handlers on this thread that touched the list.
  for (auto& e : connections_)
    if (e.context == entry.context) {
      ++e.references;
      break;
    }
  return entry.context.get();
}

// Returns true only when this call gave up the last reference and removed the entry; an unknown
// context and one still in use both give false.
bool ServerSecureContextManager::ReleaseConnectionContext(const std::shared_ptr<ConnectionContextData>& context) {
  kvn::threading::critical_section_lock hold(lock_);
  auto it = connections_.begin();
  for (; it != connections_.end(); ++it)
    if (it->context == context) break;
  if (it == connections_.end()) return false;
  // The old count is compared after the decrement: 3 becomes 2 and returns false, 1 becomes 0 and
  // goes on to the removal.
  if (it->references-- != 1) return false;
  if (auto module = FindModuleObject()) module->UnregisterConnectionContext(context.get());
  std::string endpointId;
  try {
    // Copied while the entry still exists. If the conversion fails, the id stays empty and the
    // disconnected event is sent all the same.
    endpointId = kvn::to_narrow(it->peer.endpointId);
  } catch (const std::exception&) {
  }
  // Read before the erase, because `context` is a reference and could be the entry's own pointer.
  const std::uint32_t processId = context->processId;
  // Erased before the broadcast, so handlers that look this peer up no longer find it.
  connections_.erase(it);
  const RoutingParameters params = MakeConnectionRoutingParameters(processId);
  std::shared_ptr<kvn::serialization::IDataHolder> holder;
  // The id travels as a std::string here, while the connected event passes the wide id to
  // CreateWStringData; a handler of both events has to expect the difference.
  if (std::string* text = kvn::serialization::MakeDataValue<std::string>(holder)) *text = endpointId;
  GetEventRouting("")->BroadcastEvent("event_routing.rpc.endpoint.disconnected", holder, params, nullptr);
  return true;
}

RoutingParameters ServerSecureContextManager::MakeConnectionRoutingParameters(std::uint32_t processId) {
  RoutingParameters params;
  SetRoutingParameter(params, "target_session", std::int64_t{-3});
  auto owner = endpoint_.lock();
  // Once the endpoint is gone, the event carries target_session alone, so readers can't count on
  // the other parameters.
  if (!owner) return params;
  SetRoutingParameter(params, "rpc_receiver_endpoint_name", kvn::to_narrow(owner->GetEndpointDescr().name));
  SetRoutingParameter(params, "rpc_receiver_endpoint_id",
                      kvn::to_narrow(owner->GetFullEndpointDescr().connectionString));
  SetRoutingParameter(params, "rpc_sender_process", std::int64_t{processId});
  DWORD session = 0;
  // Left out when the lookup fails, for instance because the peer process has already ended, so no
  // made-up session 0 is reported.
  if (ProcessIdToSessionId(processId, &session)) SetRoutingParameter(params, "rpc_sender_session", std::int64_t{session});
  return params;
}

// Uses the same key as GetOrCreateConnectionContext. The answer holds for the moment of the lock
// only; the peer may come or go right after.
bool ServerSecureContextManager::FindConnection(const full_endpoint_descr& peer) {
  kvn::threading::critical_section_lock hold(lock_);
  for (const auto& entry : connections_)
    if (entry.peer.stringBinding == peer.stringBinding) return true;
  return false;
}

// The pointer is compared and not followed, so an address whose context is already gone just
// yields an empty string.
std::wstring ServerSecureContextManager::PeerEndpointIdOf(const ConnectionContextData* context) {
  kvn::threading::critical_section_lock hold(lock_);
  for (const auto& entry : connections_)
    if (entry.context.get() == context) return entry.peer.endpointId;
  return {};
}

// An unlisted peer gives 0.
std::uint64_t ServerSecureContextManager::ReferencesOf(const std::wstring& stringBinding) {
  kvn::threading::critical_section_lock hold(lock_);
  for (const auto& entry : connections_)
    if (entry.peer.stringBinding == stringBinding) return entry.references;
  return 0;
}

}  // namespace kvn::event_routing::rpc::impl
