/*
 * Lets another process take over requests of this process: a requester registers a path mask and a
 * prefix, and matching requests are then sent to its endpoint under the prefixed path. Two debug
 * requests add and clear redirections, and a disconnect event removes those of an endpoint that
 * has gone. Two maps guarded by one lock hold the state, one from mask to the cookie that keeps
 * the redirection registered and one from requester id to its masks. They must change together,
 * and cookies are moved out under the lock but released after it.
 */
#include "framework/event_routing/rpc/redirection.h"

#include <algorithm>
#include <utility>

#include "framework/core/exceptions.h"
#include "framework/core/text_conversion.h"
#include "framework/event_routing/module.h"
#include "framework/event_routing/request.h"
#include "framework/event_routing/rpc/inbound_call.h"
#include "framework/event_routing/rpc/module_impl.h"
#include "framework/event_routing/rpc/monitoring.h"
#include "framework/event_routing/rpc/receive.h"
#include "framework/event_routing/typed_handlers.h"
#include "framework/log/log.h"
#include "framework/serialization/data.h"
#include "framework/serialization/data_access.h"
#include "framework/serialization/json_conversion_module.h"
#include "framework/serialization/type_registration.h"

namespace kvn::event_routing::rpc {

// Binds an endpoint, a target and a session, so that SendRequest needs only the path and the data.
// A null endpoint is refused here, which lets SendRequest use the pointer unchecked.
GenericRequestSender::GenericRequestSender(std::shared_ptr<IRpcEndpoint> endpoint, endpoint_descr target,
                                           DWORD session)
    : rpcEndpoint_(std::move(endpoint)), target_(std::move(target)), session_(session) {
  if (!rpcEndpoint_)
    throw kvn::exceptions::error("kvn::event_routing::rpc::GenericRequestSender: rpcEndpoint is NULL.");
}

bool GenericRequestSender::SendRequest(const std::string& path, const ConstDataHolder& input,
                                       MutableDataHolder& answer, MutableDataHolder& error,
                                       const RoutingParameters& params) {
  return rpcEndpoint_->SendRequest(target_, session_, path, input, answer, error, params);
}

// The RequestRedirectionData constructor calls this before it adds its handlers, so the argument
// and answer types are known when the first request arrives.
void RegisterRedirectionPayloadTypes() {
  RegisterMonitoringPayloadTypes();
  kvn::serialization::RegisterTypeForProcess<redirect_answer, 1>();
  kvn::serialization::RegisterTypeForProcess<clear_redirection_args, 1>();
  kvn::serialization::RegisterTypeForProcess<clear_redirection_answer, 1>();
}

}  // namespace kvn::event_routing::rpc

