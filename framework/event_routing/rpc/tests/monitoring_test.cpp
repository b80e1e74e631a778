// Monitoring channels, monitor hooks and copies, and request redirection, in one
// process: the debugging requests are routed here inside the scope an inbound RPC
// call opens, and copies and redirected requests go to a recording endpoint that
// stands in for the local endpoint (it refuses what an endpoint refuses).
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/core/text_conversion.h"
#include "framework/event_routing/module.h"
#include "framework/event_routing/request.h"
#include "framework/event_routing/rpc/inbound_call.h"
#include "framework/event_routing/rpc/module_impl.h"
#include "framework/event_routing/rpc/monitoring.h"
#include "framework/event_routing/rpc/monitoring_payloads.h"
#include "framework/event_routing/rpc/monitoring_records.h"
#include "framework/event_routing/rpc/redirection.h"
#include "framework/event_routing/rpc/test_hooks.h"
#include "framework/event_routing/rpc/tests/rpc_test_support.h"
#include "framework/event_routing/typed_handlers.h"
#include "framework/serialization/data_access.h"
#include "framework/serialization/json_conversion_module.h"
#include "framework/serialization/type_name.h"
#include "framework/log/log.h"
#include "platform/files/files.h"


namespace kvn::event_routing::rpc {
namespace {

namespace ser = kvn::serialization;
using testing::KeepLogRecords;
using testing::MessageOf;
using testing::UniqueName;

// An empty indentation makes the writer put the whole value on one line, so a test can compare it
// with a literal such as [true,[null,null]].
std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// An endpoint whose every operation does nothing, the base of the recording one.
class EndpointStub : public IRpcEndpoint {
 public:
  void Shutdown(kvn::threading::universal_timeout) override {}
  const endpoint_descr& GetEndpointDescr() const override { return descr_; }
  std::int32_t GetEndpointTrustLevel() const override { return 0; }
  std::int32_t GetRequestHandlerValue() const override { return 0; }
  void AddAcceptedEventMask(const std::string&) override {}
  void AddAcceptedRequestOrSnoowballMask(const std::string&) override {}
  void ClearAllowedResendingMasks() override {}
  void AddAllowedEventResendingMask(const std::string&) override {}
  void AddAllowedRequestOrSnowballResendingMask(const std::string&) override {}
  void ResendTo(const std::string&, const endpoint_descr&, SessionSelector) override {}
  void ResendEventsTo(const std::string&, const endpoint_descr&, SessionSelector) override {}
  void ResendRequestsTo(const std::string&, const endpoint_descr&, SessionSelector) override {}
  void ResendSnowwballsTo(const std::string&, const endpoint_descr&, SessionSelector) override {}
  void ResendRequestsOrSnowwballsTo(const std::string&, const endpoint_descr&, SessionSelector) override {}
  DWORD AskToResendToMe(const std::string&, const endpoint_descr&, DWORD) override { return 0; }
  void AskToResendEventsToMe(const std::string&, const endpoint_descr&, DWORD) override {}
  void AskToResendRequestsOrSnowballsToMe(const std::string&, const endpoint_descr&, DWORD) override {}
  void BroadcastEndPointInitializedEvent() override {}
  void BroadcastEvent(const std::string&, const ConstDataHolder&, const RoutingParameters&) override {}
  void BroadcastEvent(const endpoint_descr&, DWORD, const std::string&, const ConstDataHolder&,
                      const RoutingParameters&) override {}
  bool SendRequest(const std::string&, const ConstDataHolder&, MutableDataHolder&, MutableDataHolder&,
                   const RoutingParameters&) override {
    // False means that nobody took the request. RecordingEndpoint gives the same answer when it
    // has no responder.
    return false;
  }
  bool SendRequest(const endpoint_descr&, DWORD, const std::string&, const ConstDataHolder&, MutableDataHolder&,
                   MutableDataHolder&, const RoutingParameters&) override {
    return false;
  }
  void SendSnowball(const std::string&, const ConstDataHolder&, MutableDataHolder&, MutableDataHolder&,
                    const RoutingParameters&) override {}
  void SendSnowball(const endpoint_descr&, DWORD, const std::string&, const ConstDataHolder&, MutableDataHolder&,
                    MutableDataHolder&, const RoutingParameters&) override {}
  bool IsConnectedTo(const std::wstring&) override { return false; }
  kvn::threading::universal_timeout GetRpcCallTimeout() override { return kvn::threading::universal_timeout(); }
  void SetRpcCallTimeout(kvn::threading::universal_timeout) override {}

 private:
  // Stays default-constructed. It is a member because GetEndpointDescr returns a reference, which
  // has to outlive the call.
  endpoint_descr descr_;
};

// One event the recording endpoint was asked to send to one target.
struct SentEvent {
  // The name field of the target's description; the rest of the description is not kept.
  std::wstring target;
  DWORD session = 0;
  std::string path;
  // Empty when the event had no data, and left empty for recorded requests. In both cases json
  // stays null.
  std::string typeName;
  Json::Value json;  // the envelope of the data
  RoutingParameters params;
};

// What the monitors report after each change (test hook), for a bounded wait.
struct ChangeLog {
  // Guards `changes`. Reports can come from another thread than the one that waits.
  std::mutex lock;
  std::condition_variable changed;
  // One entry per report, in order of arrival: what changed, its key, and whether it is now
  // active.
  std::vector<std::tuple<std::string, std::string, bool>> changes;

