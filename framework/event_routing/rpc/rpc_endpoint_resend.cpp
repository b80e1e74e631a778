// Resending: the resend table of an endpoint, its permissions, the peers' resend
// subscriptions (the server half) and asking peers to resend to this endpoint.
#include <algorithm>

#include "framework/core/text_conversion.h"
#include "framework/event_routing/module.h"
#include "framework/event_routing/rpc/connection_context.h"
#include "framework/event_routing/rpc/full_path.h"
#include "framework/event_routing/rpc/rpc_endpoint.h"
#include "framework/event_routing/typed_handlers.h"
#include "framework/log/log.h"
#include "framework/serialization/data_access.h"

namespace kvn::event_routing::rpc::impl {
namespace {

constexpr const char* source_id = "9FB98859";
// The line must be the caller's own __LINE__, because the macro expands where it is written.
kvn::log::Location here(int line) { return kvn::log::make_location("event_r_rpc", source_id, line); }

// Callers build the text before the level is checked, so a disabled level saves the output but not
// the concatenation. Lines logged through this helper carry the helper's own position, since
// __LINE__ expands inside it.
void Log0(const std::string& text) {
  if (auto logger = kvn::log::GetLogger(); logger && logger->IsEnabled(0))
    kvn::log::LogText(logger, 0, here(__LINE__), text);
}

std::string TargetText(const endpoint_descr& target) {
  return ",(" + RpcEndpoint::Quoted(target.name) + "," + std::to_string(static_cast<int>(target.kind)) + "))";
}

// The value -3 keeps a message from leaving through the endpoint: the three resend handlers drop
// it before copying anything, and IsSendAllowed refuses it again on the send path. A message
// without target_session passes this test.
bool ThisProcessOnly(const RoutingParameters& params) {
  auto it = params.find("target_session");
  return it != params.end() && it->second.numValue == -3;
}

}  // namespace

// --- permissions ------------------------------------------------------------------------

bool RpcEndpoint::IsEventResendingAllowed(const std::string& mask) {
  // Until resendingMasksSet_ is true, the masks for accepted events also decide what may be
  // resent. Once it is true the accepted masks no longer count, so a mask that matches only them
  // is refused.
  kvn::threading::recursive_read_guard hold(masksLock_);
  if (!resendingMasksSet_) return MatchesPathMask(mask, acceptedEventMasks_);
  return MatchesPathMask(mask, allowedEventResendingMasks_);
}

bool RpcEndpoint::IsRequestOrSnowballResendingAllowed(const std::string& mask) {
  // Requests and snowballs share one pair of lists, with the same fallback to the accepted masks
  // as for events.
  kvn::threading::recursive_read_guard hold(masksLock_);
  if (!resendingMasksSet_) return MatchesPathMask(mask, acceptedRequestOrSnowballMasks_);
  return MatchesPathMask(mask, allowedRequestOrSnowballResendingMasks_);
}

// --- the table --------------------------------------------------------------------------

void RpcEndpoint::AddResender(notification_type kind, const std::string& mask, const ConnectionCopy& connection,
                              const endpoint_descr& peer, const SessionSelector& sessions,
                              const std::wstring& peerFullName) {
  // The write lock covers the duplicate check, the registration and the insertion. A handler that
  // fires right after its registration waits in GetResenders until the new target is in the list.
  kvn::threading::recursive_write_guard hold(resendersLock_);
  Resender& resender = resenders_[kind][mask];
  // A peer that subscribes again for the same kind and mask adds nothing, so it doesn't get each
  // message twice. Owner targets come with an empty name and skip this check; repeated ones are
  // dropped at send time by the set of reached endpoints.
  if (!peerFullName.empty())
    for (const auto& target : resender.targets)
      if (target->peerFullName == peerFullName) return;
  // One handler serves all targets of a kind and mask: the first target registers it, later ones
  // reuse it. It also outlives its last target until RemoveEmptyResenders runs, so a peer that
  // returns before that finds it still registered.
  if (!resender.registration) resender.registration = RegisterHandler(kind, mask);
  resender.targets.push_back(std::make_shared<ResenderData>(ResenderData{peer, sessions, connection, peerFullName}));
}

// The mask is captured as well as passed to the registration, because the resend methods use it as
// the key to look the targets up again. Targets added or removed later are therefore seen without
// registering anew.
std::shared_ptr<kvn::tasklib::keep_registered> RpcEndpoint::RegisterHandler(notification_type kind,
                                                                          const std::string& mask) {
  const std::string name = "rpc endpoint: " + kvn::to_narrow(fullDescr_.fullName);
  // The handlers refer to the endpoint without owning it: Shutdown releases them first.
  switch (kind) {
    case notification_type::event:
      return RegisterEventHandler(GetEventRouting(""), taskQueue_, mask, nullptr,
                                  [this, mask](const std::string& path, const DataHolderPtr& data,
                                               const RoutingParameters& params) {
                                    if (ThisProcessOnly(params)) return;
                                    // The resend path adds and erases parameters in the copy,
                                    // while the original still serves the permission checks and
                                    // the session selectors.
                                    RoutingParameters copy = params;
                                    ResendEvent(mask, path, data, params, copy);
                                  },
                                  name);
    case notification_type::request:
      return kvn::event_routing::RegisterRequestHandler(
          mask, GetRequestHandlerValue(),
          [this, mask](const std::string& path, const DataHolderPtr& input, MutableDataHolderPtr& answer,
                       MutableDataHolderPtr& error, const RoutingParameters& params) {
            // False reports the request as not handled by this endpoint.
            if (ThisProcessOnly(params)) return false;
            RoutingParameters copy = params;
            // The result is true as soon as one target has processed the request.
            return ResendRequest(mask, path, input, answer, error, params, copy);
          },
          name);
    case notification_type::snowball:
      return kvn::event_routing::RegisterSnowballHandler(
          mask,
          [this, mask](const std::string& path, const DataHolderPtr& input, MutableDataHolderPtr& answer,
                       MutableDataHolderPtr& error, const RoutingParameters& params) {
            if (ThisProcessOnly(params)) return;
            RoutingParameters copy = params;
            ResendSnowball(mask, path, input, answer, error, params, copy);
          },
          name);
  }
  // Reached only for a kind outside the three cases; the table entry then has no registration.
  return nullptr;
}

// Drops the targets a closed connection subscribed, for all kinds and masks. The handlers stay
// registered with possibly empty target lists; RemoveEmptyResenders takes those out as a separate
// step.
void RpcEndpoint::UnregisterResendToByConnectionContext(const ConnectionContextData& context) {
  LogOperation("kvn::event_routing::rpc::impl::RpcEndpoint::UnregisterResendToByConnectionContext",
               {std::to_string(context.processId)});
  // Built from the same four fields as the copy stored in AskForResendingServerImpl, so that
  // SameConnection compares like with like.
  const ConnectionCopy closed{context.aliveFlag, context.endpoint, context.processId, context.id};
  kvn::threading::recursive_write_guard hold(resendersLock_);
  for (auto& [kind, byMask] : resenders_)
    for (auto& [mask, resender] : byMask)
      std::erase_if(resender.targets, [&](const std::shared_ptr<ResenderData>& target) {
        return target->connection.SameConnection(closed);
      });
}

// Takes the entries without targets out of the table and hands them to the caller. Their
// registrations are thus released after the write lock is freed, which matters because a running
// handler takes the same lock in GetResenders.
std::vector<Resender> RpcEndpoint::RemoveEmptyResenders() {
  LogOperation("kvn::event_routing::rpc::impl::RpcEndpoint::RemoveEmptyResenders");
  std::vector<Resender> removed;
  {
    kvn::threading::recursive_write_guard hold(resendersLock_);
    for (auto& [kind, byMask] : resenders_)
      for (auto it = byMask.begin(); it != byMask.end();) {
        if (it->second.targets.empty()) {
          // The entry has to be moved out before the erase, which destroys what is left of it.
          removed.push_back(std::move(it->second));
          // The erase already yields the next element, so the iterator is advanced only in the
          // other branch.
          it = byMask.erase(it);
        } else {
          ++it;
        }
      }
  }
  return removed;
}

// Returns a copy of the pointer list, so the lock is not held during the sends and the targets
// stay alive until the caller is done. A target removed meanwhile can still get the message in
// progress. An unknown kind or mask gives an empty list.
std::vector<std::shared_ptr<ResenderData>> RpcEndpoint::GetResenders(notification_type kind, const std::string& mask) {
  kvn::threading::recursive_read_guard hold(resendersLock_);
  // A lookup with find creates no entry, which a read lock would not allow.
  auto byKind = resenders_.find(kind);
  if (byKind == resenders_.end()) return {};
  auto it = byKind->second.find(mask);
  if (it == byKind->second.end()) return {};
  return it->second.targets;
}

// Collects the targets of one kind under all masks, for the direct sends that name no target.
std::vector<std::shared_ptr<ResenderData>> RpcEndpoint::GetAllResenders(notification_type kind) {
  std::vector<std::shared_ptr<ResenderData>> all;
  {
    kvn::threading::recursive_read_guard hold(resendersLock_);
    auto byKind = resenders_.find(kind);
    if (byKind == resenders_.end()) return {};
    for (const auto& [mask, resender] : byKind->second)
      all.insert(all.end(), resender.targets.begin(), resender.targets.end());
  }
  // Sorting brings equal pointers together for the unique call. The order follows addresses, not
  // masks or time of registration, so callers can't rely on which target comes first. Two separate
  // entries for one peer both stay; the senders filter those by endpoint.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

// --- owner's targets --------------------------------------------------------------------

void RpcEndpoint::AddOwnerTargets(std::initializer_list<notification_type> kinds, const std::string& mask,
                                  const endpoint_descr& target, const SessionSelector& sessions) {
  // An owner target has an empty connection and an empty peer name, which sets it apart from a
  // peer's subscription: it is not checked for duplicates when added.
  for (notification_type kind : kinds) AddResender(kind, mask, ConnectionCopy{}, target, sessions, std::wstring());
}

void RpcEndpoint::ResendTo(const std::string& fullPath, const endpoint_descr& target, SessionSelector sessions) {
  LogOperation("kvn::event_routing::rpc::impl::RpcEndpoint::ResendTo", {Quoted(fullPath) + TargetText(target)});
  // The same text becomes the mask for all three kinds, which makes three separate table entries.
  AddOwnerTargets({notification_type::event, notification_type::request, notification_type::snowball}, fullPath,
                  target, sessions);
}
void RpcEndpoint::ResendEventsTo(const std::string& mask, const endpoint_descr& target, SessionSelector sessions) {
  LogOperation("kvn::event_routing::rpc::impl::RpcEndpoint::ResendEventsTo", {Quoted(mask) + TargetText(target)});
  AddOwnerTargets({notification_type::event}, mask, target, sessions);
}
void RpcEndpoint::ResendRequestsTo(const std::string& mask, const endpoint_descr& target, SessionSelector sessions) {
  LogOperation("kvn::event_routing::rpc::impl::RpcEndpoint::ResendRequestsTo", {Quoted(mask) + TargetText(target)});
  AddOwnerTargets({notification_type::request}, mask, target, sessions);
}
void RpcEndpoint::ResendSnowwballsTo(const std::string& mask, const endpoint_descr& target,
                                     SessionSelector sessions) {
  LogOperation("kvn::event_routing::rpc::impl::RpcEndpoint::ResendSnowwballsTo", {Quoted(mask) + TargetText(target)});
  AddOwnerTargets({notification_type::snowball}, mask, target, sessions);
}
void RpcEndpoint::ResendRequestsOrSnowwballsTo(const std::string& mask, const endpoint_descr& target,
                                               SessionSelector sessions) {
  LogOperation("kvn::event_routing::rpc::impl::RpcEndpoint::ResendRequestsOrSnowwballsTo",
               {Quoted(mask) + TargetText(target)});
  AddOwnerTargets({notification_type::request, notification_type::snowball}, mask, target, sessions);
}

// --- a peer's subscription (server half) ------------------------------------------------

DWORD RpcEndpoint::AskForResendingServerImpl(ConnectionContextData* connection, const char* fullPath,
                                             const wchar_t* peerName, DWORD peerKind, DWORD peerSession) {
  // Standard exceptions are turned into a failure code, so they don't escape into the remote call
  // that led here.
  try {
    // Null strings from the caller are read as empty ones, as building a string from a null
    // pointer is undefined.
    const std::string path = fullPath != nullptr ? fullPath : "";
    const std::wstring name = peerName != nullptr ? peerName : L"";
    LogOperation("kvn::event_routing::rpc::impl::RpcEndpoint::AskForResendingServerImpl",
                 {path, std::to_string(connection->processId), Quoted(name), std::to_string(peerKind),
                  std::to_string(peerSession)});
    endpoint_descr peer{name, peerKind, GUID{}};
    // The name includes the session, so the same endpoint name in sessions 1 and 2 counts as two
    // subscribers in AddResender.
    const std::wstring peerFullName = GetFullEndpointName(peer, peerSession);
    std::string kinds, mask;
    kvn::event_routing::ParseFullPath(path, kinds, mask);
    const std::vector<notification_type> requested = rpc::RequestedKinds(kinds);
    // All requested kinds are checked before the first one is added. If a path asks for events and
    // requests and only events are allowed, the whole call is rejected and no event target is left
    // behind.
    for (notification_type kind : requested) {
      const bool allowed = kind == notification_type::event ? IsEventResendingAllowed(mask)
                                                            : IsRequestOrSnowballResendingAllowed(mask);
      if (!allowed) {
        Log0("- rejected (event mask).");
        return static_cast<DWORD>(0x80070005);
      }
    }
    // The table keeps its own copy of the connection's identity, by which
    // UnregisterResendToByConnectionContext later finds these targets.
    const ConnectionCopy copy{connection->aliveFlag, connection->endpoint, connection->processId, connection->id};
    // The selector below captures this copy, so a callback set later does not affect subscriptions
    // made before.
    NotificationCallback callback = notificationCallback_;
    for (notification_type kind : requested) {
      // The callback decides for each message whether the subscriber gets it. With peerSession 2
      // the selector yields either {2} or an empty list, and an empty list means nothing is sent.
      SessionSelector sessions = [callback, peerSession](notification_type k, const std::string&,
                                                         const RoutingParameters& params) -> std::vector<DWORD> {
        if (callback(k, params, peerSession)) return {peerSession};
        return {};
      };
      AddResender(kind, mask, copy, peer, sessions, peerFullName);
    }
    // Zero is what the asking side takes as success in AskForResending.
    return 0;
  } catch (const std::exception& e) {
    kvn::log::ReportException(here(__LINE__), e);
    return static_cast<DWORD>(0x80004005);
  }
}

// --- asking peers -----------------------------------------------------------------------

DWORD RpcEndpoint::AskToResendToMe(const std::string& fullPath, const endpoint_descr& peer, DWORD peerSession) {
  LogOperation("kvn::event_routing::rpc::impl::RpcEndpoint::AskToResendToMe",
               {Quoted(fullPath), Quoted(peer.name), std::to_string(peerSession)});
  // The path goes on unchanged, so the kinds named in it decide what is asked for.
  return AskToResendEventsToMeImpl(fullPath, peer, peerSession);
}

void RpcEndpoint::AskToResendEventsToMe(const std::string& mask, const endpoint_descr& peer, DWORD peerSession) {
  LogOperation("kvn::event_routing::rpc::impl::RpcEndpoint::AskToResendEventsToMe",
               {Quoted(mask), Quoted(peer.name), std::to_string(peerSession)});
  AskToResendEventsToMeImpl(kvn::event_routing::ComposeFullPath("event", mask), peer, peerSession);
}

void RpcEndpoint::AskToResendRequestsOrSnowballsToMe(const std::string& mask, const endpoint_descr& peer,
                                                     DWORD peerSession) {
  LogOperation("kvn::event_routing::rpc::impl::RpcEndpoint::AskToResendRequestsOrSnowballsToMe",
               {Quoted(mask), Quoted(peer.name), std::to_string(peerSession)});
  // Two calls are made, and the result of the first does not stop the second. Each path is
  // remembered and reported on its own.
  AskToResendEventsToMeImpl(kvn::event_routing::ComposeFullPath("request", mask), peer, peerSession);
  AskToResendEventsToMeImpl(kvn::event_routing::ComposeFullPath("snowball", mask), peer, peerSession);
}

DWORD RpcEndpoint::AskToResendEventsToMeImpl(const std::string& fullPath, const endpoint_descr& peer,
                                             DWORD peerSession) {
  // Serves all kinds, since the kind is part of fullPath. The peer's full endpoint id is the key
  // under which the wish is remembered.
  const full_endpoint_descr peerFull = MakeFullEndpointDescr(peer, peerSession);
  LogOperation("kvn::event_routing::rpc::impl::RpcEndpoint::AskToResendEventsToMeImpl",
               {Quoted(fullPath), Quoted(peerFull.endpointId)});
  {
    // The wish is stored before the connection is tried. If the peer isn't running yet,
    // OnPeerInitialized finds the path and asks again once the peer starts. The block ends before
    // the remote call, so the lock isn't held during it.
    kvn::threading::critical_section_lock hold(askedPeersLock_);
    auto& asked = askedPeers_[peerFull.endpointId];
    // Asking twice for one path stores it once, so a restarted peer is not asked twice for it.
    if (std::find(asked.begin(), asked.end(), fullPath) == asked.end()) asked.push_back(fullPath);
  }
  auto context = GetSecureContext(peerFull);
  if (context) return AskForResending(context, peerFull.endpointId, fullPath);
  Log0("Endpoint '" + kvn::to_narrow(peerFull.endpointId) + "' is not running");
  // The failure is also reported as the result event (no secure context: 1722).
  AskForResending(nullptr, peerFull.endpointId, fullPath);
  // The caller gets this general failure code, while the result event carries the more specific
  // one.
  return static_cast<DWORD>(0x80004005);
}

// Repeats towards a peer that has just started what was asked of it before, as a new process knows
// nothing of earlier subscriptions.
void RpcEndpoint::OnPeerInitialized(const std::wstring& endpointId) {
  // Going through the descriptor gives the id in the form used as the key when the path was
  // stored.
  const full_endpoint_descr peerFull = FullEndpointDescrFromEndpointId(endpointId);
  // The paths are copied under the lock and used after it is freed, because the calls below go to
  // another process.
  std::vector<std::string> asked;
  {
    kvn::threading::critical_section_lock hold(askedPeersLock_);
    auto it = askedPeers_.find(peerFull.endpointId);
    if (it != askedPeers_.end()) asked = it->second;
  }
  if (asked.empty()) return;
  auto context = GetSecureContext(peerFull);
  if (!context) return;
  // Results are not checked: a refused path doesn't keep the next one from being asked, and
  // AskForResending reports each outcome as an event.
  for (const std::string& fullPath : asked) AskForResending(context, endpointId, fullPath);
}

}  // namespace kvn::event_routing::rpc::impl
