// The outgoing paths of an endpoint: events, requests and snowballs to one endpoint,
// to the resenders and as resent copies; the custom-data translation request and the
// resend subscription call.
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "framework/core/exceptions.h"
#include "framework/core/text_conversion.h"
#include "framework/event_routing/module.h"
#include "framework/event_routing/rpc/adhoc.h"
#include "framework/event_routing/rpc/async_call.h"
#include "framework/event_routing/rpc/connection_context.h"
#include "framework/event_routing/rpc/message_calls.h"
#include "framework/event_routing/rpc/module_impl.h"
#include "framework/event_routing/rpc/receive.h"
#include "framework/event_routing/rpc/remote_exception.h"
#include "framework/event_routing/rpc/resend_result.h"
#include "framework/event_routing/rpc/rpc_endpoint.h"
#include "framework/log/log.h"
#include "framework/serialization/data.h"
#include "framework/serialization/data_access.h"
#include "framework/tasklib/canceled_exception.h"
#include "framework/tasklib/log_performance_wrapper.h"
#include "framework/tasklib/synchronous_wait.h"
#include "framework/tasklib/task.h"
#include "framework/tasklib/task_container.h"
#include "framework/tasklib/tasks_module_access.h"
#include "framework/tasklib/this_task_cancellation.h"
#include "platform/system/system_time.h"