namespace kvn::event_routing::rpc::impl {
namespace {

constexpr const char* redirection_source_id = "C93E5B18";
kvn::log::Location here(int line) { return kvn::log::make_location("event_r_rpc", redirection_source_id, line); }

constexpr const char* handler_name = "event_routing_rpc::RequestRedirection";
constexpr const char* redirection_handler_name =
    "kvn::event_routing::rpc::impl::RequestRedirectionData::RegisterRedirection";
constexpr int info_level = 2;

// Serves log texts only. A name that cannot be converted becomes "?", so that logging does not
// make the logged operation fail.
std::string Narrow(const std::wstring& text) {
  try {
    return kvn::to_narrow(text);
  } catch (const std::exception&) {
    return "?";
  }
}

void LogInfo(const std::string& text) {
  if (auto logger = kvn::log::GetLogger(); logger && logger->IsEnabled(info_level))
    kvn::log::LogLine(logger, info_level, here(__LINE__)) << text;
}

// The name as the parameters state it, used for logging and not for choosing the target; empty
// when absent.
std::string Requester(const RoutingParameters& params) {
  auto it = params.find("rpc_sender_endpoint_full_name");
  return it == params.end() ? std::string() : it->second.textValue;
}

std::string PeerText(const InboundCall* call) {
  if (call == nullptr) return "no peer (routed in this process)";
  return "peer '" + Narrow(call->peerEndpointId) + "' (process " + std::to_string(call->peerProcessId) + ")";
}

// Adapts an operation on typed values to the router's untyped handler signature. The error holder
// is left unnamed because these operations report only through their answer or an exception.
template <typename Input, typename Answer, typename Operation>
RequestHandlerFunction RedirectionRequestHandler(Operation operation) {
  return [operation = std::move(operation)](const std::string& path, const DataHolderPtr& input,
                                            MutableDataHolderPtr& output, MutableDataHolderPtr&,
                                            const RoutingParameters& params) mutable {
    auto call = [&](const Input& value, Answer& answer) { operation(path, value, answer, params); };
    return kvn::event_routing::detail::AnswerTypedRequest<Input, Answer>(path, input, output, params, call);
  };
}

// The tool's answer or error, turned back from its JSON envelope into typed data
// (signature checked) when that works; otherwise the holder stays as it came.
void TakeBackFromJson(MutableDataHolderPtr& holder) {
  if (!holder) return;
  MutableDataHolderPtr converted;
  // Empty results are not taken over either: a holder that converts to nothing keeps what it had.
  if (DataFromJson(holder, converted, true) && converted) holder = std::move(converted);
}

}  // namespace

bool ForwardRedirectedRequest(const std::string& prefix, const std::shared_ptr<IRpcEndpoint>& endpoint,
                              const endpoint_descr& requester, const std::string& path, const DataHolderPtr& input,
                              MutableDataHolderPtr& output, MutableDataHolderPtr& error,
                              const RoutingParameters& params) {
  // Works on a copy because the caller's parameters are const and still serve the local handlers
  // if the requester declines.
  RoutingParameters forwarded = params;
  // The tool not handling the request answers false (the local handlers then run)
  // instead of throwing.
  SetRoutingParameter(forwarded, routing_parameter_names::suppress_not_processed_exception, std::int64_t{1});
  GenericRequestSender sender(endpoint, requester, 0);
  // The prefix is put directly in front of the path, with no separator added: prefix "tool." and
  // path "a.b" give "tool.a.b".
  const bool result = sender.SendRequest(prefix + path, input, output, error, forwarded);
  TakeBackFromJson(output);
  TakeBackFromJson(error);
  return result;
}

RequestRedirectionData::RequestRedirectionData(Module& module) : module_(&module) {
  RegisterRedirectionPayloadTypes();
  auto router = AcquireEventRoutingModule()->GetRequestRouting();
  handlers_.add(router->RegisterRequestHandler(
      "debug.event_routing.redirect_request", 0,
      RedirectionRequestHandler<monitoring_request_args, redirect_answer>(
          [this](const std::string& path, const monitoring_request_args& args, redirect_answer& answer,
                 const RoutingParameters& params) {
            const auto& [mask, prefix] = args;
            const InboundCall* call = InboundCallOf(path, params);
            // A request routed inside this process has no inbound call and is answered false
            // without trying to register, since there is no remote requester to send anything to.
            answer.first = call != nullptr && RegisterRedirection(mask, prefix, params);
            LogInfo(std::string(answer.first ? "Redirecting" : "Not redirecting") + " requests of mask '" + mask +
                    "' with prefix '" + prefix + "'; requester '" + Requester(params) + "', " + PeerText(call));
          }),
      handler_name));
  handlers_.add(router->RegisterRequestHandler(
      "debug.event_routing.clear_request_redirection", 0,
      RedirectionRequestHandler<clear_redirection_args, clear_redirection_answer>(
          [this](const std::string& path, const clear_redirection_args& args, clear_redirection_answer&,
                 const RoutingParameters& params) {
            const std::string& mask = std::get<0>(args);
            std::shared_ptr<kvn::tasklib::keep_registered> old;
            std::wstring owner;
            {
              // The owner has to be looked up before the removal, which takes the mask out of its
              // owner's list. Both happen under one lock, so the logged owner matches the
              // redirection removed.
              kvn::threading::critical_section_lock hold(lock_);
              for (const auto& [id, masks] : masksByEndpoint_)
                if (std::find(masks.begin(), masks.end(), mask) != masks.end()) owner = id;
              old = RemoveRedirection(mask);
            }
            LogInfo(std::string(old ? "Clearing" : "Nothing to clear for") + " the redirection of mask '" + mask +
                    "'" + (old ? " (registered by '" + Narrow(owner) + "')" : std::string()) + "; requester '" +
                    Requester(params) + "', " + PeerText(InboundCallOf(path, params)));
            // Dropping the cookie ends the registration, and this happens after the lock has been
            // released.
            old.reset();
          }),
      handler_name));
  // Ties redirections to the life of their requester: without this event, requests would go on
  // being sent to an endpoint that no longer exists.
  handlers_.add(RegisterEventHandler(
      kvn::event_routing::GetEventRouting(""), nullptr, "event_routing.rpc.endpoint.disconnected", nullptr,
      [this](const std::string&, const DataHolderPtr& data, const RoutingParameters&) { OnEndpointDisconnected(data); },
      handler_name));
}

RequestRedirectionData::~RequestRedirectionData() {
  std::map<std::string, std::shared_ptr<kvn::tasklib::keep_registered>> taken;
  {
    // The cookies are swapped into a local map so that they are released without holding the lock.
    // The redirections go first, then the handlers, whose functions hold a pointer to this object.
    kvn::threading::critical_section_lock hold(lock_);
    taken.swap(redirections_);
    masksByEndpoint_.clear();
  }
  taken.clear();
  handlers_.clear();
}

bool RequestRedirectionData::RegisterRedirection(const std::string& mask, const std::string& prefix,
                                                 const RoutingParameters& params) {
  // The receiver is the local endpoint the registration came in on, and the requester is its
  // sender. Each check returns before anything is registered, so a refused attempt leaves an
  // existing redirection of the mask in force.
  const endpoint_descr receiver = GetReceiverEndpointDescr(params);
  if (receiver.name.empty()) return false;
  std::shared_ptr<IRpcEndpoint> endpoint = module_->FindEndpointForMonitoring(receiver);
  if (!endpoint) return false;
  const endpoint_descr requester = GetSenderEndpointDescr(params);
  if (requester.name.empty()) return false;
  // The new handler is registered before the old one is dropped, so replacing a redirection leaves
  // no gap in which requests of the mask stay local. The function holds the endpoint by shared
  // pointer and so keeps it alive as long as the redirection.
  auto cookie = AcquireEventRoutingModule()->GetRequestRouting()->RegisterRedirectionHandler(
      mask,
      [prefix, endpoint, requester](const std::string& path, const DataHolderPtr& input, MutableDataHolderPtr& output,
                                    MutableDataHolderPtr& error, const RoutingParameters& requestParams) {
        return ForwardRedirectedRequest(prefix, endpoint, requester, path, input, output, error, requestParams);
      },
      redirection_handler_name);
  const std::wstring requesterId = GetEndpointId(requester, 0);
  std::shared_ptr<kvn::tasklib::keep_registered> old;
  {
    kvn::threading::critical_section_lock hold(lock_);
    // A mask has one owner at a time. If A registered "x.*" and B now does the same, the mask
    // leaves A's list and enters B's, so a later disconnect of A does not end B's redirection.
    old = RemoveRedirection(mask);
    redirections_[mask] = std::move(cookie);
    masksByEndpoint_[requesterId].push_back(mask);
  }
  old.reset();  // the new redirection is in place already
  return true;
}

// Call with the lock held. The cookie is returned and not dropped here, so the caller can release
// it after unlocking; null means the mask had no redirection. The mask is removed from each
// endpoint's list as well, to keep the two maps in step.
std::shared_ptr<kvn::tasklib::keep_registered> RequestRedirectionData::RemoveRedirection(const std::string& mask) {
  std::shared_ptr<kvn::tasklib::keep_registered> cookie;
  if (auto it = redirections_.find(mask); it != redirections_.end()) {
    cookie = std::move(it->second);
    redirections_.erase(it);
  }
  for (auto& [id, masks] : masksByEndpoint_) masks.erase(std::remove(masks.begin(), masks.end(), mask), masks.end());
  return cookie;
}

// Call with the lock held and release the returned cookies after unlocking. An endpoint that
// registered nothing gives an empty vector.
std::vector<std::shared_ptr<kvn::tasklib::keep_registered>> RequestRedirectionData::RemoveRedirectionsOfEndpoint(
    const std::wstring& endpointId) {
  std::vector<std::shared_ptr<kvn::tasklib::keep_registered>> cookies;
  auto it = masksByEndpoint_.find(endpointId);
  if (it == masksByEndpoint_.end()) return cookies;
  for (const std::string& mask : it->second) {
    if (auto found = redirections_.find(mask); found != redirections_.end()) {
      cookies.push_back(std::move(found->second));
      redirections_.erase(found);
      LogInfo("Clearing the redirection of mask '" + mask + "': requester '" + Narrow(endpointId) +
              "' disconnected");
    }
  }
  // Erased only after the loop, which reads the mask list through this iterator.
  masksByEndpoint_.erase(it);
  return cookies;
}

void RequestRedirectionData::OnEndpointDisconnected(const DataHolderPtr& data) {
  std::wstring buffer;
  // The id is compared with the keys that GetEndpointId made at registration, so it has to be in
  // the same form. Data without a wide string is ignored.
  const std::wstring* id = kvn::serialization::GetWStringValue(data, buffer);
  if (id == nullptr) return;
  std::vector<std::shared_ptr<kvn::tasklib::keep_registered>> cookies;
  std::vector<std::string> masks;
  {
    kvn::threading::critical_section_lock hold(lock_);
    // The masks are copied first because the removal on the next line erases the list, and they
    // are still needed for the reports after the lock.
    if (auto it = masksByEndpoint_.find(*id); it != masksByEndpoint_.end()) masks = it->second;
    cookies = RemoveRedirectionsOfEndpoint(*id);
  }
  cookies.clear();  // unregistered outside the lock
  for (const std::string& mask : masks) ReportMonitoringChange("redirection", mask, false);
}

// Returns a copy made under the lock, so the caller can read it without locking. It turns the
// lists around: an endpoint A with masks "a.*" and "b" yields two entries, both naming A.
std::map<std::string, std::wstring> RequestRedirectionData::Redirections() {
  std::map<std::string, std::wstring> result;
  kvn::threading::critical_section_lock hold(lock_);
  for (const auto& [id, masks] : masksByEndpoint_)
    for (const std::string& mask : masks)
      if (redirections_.count(mask) != 0) result[mask] = id;
  return result;
}

}  // namespace kvn::event_routing::rpc::impl
