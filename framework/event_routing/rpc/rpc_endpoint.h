// One named local RPC endpoint of event routing in this process (made only by the
// RPC module). Construction registers its "ncalrpc" name (retrying while another
// process holds it), enters it in the endpoint mapper, registers its own event
// handlers and announces it with the ad-hoc event "event_routing.rpc.endpoint.created".
//
// Peers reach each other after the trust handshake (secure contexts, one per protocol
// version 1, 3 and 5, cached per peer); the server side keeps one connection context
// per client endpoint (connection_context.h). Events, requests and snowballs go out
// through rpc_endpoint_send.cpp and come in through the server routines and the
// receive path (receive.h); resend subscriptions live in rpc_endpoint_resend.cpp.
// No lock of the endpoint is held across an RPC call: a handshake makes nested calls
// in both directions.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/core/critical_section.h"
#include "framework/core/recursive_shared_mutex.h"
#include "framework/event_routing/rpc/event_send_completion.h"
#include "framework/event_routing/rpc/path_mask.h"
#include "framework/event_routing/rpc/registration.h"
#include "framework/event_routing/rpc/rpc_endpoint_ifc.h"
#include <initializer_list>
#include "framework/tasklib/keep_registered.h"
#include "platform/sync/sync_srwlock.h"

namespace kvn::tasklib {
class task_queue_ifc;
class task_container;
}  // namespace kvn::tasklib

namespace kvn::event_routing::rpc::impl {

class RpcEndpoint;
class SecureContextWrapper;        // the client secure contexts to one peer
class ServerSecureContextManager;  // the connection contexts this endpoint accepted
class ConnectionContextData;

// The connection a resend target asked through (all empty for targets the owner named).
struct ConnectionCopy {
  std::shared_ptr<bool> aliveFlag;
  std::weak_ptr<RpcEndpoint> endpoint;
  std::uint32_t processId = 0;
  std::uint64_t id = 0;
  bool SameConnection(const ConnectionCopy& other) const;
};

// One target of a resender.
struct ResenderData {
  endpoint_descr peer;
  SessionSelector sessions;
  ConnectionCopy connection;
  std::wstring peerFullName;
};

// One resend subscription kind and mask: the local handler and its targets.
struct Resender {
  std::shared_ptr<kvn::tasklib::keep_registered> registration;
  std::vector<std::shared_ptr<ResenderData>> targets;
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
  void* CreateSecureContextCommonImpl(DWORD processId, const wchar_t* clientEndpointId, ULONG cookie);
  // A confirmation of a handshake cookie by the process `processId`: taken only for a
  // cookie a handshake of this endpoint is waiting for, only from the process that
  // handshake's connection leads to, and only once.
  void ConfirmSecureContextImpl(ULONG cookie, DWORD processId);
  std::shared_ptr<ServerSecureContextManager> GetServerSecureContextManager();
  void OnConnectionContextClosed(const std::shared_ptr<ConnectionContextData>& context);
  void UnregisterResendToByConnectionContext(const ConnectionContextData& context);
  std::vector<Resender> RemoveEmptyResenders();
  DWORD AskForResendingServerImpl(ConnectionContextData* connection, const char* fullPath, const wchar_t* peerName,
                                  DWORD peerKind, DWORD peerSession);
  LONG OnRpcEvent(const char* path, const char* typeName, const std::uint8_t* data, ULONG length,
                  const std::uint8_t* params, ULONG paramsLength);
  LONG OnRpcRequest(const char* path, const char* typeName, const std::uint8_t* data, ULONG length, char** outType,
                    std::uint8_t** outData, ULONG* outLength, char** errorType, std::uint8_t** errorData,
                    ULONG* errorLength, const std::uint8_t* params, ULONG paramsLength);
  LONG OnRpcSnowball(const char* path, const char* typeName, const std::uint8_t* data, ULONG length,
                     const char* outType, const std::uint8_t* outData, ULONG outLength, char** newOutType,
                     std::uint8_t** newOutData, ULONG* newOutLength, const char* errorType,
                     const std::uint8_t* errorData, ULONG errorLength, char** newErrorType,
                     std::uint8_t** newErrorData, ULONG* newErrorLength, const std::uint8_t* params,
                     ULONG paramsLength);
  // Client half of the handshake.
  std::shared_ptr<SecureContextWrapper> GetSecureContext(const full_endpoint_descr& peer);
  std::shared_ptr<SecureContextWrapper> FindSecureContext(const full_endpoint_descr& peer);
  void DropSecureContext(const full_endpoint_descr& peer);
  // Whether the peer asked for custom data in JSON form.
  bool NeedsCustomDataAsJson(const ConstDataHolder& data, const full_endpoint_descr& target);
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
  struct PendingCookie {
    DWORD serverProcess = 0;  // the process the handshake's connection leads to
    DWORD confirmedBy = 0;    // 0 until confirmed
  };

