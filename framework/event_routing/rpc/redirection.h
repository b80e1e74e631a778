// Request redirection: a monitoring tool in another process takes over the request
// paths of a mask with "debug.event_routing.redirect_request" (mask, prefix). Every
// request routed here whose path matches is first sent to the tool under prefix +
// path; the tool's answer ends the routing, a request the tool does not handle goes
// on to the process's own handlers. "debug.event_routing.clear_request_redirection"
// (mask) ends the redirection of a mask, as does the disconnection of the tool.
//
// Only a request that arrived from a peer through a secure context registers a
// redirection (inbound_call.h). Every redirect, clear and removal by disconnection is
// logged at info level with the requester, the connection's peer, the mask and the
// prefix.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "framework/core/critical_section.h"
#include "framework/event_routing/request_router.h"
#include "framework/event_routing/rpc/endpoint_descr.h"
#include "framework/event_routing/rpc/monitoring_payloads.h"
#include "framework/event_routing/rpc/rpc_endpoint_ifc.h"
#include "framework/tasklib/keep_registered.h"

namespace kvn::event_routing::rpc {

// The answer of the redirect request: whether the redirection was registered.
using redirect_answer = std::pair<bool, std::tuple<ignored_value, ignored_value>>;
// The input and the answer of the clear request.
using clear_redirection_args = std::tuple<std::string>;
using clear_redirection_answer = std::tuple<ignored_value>;

// Sends requests to one endpoint in one session through a local endpoint.
class GenericRequestSender {
 public:
  // Throws kvn::exceptions::error "kvn::event_routing::rpc::GenericRequestSender:
  // rpcEndpoint is NULL." for an empty endpoint.
  GenericRequestSender(std::shared_ptr<IRpcEndpoint> endpoint, endpoint_descr target, DWORD session);

  bool SendRequest(const std::string& path, const ConstDataHolder& input, MutableDataHolder& answer,
                   MutableDataHolder& error, const RoutingParameters& params);

 private:
  std::shared_ptr<IRpcEndpoint> rpcEndpoint_;
  endpoint_descr target_;
  DWORD session_;
};

// Registers the redirect answer and the clear payloads once per process.
void RegisterRedirectionPayloadTypes();

}  // namespace kvn::event_routing::rpc

namespace kvn::event_routing::rpc::impl {

class Module;

class RequestRedirectionData {
 public:
  explicit RequestRedirectionData(Module& module);
  ~RequestRedirectionData();
  RequestRedirectionData(const RequestRedirectionData&) = delete;
  RequestRedirectionData& operator=(const RequestRedirectionData&) = delete;

  bool RegisterRedirection(const std::string& mask, const std::string& prefix, const RoutingParameters& params);
  // The masks redirected now, with the requester id of each (for tests and logs).
  std::map<std::string, std::wstring> Redirections();

 private:
  std::shared_ptr<kvn::tasklib::keep_registered> RemoveRedirection(const std::string& mask);
  std::vector<std::shared_ptr<kvn::tasklib::keep_registered>> RemoveRedirectionsOfEndpoint(
      const std::wstring& endpointId);
  void OnEndpointDisconnected(const DataHolderPtr& data);

  Module* module_;
  kvn::tasklib::registrations handlers_;
  kvn::threading::critical_section lock_;
  std::map<std::string, std::shared_ptr<kvn::tasklib::keep_registered>> redirections_;
  std::map<std::wstring, std::vector<std::string>> masksByEndpoint_;
};

// The redirection handler of one mask: sends the request to the tool under
// prefix + path with "supress_not_processed_exception" = 1 and takes its answer back
// from JSON.
bool ForwardRedirectedRequest(const std::string& prefix, const std::shared_ptr<IRpcEndpoint>& endpoint,
                              const endpoint_descr& requester, const std::string& path, const DataHolderPtr& input,
                              MutableDataHolderPtr& output, MutableDataHolderPtr& error,
                              const RoutingParameters& params);

}  // namespace kvn::event_routing::rpc::impl