  // One log for the whole process, because the observer is installed as the plain static function
  // Record, which has no object to write to. Entries therefore outlive a test; call Clear before
  // relying on a wait.
  static ChangeLog& Get() {
    static ChangeLog log;
    return log;
  }
  static void Record(const char* what, const std::string& key, bool active) {
    ChangeLog& log = Get();
    std::lock_guard<std::mutex> hold(log.lock);
    log.changes.emplace_back(what, key, active);
    log.changed.notify_all();
  }
  void Clear() {
    // Without this, an old entry with the same three values would satisfy a later WaitFor at once.
    std::lock_guard<std::mutex> hold(lock);
    changes.clear();
  }
  // Waits (bounded) until `what`/`key` was reported with `active`.
  bool WaitFor(const std::string& what, const std::string& key, bool active) {
    // The predicate searches the whole history, not just new entries. A report that came before
    // the wait began still counts, and a later report with the opposite `active` does not cancel
    // it. On timeout wait_for returns the predicate's last result, so a missing report gives
    // false.
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(30), [&] {
      for (const auto& [w, k, a] : changes)
        if (w == what && k == key && a == active) return true;
      return false;
    });
  }
};

// A stand-in for the local endpoint the copies go through. Like an endpoint, it
// refuses data without a binary form and needs the data's binary form made; a
// failing send (a tool that went away) can be switched on.
class RecordingEndpoint final : public EndpointStub {
 public:
  // Overrides just the overload with an explicit target. Broadcasts through the mask overload
  // still end in the stub and are not recorded. An event is recorded after the refusals and the
  // conversion have passed, so an exception leaves no entry behind.
  void BroadcastEvent(const endpoint_descr& target, DWORD session, const std::string& path,
                      const ConstDataHolder& data, const RoutingParameters& params) override {
    if (failing) throw std::runtime_error("the tool is gone");
    // A null holder and a holder without data are treated alike: both are recorded with an empty
    // type name and null JSON.
    const ser::IData* value = data ? data->GetData() : nullptr;
    if (value != nullptr && !value->IsSerializable())
      throw kvn::exceptions::error("RecordingEndpoint: Cannot send event when data is not serializable.");
    SentEvent sent{target.name, session, path, value ? value->GetTypeName() : "", Json::Value(), params};
    if (value != nullptr) {
      const std::uint8_t* bytes = nullptr;
      std::size_t size = 0;
      // The data goes through its binary form and back instead of being kept as it is. A type
      // whose serialization loses something shows up as wrong JSON in the test.
      value->GetSerializedData(bytes, size);  // what crosses the process boundary
      // Builds the copy from the type name alone, as a receiving process has to, so a type that
      // was never registered is caught here.
      auto copy = ser::AcquireBinSerializationModule()->CreateData(sent.typeName);
      if (!copy) throw std::runtime_error("type not registered in the receiver");
      copy->GetData()->SetSerializedData(bytes, size);
      sent.json = ser::AcquireJsonConversionModule()->ToJson(copy);
    }
    // Taken after the conversion, so serializing and throwing happen outside the lock and it
    // covers just the append.
    std::lock_guard<std::mutex> hold(lock);
    events.push_back(std::move(sent));
    changed.notify_all();
  }

  // Records the request before asking the responder, so a declined request counts too; the
  // redirection test relies on this when it expects two requests of which one was refused. The
  // input is not recorded, just target, session, path and parameters.
  bool SendRequest(const endpoint_descr& target, DWORD session, const std::string& path, const ConstDataHolder& input,
                   MutableDataHolder& answer, MutableDataHolder& error, const RoutingParameters& params) override {
    {
      std::lock_guard<std::mutex> hold(lock);
      requests.push_back({target.name, session, path, "", Json::Value(), params});
    }
    // The responder runs after the lock is released, so it may itself call Requests() or Events()
    // without a deadlock.
    if (!responder) return false;
    return responder(path, input, answer, error, params);
  }

  // Returns a copy taken under the lock, so the caller can walk it while other threads go on
  // appending.
  std::vector<SentEvent> Events() {
    std::lock_guard<std::mutex> hold(lock);
    return events;
  }
  std::vector<SentEvent> Requests() {
    std::lock_guard<std::mutex> hold(lock);
    return requests;
  }
  // Waits (bounded) until `count` events were recorded.
  bool WaitForEvents(std::size_t count) {
    // Satisfied by `count` or more events, counted since the endpoint was created and not since
    // the last wait. A test that needs an exact number has to compare Events().size() as well.
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(10), [&] { return events.size() >= count; });
  }

  std::atomic<bool> failing{false};
  // Decides the answer to SendRequest; empty means that each request is declined. It is read
  // without the lock, so set it before the redirection that will use it is started.
  std::function<bool(const std::string&, const ConstDataHolder&, MutableDataHolder&, MutableDataHolder&,
                     const RoutingParameters&)>
      responder;

 private:
  // Guards both vectors. `changed` is notified for events but not for requests, as WaitForEvents
  // looks at events alone.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<SentEvent> events;
  std::vector<SentEvent> requests;
};

// Builds the three parameters that tell a handler who received a request and who sent it. The
// receiver appears twice, as a string binding and as its bare name; the requester appears by name.
// The registry refuses to add a channel without the requester's entry.
RoutingParameters PeerParams(const std::wstring& receiver, const std::wstring& requester) {
  RoutingParameters params;
  SetRoutingParameter(params, "rpc_receiver_endpoint_id", kvn::to_narrow(GetStringBinding({receiver}, 0)));
  SetRoutingParameter(params, "rpc_receiver_endpoint_name", kvn::to_narrow(receiver));
  SetRoutingParameter(params, "rpc_sender_endpoint_full_name", kvn::to_narrow(requester));
  return params;
}

// Each test gets its own recording endpoint and unique names, but the module object and its
// monitors are shared by the process. Channels left open would stay hooked for later tests, so a
// test that uses a requester other than `tool` or `otherTool` must disconnect it itself.
class Monitoring : public ::testing::Test {
 protected:
  void SetUp() override {
    AcquireRpcModule();
    module = impl::GetModuleObject();
    receiver = UniqueName(L"monitored");
    tool = UniqueName(L"tool");
    // The lambda captures the fixture, so TearDown must take it out again before the fixture is
    // destroyed. It reads `realEndpoint` at each call, which lets a test create that endpoint
    // after SetUp.
    SetMonitoringEndpointLookupForTests([this](const endpoint_descr& descr) -> std::shared_ptr<IRpcEndpoint> {
      if (descr.name == receiver) return endpoint;
      if (realEndpoint && descr.name == realEndpoint->GetEndpointDescr().name) return realEndpoint;
      return nullptr;  // any other receiver: no local endpoint
    });
  }
  void TearDown() override {
    // The channels are ended first, while the endpoint lookup is still installed. The real
    // endpoint is shut down last, when the lookup can no longer hand it out.
    Disconnect(tool);
    Disconnect(otherTool);
    SetMonitoringEndpointLookupForTests(nullptr);
    SetMonitoringChangeObserverForTests(nullptr);
    if (realEndpoint) realEndpoint->Shutdown(kvn::threading::universal_timeout(5'000'000));
  }

