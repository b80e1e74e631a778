// Helpers of the RPC layer's tests: names of their own per test and process, and
// endpoints made through the module.
#pragma once

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "framework/event_routing/rpc/endpoint_descr.h"
#include "framework/event_routing/rpc/rpc_module.h"
#include "platform/rpc/rpc.h"

namespace kvn::event_routing::rpc::testing {

// Endpoint names stay taken by the process once used, so every test uses new ones.
inline std::wstring UniqueName(const std::wstring& base) {
  static std::atomic<int> counter{0};
  return base + L"-" + std::to_wstring(::getpid()) + L"-" + std::to_wstring(++counter);
}

inline std::shared_ptr<IRpcEndpoint> CreateTestEndpoint(const endpoint_descr& descr) {
  return AcquireRpcModule()->CreateEndpoint(descr, NoRpcEndpointFlags, 0, 0, [](DWORD) { return true; }, {});
}

// A client binding for the endpoint (freed with the holder).
struct Binding {
  explicit Binding(const std::wstring& stringBinding) {
    RpcBindingFromStringBindingW(const_cast<wchar_t*>(stringBinding.c_str()), &handle);
  }
  ~Binding() {
    if (handle != nullptr) RpcBindingFree(&handle);
  }
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;
  RPC_BINDING_HANDLE handle = nullptr;
};

}  // namespace kvn::event_routing::rpc::testing
