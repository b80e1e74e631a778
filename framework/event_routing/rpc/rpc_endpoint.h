// One named local RPC endpoint of event routing in this process (made only by the
// RPC module). Construction registers its "ncalrpc" name (retrying while another
// process holds it), enters it in the endpoint mapper, registers its own event
// handlers and announces it with the ad-hoc event "event_routing.rpc.endpoint.created".
//
// The trust handshake, the connection contexts, the message paths and resending are
// added on this object later; their fields and locks are here already. Until then no
// secure context to a peer can be had, so the send operations act as they do when
// none can be made (nothing is sent, a request is not processed, a subscription
// request answers 1722).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/core/critical_section.h"
#include "framework/core/recursive_shared_mutex.h"
#include "framework/event_routing/rpc/path_mask.h"
#include "framework/event_routing/rpc/rpc_endpoint_ifc.h"
#include <initializer_list>
#include "framework/tasklib/keep_registered.h"
#include "platform/sync/sync_srwlock.h"

namespace kvn::tasklib {
class task_queue_ifc;
class task_container;
}  // namespace kvn::tasklib

namespace kvn::event_routing::rpc::impl {

class SecureContextWrapper;        // the client secure contexts to one peer
class ServerSecureContextManager;  // the connection contexts this endpoint accepted

// One resend subscription of a peer (its local handler registration and targets).
struct Resender {
  std::shared_ptr<kvn::tasklib::keep_registered> registration;
};

class RpcEndpoint final : public IRpcEndpoint, public std::enable_shared_from_this<RpcEndpoint> {
 public:
  RpcEndpoint(const endpoint_descr& descr, const full_endpoint_descr& fullDescr, RpcEndpointFlags flags,
              std::int32_t trustLevel, std::int32_t requestHandlerValue, TrustCallback&& trustCallback,
              NotificationCallback&& notificationCallback, std::shared_ptr<bool> aliveFlag);
  ~RpcEndpoint() override;
  RpcEndpoint(const RpcEndpoint&) = delete;
  RpcEndpoint& operator=(const RpcEndpoint&) = delete;

  void Shutdown(kvn::threading::universal_timeout waitLimit) override;
  const endpoint_descr& GetEndpointDescr() const override { return descr_; }
  std::int32_t GetEndpointTrustLevel() const override { return trustLevel_; }
  std::int32_t GetRequestHandlerValue() const override { return requestHandlerValue_; }
  void AddAcceptedEventMask(const std::string& mask) override;
  void AddAcceptedRequestOrSnoowballMask(const std::string& mask) override;
  void ClearAllowedResendingMasks() override;
  void AddAllowedEventResendingMask(const std::string& mask) override;
  void AddAllowedRequestOrSnowballResendingMask(const std::string& mask) override;
  void ResendTo(const std::string& fullPath, const endpoint_descr& target, SessionSelector sessions) override;
  void ResendEventsTo(const std::string& mask, const endpoint_descr& target, SessionSelector sessions) override;
  void ResendRequestsTo(const std::string& mask, const endpoint_descr& target, SessionSelector sessions) override;
  void ResendSnowwballsTo(const std::string& mask, const endpoint_descr& target, SessionSelector sessions) override;
  void ResendRequestsOrSnowwballsTo(const std::string& mask, const endpoint_descr& target,
                                    SessionSelector sessions) override;
  DWORD AskToResendToMe(const std::string& fullPath, const endpoint_descr& peer, DWORD peerSession) override;
  void AskToResendEventsToMe(const std::string& mask, const endpoint_descr& peer, DWORD peerSession) override;
  void AskToResendRequestsOrSnowballsToMe(const std::string& mask, const endpoint_descr& peer,
                                          DWORD peerSession) override;
  void BroadcastEndPointInitializedEvent() override;
  void BroadcastEvent(const std::string& path, const ConstDataHolder& data, const RoutingParameters& params) override;
  void BroadcastEvent(const endpoint_descr& target, DWORD session, const std::string& path, const ConstDataHolder& data,
                      const RoutingParameters& params) override;
  bool SendRequest(const std::string& path, const ConstDataHolder& input, MutableDataHolder& answer,
                   MutableDataHolder& error, const RoutingParameters& params) override;
  bool SendRequest(const endpoint_descr& target, DWORD session, const std::string& path, const ConstDataHolder& input,
                   MutableDataHolder& answer, MutableDataHolder& error, const RoutingParameters& params) override;
  void SendSnowball(const std::string& path, const ConstDataHolder& input, MutableDataHolder& answer,
                    MutableDataHolder& error, const RoutingParameters& params) override;
  void SendSnowball(const endpoint_descr& target, DWORD session, const std::string& path, const ConstDataHolder& input,
                    MutableDataHolder& answer, MutableDataHolder& error, const RoutingParameters& params) override;
  bool IsConnectedTo(const std::wstring& endpointId) override;
  kvn::threading::universal_timeout GetRpcCallTimeout() override;
  void SetRpcCallTimeout(kvn::threading::universal_timeout timeout) override;