  // Routes a debugging request as the receive path delivers one from `requester`
  // (inside the inbound call's scope), or, with `fromPeer` false, as a request
  // routed inside the process with the same parameters.
  template <typename Args>
  MutableDataHolderPtr Debug(const std::string& path, const Args& args, const std::wstring& requester,
                             bool fromPeer = true, std::wstring at = L"") {
    // The fallback is applied here because a default argument cannot name a non-static member.
    if (at.empty()) at = receiver;
    DataHolderPtr input;
    {
      // The value has to be written through a mutable holder; `input` then keeps it as the
      // read-only holder that RouteRequest takes.
      MutableDataHolderPtr made;
      *ser::MakeDataValue<Args>(made) = args;
      input = made;
    }
    // The parameters are the same whether or not `fromPeer` is set. The inbound scope below is the
    // sole difference, which is what the test for requests routed inside the process depends on.
    const RoutingParameters params = PeerParams(at, requester);
    // Carries the same path, receiver and requester as the parameters. The 4242 is the peer's
    // process number, which the logging test finds again as "(process 4242)".
    impl::InboundCall call{path, GetStringBinding({at}, 0), requester, 4242};
    // An optional lets the scope be opened conditionally and still last until the function
    // returns, so RouteRequest runs inside it. It is declared after `call` and is therefore
    // destroyed before it.
    std::optional<impl::InboundCallScope> scope;
    if (fromPeer) scope.emplace(call);
    MutableDataHolderPtr output, error;
    // A refused request still counts as handled, so this holds for refusals too. Whether something
    // was opened has to be read from the answer or from the monitors.
    EXPECT_TRUE(RouteRequest(path, input, output, error, params)) << path;
    return output;
  }
  void StartEvents(const std::string& channel, const std::string& mask, const std::string& copyPath,
                   const std::wstring& requester, bool fromPeer = true) {
    Debug("debug.event_routing.rpc.monitor.start.channel_event.2", monitoring_channel_args{channel, mask, copyPath},
          requester, fromPeer);
  }
  // A stop is matched by receiver and requester as well as by its arguments. `at` lets a test send
  // an otherwise identical stop through another receiver.
  void StopEvents(const std::string& channel, const std::string& mask, const std::string& copyPath,
                  const std::wstring& requester, std::wstring at = L"") {
    Debug("debug.event_routing.rpc.monitor.stop.channel_event.2", monitoring_channel_args{channel, mask, copyPath},
          requester, true, at);
  }
  // The disconnect event as the connection contexts raise it, delivered before
  // this returns.
  static void Disconnect(const std::wstring& id) {
    MutableDataHolderPtr data;
    *ser::MakeDataValue<std::string>(data) = kvn::to_narrow(id);
    RoutingParameters params;
    SetRoutingParameter(params, "target_session", std::int64_t{-3});
    // Delivery before the return lets the tests check hooks and registries on the line after
    // Disconnect, without waiting.
    SetRoutingParameter(params, "synchronous", std::int64_t{0xFFFFFFFF});
    GetEventRouting("")->BroadcastEvent("event_routing.rpc.endpoint.disconnected", data, params, nullptr);
  }
  static void Broadcast(const std::string& path, RoutingParameters params = {}) {
    MutableDataHolderPtr data;
    *ser::MakeDataValue<std::string>(data) = "payload";
    // Makes the handlers run before BroadcastEvent returns, so their effects can be checked at
    // once. The monitoring copies are still awaited with WaitForEvents.
    SetRoutingParameter(params, "synchronous", std::int64_t{0xFFFFFFFF});
    GetEventRouting("")->BroadcastEvent(path, data, params, nullptr);
  }

  std::shared_ptr<impl::Module> module;
  // Shared ownership, since the lookup hands the endpoint out as a shared_ptr that the code under
  // test may go on holding.
  std::shared_ptr<RecordingEndpoint> endpoint = std::make_shared<RecordingEndpoint>();
  std::shared_ptr<IRpcEndpoint> realEndpoint;  // a module's endpoint, for channels that need one
  std::wstring receiver;
  std::wstring tool;
  // Made for each test, used or not, as TearDown disconnects it unconditionally.
  std::wstring otherTool = UniqueName(L"other-tool");
};

// ---- the registry ----

TEST(MonitoringChannels, MasksMatchAsPrefixOrExactly) {
  // A '*' is a wildcard just at the end of a mask, and at least one character must stand in its
  // place: "a.b.*" takes "a.b.c" but not "a.b.". Elsewhere it is an ordinary character, so "a.*.c"
  // matches the path "a.*.c" and not "a.x.c". An empty mask matches the empty path alone.
  struct Case {
    std::string mask;
    std::string path;
    bool matches;
  } cases[] = {
      {"*", "a", true},        {"*", "", false},        {"a.b.*", "a.b.c", true}, {"a.b.*", "a.b.", false},
      {"a.b.*", "a.b", false}, {"a.b", "a.b", true},    {"a.b", "a.b.c", false},  {"a.*.c", "a.x.c", false},
      {"a.*.c", "a.*.c", true}, {"", "", true},          {"", "a", false},
  };
  for (const Case& c : cases) {
    // A fresh registry for each case, so the result is 1 or 0 and earlier masks cannot add to it.
    impl::MonitoringChannels channels(nullptr);
    ASSERT_TRUE(channels.AddChannel("", c.mask, "copy", PeerParams(L"recv", L"tool")));
    EXPECT_EQ(channels.FindChannelTargets("", c.path).size(), c.matches ? 1u : 0u) << c.mask << " / " << c.path;
    EXPECT_FALSE(channels.HasChannels("other"));
    EXPECT_TRUE(channels.FindChannelTargets("other", c.path).empty());
    EXPECT_FALSE(channels.HasChannels("other"));  // a lookup never creates a key
  }
}

