#include "framework/event_routing/event_router.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <set>
#include <sstream>
#include <typeinfo>

#include "framework/core/dump_request.h"
#include "framework/core/exceptions.h"
#include "framework/core/finally_action.h"
#include "framework/event_routing/throw_observer.h"
#include "framework/log/log.h"
#include "framework/tasklib/synchronous_wait.h"
#include "framework/tasklib/task_processor_ifc.h"
#include "framework/tasklib/task_scheduler_ifc.h"
#include "framework/tasklib/task_scheduling_params.h"
#include "framework/tasklib/tasks_module_access.h"
#include "framework/tasklib/unbiased_clock.h"
#include "platform/exceptions/detail/exception_dispatch.h"
#include "platform/processes/waitable_process.h"

namespace kvn::event_routing::impl {

namespace {

constexpr const char* source_id = "9B1E44D2";

kvn::log::Location here(int line) { return kvn::log::make_location("event_rout", source_id, line); }

constexpr std::int64_t no_limit = std::numeric_limits<std::int64_t>::max();

using monitor_snapshot = std::vector<EventMonitors::MonitorWeakData>;

std::vector<std::string> SplitDroppingEmpty(const std::string& text, char separator) {
  std::vector<std::string> pieces = SplitKeepingEmpty(text, separator);
  std::erase_if(pieces, [](const std::string& piece) { return piece.empty(); });
  return pieces;
}

// Reports one part of a handler (its pre-check or its call) to the monitors
// when it ends.
class timing_scope {
 public:
  timing_scope(const monitor_snapshot& monitors, const MultiPathHandlerInfo& entry, const DataHolderPtr& data,
               const RoutingParameters& params, const char* label) noexcept
      : monitors_(monitors), entry_(entry), data_(data), params_(params), label_(label) {}
  ~timing_scope() {
    if (monitors_.empty()) return;
    kvn::exceptions::run_finally_action([this] {
      const monitor::measured_span span = timer_.elapsed();
      monitor::event_handling_info_2 record;
      record.handlerInfo = monitor::handler_info{entry_.level, label_ + entry_.reference.description};
      record.durationSec = span.durationSec;
      record.cpuSec = span.cpuSec;
      EventMonitors::CallMonitors(monitors_, entry_.paths, data_, params_, record);
    });
  }
  timing_scope(const timing_scope&) = delete;
  timing_scope& operator=(const timing_scope&) = delete;

