/*
 * Hands a snowball to the matching handlers one after another on the caller's thread, then tells
 * the monitors how it went. Registering puts a function into a tree under the routing lock and
 * gives out a cookie that takes it out again. Routing holds that lock shared just for the lookup;
 * each call then runs under the handler's own lock and is marked as running, which lets a release
 * wait for it. A handler's exception is held back until the monitors have been called.
 */
#include "framework/event_routing/snowball_router.h"

#include <atomic>
#include <optional>

#include "framework/core/finally_action.h"
#include "framework/log/log.h"
#include "platform/processes/waitable_process.h"

namespace kvn::event_routing::impl {

namespace {

constexpr const char* source_id = "D40B6E73";

kvn::log::Location here(int line) { return kvn::log::make_location("event_rout", source_id, line); }

namespace names = routing_parameter_names;

// Holds the last id given out, shared by the routers of the process.
std::atomic<std::uint32_t> snowball_counter{0};

}  // namespace

// fetch_add returns the value before the addition: the first call reads 0 and returns 1. The id
// after 4294967295 wraps to 0.
std::uint32_t NextSnowballMonitoringMessageId() noexcept { return snowball_counter.fetch_add(1) + 1; }

SnowballRoutingImpl::SnowballRoutingImpl()
    : root_(std::make_shared<SnowballRoutingNode>()), monitors_(std::make_shared<SnowballMonitors>()) {}

std::shared_ptr<kvn::tasklib::keep_registered> SnowballRoutingImpl::RegisterSnowballHandler(
    const std::string& path, SnowballHandlerFunction handler, const std::string& description) {
  kvn::log::WriteFormatted(0, here(__LINE__), "Registering snowball handler for {}.", path);
  // Held to the end of the function, so the rollback below also runs under it.
  kvn::threading::recursive_write_guard hold(routing_lock_);
  const RegistrationPath parsed = SplitRegistrationPath(path);
  auto position = AddFunction(*root_, parsed.components, parsed.wildcard, std::move(handler),
                              SnowballRoutingNodeAdditionalData{}, description);
  // Without a cookie nobody could remove the function again, so a failure to make one takes the
  // function back out of the tree.
  try {
    return std::make_shared<KeepRegistered<SnowballRoutingImpl, SnowballRoutingNode::position_type>>(
        shared_from_this(), position, path + ", " + description);
  } catch (...) {
    position.first->erase(position.second);
    throw;
  }
}

void SnowballRoutingImpl::RemoveFunction(SnowballRoutingNode::position_type position) {
  RemoveFunctionAt<SnowballRoutingNode>(routing_lock_, position);
}

std::vector<std::pair<std::string, std::string>> SnowballRoutingImpl::EnumerateHandlers() {
  std::vector<std::pair<std::string, std::string>> found;
  kvn::threading::recursive_read_guard hold(routing_lock_);
  EnumerateFunctions(*root_, std::string(), found);
  return found;
}

std::shared_ptr<kvn::tasklib::keep_registered> SnowballRoutingImpl::RegisterMonitorHandler(
    SnowballMonitorFunction monitor) {
  return monitors_->RegisterMonitorHandler(std::move(monitor));
}

void SnowballRoutingImpl::RouteSnowball(const std::string& path, const DataHolderPtr& input,
                                        MutableDataHolderPtr& output, MutableDataHolderPtr& error,
                                        const RoutingParameters& params) {
  const monitor::span_timer total;
  std::optional<RoutingParameters> copy;
  // One copy of the list serves the whole call: it decides whether an id is needed and who is told
  // at the end, so a monitor added by a handler meanwhile does not hear of this snowball.
  const auto monitors = monitors_->GetMonitors();
  if (!monitors.empty() && !params.contains(names::monitoring_message_id)) {
    // The caller's parameters are const, so the id goes into a copy, made just when a monitor will
    // see it and the caller gave none.
    copy.emplace(params);
    SetRoutingParameter(*copy, names::monitoring_message_id,
                        static_cast<std::int64_t>(NextSnowballMonitoringMessageId()));
    if (!params.contains(names::monitoring_message_pid))
      SetRoutingParameter(*copy, names::monitoring_message_pid, static_cast<std::int64_t>(GetCurrentProcessId()));
  }
  const RoutingParameters& current = copy ? *copy : params;
  monitor::snowball_handling_info_3 record;
  std::exception_ptr failure;
  try {
    SnowballRoutingNode::found_type found;
    {
      // Let go before any handler runs, so that a handler may register others, which needs this
      // lock exclusively.
      kvn::threading::recursive_read_guard hold(routing_lock_);
      found = FindFunctions(*root_, SplitKeepingEmpty(path, '.'));
    }
    // Levels are stored negated, so level 3, under -3, comes before level 1, under -1.
    for (const auto& [negated_level, references] : found) {
      for (const auto& reference : references) {
        kvn::threading::recursive_read_guard running(*reference.lock);
        // A handler removed since the lookup is skipped; otherwise this pointer keeps the function
        // alive through its call.
        std::shared_ptr<SnowballHandlerFunction> function = reference.function.lock();
        if (!function) continue;
        const running_call call(*reference.lock);
        // Set before the call: if the handler throws, the record still names it when the monitors
        // run.
        record.activeHandler = monitor::timed_handler_info{-negated_level, reference.description};
        const monitor::span_timer timer;
        (*function)(path, input, output, error, current);
        kvn::exceptions::run_finally_action([&] {
          const monitor::measured_span span = timer.elapsed();
          record.activeHandler->durationSec = span.durationSec;
          record.activeHandler->cpuSec = span.cpuSec;
        });
        record.handledBy.push_back(std::move(*record.activeHandler));
        // A moved-from optional still has a value; without the reset the monitors would see a
        // finished handler as active.
        record.activeHandler.reset();
      }
    }
  } catch (...) {
    // The throw has left both loops, so the remaining handlers are not called.
    failure = std::current_exception();
  }
  if (!monitors.empty()) {
    const monitor::measured_span span = total.elapsed();
    record.durationSec = span.durationSec;
    record.cpuSec = span.cpuSec;
    DataHolderPtr out = output;
    DataHolderPtr err = error;
    SnowballMonitors::CallMonitors(monitors, path, input, out, err, current, record, failure);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace impl