  void OnPeerInitialized(const std::wstring& endpointId);
  void OnPeerDisconnected(const std::wstring& endpointId);
  std::shared_ptr<SecureContextWrapper> CreateSecureContextWrapper(const full_endpoint_descr& peer);
  void* CreateCallContext(int version, const full_endpoint_descr& peer);
  DWORD TakeConfirmedProcessId(ULONG cookie);
  void RequireDataAsJson(const std::shared_ptr<SecureContextWrapper>& context, const std::wstring& peerId);
  DWORD AskForResending(const std::shared_ptr<SecureContextWrapper>& context, const std::wstring& peerId,
                        const std::string& fullPath);
  DWORD AskToResendEventsToMeImpl(const std::string& fullPath, const endpoint_descr& peer, DWORD peerSession);

  // Receiving.
  void DeliverRpcEvent(const std::string& path, const ConstDataHolder& data, RoutingParameters& params,
                       const std::shared_ptr<kvn::tasklib::keep_registered>& cookie);
  bool DeliverRpcRequest(const std::string& path, const ConstDataHolder& data, MutableDataHolder& answer,
                         MutableDataHolder& error, RoutingParameters& params);
  void DeliverRpcSnowball(const std::string& path, const ConstDataHolder& data, MutableDataHolder& answer,
                          MutableDataHolder& error, RoutingParameters& params);
  void StampReceiverParameters(RoutingParameters& params) const;

  // Sending.
 public:
  bool IsSendAllowed(const RoutingParameters& params, const full_endpoint_descr& target) const;
  std::vector<std::uint8_t> MakeSendParameters(RoutingParameters& sendParams) const;
  void ResendEvent(const std::string& mask, const std::string& path, const ConstDataHolder& data,
                   const RoutingParameters& params, RoutingParameters& sendParams);
  bool ResendRequest(const std::string& mask, const std::string& path, const ConstDataHolder& input,
                     MutableDataHolder& answer, MutableDataHolder& error, const RoutingParameters& params,
                     RoutingParameters& sendParams);
  void ResendSnowball(const std::string& mask, const std::string& path, const ConstDataHolder& input,
                      MutableDataHolder& answer, MutableDataHolder& error, const RoutingParameters& params,
                      RoutingParameters& sendParams);
  std::vector<std::shared_ptr<ResenderData>> GetResenders(notification_type kind, const std::string& mask);
  std::vector<std::shared_ptr<ResenderData>> GetAllResenders(notification_type kind);
  // Sends one monitoring copy to `target` in session 0 as an asynchronous event and
  // waits for its outcome: 0 when the peer took it, else the code of the failure
  // (also when no secure context could be made). The copy's call has no time limit,
  // so its outcome is always known (a copy cancelled after the tool had it in full
  // could still be routed there): the wait ends with the tool's answer, the end of the
  // call's connection (the tool's end, or the runtime's send limit for a request that
  // is not taken) or the handshakes' limits, and with 1223 when the calling task is
  // cancelled. Writes no log line of its own: the copy's sender logs per channel.
  DWORD SendMonitoringCopy(const endpoint_descr& target, const std::string& path, const ConstDataHolder& data,
                           const RoutingParameters& params);

