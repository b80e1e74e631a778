// `kvn::event_routing::IEventRouting`: the in-process event bus. An event is a
// dotted path (several paths joined by ";"), an optional data holder and the
// routing parameters; every handler whose registration matches is called. A
// handler has an optional pre-check, run on the sender's thread, that can veto
// the call, and the handler proper, run as a task (in order on its task queue,
// or on the global task processor). Interface version 15.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/core/module_exportable.h"
#include "framework/core/universal_timeout.h"
#include "framework/event_routing/monitor.h"
#include "framework/event_routing/routing_parameters.h"
#include "framework/tasklib/keep_registered.h"
#include "framework/tasklib/task_queue.h"

namespace kvn::event_routing {

// Called with (paths that reached the handler, data, effective parameters).
using EventHandlerFunction = std::function<void(const std::string&, const DataHolderPtr&, const RoutingParameters&)>;
// The same arguments; true lets the handler run.
using EventPreCheckFunction = std::function<bool(const std::string&, const DataHolderPtr&, const RoutingParameters&)>;
using EventMonitorFunction = std::function<EventMonitorSignature>;

class IEventRouting : public kvn::InterfaceBase {
 public:
  static constexpr int interface_version = 15;

  int GetInterfaceVersion() const noexcept override { return interface_version; }
  // A queue whose tasks run one at a time, in push order.
  virtual std::shared_ptr<kvn::tasklib::task_queue_ifc> CreateTaskQueue() = 0;
  // Delivers the event; "synchronous" in `params` waits for the handlers (its
  // number's low 32 bits: milliseconds, all ones: no limit). Never throws.
  virtual void BroadcastEvent(const std::string& path, const DataHolderPtr& data, const RoutingParameters& params,
                              const std::shared_ptr<kvn::tasklib::keep_registered>& cookie) = 0;
  // Collects the calls for `path` made within `delay` (microseconds) into one
  // delivery with the last call's data and parameters and
  // "cumulative_event_count".
  virtual void BroadcastCumulativeEvent(kvn::threading::universal_timeout delay, const std::string& path,
                                        const DataHolderPtr& data, const RoutingParameters& params,
                                        const std::shared_ptr<kvn::tasklib::keep_registered>& cookie) = 0;
  // Registers a handler for `path` ("prefix.*" or "*" for every path below a
  // prefix); `queue` may be null. Throws the wildcard error for a misplaced "*".
  virtual std::shared_ptr<kvn::tasklib::keep_registered> RegisterHandler(
      const std::shared_ptr<kvn::tasklib::task_queue_ifc>& queue, const std::string& path,
      EventPreCheckFunction preCheck, EventHandlerFunction handler, const std::string& name) = 0;
  // (path, name) of every registered handler.
  virtual std::vector<std::pair<std::string, std::string>> EnumerateHandlers() = 0;
  virtual std::shared_ptr<kvn::tasklib::keep_registered> RegisterMonitorHandler(EventMonitorFunction monitor) = 0;
  // Cancels the router's own tasks and waits for them; later ones are cancelled
  // at once. True when all ended.
  virtual bool StopBackgroundTask() = 0;
};

}  // namespace kvn::event_routing
