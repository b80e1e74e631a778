// A monitoring tool in another process (a child of this binary with an endpoint of
// its own) opens monitoring channels and redirections in this process over RPC,
// receives the copies as events and answers redirected requests.
#include <gtest/gtest.h>
#include <json/json.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <sstream>

#include "framework/core/exceptions.h"
#include "framework/core/text_conversion.h"
#include "framework/event_routing/module.h"
#include "framework/event_routing/request.h"
#include "framework/event_routing/rpc/module_impl.h"
#include "framework/event_routing/rpc/monitoring_copies.h"
#include "framework/event_routing/rpc/monitoring_payloads.h"
#include "framework/event_routing/rpc/monitoring_records.h"
#include "framework/event_routing/rpc/redirection.h"
#include "framework/event_routing/rpc/test_hooks.h"
#include "framework/event_routing/rpc/tests/rpc_test_support.h"
#include "framework/event_routing/typed_handlers.h"
#include "framework/serialization/data_access.h"
#include "framework/serialization/json_conversion_module.h"
#include "framework/log/log.h"
#include "platform/base/utf16.h"
#include "testing/child_process.h"

namespace kvn::event_routing::rpc {
namespace {

namespace ser = kvn::serialization;
using kvn::testing::child_process;
using testing::Announcement;
using testing::CreateTestEndpoint;
using testing::KeepLogRecords;
using testing::StartAnnouncedChild;
using testing::UniqueName;
using namespace std::chrono_literals;

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// What the monitors and redirections report after each change (test hook).
struct ChangeLog {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::tuple<std::string, std::string, bool>> changes;
};
ChangeLog& Changes() {
  static ChangeLog log;
  return log;
}
void RecordChange(const char* what, const std::string& key, bool active) {
  ChangeLog& log = Changes();
  std::lock_guard<std::mutex> hold(log.lock);
  log.changes.emplace_back(what, key, active);
  log.changed.notify_all();
}
// Waits (bounded) until `what`/`key` was reported inactive.
bool WaitForInactive(const std::string& what, const std::string& key) {
  ChangeLog& log = Changes();
  std::unique_lock<std::mutex> hold(log.lock);
  return log.changed.wait_for(hold, std::chrono::seconds(30), [&] {
    for (const auto& [w, k, active] : log.changes)
      if (w == what && k == key && !active) return true;
    return false;
  });
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word == "-" ? "" : word);
  return words;
}

// The tool (argv: its endpoint name, the monitored endpoint's name). Commands on
// standard input, one per line; every copy it receives is reported as "copy <path>
// <JSON of the data>".
KVN_TEST_CHILD(monitoring_tool) {
  const std::wstring name = kvn::platform::from_utf8(argv[1]);
  const endpoint_descr monitored{kvn::platform::from_utf8(argv[2])};
  std::shared_ptr<IRpcEndpoint> endpoint;
  try {
    endpoint = CreateTestEndpoint({name});
    endpoint->AddAcceptedEventMask("tool.*");
    endpoint->AddAcceptedRequestOrSnoowballMask("x.*");
  } catch (const std::exception& e) {
    kvn::testing::child_say(std::string("failed ") + e.what());
    return 1;
  }
  // A tool knows the record types, so the copies arrive as typed data.
  RegisterMonitoringRecordTypes();
  std::atomic<bool> answer{true};
  // The copies are handled on one queue, so the tool reports them in the order they
  // arrived (a handler without a queue may run each event on a thread of its own).
  auto copies = GetEventRouting("")->RegisterHandler(
      GetEventRouting("")->CreateTaskQueue(), "tool.*", nullptr,
      [](const std::string& path, const DataHolderPtr& data, const RoutingParameters&) {
        kvn::testing::child_say("copy " + path + " " + Compact(ser::AcquireJsonConversionModule()->ToJson(data)));
      },
      "tool copies");
  auto redirected = RegisterRequestHandler(
      "x.*", 0,
      [&answer](const std::string& path, const DataHolderPtr&, MutableDataHolderPtr& out, MutableDataHolderPtr&,
                const RoutingParameters&) {
        // (The router takes "supress_not_processed_exception" out before its handlers
        // run, so it is not seen here.)
        kvn::testing::child_say("redirected " + path);
        if (!answer.load()) return false;
        *ser::MakeDataValue<std::string>(out) = "tool";
        return true;
      },
      "tool answers");
  kvn::testing::child_say("ready");
  // Sends one debugging request and reports "done <path> <result>" or "error <text>".
  auto send = [&](const std::string& path, auto args) {
    using Args = decltype(args);
    RegisterMonitoringPayloadTypes();
    RegisterRedirectionPayloadTypes();
    MutableDataHolderPtr input, output, error;
    *ser::MakeDataValue<Args>(input) = args;
    try {
      const bool result = endpoint->SendRequest(monitored, 0, path, input, output, error, RoutingParameters());
      std::string extra;
      if (const auto* redirect = ser::DataValuePtr<redirect_answer>(output)) extra = redirect->first ? " 1" : " 0";
      kvn::testing::child_say("done " + path + (result ? " 1" : " 0") + extra);
    } catch (const std::exception& e) {
      kvn::testing::child_say(std::string("error ") + e.what());
    }
  };
  while (auto line = kvn::testing::child_hear()) {
    const auto w = Words(*line);
    if (w.empty()) continue;
    if (w[0] == "quit") break;
    if (w[0] == "answer") {
      answer = w.at(1) == "1";
      kvn::testing::child_say("done answer");
    }
    if (w[0] == "start-events")
      send("debug.event_routing.rpc.monitor.start.channel_event.2", monitoring_channel_args{w.at(1), w.at(2), w.at(3)});
    if (w[0] == "stop-events")
      send("debug.event_routing.rpc.monitor.stop.channel_event.2", monitoring_channel_args{w.at(1), w.at(2), w.at(3)});
    if (w[0] == "start-requests")
      send("debug.event_routing.rpc.monitor.start.request.3", monitoring_request_args{w.at(1), w.at(2)});
    if (w[0] == "redirect") send("debug.event_routing.redirect_request", monitoring_request_args{w.at(1), w.at(2)});
    if (w[0] == "clear") send("debug.event_routing.clear_request_redirection", clear_redirection_args{w.at(1)});
  }
  return 0;
}

class MonitoringTool : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> hold(Changes().lock);
      Changes().changes.clear();
    }
    SetMonitoringChangeObserverForTests(&RecordChange);
    monitoredName = UniqueName(L"monitored");
    toolName = UniqueName(L"tool");
    monitored = CreateTestEndpoint({monitoredName});
    monitored->AddAcceptedEventMask("*");
    monitored->AddAcceptedRequestOrSnoowballMask("*");
    disconnects = GetEventRouting("")->RegisterHandler(
        nullptr, "event_routing.rpc.endpoint.disconnected", nullptr,
        [this](const std::string&, const DataHolderPtr& data, const RoutingParameters&) {
          std::wstring buffer;
          if (const std::wstring* id = ser::GetWStringValue(data, buffer); id != nullptr && *id == toolName) {
            std::lock_guard<std::mutex> hold(lock);
            toolDisconnected = true;
            changed.notify_all();
          }
        },
        "test: disconnections");
    ASSERT_TRUE(StartAnnouncedChild(tool, "monitoring_tool",
                                    {kvn::platform::to_utf8(toolName), kvn::platform::to_utf8(monitoredName)},
                                    "ready", 60s, Announcement::first_line));
  }
  void TearDown() override {
    if (tool) {
      tool->write_line("quit");
      tool->wait_for(60s);
    }
    disconnects.reset();
    SetMonitoringChangeObserverForTests(nullptr);
    if (monitored) monitored->Shutdown(kvn::threading::universal_timeout(5'000'000));
  }

  // Sends a command and reads the tool's "done ..." line, skipping copies (kept).
  std::string Command(const std::string& command) {
    tool->write_line(command);
    for (;;) {
      auto line = tool->read_line(60s);
      if (!line) return "no answer";
      if (line->rfind("copy ", 0) == 0 || line->rfind("redirected ", 0) == 0) {
        seen.push_back(*line);
        continue;
      }
      return *line;
    }
  }
  // The next line the tool reports of the given kind ("copy", "redirected").
  std::optional<std::string> Next(const std::string& kind, std::chrono::milliseconds bound = 60s) {
    for (auto it = seen.begin(); it != seen.end(); ++it)
      if (it->rfind(kind + " ", 0) == 0) {
        std::string line = *it;
        seen.erase(it);
        return line;
      }
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      auto line = tool->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()));
      if (!line) return std::nullopt;
      if (line->rfind(kind + " ", 0) == 0) return line;
      seen.push_back(*line);
    }
    return std::nullopt;
  }
  static void Broadcast(const std::string& path, RoutingParameters params = {}) {
    MutableDataHolderPtr data;
    *ser::MakeDataValue<std::string>(data) = "payload";
    SetRoutingParameter(params, "synchronous", std::int64_t{0xFFFFFFFF});
    GetEventRouting("")->BroadcastEvent(path, data, params, nullptr);
  }
  bool WaitForToolDisconnect() {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, 60s, [&] { return toolDisconnected; });
  }

  std::wstring monitoredName, toolName;
  std::shared_ptr<IRpcEndpoint> monitored;
  std::optional<child_process> tool;
  std::shared_ptr<kvn::tasklib::keep_registered> disconnects;
  std::vector<std::string> seen;
  std::mutex lock;
  std::condition_variable changed;
  bool toolDisconnected = false;
};

