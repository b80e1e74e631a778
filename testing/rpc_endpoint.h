// Enters an endpoint in the machine's endpoint map as a server does, for tests of the map
// and of the records it keeps in the machine's rpc/ folder.
#pragma once

#include <string>
#include <vector>

#include "platform/rpc/rpc.h"

namespace kvn::testing {

// Enters the local (ncalrpc) endpoint `endpoint` of the interface `spec`: the process's
// record is written to the machine's rpc/ folder, and removed at exit. RPC_S_OK, or the
// error of the step that failed.
inline RPC_STATUS register_local_endpoint(RPC_SERVER_INTERFACE* spec, const std::wstring& endpoint) {
  RPC_WSTR text = nullptr;
  if (RpcStringBindingComposeW(nullptr, const_cast<wchar_t*>(L"ncalrpc"), nullptr,
                               const_cast<wchar_t*>(endpoint.c_str()), nullptr, &text) != RPC_S_OK)
    return RPC_S_INVALID_ARG;
  RPC_BINDING_HANDLE binding = nullptr;
  const RPC_STATUS made = RpcBindingFromStringBindingW(text, &binding);
  RpcStringFreeW(&text);
  if (made != RPC_S_OK) return made;
  std::vector<unsigned char> storage(sizeof(RPC_BINDING_VECTOR));
  auto* vector = reinterpret_cast<RPC_BINDING_VECTOR*>(storage.data());
  vector->Count = 1;
  vector->BindingH[0] = binding;
  const RPC_STATUS registered = RpcEpRegisterW(spec, vector, nullptr, nullptr);
  RpcBindingFree(&binding);
  return registered;
}

}  // namespace kvn::testing
