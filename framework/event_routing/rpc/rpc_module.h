// The event-routing RPC module as the rest of the framework sees it: the module
// interface (version 10) that hands out the process's main RPC endpoint, the
// endpoint's event broadcast, and `GenericEventSender`, which sends typed events
// to the other processes of the product through that endpoint.
//
// This build has no RPC transport: the module never creates an endpoint, so
// `GetRpcEndpoint` answers null until one is installed with `SetRpcEndpoint`
// (which tests use to stand in for a transport).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "framework/core/module_exportable.h"
#include "framework/core/module_interface.h"
#include "framework/event_routing/request.h"
#include "framework/event_routing/routing_parameters.h"
#include "framework/serialization/data.h"
#include "framework/serialization/data_access.h"
#include "framework/serialization/type_name.h"
#include "framework/serialization/type_registration.h"

namespace kvn::event_routing::rpc {

// The part of an RPC endpoint the framework uses here (interface version 13).
class IRpcEndpoint : public kvn::InterfaceBase {
 public:
  static constexpr int interface_version = 13;
  int GetInterfaceVersion() const noexcept override { return interface_version; }
  // Sends the event to the other processes of the product.
  virtual void BroadcastEvent(const std::string& path, const std::shared_ptr<kvn::serialization::IDataHolder>& data,
                              const RoutingParameters& params) = 0;
};

class IModule : public kvn::ModuleInterfaceBase {
 public:
  static constexpr int interface_version = 10;
  int GetInterfaceVersion() const noexcept override { return interface_version; }
  // The process's main endpoint; null when the process has none.
  virtual std::shared_ptr<IRpcEndpoint> GetRpcEndpoint() = 0;
};

namespace detail {
struct LibraryDescriptor {
  static constexpr const char* library_name() noexcept { return "event_routing_rpc.dll"; }
  static void load_library() {}
};
// The module of the envelope wrapper singleton (longevity 201010), created on first use.
std::shared_ptr<IModule> CreateRpcModule();
std::shared_ptr<kvn::mi::IModuleLifetime> GetModuleLifetimeObject();
}  // namespace detail

using ModuleInterface = kvn::mi::ModuleInterface<IModule, &detail::CreateRpcModule, &detail::GetModuleLifetimeObject,
                                                 detail::LibraryDescriptor>;

// The module, its interface version checked on the first acquisition
// (kvn::WrongIfcVersion); kvn::exceptions::error once it is gone.
std::shared_ptr<IModule> AcquireRpcModule();

// Installs (or, with null, removes) the main endpoint that GetRpcEndpoint hands out.
void SetRpcEndpoint(std::shared_ptr<IRpcEndpoint> endpoint);

namespace impl {
class ThisModule final : public IModule {
 public:
  std::shared_ptr<IRpcEndpoint> GetRpcEndpoint() override;
  void SetRpcEndpoint(std::shared_ptr<IRpcEndpoint> endpoint);

 private:
  std::mutex lock_;
  std::shared_ptr<IRpcEndpoint> mainEndpoint_;
};
}  // namespace impl

// Sends typed events through the RPC module's main endpoint.
class GenericEventSender {
 public:
  // Throws kvn::exceptions::error "kvn::event_routing::rpc::GenericEventSender:
  // rpcEndpoint is NULL." when the process has no endpoint.
  GenericEventSender();

  // Registers T once per process, puts `value` into a new holder of T
  // (data_type_not_registered "Event" when none can be made) and broadcasts it
  // with empty routing parameters.
  template <typename T>
  void BroadcastEvent(const std::string& path, const T& value) {
    kvn::serialization::RegisterTypeForProcess<T, 1>();
    std::shared_ptr<kvn::serialization::IDataHolder> holder;
    T* data = kvn::serialization::MakeDataValue<T>(holder);
    const RoutingParameters params;
    if (data == nullptr) throw data_type_not_registered("Event", path, params, kvn::serialization::GetTypeName<T>());
    *data = value;
    rpcEndpoint_->BroadcastEvent(path, holder, params);
  }

  // Broadcasts an existing holder (such as a "wstring" data object) with empty
  // routing parameters.
  void BroadcastData(const std::string& path, const std::shared_ptr<kvn::serialization::IDataHolder>& data);

 private:
  std::shared_ptr<IRpcEndpoint> rpcEndpoint_;
};

}  // namespace kvn::event_routing::rpc
