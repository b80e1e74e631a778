/*
 * Keeps the process's main endpoint behind one lock and links the module singleton to the free
 * functions that reach it. Callers go through `AcquireRpcModule`, which throws once the module is
 * unloaded. A default-built `GenericEventSender` takes the endpoint pointer once, so a later
 * `SetRpcEndpoint` does not redirect it.
 */
#include "framework/event_routing/rpc/rpc_module.h"

#include "framework/core/exceptions.h"
#include "framework/core/module_lifetime.h"

namespace kvn::event_routing::rpc {

std::shared_ptr<IRpcEndpoint> impl::ThisModule::GetRpcEndpoint() {
  std::lock_guard<std::mutex> hold(lock_);
  return mainEndpoint_;
}

void impl::ThisModule::SetRpcEndpoint(std::shared_ptr<IRpcEndpoint> endpoint) {
  std::lock_guard<std::mutex> hold(lock_);
  // After the swap the parameter holds the previous endpoint, which is released only after `hold`
  // has unlocked, so an endpoint's destructor never runs under `lock_`.
  mainEndpoint_.swap(endpoint);
}

namespace detail {
namespace {
using ModuleWrapper = kvn::mi::ModuleWrapper<impl::ThisModule, IModule, &GetModuleLifetimeObject, 0, 201010>;
}  // namespace

std::shared_ptr<IModule> CreateRpcModule() { return ModuleWrapper::instance(); }

std::shared_ptr<kvn::mi::IModuleLifetime> GetModuleLifetimeObject() { return kvn::mi::GetModuleLifetimeLib(); }
}  // namespace detail

std::shared_ptr<IModule> AcquireRpcModule() {
  ModuleInterface handle;
  return handle.GetRequiredModule("Event routing RPC module already unloaded.", [](IModule& module) {
    kvn::CheckInterfaceVersion(module, IModule::interface_version);
  });
}

void SetRpcEndpoint(std::shared_ptr<IRpcEndpoint> endpoint) {
  // The cast is empty for another implementation of `IModule`; the endpoint is then dropped
  // silently.
  auto module = std::dynamic_pointer_cast<impl::ThisModule>(AcquireRpcModule());
  if (module) module->SetRpcEndpoint(std::move(endpoint));
}

GenericEventSender::GenericEventSender() : rpcEndpoint_(AcquireRpcModule()->GetRpcEndpoint()) {
  if (!rpcEndpoint_) throw kvn::exceptions::error("kvn::event_routing::rpc::GenericEventSender: rpcEndpoint is NULL.");
}

void GenericEventSender::BroadcastData(const std::string& path,
                                       const std::shared_ptr<kvn::serialization::IDataHolder>& data) {
  rpcEndpoint_->BroadcastEvent(path, data, RoutingParameters());
}

}  // namespace kvn::event_routing::rpc
