/*
 * Turns the outcome of a resend request into a local event. The two public functions each build
 * one record and hand it, with the event path, to BroadcastResult; success fixes the result at 0,
 * failure carries the caller's code. The helper registers the record type, places the record in a
 * data holder and broadcasts that holder.
 */
#include "framework/event_routing/rpc/resend_result.h"

#include "framework/event_routing/module.h"
#include "framework/event_routing/request.h"
#include "framework/event_routing/routing_parameters.h"
#include "framework/event_routing/typed_handlers.h"
#include "framework/serialization/data_access.h"
#include "framework/serialization/type_registration.h"

namespace kvn::event_routing::rpc::event {

void RegisterAskToResendToMeResultType() {
  kvn::serialization::RegisterTypeForProcess<ask_to_resend_to_me_result, 1>();
}

}  // namespace kvn::event_routing::rpc::event

namespace kvn::event_routing::rpc::event {
namespace {
void BroadcastResult(const std::string& path, ask_to_resend_to_me_result record) {
  RoutingParameters params;
  SetRoutingParameter(params, "target_session", std::int64_t{-3});
  // Must run before MakeDataValue, whose null return is reported below as an unregistered type.
  // Repeating it for each broadcast is harmless, as registration happens once per process.
  RegisterAskToResendToMeResultType();
  std::shared_ptr<kvn::serialization::IDataHolder> holder;
  auto* value = kvn::serialization::MakeDataValue<ask_to_resend_to_me_result>(holder);
  if (value == nullptr)
    throw data_type_not_registered("Event", path, params,
                                   kvn::serialization::GetTypeName<ask_to_resend_to_me_result>());
  *value = std::move(record);
  GetEventRouting("")->BroadcastEvent(path, holder, params, nullptr);
}
}  // namespace

void BroadcastAskToResendToMeSucceeded(const std::wstring& ownId, const std::wstring& peerId,
                                       const std::string& fullPath) {
  BroadcastResult("event_routing.rpc.ask_to_resend_to_me.succeeded", {ownId, peerId, fullPath, 0});
}

void BroadcastAskToResendToMeFailed(const std::wstring& ownId, const std::wstring& peerId, const std::string& fullPath,
                                    std::uint32_t code) {
  // The code goes out unchanged and should be nonzero, since a listener that reads just the result
  // takes 0 as subscribed.
  BroadcastResult("event_routing.rpc.ask_to_resend_to_me.failed", {ownId, peerId, fullPath, code});
}

}  // namespace kvn::event_routing::rpc::event