TEST(MonitoringChannels, StopsMatchMaskStarCopyPathReceiverAndRequester) {
  impl::MonitoringChannels channels(nullptr);
  // AddChannel returns true when the key had no channel before, and RemoveChannel returns true
  // when the key has none afterwards. These are the moments to hook and unhook, so neither result
  // says whether this particular channel was added or removed.
  const RoutingParameters mine = PeerParams(L"recv", L"tool");
  EXPECT_TRUE(channels.AddChannel("", "a.*", "copy", mine));
  // False because the key already had a channel; the second entry is stored all the same, as the
  // count of 2 below shows.
  EXPECT_FALSE(channels.AddChannel("", "a.*", "copy", mine));  // no duplicate check
  EXPECT_EQ(channels.FindChannelTargets("", "a.b").size(), 2u);
  // Not the same channel: without the '*', another copy path, receiver or requester.
  EXPECT_FALSE(channels.RemoveChannel("", "a.", "copy", mine));
  EXPECT_FALSE(channels.RemoveChannel("", "a.*", "other", mine));
  EXPECT_FALSE(channels.RemoveChannel("", "a.*", "copy", PeerParams(L"recv2", L"tool")));
  EXPECT_FALSE(channels.RemoveChannel("", "a.*", "copy", PeerParams(L"recv", L"tool2")));
  EXPECT_EQ(channels.FindChannelTargets("", "a.b").size(), 2u);
  // One call removes one entry, so two identical adds need two removals. The counts go from 2 to 1
  // and then to 0, and the second removal returns true.
  EXPECT_FALSE(channels.RemoveChannel("", "a.*", "copy", mine));  // one of two
  EXPECT_EQ(channels.FindChannelTargets("", "a.b").size(), 1u);
  EXPECT_TRUE(channels.RemoveChannel("", "a.*", "copy", mine));
  EXPECT_FALSE(channels.HasChannels(""));
  EXPECT_TRUE(channels.RemoveChannel("", "a.*", "copy", mine));  // nothing left: still "empty"
}

TEST(MonitoringChannels, WithoutPeerParametersNothingIsAdded) {
  impl::MonitoringChannels channels(nullptr);
  RoutingParameters noRequester = PeerParams(L"recv", L"tool");
  // Leaves the receiver's entries in place, so this case shows that the requester alone being
  // absent is enough for a refusal.
  noRequester.erase("rpc_sender_endpoint_full_name");
  EXPECT_FALSE(channels.AddChannel("", "*", "copy", RoutingParameters()));
  EXPECT_FALSE(channels.AddChannel("", "*", "copy", noRequester));
  // Needed besides the two results above, because AddChannel also returns false when it adds a
  // further channel to a key.
  EXPECT_FALSE(channels.HasChannels(""));
}

TEST(MonitoringChannels, RequesterRemovalTakesEveryKeyAndKeepsOthers) {
  impl::MonitoringChannels channels(nullptr);
  channels.AddChannel("x", "*", "c1", PeerParams(L"recv", L"tool"));
  channels.AddChannel("y", "*", "c2", PeerParams(L"recv", L"tool"));
  channels.AddChannel("y", "*", "c3", PeerParams(L"recv", L"other"));
  // The result names the keys that became empty, not those that lost a channel. "y" loses c2 but
  // keeps c3, so just "x" is returned.
  EXPECT_EQ(channels.RemoveChannelsOfRequester(L"tool"), std::vector<std::string>{"x"});
  EXPECT_FALSE(channels.HasChannels("x"));
  const auto left = channels.FindChannelTargets("y", "p");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].copyPath, "c3");
  EXPECT_EQ(left[0].requester.name, L"other");
  // Copies of a channel are sent in the name of the endpoint that received the start, here "recv".
  EXPECT_EQ(left[0].senderId, L"recv");
}

// ---- the event monitor ----

TEST_F(Monitoring, EventCopyCarriesTheRecordWithOnlyDoNotMonitor) {
  // A unique prefix keeps events that other code broadcasts in this process from matching the
  // mask.
  const std::string base = kvn::to_narrow(UniqueName(L"ev"));
  StartEvents("", base + ".*", "tool.copy", tool);
  EXPECT_TRUE(module->EventMonitor().IsHooked(""));
  Broadcast(base + ".c");
  ASSERT_TRUE(endpoint->WaitForEvents(1));
  const SentEvent sent = endpoint->Events().at(0);
  EXPECT_EQ(sent.target, tool);
  EXPECT_EQ(sent.session, 0u);
  EXPECT_EQ(sent.path, "tool.copy");
  EXPECT_EQ(sent.typeName, "class std::tuple<struct kvn::event_routing::rpc::EventMonitoringEventData2>");
  // Broadcast set "synchronous" on the original event, yet the copy does not carry it: the
  // original's parameters travel inside the record. The mark that is there keeps the copy from
  // being monitored in its turn.
  ASSERT_EQ(sent.params.size(), 1u);
  EXPECT_EQ(sent.params.begin()->first, "do_not_monitor");
  EXPECT_EQ(sent.params.begin()->second.numValue, 1);
  EXPECT_EQ(sent.params.begin()->second.textValue, "");
  // The payload is a tuple with one element, so the record is the first item of the JSON array.
  const Json::Value& record = sent.json["data"][0];
  EXPECT_EQ(record["path"].asString(), base + ".c");
  EXPECT_EQ(record["data"]["type"].asString(), "string");
  EXPECT_EQ(record["data"]["data"].asString(), "payload");
  EXPECT_EQ(record["sender"].asString(), kvn::to_narrow(receiver));  // the receiving endpoint's id
  EXPECT_TRUE(record["routingParameters"].isArray());
  EXPECT_TRUE(record["handlingInfo"].isObject()) << Compact(record);
  // One process: only this event's copy, nothing for the copy itself.
  EXPECT_EQ(endpoint->Events().size(), 1u);
}

