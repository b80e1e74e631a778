// `kvn::event_routing::IRequestRouting` and its router
// `kvn::event_routing::impl::RequestRoutingImpl`: a request has a dotted path,
// one input value and routing parameters; exactly one handler answers it by
// filling the output (or the error output) and returning true. Redirection
// handlers are asked first, then the request handlers (by priority, deepest
// level first), then the fallback handlers. Interface version 10.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/core/module_exportable.h"
#include "framework/core/recursive_shared_mutex.h"
#include "framework/event_routing/monitor.h"
#include "framework/event_routing/routing_map.h"
#include "framework/event_routing/routing_parameters.h"
#include "framework/tasklib/keep_registered.h"

namespace kvn::serialization {
class IDataHolder;
}

namespace kvn::event_routing {

using MutableDataHolderPtr = std::shared_ptr<kvn::serialization::IDataHolder>;

// (path, input, output, error, parameters); true when the handler answered.
using RequestHandlerFunction = std::function<bool(const std::string&, const DataHolderPtr&, MutableDataHolderPtr&,
                                                  MutableDataHolderPtr&, const RoutingParameters&)>;
using RequestMonitorFunction = std::function<RequestMonitorSignature>;

// Raised when no handler answered a request.
class request_was_not_processed : public kvn::exceptions::error {
 public:
  request_was_not_processed(const std::string& message, std::string path, RoutingParameters params)
      : error(message), path_(std::move(path)), params_(std::move(params)) {}
  const std::string& path() const noexcept { return path_; }
  const RoutingParameters& params() const noexcept { return params_; }

 private:
  std::string path_;
  RoutingParameters params_;
};

// Raised when two handlers of one level both answered a request.
class multiple_request_handlers : public kvn::exceptions::error {
 public:
  multiple_request_handlers(const std::string& message, std::string path, RoutingParameters params)
      : error(message), path_(std::move(path)), params_(std::move(params)) {}
  const std::string& path() const noexcept { return path_; }
  const RoutingParameters& params() const noexcept { return params_; }

 private:
  std::string path_;
  RoutingParameters params_;
};

class IRequestRouting : public kvn::InterfaceBase {
 public:
  static constexpr int interface_version = 10;

  int GetInterfaceVersion() const noexcept override { return interface_version; }
  // Routes the request; both outputs are reset first. True when a handler
  // answered without error data; throws request_was_not_processed when nobody
  // answered (false instead with "supress_not_processed_exception").
  virtual bool RouteRequest(const std::string& path, const DataHolderPtr& input, MutableDataHolderPtr& output,
                            MutableDataHolderPtr& error, const RoutingParameters& params) = 0;
  virtual std::shared_ptr<kvn::tasklib::keep_registered> RegisterRequestHandler(const std::string& path,
                                                                               std::int32_t priority,
                                                                               RequestHandlerFunction handler,
                                                                               const std::string& description) = 0;
  virtual std::shared_ptr<kvn::tasklib::keep_registered> RegisterFallbackHandler(const std::string& path,
                                                                                RequestHandlerFunction handler,
                                                                                const std::string& description) = 0;
  // (path, description) of every request handler (not fallback or redirection).
  virtual std::vector<std::pair<std::string, std::string>> EnumerateHandlers() = 0;
  virtual std::shared_ptr<kvn::tasklib::keep_registered> RegisterMonitorHandler(RequestMonitorFunction monitor) = 0;
  virtual std::shared_ptr<kvn::tasklib::keep_registered> RegisterRedirectionHandler(
      const std::string& path, RequestHandlerFunction handler, const std::string& description) = 0;
  virtual void StopBackgroundTask() = 0;
};

// The text of routing parameters in messages: "key= text: '...', number: N"
// entries in key order, separated by "; ".
std::string RoutingParametersText(const RoutingParameters& params);
// The final check of a sent request: with "supress_not_processed_exception" the
// answer is `processed`; otherwise a processed request answers true when the error
// holder has no data, and an unprocessed one throws request_was_not_processed.
bool ThrowRequestNotProcessed(const std::string& path, const RoutingParameters& params, bool processed,
                              const MutableDataHolderPtr& error);

namespace impl {

struct RequestRoutingNodeAdditionalData {
  std::int32_t priority = 0;
};

using RequestRoutingNode = RoutingMapNode<RequestHandlerFunction, RequestRoutingNodeAdditionalData>;
using RequestMonitors = MonitorHandlers<RequestMonitorSignature>;

// The next id of the process-wide request monitoring counter (1 first).
std::uint32_t NextRequestMonitoringMessageId() noexcept;

// The internal base of the module's request routers.
class RequestRouting : public IRequestRouting {};

class RequestRoutingImpl final : public RequestRouting, public std::enable_shared_from_this<RequestRoutingImpl> {
 public:
  // Called after a request handler was registered, with its path, outside the
  // routing lock; the module broadcasts "event_routing.request_handler.registered"
  // from it. Failures of the call are ignored.
  using registration_notice = std::function<void(const std::string& path)>;

  explicit RequestRoutingImpl(registration_notice notice = {});

  bool RouteRequest(const std::string& path, const DataHolderPtr& input, MutableDataHolderPtr& output,
                    MutableDataHolderPtr& error, const RoutingParameters& params) override;
  std::shared_ptr<kvn::tasklib::keep_registered> RegisterRequestHandler(const std::string& path,
                                                                       std::int32_t priority,
                                                                       RequestHandlerFunction handler,
                                                                       const std::string& description) override;
  std::shared_ptr<kvn::tasklib::keep_registered> RegisterFallbackHandler(const std::string& path,
                                                                        RequestHandlerFunction handler,
                                                                        const std::string& description) override;
  std::vector<std::pair<std::string, std::string>> EnumerateHandlers() override;
  std::shared_ptr<kvn::tasklib::keep_registered> RegisterMonitorHandler(RequestMonitorFunction monitor) override;
  std::shared_ptr<kvn::tasklib::keep_registered> RegisterRedirectionHandler(const std::string& path,
                                                                           RequestHandlerFunction handler,
                                                                           const std::string& description) override;
  void StopBackgroundTask() override {}

  // Called only by the handlers' cookies.
  void RemoveFunction(RequestRoutingNode::position_type position);

 private:
  std::shared_ptr<kvn::tasklib::keep_registered> Register(RequestRoutingNode& root, const std::string& path,
                                                          std::int32_t priority, RequestHandlerFunction handler,
                                                          const std::string& description);
  RequestRoutingNode::found_type Collect(const RequestRoutingNode& root, const std::vector<std::string>& components);

  registration_notice notice_;
  kvn::threading::recursive_shared_mutex routing_lock_;
  std::shared_ptr<RequestRoutingNode> requests_;
  std::shared_ptr<RequestRoutingNode> fallbacks_;
  std::shared_ptr<RequestRoutingNode> redirections_;
  std::shared_ptr<RequestMonitors> monitors_;
};

}  // namespace impl
}  // namespace kvn::event_routing