TEST_F(MonitoringTool, EventCopiesReachTheToolUntilItDies) {
  const std::string base = kvn::to_narrow(UniqueName(L"a"));
  ASSERT_EQ(Command("start-events - " + base + ".b.* tool.copy"),
            "done debug.event_routing.rpc.monitor.start.channel_event.2 1");
  Broadcast(base + ".b.c");
  auto copy = Next("copy");
  ASSERT_TRUE(copy.has_value());
  const std::string prefix = "copy tool.copy ";
  ASSERT_EQ(copy->rfind(prefix, 0), 0u) << *copy;
  Json::Value envelope;
  ASSERT_TRUE(Json::Reader().parse(copy->substr(prefix.size()), envelope));
  EXPECT_EQ(envelope["type"].asString(), "class std::tuple<struct kvn::event_routing::rpc::EventMonitoringEventData2>");
  const Json::Value& record = envelope["data"][0];
  EXPECT_EQ(record["path"].asString(), base + ".b.c");
  EXPECT_EQ(record["data"]["type"].asString(), "string");
  EXPECT_EQ(record["sender"].asString(), kvn::to_narrow(monitoredName));
  EXPECT_TRUE(record["routingParameters"].isArray());
  EXPECT_TRUE(record["handlingInfo"].isObject());

  // "do_not_monitor": no copy; a second identical start: two copies; one stop: one.
  RoutingParameters marked;
  SetRoutingParameter(marked, "do_not_monitor", std::int64_t{1});
  Broadcast(base + ".b.none", marked);
  ASSERT_EQ(Command("start-events - " + base + ".b.* tool.copy"),
            "done debug.event_routing.rpc.monitor.start.channel_event.2 1");
  Broadcast(base + ".b.two");
  ASSERT_TRUE(Next("copy").has_value());
  ASSERT_TRUE(Next("copy").has_value());
  ASSERT_EQ(Command("stop-events - " + base + ".b.* tool.copy"),
            "done debug.event_routing.rpc.monitor.stop.channel_event.2 1");
  Broadcast(base + ".b.one");
  auto one = Next("copy");
  ASSERT_TRUE(one.has_value());
  EXPECT_NE(one->find(base + ".b.one"), std::string::npos);
  EXPECT_FALSE(one->find(base + ".b.none") != std::string::npos);

  // The tool dies: its channel ends once the disconnection is raised; this process's
  // own messages are routed unharmed throughout.
  auto module = impl::GetModuleObject();
  std::atomic<int> handled{0};
  auto own = GetEventRouting("")->RegisterHandler(
      nullptr, base + ".b.*", nullptr, [&](const std::string&, const DataHolderPtr&, const RoutingParameters&) {
        ++handled;
      },
      "own handler");
  tool->kill(SIGKILL);
  tool->wait();
  EXPECT_NO_THROW(Broadcast(base + ".b.after"));  // a copy that fails in between is dropped
  ASSERT_TRUE(WaitForToolDisconnect());
  ASSERT_TRUE(WaitForInactive("event", ""));  // the monitor's own handler of the disconnection
  EXPECT_FALSE(module->EventMonitor().IsHooked(""));
  EXPECT_NO_THROW(Broadcast(base + ".b.later"));
  EXPECT_EQ(handled.load(), 2);
  tool.reset();
}

