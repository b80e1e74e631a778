// Monitoring channels: a monitoring tool in another process opens a channel with a
// debugging request sent over RPC to one of this process's endpoints; while a kind of
// message has channels, a monitor callback is hooked into the local router (and into
// the RPC module's monitor list, which the send paths call) and sends every matching
// message back to the tool as a monitoring record under the channel's copy path.
//
// Only requests that arrived from a peer through a secure context open or close a
// channel (inbound_call.h); every start, stop and removal is logged at info level
// with the requester, the connection's peer, the mask and the copy path.
//
// A monitor callback never lets an exception escape into the routing it watches, and
// never waits for a tool: it hands each channel's copy to that channel's sender
// (monitoring_copies.h). A copy that can't be made or sent (no local endpoint, a tool
// that stopped reading or went away, a record type that can't be created) is dropped
// and counted per channel, and logged when the channel starts failing.
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/critical_section.h"
#include "framework/core/recursive_shared_mutex.h"
#include "framework/event_routing/monitor.h"
#include "framework/event_routing/request_router.h"
#include "framework/event_routing/routing_parameters.h"
#include "framework/event_routing/rpc/endpoint_descr.h"
#include "framework/event_routing/rpc/monitoring_copies.h"
#include "framework/event_routing/rpc/rpc_endpoint_ifc.h"
#include "framework/tasklib/keep_registered.h"

namespace kvn::event_routing::rpc::impl {

class Module;
struct InboundCall;

// The description of the local endpoint that received a message ("rpc_receiver_endpoint_id",
// else "rpc_receiver_endpoint_name"), and of its first sender
// ("rpc_sender_endpoint_full_name"); empty descriptions when absent.
endpoint_descr GetReceiverEndpointDescr(const RoutingParameters& params);
endpoint_descr GetSenderEndpointDescr(const RoutingParameters& params);

// The peer call behind a debugging request: the scope of the inbound RPC call that
// delivers `path` and whose receiving endpoint is the one the parameters name; null
// for a request routed inside the process.
const InboundCall* InboundCallOf(const std::string& path, const RoutingParameters& params);

struct MonitoringChannel {
  std::string pathMask;
  bool exactMatch = true;
  std::string copyPath;
  std::wstring receiverId;
  std::wstring requesterId;
  endpoint_descr requester;
  std::shared_ptr<IRpcEndpoint> endpoint;
  // The channel's copies on their way (never empty); stopped when the channel goes.
  std::shared_ptr<ChannelCopies> copies;
};

struct ChannelTarget {
  std::string copyPath;
  endpoint_descr requester;
  std::wstring senderId;
  std::shared_ptr<IRpcEndpoint> endpoint;
  std::shared_ptr<ChannelCopies> copies;
};

// Reports a change to the tests' observer, if one is set (test_hooks.h).
void ReportMonitoringChange(const char* what, const std::string& key, bool active) noexcept;

// Splits a start or stop mask: one trailing '*' removed (not exact), else exact.
void NormalizeChannelMask(std::string& mask, bool& exactMatch);

class MonitoringChannels {
 public:
  explicit MonitoringChannels(Module* module) : module_(module) {}
  // Stops the copies of every channel left.
  ~MonitoringChannels();
  MonitoringChannels(const MonitoringChannels&) = delete;
  MonitoringChannels& operator=(const MonitoringChannels&) = delete;

  bool AddChannel(const std::string& key, const std::string& mask, const std::string& copyPath,
                  const RoutingParameters& params);
  bool RemoveChannel(const std::string& key, const std::string& mask, const std::string& copyPath,
                     const RoutingParameters& params);
  std::vector<std::string> RemoveChannelsOfRequester(const std::wstring& requesterId);
  std::vector<ChannelTarget> FindChannelTargets(const std::string& key, const std::string& path);
  bool HasChannels(const std::string& key);
  // The copies dropped so far, per channel of the key in order.
  std::vector<std::uint64_t> DroppedCopies(const std::string& key);
  // The copies dropped so far by the channels of the key with that copy path.
  std::uint64_t DroppedCopies(const std::string& key, const std::string& copyPath);