TEST_F(Monitoring, DoNotMonitorAndOwnCopyPathGiveNoCopy) {
  const std::string base = kvn::to_narrow(UniqueName(L"dnm"));
  StartEvents("", base + ".*", base + ".copy", tool);       // matches its own copy path
  StartEvents("", base + ".*", "elsewhere", tool);
  RoutingParameters marked;
  // The value is 7, not the 1 that the copies carry, to show that the mark is not tied to 1.
  SetRoutingParameter(marked, "do_not_monitor", std::int64_t{7});
  // Matches both masks, yet neither channel may send a copy because of the mark.
  Broadcast(base + ".x", marked);
  // Also matches both masks, but for the first channel the path is its own copy path, and a copy
  // would set off the next one. That channel skips it and the second one sends the single expected
  // copy.
  Broadcast(base + ".copy");
  ASSERT_TRUE(endpoint->WaitForEvents(1));
  const auto events = endpoint->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].path, "elsewhere");
  // Both broadcasts would arrive under "elsewhere". The path inside the record proves that it was
  // the unmarked one that came through.
  EXPECT_EQ(events[0].json["data"][0]["path"].asString(), base + ".copy");
}

TEST_F(Monitoring, TwoIdenticalStartsCopyTwiceAndOneStopLeavesOne) {
  const std::string mask = kvn::to_narrow(UniqueName(L"dup")) + ".*";
  // Cuts off the '*' and appends "e", which turns a mask like "dup.*" into the matching path
  // "dup.e".
  const std::string path = mask.substr(0, mask.size() - 1) + "e";
  StartEvents("", mask, "c", tool);
  StartEvents("", mask, "c", tool);
  Broadcast(path);
  // The waits use running totals: 2 copies from the first broadcast, then one more for each
  // broadcast while a single channel is left (3 and 4), and none after the last stop.
  ASSERT_TRUE(endpoint->WaitForEvents(2));
  StopEvents("", mask, "c", tool);
  EXPECT_TRUE(module->EventMonitor().IsHooked(""));
  Broadcast(path);
  ASSERT_TRUE(endpoint->WaitForEvents(3));
  StopEvents("", mask, "c", otherTool);  // another requester's stop removes nothing
  StopEvents("", mask, "c", tool, UniqueName(L"other-receiver"));  // nor one received elsewhere
  Broadcast(path);
  ASSERT_TRUE(endpoint->WaitForEvents(4));
  StopEvents("", mask, "c", tool);
  Broadcast(path);
  EXPECT_EQ(endpoint->Events().size(), 4u);
}

TEST_F(Monitoring, NamedChannelAndDefaultChannelAreHookedApart) {
  const std::string channel = kvn::to_narrow(UniqueName(L"chan"));
  StartEvents(channel, "*", "c1", tool);
  // Keeps the default channel hooked while its mask matches nothing broadcast here. Hooking
  // depends on a channel being present, not on a match.
  StartEvents("", "nothing.matches.this", "c2", tool);
  EXPECT_TRUE(module->EventMonitor().IsHooked(channel));
  MutableDataHolderPtr none;
  RoutingParameters params;
  SetRoutingParameter(params, "synchronous", std::int64_t{0xFFFFFFFF});
  GetEventRouting(channel)->BroadcastEvent("on.channel", none, params, nullptr);
  ASSERT_TRUE(endpoint->WaitForEvents(1));
  EXPECT_EQ(endpoint->Events()[0].path, "c1");
  EXPECT_TRUE(endpoint->Events()[0].json["data"][0]["data"].isNull());  // no data: null
  // Removes the named channel's last entry, which unhooks that channel and leaves the default one
  // alone.
  StopEvents(channel, "*", "c1", tool);
  EXPECT_FALSE(module->EventMonitor().IsHooked(channel));
  EXPECT_TRUE(module->EventMonitor().IsHooked(""));
}

TEST_F(Monitoring, StartRoutedInsideTheProcessOpensNothing) {
  const std::string mask = kvn::to_narrow(UniqueName(L"local")) + ".*";
  // The receive path's parameters written by hand, but no inbound call: handled, nothing opened.
  MutableDataHolderPtr answer =
      Debug("debug.event_routing.rpc.monitor.start.request.3", monitoring_request_args{mask, "c"}, tool, false);
  // An answer comes back even though nothing was opened, so the caller cannot take an answer as
  // proof of a running monitor.
  EXPECT_NE(answer, nullptr);
  StartEvents("", mask, "c", tool, false);
  // The request monitor keeps its channels under the empty key, since requests are not divided
  // into named channels as events are.
  EXPECT_FALSE(module->RequestMonitor().Channels().HasChannels(""));
  EXPECT_TRUE(module->EventMonitor().Channels().FindChannelTargets("", mask.substr(0, mask.size() - 1) + "x").empty());
  // An inbound call for another message does not count either.
  impl::InboundCall other{"some.other.request", GetStringBinding({receiver}, 0), tool, 1};
  impl::InboundCallScope scope(other);
  // With `fromPeer` false Debug opens no scope of its own, so the enclosing one for
  // "some.other.request" stays in force. Its path differs from the routed request, and the start
  // is refused.
  StartEvents("", mask, "c", tool, false);
  EXPECT_TRUE(module->EventMonitor().Channels().FindChannelTargets("", mask.substr(0, mask.size() - 1) + "x").empty());
}