namespace kvn::event_routing::rpc::impl {
namespace {

constexpr const char* source_id = "6D2E11A4";
kvn::log::Location here(int line) { return kvn::log::make_location("event_r_rpc", source_id, line); }

constexpr DWORD status_invalid_parameter = 87;
constexpr DWORD status_no_secure_context = 1722;
// Marks a wait without a limit. SendEvent tests for it and then uses a plain wait, as a wait of
// this many microseconds could overflow when added to the current time.
constexpr std::int64_t unlimited = std::numeric_limits<std::int64_t>::max();
// An empty vector may return a null data pointer. This gives the call a valid address together
// with size 0.
const std::uint8_t empty_buffer[1] = {0};

// A name that can't be converted becomes an empty string instead of an exception, so that a log
// line or a monitor record can't make a send fail.
std::string Narrow(const std::wstring& text) {
  try {
    return kvn::to_narrow(text);
  } catch (const std::exception&) {
    return {};
  }
}

void LogText(int level, const std::string& text) {
  if (auto logger = kvn::log::GetLogger(); logger && logger->IsEnabled(level))
    kvn::log::LogText(logger, level, here(__LINE__), text);
}


// A holder without data counts as serializable: it is sent with an empty type name and no bytes.
bool NotSerializable(const ConstDataHolder& data) {
  const kvn::serialization::IData* value = data ? data->GetData() : nullptr;
  return value != nullptr && !value->IsSerializable();
}

// An entry already present under this name keeps its value, because insert does not overwrite.
void InsertFlag(RoutingParameters& params, const char* name) { params.insert({name, routing_parameter_value{1, {}}}); }

// Raw ticks; ReportSentEvent divides a difference of two such values by the counter frequency to
// get seconds.
std::int64_t Counter() {
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

// The static send: the asynchronous version-5 call when the peer has that context,
// else a task making the synchronous version-1 call. (start code, task).
async_call_result SendEventCall(const std::shared_ptr<SecureContextWrapper>& context, const std::string& path,
                                const ConstDataHolder& data, const std::vector<std::uint8_t>& params,
                                const std::shared_ptr<kvn::tasklib::task_container>& container,
                                kvn::threading::universal_timeout timeout) {
  // Data that can't be serialized is refused with a non-zero start code and an already ended task,
  // so the pair holds a real task even when nothing was started.
  if (NotSerializable(data)) {
    LogText(kvn::log::level::error, fmt::format("trying to send unserializable data with event {} via RPC", path));
    return {status_invalid_parameter,
            kvn::tasklib::make_ended_task(kvn::tasklib::get_task_processor(), std::uint32_t{0})};
  }
  std::string typeName;
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  // Null data leaves the type name empty and the size 0, which is a valid event without a payload.
  if (const kvn::serialization::IData* value = data ? data->GetData() : nullptr) {
    typeName = value->GetTypeName();
    value->GetSerializedData(bytes, size);
  }
  // The asynchronous call is handed the data's own buffer without a copy being made first, and it
  // takes the time limit.
  if (context->context5 != nullptr) {
    const wire_data wireData{typeName.c_str(), ToBytePtr(bytes, size), static_cast<ULONG>(size)};
    const wire_data wireParams{"", params.empty() ? empty_buffer : params.data(), static_cast<ULONG>(params.size())};
    return CallSendEvent(RpcAsyncStateWithEvent(), context->context5, path, wireData, wireParams, container, timeout);
  }
  // The task runs later on another thread, when the caller's holder and its buffer may be gone. It
  // therefore owns copies of the bytes, type name and parameters, and it shares the context to
  // keep it alive.
  std::vector<std::uint8_t> copy;
  if (bytes != nullptr) copy.assign(bytes, bytes + size);
  auto body = [context, path, typeName, copy = std::move(copy), params]() -> std::uint32_t {
    const wire_data wireData{typeName.c_str(), ToBytePtr(copy.empty() ? nullptr : copy.data(), copy.size()),
                             static_cast<ULONG>(copy.size())};
    const wire_data wireParams{"", params.empty() ? empty_buffer : params.data(), static_cast<ULONG>(params.size())};
    // The version-1 call has no limit of its own: the runtime's call limit and the
    // peer's death bound it.
    return CallEventRoutingSafe([&]() -> std::uint32_t {
      // Two results are kept apart: the status tells whether the call itself worked and becomes an
      // exception, while the peer's own result becomes the result of the task.
      LONG result = 0;
      const RPC_STATUS status = CallSendEvent1(context->context1, path.c_str(), wireData, wireParams, &result);
      if (status != RPC_S_OK) RaiseRpcException(status);
      return static_cast<std::uint32_t>(result);
    });
  };
  // The start code 0 only says that the task was created. How the call went is known when the task
  // ends.
  return {0, kvn::tasklib::create_task(kvn::tasklib::get_task_processor(), container->get_low_level(),
                                       fmt::format("er::rpc sending {} via v1 ctx", path), std::move(body))};
}

}  // namespace

// Returns true only if the parameters were changed, which tells SendEvent that its encoded copy is
// out of date. When several targets share the parameters, the first call adds the id and later
// ones find it present, so all copies carry the same id.
bool AddMonitoringMessageId(RoutingParameters& params) {
  auto module = FindModuleObject();
  // Events get ids only while no event monitor is registered in the module (the
  // request and snowball paths add theirs only while monitors exist).
  if (module && !module->EventMonitorList()->GetMonitors().empty()) return false;
  // An id that came with the message is kept, together with the process id that belongs to it.
  if (params.count("monitoring_message_id") != 0) return false;
  params.insert({"monitoring_message_id",
                 routing_parameter_value{std::int64_t{AcquireEventRoutingModule()->NewMonitoringMessageId()}, {}}});
  // Ids are handed out by the module of one process, so the process id is sent along to tell equal
  // numbers from different processes apart.
  params.insert({"monitoring_message_pid", routing_parameter_value{std::int64_t{GetCurrentProcessId()}, {}}});
  return true;
}

// --- shared rules -----------------------------------------------------------------------

bool RpcEndpoint::IsSendAllowed(const RoutingParameters& params, const full_endpoint_descr& target) const {
  // A missing parameter sets no requirement. With trustLevel_ 2 a message that requires 3 is
  // refused, and one that requires 2 passes.
  if (auto it = params.find("required_trust_level"); it != params.end() && trustLevel_ < it->second.numValue)
    return false;
  if (auto it = params.find("target_session"); it != params.end() && it->second.numValue == -3) return false;
  // A forwarded message never goes back to the endpoint it first came from.
  if (auto it = params.find("rpc_sender_endpoint_full_name"); it != params.end() && !it->second.textValue.empty()) {
    // A sender name that can't be parsed gives no origin to compare with, so it does not block the
    // send.
    try {
      const full_endpoint_descr origin = FullEndpointDescrFromEndpointId(kvn::to_wide(it->second.textValue));
      // The string bindings are compared rather than the names, so the check is on the address
      // that would be called.
      if (origin.stringBinding == target.stringBinding) return false;
    } catch (const std::exception&) {
    }
  }
  return true;
}

// Changes the map passed in as well as encoding it. The two erased parameters stay within this
// process, and the three sender entries are what the receiving side uses to tell where the message
// came from.
std::vector<std::uint8_t> RpcEndpoint::MakeSendParameters(RoutingParameters& sendParams) const {
  sendParams.erase("rpc_impersonation_token");
  sendParams.erase("supress_not_processed_exception");
  // Insert leaves existing entries alone. A message forwarded from A through B to C therefore
  // still names A as its sender, on which the origin check in IsSendAllowed relies.
  sendParams.insert({"rpc_sender_endpoint_name", routing_parameter_value{0, Narrow(descr_.name)}});
  sendParams.insert({"rpc_sender_endpoint_full_name", routing_parameter_value{0, Narrow(fullDescr_.endpointId)}});
  sendParams.insert({"rpc_sender_endpoint_session", routing_parameter_value{std::int64_t{sessionId_}, {}}});
  return AcquireEventRoutingModule()->RoutingParametersToBinary(sendParams);
}

// --- events -----------------------------------------------------------------------------

void RpcEndpoint::BroadcastEndPointInitializedEvent() {
  LogOperation("kvn::event_routing::rpc::impl::RpcEndpoint::BroadcastEndPointInitializedEvent");
  const std::string path = "event_routing.rpc.endpoint.initialized";
  // The new endpoint is announced twice: through the module's ad hoc broadcast, and below to the
  // event targets this endpoint already has. The payload is the endpoint id in both cases.
  GetModuleObject()->BroadcastAdHocEvent(path, kvn::serialization::CreateWStringData(fullDescr_.endpointId),
                                         RoutingParameters());
  BroadcastEvent(path, kvn::serialization::CreateWStringData(fullDescr_.endpointId), RoutingParameters());
}

namespace {
const char* const event_not_serializable =
    "kvn::event_routing::rpc::impl::RpcEndpoint::BroadcastEvent: Cannot send event through RPC endpoint when data is "
    "not serializable.";
}

void RpcEndpoint::BroadcastEvent(const std::string& path, const ConstDataHolder& data,
                                 const RoutingParameters& params) {
  LogOperation("kvn::event_routing::rpc::impl::RpcEndpoint::BroadcastEvent", {Quoted(path)});
  // A direct send reports unserializable data to its caller, whereas ResendEvent, which runs
  // inside a handler, skips such data silently.
  if (NotSerializable(data)) throw kvn::exceptions::error(event_not_serializable);
  // The encoded parameters are derived from this copy; the caller's map stays as it was for the
  // session selectors.
  RoutingParameters sendParams = params;
  InsertFlag(sendParams, "direct_rpc_call");
  // Shared by all targets of this broadcast, so an endpoint listed under several masks gets the
  // event once.
  std::set<std::wstring> reached;
  // Holds the encoded parameters for the whole loop. They are the same for all targets, so the
  // first send fills it and the others reuse it.
  std::vector<std::uint8_t> cache;
  // The targets of all event masks are taken, and the path is not compared with those masks. A
  // selector can still decline it, since it gets the path.
  for (const auto& resender : GetAllResenders(notification_type::event))
    SendEventToResender(*resender, reached, path, data, params, sendParams, cache, true);
}

void RpcEndpoint::BroadcastEvent(const endpoint_descr& target, DWORD session, const std::string& path,
                                 const ConstDataHolder& data, const RoutingParameters& params) {
  LogOperation("kvn::event_routing::rpc::impl::RpcEndpoint::BroadcastEvent",
               {Quoted(target.name), std::to_string(session), Quoted(path)});
  if (NotSerializable(data)) throw kvn::exceptions::error(event_not_serializable);
  RoutingParameters sendParams = params;
  InsertFlag(sendParams, "direct_rpc_call");
  std::vector<std::uint8_t> cache;
  // A named target needs no table entry: neither the selectors nor the set of reached endpoints
  // play a part.
  SendEvent(MakeFullEndpointDescr(target, session), path, data, params, sendParams, cache, true);
}

void RpcEndpoint::ResendEvent(const std::string& mask, const std::string& path, const ConstDataHolder& data,
                              const RoutingParameters& params, RoutingParameters& sendParams) {
  if (NotSerializable(data)) return;
  // Checked against this endpoint itself before any target is looked up. A message that first came
  // from this endpoint is thus not resent by it at all, and trust level and session are settled
  // early.
  if (!IsSendAllowed(params, fullDescr_)) return;
  std::set<std::wstring> reached;
  std::vector<std::uint8_t> cache;
  for (const auto& resender : GetResenders(notification_type::event, mask))
    SendEventToResender(*resender, reached, path, data, params, sendParams, cache, false);
}

void RpcEndpoint::SendEventToResender(const ResenderData& resender, std::set<std::wstring>& reached,
                                      const std::string& path, const ConstDataHolder& data,
                                      const RoutingParameters& params, RoutingParameters& sendParams,
                                      std::vector<std::uint8_t>& cache, bool direct) {
  // The selector turns one table entry into zero or more sessions, and each session is an endpoint
  // of its own.
  for (DWORD session : resender.sessions(notification_type::event, path, params)) {
    // The endpoint is marked as reached before the send, so a failed send is not tried again
    // through another table entry for the same endpoint.
    if (!reached.insert(GetStringBinding(resender.peer, session)).second) continue;
    SendEvent(MakeFullEndpointDescr(resender.peer, session), path, data, params, sendParams, cache, direct);
  }
}

void RpcEndpoint::SendEvent(full_endpoint_descr target, const std::string& path, const ConstDataHolder& data,
                            const RoutingParameters& params, RoutingParameters& sendParams,
                            std::vector<std::uint8_t>& cache, bool direct) {
  // Must come before the cache test. If three targets share the parameters and the first call adds
  // an id, the cache is built then and the second and third sends reuse it.
  const bool changed = AddMonitoringMessageId(sendParams);
  if (cache.empty() || changed) {
    // Resent copies go out without this parameter, whereas a direct send passes it on. It has to
    // be erased before the encoding.
    if (!direct) sendParams.erase("resend_to_other_connected_endpoints");
    cache = MakeSendParameters(sendParams);
  }
  // Direct sends skip the check, as their target was chosen by the caller. For resent ones it now
  // runs against the actual target, which stops a copy from going back to its origin.
  if (!direct && !IsSendAllowed(params, target)) return;
  bool synchronous = false;
  // The unit is microseconds, so the default limit is 30 seconds.
  kvn::threading::universal_timeout timeout(30000000);
  // The presence of the parameter makes the send synchronous, and its value is the limit in
  // milliseconds.
  if (auto it = params.find("synchronous"); it != params.end()) {
    synchronous = true;
    // The value is cut to 32 bits, so -1 becomes 0xFFFFFFFF and means no limit. A value of 5000
    // becomes 5000000 microseconds.
    const std::uint32_t ms = static_cast<std::uint32_t>(it->second.numValue);
    timeout = kvn::threading::universal_timeout(ms == 0xFFFFFFFF ? unlimited : std::int64_t{ms} * 1000);
  }
  try {
    std::shared_ptr<QueuedEvent> event = MakeQueuedEvent(target, path, data, cache, timeout);
    // The future comes from a promise, so unlike one from std::async its destructor doesn't block,
    // and the asynchronous case can simply return.
    std::future<DWORD> outcome = event->done->get_future();
    SendQueuedEvent(event, true);
    if (!synchronous) return;
    // The comma expression waits without a limit and then counts as ended. With a limit, an event
    // that isn't finished in time is only logged; its call is not cancelled by this wait.
    const bool ended = timeout.count() == unlimited
                           ? (outcome.wait(), true)
                           : outcome.wait_for(std::chrono::microseconds(timeout.count())) == std::future_status::ready;
    if (!ended)
      LogText(kvn::log::level::info,
              fmt::format("event {} being sent from {} to {} synchronously didn't finish in allocated time", path,
                          Narrow(fullDescr_.fullName), Narrow(target.fullName)));
  } catch (const std::exception& e) {
    // Failures to prepare or start the event end here as a log line, so one bad target doesn't
    // stop a broadcast to the others.
    LogFailure(here(__LINE__), e, std::string());
  }
}

std::shared_ptr<QueuedEvent> RpcEndpoint::MakeQueuedEvent(const full_endpoint_descr& target, const std::string& path,
                                                          const ConstDataHolder& data,
                                                          const std::vector<std::uint8_t>& cache,
                                                          kvn::threading::universal_timeout timeout) {
  // The event holds all that a second attempt needs, because the retry runs in a completion after
  // the sender's locals are gone.
  auto event = std::make_shared<QueuedEvent>();
  event->target = target;
  event->path = path;
  event->data = data;
  // A copy, since the sender goes on using the cache for its next targets.
  event->routingParameters = cache;
  event->timeout = timeout;
  event->done = std::make_shared<std::promise<DWORD>>();
  // Some targets take custom data only as JSON. Both the data and the parameters are then replaced
  // in this event alone, and data that can't be converted is an error.
  if (NeedsCustomDataAsJson(data, target)) {
    MutableDataHolder json;
    if (!DataToJson(data, json)) throw kvn::exceptions::error(fmt::format("could not convert data for {} to json", path));
    event->data = json;
    // The shared cache may serve targets that take the data as it is, so it is decoded and the
    // flag is added to a private copy. Setting the flag in the cache itself would mislabel their
    // copies.
    RoutingParameters decoded = AcquireEventRoutingModule()->RoutingParametersFromBinary(cache.data(), cache.size());
    InsertFlag(decoded, "custom_as_json");
    event->routingParameters = AcquireEventRoutingModule()->RoutingParametersToBinary(decoded);
  }
  // Taken after the conversion, so the reported duration leaves out the time spent on JSON.
  event->startCounter = Counter();
  return event;
}

// Starts one attempt and arranges what happens at its end. The paths that return early fulfil the
// promise first, as a synchronous sender or SendMonitoringCopy may be waiting on it.
void RpcEndpoint::SendQueuedEvent(std::shared_ptr<QueuedEvent> event, bool retryAllowed) {
  // A monitoring copy writes none of the per-send lines below: its sender counts the
  // failures of a channel and logs when the channel starts failing, where a tool that
  // stopped or went away would otherwise leave one line per lost copy.
  const bool quiet = event->monitoringCopy;
  std::shared_ptr<SecureContextWrapper> context;
  try {
    context = GetSecureContext(event->target);
  } catch (const std::exception& e) {
    // An empty trust callback (or another failure of the handshake): as no context.
    if (!quiet) LogFailure(here(__LINE__), e, "couldn't create secure context for " + Narrow(event->target.fullName));
  }
  // The version-1 context is required even when the event could go over version 5; a peer without
  // it counts as not reachable.
  if (!context || context->context1 == nullptr) {
    if (!quiet) {
      LogText(kvn::log::level::debug, "couldn't create secure context for " + Narrow(event->target.fullName));
      // An ordinary event to a peer that isn't running counts as done, not as an error: a waiting
      // sender is released with 0.
      event->done->set_value(0);
    } else {
      // For a monitoring copy a peer that can't be reached is a failed send, not a
      // sent one: the copy is lost and its channel must count it.
      event->done->set_value(status_no_secure_context);
    }
    return;
  }
  async_call_result started =
      SendEventCall(context, event->path, event->data, event->routingParameters, taskContainer_, event->timeout);
  // The call never started, so no completion will run and the promise has to be set at this point.
  if (started.first != 0) {
    if (!quiet)
      LogText(kvn::log::level::error, fmt::format("trying to send event {} to {} failed with error code {}",
                                                  event->path, Narrow(event->target.connectionString), started.first));
    event->done->set_value(started.first);
    return;
  }
  // The completion can run after the endpoint is gone. A weak pointer neither keeps the endpoint
  // alive nor leaves the actions with a dangling one.
  std::weak_ptr<RpcEndpoint> weak = weak_from_this();
  SendCompletionActions actions;
  if (retryAllowed)
    actions.retry = [weak](const std::shared_ptr<QueuedEvent>& retried) {
      // False tells the completion that no second attempt was started.
      auto self = weak.lock();
      if (!self) return false;
      // The context used for the failed attempt may belong to a peer that has since restarted.
      // Dropping it makes the next attempt set up a new one instead of reusing it.
      self->DropSecureContext(retried->target);
      // Passing false leaves out the retry action, so an event is sent at most twice.
      self->SendQueuedEvent(retried, false);
      return true;
    };
  actions.report = [weak](const QueuedEvent& sent) {
    if (auto self = weak.lock()) self->ReportSentEvent(sent);
  };
  // The completion takes over the event: from this point it is what decides between retry, report
  // and setting the result.
  AppendSendCompletion(started.second, taskContainer_->get_low_level(), fmt::format("{} result_handler", event->path),
                       event, std::move(actions));
}

DWORD RpcEndpoint::SendMonitoringCopy(const endpoint_descr& target, const std::string& path,
                                      const ConstDataHolder& data, const RoutingParameters& params) {
  // Refused before anything is queued. Unlike SendEvent, this method also lets later failures to
  // prepare the copy reach its caller.
  if (NotSerializable(data)) throw kvn::exceptions::error(event_not_serializable);
  RoutingParameters sendParams = params;
  InsertFlag(sendParams, "direct_rpc_call");
  // The result can be ignored, because the parameters are encoded just once, right after this.
  AddMonitoringMessageId(sendParams);
  const std::vector<std::uint8_t> cache = MakeSendParameters(sendParams);
  // A copy's call has no time limit: cancelled after its request was written in full,
  // it could still be routed by the tool, and counting it dropped would break the
  // channel's count (received + dropped = routed, in routed order). So its outcome is
  // awaited: the tool's answer, or the end of its connection (the tool ended, or the
  // request made no progress for the runtime's send limit: not written in full).
  std::shared_ptr<QueuedEvent> event = MakeQueuedEvent(MakeFullEndpointDescr(target, 0), path, data, cache,
                                                       kvn::threading::universal_timeout::infinite());
  // Must be set before the send, since SendQueuedEvent reads it first to choose between logging
  // and returning a failure code.
  event->monitoringCopy = true;
  std::future<DWORD> outcome = event->done->get_future();
  SendQueuedEvent(event, true);
  // The completion runs on the task processor, which may be the one this waits on.
  const kvn::tasklib::synchronous_wait_scope waiting(kvn::tasklib::get_task_processor());
  // Looked at in slices so that a cancelled sender (its channel's tasks at exit) stops
  // waiting at once; the copy's call is then ended with its endpoint's tasks.
  while (outcome.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    if (kvn::tasklib::this_task_cancellation().is_canceled()) return send_cancelled;
  // Zero means the copy was delivered, another value is the code the send ended with, and
  // send_cancelled above means the wait was given up.
  return outcome.get();
}

// Tells the event monitors of this process about an event sent to another endpoint. Without a
// module or monitors it returns before any decoding.
void RpcEndpoint::ReportSentEvent(const QueuedEvent& event) {
  auto module = FindModuleObject();
  if (!module) return;
  // The list is read when the call has ended, so a monitor registered while the event was under
  // way is told as well.
  auto monitors = module->EventMonitorList()->GetMonitors();
  if (monitors.empty()) return;
  monitor::event_handling_info_2 info;
  // The start value isn't renewed for a second attempt, so the duration covers a failed first
  // attempt too.
  info.durationSec =
      static_cast<double>(Counter() - event.startCounter) / kvn::perfstats::get_qpc_frequency();
  info.cpuSec = static_cast<double>(event.cpuSeconds);
  info.handlerInfo = monitor::handler_info{-2, Narrow(event.target.endpointId)};
  SetRoutingParameter(info.attributes, "send_by_rpc", std::int64_t{1});
  SetRoutingParameter(info.attributes, "rpc_endpoint", Narrow(fullDescr_.endpointId));
  SetRoutingParameter(info.attributes, "target", Narrow(event.target.endpointId));
  // Decoded from the bytes that were sent, so monitors see the added sender entries and the
  // custom_as_json flag if it was set.
  const RoutingParameters params = AcquireEventRoutingModule()->RoutingParametersFromBinary(
      event.routingParameters.data(), event.routingParameters.size());
  kvn::event_routing::impl::EventMonitors::CallMonitors(monitors, event.path, event.data, params, info);
}

// --- requests and snowballs -------------------------------------------------------------

namespace {
const char* const request_not_serializable =
    "kvn::event_routing::rpc::impl::RpcEndpoint::SendRequest: Cannot send request through RPC endpoint when data is "
    "not serializable.";
const char* const snowball_not_serializable =
    "kvn::event_routing::rpc::impl::RpcEndpoint::SendSnowball: Cannot send request through RPC endpoint when data is "
    "not serializable.";
}  // namespace

bool RpcEndpoint::SendRequest(const std::string& path, const ConstDataHolder& input, MutableDataHolder& answer,
                              MutableDataHolder& error, const RoutingParameters& params) {
  LogOperation("kvn::event_routing::rpc::impl::RpcEndpoint::SendRequest", {Quoted(path)});
  // Checked before the parameters are copied, so a refused request has no effect.
  if (NotSerializable(input)) throw kvn::exceptions::error(request_not_serializable);
  RoutingParameters sendParams = params;
  InsertFlag(sendParams, "direct_rpc_call");
  std::set<std::wstring> reached;
  std::vector<std::uint8_t> cache;
  // Stays false if there are no targets or none of them processes the request.
  bool processed = false;
  // Targets are asked one after another until one processes the request, since a request has a
  // single answer. The assignment inside the condition keeps the result for the check after the
  // loop.
  for (const auto& resender : GetAllResenders(notification_type::request))
    if ((processed = SendRequestToResender(*resender, reached, path, input, answer, error, params, sendParams, cache,
                                           true)))
      break;
  // A request that nobody processed is judged with the caller's own parameters, because the
  // encoding step erases supress_not_processed_exception from the sending copy.
  return ThrowRequestNotProcessed(path, params, processed, error);
}

bool RpcEndpoint::SendRequest(const endpoint_descr& target, DWORD session, const std::string& path,
                              const ConstDataHolder& input, MutableDataHolder& answer, MutableDataHolder& error,
                              const RoutingParameters& params) {
  LogOperation("kvn::event_routing::rpc::impl::RpcEndpoint::SendRequest",
               {Quoted(target.name), std::to_string(session), Quoted(path)});
  if (NotSerializable(input)) throw kvn::exceptions::error(request_not_serializable);
  const full_endpoint_descr full = MakeFullEndpointDescr(target, session);
  RoutingParameters sendParams = params;
  InsertFlag(sendParams, "direct_rpc_call");
  std::vector<std::uint8_t> cache;
  // An exception raised for a failed remote handler passes through to the caller and skips the
  // check below.
  const bool processed = SendRequestToEndpoint(full, path, input, answer, error, params, sendParams, cache, true);
  return ThrowRequestNotProcessed(path, params, processed, error);
}

void RpcEndpoint::SendSnowball(const std::string& path, const ConstDataHolder& input, MutableDataHolder& answer,
                               MutableDataHolder& error, const RoutingParameters& params) {
  LogOperation("kvn::event_routing::rpc::impl::RpcEndpoint::SendSnowball", {Quoted(path)});
  if (NotSerializable(input)) throw kvn::exceptions::error(snowball_not_serializable);
  RoutingParameters sendParams = params;
  InsertFlag(sendParams, "direct_rpc_call");
  std::set<std::wstring> reached;
  std::vector<std::uint8_t> cache;
  // There is no early exit: a snowball visits all targets in turn, with the same answer and error
  // holders passed along from one to the next.
  for (const auto& resender : GetAllResenders(notification_type::snowball))
    SendSnowballToResender(*resender, reached, path, input, answer, error, params, sendParams, cache, true);
}

void RpcEndpoint::SendSnowball(const endpoint_descr& target, DWORD session, const std::string& path,
                               const ConstDataHolder& input, MutableDataHolder& answer, MutableDataHolder& error,
                               const RoutingParameters& params) {
  LogOperation("kvn::event_routing::rpc::impl::RpcEndpoint::SendSnowball",
               {Quoted(target.name), std::to_string(session), Quoted(path)});
  if (NotSerializable(input)) throw kvn::exceptions::error(snowball_not_serializable);
  RoutingParameters sendParams = params;
  InsertFlag(sendParams, "direct_rpc_call");
  std::vector<std::uint8_t> cache;
  // No result is returned, as a snowball has no notion of being processed by one receiver.
  SendSnowballToEndpoint(MakeFullEndpointDescr(target, session), path, input, answer, error, params, sendParams,
                         cache, true);
}

bool RpcEndpoint::ResendRequest(const std::string& mask, const std::string& path, const ConstDataHolder& input,
                                MutableDataHolder& answer, MutableDataHolder& error, const RoutingParameters& params,
                                RoutingParameters& sendParams) {
  // False lets the handler report the request as not handled instead of failing it, because the
  // sender may not know that it is being resent.
  if (NotSerializable(input)) return false;
  // Tests this endpoint as the target, so a request that first came from it, or one it lacks the
  // trust level for, is dropped before the lookup.
  if (!IsSendAllowed(params, fullDescr_)) return false;
  std::set<std::wstring> reached;
  std::vector<std::uint8_t> cache;
  // Only the targets of the mask whose handler fired are asked, unlike in SendRequest. The first
  // one to process the request ends the search.
  for (const auto& resender : GetResenders(notification_type::request, mask))
    if (SendRequestToResender(*resender, reached, path, input, answer, error, params, sendParams, cache, false))
      return true;
  return false;
}

void RpcEndpoint::ResendSnowball(const std::string& mask, const std::string& path, const ConstDataHolder& input,
                                 MutableDataHolder& answer, MutableDataHolder& error,
                                 const RoutingParameters& params, RoutingParameters& sendParams) {
  // The answer and error are checked as well as the input, because at this point they may already
  // hold data from handlers that ran earlier and are passed on to the call.
  if (NotSerializable(input) || NotSerializable(answer) || NotSerializable(error)) return;
  if (!IsSendAllowed(params, fullDescr_)) return;
  std::set<std::wstring> reached;
  std::vector<std::uint8_t> cache;
  for (const auto& resender : GetResenders(notification_type::snowball, mask))
    SendSnowballToResender(*resender, reached, path, input, answer, error, params, sendParams, cache, false);
}

bool RpcEndpoint::SendRequestToResender(const ResenderData& resender, std::set<std::wstring>& reached,
                                        const std::string& path, const ConstDataHolder& input,
                                        MutableDataHolder& answer, MutableDataHolder& error,
                                        const RoutingParameters& params, RoutingParameters& sendParams,
                                        std::vector<std::uint8_t>& cache, bool direct) {
  // The caller's parameters go to the selector, not the sending copy with its added entries.
  for (DWORD session : resender.sessions(notification_type::request, path, params)) {
    const full_endpoint_descr target = MakeFullEndpointDescr(resender.peer, session);
    // Reached endpoints are told apart by connection string. One that declined the request under
    // one table entry isn't asked again under another.
    if (!reached.insert(target.connectionString).second) continue;
    if (SendRequestToEndpoint(target, path, input, answer, error, params, sendParams, cache, direct)) return true;
  }
  // Also the result when the selector chose no session.
  return false;
}

void RpcEndpoint::SendSnowballToResender(const ResenderData& resender, std::set<std::wstring>& reached,
                                         const std::string& path, const ConstDataHolder& input,
                                         MutableDataHolder& answer, MutableDataHolder& error,
                                         const RoutingParameters& params, RoutingParameters& sendParams,
                                         std::vector<std::uint8_t>& cache, bool direct) {
  for (DWORD session : resender.sessions(notification_type::snowball, path, params)) {
    const full_endpoint_descr target = MakeFullEndpointDescr(resender.peer, session);
    // An endpoint found through two table entries would otherwise get the snowball twice.
    if (!reached.insert(target.connectionString).second) continue;
    SendSnowballToEndpoint(target, path, input, answer, error, params, sendParams, cache, direct);
  }
}

bool RpcEndpoint::SendRequestToEndpoint(const full_endpoint_descr& target, const std::string& path,
                                        const ConstDataHolder& input, MutableDataHolder& answer,
                                        MutableDataHolder& error, const RoutingParameters& params,
                                        RoutingParameters& sendParams, std::vector<std::uint8_t>& cache,
                                        bool direct) {
  // The monitors are fetched once, so the decision to add an id and the report after the call use
  // the same list.
  auto module = FindModuleObject();
  auto monitors = module ? module->RequestMonitorList()->GetMonitors()
                         : std::vector<kvn::event_routing::impl::RequestMonitors::MonitorWeakData>();
  bool changed = false;
  // An id already present is kept, so all targets tried for one request are reported under the
  // same id.
  if (!monitors.empty() && sendParams.count("monitoring_message_id") == 0) {
    sendParams.insert(
        {"monitoring_message_id",
         routing_parameter_value{std::int64_t{AcquireEventRoutingModule()->NewRequestMonitoringMessageId()}, {}}});
    sendParams.insert({"monitoring_message_pid", routing_parameter_value{std::int64_t{GetCurrentProcessId()}, {}}});
    changed = true;
  }
  // The parameters are encoded for the first target and again only if an id has just been added;
  // otherwise the bytes in the cache still match sendParams.
  if (cache.empty() || changed) {
    if (!direct) sendParams.erase("resend_to_other_connected_endpoints");
    cache = MakeSendParameters(sendParams);
  }
  // A target that is refused at this point is neither called nor reported to the monitors.
  if (!direct && !IsSendAllowed(params, target)) return false;
  const auto start = kvn::perfstats::get_thread_time_sample();
  monitor::request_handling_info_3 info;
  info.phase = monitor::request_handling_phase::rpc;
  bool processed = false;
  // Runs once after the call, on success or failure. The lambda holds references, so it sees the
  // final values of processed, answer and error.
  auto report = [&](std::exception_ptr failure) {
    if (monitors.empty()) return;
    const auto now = kvn::perfstats::get_thread_time_sample();
    // Two measures are taken: elapsed time from the performance counter, and processor time of
    // this thread from its cycles. Waiting for the peer shows up in the first but hardly in the
    // second.
    info.durationSec = static_cast<double>(now.counter - start.counter) / kvn::perfstats::get_qpc_frequency();
    info.cpuSec = static_cast<double>(now.cycles - start.cycles) / kvn::perfstats::get_cpu_frequency();
    monitor::timed_handler_info entry{-2, Narrow(target.endpointId)};
    // If the call threw, processed is still false, so the target is listed among those that did
    // not handle the request.
    if (processed)
      info.handledBy = entry;
    else
      info.notHandledBy.push_back(entry);
    kvn::event_routing::impl::RequestMonitors::CallMonitors(monitors, path, input, ConstDataHolder(answer),
                                                            ConstDataHolder(error), sendParams, info, failure);
  };
  try {
    processed = CallOnEndpoint(notification_type::request, target, path, input, answer, error, params, cache);
  } catch (...) {
    // Monitors are told of the failure before it goes on to the caller unchanged.
    report(std::current_exception());
    throw;
  }
  report(nullptr);
  return processed;
}

void RpcEndpoint::SendSnowballToEndpoint(const full_endpoint_descr& target, const std::string& path,
                                         const ConstDataHolder& input, MutableDataHolder& answer,
                                         MutableDataHolder& error, const RoutingParameters& params,
                                         RoutingParameters& sendParams, std::vector<std::uint8_t>& cache,
                                         bool direct) {
  // Same order as for requests: fetch monitors, add an id, encode, check permission, call and
  // report. The id comes from the snowball counter.
  auto module = FindModuleObject();
  auto monitors = module ? module->SnowballMonitorList()->GetMonitors()
                         : std::vector<kvn::event_routing::impl::SnowballMonitors::MonitorWeakData>();
  bool changed = false;
  if (!monitors.empty() && sendParams.count("monitoring_message_id") == 0) {
    sendParams.insert(
        {"monitoring_message_id",
         routing_parameter_value{std::int64_t{AcquireEventRoutingModule()->NewSnowballMonitoringMessageId()}, {}}});
    sendParams.insert({"monitoring_message_pid", routing_parameter_value{std::int64_t{GetCurrentProcessId()}, {}}});
    changed = true;
  }
  // Must follow the id insertion above, or the peer would get parameters without the id that the
  // monitors are told.
  if (cache.empty() || changed) {
    if (!direct) sendParams.erase("resend_to_other_connected_endpoints");
    cache = MakeSendParameters(sendParams);
  }
  if (!direct && !IsSendAllowed(params, target)) return;
  const auto start = kvn::perfstats::get_thread_time_sample();
  monitor::snowball_handling_info_3 info;
  auto report = [&](std::exception_ptr failure) {
    if (monitors.empty()) return;
    const auto now = kvn::perfstats::get_thread_time_sample();
    info.durationSec = static_cast<double>(now.counter - start.counter) / kvn::perfstats::get_qpc_frequency();
    info.cpuSec = static_cast<double>(now.cycles - start.cycles) / kvn::perfstats::get_cpu_frequency();
    // The target is listed as a handler whenever a report is made, even after a failure; the
    // exception passed along shows the difference.
    info.handledBy.push_back(monitor::timed_handler_info{-2, Narrow(target.endpointId)});
    kvn::event_routing::impl::SnowballMonitors::CallMonitors(monitors, path, input, ConstDataHolder(answer),
                                                             ConstDataHolder(error), sendParams, info, failure);
  };
  try {
    CallOnEndpoint(notification_type::snowball, target, path, input, answer, error, params, cache);
  } catch (...) {
    report(std::current_exception());
    throw;
  }
  report(nullptr);
}

// A limit in the message overrides the general one. It is given in milliseconds and turned into
// microseconds: 1500 becomes 1500000, and 0xFFFFFFFF means no limit.
kvn::threading::universal_timeout RpcEndpoint::CallTimeoutOf(const RoutingParameters& params) {
  if (auto it = params.find("rpc_call_timeout_ms"); it != params.end()) {
    const std::uint32_t ms = static_cast<std::uint32_t>(it->second.numValue);
    return kvn::threading::universal_timeout(ms == 0xFFFFFFFF ? unlimited : std::int64_t{ms} * 1000);
  }
  return GetRpcCallTimeout();
}

// The shared core of requests and snowballs: converts the input if the target needs JSON, makes up
// to two attempts, and converts the results back. False means the peer didn't process the message
// or couldn't be reached; failures raised by the remote handler and timeouts are thrown.
bool RpcEndpoint::CallOnEndpoint(notification_type kind, const full_endpoint_descr& target, const std::string& path,
                                 const ConstDataHolder& input, MutableDataHolder& answer, MutableDataHolder& error,
                                 const RoutingParameters& params, const std::vector<std::uint8_t>& cache) {
  const bool snowball = kind == notification_type::snowball;
  const char* const word = snowball ? "snowball" : "request";
  ConstDataHolder sent = input;
  // A private copy, so the JSON flag below doesn't get into the cache used for other targets.
  std::vector<std::uint8_t> encoded = cache;
  const bool asJson = NeedsCustomDataAsJson(input, target);
  if (asJson) {
    MutableDataHolder json;
    // Input without a JSON form can't be given to this target, so the message counts as not
    // processed by it.
    if (!DataToJson(input, json)) return false;
    sent = json;
    RoutingParameters decoded = AcquireEventRoutingModule()->RoutingParametersFromBinary(cache.data(), cache.size());
    InsertFlag(decoded, "custom_as_json");
    encoded = AcquireEventRoutingModule()->RoutingParametersToBinary(decoded);
  }
  // Computed once but applied to each attempt, so two attempts together can take up to twice the
  // limit.
  const kvn::threading::universal_timeout limit = CallTimeoutOf(params);
  const auto failed = [&](const std::exception& e) {
    LogFailure(here(__LINE__), e, Narrow(L"Sending " + kvn::to_wide(word) + L" " + kvn::to_wide(path) + L" to " +
                         target.connectionString + L" failed."));
  };
  bool processed = false;
  // There is no end condition in the header: the loop ends by break, return or an exception, and
  // only a lost call on attempt 0 leads to another round.
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<SecureContextWrapper> context;
    try {
      context = GetSecureContext(target);
    } catch (const std::exception& e) {
      // The context stays null after this, so the test below turns the failure into a plain false.
      LogFailure(here(__LINE__), e, "couldn't create secure context for " + Narrow(target.fullName));
    }
    // Requests go over the version-1 context, snowballs over version 3 (a peer
    // without the snowball interface has none).
    if (!context || (snowball ? context->context3 : context->context1) == nullptr) return false;
    try {
      const RpcCallBinding binding{context, taskContainer_, limit};
      if (snowball) {
        SendSnowballByRpc(target.endpointId, path, sent, answer, error, encoded, binding);
        // A snowball call that returns without an exception counts as processed.
        processed = true;
      } else {
        processed = SendRequestByRpc(target.endpointId, path, sent, answer, error, encoded, binding);
      }
      break;
    } catch (const rpc_call_failed& e) {
      // A failed call often means that the cached context is stale, for example after the peer
      // restarted. It is dropped once and the call repeated over a new one; a second failure is
      // final.
      if (attempt == 0) {
        DropSecureContext(target);
        continue;
      }
      failed(e);
      return false;
    } catch (const remote_exception_data_exception& e) {
      // Does not return: it throws either the remote exception or a general error, and the
      // handlers next to this one don't catch what is thrown from it.
      ThrowSendFailure(word, target, path, e.error());
    } catch (const send_timed_out&) {
      // Has to stand before the general handler, which would turn the timeout into a false result
      // and hide it from the caller.
      throw;
    } catch (const std::exception& e) {
      failed(e);
      return false;
    }
  }
  if (asJson) {
    MutableDataHolder typed;
    // If the conversion fails, the holder keeps the JSON form rather than losing the peer's
    // answer.
    if (DataFromJson(answer, typed, false)) answer = typed;
    // Cleared so that nothing of the converted answer can end up in the error.
    typed.reset();
    if (DataFromJson(error, typed, false)) error = typed;
  }
  return processed;
}

// Throws in all cases. With a readable record the caller gets a remote_exception naming both
// endpoints and the path; without one it gets a general error with only kind and path.
void RpcEndpoint::ThrowSendFailure(const char* kind, const full_endpoint_descr& target, const std::string& path,
                                   const MutableDataHolder& error) const {
  const remote_exception_data* record = nullptr;
  try {
    // Error data of another type may make this throw, which is treated like a missing record so
    // that the original failure is still the one reported.
    record = RemoteExceptionDataPtr(error);
  } catch (const std::exception&) {
    record = nullptr;
  }
  if (record != nullptr)
    throw remote_exception(kind, fullDescr_.connectionString, target.connectionString, path, *record);
  throw kvn::exceptions::error(static_cast<int>(0x80004005),
                               "Sending of " + path + " " + kind + " by RPC failed.");
}

// --- translation request and resend subscriptions ---------------------------------------

void RpcEndpoint::RequireDataAsJson(const std::shared_ptr<SecureContextWrapper>& context,
                                    const std::wstring& peerId) {
  // The request is an extra after a successful subscription. A standard exception is logged and
  // goes no further, so the subscription still counts as made.
  try {
    RoutingParameters params;
    // Starting from an empty map, the encoding holds just the three sender entries, by which the
    // peer can tell which endpoint wants JSON.
    const std::vector<std::uint8_t> encoded = MakeSendParameters(params);
    if (!context || context->context1 == nullptr) return;
    // Required by the call but not looked at afterwards, as is the returned flag.
    MutableDataHolder answer, error;
    // The limit in the binding is 60 seconds, in microseconds, and doesn't follow the general call
    // limit.
    SendRequestByRpc(peerId, "event_routing.request_custom_to_json_translation", nullptr, answer, error, encoded,
                     RpcCallBinding{context, taskContainer_, kvn::threading::universal_timeout(60000000)});
  } catch (const std::exception& e) {
    LogFailure(here(__LINE__), e,
               "kvn::event_routing::rpc::impl::RpcEndpoint::RequireDataAsJson: Failed to request 'custom-to-JSON' "
               "conversions");
  }
}

DWORD RpcEndpoint::AskForResending(const std::shared_ptr<SecureContextWrapper>& context, const std::wstring& peerId,
                                   const std::string& fullPath) {
  // The null case is used on purpose: AskToResendEventsToMeImpl passes no context for a peer that
  // isn't running, so that the failure event is sent from one place.
  if (!context || context->context1 == nullptr) {
    event::BroadcastAskToResendToMeFailed(fullDescr_.endpointId, peerId, fullPath, status_no_secure_context);
    return status_no_secure_context;
  }
  // Gives the peer this endpoint's id and session, which it needs to send matching messages back.
  // The result is the peer's own answer, such as its rejection of a mask.
  const DWORD result = rpc::AskForResending(context->context1, fullPath.c_str(), fullDescr_.endpointId.c_str(),
                                            sessionId_);
  if (result != 0) {
    LogText(kvn::log::level::error,
            fmt::format("kvn::event_routing::rpc::impl::RpcEndpoint::AskForResending: Asking of '{}' for resending of "
                        "'{}' events/requests/snowballs failed with error {}, 0x{:x}",
                        Narrow(peerId), fullPath, result, result));
    // The event carries the peer's code, so listeners can tell a rejection from a peer that wasn't
    // reachable.
    event::BroadcastAskToResendToMeFailed(fullDescr_.endpointId, peerId, fullPath, result);
    return result;
  }
  // Asked only after the peer has accepted, and before the success event, so the wish for JSON has
  // normally reached the peer when listeners learn of the subscription.
  if ((flags_ & RequireCustomDataAsJson) != 0) RequireDataAsJson(context, peerId);
  event::BroadcastAskToResendToMeSucceeded(fullDescr_.endpointId, peerId, fullPath);
  return 0;
}

}  // namespace kvn::event_routing::rpc::impl