 private:
  const monitor_snapshot& monitors_;
  const MultiPathHandlerInfo& entry_;
  const DataHolderPtr& data_;
  const RoutingParameters& params_;
  std::string label_;
  monitor::span_timer timer_;
};

// Keys "paths*description" of the pre-checks that have thrown in this process:
// each gets one dump request.
bool FirstPreCheckFailure(const std::string& key) {
  static std::mutex lock;
  // Never destroyed: events are still routed at exit.
  static std::set<std::string>& failed = *new std::set<std::string>;
  std::lock_guard<std::mutex> hold(lock);
  return failed.insert(key).second;
}

// Runs where a pre-check throws, before the stack unwinds.
void PreCheckThrowFilter(void* context, EXCEPTION_POINTERS* pointers) {
  // A raised structured exception leaves as the platform's private throw: it is
  // not a thrown exception object and not the pre-check's failure.
  const auto* type = reinterpret_cast<const std::type_info*>(pointers->ExceptionRecord->ExceptionInformation[2]);
  if (type != nullptr && *type == typeid(kvn::platform::detail::guarded_unwind)) return;
  const auto& entry = *static_cast<const MultiPathHandlerInfo*>(context);
  try {
    if (FirstPreCheckFailure(entry.paths + "*" + entry.reference.description))
      kvn::exceptions::request_dump_with_context(kvn::exceptions::dump_reason_standard,
                                                 entry.reference.description.c_str(), pointers, nullptr);
  } catch (...) {
  }
}

std::string PreCheckFailureText(const MultiPathHandlerInfo& entry) {
  return "Synchronous part of handler for " + entry.paths + ", level=" + std::to_string(entry.level) +
         ", description=" + entry.reference.description + " throws exception!";
}

// Runs the pre-check on the sender's thread; a thrown exception counts as a veto.
bool RunPreCheck(const EventRoutingNodeFunction& function, const MultiPathHandlerInfo& entry,
                 const DataHolderPtr& data, const RoutingParameters& params) {
  try {
    throw_observer_scope observe(&PreCheckThrowFilter, const_cast<MultiPathHandlerInfo*>(&entry));
    return function.preCheck(entry.paths, data, params);
  } catch (const kvn::platform::detail::guarded_unwind&) {
    throw;  // a structured exception on its way to the region that took it
  } catch (const std::exception& failure) {
    kvn::log::LogExceptionText(kvn::log::GetLogger(), 7, here(__LINE__), failure, PreCheckFailureText(entry));
  } catch (const kvn::exceptions::special_handling_exception_base& failure) {
    kvn::log::LogText(kvn::log::GetLogger(), 7, here(__LINE__),
                      PreCheckFailureText(entry) + " Exception: " + typeid(failure).name());
  } catch (...) {
    kvn::log::LogText(kvn::log::GetLogger(), 7, here(__LINE__), PreCheckFailureText(entry) + " Exception: Unknown");
  }
  return false;
}

void HandleEvent(const MultiPathHandlerInfo& entry, const DataHolderPtr& data, const RoutingParameters& params,
                 const monitor_snapshot& monitors) {
  kvn::threading::recursive_read_guard running(*entry.reference.lock);
  std::shared_ptr<EventRoutingNodeFunction> function = entry.reference.function.lock();
  if (!function) return;
  const running_call call(*entry.reference.lock);
  timing_scope timing(monitors, entry, data, params, "Async: ");
  function->handler(entry.paths, data, params);
}

template <typename F>
std::shared_ptr<kvn::tasklib::detail::task_with_proc<void, F>> MakeTask(const std::string& name, F body) {
  return std::make_shared<kvn::tasklib::detail::task_with_proc<void, F>>(name, kvn::tasklib::this_module_base(),
                                                                         std::move(body));
}

std::atomic<std::uint32_t> monitoring_counter{0};

}  // namespace

std::uint32_t NextMonitoringMessageId() noexcept { return monitoring_counter.fetch_add(1) + 1; }

std::shared_ptr<EventRoutingImpl> EventRoutingImpl::Create() { return std::make_shared<EventRoutingImpl>(); }

EventRoutingImpl::EventRoutingImpl()
    : statistics_(std::make_shared<statistics_data_t>()),
      root_(std::make_shared<EventRoutingNode>()),
      tasks_(kvn::tasklib::task_container::create()),
      monitors_(std::make_shared<EventMonitors>()) {
  statistics_->start = kvn::tasklib::unbiased_clock::ticks();
  statistics_->end = statistics_->start + statistics_period;
}

EventRoutingImpl::~EventRoutingImpl() {
  kvn::exceptions::run_finally_action(
      [this] { LogEventStatistics(*statistics_, kvn::tasklib::unbiased_clock::ticks()); });
}

std::shared_ptr<kvn::tasklib::task_queue_ifc> EventRoutingImpl::CreateTaskQueue() {
  return kvn::tasklib::make_task_queue();
}

std::shared_ptr<kvn::tasklib::keep_registered> EventRoutingImpl::RegisterHandler(
    const std::shared_ptr<kvn::tasklib::task_queue_ifc>& queue, const std::string& path,
    EventPreCheckFunction preCheck, EventHandlerFunction handler, const std::string& name) {
  kvn::log::WriteFormatted(0, here(__LINE__), "Registering event handler for {}.", path);
  kvn::threading::recursive_write_guard hold(tree_lock_);
  const RegistrationPath parsed = SplitRegistrationPath(path);
  auto position = AddFunction(*root_, parsed.components, parsed.wildcard,
                              EventRoutingNodeFunction{std::move(preCheck), std::move(handler)},
                              EventRoutingNodeAdditionalData{queue}, name);
  try {
    return std::make_shared<KeepRegistered<EventRoutingImpl, EventRoutingNode::position_type>>(
        shared_from_this(), position, path + ", " + name);
  } catch (...) {
    position.first->erase(position.second);
    throw;
  }
}

void EventRoutingImpl::RemoveFunction(EventRoutingNode::position_type position) {
  RemoveFunctionAt<EventRoutingNode>(tree_lock_, position);
}

std::vector<std::pair<std::string, std::string>> EventRoutingImpl::EnumerateHandlers() {
  std::vector<std::pair<std::string, std::string>> found;
  kvn::threading::recursive_read_guard hold(tree_lock_);
  EnumerateFunctions(*root_, std::string(), found);
  return found;
}

std::shared_ptr<kvn::tasklib::keep_registered> EventRoutingImpl::RegisterMonitorHandler(EventMonitorFunction monitor) {
  return monitors_->RegisterMonitorHandler(std::move(monitor));
}

bool EventRoutingImpl::StopBackgroundTask() { return kvn::tasklib::cancel_and_wait(*tasks_, no_limit); }

std::vector<MultiPathHandlerInfo> EventRoutingImpl::CollectHandlers(const std::vector<std::string>& pieces,
                                                                    monitor::event_handling_info_2* record) {
  std::vector<MultiPathHandlerInfo> entries;
  for (const std::string& piece : pieces) {
    EventRoutingNode::found_type found;
    {
      kvn::threading::recursive_read_guard hold(tree_lock_);
      found = FindFunctions(*root_, SplitKeepingEmpty(piece, '.'));
    }
    for (auto& [negated_level, references] : found) {
      for (auto& reference : references) {
        kvn::threading::recursive_read_guard item(*reference.lock);
        if (reference.function.expired()) continue;
        auto same = std::find_if(entries.begin(), entries.end(), [&](const MultiPathHandlerInfo& e) {
          return e.reference.lock == reference.lock;
        });
        if (same != entries.end()) {
          same->paths = same->paths.empty() ? piece : same->paths + ";" + piece;
          continue;
        }
        if (record != nullptr) record->handlers.push_back({-negated_level, reference.description});
        entries.push_back({piece, reference, -negated_level});
      }
    }
  }
  return entries;
}

std::vector<kvn::tasklib::task<void>> RouteEvent(const std::shared_ptr<kvn::tasklib::task_container>& tasks,
                                                 const std::vector<MultiPathHandlerInfo>& entries,
                                                 const RoutingParameters& params, const DataHolderPtr& data,
                                                 const std::shared_ptr<kvn::tasklib::keep_registered>& cookie,
                                                 bool synchronous, const monitor_snapshot& monitors) {
  std::vector<kvn::tasklib::task<void>> started;
  for (const MultiPathHandlerInfo& entry : entries) {
    std::shared_ptr<EventRoutingNodeFunction> function = entry.reference.function.lock();
    if (!function) continue;
    if (function->preCheck) {
      bool allowed = false;
      {
        timing_scope timing(monitors, entry, data, params, "Sync: ");
        allowed = RunPreCheck(*function, entry, data, params);
      }
      if (!allowed) continue;
    }
    if (!function->handler) continue;
    function.reset();
    // Each handler keeps the caller's cookie (such as the RPC caller's token) until it ran.
    auto body = [entry, data, params, monitors, cookie] { HandleEvent(entry, data, params, monitors); };
    const std::string name = fmt::format("handling of {} event", entry.paths);
    const auto& queue = entry.reference.data.queue;
    if (synchronous || !queue) {
      started.push_back(kvn::tasklib::create_task(kvn::tasklib::get_task_processor(), tasks->get_low_level(), name,
                                                  std::move(body)));
      continue;
    }
    auto queued = MakeTask(name, std::move(body));
    if (queue->push(queued)) {
      auto processor = kvn::tasklib::get_task_processor();
      kvn::tasklib::create_task(processor, tasks->get_low_level(), kvn::tasklib::task_queue_runner_name,
                                [queue, processor] { queue->run_all_stored_tasks(processor); });
    }
    started.emplace_back(std::move(queued));
  }
  return started;
}

void EventRoutingImpl::BroadcastEvent(const std::string& path, const DataHolderPtr& data,
                                      const RoutingParameters& params,
                                      const std::shared_ptr<kvn::tasklib::keep_registered>& cookie) {
  std::vector<std::string> pieces;
  const monitor::span_timer whole;
  const monitor_snapshot monitors = monitors_->GetMonitors();
  RoutingParameters with_ids;
  const RoutingParameters* effective = &params;
  std::optional<monitor::event_handling_info_2> record;
  if (!monitors.empty()) {
    if (!params.contains(routing_parameter_names::monitoring_message_id)) {
      with_ids = params;
      SetRoutingParameter(with_ids, routing_parameter_names::monitoring_message_id,
                          static_cast<std::int64_t>(NextMonitoringMessageId()));
      if (!with_ids.contains(routing_parameter_names::monitoring_message_pid))
        SetRoutingParameter(with_ids, routing_parameter_names::monitoring_message_pid,
                            static_cast<std::int64_t>(GetCurrentProcessId()));
      effective = &with_ids;
    }
    record.emplace();
  }
  // The final monitor call and the statistics run however steps before them
  // end, also when an exception that is not caught here leaves (a structured
  // exception of a pre-check on its way to the region that takes it).
  const auto finally = [&] {
    kvn::exceptions::run_finally_action([&] {
      if (monitors.empty()) return;
      const monitor::measured_span span = whole.elapsed();
      record->durationSec = span.durationSec;
      record->cpuSec = span.cpuSec;
      EventMonitors::CallMonitors(monitors, path, data, *effective, *record);
    });
    kvn::exceptions::run_finally_action([&] { CountEvent(path); });
  };
  struct at_exit {
    const decltype(finally)& run;
    ~at_exit() { run(); }
  } final_steps{finally};
  try {
    pieces = SplitDroppingEmpty(path, ';');
    const std::vector<MultiPathHandlerInfo> entries = CollectHandlers(pieces, record ? &*record : nullptr);
    const auto synchronous_entry = effective->find(routing_parameter_names::synchronous);
    const bool synchronous = synchronous_entry != effective->end();
    const auto limit_ms = synchronous ? static_cast<std::uint32_t>(synchronous_entry->second.numValue) : 0u;
    const std::vector<kvn::tasklib::task<void>> started =
        RouteEvent(tasks_, entries, *effective, data, cookie, synchronous, monitors);
    if (synchronous && limit_ms != 0 && !started.empty()) {
      // Handlers run on the global processor's workers, and a handler may
      // deliver synchronously itself: its worker waits here without using up
      // the processor's threads.
      const kvn::tasklib::synchronous_wait_scope waiting(kvn::tasklib::get_task_processor());
      const std::int64_t begin = kvn::tasklib::unbiased_clock::ticks();
      for (const auto& task : started) {
        std::int64_t remaining = no_limit;
        if (limit_ms != std::numeric_limits<std::uint32_t>::max()) {
          const std::int64_t passed_us = (kvn::tasklib::unbiased_clock::ticks() - begin) / 10;
          remaining = std::max<std::int64_t>(0, static_cast<std::int64_t>(limit_ms) * 1000 - passed_us);
        }
        if (!task.wait(remaining)) break;
      }
    }
  } catch (const std::exception& failure) {
    kvn::log::LogExceptionText(kvn::log::GetLogger(), 5, here(__LINE__), failure,
                               " Broadcasting of '" + path + "' event failed.");
  }
}

void EventRoutingImpl::CountEvent(const std::string& path) {
  const std::int64_t now = kvn::tasklib::unbiased_clock::ticks();
  std::shared_ptr<statistics_data_t> finished;
  {
    kvn::threading::critical_section_lock hold(statistics_lock_);
    ++statistics_->counts[path];
    ++statistics_->total;
    if (statistics_->total >= statistics_event_limit || statistics_->end < now) {
      finished = std::move(statistics_);
      statistics_ = std::make_shared<statistics_data_t>();
      statistics_->start = now;
      statistics_->end = now + statistics_period;
    }
  }
  if (finished) LogEventStatistics(*finished, now);
}

void LogEventStatistics(const EventRoutingImpl::statistics_data_t& period, std::int64_t now) {
  std::vector<std::pair<std::string, std::uint64_t>> top(period.counts.begin(), period.counts.end());
  // Stable: among equal counts the paths that come first in path order win.
  std::stable_sort(top.begin(), top.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (top.size() > 5) top.resize(5);
  std::ostringstream text;
  text << "Event routing statistic (in last " << static_cast<double>((now - period.start) / 60000000) / 10.0
       << " minutes):\n\tTotal event count: " << period.total << "\n\tPath count: " << period.counts.size()
       << "\n\tTop " << top.size() << " paths:";
  for (const auto& [path, count] : top) text << "\n\t\t" << fmt::format("{:>6}", count) << "  " << path;
  kvn::log::LogText(kvn::log::GetLogger(), 0, here(__LINE__), text.str());
}

void EventRoutingImpl::BroadcastCumulativeEvent(kvn::threading::universal_timeout delay, const std::string& path,
                                                const DataHolderPtr& data, const RoutingParameters& params,
                                                const std::shared_ptr<kvn::tasklib::keep_registered>&) {
  bool starts_cycle = false;
  {
    std::lock_guard<std::mutex> hold(cumulative_lock_);
    std::shared_ptr<cumulative_event_data>& pending = cumulative_events_[path];
    if (!pending) {
      pending = std::make_shared<cumulative_event_data>();
      starts_cycle = true;
    }
    pending->data = data;
    pending->params = params;
    ++pending->count;
  }
  if (!starts_cycle) return;
  // The task holds the router weakly: once the router is gone it does nothing.
  std::weak_ptr<EventRoutingImpl> router = weak_from_this();
  auto task = MakeTask("Cumulative event " + path, [router, path] {
    if (auto alive = router.lock()) alive->RunCumulative(path);
  });
  task->add_to_container(tasks_->get_low_level());
  const std::int64_t when =
      delay.is_infinite() ? no_limit : kvn::tasklib::add_saturated(kvn::tasklib::unbiased_clock::ticks(), delay.count());
  kvn::tasklib::get_task_scheduler()->schedule(task, kvn::tasklib::get_task_processor(),
                                               kvn::tasklib::make_single_run_sch_params(when), 0);
}

void EventRoutingImpl::RunCumulative(const std::string& path) {
  std::shared_ptr<cumulative_event_data> pending;
  {
    std::lock_guard<std::mutex> hold(cumulative_lock_);
    auto found = cumulative_events_.find(path);
    if (found != cumulative_events_.end()) pending = std::move(found->second);
  }
  if (!pending) return;
  RoutingParameters params = pending->params;
  SetRoutingParameter(params, routing_parameter_names::cumulative_event_count,
                      static_cast<std::int64_t>(pending->count));
  BroadcastEvent(path, pending->data, params, nullptr);
}

}  // namespace kvn::event_routing::impl
