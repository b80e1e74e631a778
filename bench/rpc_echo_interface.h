// The echo interface the RPC benches call on a server process of their own:
// procedure 0, long Echo([in, size_is(n)] byte* data, ULONG n,
//                        [out, size_is(, *out_n)] byte** out, [in, out] ULONG* out_n).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_stub.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"
#include "platform/system/heap.h"

namespace kvn::bench {

constexpr RPC_SYNTAX_IDENTIFIER echo_id = {
    {0x5d1e0a44, 0x1b7c, 0x4e0f, {0x8a, 0x21, 0x64, 0x0c, 0x9e, 0x33, 0x70, 0x15}}, {1, 0}};
inline RPC_CLIENT_INTERFACE echo_client = {sizeof(RPC_CLIENT_INTERFACE), echo_id, {}, nullptr, 0, nullptr, 0, nullptr, 0};

inline void echo_stub(kvn::platform::rpc::server_call& call) {
  const std::uint8_t* data = nullptr;
  ULONG n = 0;
  call.in().get_bytes(data, n);
  if (!call.in().finish()) return;
  call.out().put_bytes(data, n);
  call.out().put_long(0);
}
inline const RPC_SERVER_STUB echo_stubs[] = {&echo_stub};
inline const RPC_DISPATCH_TABLE echo_table = {1, echo_stubs, 0};
inline int echo_epv = 0;
inline RPC_SERVER_INTERFACE echo_server = {sizeof(RPC_SERVER_INTERFACE), echo_id, {}, &echo_table, 0, nullptr,
                                           &echo_epv, nullptr, 0};

// Serves the echo interface at the local endpoint `endpoint` (in the server process).
inline RPC_STATUS serve_echo(const wchar_t* endpoint) {
  RPC_STATUS status =
      RpcServerUseProtseqEpW(const_cast<wchar_t*>(L"ncalrpc"), 10, const_cast<wchar_t*>(endpoint), nullptr);
  if (status == RPC_S_OK)
    status = RpcServerRegisterIf2(&echo_server, nullptr, nullptr, RPC_IF_AUTOLISTEN, 1234, 0xFFFFFFFF, nullptr);
  return status;
}

// One echo call of `payload`: true when the same number of bytes came back.
inline bool call_echo(RPC_BINDING_HANDLE binding, const std::vector<std::uint8_t>& payload) {
  kvn::platform::rpc::client_call call(binding, &echo_client, 0);
  call.in().put_bytes(payload.empty() ? reinterpret_cast<const std::uint8_t*>("") : payload.data(),
                      static_cast<ULONG>(payload.size()));
  if (call.invoke() != RPC_S_OK) return false;
  std::uint8_t* out = nullptr;
  ULONG out_n = 0;
  LONG result = 0;
  call.out().get_out_bytes(&out, &out_n);
  call.out().get_long(result);
  const bool whole = call.finish() == RPC_S_OK && out_n == payload.size();
  HeapFree(GetProcessHeap(), 0, out);
  return whole;
}

// The same call started asynchronously, its completion given to `event` (a manual-reset
// event, reset here) and waited for, then completed: the runtime's asynchronous path
// (the request written by the caller, the reply read by the connection's reader thread).
inline bool call_echo_async(RPC_BINDING_HANDLE binding, const std::vector<std::uint8_t>& payload, HANDLE event) {
  RPC_ASYNC_STATE state{};
  if (RpcAsyncInitializeHandle(&state, sizeof state) != RPC_S_OK) return false;
  state.NotificationType = RpcNotificationTypeEvent;
  state.u.hEvent = event;
  ResetEvent(event);
  const auto size = static_cast<ULONG>(payload.size());
  {
    kvn::platform::rpc::client_call call(binding, &echo_client, 0);
    call.in().put_bytes(payload.empty() ? reinterpret_cast<const std::uint8_t*>("") : payload.data(), size);
    const RPC_STATUS started = call.start_async(&state, [size](kvn::platform::rpc::arg_reader& out, void* reply) {
      std::uint8_t* bytes = nullptr;
      ULONG n = 0;
      LONG result = 0;
      out.get_out_bytes(&bytes, &n);
      out.get_long(result);
      HeapFree(GetProcessHeap(), 0, bytes);
      *static_cast<LONG*>(reply) = result;
      if (!out.finish()) return out.status();
      return n == size ? RPC_S_OK : RPC_X_BAD_STUB_DATA;
    });
    if (started != RPC_S_OK) return false;
  }
  // The runtime completes the call by the binding's call limit at the latest.
  if (WaitForSingleObject(event, 60000) != WAIT_OBJECT_0) return false;
  LONG reply = 0;
  return RpcAsyncCompleteCall(&state, &reply) == RPC_S_OK;
}

}  // namespace kvn::bench