  // Members the server side uses.
  bool IsEventAccepted(const std::string& path);
  bool IsRequestOrSnowballAccepted(const std::string& path);
  // The trust callback; any exception (an empty callback's too) is logged and counts
  // as an untrusted process.
  bool IsTrustedProcess(DWORD processId) noexcept;
  static full_endpoint_descr FullEndpointDescrFromEndpointId(const std::wstring& endpointId);
  const full_endpoint_descr& GetFullEndpointDescr() const { return fullDescr_; }
  std::uint32_t GetSessionId() const { return sessionId_; }
  RpcEndpointFlags GetFlags() const { return flags_; }
  const std::shared_ptr<bool>& GetAliveFlag() const { return aliveFlag_; }

  // Registers the "ncalrpc" endpoint of `fullDescr`: returns when it is this process's
  // (now or before); after 11 refused tries over about 5 s (another process holds the
  // name) error 1740; any other status at once.
  static void RegisterServerEndpoint(const full_endpoint_descr& fullDescr);

  // The level-0 line of an operation: `function` "(this=" the quoted connection
  // string, then ",<argument>" each (strings quoted with Quoted) and ")".
  void LogOperation(const char* function, std::initializer_list<std::string> arguments = {}) const;
  // A level-7 line at the endpoint's location: `function` "(" the connection string
  // "): " and the text.
  void LogError(const char* function, const std::string& text) const;
  static std::string Quoted(const std::string& text);
  static std::string Quoted(const std::wstring& text);

 private:
  void OnPeerInitialized(const std::wstring& endpointId);
  void OnPeerDisconnected(const std::wstring& endpointId);
  void DropSecureContext(const full_endpoint_descr& peer);
  std::shared_ptr<SecureContextWrapper> FindSecureContext(const full_endpoint_descr& peer);

  std::uint32_t sessionId_ = 0;
  endpoint_descr descr_;
  full_endpoint_descr fullDescr_;
  std::int32_t trustLevel_;
  std::int32_t requestHandlerValue_;
  TrustCallback trustCallback_;
  NotificationCallback notificationCallback_;
  kvn::threading::recursive_shared_mutex masksLock_;
  std::vector<PathMaskEntry> acceptedEventMasks_;
  std::vector<PathMaskEntry> acceptedRequestOrSnowballMasks_;
  bool resendingMasksSet_ = false;
  std::vector<PathMaskEntry> allowedEventResendingMasks_;
  std::vector<PathMaskEntry> allowedRequestOrSnowballResendingMasks_;
  kvn::threading::recursive_shared_mutex resendersLock_;
  std::map<notification_type, std::map<std::string, Resender>> resenders_;
  std::shared_ptr<kvn::tasklib::task_queue_ifc> taskQueue_;
  kvn::threading::critical_section secureContextsLock_;
  std::map<std::wstring, std::shared_ptr<SecureContextWrapper>> secureContexts_;
  kvn::threading::critical_section confirmedCookiesLock_;
  std::atomic<std::uint32_t> cookieCounter_{0};
  std::map<std::uint32_t, std::uint32_t> confirmedCookies_;
  std::shared_ptr<ServerSecureContextManager> serverContextManager_;  // replaced atomically
  std::shared_ptr<bool> aliveFlag_;
  std::shared_ptr<kvn::tasklib::task_container> taskContainer_;
  RpcEndpointFlags flags_;
  SRWLOCK customAsJsonLock_ = SRWLOCK_INIT;
  std::set<std::wstring> customAsJsonPeers_;
  kvn::threading::critical_section askedPeersLock_;
  std::map<std::wstring, std::vector<std::string>> askedPeers_;
  kvn::tasklib::registrations registrations_;
  kvn::threading::critical_section rpcCallTimeoutLock_;
  kvn::threading::universal_timeout rpcCallTimeout_{0x7FFFFFFFFFFFFFFF};
};

}  // namespace kvn::event_routing::rpc::impl