TEST_F(Monitoring, FailingCopiesAreDroppedCountedAndNeverReachTheRouting) {
  const std::string base = kvn::to_narrow(UniqueName(L"fail"));
  // Declared before the registration that refers to it, so it is destroyed after the handler has
  // been unregistered.
  std::atomic<int> handled{0};
  auto cookie = RegisterEventHandler(GetEventRouting(""), nullptr, base + ".*", nullptr,
                                     [&](const std::string&, const DataHolderPtr&, const RoutingParameters&) {
                                       ++handled;
                                     },
                                     "test");
  // A channel received by an endpoint that does not exist here, then a working one.
  Debug("debug.event_routing.rpc.monitor.start.channel_event.2", monitoring_channel_args{"", base + ".*", "lost"},
        tool, true, UniqueName(L"missing"));
  StartEvents("", base + ".*", "kept", tool);
  EXPECT_NO_THROW(Broadcast(base + ".x"));
  EXPECT_EQ(handled.load(), 1);
  // The counts come in the order in which the channels were added. The last two belong to this
  // test: "lost" at size - 2 and "kept" at size - 1.
  const auto dropped = module->EventMonitor().Channels().DroppedCopies("");
  // The assertion must stop the test here, because with fewer than two entries the unsigned index
  // size - 2 would wrap around.
  ASSERT_GE(dropped.size(), 2u);
  EXPECT_GE(dropped[dropped.size() - 2], 1u);
  ASSERT_TRUE(endpoint->WaitForEvents(1));
  for (const SentEvent& e : endpoint->Events()) EXPECT_EQ(e.path, "kept");
  // A tool that went away: the copy goes through a real endpoint to an endpoint
  // nobody serves; it is dropped and counted, and the routing goes on.
  ChangeLog::Get().Clear();
  SetMonitoringChangeObserverForTests(&ChangeLog::Record);
  const std::wstring realReceiver = UniqueName(L"real-receiver");
  // Must exist before the start request below, whose receiver the endpoint lookup resolves through
  // this member.
  realEndpoint = testing::CreateTestEndpoint({realReceiver});
  const std::wstring gone = UniqueName(L"gone-tool");
  // The mask has "-gone." after the base where the earlier ones have ".", so those two channels do
  // not match this broadcast and the count below belongs to this channel alone.
  Debug("debug.event_routing.rpc.monitor.start.channel_event.2",
        monitoring_channel_args{"", base + "-gone.*", "gone"}, gone, true, realReceiver);
  EXPECT_NO_THROW(Broadcast(base + "-gone.y"));  // no handler takes it: one monitored call, one copy
  ASSERT_TRUE(ChangeLog::Get().WaitFor("copies", "gone", true));  // its sender has nothing left to send
  // The count can be exact because the wait above returned once the sender was idle; read earlier,
  // it might still be 0.
  EXPECT_EQ(module->EventMonitor().Channels().DroppedCopies("", "gone"), 1u);
  // TearDown does not know this requester, so the test ends its channel itself. It then waits for
  // the sender's end to be reported, before TearDown removes the observer and shuts down the real
  // endpoint.
  Disconnect(gone);
  ASSERT_TRUE(ChangeLog::Get().WaitFor("copies", "gone", false));
}

TEST_F(Monitoring, DisconnectEndsTheRequestersChannelsAndUnhooks) {
  const std::string base = kvn::to_narrow(UniqueName(L"disc"));
  const std::string channel = base + "-channel";
  StartEvents(channel, "*", "c1", tool);
  StartEvents(channel, "*", "c2", otherTool);
  // Adds a channel of the same tool in another monitor, so the disconnect below has to clean up
  // both.
  Debug("debug.event_routing.rpc.monitor.start.request.3", monitoring_request_args{base + ".*", "c3"}, tool);
  EXPECT_TRUE(module->RequestMonitor().IsHooked());
  Disconnect(tool);
  // The hook goes with the last channel of a key. After the first disconnect one entry is left,
  // and after the second none.
  EXPECT_TRUE(module->EventMonitor().IsHooked(channel));  // the other tool's channel stays
  EXPECT_EQ(module->EventMonitor().Channels().FindChannelTargets(channel, "p").size(), 1u);
  EXPECT_TRUE(module->RequestMonitor().Channels().FindChannelTargets("", base + ".r").empty());
  Disconnect(otherTool);
  EXPECT_FALSE(module->EventMonitor().IsHooked(channel));
}

TEST_F(Monitoring, StartsStopsRedirectsAndClearsAreLoggedAtInfoWithRequesterPeerMaskAndPath) {
  auto logger = kvn::log::GetLogger();
  ASSERT_NE(logger, nullptr);
  // The number of records already present; reading starts there, so lines of earlier tests are not
  // looked at.
  const std::size_t skip = KeepLogRecords(*logger);
  const std::string mask = kvn::to_narrow(UniqueName(L"logged")) + ".*";
  StartEvents("", mask, "copy.path", tool);
  StopEvents("", mask, "copy.path", tool);
  // The redirect request uses the same argument type as the request monitor, with the path prefix
  // in place of the copy path.
  Debug("debug.event_routing.redirect_request", monitoring_request_args{mask, "pre."}, tool);
  // Cleared by a different tool on purpose: the log line has to name both the one who registered
  // the redirection and the one who cleared it.
  Debug("debug.event_routing.clear_request_redirection", clear_redirection_args{mask}, otherTool);
  std::vector<std::wstring> lines;
  const auto rows = logger->GetRecentRecords();
  // In a record, column 1 is the level, column 2 the source and column 5 the message. Filtering by
  // the unique mask leaves the four lines of this test, each kept as "level message".
  for (std::size_t i = skip; i < rows.size(); ++i)
    if (rows[i].size() >= 6 && rows[i][2] == L"event_r_rpc" && rows[i][5].find(kvn::to_wide(mask)) != std::wstring::npos)
      lines.push_back(rows[i][1] + L" " + rows[i][5]);
  ASSERT_EQ(lines.size(), 4u);
  const std::wstring peerOf = L"peer '";
  EXPECT_NE(lines[0].find(L"Starting event monitoring channel"), std::wstring::npos) << lines[0];
  EXPECT_NE(lines[0].find(L"copy path 'copy.path'"), std::wstring::npos) << lines[0];
  EXPECT_NE(lines[0].find(L"requester '" + tool + L"'"), std::wstring::npos) << lines[0];
  EXPECT_NE(lines[0].find(peerOf + tool + L"' (process 4242)"), std::wstring::npos) << lines[0];
  EXPECT_NE(lines[1].find(L"Stopping event monitoring channel"), std::wstring::npos) << lines[1];
  EXPECT_NE(lines[2].find(L"Redirecting requests of mask"), std::wstring::npos) << lines[2];
  EXPECT_NE(lines[2].find(L"prefix 'pre.'"), std::wstring::npos) << lines[2];
  EXPECT_NE(lines[3].find(L"Clearing the redirection"), std::wstring::npos) << lines[3];
  EXPECT_NE(lines[3].find(L"(registered by '" + tool + L"')"), std::wstring::npos) << lines[3];
  EXPECT_NE(lines[3].find(L"requester '" + otherTool + L"'"), std::wstring::npos) << lines[3];
  // The level was put before the first space when the line was built, so this cuts it out again.
  for (const std::wstring& line : lines) EXPECT_EQ(line.substr(0, line.find(L' ')), L"info") << line;
}

// ---- the request and snowball monitors ----