TEST_F(MonitoringTool, RequestRecordCarriesPhaseAndException) {
  const std::string base = kvn::to_narrow(UniqueName(L"r"));
  auto thrower = RegisterRequestHandler(
      base + ".throws", 0,
      [](const std::string&, const DataHolderPtr&, MutableDataHolderPtr&, MutableDataHolderPtr&,
         const RoutingParameters&) -> bool { throw kvn::exceptions::error(7, "local handler failed"); },
      "thrower");
  ASSERT_EQ(Command("start-requests " + base + ".* tool.requests"),
            "done debug.event_routing.rpc.monitor.start.request.3 1");
  MutableDataHolderPtr output, error;
  EXPECT_THROW(RouteRequest(base + ".throws", nullptr, output, error, RoutingParameters()), kvn::exceptions::error);
  auto copy = Next("copy");
  ASSERT_TRUE(copy.has_value());
  Json::Value envelope;
  ASSERT_TRUE(Json::Reader().parse(copy->substr(copy->find(' ', 5) + 1), envelope));
  const Json::Value& record = envelope["data"][0];
  const Json::Value& exception = record["exception"];
  EXPECT_EQ(exception["message"].asString(), "local handler failed");
  EXPECT_EQ(exception["exceptionType"].asString(), "class kvn::exceptions::error");
  EXPECT_TRUE(exception["code"].isIntegral() && exception["code"].asInt64() == 7) << Compact(exception);
  // The handler threw while the request handlers were asked in the regular pass.
  EXPECT_EQ(Compact(record["handlingInfo"]["phase"]), R"({"name":"allHandlers","value":2})") << Compact(record);
}

