// The caller's half of the request and snowball procedures: data to RPC triples, the
// guarded client call through a secure context (asynchronous version 5 with a time
// limit, else synchronous version 1 / 3) and the results back into typed data or
// exceptions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/universal_timeout.h"
#include "framework/event_routing/request_router.h"
#include "framework/event_routing/rpc/rpc_interfaces.h"

namespace kvn::tasklib {
class task_container;
}

namespace kvn::event_routing::rpc {

namespace impl {
class SecureContextWrapper;
}

// ToBytePtr (adhoc.h) checks every outgoing buffer.

// Makes the client call of a request or snowball through one secure context. With a
// version-5 context the call is asynchronous and bounded by `timeout`: after the limit
// the call is cancelled and its completion waited for before the call returns (so no
// late reply is written into the caller's locations), and the result is 1460. Without
// it the synchronous version-1 (requests) / version-3 (snowballs) procedure is called,
// bounded by the runtime's call limit. A failure of the runtime is raised as an RPC
// exception for the caller's guard.
struct RpcCallBinding {
  std::shared_ptr<impl::SecureContextWrapper> context;
  std::shared_ptr<kvn::tasklib::task_container> container;
  kvn::threading::universal_timeout timeout{0x7FFFFFFFFFFFFFFF};

  DWORD Request(const std::string& path, const wire_data& data, wire_out_data* out, wire_out_data* error,
                const wire_data& params) const;
  DWORD Snowball(const std::string& path, const wire_data& data, const wire_data& currentOut, wire_out_data* newOut,
                 const wire_data& currentError, wire_out_data* newError, const wire_data& params) const;
};

// True when the peer processed the request; false when not (or when the input is not
// serializable and nothing was sent). Throws remote_exception_data_exception (E_FAIL),
// send_timed_out (1460), kvn::exceptions::error (other failures), rpc_call_failed.
bool SendRequestByRpc(const std::wstring& targetName, const std::string& path, const DataHolderPtr& input,
                      MutableDataHolderPtr& answer, MutableDataHolderPtr& error,
                      const std::vector<std::uint8_t>& params, const RpcCallBinding& binding);
void SendSnowballByRpc(const std::wstring& targetName, const std::string& path, const DataHolderPtr& input,
                       MutableDataHolderPtr& answer, MutableDataHolderPtr& error,
                       const std::vector<std::uint8_t>& params, const RpcCallBinding& binding);

}  // namespace kvn::event_routing::rpc
