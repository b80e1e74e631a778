// A program whose peers are stopped (a monitoring tool that opened a channel, peers
// it sent events to) still ends when its main returns: the disconnects of its secure
// contexts have a bound of their own, shared by every peer at the module's close.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "framework/core/text_conversion.h"
#include "framework/event_routing/module.h"
#include "framework/event_routing/rpc/tests/rpc_test_support.h"
#include "framework/serialization/data_access.h"
#include "testing/child_process.h"
#include "testing/proc_status.h"

namespace kvn::event_routing::rpc {
namespace {

using kvn::testing::child_process;
using testing::Announcement;
using testing::LineStartingWith;
using testing::StartAnnouncedChild;
using testing::UniqueName;
using namespace std::chrono_literals;

// The program (argv: its endpoint name): "send <peer>" sends one event to the peer
// and answers "sent"; "route <path>" routes one event in the program from its main
// thread (a monitoring channel copies it to its tool) and answers "routed"; "exit
// <code>" returns the code from main, with the module and its endpoint still holding
// their secure contexts.
KVN_TEST_CHILD(exiting_program) {
  std::shared_ptr<IRpcEndpoint> endpoint;
  try {
    endpoint = testing::CreateTestEndpoint({kvn::to_wide(argv[1])});
    endpoint->AddAcceptedEventMask("*");
    endpoint->AddAcceptedRequestOrSnoowballMask("*");
  } catch (const std::exception& e) {
    kvn::testing::child_say(std::string("failed ") + e.what());
    return 1;
  }
  kvn::testing::child_say("ready");
  while (auto line = kvn::testing::child_hear()) {
    if (line->rfind("send ", 0) == 0) {
      RoutingParameters params;
      SetRoutingParameter(params, "synchronous", std::int64_t{0xFFFFFFFF});
      endpoint->BroadcastEvent({kvn::to_wide(line->substr(5))}, 0, "test.last",
                               kvn::serialization::CreateWStringData(L"x"), params);
      kvn::testing::child_say("sent");
    } else if (line->rfind("route ", 0) == 0) {
      RoutingParameters params;
      SetRoutingParameter(params, "synchronous", std::int64_t{0xFFFFFFFF});
      GetEventRouting("")->BroadcastEvent(line->substr(6), kvn::serialization::CreateWStringData(L"x"), params,
                                          nullptr);
      kvn::testing::child_say("routed");
    } else if (line->rfind("exit ", 0) == 0) {
      return std::stoi(line->substr(5));
    }
  }
  return 1;
}

struct StoppedPeers {
  const char* name;
  int tools;  // monitoring tools that opened a channel to the program
  int peers;  // peers that got one event from the program
};
void PrintTo(const StoppedPeers& setup, std::ostream* out) { *out << setup.name; }

class ProgramExit : public ::testing::TestWithParam<StoppedPeers> {
 protected:
  void TearDown() override {
    for (auto& child : stopped) {
      child.kill(SIGCONT);
      child.kill(SIGKILL);
      child.wait_for(60s);
    }
  }
  std::vector<child_process> stopped;
};

// The bound of the test (30 s) lies well below what one stopped peer held before (the
// runtime's call limit, 300 s, for each of three disconnects), and below what eight
// stopped peers would take with a bound per peer rather than one for the whole close.
TEST_P(ProgramExit, EndsWithItsExitCodeWhileItsPeersAreStopped) {
  const StoppedPeers& setup = GetParam();
  const std::wstring programName = UniqueName(L"program");
  std::optional<child_process> program;
  ASSERT_TRUE(StartAnnouncedChild(program, "exiting_program", {kvn::to_narrow(programName)}, "ready", 60s,
                                  Announcement::first_line));
  for (int i = 0; i < setup.tools; ++i) {
    std::optional<child_process> tool;
    ASSERT_TRUE(StartAnnouncedChild(tool, "monitoring_tool",
                                    {kvn::to_narrow(UniqueName(L"tool")), kvn::to_narrow(programName)}, "ready", 60s,
                                    Announcement::first_line));
    // Opening the channel makes the program connect to the tool at once.
    tool->write_line("start-events - " + kvn::to_narrow(UniqueName(L"watched")) + ".* tool.copy");
    EXPECT_EQ(LineStartingWith(*tool, "done ", 60s), "done debug.event_routing.rpc.monitor.start.channel_event.2 1");
    stopped.push_back(std::move(*tool));
  }
  for (int i = 0; i < setup.peers; ++i) {
    const std::wstring peerName = UniqueName(L"peer");
    std::optional<child_process> peer;
    ASSERT_TRUE(StartAnnouncedChild(peer, "message_peer", {kvn::to_narrow(peerName), "1"}, "ready", 60s,
                                    Announcement::first_line));
    program->write_line("send " + kvn::to_narrow(peerName));
    EXPECT_EQ(LineStartingWith(*program, "sent", 60s), "sent");
    EXPECT_EQ(LineStartingWith(*peer, "event test.last", 60s).substr(0, 17), "event test.last x");
    stopped.push_back(std::move(*peer));
  }
  for (auto& child : stopped) child.kill(SIGSTOP);

  const auto start = std::chrono::steady_clock::now();
  program->write_line("exit 7");
  const std::optional<int> code = program->wait_for(30s);
  EXPECT_EQ(code, std::optional<int>(7))
      << "the program did not end within "
      << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count() << " s";
}

INSTANTIATE_TEST_SUITE_P(Peers, ProgramExit,
                         ::testing::Values(StoppedPeers{"AToolThatOpenedAChannel", 1, 0},
                                           StoppedPeers{"APeerThatGotOneEvent", 0, 1},
                                           StoppedPeers{"EightPeersAndATool", 1, 8}),
                         [](const ::testing::TestParamInfo<StoppedPeers>& info) { return info.param.name; });

// The main thread routed a monitored event, and the copy of a second one is still on
// its way to the stopped tool when main returns: the module's close at exit cancels
// that copy and reports it to the monitors on the main thread, after the thread's
// own thread-local objects are gone. The program still ends with its exit code, and
// a sanitizer report (the build's sanitizers end the program with another code)
// fails the test. Three rounds: a fault at exit need not show on every run.
TEST(ProgramExitWithPendingCopy, EndsCleanlyAfterTheMainThreadRoutedMonitoredEvents) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::wstring programName = UniqueName(L"program");
    const std::string watched = kvn::to_narrow(UniqueName(L"watched"));
    std::optional<child_process> program;
    ASSERT_TRUE(StartAnnouncedChild(program, "exiting_program", {kvn::to_narrow(programName)}, "ready", 60s,
                                    Announcement::first_line));
    std::optional<child_process> tool;
    ASSERT_TRUE(StartAnnouncedChild(tool, "monitoring_tool",
                                    {kvn::to_narrow(UniqueName(L"tool")), kvn::to_narrow(programName)}, "ready", 60s,
                                    Announcement::first_line));
    tool->write_line("start-events - " + watched + ".* tool.copy");
    ASSERT_EQ(LineStartingWith(*tool, "done ", 60s), "done debug.event_routing.rpc.monitor.start.channel_event.2 1");

    program->write_line("route " + watched + ".first");
    ASSERT_EQ(LineStartingWith(*program, "routed", 60s), "routed");
    ASSERT_NE(LineStartingWith(*tool, "copy tool.copy ", 60s).find(watched + ".first"), std::string::npos);

    ASSERT_TRUE(kvn::testing::stop_child(tool->pid()));
    program->write_line("route " + watched + ".second");
    ASSERT_EQ(LineStartingWith(*program, "routed", 60s), "routed");

    program->write_line("exit 0");
    EXPECT_EQ(program->wait_for(60s), std::optional<int>(0));
    tool->kill(SIGCONT);
    tool->kill(SIGKILL);
    tool->wait_for(60s);
  }
}

}  // namespace
}  // namespace kvn::event_routing::rpc