TEST_F(MonitoringTool, RedirectionTakesRequestsUntilClearedOrDisconnected) {
  const std::string base = kvn::to_narrow(UniqueName(L"a"));
  std::atomic<int> localCalls{0};
  auto local = RegisterRequestHandler(base + ".b.c", 0,
                                      [&](const std::string&, const DataHolderPtr&, MutableDataHolderPtr& out,
                                          MutableDataHolderPtr&, const RoutingParameters&) {
                                        ++localCalls;
                                        *ser::MakeDataValue<std::string>(out) = "local";
                                        return true;
                                      },
                                      "local");
  auto route = [&] {
    MutableDataHolderPtr output, error;
    EXPECT_TRUE(RouteRequest(base + ".b.c", nullptr, output, error, RoutingParameters()));
    const auto* text = ser::DataValuePtr<std::string>(output);
    return text != nullptr ? *text : std::string("no answer");
  };
  ASSERT_EQ(Command("redirect " + base + ".b.* x."), "done debug.event_routing.redirect_request 1 1");
  EXPECT_EQ(route(), "tool");
  EXPECT_EQ(localCalls.load(), 0);
  auto redirected = Next("redirected");
  ASSERT_TRUE(redirected.has_value());
  EXPECT_EQ(*redirected, "redirected x." + base + ".b.c");
  // The tool declines: the local handler answers.
  ASSERT_EQ(Command("answer 0"), "done answer");
  EXPECT_EQ(route(), "local");
  EXPECT_EQ(localCalls.load(), 1);
  ASSERT_TRUE(Next("redirected").has_value());
  ASSERT_EQ(Command("answer 1"), "done answer");

  // A clear from another peer ends it.
  std::optional<child_process> other;
  ASSERT_TRUE(StartAnnouncedChild(other, "monitoring_tool",
                                  {kvn::platform::to_utf8(UniqueName(L"other-tool")),
                                   kvn::platform::to_utf8(monitoredName)},
                                  "ready", 60s, Announcement::first_line));
  other->write_line("clear " + base + ".b.*");
  EXPECT_EQ(other->read_line(60s).value_or("none"), "done debug.event_routing.clear_request_redirection 1");
  other->write_line("quit");
  other->wait_for(60s);
  EXPECT_EQ(route(), "local");
  EXPECT_EQ(localCalls.load(), 2);

  // The registering tool's own clear, then its disconnection, end it too.
  ASSERT_EQ(Command("redirect " + base + ".b.* x."), "done debug.event_routing.redirect_request 1 1");
  EXPECT_EQ(route(), "tool");
  ASSERT_EQ(Command("clear " + base + ".b.*"), "done debug.event_routing.clear_request_redirection 1");
  EXPECT_EQ(route(), "local");
  ASSERT_EQ(Command("redirect " + base + ".b.* x."), "done debug.event_routing.redirect_request 1 1");
  auto module = impl::GetModuleObject();
  EXPECT_EQ(module->RequestRedirection().Redirections().count(base + ".b.*"), 1u);
  tool->kill(SIGKILL);
  tool->wait();
  ASSERT_TRUE(WaitForToolDisconnect());
  ASSERT_TRUE(WaitForInactive("redirection", base + ".b.*"));
  EXPECT_EQ(module->RequestRedirection().Redirections().count(base + ".b.*"), 0u);
  EXPECT_EQ(route(), "local");
  tool.reset();
}

