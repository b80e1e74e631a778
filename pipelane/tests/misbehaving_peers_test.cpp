// Peers in other processes that don't keep to the protocol: a client that never answers,
// one that sends half a header, a process that serves another session's client pipe, and
// the messages that must never leave half a frame on the wire.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "pipelane/impl/pipe_client.h"
#include "pipelane/pipelane.h"
#include "pipelane/tests/log_reader.h"
#include "pipelane/tests/py_peer.h"
#include "pipelane/tests/recorder.h"
#include "platform/base/utf16.h"
#include "platform/pipes/session.h"
#include "testing/child_process.h"

namespace pipelane {
namespace {

using namespace std::chrono_literals;
using testing::PyPeer;
using testing::Recorder;

constexpr const wchar_t* kTray = L"\\\\.\\pipe\\PeerTray";
constexpr const wchar_t* kFree = L"\\\\.\\pipe\\PeerFree";

std::string ClientName(const wchar_t* server, DWORD session) {
  return kvn::platform::to_utf8(ClientPipeName(server, session));
}

using testing::Message;

DWORD OwnSession() {
  DWORD session = 0;
  ProcessIdToSessionId(static_cast<DWORD>(getpid()), &session);
  return session;
}

TEST(MisbehavingPeers, AClientThatNeverAnswersHoldsTheSendOnlyUpToItsLimit) {
  void* tray = StartTrayServer(kTray, nullptr, nullptr);
  ASSERT_NE(tray, nullptr);
  PIPE_MSG question = Message(31, 1, "q");
  PIPE_MSG note = Message(32, 0, "n");
  PIPE_MSG reply{};
  std::future<bool> asked;
  {
    PyPeer peer("5", {"serve", ClientName(kTray, 5), "silent"});
    ASSERT_EQ(peer.ReadLine(), "serving");
    asked = std::async(std::launch::async, [&] { return SendMsgToTrayClient(tray, 5, &question, &reply); });
    EXPECT_EQ(peer.ReadLine(), "frame type=31 wantsReply=1 data=q");
    ASSERT_EQ(asked.wait_for(20s), std::future_status::ready) << "the send waits for the answer for ever";
    EXPECT_FALSE(asked.get());
    const BYTE* kept = reply.data;
    EXPECT_EQ(kept, nullptr);
    // The silent client was dropped: the next message goes over a fresh connection.
    EXPECT_TRUE(SendMsgToTrayClient(tray, 5, &note, nullptr));
    EXPECT_EQ(peer.ReadLine(), "frame type=32 wantsReply=0 data=n");
  }
  FreePipeData(question.data);
  FreePipeData(note.data);
  EXPECT_TRUE(StopServer(tray));
}

TEST(MisbehavingPeers, StopEndsASendThatWaitsForAnAnswer) {
  void* free = StartFreeServer(kFree, nullptr, nullptr);
  ASSERT_NE(free, nullptr);
  PIPE_MSG question = Message(33, 1, "anyone");
  PIPE_MSG reply{};
  std::future<bool> asked;
  std::future<bool> stopped;
  {
    PyPeer peer("4", {"serve", ClientName(kFree, 7), "silent"});
    ASSERT_EQ(peer.ReadLine(), "serving");
    asked = std::async(std::launch::async, [&] { return SendMsgToFreeClient(free, 7, &question, &reply); });
    ASSERT_EQ(peer.ReadLine(), "frame type=33 wantsReply=1 data=anyone");
    // The send now reads under the server's critical section; the free server's limit is 10 s.
    stopped = std::async(std::launch::async, [&] { return StopServer(free); });
    ASSERT_EQ(stopped.wait_for(7s), std::future_status::ready) << "Stop waited for the silent client";
    EXPECT_TRUE(stopped.get());
    ASSERT_EQ(asked.wait_for(7s), std::future_status::ready);
    EXPECT_FALSE(asked.get());
  }
  FreePipeData(question.data);
}

TEST(MisbehavingPeers, APeerThatSendsHalfAHeaderIsDroppedAndOthersAreServed) {
  Recorder calls;
  void* free = StartFreeServer(kFree, &calls, &Recorder::Callback);
  ASSERT_NE(free, nullptr);
  void* client = StartFreeClient(OwnSession(), nullptr, nullptr, kFree);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(calls.WaitForCount(1));  // its registration
  PyPeer half("0", {"half", kvn::platform::to_utf8(kFree)});
  ASSERT_EQ(half.ReadLine(), "sent");
  // The listener gives the half header its frame limit (10 s), then serves the next client.
  PIPE_MSG after = Message(34, 0, "after half");
  bool sent = false;
  const auto give_up = std::chrono::steady_clock::now() + 40s;
  while (!sent && std::chrono::steady_clock::now() < give_up) sent = SendMsgToServer(client, &after, nullptr);
  EXPECT_TRUE(sent) << "the half header holds the listener";
  ASSERT_TRUE(calls.WaitForCount(2));
  EXPECT_EQ(calls.Messages()[1].data, "after half");
  FreePipeData(after.data);
  half.Finish();
  EXPECT_TRUE(StopClient(client));
  EXPECT_TRUE(StopServer(free));
}

TEST(MisbehavingPeers, TheTrayServerSendsOnlyToAPipeServedFromTheTargetSession) {
  KVN_TEST_IN_OWN_PROCESS();  // the process-wide log, brand block or library state it checks
  void* tray = StartTrayServer(kTray, nullptr, nullptr);
  ASSERT_NE(tray, nullptr);
  PIPE_MSG message = Message(35, 0, "for 5");
  {
    // A process of session 3 serves the pipe of session 5's client.
    PyPeer squatter("3", {"serve", ClientName(kTray, 5), "answer"});
    ASSERT_EQ(squatter.ReadLine(), "serving");
    EXPECT_FALSE(SendMsgToTrayClient(tray, 5, &message, nullptr));
    const std::string log = testing::ReadLog();
    EXPECT_NE(log.find("Refused the peer pipe of session 5: it is served by process " +
                       std::to_string(squatter.Pid())),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Unable to locate the peer pipe (sessionid = 5)"), std::string::npos);
  }
  // The same pipe served from session 5 gets the message.
  PyPeer owner("5", {"serve", ClientName(kTray, 5), "answer"});
  ASSERT_EQ(owner.ReadLine(), "serving");
  EXPECT_TRUE(SendMsgToTrayClient(tray, 5, &message, nullptr));
  EXPECT_EQ(owner.ReadLine(), "frame type=35 wantsReply=0 data=for 5");
  FreePipeData(message.data);
  EXPECT_TRUE(StopServer(tray));
}

// A process of the same account holds the tray client's one pipe instance without a word:
// the client lets go of a connection that does not come from the process serving its
// server's pipe, so the server still reaches the session.
TEST(MisbehavingPeers, AMutePeerOnTheClientPipeDoesNotCutTheSessionOff) {
  KVN_TEST_IN_OWN_PROCESS();  // the refusal is read from the process-wide log
  Recorder calls;
  void* client = StartTrayClient(&calls, &Recorder::Callback, kTray);  // no server yet
  ASSERT_NE(client, nullptr);
  PyPeer mute(std::to_string(OwnSession()), {"mute", ClientName(kTray, OwnSession())});
  ASSERT_EQ(mute.ReadLine(), "connected");
  EXPECT_EQ(mute.ReadLine(), "closed");
  void* tray = StartTrayServer(kTray, nullptr, nullptr);
  ASSERT_NE(tray, nullptr);
  PIPE_MSG message = Message(36, 0, "reached");
  bool sent = false;
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!sent && std::chrono::steady_clock::now() < give_up) sent = SendMsgToTrayClient(tray, OwnSession(), &message, nullptr);
  EXPECT_TRUE(sent) << "the mute peer holds the client's pipe";
  ASSERT_TRUE(calls.WaitForCount(1));
  EXPECT_EQ(calls.Messages()[0].data, "reached");
  const std::string log = testing::ReadLog();
  EXPECT_NE(log.find("Refused a connection to the client pipe from process " + std::to_string(mute.Pid())),
            std::string::npos)
      << log;
  FreePipeData(message.data);
  EXPECT_TRUE(StopServer(tray));
  EXPECT_TRUE(StopClient(client));
}

// A free client in session 3 with value 8 that answers when asked (pipe_servers_test's child).
kvn::testing::child_process StartFreeClientChild(const std::wstring& server, const char* value) {
  setenv("KVN_SESSION_ID", "3", 1);
  auto child = kvn::testing::child_process::start("pipelane_client", {kvn::platform::to_utf8(server), "free", value});
  unsetenv("KVN_SESSION_ID");
  EXPECT_EQ(child.read_line(), "started");
  return child;
}

TEST(MisbehavingPeers, AnAnswerNobodyKeepsIsNotTakenForTheNextOne) {
  Recorder calls;
  void* free = StartFreeServer(kFree, &calls, &Recorder::Callback);
  ASSERT_NE(free, nullptr);
  auto child = StartFreeClientChild(kFree, "8");
  ASSERT_TRUE(calls.WaitForCount(1));  // the server has connected to the client on its registration
  PIPE_MSG first = Message(36, 1, "first");
  PIPE_MSG second = Message(37, 1, "second");
  PIPE_MSG reply{};
  EXPECT_TRUE(SendMsgToFreeClient(free, 8, &first, nullptr));  // answered, no record to take it
  EXPECT_EQ(child.read_line(), "got 36 first");
  EXPECT_TRUE(SendMsgToFreeClient(free, 8, &second, &reply));
  EXPECT_EQ(child.read_line(), "got 37 second");
  EXPECT_EQ(testing::DataOf(reply), "re:second");
  FreePipeData(reply.data);
  FreePipeData(first.data);
  FreePipeData(second.data);
  child.write_line("quit");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(StopServer(free));
}

TEST(MisbehavingPeers, AMessageWithoutItsDataNeverReachesTheWire) {
  PIPE_MSG missing{};
  missing.type = 70;
  missing.dataLength = 5;  // and no data block
  PIPE_MSG good = Message(71, 0, "ok");

  // Server to client.
  void* free = StartFreeServer(kFree, nullptr, nullptr);
  ASSERT_NE(free, nullptr);
  {
    PyPeer client("4", {"serve", ClientName(kFree, 7), "answer"});
    ASSERT_EQ(client.ReadLine(), "serving");
    EXPECT_FALSE(SendMsgToFreeClient(free, 7, &missing, nullptr));
    EXPECT_TRUE(SendMsgToFreeClient(free, 7, &good, nullptr));
    EXPECT_EQ(client.ReadLine(), "frame type=71 wantsReply=0 data=ok");
  }
  EXPECT_TRUE(StopServer(free));

  // Client to server.
  PyPeer server("4", {"serve", kvn::platform::to_utf8(kFree), "answer"});
  ASSERT_EQ(server.ReadLine(), "serving");
  void* client = StartFreeClient(OwnSession(), nullptr, nullptr, kFree);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(server.ReadLine().rfind("frame type=0 wantsReply=0 data=", 0), 0u);  // the registration
  EXPECT_FALSE(SendMsgToServer(client, &missing, nullptr));
  EXPECT_TRUE(SendMsgToServer(client, &good, nullptr));
  EXPECT_EQ(server.ReadLine(), "frame type=71 wantsReply=0 data=ok");
  EXPECT_TRUE(StopClient(client));
  FreePipeData(good.data);
}

}  // namespace
}  // namespace pipelane
