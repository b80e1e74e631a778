/*
 * Lets a peer process watch the events, requests and snowballs handled here. Start and stop
 * requests add and remove entries in `MonitoringChannels`; the first entry under a key makes the
 * monitor register its callback with the routers, and losing the last one releases that
 * registration. From then on a handled message goes to the callback, which looks up the matching
 * channels, builds one record and offers a copy to each channel's `ChannelCopies`. A disconnected
 * requester loses its channels as if it had stopped them. Channel lists and hook cookies have
 * separate locks, and a monitor must be shut down before its derived part is destroyed.
 */
#include "framework/event_routing/rpc/monitoring.h"

#include <algorithm>
#include <utility>

#include "framework/core/text_conversion.h"
#include "framework/event_routing/event_routing.h"
#include "framework/event_routing/module.h"
#include "framework/event_routing/request.h"
#include "framework/event_routing/rpc/inbound_call.h"
#include "framework/event_routing/rpc/module_impl.h"
#include "framework/event_routing/rpc/monitoring_payloads.h"
#include "framework/event_routing/rpc/monitoring_records.h"
#include "framework/event_routing/rpc/rpc_module.h"
#include "framework/event_routing/rpc/test_hooks.h"
#include "framework/event_routing/snowball_router.h"
#include "framework/event_routing/typed_handlers.h"
#include "framework/log/log.h"
#include "framework/serialization/data.h"
#include "framework/serialization/data_access.h"
#include "framework/serialization/json_conversion_module.h"

