// The message an RPC runtime thread is delivering right now for a peer that holds a
// secure context with this process. The receive path opens a scope around the local
// routing of each request it delivers; handlers that may act only for a peer (the
// debugging requests of monitoring tools) ask for it, so that a request routed
// inside the process with the same routing parameters written by hand does nothing,
// and they learn the connection's peer as the handshake established it.
#pragma once

#include <string>

#include "platform/base/win_types.h"

namespace kvn::event_routing::rpc::impl {

struct InboundCall {
  std::string path;                         // the path of the message being delivered
  std::wstring receiverConnectionString;    // the local endpoint that accepted it
  std::wstring peerEndpointId;              // the connection's peer (from the handshake)
  DWORD peerProcessId = 0;
};

class InboundCallScope {
 public:
  explicit InboundCallScope(const InboundCall& call) noexcept;
  ~InboundCallScope();
  InboundCallScope(const InboundCallScope&) = delete;
  InboundCallScope& operator=(const InboundCallScope&) = delete;

 private:
  const InboundCall* previous_;
};

// The innermost scope open on this thread, or null.
const InboundCall* CurrentInboundCall() noexcept;

}  // namespace kvn::event_routing::rpc::impl