TEST_F(Monitoring, RequestCopyCarriesPhaseExceptionAndIgnoresDoNotMonitor) {
  const std::string base = kvn::to_narrow(UniqueName(L"req"));
  // The returned cookie keeps the handler registered until the test ends.
  auto cookie = RegisterRequestHandler(
      base + ".throws", 0,
      [](const std::string&, const DataHolderPtr&, MutableDataHolderPtr&, MutableDataHolderPtr&,
         const RoutingParameters&) -> bool { throw kvn::exceptions::error(5, "handler failed"); },
      "thrower");
  Debug("debug.event_routing.rpc.monitor.start.request.3", monitoring_request_args{base + ".*", "tool.requests"}, tool);
  RoutingParameters params;
  // On an event this mark suppresses the copy; for requests it must have no effect.
  SetRoutingParameter(params, "do_not_monitor", std::int64_t{1});
  MutableDataHolderPtr output, error;
  // The monitor notes the exception but does not swallow it: the caller still sees the handler's
  // error, while the copy carries its message and its code 5.
  EXPECT_THROW(RouteRequest(base + ".throws", nullptr, output, error, params), kvn::exceptions::error);
  ASSERT_TRUE(endpoint->WaitForEvents(1));
  const SentEvent sent = endpoint->Events().at(0);
  EXPECT_EQ(sent.typeName, "class std::tuple<struct kvn::event_routing::rpc::RequestMonitoringEventData3>");
  const Json::Value& record = sent.json["data"][0];
  EXPECT_EQ(record["path"].asString(), base + ".throws");
  EXPECT_TRUE(record["inData"].isNull());
  EXPECT_EQ(record["exception"]["message"].asString(), "handler failed");
  EXPECT_EQ(record["exception"]["code"].asUInt(), 5u);
  EXPECT_TRUE(record["handlingInfo"]["phase"].isObject()) << Compact(record);
  Debug("debug.event_routing.rpc.monitor.stop.request.3", monitoring_request_args{base + ".*", "tool.requests"}, tool);
  EXPECT_FALSE(module->RequestMonitor().IsHooked());
}

TEST_F(Monitoring, SnowballCopyAndSendPathListsAreHooked) {
  const std::string base = kvn::to_narrow(UniqueName(L"snow"));
  Debug("debug.event_routing.rpc.monitor.start.snowball.3", monitoring_request_args{base + ".*", "tool.snow"}, tool);
  EXPECT_FALSE(module->SnowballMonitorList()->GetMonitors().empty());
  MutableDataHolderPtr output, error;
  // No handler takes this snowball. It is still copied, and the record's exception stays null, so
  // going unhandled is not reported as a failure.
  AcquireEventRoutingModule()->GetSnowballRouting()->RouteSnowball(base + ".s", nullptr, output, error,
                                                                   RoutingParameters());
  ASSERT_TRUE(endpoint->WaitForEvents(1));
  EXPECT_EQ(endpoint->Events()[0].typeName,
            "class std::tuple<struct kvn::event_routing::rpc::SnowballMonitoringEventData3>");
  EXPECT_TRUE(endpoint->Events()[0].json["data"][0]["exception"].isNull());
  Debug("debug.event_routing.rpc.monitor.stop.snowball.3", monitoring_request_args{base + ".*", "tool.snow"}, tool);
  // Stopping the last channel takes the monitor out of the list again.
  EXPECT_TRUE(module->SnowballMonitorList()->GetMonitors().empty());
}

// ---- copies' data ----

TEST(MonitoringData, DataWithoutJsonFormTravelsAsUnknownData) {
  MutableDataHolderPtr unknown;
  *ser::MakeDataValue<ser::unknown_data>(unknown) = ser::unknown_data{"class Foreign", {1, 2, 255}};
  // The envelope names the wrapper as its type, while the foreign type's name sits inside next to
  // its bytes. These are written as unsigned numbers, so 255 stays 255.
  const Json::Value envelope = impl::MonitoringDataToJson(unknown);
  EXPECT_EQ(envelope["type"].asString(), "struct kvn::serialization::unknown_data");
  EXPECT_EQ(Compact(envelope["data"]), R"({"data":[1,2,255],"type":"class Foreign"})");
  MutableDataHolderPtr text;
  *ser::MakeDataValue<std::string>(text) = "x";
  EXPECT_EQ(impl::MonitoringDataToJson(text)["type"].asString(), "string");
}

TEST(MonitoringSenders, EmptyEndpointsAreRefused) {
  // The null endpoint is refused in the constructor, so the mistake surfaces where the sender is
  // made and not at its first send.
  EXPECT_EQ(MessageOf([] { GenericEventSender sender(nullptr, endpoint_descr{L"t"}, 0); }),
            "kvn::event_routing::rpc::GenericEventSender: rpcEndpoint is NULL.");
  EXPECT_EQ(MessageOf([] { GenericRequestSender sender(nullptr, endpoint_descr{L"t"}, 0); }),
            "kvn::event_routing::rpc::GenericRequestSender: rpcEndpoint is NULL.");
}

// ---- redirection ----

TEST(RedirectionPayloads, AnswerAndClearFormsAndNames) {
  RegisterRedirectionPayloadTypes();
  // These names travel with the data, and a receiver looks the type up by them, so they are
  // compared character by character, spaces included.
  EXPECT_EQ(ser::GetTypeName<redirect_answer>(),
            "struct std::pair<bool,class std::tuple<struct std::_Ignore const ,struct std::_Ignore const > >");
  EXPECT_EQ(ser::GetTypeName<clear_redirection_args>(),
            "class std::tuple<class std::basic_string<char,struct std::char_traits<char>,class "
            "std::allocator<char> > >");
  EXPECT_EQ(ser::GetTypeName<clear_redirection_answer>(), "class std::tuple<struct std::_Ignore const >");
  redirect_answer yes{true, {}};
  // Just the bool takes up space, giving the single byte 1; the two ignored elements add nothing
  // to the binary form. JSON keeps their places as nulls.
  EXPECT_EQ(ser::SerializeToBlob(yes), std::vector<std::uint8_t>{1});
  EXPECT_EQ(Compact(ser::ToJson(yes)), "[true,[null,null]]");
  EXPECT_TRUE(ser::SerializeToBlob(clear_redirection_answer{}).empty());
  EXPECT_EQ(Compact(ser::ToJson(clear_redirection_answer{})), "[null]");
}