namespace kvn::event_routing::rpc::impl {
namespace {

constexpr const char* monitoring_source_id = "7A41C0D3";
// The caller passes `__LINE__`, so the location names the place of the log call and not this
// helper.
kvn::log::Location here(int line) { return kvn::log::make_location("event_r_rpc", monitoring_source_id, line); }

constexpr const char* handler_name = "event_routing_rpc::Monitoring";
constexpr const char* disconnected_path = "event_routing.rpc.endpoint.disconnected";
constexpr int info_level = 2;

// The routing parameters the monitors read or set.
namespace names {
constexpr const char* rpc_sender_endpoint_full_name = "rpc_sender_endpoint_full_name";
constexpr const char* rpc_receiver_endpoint_id = "rpc_receiver_endpoint_id";
constexpr const char* rpc_receiver_endpoint_name = "rpc_receiver_endpoint_name";
// Its presence alone counts: `OnMonitoredEvent` looks for the name and doesn't read the value.
constexpr const char* do_not_monitor = "do_not_monitor";
}  // namespace names
constexpr int warning_level = 5;

// Text that can't be converted becomes "?", so a log line about a strange endpoint id still gets
// written.
std::string Narrow(const std::wstring& text) {
  try {
    return kvn::to_narrow(text);
  } catch (const std::exception&) {
    return "?";
  }
}

// A missing, an empty and an unconvertible parameter all give an empty string, so callers need one
// test for "not given".
std::wstring WideParameter(const RoutingParameters& params, const char* name) {
  auto it = params.find(name);
  if (it == params.end() || it->second.textValue.empty()) return {};
  try {
    return kvn::to_wide(it->second.textValue);
  } catch (const std::exception&) {
    return {};
  }
}

// "peer '<endpoint id>' (process N)" of the inbound call, or what stands for none.
std::string PeerText(const InboundCall* call) {
  if (call == nullptr) return "no peer (routed in this process)";
  return "peer '" + Narrow(call->peerEndpointId) + "' (process " + std::to_string(call->peerProcessId) + ")";
}

// Returns the parameter as it was sent, unparsed. It serves log texts; the channel's requester id
// is derived through `GetSenderEndpointDescr` instead.
std::string RequesterText(const RoutingParameters& params) {
  auto it = params.find(names::rpc_sender_endpoint_full_name);
  return it == params.end() ? std::string() : it->second.textValue;
}

void LogInfo(const std::string& text) {
  if (auto logger = kvn::log::GetLogger(); logger && logger->IsEnabled(info_level))
    kvn::log::LogLine(logger, info_level, here(__LINE__)) << text;
}

// Called from catch blocks and from noexcept functions, so an exception of the logger is swallowed
// here; letting it out would replace the failure being handled or end the process.
void LogFailure(int level, const std::string& text) noexcept {
  try {
    if (auto logger = kvn::log::GetLogger(); logger && logger->IsEnabled(level))
      kvn::log::LogLine(logger, level, here(__LINE__)) << text;
  } catch (...) {
  }
}

// The event data of one copy: the one-element tuple of the record (its type
// registered once per process); data_type_not_registered "Event" when no
// serializable object of it can be made.
template <typename Record>
ConstDataHolder CopyData(const std::string& copyPath, const Record& record) {
  using Tuple = std::tuple<Record>;
  // Has to come before `MakeDataValue`, which needs the tuple's type to be known to make a
  // serializable object of it.
  kvn::serialization::RegisterTypeForProcess<Tuple, 1>();
  std::shared_ptr<kvn::serialization::IDataHolder> holder;
  // `data` points into the object that `holder` owns, so the assignment through it below fills
  // what is returned.
  Tuple* data = kvn::serialization::MakeDataValue<Tuple>(holder);
  if (data == nullptr || dynamic_cast<kvn::serialization::SerializableData<Tuple>*>(holder->GetData()) == nullptr) {
    RoutingParameters copyParams;
    // The exception's parameters carry the same mark that makes `OnMonitoredEvent` ignore an
    // event.
    SetRoutingParameter(copyParams, names::do_not_monitor, std::int64_t{1});
    throw data_type_not_registered("Event", copyPath, copyParams, kvn::serialization::GetTypeName<Tuple>());
  }
  *data = Tuple(record);
  return holder;
}

// Hands the record to each target's channel in order; the channels' senders send
// them (monitoring_copies.h). A copy that can't be made is dropped on its channel and
// the next target still gets its copy. `skipOwnCopyPath`: targets whose copy path is
// the monitored path get nothing.
template <typename Record>
void SendCopies(Record& record, const std::vector<ChannelTarget>& targets, bool skipOwnCopyPath) noexcept {
  for (const ChannelTarget& target : targets) {
    // Keeps a copy from causing another one. With mask "*" and copy path "mon/copy", an event at
    // "mon/copy" matches the mask but yields no copy for that channel, while other channels can
    // still get it.
    if (skipOwnCopyPath && record.path == target.copyPath) continue;
    if (!target.copies) continue;
    try {
      // The sender differs per target, so the shared record is rewritten on each round. `CopyData`
      // duplicates the record into a new tuple, so copies already offered keep their own sender.
      record.sender = target.senderId;
      target.copies->Offer(CopyData(target.copyPath, record));
    } catch (const std::exception& e) {
      // The loss is charged to this channel, where `DroppedCopies` reads it, and the loop goes on.
      target.copies->Drop(e.what());
    } catch (...) {
      target.copies->Drop("an exception of unknown type.");
    }
  }
}

// A failure before any copy was sent (the record could not be built): logged once
// per monitor kind, since there is no channel to charge it to.
void LogBuildFailure(std::atomic<bool>& logged, const char* kind, const char* reason) noexcept {
  // `exchange` returns the earlier value, so of several threads failing at once exactly one logs.
  // The flag is not reset: later failures of the same kind stay silent for the life of the
  // process.
  if (logged.exchange(true)) return;
  LogFailure(warning_level, std::string("A monitoring record of ") + kind + " could not be built: " + reason);
}

// Adapts `operation(path, value, params)` to the untyped handler signature. The operation never
// sees the answer object, so a start request that is refused is answered in the same way as one
// that is accepted; the difference shows in the log.
template <typename Input, typename Answer, typename Operation>
RequestHandlerFunction MonitoringRequestHandler(Operation operation) {
  return [operation = std::move(operation)](const std::string& path, const DataHolderPtr& input,
                                            MutableDataHolderPtr& output, MutableDataHolderPtr&,
                                            const RoutingParameters& params) mutable {
    auto call = [&](const Input& value, Answer&) { operation(path, value, params); };
    return kvn::event_routing::detail::AnswerTypedRequest<Input, Answer>(path, input, output, params, call);
  };
}

// An absent field means there was no data at all. Data that exists but can't be converted still
// gives a value, in the unknown-data form of `MonitoringDataToJson`.
std::optional<Json::Value> DataField(const DataHolderPtr& holder) {
  if (!holder || holder->GetData() == nullptr) return std::nullopt;
  return MonitoringDataToJson(holder);
}

// The record of a handled request or snowball, built and copied to every channel
// whose mask takes its path. A record that cannot be built is logged once per
// `buildFailureLogged` (one flag per monitor kind), with `kind` in the text.
template <typename Record, typename Info>
void MonitorHandledMessage(MonitoringChannels& channels, std::atomic<bool>& buildFailureLogged, const char* kind,
                           const std::string& path, const DataHolderPtr& input, const DataHolderPtr& output,
                           const DataHolderPtr& error, const RoutingParameters& params, const Info& info,
                           const std::exception_ptr& exception) noexcept {
  try {
    // Looked up before anything is converted, so a message that no channel wants costs a search
    // but no JSON. Request and snowball channels all sit under this one key, unlike event
    // channels, which are grouped by channel name.
    const std::vector<ChannelTarget> targets = channels.FindChannelTargets("", path);
    if (targets.empty()) return;
    Record record;
    record.path = path;
    record.inData = DataField(input);
    record.outData = DataField(output);
    record.errData = DataField(error);
    record.routingParameters = params;
    record.handlingInfo = info;
    if (exception) {
      // The optional stays empty for a message handled without an exception, so a reader can tell
      // the two cases apart.
      record.exception.emplace();
      FillRemoteException(*record.exception, exception);
    }
    // The test for a channel's own copy path is left off here; the event monitor turns it on.
    // `SendCopies` handles its failures itself, so the catch blocks below concern the lookup and
    // the building of the record.
    SendCopies(record, targets, false);
  } catch (const std::exception& e) {
    LogBuildFailure(buildFailureLogged, kind, e.what());
  } catch (...) {
    LogBuildFailure(buildFailureLogged, kind, "an exception of unknown type.");
  }
}

// Null means nobody is observing. One observer serves all monitors of the process.
std::atomic<monitoring_change_observer> change_observer{nullptr};

}  // namespace

void ReportMonitoringChange(const char* what, const std::string& key, bool active) noexcept {
  // Loaded once into a local, so an observer cleared by another thread can't turn null between the
  // test and the call. As this function is noexcept, an observer that throws ends the process.
  if (auto observer = change_observer.load()) observer(what, key, active);
}

// The endpoint id wins over the name when both are given, and the two are parsed differently: the
// id as a string binding, the name as an endpoint id. With neither, the default descriptor is
// returned, and `AddChannel` refuses one whose name is empty.
endpoint_descr GetReceiverEndpointDescr(const RoutingParameters& params) {
  if (std::wstring binding = WideParameter(params, names::rpc_receiver_endpoint_id);
      !binding.empty())
    return ParseStringBinding(binding);
  if (std::wstring name = WideParameter(params, names::rpc_receiver_endpoint_name); !name.empty())
    return ParseEndpointId(name);
  return {};
}

// Identifies the requester that owns a channel. Start, stop and disconnect all find the channel
// through the id derived from this.
endpoint_descr GetSenderEndpointDescr(const RoutingParameters& params) {
  if (std::wstring id = WideParameter(params, names::rpc_sender_endpoint_full_name); !id.empty())
    return ParseEndpointId(id);
  return {};
}

// Gives the inbound call that delivered this very request, or null. An inbound call being current
// isn't enough, since its handler may route further requests within the process; the path and the
// receiver id must agree with the call as well. Start handlers refuse on null, stop handlers use
// the result for the log text.
const InboundCall* InboundCallOf(const std::string& path, const RoutingParameters& params) {
  const InboundCall* call = CurrentInboundCall();
  if (call == nullptr || call->path != path) return nullptr;
  auto it = params.find(names::rpc_receiver_endpoint_id);
  if (it == params.end() || it->second.textValue != Narrow(call->receiverConnectionString)) return nullptr;
  return call;
}

void NormalizeChannelMask(std::string& mask, bool& exactMatch) {
  exactMatch = true;
  if (!mask.empty() && mask.back() == '*') {
    mask.pop_back();
    exactMatch = false;
  }
}

// Returns true when the key had no channel before, which tells the caller to hook the monitor.
// False means either that an endpoint is missing from the parameters or that the key already had a
// channel. Equal channels are not merged: the same start sent twice gives two copies per message
// and takes two stops to undo.
bool MonitoringChannels::AddChannel(const std::string& key, const std::string& mask, const std::string& copyPath,
                                    const RoutingParameters& params) {
  const endpoint_descr receiver = GetReceiverEndpointDescr(params);
  if (receiver.name.empty()) return false;
  const endpoint_descr requester = GetSenderEndpointDescr(params);
  if (requester.name.empty()) return false;
  // A channel whose local endpoint is not found is kept; its copies are dropped.
  std::shared_ptr<IRpcEndpoint> endpoint = module_ != nullptr ? module_->FindEndpointForMonitoring(receiver) : nullptr;
  MonitoringChannel channel;
  channel.pathMask = mask;
  NormalizeChannelMask(channel.pathMask, channel.exactMatch);
  channel.copyPath = copyPath;
  // Both ids are built with the same second argument as in `RemoveChannel`. The two places must
  // stay alike, because channels are matched by comparing these strings.
  channel.receiverId = GetEndpointId(receiver, 0);
  channel.requesterId = GetEndpointId(requester, 0);
  channel.requester = requester;
  channel.endpoint = std::move(endpoint);
  // Must follow the assignments above: it reads the channel's own members, and the local
  // `endpoint` has been moved from by now. The object is shared because targets handed out by
  // `FindChannelTargets` can outlive the channel.
  channel.copies = std::make_shared<ChannelCopies>(channel.endpoint, channel.requester, channel.copyPath);
  kvn::threading::recursive_write_guard hold(lock_);
  // Creates the list for a new key, and the channel goes in under the same lock. A key in the map
  // is taken to have at least one channel; `HasChannels` relies on that.
  auto& list = channels_[key];
  const bool wasEmpty = list.empty();
  list.push_back(std::move(channel));
  return wasEmpty;
}

// Returns true when the key has no channel afterwards, also when it had none to begin with; the
// caller then updates the hook, which does no harm if there is none. At most one channel goes per
// call, the first that matches.
bool MonitoringChannels::RemoveChannel(const std::string& key, const std::string& mask, const std::string& copyPath,
                                       const RoutingParameters& params) {
  std::string pathMask = mask;
  bool exactMatch = true;
  // The stored masks are normalized, so the mask of the stop request must be too. "a" and "a*"
  // both leave "a" and differ by `exactMatch` alone, which is why the search below compares both.
  NormalizeChannelMask(pathMask, exactMatch);
  const std::wstring receiverId = GetEndpointId(GetReceiverEndpointDescr(params), 0);
  const std::wstring requesterId = GetEndpointId(GetSenderEndpointDescr(params), 0);
  // Declared outside the block so that `Stop` runs without `lock_`, and messages being handled can
  // still look up their targets meanwhile.
  MonitoringChannel removed;  // stopped after the lock
  bool emptied = true;
  {
    kvn::threading::recursive_write_guard hold(lock_);
    auto it = channels_.find(key);
    if (it == channels_.end()) return true;
    auto& list = it->second;
    auto match = std::find_if(list.begin(), list.end(), [&](const MonitoringChannel& c) {
      return c.pathMask == pathMask && c.exactMatch == exactMatch && c.copyPath == copyPath &&
             c.receiverId == receiverId && c.requesterId == requesterId;
    });
    if (match != list.end()) {
      removed = std::move(*match);
      list.erase(match);
    }
    emptied = list.empty();
    // An empty list must not stay behind, or `HasChannels` would keep reporting the key as
    // watched.
    if (emptied) channels_.erase(it);
  }
  // Its waiting copies go before the stop request is answered.
  if (removed.copies) removed.copies->Stop();
  return emptied;
}

// Returns the keys left without a channel by this call. A key where other requesters still have
// channels is not returned, since its hook must stay. The id is compared as text, so it must have
// the form that `GetEndpointId` gave when the channel was added.
std::vector<std::string> MonitoringChannels::RemoveChannelsOfRequester(const std::wstring& requesterId) {
  std::vector<std::string> emptied;
  std::map<std::string, std::vector<MonitoringChannel>> removed;  // stopped after the lock
  {
    kvn::threading::recursive_write_guard hold(lock_);
    for (auto it = channels_.begin(); it != channels_.end();) {
      auto& list = it->second;
      // The stable partition keeps the remaining channels in the order they were added, which is
      // the order of sending and of the counts from `DroppedCopies`.
      auto keep = std::stable_partition(list.begin(), list.end(),
                                        [&](const MonitoringChannel& c) { return c.requesterId != requesterId; });
      if (keep != list.end()) {
        auto& sink = removed[it->first];
        std::move(keep, list.end(), std::back_inserter(sink));
        list.erase(keep, list.end());
      }
      if (list.empty()) {
        emptied.push_back(it->first);
        // `erase` gives the next position, so the iterator is advanced by hand in the other branch
        // alone.
        it = channels_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [key, list] : removed)
    for (const MonitoringChannel& channel : list)
      if (channel.copies) channel.copies->Stop();
  return emptied;
}

// Takes no lock: the monitors' destructors run `Shutdown` before this member is destroyed, so the
// request handlers and hooks that lead here have been released.
MonitoringChannels::~MonitoringChannels() {
  for (const auto& [key, list] : channels_)
    for (const MonitoringChannel& channel : list)
      if (channel.copies) channel.copies->Stop();
}

// Returns copies of what sending needs, so the lock is not held while records are built and
// offered. A channel removed in the meantime leaves its `ChannelCopies` alive through the target's
// shared pointer.
std::vector<ChannelTarget> MonitoringChannels::FindChannelTargets(const std::string& key, const std::string& path) {
  std::vector<ChannelTarget> targets;
  kvn::threading::recursive_read_guard hold(lock_);
  auto it = channels_.find(key);
  if (it == channels_.end()) return targets;
  for (const MonitoringChannel& c : it->second) {
    // A prefix must be strictly shorter than the path. The mask "a/b*" takes "a/bc" and "a/b/c"
    // but not "a/b" itself, as 3 < 3 is false.
    const bool matches = c.exactMatch ? path == c.pathMask
                                      : c.pathMask.size() < path.size() && path.compare(0, c.pathMask.size(), c.pathMask) == 0;
    if (matches) targets.push_back({c.copyPath, c.requester, c.receiverId, c.endpoint, c.copies});
  }
  return targets;
}

bool MonitoringChannels::HasChannels(const std::string& key) {
  kvn::threading::recursive_read_guard hold(lock_);
  return channels_.count(key) != 0;
}

// One count per channel, in the order the channels were added; an unknown key gives an empty
// vector. `copies` needs no null test here because `AddChannel` always sets it. The count of a
// removed channel is gone with it.
std::vector<std::uint64_t> MonitoringChannels::DroppedCopies(const std::string& key) {
  std::vector<std::uint64_t> counts;
  kvn::threading::recursive_read_guard hold(lock_);
  auto it = channels_.find(key);
  if (it == channels_.end()) return counts;
  for (const MonitoringChannel& c : it->second) counts.push_back(c.copies->Dropped());
  return counts;
}

// Adds up the channels of the key that share this copy path, whoever requested them; the result is
// zero if there are none.
std::uint64_t MonitoringChannels::DroppedCopies(const std::string& key, const std::string& copyPath) {
  std::uint64_t count = 0;
  kvn::threading::recursive_read_guard hold(lock_);
  auto it = channels_.find(key);
  if (it == channels_.end()) return count;
  for (const MonitoringChannel& c : it->second)
    if (c.copyPath == copyPath) count += c.copies->Dropped();
  return count;
}

// Tries the regular JSON conversion first. If that throws or gives a null value, the data is
// written as an envelope of `unknown_data`: the type name and the serialized bytes as numbers.
// Data that can't be converted thus still reaches the watcher in some form, down to a bare type
// name.
Json::Value MonitoringDataToJson(const DataHolderPtr& holder) {
  auto json = kvn::serialization::AcquireJsonConversionModule();
  try {
    Json::Value envelope = json->ToJson(holder);
    if (!envelope.isNull()) return envelope;
  } catch (const std::exception&) {
    // The converter failed: the data goes in its unknown-data form below.
  }
  std::string typeName;
  std::vector<std::uint8_t> bytes;
  const kvn::serialization::IData* data = holder ? holder->GetData() : nullptr;
  // The data may already be of the unknown kind. Then the type name and bytes it carries are
  // passed on, so the watcher sees the name of the real type and not that of the wrapper.
  if (const auto* unknown = dynamic_cast<const kvn::serialization::ConcreteData<kvn::serialization::unknown_data>*>(data)) {
    try {
      typeName = unknown->Value().type_name;
      bytes = unknown->Value().data;
    } catch (const std::exception&) {
      typeName = data->GetTypeName();
    }
  } else if (data != nullptr) {
    typeName = data->GetTypeName();
    // Data that can't be serialized keeps its type name and gets an empty byte array.
    if (data->IsSerializable()) {
      try {
        const std::uint8_t* blob = nullptr;
        std::size_t size = 0;
        data->GetSerializedData(blob, size);
        // The blob is copied out, as the pointer isn't owned here. A null pointer leaves the array
        // empty.
        if (blob != nullptr) bytes.assign(blob, blob + size);
      } catch (const std::exception&) {
        bytes.clear();  // a value without a valid form: no bytes
      }
    }
  }
  Json::Value value(Json::objectValue);
  value["type"] = typeName;
  Json::Value array(Json::arrayValue);
  // Bytes 1, 2 and 255 come out as [1,2,255].
  for (std::uint8_t byte : bytes) array.append(Json::Value(static_cast<Json::UInt>(byte)));
  value["data"] = std::move(array);
  return json->MakeEnvelope(kvn::serialization::GetTypeName<kvn::serialization::unknown_data>(), std::move(value));
}

// ---- the event monitor's base ----

ChannelMessageSpecificMonitorData::ChannelMessageSpecificMonitorData(Module& module, const std::string& startPath,
                                                                     const std::string& stopPath)
    : module_(&module), channels_(&module) {
  // The payload types come first because a request can arrive as soon as its handler is
  // registered. The handlers below capture `this`, so `handlers_` has to be cleared before the
  // object goes away.
  RegisterMonitoringPayloadTypes();
  auto router = AcquireEventRoutingModule()->GetRequestRouting();
  handlers_.add(router->RegisterRequestHandler(
      startPath, 0,
      MonitoringRequestHandler<monitoring_channel_args, monitoring_channel_answer>(
          [this](const std::string& path, const monitoring_channel_args& args, const RoutingParameters& params) {
            const auto& [channel, mask, copyPath] = args;
            const InboundCall* call = InboundCallOf(path, params);
            LogInfo(std::string(call != nullptr ? "Starting" : "Refusing (not received from a peer)") +
                    " event monitoring channel '" + channel + "' for mask '" + mask + "', copy path '" + copyPath +
                    "'; requester '" + RequesterText(params) + "', " + PeerText(call));
            // A refused request stops at the null test: it adds nothing and raises no error. The
            // hook is touched for the first channel of a name only, as later ones are served by
            // the same callback.
            if (call != nullptr && channels_.AddChannel(channel, mask, copyPath, params)) UpdateRegistration(channel);
          }),
      handler_name));
  handlers_.add(router->RegisterRequestHandler(
      stopPath, 0,
      MonitoringRequestHandler<monitoring_channel_args, monitoring_channel_answer>(
          [this](const std::string& path, const monitoring_channel_args& args, const RoutingParameters& params) {
            const auto& [channel, mask, copyPath] = args;
            // A stop is carried out with or without an inbound call; the call appears here just in
            // the text. What is removed is decided by the mask, copy path and endpoint ids.
            LogInfo("Stopping event monitoring channel '" + channel + "' for mask '" + mask + "', copy path '" +
                    copyPath + "'; requester '" + RequesterText(params) + "', " +
                    PeerText(InboundCallOf(path, params)));
            // Also true for a name that was never started, in which case `UpdateRegistration`
            // finds nothing to release.
            if (channels_.RemoveChannel(channel, mask, copyPath, params)) UpdateRegistration(channel);
          }),
      handler_name));
  // Without this, channels of a requester that vanished without a stop request would stay and keep
  // the monitor hooked.
  handlers_.add(RegisterEventHandler(
      kvn::event_routing::GetEventRouting(""), nullptr, disconnected_path, nullptr,
      [this](const std::string&, const DataHolderPtr& data, const RoutingParameters&) { OnEndpointDisconnected(data); },
      handler_name));
}

ChannelMessageSpecificMonitorData::~ChannelMessageSpecificMonitorData() { Shutdown(); }

// The handlers go first, so no later start request can register a hook after the cookies have been
// taken. The cookies are swapped out under the lock and released after it, so unhooking runs
// without `registrationLock_`. A second call finds both empty, which matters because derived and
// base destructors both call this.
void ChannelMessageSpecificMonitorData::Shutdown() noexcept {
  handlers_.clear();
  std::map<std::string, std::shared_ptr<kvn::tasklib::keep_registered>> taken;
  {
    kvn::threading::critical_section_lock hold(registrationLock_);
    taken.swap(cookies_);
  }
  taken.clear();
}

// Brings the hook in line with the channel list as it is now, whatever made the caller ask, so a
// start and a stop that overlap still end in the right state. Here `registrationLock_` is taken
// before the lock inside `channels_`. Keep that order: calling this with the channel lock held
// could deadlock.
void ChannelMessageSpecificMonitorData::UpdateRegistration(const std::string& channel) {
  std::shared_ptr<kvn::tasklib::keep_registered> previous;
  {
    kvn::threading::critical_section_lock hold(registrationLock_);
    std::shared_ptr<kvn::tasklib::keep_registered> cookie;
    // `Register` may return null when the channel has no router; the name then counts as not
    // hooked although its channels stay in the list.
    if (channels_.HasChannels(channel)) cookie = Register(channel);
    if (cookie) {
      auto& slot = cookies_[channel];
      // The old hook is carried out of the locked block and released after the new one is in
      // place, so no message slips through between them.
      previous = std::move(slot);
      slot = std::move(cookie);
    } else if (auto it = cookies_.find(channel); it != cookies_.end()) {
      // No entry is kept for a channel without hook, so stop requests for names
      // never started leave nothing behind.
      previous = std::move(it->second);
      cookies_.erase(it);
    }
  }
  previous.reset();  // the new hook, if any, is in place already
  // `IsHooked` takes the lock again, so the state reported is the current one, which another
  // thread may have changed since the block above.
  ReportMonitoringChange("event", channel, IsHooked(channel));
}

bool ChannelMessageSpecificMonitorData::IsHooked(const std::string& channel) {
  kvn::threading::critical_section_lock hold(registrationLock_);
  auto it = cookies_.find(channel);
  return it != cookies_.end() && it->second != nullptr;
}

// The event's data is the id of the endpoint that went away; data that isn't a string is ignored.
void ChannelMessageSpecificMonitorData::OnEndpointDisconnected(const DataHolderPtr& data) {
  // Must live as long as `id` is used, because `id` may point into it.
  std::wstring buffer;
  const std::wstring* id = kvn::serialization::GetWStringValue(data, buffer);
  if (id == nullptr) return;
  const std::vector<std::string> keys = channels_.RemoveChannelsOfRequester(*id);
  for (const std::string& key : keys)
    LogInfo("Event monitoring channel '" + key + "' has no channel left: requester '" + Narrow(*id) +
            "' disconnected");
  for (const std::string& key : keys) {
    // Caught per key, so a failure to unhook one channel doesn't keep the others hooked.
    try {
      UpdateRegistration(key);
    } catch (const std::exception& e) {
      LogFailure(7, std::string("Unhooking the event monitor of channel '") + key + "' failed: " + e.what());
    }
  }
}

// ---- the request and snowball monitors' base ----

MessageSpecificMonitorData::MessageSpecificMonitorData(Module& module, const std::string& startPath,
                                                       const std::string& stopPath, const char* kind)
    : module_(&module), channels_(&module), kind_(kind) {
  // The base for monitors that have a single hook for all paths: the masks of the channels choose
  // the messages, and `kind_` names the monitor in log texts and change reports. The order of
  // registration follows the same rule as in the event monitor's base.
  RegisterMonitoringPayloadTypes();
  auto router = AcquireEventRoutingModule()->GetRequestRouting();
  handlers_.add(router->RegisterRequestHandler(
      startPath, 0,
      MonitoringRequestHandler<monitoring_request_args, monitoring_request_answer>(
          [this](const std::string& path, const monitoring_request_args& args, const RoutingParameters& params) {
            const auto& [mask, copyPath] = args;
            const InboundCall* call = InboundCallOf(path, params);
            LogInfo(std::string(call != nullptr ? "Starting" : "Refusing (not received from a peer)") + " " + kind_ +
                    " monitoring channel for mask '" + mask + "', copy path '" + copyPath + "'; requester '" +
                    RequesterText(params) + "', " + PeerText(call));
            // All channels share one key, so the hook is set up for the first channel overall,
            // whatever its mask.
            if (call != nullptr && channels_.AddChannel("", mask, copyPath, params)) UpdateRegistration();
          }),
      handler_name));
  handlers_.add(router->RegisterRequestHandler(
      stopPath, 0,
      MonitoringRequestHandler<monitoring_request_args, monitoring_request_answer>(
          [this](const std::string& path, const monitoring_request_args& args, const RoutingParameters& params) {
            const auto& [mask, copyPath] = args;
            LogInfo("Stopping " + kind_ + " monitoring channel for mask '" + mask + "', copy path '" + copyPath +
                    "'; requester '" + RequesterText(params) + "', " + PeerText(InboundCallOf(path, params)));
            if (channels_.RemoveChannel("", mask, copyPath, params)) UpdateRegistration();
          }),
      handler_name));
  handlers_.add(RegisterEventHandler(
      kvn::event_routing::GetEventRouting(""), nullptr, disconnected_path, nullptr,
      [this](const std::string&, const DataHolderPtr& data, const RoutingParameters&) { OnEndpointDisconnected(data); },
      handler_name));
}

MessageSpecificMonitorData::~MessageSpecificMonitorData() { Shutdown(); }

// Same order as in the event monitor's base: request handlers first, then the cookie, which is
// released outside the lock.
void MessageSpecificMonitorData::Shutdown() noexcept {
  handlers_.clear();
  std::shared_ptr<kvn::tasklib::keep_registered> taken;
  {
    kvn::threading::critical_section_lock hold(registrationLock_);
    taken.swap(cookie_);
  }
  taken.reset();
}

// Works like the event version with a single cookie, and the same lock order applies. With no
// channel left `cookie` stays null, so the swap below clears the hook.
void MessageSpecificMonitorData::UpdateRegistration() {
  std::shared_ptr<kvn::tasklib::keep_registered> previous;
  {
    kvn::threading::critical_section_lock hold(registrationLock_);
    std::shared_ptr<kvn::tasklib::keep_registered> cookie;
    if (channels_.HasChannels("")) cookie = Register();
    previous = std::move(cookie_);
    cookie_ = std::move(cookie);
  }
  // Released here and not in the block, so that unhooking doesn't run under `registrationLock_`.
  previous.reset();
  ReportMonitoringChange(kind_.c_str(), "", IsHooked());
}

bool MessageSpecificMonitorData::IsHooked() {
  kvn::threading::critical_section_lock hold(registrationLock_);
  return cookie_ != nullptr;
}

void MessageSpecificMonitorData::OnEndpointDisconnected(const DataHolderPtr& data) {
  std::wstring buffer;
  const std::wstring* id = kvn::serialization::GetWStringValue(data, buffer);
  if (id == nullptr) return;
  // Empty both when this requester had no channel and when others still have some; in either case
  // the hook stays as it is.
  if (channels_.RemoveChannelsOfRequester(*id).empty()) return;
  LogInfo("The " + kind_ + " monitor has no channel left: requester '" + Narrow(*id) + "' disconnected");
  try {
    UpdateRegistration();
  } catch (const std::exception& e) {
    LogFailure(7, "Unhooking the " + kind_ + " monitor failed: " + e.what());
  }
}

// ---- the three monitors ----

EventMonitorData::EventMonitorData(Module& module)
    : ChannelMessageSpecificMonitorData(module, "debug.event_routing.rpc.monitor.start.channel_event.2",
                                        "debug.event_routing.rpc.monitor.stop.channel_event.2") {}

// `Shutdown` is called here as well as in the base, because `UpdateRegistration` calls `Register`
// of this class and the hooks call `OnMonitoredEvent`. Left to the base destructor, they could run
// after this part of the object is gone.
EventMonitorData::~EventMonitorData() { Shutdown(); }

// Runs under `registrationLock_`, called from `UpdateRegistration`. The callback holds a plain
// `this`, so the returned cookie must be released before the monitor is destroyed.
std::shared_ptr<kvn::tasklib::keep_registered> EventMonitorData::Register(const std::string& channel) {
  auto callback = [this, channel](const std::string& path, const DataHolderPtr& data, const RoutingParameters& params,
                                  const monitor::event_handling_info_2& info) {
    OnMonitoredEvent(channel, path, data, params, info);
  };
  auto router = kvn::event_routing::GetEventRouting(channel);
  if (!router) return nullptr;
  auto routerCookie = router->RegisterMonitorHandler(callback);
  // A named channel needs its router's hook alone. The unnamed one also listens to the module's
  // own monitor list, and the container ties both registrations to a single cookie.
  if (!channel.empty()) return routerCookie;
  auto both = std::make_shared<kvn::tasklib::keep_registered_container>();
  both->add(routerCookie);
  both->add(module_->EventMonitorList()->RegisterMonitorHandler(callback));
  return both;
}

// Called for an event on a hooked channel. Being noexcept, it must turn its failures into a log
// line, since an exception let out would end the process.
void EventMonitorData::OnMonitoredEvent(const std::string& channel, const std::string& path,
                                        const DataHolderPtr& data, const RoutingParameters& params,
                                        const monitor::event_handling_info_2& info) noexcept {
  static std::atomic<bool> buildFailureLogged{false};
  try {
    const std::vector<ChannelTarget> targets = channels_.FindChannelTargets(channel, path);
    if (targets.empty()) return;
    // This mark stops a copy under any path, whereas the flag passed to `SendCopies` below goes by
    // the path and works per channel.
    if (params.count(names::do_not_monitor) != 0) return;  // copies are never copied
    EventMonitoringEventData2 record;
    record.path = path;
    record.data = DataField(data);
    record.routingParameters = params;
    record.handlingInfo = info;
    SendCopies(record, targets, true);
  } catch (const std::exception& e) {
    LogBuildFailure(buildFailureLogged, "events", e.what());
  } catch (...) {
    LogBuildFailure(buildFailureLogged, "events", "an exception of unknown type.");
  }
}

RequestMonitorData::RequestMonitorData(Module& module)
    : MessageSpecificMonitorData(module, "debug.event_routing.rpc.monitor.start.request.3",
                                 "debug.event_routing.rpc.monitor.stop.request.3", "request") {}

RequestMonitorData::~RequestMonitorData() { Shutdown(); }

// The same callback is registered with the request routing and with the module's own list; the
// container releases both together when the cookie goes.
std::shared_ptr<kvn::tasklib::keep_registered> RequestMonitorData::Register() {
  auto callback = [this](const std::string& path, const DataHolderPtr& input, const DataHolderPtr& output,
                         const DataHolderPtr& error, const RoutingParameters& params,
                         const monitor::request_handling_info_3& info, std::exception_ptr exception) {
    OnMonitoredRequest(path, input, output, error, params, info, std::move(exception));
  };
  auto both = std::make_shared<kvn::tasklib::keep_registered_container>();
  both->add(AcquireEventRoutingModule()->GetRequestRouting()->RegisterMonitorHandler(callback));
  both->add(module_->RequestMonitorList()->RegisterMonitorHandler(callback));
  return both;
}

void RequestMonitorData::OnMonitoredRequest(const std::string& path, const DataHolderPtr& input,
                                            const DataHolderPtr& output, const DataHolderPtr& error,
                                            const RoutingParameters& params,
                                            const monitor::request_handling_info_3& info,
                                            std::exception_ptr exception) noexcept {
  // Static, so it is shared by all instances, and separate from the flags for events and
  // snowballs: a failure of one kind doesn't silence the others.
  static std::atomic<bool> buildFailureLogged{false};
  MonitorHandledMessage<RequestMonitoringEventData3>(channels_, buildFailureLogged, "requests", path, input,
                                                     output, error, params, info, exception);
}

SnowballMonitorData::SnowballMonitorData(Module& module)
    : MessageSpecificMonitorData(module, "debug.event_routing.rpc.monitor.start.snowball.3",
                                 "debug.event_routing.rpc.monitor.stop.snowball.3", "snowball") {}

SnowballMonitorData::~SnowballMonitorData() { Shutdown(); }

// Built like the request version, but on the snowball routing and the module's snowball list.
std::shared_ptr<kvn::tasklib::keep_registered> SnowballMonitorData::Register() {
  auto callback = [this](const std::string& path, const DataHolderPtr& input, const DataHolderPtr& output,
                         const DataHolderPtr& error, const RoutingParameters& params,
                         const monitor::snowball_handling_info_3& info, std::exception_ptr exception) {
    OnMonitoredSnowball(path, input, output, error, params, info, std::move(exception));
  };
  auto both = std::make_shared<kvn::tasklib::keep_registered_container>();
  both->add(AcquireEventRoutingModule()->GetSnowballRouting()->RegisterMonitorHandler(callback));
  both->add(module_->SnowballMonitorList()->RegisterMonitorHandler(callback));
  return both;
}

// Differs from the request version in the record type, the handling info and the flag; the lookup,
// building and sending are shared in `MonitorHandledMessage`.
void SnowballMonitorData::OnMonitoredSnowball(const std::string& path, const DataHolderPtr& input,
                                              const DataHolderPtr& output, const DataHolderPtr& error,
                                              const RoutingParameters& params,
                                              const monitor::snowball_handling_info_3& info,
                                              std::exception_ptr exception) noexcept {
  static std::atomic<bool> buildFailureLogged{false};
  MonitorHandledMessage<SnowballMonitoringEventData3>(channels_, buildFailureLogged, "snowballs", path, input,
                                                      output, error, params, info, exception);
}

}  // namespace kvn::event_routing::rpc::impl

namespace kvn::event_routing::rpc {
// Passing null ends the reports. A report already under way on another thread may still call the
// earlier observer after this returns, so that function must remain callable.
void SetMonitoringChangeObserverForTests(monitoring_change_observer observer) noexcept {
  impl::change_observer.store(observer);
}
}  // namespace kvn::event_routing::rpc
