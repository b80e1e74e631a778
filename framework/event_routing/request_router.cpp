/*
 * Routes a request through three handler trees guarded by one routing lock: redirections, then
 * request handlers, then fallbacks. Each lookup copies weak references out and gives the lock back
 * before a handler is called, so the call itself is covered by the lock of that handler's item.
 * The record built up along the way also steers the search: once handledBy is set, no further
 * level or group is asked. Monitors get that record at the end, after success and failure alike.
 * Registering returns a cookie that owns the router and unlinks its handler when released.
 */
#include "framework/event_routing/request_router.h"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <optional>

#include "framework/core/finally_action.h"
#include "framework/event_routing/event_router.h"
#include "framework/log/log.h"
#include "framework/serialization/data.h"
#include "platform/processes/waitable_process.h"

namespace kvn::event_routing {

std::string RoutingParametersText(const RoutingParameters& params) {
  std::string text;
  for (const auto& [key, value] : params) {
    if (!text.empty()) text += "; ";
    text += key + "= text: '" + value.textValue + "', number: " + std::to_string(value.numValue);
  }
  return text;
}

bool ThrowRequestNotProcessed(const std::string& path, const RoutingParameters& params, bool processed,
                              const MutableDataHolderPtr& error) {
  // Tested first, so with suppression the error holder is not looked at: a processed request
  // answers true even when it carries error data.
  if (params.contains(routing_parameter_names::suppress_not_processed_exception)) return processed;
  if (processed) return !error || error->GetData() == nullptr;
  throw request_was_not_processed(
      "Request '" + path + "' was not processed. Routing parameters: " + RoutingParametersText(params), path, params);
}

namespace impl {

namespace {

constexpr const char* source_id = "5A7C2E19";

kvn::log::Location here(int line) { return kvn::log::make_location("event_rout", source_id, line); }

namespace names = routing_parameter_names;

using reference = RequestRoutingNode::reference_type;

struct collected_entry {
  int level;
  reference ref;
};

// The parameters handlers see: the caller's map until the first change, then a
// private copy.
class working_parameters {
 public:
  explicit working_parameters(const RoutingParameters& original) : original_(original) {}
  // Call this anew after edit(): a reference taken before the first change still points to the
  // caller's map, not to the copy.
  const RoutingParameters& get() const { return copy_ ? *copy_ : original_; }
  RoutingParameters& edit() {
    if (!copy_) copy_.emplace(original_);
    return *copy_;
  }