// A tool that stops reading holds up only its own channel's sender: the monitored
// process routes on, what the tool could not take is counted as dropped, and a tool
// that dies while stopped leaves one line in the log, not one per lost copy.
TEST_F(MonitoringTool, StoppedToolNeitherStallsTheRoutingNorFloodsTheLog) {
  auto logger = kvn::log::GetLogger();
  ASSERT_NE(logger, nullptr);
  KeepLogRecords(*logger);
  const std::string base = kvn::to_narrow(UniqueName(L"stall"));
  const std::string copyPath = "tool." + base;
  ASSERT_EQ(Command("start-events - " + base + ".* " + copyPath),
            "done debug.event_routing.rpc.monitor.start.channel_event.2 1");
  impl::MonitoringChannels& channels = impl::GetModuleObject()->EventMonitor().Channels();
  std::size_t routed = 0;
  std::size_t received = 0;
  std::chrono::steady_clock::duration longest{};
  // Routes one event of 100 bytes; the longest routing is kept.
  auto route = [&] {
    MutableDataHolderPtr data;
    *ser::MakeDataValue<std::string>(data) = std::string(100, 'x');
    RoutingParameters params;
    SetRoutingParameter(params, "synchronous", std::int64_t{0xFFFFFFFF});
    const auto start = std::chrono::steady_clock::now();
    GetEventRouting("")->BroadcastEvent(base + ".e" + std::to_string(routed++), data, params, nullptr);
    longest = std::max(longest, std::chrono::steady_clock::now() - start);
  };
  // The first copy makes the secure context to the tool while it still answers.
  route();
  ASSERT_TRUE(Next("copy").has_value());
  ++received;

  // (a) Stopped: well more events than a channel's queue holds (and than a socket
  // buffer of the tool's connection takes).
  tool->kill(SIGSTOP);
  for (std::size_t i = 0; i < impl::monitoring_copy_queue_bound + 100; ++i) route();
  EXPECT_LT(longest, 2s);
  const std::uint64_t dropped = channels.DroppedCopies("", copyPath);
  EXPECT_GT(dropped, 0u);
  tool->kill(SIGCONT);
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (received + dropped < routed && std::chrono::steady_clock::now() < end) {
    if (!Next("copy", std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())))
      break;
    ++received;
  }
  EXPECT_EQ(received + channels.DroppedCopies("", copyPath), routed) << received << " received, " << dropped
                                                                      << " dropped while stopped";

  // (b) Stopped again, then killed.
  const std::size_t skip = logger->GetRecentRecords().size();
  tool->kill(SIGSTOP);
  longest = {};
  for (int i = 0; i < 50; ++i) route();
  EXPECT_LT(longest, 2s);
  tool->kill(SIGKILL);
  tool->wait();
  ASSERT_TRUE(WaitForToolDisconnect());
  ASSERT_TRUE(WaitForInactive("copies", copyPath));  // the channel's sender is done
  std::vector<std::wstring> lines;
  const auto rows = logger->GetRecentRecords();
  for (std::size_t i = skip; i < rows.size(); ++i) {
    std::wstring line;
    for (const std::wstring& column : rows[i]) line += column + L" ";
    if (line.find(kvn::to_wide(copyPath)) != std::wstring::npos) lines.push_back(line);
  }
  EXPECT_LE(lines.size(), 1u);
  for (const std::wstring& line : lines)
    EXPECT_NE(line.find(L"are being dropped"), std::wstring::npos) << kvn::to_narrow(line);
  tool.reset();
}

