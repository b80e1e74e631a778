// `kvn::event_routing::ISnowballRouting` and its router
// `kvn::event_routing::impl::SnowballRoutingImpl`: a snowball is a request that
// every matching handler answers, deepest level first, each adding to the same
// output and error holders on the caller's thread. Interface version 4.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/core/module_exportable.h"
#include "framework/core/recursive_shared_mutex.h"
#include "framework/event_routing/monitor.h"
#include "framework/event_routing/request_router.h"
#include "framework/event_routing/routing_map.h"
#include "framework/event_routing/routing_parameters.h"
#include "framework/tasklib/keep_registered.h"

namespace kvn::event_routing {

// (path, input, output, error, parameters).
using SnowballHandlerFunction = std::function<void(const std::string&, const DataHolderPtr&, MutableDataHolderPtr&,
                                                   MutableDataHolderPtr&, const RoutingParameters&)>;
using SnowballMonitorFunction = std::function<SnowballMonitorSignature>;

class ISnowballRouting : public kvn::InterfaceBase {
 public:
  static constexpr int interface_version = 4;

  int GetInterfaceVersion() const noexcept override { return interface_version; }
  // Calls every matching handler; the holders are passed on as given (not reset).
  virtual void RouteSnowball(const std::string& path, const DataHolderPtr& input, MutableDataHolderPtr& output,
                             MutableDataHolderPtr& error, const RoutingParameters& params) = 0;
  virtual std::shared_ptr<kvn::tasklib::keep_registered> RegisterSnowballHandler(
      const std::string& path, SnowballHandlerFunction handler, const std::string& description) = 0;
  virtual std::vector<std::pair<std::string, std::string>> EnumerateHandlers() = 0;
  virtual std::shared_ptr<kvn::tasklib::keep_registered> RegisterMonitorHandler(SnowballMonitorFunction monitor) = 0;
  virtual void StopBackgroundTask() = 0;
};

namespace impl {

struct SnowballRoutingNodeAdditionalData {};

using SnowballRoutingNode = RoutingMapNode<SnowballHandlerFunction, SnowballRoutingNodeAdditionalData>;
using SnowballMonitors = MonitorHandlers<SnowballMonitorSignature>;

// The next id of the process-wide snowball monitoring counter (1 first).
std::uint32_t NextSnowballMonitoringMessageId() noexcept;

class SnowballRouting : public ISnowballRouting {};

class SnowballRoutingImpl final : public SnowballRouting, public std::enable_shared_from_this<SnowballRoutingImpl> {
 public:
  SnowballRoutingImpl();

  void RouteSnowball(const std::string& path, const DataHolderPtr& input, MutableDataHolderPtr& output,
                     MutableDataHolderPtr& error, const RoutingParameters& params) override;
  std::shared_ptr<kvn::tasklib::keep_registered> RegisterSnowballHandler(const std::string& path,
                                                                        SnowballHandlerFunction handler,
                                                                        const std::string& description) override;
  std::vector<std::pair<std::string, std::string>> EnumerateHandlers() override;
  std::shared_ptr<kvn::tasklib::keep_registered> RegisterMonitorHandler(SnowballMonitorFunction monitor) override;
  void StopBackgroundTask() override {}

  // Called only by the handlers' cookies.
  void RemoveFunction(SnowballRoutingNode::position_type position);

 private:
  kvn::threading::recursive_shared_mutex routing_lock_;
  std::shared_ptr<SnowballRoutingNode> root_;
  std::shared_ptr<SnowballMonitors> monitors_;
};

}  // namespace impl
}  // namespace kvn::event_routing