class Redirection : public Monitoring {
 protected:
  bool Redirect(const std::string& mask, const std::string& prefix, const std::wstring& requester,
                bool fromPeer = true) {
    auto answer = Debug("debug.event_routing.redirect_request", monitoring_request_args{mask, prefix}, requester,
                        fromPeer);
    // Null when there is no answer or it holds another type, so Redirect returns false for those
    // as well as for a refusal.
    const auto* value = ser::DataValuePtr<redirect_answer>(answer);
    return value != nullptr && value->first;
  }
  void Clear(const std::string& mask, const std::wstring& requester) {
    Debug("debug.event_routing.clear_request_redirection", clear_redirection_args{mask}, requester);
  }
  // Routes `path` to a local handler that answers "local".
  std::string Route(const std::string& path, RoutingParameters params = {}) {
    DataHolderPtr input;
    MutableDataHolderPtr output, error;
    // Holds whether the tool or the local handler answers; the returned text tells which of them
    // did.
    EXPECT_TRUE(RouteRequest(path, input, output, error, params));
    const auto* text = ser::DataValuePtr<std::string>(output);
    // Also returned when the output holds something other than a string, for example a tool's JSON
    // envelope that was not turned back into its value.
    return text != nullptr ? *text : "no answer";
  }
  std::shared_ptr<kvn::tasklib::keep_registered> LocalHandler(const std::string& path) {
    // The handler captures the fixture, so the returned registration must be released before the
    // fixture goes away. Keep it in a local variable of the test body.
    return RegisterRequestHandler(path, 0,
                                  [this](const std::string&, const DataHolderPtr&, MutableDataHolderPtr& out,
                                         MutableDataHolderPtr&, const RoutingParameters&) {
                                    ++localCalls;
                                    *ser::MakeDataValue<std::string>(out) = "local";
                                    return true;
                                  },
                                  "local");
  }
  std::atomic<int> localCalls{0};
};

TEST_F(Redirection, ToolAnswersUnderPrefixOrLetsLocalHandlersAnswer) {
  const std::string base = kvn::to_narrow(UniqueName(L"redir"));
  auto local = LocalHandler(base + ".c");
  // Captured by reference, so changing it later switches the tool from answering to declining
  // without a new redirection.
  bool toolAnswers = true;
  endpoint->responder = [&](const std::string&, const ConstDataHolder&, MutableDataHolder& answer,
                            MutableDataHolder&, const RoutingParameters&) {
    if (!toolAnswers) return false;
    // The tool's answer arrives as the JSON envelope of its data.
    MutableDataHolder typed;
    *ser::MakeDataValue<std::string>(typed) = "tool";
    *ser::MakeDataValue<Json::Value>(answer) = ser::AcquireJsonConversionModule()->ToJson(typed);
    return true;
  };
  // The prefix is put before the full path: a request for base + ".c" reaches the tool as "x." +
  // base + ".c".
  ASSERT_TRUE(Redirect(base + ".*", "x.", tool));
  RoutingParameters incoming;
  // Set to 5 so that the check for 1 below shows the redirection writing its own value and not
  // passing the caller's through.
  SetRoutingParameter(incoming, "supress_not_processed_exception", std::int64_t{5});
  // The responder returned a JSON envelope, yet the caller gets a plain string, so the redirection
  // converts the answer back to its type.
  EXPECT_EQ(Route(base + ".c", incoming), "tool");
  EXPECT_EQ(localCalls.load(), 0);
  const auto forwarded = endpoint->Requests().at(0);
  EXPECT_EQ(forwarded.path, "x." + base + ".c");
  EXPECT_EQ(forwarded.target, tool);
  EXPECT_EQ(forwarded.params.at("supress_not_processed_exception").numValue, 1);
  // A declined request falls through to the local handlers, so a tool can watch requests without
  // taking them over.
  toolAnswers = false;
  EXPECT_EQ(Route(base + ".c"), "local");
  EXPECT_EQ(localCalls.load(), 1);
  Clear(base + ".*", tool);
  EXPECT_EQ(Route(base + ".c"), "local");
  // One answered and one declined request reached the tool. The third, sent after Clear, did not.
  EXPECT_EQ(endpoint->Requests().size(), 2u);
}

TEST_F(Redirection, RefusedWithoutPeerOrEndpointAndEndedByClearOrDisconnect) {
  const std::string base = kvn::to_narrow(UniqueName(L"redir2"));
  EXPECT_FALSE(Redirect(base + ".a.*", "", tool, false));  // routed inside the process
  EXPECT_EQ(module->RequestRedirection().Redirections().count(base + ".a.*"), 0u);
  ASSERT_TRUE(Redirect(base + ".a.*", "", tool));
  ASSERT_TRUE(Redirect(base + ".b.*", "", tool));
  ASSERT_TRUE(Redirect(base + ".c.*", "", tool));
  // A mask has one owner at a time: a second redirect for the same mask succeeds and replaces the
  // first requester.
  ASSERT_TRUE(Redirect(base + ".c.*", "", otherTool));  // taken over
  Clear(base + ".b.*", otherTool);  // anyone may clear
  // A copy of the current state, which is why it has to be fetched again after the disconnect.
  auto now = module->RequestRedirection().Redirections();
  EXPECT_EQ(now.count(base + ".b.*"), 0u);
  // Ends what `tool` still owns, the ".a.*" mask. The ".c.*" mask stays because it now belongs to
  // `otherTool`.
  Disconnect(tool);
  now = module->RequestRedirection().Redirections();
  EXPECT_EQ(now.count(base + ".a.*"), 0u);
  // Must be an assertion that stops the test, as the lookup with [] below would insert an empty
  // entry for a missing mask.
  ASSERT_EQ(now.count(base + ".c.*"), 1u);
  EXPECT_EQ(now[base + ".c.*"], otherTool);
  // No local endpoint for the receiver: nothing registered.
  EXPECT_FALSE(ser::DataValuePtr<redirect_answer>(Debug("debug.event_routing.redirect_request",
                                                        monitoring_request_args{base + ".d.*", ""}, tool, true,
                                                        UniqueName(L"missing")))
                   ->first);
}

}  // namespace
}  // namespace kvn::event_routing::rpc
