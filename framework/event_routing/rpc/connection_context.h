// Secure contexts on both sides of a connection between two endpoints.
//
// Client side: `SecureContextWrapper` holds the context handles of one peer (one per
// protocol version 1, 3 and 5) and disconnects them (5, 3, 1) when it goes, waiting
// for the peer at most `disconnect_bound` for the three together; a handle whose
// disconnect fails or was not awaited is destroyed, which ends the association, and
// the peer runs its context down. Once the module closes, the disconnects of every
// wrapper that goes after share one such bound, so a program's exit waits no longer
// than that in all, however many of its peers are stopped.
// Server side: every accepted secure context is a `ConnectionContextData`, one per
// client endpoint; its address is the context handle the client keeps. The endpoint's
// `ServerSecureContextManager` counts the handles issued to each client endpoint and
// raises "event_routing.rpc.endpoint.connected" when the first one is issued and
// "event_routing.rpc.endpoint.disconnected" when the last one is closed.
// Lock order: the manager's lock before the module's connection-context registry lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "framework/core/critical_section.h"
#include "framework/event_routing/routing_parameters.h"
#include "framework/event_routing/rpc/endpoint_descr.h"
#include "framework/event_routing/rpc/rpc_interfaces.h"

namespace kvn::event_routing::rpc::impl {

class RpcEndpoint;

// How long the disconnects of one wrapper's handles (or of a handshake's handle) may
// wait for the peer, together.
inline constexpr std::chrono::milliseconds disconnect_bound{5000};
// Starts the shared bound of the module's close (only the first call counts): from
// now on every disconnect ends by `disconnect_bound` from now.
void BeginClosingDisconnects() noexcept;
// Forgets that bound (a module made anew).
void EndClosingDisconnects() noexcept;

class SecureContextWrapper {
 public:
  SecureContextWrapper(void* c1, void* c3, void* c5) noexcept : context1(c1), context3(c3), context5(c5) {}
  ~SecureContextWrapper();
  SecureContextWrapper(const SecureContextWrapper&) = delete;
  SecureContextWrapper& operator=(const SecureContextWrapper&) = delete;

  void* context1;  // never null in a wrapper that exists
  void* context3;  // null when the version-3 handshake failed
  void* context5;  // null when the version-5 handshake failed
};

// A context handle received during a handshake: disconnected on every way out unless
// released.
class PendingContext {
 public:
  PendingContext(SecureContextIfc ifc, void* context) noexcept : ifc_(ifc), context_(context) {}
  ~PendingContext() { Disconnect(); }
  PendingContext(const PendingContext&) = delete;
  PendingContext& operator=(const PendingContext&) = delete;
  void Disconnect() noexcept;
  void* Release() noexcept {
    void* c = context_;
    context_ = nullptr;
    return c;
  }

 private:
  SecureContextIfc ifc_;
  void* context_;
};

class ConnectionContextData {
 public:
  ConnectionContextData(std::shared_ptr<bool> alive, std::weak_ptr<RpcEndpoint> owner, std::uint32_t pid,
                        std::uint64_t sequence)
      : aliveFlag(std::move(alive)), endpoint(std::move(owner)), processId(pid), id(sequence) {}

  // The snowball entry: the endpoint's OnRpcSnowball, or 0x80004005 with empty
  // outputs when the endpoint is gone.
  LONG CallSnowball(const char* path, const char* typeName, const std::uint8_t* data, ULONG length,
                    const char* outType, const std::uint8_t* outData, ULONG outLength, char** newOutType,
                    std::uint8_t** newOutData, ULONG* newOutLength, const char* errorType,
                    const std::uint8_t* errorData, ULONG errorLength, char** newErrorType,
                    std::uint8_t** newErrorData, ULONG* newErrorLength, const std::uint8_t* params,
                    ULONG paramsLength);

  std::shared_ptr<bool> aliveFlag;
  std::weak_ptr<RpcEndpoint> endpoint;
  std::uint32_t processId;
  std::uint64_t id;
};

class ServerSecureContextManager {
 public:
  ServerSecureContextManager(std::weak_ptr<RpcEndpoint> owner, std::shared_ptr<bool> alive)
      : endpoint_(std::move(owner)), aliveFlag_(std::move(alive)) {}

  // The context handle of a new secure context of the client endpoint `peer`.
  ConnectionContextData* GetOrCreateConnectionContext(const full_endpoint_descr& peer, std::uint32_t processId);
  // One handle of the context closed; true when it was the last.
  bool ReleaseConnectionContext(const std::shared_ptr<ConnectionContextData>& context);
  RoutingParameters MakeConnectionRoutingParameters(std::uint32_t processId);
  // Whether the client endpoint with the peer's string binding holds a context.
  bool FindConnection(const full_endpoint_descr& peer);
  // The endpoint id of the client endpoint a context was issued to (empty when the
  // context is no longer listed).
  std::wstring PeerEndpointIdOf(const ConnectionContextData* context);
  // The handles issued to that client endpoint and not closed yet (0: none).
  std::uint64_t ReferencesOf(const std::wstring& stringBinding);

 private:
  struct ConnectionEntry {
    std::shared_ptr<ConnectionContextData> context;
    full_endpoint_descr peer;
    std::uint64_t references = 0;
  };
  std::weak_ptr<RpcEndpoint> endpoint_;
  std::shared_ptr<bool> aliveFlag_;
  kvn::threading::critical_section lock_;
  std::vector<ConnectionEntry> connections_;
};

}  // namespace kvn::event_routing::rpc::impl