 private:
  void SendEventToResender(const ResenderData& resender, std::set<std::wstring>& reached, const std::string& path,
                           const ConstDataHolder& data, const RoutingParameters& params,
                           RoutingParameters& sendParams, std::vector<std::uint8_t>& cache, bool direct);
  void SendEvent(full_endpoint_descr target, const std::string& path, const ConstDataHolder& data,
                 const RoutingParameters& params, RoutingParameters& sendParams, std::vector<std::uint8_t>& cache,
                 bool direct);
  // The event for one target: the data in its JSON form when the target asked for
  // that (kvn::exceptions::error "could not convert data for {} to json" when it
  // can't be made), a fresh promise and the start sample.
  std::shared_ptr<QueuedEvent> MakeQueuedEvent(const full_endpoint_descr& target, const std::string& path,
                                               const ConstDataHolder& data, const std::vector<std::uint8_t>& cache,
                                               kvn::threading::universal_timeout timeout);
  void SendQueuedEvent(std::shared_ptr<QueuedEvent> event, bool retryAllowed);
  void ReportSentEvent(const QueuedEvent& event);
  bool SendRequestToResender(const ResenderData& resender, std::set<std::wstring>& reached, const std::string& path,
                             const ConstDataHolder& input, MutableDataHolder& answer, MutableDataHolder& error,
                             const RoutingParameters& params, RoutingParameters& sendParams,
                             std::vector<std::uint8_t>& cache, bool direct);
  void SendSnowballToResender(const ResenderData& resender, std::set<std::wstring>& reached, const std::string& path,
                              const ConstDataHolder& input, MutableDataHolder& answer, MutableDataHolder& error,
                              const RoutingParameters& params, RoutingParameters& sendParams,
                              std::vector<std::uint8_t>& cache, bool direct);
  bool SendRequestToEndpoint(const full_endpoint_descr& target, const std::string& path, const ConstDataHolder& input,
                             MutableDataHolder& answer, MutableDataHolder& error, const RoutingParameters& params,
                             RoutingParameters& sendParams, std::vector<std::uint8_t>& cache, bool direct);
  void SendSnowballToEndpoint(const full_endpoint_descr& target, const std::string& path,
                              const ConstDataHolder& input, MutableDataHolder& answer, MutableDataHolder& error,
                              const RoutingParameters& params, RoutingParameters& sendParams,
                              std::vector<std::uint8_t>& cache, bool direct);
  // One request (kind request) or snowball (kind snowball) to one endpoint; answers
  // whether the peer processed it (a snowball that went through always counts).
  bool CallOnEndpoint(notification_type kind, const full_endpoint_descr& target, const std::string& path,
                      const ConstDataHolder& input, MutableDataHolder& answer, MutableDataHolder& error,
                      const RoutingParameters& params, const std::vector<std::uint8_t>& cache);
  [[noreturn]] void ThrowSendFailure(const char* kind, const full_endpoint_descr& target, const std::string& path,
                                     const MutableDataHolder& error) const;
  kvn::threading::universal_timeout CallTimeoutOf(const RoutingParameters& params);

  // Resending.
  void AddResender(notification_type kind, const std::string& mask, const ConnectionCopy& connection,
                   const endpoint_descr& peer, const SessionSelector& sessions, const std::wstring& peerFullName);
  std::shared_ptr<kvn::tasklib::keep_registered> RegisterHandler(notification_type kind, const std::string& mask);
  bool IsEventResendingAllowed(const std::string& mask);
  bool IsRequestOrSnowballResendingAllowed(const std::string& mask);
  void AddOwnerTargets(std::initializer_list<notification_type> kinds, const std::string& mask,
                       const endpoint_descr& target, const SessionSelector& sessions);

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
  std::map<std::uint32_t, PendingCookie> confirmedCookies_;  // the handshakes waiting for a confirmation
  std::shared_ptr<ServerSecureContextManager> serverContextManager_;  // replaced atomically
  std::shared_ptr<bool> aliveFlag_;
  std::shared_ptr<kvn::tasklib::task_container> taskContainer_;
  RpcEndpointFlags flags_;
  SRWLOCK customAsJsonLock_ = SRWLOCK_INIT;
  std::set<std::wstring> customAsJsonPeers_;
  kvn::threading::critical_section askedPeersLock_;
  std::map<std::wstring, std::vector<std::string>> askedPeers_;
  kvn::tasklib::registrations registrations_;
  std::unique_ptr<EndpointMapperRegistrations::Listing> mapperListing_;  // made once in the constructor
  kvn::threading::critical_section rpcCallTimeoutLock_;
  kvn::threading::universal_timeout rpcCallTimeout_{0x7FFFFFFFFFFFFFFF};
};

}  // namespace kvn::event_routing::rpc::impl
