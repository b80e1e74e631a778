// The event-routing RPC module as the rest of the framework sees it: the module
// interface (version 10) through which a process creates, finds and reaches named RPC
// endpoints of the product on this machine, and `GenericEventSender`, which sends
// typed events through the process's main endpoint.
//
// Nothing creates an endpoint until `Initialize` (the main endpoint) or
// `CreateEndpoint` is called; `GetRpcEndpoint` is empty before `Initialize`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "framework/core/module_exportable.h"
#include "framework/core/module_interface.h"
#include "framework/event_routing/request.h"
#include "framework/event_routing/routing_parameters.h"
#include "framework/event_routing/rpc/endpoint_descr.h"
#include "framework/event_routing/rpc/rpc_endpoint_ifc.h"
#include "framework/serialization/data.h"
#include "framework/serialization/data_access.h"
#include "framework/serialization/type_name.h"
#include "framework/serialization/type_registration.h"

namespace kvn::event_routing::rpc {

class IModule : public kvn::ModuleInterfaceBase {
 public:
  static constexpr int interface_version = 10;
  int GetInterfaceVersion() const noexcept override { return interface_version; }

  // Creates the main endpoint, which accepts every event, request and snowball path.
  // Throws module_already_initialized the second time (also after Close).
  virtual void Initialize(const endpoint_descr& descr, RpcEndpointFlags flags, int trustLevel,
                          TrustCallback trustCallback, NotificationCallback notificationCallback) = 0;
  // Stops every server routine for good, unregisters the interfaces and shuts every
  // endpoint down (waiting up to `waitLimit` for each one's tasks).
  virtual void Close(kvn::threading::universal_timeout waitLimit) = 0;
  // The main endpoint; empty before Initialize.
  virtual std::shared_ptr<IRpcEndpoint> GetRpcEndpoint() = 0;
  virtual std::shared_ptr<IRpcEndpoint> CreateEndpoint(const endpoint_descr& descr, RpcEndpointFlags flags,
                                                       int trustLevel, int requestHandlerValue,
                                                       TrustCallback trustCallback,
                                                       NotificationCallback notificationCallback) = 0;
  // A local endpoint of the description (or of its name without the object UUID).
  virtual std::shared_ptr<IRpcEndpoint> FindEndpoint(const endpoint_descr& descr) = 0;
  // Sends the event to every endpoint the endpoint mapper lists, this process's too.
  virtual void BroadcastAdHocEvent(const std::string& path,
                                   const std::shared_ptr<kvn::serialization::IDataHolder>& data,
                                   const RoutingParameters& params) = 0;
  virtual std::uint32_t GetSessionId() = 0;
  // Pings the endpoint; false with the runtime's status as the last error.
  virtual bool IsEndpointRunning(const endpoint_descr& descr, std::uint32_t session) = 0;
  virtual std::vector<full_endpoint_descr> EnumerateEndpoints() = 0;
};

namespace detail {
struct LibraryDescriptor {
  static constexpr const char* library_name() noexcept { return "event_routing_rpc.dll"; }
  static void load_library() {}
};
// The envelope held by the module wrapper singleton (longevity 201010).
std::shared_ptr<IModule> CreateRpcModule();
std::shared_ptr<kvn::mi::IModuleLifetime> GetModuleLifetimeObject();
}  // namespace detail

using ModuleInterface = kvn::mi::ModuleInterface<IModule, &detail::CreateRpcModule, &detail::GetModuleLifetimeObject,
                                                 detail::LibraryDescriptor>;

// The module, its interface version checked on the first acquisition
// (kvn::WrongIfcVersion); kvn::exceptions::error once it is gone.
std::shared_ptr<IModule> AcquireRpcModule();

// Sends typed events through an RPC endpoint: the module's main endpoint to its
// subscribers, or a given endpoint to one target endpoint in one session.
class GenericEventSender {
 public:
  // Throws kvn::exceptions::error "kvn::event_routing::rpc::GenericEventSender:
  // rpcEndpoint is NULL." when the process has no main endpoint.
  GenericEventSender();
  // The same error for an empty endpoint.
  GenericEventSender(std::shared_ptr<IRpcEndpoint> endpoint, endpoint_descr target, DWORD targetSession);

  // Registers T once per process, puts `value` into a new holder of T
  // (data_type_not_registered "Event" when none can be made) and broadcasts it
  // with empty routing parameters.
  template <typename T>
  void BroadcastEvent(const std::string& path, const T& value) {
    const RoutingParameters params;
    rpcEndpoint_->BroadcastEvent(path, MakeEventData(path, value, params, false), params);
  }

  // Sends the one-element tuple of `record` (its type registered once per process;
  // data_type_not_registered "Event" when no serializable object of it can be made)
  // to the target endpoint in the target session; without a target, to the
  // endpoint's subscribers. Errors of the send pass to the caller.
  template <typename Record>
  void SendTypedEvent(const std::string& path, const Record& record, const RoutingParameters& params) {
    auto holder = MakeEventData(path, std::tuple<Record>(record), params, true);
    if (hasTarget_)
      rpcEndpoint_->BroadcastEvent(target_, targetSession_, path, holder, params);
    else
      rpcEndpoint_->BroadcastEvent(path, holder, params);
  }

  // Broadcasts an existing holder (such as a "wstring" data object) with empty
  // routing parameters.
  void BroadcastData(const std::string& path, const std::shared_ptr<kvn::serialization::IDataHolder>& data);

 private:
  template <typename T>
  static std::shared_ptr<kvn::serialization::IDataHolder> MakeEventData(const std::string& path, const T& value,
                                                                        const RoutingParameters& params,
                                                                        bool serializableOnly) {
    kvn::serialization::RegisterTypeForProcess<T, 1>();
    std::shared_ptr<kvn::serialization::IDataHolder> holder;
    T* data = kvn::serialization::MakeDataValue<T>(holder);
    if (data == nullptr ||
        (serializableOnly && dynamic_cast<kvn::serialization::SerializableData<T>*>(holder->GetData()) == nullptr))
      throw data_type_not_registered("Event", path, params, kvn::serialization::GetTypeName<T>());
    *data = value;
    return holder;
  }

  std::shared_ptr<IRpcEndpoint> rpcEndpoint_;
  bool hasTarget_ = false;
  endpoint_descr target_;
  DWORD targetSession_ = 0;
};

}  // namespace kvn::event_routing::rpc
