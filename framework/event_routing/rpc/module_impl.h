// The RPC module object: one per process, behind the module envelope of rpc_module.h.
// It owns the process's endpoints (the main one and any others), the registrations of
// the RPC interfaces per object UUID, the pending ad-hoc calls and the connection
// contexts, and answers the request "event_routing.translate_bin_to_json".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <json/value.h>

#include "framework/core/critical_section.h"
#include "framework/core/recursive_shared_mutex.h"
#include "framework/event_routing/event_router.h"
#include "framework/event_routing/request_router.h"
#include "framework/event_routing/rpc/monitoring.h"
#include "framework/event_routing/rpc/redirection.h"
#include "framework/event_routing/rpc/rpc_module.h"
#include "framework/event_routing/snowball_router.h"
#include "framework/tasklib/keep_registered.h"

namespace kvn::tasklib {
class task_container;
}

namespace kvn::event_routing::rpc::impl {

class Module;
class RpcEndpoint;
class ConnectionContextData;  // one accepted secure context

// The data types of "event_routing.translate_bin_to_json": (type name, binary form) in,
// (JSON envelope, nothing) out.
using TranslateInput = std::tuple<std::string, std::vector<std::uint8_t>>;
using TranslateIgnore = std::remove_cv_t<decltype(std::ignore)>;
using TranslateOutput = std::pair<Json::Value, std::tuple<const TranslateIgnore, const TranslateIgnore>>;

class Module final : public std::enable_shared_from_this<Module> {
 public:
  Module();
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  void Initialize(const endpoint_descr& descr, RpcEndpointFlags flags, int trustLevel, TrustCallback trustCallback,
                  NotificationCallback notificationCallback);
  void Close(kvn::threading::universal_timeout waitLimit);
  std::shared_ptr<IRpcEndpoint> GetRpcEndpoint();
  std::shared_ptr<RpcEndpoint> CreateEndpoint(const endpoint_descr& descr, RpcEndpointFlags flags, int trustLevel,
                                              int requestHandlerValue, TrustCallback trustCallback,
                                              NotificationCallback notificationCallback);
  std::shared_ptr<RpcEndpoint> FindEndpoint(const endpoint_descr& descr);
  // The local endpoint that monitoring channels and redirections send through
  // (FindEndpoint, or the tests' lookup when one is set).
  std::shared_ptr<IRpcEndpoint> FindEndpointForMonitoring(const endpoint_descr& descr);
  // The local endpoint a server binding's description names (by connection string,
  // then by the binding without object UUID).
  std::shared_ptr<RpcEndpoint> FindEndpointByBinding(const full_endpoint_descr& called);
  void BroadcastAdHocEvent(const std::string& path, const std::shared_ptr<kvn::serialization::IDataHolder>& data,
                           const RoutingParameters& params);
  std::uint32_t GetSessionId() const { return sessionId; }
  bool IsEndpointRunning(const endpoint_descr& descr, std::uint32_t session);
  std::vector<full_endpoint_descr> EnumerateEndpoints();

  // The ping of an endpoint (bounded by the ping's call limit); false with the
  // runtime's status as the last error.
  static bool PingEndpoint(const full_endpoint_descr& full);
  // The ping's server side.
  void RecordOwnEndpoint(handle_t binding);
  bool IsOwnEndpointName(const std::wstring& fullName);
  std::shared_ptr<ConnectionContextData> FindConnectionContext(void* contextHandle);
  // The registry of issued context handles (handle value -> connection context).
  void RegisterConnectionContext(void* contextHandle, std::shared_ptr<ConnectionContextData> context);
  void UnregisterConnectionContext(void* contextHandle);
  // The monitor lists the send paths report to.
  const std::shared_ptr<kvn::event_routing::impl::EventMonitors>& EventMonitorList() const {
    return eventMonitorHandlers;
  }
  const std::shared_ptr<kvn::event_routing::impl::RequestMonitors>& RequestMonitorList() const {
    return requestMonitorHandlers;
  }
  const std::shared_ptr<kvn::event_routing::impl::SnowballMonitors>& SnowballMonitorList() const {
    return snowballMonitorHandlers;
  }
  const std::shared_ptr<kvn::tasklib::task_container>& AdHocCalls() const { return adHocCalls; }


  EventMonitorData& EventMonitor() { return *eventMonitor; }
  RequestMonitorData& RequestMonitor() { return *requestMonitor; }
  SnowballMonitorData& SnowballMonitor() { return *snowballMonitor; }
  RequestRedirectionData& RequestRedirection() { return *requestRedirection; }

 private:
  bool TranslateBinToJson(const std::string& path, const DataHolderPtr& input, MutableDataHolderPtr& output,
                          MutableDataHolderPtr& error, const RoutingParameters& params);
  std::shared_ptr<bool> GetObjectRegistration(const full_endpoint_descr& full);
  std::map<std::wstring, std::shared_ptr<RpcEndpoint>> TakeAllEndpoints();

  std::uint32_t sessionId = 0;
  std::shared_ptr<RpcEndpoint> mainEndpoint;
  kvn::threading::recursive_shared_mutex endpointsLock;
  std::map<std::wstring, std::shared_ptr<RpcEndpoint>> endpointsByBinding;
  std::map<std::wstring, std::shared_ptr<RpcEndpoint>> endpointsByNullObjectBinding;
  kvn::threading::critical_section ownEndpointsLock;
  std::set<std::wstring> ownEndpointNames;
  NotificationCallback notificationCallback;
  kvn::tasklib::registrations registrations;
  kvn::threading::critical_section objectRegistrationsLock;
  std::vector<std::pair<GUID, std::shared_ptr<bool>>> objectRegistrations;
  kvn::tasklib::registrations interfaceRegistrations;
  std::shared_ptr<kvn::tasklib::task_container> adHocCalls;
  kvn::threading::critical_section connectionContextsLock;
  std::map<void*, std::shared_ptr<ConnectionContextData>> connectionContexts;
  std::shared_ptr<EventMonitorData> eventMonitor;
  std::shared_ptr<RequestMonitorData> requestMonitor;
  std::shared_ptr<SnowballMonitorData> snowballMonitor;
  std::shared_ptr<RequestRedirectionData> requestRedirection;
  std::shared_ptr<kvn::event_routing::impl::EventMonitors> eventMonitorHandlers;
  std::shared_ptr<kvn::event_routing::impl::RequestMonitors> requestMonitorHandlers;
  std::shared_ptr<kvn::event_routing::impl::SnowballMonitors> snowballMonitorHandlers;

  // Beyond the fields above: Initialize runs one at a time, and the main endpoint and
  // the stored callback are read and written under a lock of their own (held for the
  // copy only).
  std::mutex initializeLock;
  kvn::threading::critical_section mainEndpointLock;
};

// The process's module object, created on first use (throws once it is gone).
std::shared_ptr<Module> GetModuleObject();
// The module object when it exists; never creates it, never throws.
std::shared_ptr<Module> FindModuleObject() noexcept;

}  // namespace kvn::event_routing::rpc::impl