// A copy the tool had taken in full when it stopped is delivered when it resumes,
// however long it was stopped (here longer than any limit on the copy's way): it is
// counted as received, never also as dropped, and the channel sends nothing after it
// before its outcome is known, so the copies still arrive in routed order.
TEST_F(MonitoringTool, ACopyThatOutlivesAStoppedToolIsReceivedNotDropped) {
  const std::string base = kvn::to_narrow(UniqueName(L"late"));
  const std::string copyPath = "tool." + base;
  ASSERT_EQ(Command("start-events - " + base + ".* " + copyPath),
            "done debug.event_routing.rpc.monitor.start.channel_event.2 1");
  impl::MonitoringChannels& channels = impl::GetModuleObject()->EventMonitor().Channels();
  const std::string eventPrefix = base + ".e";
  // The routed index of a copy line (its record's path), -1 for another line.
  auto indexOf = [&](const std::string& line) {
    const auto at = line.find(eventPrefix);
    if (at == std::string::npos) return -1;
    return std::atoi(line.c_str() + at + eventPrefix.size());
  };
  int routed = 0;
  // The first copy makes the secure context to the tool while it still answers.
  Broadcast(eventPrefix + std::to_string(routed++));
  auto first = Next("copy");
  ASSERT_TRUE(first.has_value());
  std::vector<int> received{indexOf(*first)};

  tool->kill(SIGSTOP);
  for (int i = 0; i < 200; ++i) Broadcast(eventPrefix + std::to_string(routed++));
  std::this_thread::sleep_for(35s);  // the stop itself, longer than a copy's limit of 30 s
  tool->kill(SIGCONT);

  // Copies are delivered in order: once the copy of an event routed after the others
  // arrived, every earlier copy that is going to arrive has.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (received.size() + channels.DroppedCopies("", copyPath) < static_cast<std::size_t>(routed)) {
    auto copy = Next("copy", std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    if (!copy) break;
    received.push_back(indexOf(*copy));
  }
  Broadcast(base + ".last");
  for (;;) {
    auto copy = Next("copy", std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    ASSERT_TRUE(copy.has_value()) << "the copy of the last event did not come";
    if (copy->find(base + ".last") != std::string::npos) break;
    received.push_back(indexOf(*copy));
  }
  const std::uint64_t dropped = channels.DroppedCopies("", copyPath);
  EXPECT_EQ(received.size() + dropped, static_cast<std::size_t>(routed))
      << received.size() << " received, " << dropped << " dropped";
  EXPECT_TRUE(std::is_sorted(received.begin(), received.end()) &&
              std::adjacent_find(received.begin(), received.end()) == received.end())
      << "copies out of routed order: " << ::testing::PrintToString(received);
  EXPECT_EQ(std::count(received.begin(), received.end(), -1), 0);
}

}  // namespace
}  // namespace kvn::event_routing::rpc
