// `kvn::event_routing::impl::EventRoutingImpl`: the event router behind
// `IEventRouting`. It keeps one handler tree, a task container for the tasks it
// starts, the pending cumulative events, its monitors and a statistic of the
// events it routed (logged every 1000 events or after an hour).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/core/critical_section.h"
#include "framework/core/recursive_shared_mutex.h"
#include "framework/event_routing/event_routing.h"
#include "framework/event_routing/routing_map.h"
#include "framework/tasklib/task.h"
#include "framework/tasklib/task_container.h"

namespace kvn::event_routing::impl {

struct EventRoutingNodeFunction {
  EventPreCheckFunction preCheck;
  EventHandlerFunction handler;
};

struct EventRoutingNodeAdditionalData {
  std::shared_ptr<kvn::tasklib::task_queue_ifc> queue;
};

using EventRoutingNode = RoutingMapNode<EventRoutingNodeFunction, EventRoutingNodeAdditionalData>;

struct MultiPathHandlerInfo {
  std::string paths;
  EventRoutingNode::reference_type reference;
  int level = 0;
};

using EventMonitors = MonitorHandlers<EventMonitorSignature>;

// The internal base of the module's event routers.
class EventRouting : public IEventRouting {};

class EventRoutingImpl final : public EventRouting, public std::enable_shared_from_this<EventRoutingImpl> {
 public:
  // Events per statistics report, and a period's length in 100 ns units.
  static constexpr std::uint64_t statistics_event_limit = 1000;
  static constexpr std::int64_t statistics_period = 36000000000;

  struct cumulative_event_data {
    DataHolderPtr data;
    RoutingParameters params;
    std::uint64_t count = 0;
  };

  struct statistics_data_t {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::map<std::string, std::uint64_t> counts;
    std::uint64_t total = 0;
  };

  static std::shared_ptr<EventRoutingImpl> Create();
  EventRoutingImpl();
  // Logs the last statistics report (also with no events).
  ~EventRoutingImpl() override;

  std::shared_ptr<kvn::tasklib::task_queue_ifc> CreateTaskQueue() override;
  void BroadcastEvent(const std::string& path, const DataHolderPtr& data, const RoutingParameters& params,
                      const std::shared_ptr<kvn::tasklib::keep_registered>& cookie) override;
  void BroadcastCumulativeEvent(kvn::threading::universal_timeout delay, const std::string& path,
                                const DataHolderPtr& data, const RoutingParameters& params,
                                const std::shared_ptr<kvn::tasklib::keep_registered>& cookie) override;
  std::shared_ptr<kvn::tasklib::keep_registered> RegisterHandler(
      const std::shared_ptr<kvn::tasklib::task_queue_ifc>& queue, const std::string& path,
      EventPreCheckFunction preCheck, EventHandlerFunction handler, const std::string& name) override;
  std::vector<std::pair<std::string, std::string>> EnumerateHandlers() override;
  std::shared_ptr<kvn::tasklib::keep_registered> RegisterMonitorHandler(EventMonitorFunction monitor) override;
  bool StopBackgroundTask() override;

  // Called only by the handlers' cookies.
  void RemoveFunction(EventRoutingNode::position_type position);

 private:
  using monitor_snapshot = std::vector<EventMonitors::MonitorWeakData>;

  std::vector<MultiPathHandlerInfo> CollectHandlers(const std::vector<std::string>& pieces,
                                                    monitor::event_handling_info_2* record);
  void CountEvent(const std::string& path);
  void RunCumulative(const std::string& path);

  std::shared_ptr<statistics_data_t> statistics_;
  kvn::threading::critical_section statistics_lock_;
  kvn::threading::recursive_shared_mutex tree_lock_;
  std::shared_ptr<EventRoutingNode> root_;
  std::shared_ptr<kvn::tasklib::task_container> tasks_;
  std::mutex cumulative_lock_;
  std::map<std::string, std::shared_ptr<cumulative_event_data>> cumulative_events_;
  std::shared_ptr<EventMonitors> monitors_;
};

// Starts the pre-checks and handler tasks of the collected entries in order;
// returns one task per handler proper started.
std::vector<kvn::tasklib::task<void>> RouteEvent(const std::shared_ptr<kvn::tasklib::task_container>& tasks,
                                                 const std::vector<MultiPathHandlerInfo>& entries,
                                                 const RoutingParameters& params, const DataHolderPtr& data,
                                                 const std::shared_ptr<kvn::tasklib::keep_registered>& cookie,
                                                 bool synchronous,
                                                 const std::vector<EventMonitors::MonitorWeakData>& monitors);

// Writes the statistics report of a period ending at `now` (level 0).
void LogEventStatistics(const EventRoutingImpl::statistics_data_t& period, std::int64_t now);

// The next id of the process-wide monitoring counter (1 first, wraps after
// 4294967295).
std::uint32_t NextMonitoringMessageId() noexcept;

}  // namespace kvn::event_routing::impl