 private:
  Module* module_;
  kvn::threading::recursive_shared_mutex lock_;
  std::map<std::string, std::vector<MonitoringChannel>> channels_;
};

// The JSON envelope of a monitored data holder; data without a JSON form travels as
// the envelope of unknown data: {"type": type name, "data": [bytes]}.
Json::Value MonitoringDataToJson(const DataHolderPtr& holder);

// Base of the event monitor: channels keyed by event-routing channel name.
class ChannelMessageSpecificMonitorData {
 public:
  ChannelMessageSpecificMonitorData(Module& module, const std::string& startPath, const std::string& stopPath);
  virtual ~ChannelMessageSpecificMonitorData();
  ChannelMessageSpecificMonitorData(const ChannelMessageSpecificMonitorData&) = delete;
  ChannelMessageSpecificMonitorData& operator=(const ChannelMessageSpecificMonitorData&) = delete;

  MonitoringChannels& Channels() { return channels_; }
  void UpdateRegistration(const std::string& channel);
  // Whether a monitor is hooked for the channel now.
  bool IsHooked(const std::string& channel);

 protected:
  // Releases the handlers, then the hooks (waiting for running monitor calls); the
  // concrete monitors call it first in their destructors.
  void Shutdown() noexcept;
  virtual std::shared_ptr<kvn::tasklib::keep_registered> Register(const std::string& channel) = 0;

  Module* module_;
  MonitoringChannels channels_;
  kvn::tasklib::registrations handlers_;
  kvn::threading::critical_section registrationLock_;
  std::map<std::string, std::shared_ptr<kvn::tasklib::keep_registered>> cookies_;

 private:
  bool OnStartRequest(const std::string& path, const DataHolderPtr& input, MutableDataHolderPtr& output,
                      const RoutingParameters& params);
  bool OnStopRequest(const std::string& path, const DataHolderPtr& input, MutableDataHolderPtr& output,
                     const RoutingParameters& params);
  void OnEndpointDisconnected(const DataHolderPtr& data);
};

// Base of the request and snowball monitors: every channel under the key "".
class MessageSpecificMonitorData {
 public:
  // `kind`: "request" or "snowball", for the log lines.
  MessageSpecificMonitorData(Module& module, const std::string& startPath, const std::string& stopPath,
                             const char* kind);
  virtual ~MessageSpecificMonitorData();
  MessageSpecificMonitorData(const MessageSpecificMonitorData&) = delete;
  MessageSpecificMonitorData& operator=(const MessageSpecificMonitorData&) = delete;

  MonitoringChannels& Channels() { return channels_; }
  void UpdateRegistration();
  bool IsHooked();

 protected:
  void Shutdown() noexcept;
  virtual std::shared_ptr<kvn::tasklib::keep_registered> Register() = 0;

  Module* module_;
  MonitoringChannels channels_;
  kvn::tasklib::registrations handlers_;
  kvn::threading::critical_section registrationLock_;
  std::shared_ptr<kvn::tasklib::keep_registered> cookie_;

 private:
  bool OnStartRequest(const std::string& path, const DataHolderPtr& input, MutableDataHolderPtr& output,
                      const RoutingParameters& params);
  bool OnStopRequest(const std::string& path, const DataHolderPtr& input, MutableDataHolderPtr& output,
                     const RoutingParameters& params);
  void OnEndpointDisconnected(const DataHolderPtr& data);
  std::string kind_;
};

class EventMonitorData final : public ChannelMessageSpecificMonitorData {
 public:
  explicit EventMonitorData(Module& module);
  ~EventMonitorData() override;
  void OnMonitoredEvent(const std::string& channel, const std::string& path, const DataHolderPtr& data,
                        const RoutingParameters& params, const monitor::event_handling_info_2& info) noexcept;

 protected:
  std::shared_ptr<kvn::tasklib::keep_registered> Register(const std::string& channel) override;
};

class RequestMonitorData final : public MessageSpecificMonitorData {
 public:
  explicit RequestMonitorData(Module& module);
  ~RequestMonitorData() override;
  void OnMonitoredRequest(const std::string& path, const DataHolderPtr& input, const DataHolderPtr& output,
                          const DataHolderPtr& error, const RoutingParameters& params,
                          const monitor::request_handling_info_3& info, std::exception_ptr exception) noexcept;

 protected:
  std::shared_ptr<kvn::tasklib::keep_registered> Register() override;
};

class SnowballMonitorData final : public MessageSpecificMonitorData {
 public:
  explicit SnowballMonitorData(Module& module);
  ~SnowballMonitorData() override;
  void OnMonitoredSnowball(const std::string& path, const DataHolderPtr& input, const DataHolderPtr& output,
                           const DataHolderPtr& error, const RoutingParameters& params,
                           const monitor::snowball_handling_info_3& info, std::exception_ptr exception) noexcept;

 protected:
  std::shared_ptr<kvn::tasklib::keep_registered> Register() override;
};

}  // namespace kvn::event_routing::rpc::impl