 private:
  const RoutingParameters& original_;
  std::optional<RoutingParameters> copy_;
};

// Holds references only, so it must not outlive the RouteRequest call whose locals and arguments
// it binds.
struct request_context {
  const std::string& path;
  const DataHolderPtr& input;
  MutableDataHolderPtr& output;
  MutableDataHolderPtr& error;
  working_parameters& params;
  monitor::request_handling_info_3& record;
};

// Runs the handler named in record.activeHandler, which the caller must have set. If the handler
// throws, nothing below the call runs and activeHandler stays set, so the monitors can see which
// handler failed.
void InvokeHandler(request_context& context, const RequestHandlerFunction& handler) {
  monitor::span_timer timer;
  const bool answered =
      handler(context.path, context.input, context.output, context.error, context.params.get());
  // The times go into activeHandler before it is copied to notHandledBy or handledBy below; the
  // copies would lack them otherwise.
  kvn::exceptions::run_finally_action([&] {
    const monitor::measured_span span = timer.elapsed();
    context.record.activeHandler->durationSec = span.durationSec;
    context.record.activeHandler->cpuSec = span.cpuSec;
  });
  auto& record = context.record;
  if (!answered) {
    record.notHandledBy.push_back(*record.activeHandler);
    return;
  }
  // A second yes is reachable only in level mode, because first-answer mode stops asking after the
  // first one.
  if (record.handledBy) {
    const std::string message = fmt::format(
        "Multiple handler registered for processing of {} request. Handlers:\n  {}-{}\n  {}-{}.", context.path,
        record.handledBy->pathLevel, record.handledBy->description, record.activeHandler->pathLevel,
        record.activeHandler->description);
    throw multiple_request_handlers(message, context.path, context.params.get());
  }
  record.handledBy = record.activeHandler;
}

// Asks the entries deepest level first. First-answer mode returns at the first
// answer; level mode asks every handler of the deepest answering level.
bool AskEntries(request_context& context, const std::map<int, std::vector<collected_entry>>& entries,
                bool first_answer) {
  // Keys are negated levels, so ascending order is deepest first. For "a.b.c" an exact handler has
  // key -3, "a.b.*" has -2, "a.*" has -1 and "*" has 0.
  for (const auto& [negated_level, group] : entries) {
    for (const collected_entry& entry : group) {
      // Taken before the weak reference is resolved, and released after the strong one is dropped,
      // since locals are destroyed in reverse order. A cookie waiting on this lock therefore finds
      // no call still holding the function.
      kvn::threading::recursive_read_guard running(*entry.ref.lock);
      std::shared_ptr<RequestHandlerFunction> function = entry.ref.function.lock();
      // The handler was removed between the lookup and its turn; it is skipped and does not appear
      // in the record.
      if (!function) continue;
      // Marks the call as running on this thread, so that a handler releasing its own cookie does
      // not wait for itself.
      const running_call call(*entry.ref.lock);
      context.record.activeHandler = monitor::timed_handler_info{entry.level, entry.ref.description};
      InvokeHandler(context, *function);
      context.record.activeHandler.reset();
      if (first_answer && context.record.handledBy) return true;
    }
    // Checked only after the whole group, so that a second answer on the same level is detected,
    // while an answer on a deeper level keeps shallower ones from being asked.
    if (context.record.handledBy) return true;
  }
  return context.record.handledBy.has_value();
}

std::map<int, std::vector<collected_entry>> ByLevel(RequestRoutingNode::found_type&& found) {
  std::map<int, std::vector<collected_entry>> entries;
  for (auto& [negated_level, refs] : found)
    for (auto& ref : refs) entries[negated_level].push_back({-negated_level, std::move(ref)});
  return entries;
}

// Groups by priority (ascending), keeping the level order within a group.
std::map<std::int32_t, std::map<int, std::vector<collected_entry>>> ByPriority(
    RequestRoutingNode::found_type&& found) {
  // Priority outranks depth: a "*" handler with priority 0 is asked before an exact handler with
  // priority 10.
  std::map<std::int32_t, std::map<int, std::vector<collected_entry>>> groups;
  for (auto& [negated_level, refs] : found)
    for (auto& ref : refs) groups[ref.data.priority][negated_level].push_back({-negated_level, std::move(ref)});
  return groups;
}

// Stops at the first group that answers, so handlers with different priorities never clash; only
// two answers within one priority and level raise multiple_request_handlers.
bool AskGroups(request_context& context,
               const std::map<std::int32_t, std::map<int, std::vector<collected_entry>>>& groups) {
  for (const auto& [priority, entries] : groups)
    if (AskEntries(context, entries, false)) return true;
  return false;
}

std::atomic<std::uint32_t> request_counter{0};

}  // namespace

// fetch_add returns the old value, hence the + 1. The unsigned counter wraps, so after 4294967295
// the next id is 0.
std::uint32_t NextRequestMonitoringMessageId() noexcept { return request_counter.fetch_add(1) + 1; }

RequestRoutingImpl::RequestRoutingImpl(registration_notice notice)
    : notice_(std::move(notice)),
      requests_(std::make_shared<RequestRoutingNode>()),
      fallbacks_(std::make_shared<RequestRoutingNode>()),
      redirections_(std::make_shared<RequestRoutingNode>()),
      monitors_(std::make_shared<RequestMonitors>()) {}

// The router must be owned by a shared_ptr, because the cookie keeps it alive through
// shared_from_this. A malformed path throws before the tree is touched.
std::shared_ptr<kvn::tasklib::keep_registered> RequestRoutingImpl::Register(RequestRoutingNode& root,
                                                                            const std::string& path,
                                                                            std::int32_t priority,
                                                                            RequestHandlerFunction handler,
                                                                            const std::string& description) {
  kvn::threading::recursive_write_guard hold(routing_lock_);
  const RegistrationPath parsed = SplitRegistrationPath(path);
  auto position = AddFunction(root, parsed.components, parsed.wildcard, std::move(handler),
                              RequestRoutingNodeAdditionalData{priority}, description);
  try {
    return std::make_shared<KeepRegistered<RequestRoutingImpl, RequestRoutingNode::position_type>>(
        shared_from_this(), position, path + ", " + description);
  } catch (...) {
    // Without a cookie nobody could remove the handler, so it is unlinked here, still under the
    // write lock. Nodes created for its path stay in the tree.
    position.first->erase(position.second);
    throw;
  }
}

std::shared_ptr<kvn::tasklib::keep_registered> RequestRoutingImpl::RegisterRequestHandler(
    const std::string& path, std::int32_t priority, RequestHandlerFunction handler, const std::string& description) {
  kvn::log::WriteFormatted(0, here(__LINE__), "Registering request handler for {}.", path);
  auto cookie = Register(*requests_, path, priority, std::move(handler), description);
  // Announced after the routing lock is released: the announcement runs the
  // event router's pre-checks and monitors, which may route or register here.
  if (notice_) {
    // The handler is already in place. Letting a failed notice escape would destroy the cookie and
    // so undo the registration.
    try {
      notice_(path);
    } catch (const std::exception&) {
    }
  }
  return cookie;
}

std::shared_ptr<kvn::tasklib::keep_registered> RequestRoutingImpl::RegisterFallbackHandler(
    const std::string& path, RequestHandlerFunction handler, const std::string& description) {
  kvn::log::WriteFormatted(0, here(__LINE__), "Registering request fallback handler for {}. Description: {}", path,
                           description);
  // The 0 only fills the slot: fallbacks are grouped by level alone, and redirections likewise.
  return Register(*fallbacks_, path, 0, std::move(handler), description);
}

std::shared_ptr<kvn::tasklib::keep_registered> RequestRoutingImpl::RegisterRedirectionHandler(
    const std::string& path, RequestHandlerFunction handler, const std::string& description) {
  kvn::log::WriteFormatted(0, here(__LINE__), "Registering request redirection handler for {}. Description: {}",
                           path, description);
  return Register(*redirections_, path, 0, std::move(handler), description);
}

// The position carries its own list pointer, so one function serves all three trees. It stays
// valid while other handlers come and go, because list iterators survive changes elsewhere and
// nodes are not deleted.
void RequestRoutingImpl::RemoveFunction(RequestRoutingNode::position_type position) {
  RemoveFunctionAt<RequestRoutingNode>(routing_lock_, position);
}

std::vector<std::pair<std::string, std::string>> RequestRoutingImpl::EnumerateHandlers() {
  std::vector<std::pair<std::string, std::string>> found;
  kvn::threading::recursive_read_guard hold(routing_lock_);
  EnumerateFunctions(*requests_, std::string(), found);
  return found;
}

std::shared_ptr<kvn::tasklib::keep_registered> RequestRoutingImpl::RegisterMonitorHandler(
    RequestMonitorFunction monitor) {
  return monitors_->RegisterMonitorHandler(std::move(monitor));
}

RequestRoutingNode::found_type RequestRoutingImpl::Collect(const RequestRoutingNode& root,
                                                           const std::vector<std::string>& components) {
  // Held for the lookup only, which lets handlers register or remove others while a request is
  // running.
  kvn::threading::recursive_read_guard hold(routing_lock_);
  return FindFunctions(root, components);
}

bool RequestRoutingImpl::RouteRequest(const std::string& path, const DataHolderPtr& input,
                                      MutableDataHolderPtr& output, MutableDataHolderPtr& error,
                                      const RoutingParameters& params) {
  const monitor::span_timer total;
  working_parameters working(params);
  // Taken once, so the decision to add an id and the final call use the same set of monitors.
  const auto monitors = monitors_->GetMonitors();
  // An id supplied by the caller is kept, and then no process id is added either.
  if (!monitors.empty() && !params.contains(names::monitoring_message_id)) {
    SetRoutingParameter(working.edit(), names::monitoring_message_id,
                        static_cast<std::int64_t>(NextRequestMonitoringMessageId()));
    if (!params.contains(names::monitoring_message_pid))
      SetRoutingParameter(working.edit(), names::monitoring_message_pid,
                          static_cast<std::int64_t>(GetCurrentProcessId()));
  }
  monitor::request_handling_info_3 record;
  output.reset();
  error.reset();
  const bool suppress = params.contains(names::suppress_not_processed_exception);
  // Handlers and monitors do not see this flag, so a handler that forwards its parameters does not
  // pass the suppression on. The decision below uses the saved value.
  if (suppress) working.edit().erase(names::suppress_not_processed_exception);

  std::exception_ptr failure;
  bool result = false;
  try {
    request_context context{path, input, output, error, working, record};
    const std::vector<std::string> components = SplitKeepingEmpty(path, '.');
    bool answered = false;
    auto redirections = ByLevel(Collect(*redirections_, components));
    if (!redirections.empty()) {
      record.phase = monitor::request_handling_phase::redirectionHandlers;
      answered = AskEntries(context, redirections, true);
    }
    if (!answered) {
      // Collected once for both passes. A handler that declines in the local pass is asked again
      // in the full pass and is then listed twice in notHandledBy.
      const auto groups = ByPriority(Collect(*requests_, components));
      if (working.get().contains(names::prefer_local_request_handlers)) {
        working.edit().erase(names::prefer_local_request_handlers);
        std::optional<routing_parameter_value> remembered;
        if (auto found = working.get().find(names::target_session); found != working.get().end())
          remembered = found->second;
        // If target_session is already -3, a local pass would ask the same handlers with the same
        // parameters, so only the full pass runs.
        if (!remembered || remembered->numValue != -3) {
          SetRoutingParameter(working.edit(), names::target_session, std::int64_t{-3});
          record.phase = monitor::request_handling_phase::localHandlers;
          try {
            answered = AskGroups(context, groups);
          } catch (...) {
            // Restored on failure too, because the monitors are given these parameters. A caller's
            // value of 5 reads -3 during the local pass and 5 afterwards; a value that was absent
            // is erased again.
            if (remembered) working.edit()[names::target_session] = *remembered;
            else working.edit().erase(names::target_session);
            throw;
          }
          if (remembered) working.edit()[names::target_session] = *remembered;
          else working.edit().erase(names::target_session);
        }
        if (!answered) {
          record.phase = monitor::request_handling_phase::allHandlers;
          answered = AskGroups(context, groups);
        }
      } else {
        record.phase = monitor::request_handling_phase::allHandlers;
        answered = AskGroups(context, groups);
      }
      if (!answered && !params.contains(names::skip_request_fallbacks)) {
        auto fallbacks = ByLevel(Collect(*fallbacks_, components));
        record.phase = monitor::request_handling_phase::fallbackHandlers;
        answered = AskEntries(context, fallbacks, false);
      }
    }
    // Not reached when a handler throws, so the record then keeps the phase that failed. An
    // unanswered request does reach it and is reported as finished together with its exception.
    record.phase = monitor::request_handling_phase::finished;
    if (answered) {
      // An answer with error data yields false rather than an exception, unless suppression is on,
      // in which case any answer yields true.
      result = suppress || !error || error->GetData() == nullptr;
    } else if (!suppress) {
      throw request_was_not_processed(
          "Request '" + path + "' was not processed. Routing parameters: " + RoutingParametersText(params), path,
          params);
    }
  } catch (...) {
    // Kept rather than thrown on, so that the monitors below can be told of it first.
    failure = std::current_exception();
  }
  if (!monitors.empty()) {
    const monitor::measured_span span = total.elapsed();
    record.durationSec = span.durationSec;
    record.cpuSec = span.cpuSec;
    DataHolderPtr out = output;
    DataHolderPtr err = error;
    RequestMonitors::CallMonitors(monitors, path, input, out, err, working.get(), record, failure);
  }
  if (failure) std::rethrow_exception(failure);
  return result;
}

}  // namespace impl
}  // namespace kvn::event_routing
