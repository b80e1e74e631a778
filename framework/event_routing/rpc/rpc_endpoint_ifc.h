// The interface of an event-routing RPC endpoint (version 13) and the callback and
// value types the RPC module and its endpoints share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/module_exportable.h"
#include "framework/core/universal_timeout.h"
#include "framework/event_routing/routing_parameters.h"
#include "framework/event_routing/rpc/endpoint_descr.h"
#include "framework/event_routing/rpc/notification_type.h"
#include "platform/base/win_types.h"

namespace kvn::serialization {
class IDataHolder;
}

namespace kvn::event_routing::rpc {

// Bit 0: the endpoint takes custom data in its JSON form.
enum RpcEndpointFlags : std::uint32_t { NoRpcEndpointFlags = 0, RequireCustomDataAsJson = 1 };

// Whether a process (by id) is trusted: asked by both halves of the trust handshake.
using TrustCallback = std::function<bool(DWORD processId)>;
// Whether a message of that kind with these parameters may go to a peer in that
// Windows session.
using NotificationCallback = std::function<bool(notification_type kind, const RoutingParameters& params,
                                                DWORD sessionId)>;
// The Windows sessions one resend target receives a message in.
using SessionSelector =
    std::function<std::vector<DWORD>(notification_type kind, const std::string& path, const RoutingParameters& params)>;

using ConstDataHolder = std::shared_ptr<const kvn::serialization::IDataHolder>;
using MutableDataHolder = std::shared_ptr<kvn::serialization::IDataHolder>;

class IRpcEndpoint : public kvn::InterfaceBase {
 public:
  static constexpr int interface_version = 13;
  int GetInterfaceVersion() const noexcept override { return interface_version; }

  // Stops the endpoint's own handlers and tasks (waiting up to `waitLimit` for them).
  virtual void Shutdown(kvn::threading::universal_timeout waitLimit) = 0;
  virtual const endpoint_descr& GetEndpointDescr() const = 0;
  virtual std::int32_t GetEndpointTrustLevel() const = 0;
  virtual std::int32_t GetRequestHandlerValue() const = 0;
  // Paths that peers may deliver: a dotted mask, '*' only as its last character.
  virtual void AddAcceptedEventMask(const std::string& mask) = 0;
  virtual void AddAcceptedRequestOrSnoowballMask(const std::string& mask) = 0;
  // What peers may ask this endpoint to resend.
  virtual void ClearAllowedResendingMasks() = 0;
  virtual void AddAllowedEventResendingMask(const std::string& mask) = 0;
  virtual void AddAllowedRequestOrSnowballResendingMask(const std::string& mask) = 0;
  // Subscriptions of other endpoints to what this endpoint routes.
  virtual void ResendTo(const std::string& fullPath, const endpoint_descr& target, SessionSelector sessions) = 0;
  virtual void ResendEventsTo(const std::string& mask, const endpoint_descr& target, SessionSelector sessions) = 0;
  virtual void ResendRequestsTo(const std::string& mask, const endpoint_descr& target, SessionSelector sessions) = 0;
  virtual void ResendSnowwballsTo(const std::string& mask, const endpoint_descr& target, SessionSelector sessions) = 0;
  virtual void ResendRequestsOrSnowwballsTo(const std::string& mask, const endpoint_descr& target,
                                            SessionSelector sessions) = 0;
  virtual DWORD AskToResendToMe(const std::string& fullPath, const endpoint_descr& peer, DWORD peerSession) = 0;
  virtual void AskToResendEventsToMe(const std::string& mask, const endpoint_descr& peer, DWORD peerSession) = 0;
  virtual void AskToResendRequestsOrSnowballsToMe(const std::string& mask, const endpoint_descr& peer,
                                                  DWORD peerSession) = 0;
  virtual void BroadcastEndPointInitializedEvent() = 0;
  // To the endpoints subscribed to this one's events.
  virtual void BroadcastEvent(const std::string& path, const ConstDataHolder& data, const RoutingParameters& params) = 0;
  // To one endpoint in one session.
  virtual void BroadcastEvent(const endpoint_descr& target, DWORD session, const std::string& path,
                              const ConstDataHolder& data, const RoutingParameters& params) = 0;
  virtual bool SendRequest(const std::string& path, const ConstDataHolder& input, MutableDataHolder& answer,
                           MutableDataHolder& error, const RoutingParameters& params) = 0;
  virtual bool SendRequest(const endpoint_descr& target, DWORD session, const std::string& path,
                           const ConstDataHolder& input, MutableDataHolder& answer, MutableDataHolder& error,
                           const RoutingParameters& params) = 0;
  virtual void SendSnowball(const std::string& path, const ConstDataHolder& input, MutableDataHolder& answer,
                            MutableDataHolder& error, const RoutingParameters& params) = 0;
  virtual void SendSnowball(const endpoint_descr& target, DWORD session, const std::string& path,
                            const ConstDataHolder& input, MutableDataHolder& answer, MutableDataHolder& error,
                            const RoutingParameters& params) = 0;
  virtual bool IsConnectedTo(const std::wstring& endpointId) = 0;
  virtual kvn::threading::universal_timeout GetRpcCallTimeout() = 0;
  virtual void SetRpcCallTimeout(kvn::threading::universal_timeout timeout) = 0;
};

}  // namespace kvn::event_routing::rpc
