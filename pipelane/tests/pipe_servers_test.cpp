// Servers and clients in this process and in child processes of other sessions.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "pipelane/impl/pipe_client.h"
#include "pipelane/impl/pipe_server.h"
#include "pipelane/pipelane.h"
#include "pipelane/tests/log_reader.h"
#include "pipelane/tests/py_peer.h"
#include "pipelane/tests/recorder.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/files/io_object.h"
#include "platform/pipes/named_pipe.h"
#include "platform/pipes/session.h"
#include "platform/base/utf16.h"
#include "testing/child_process.h"

namespace pipelane {
namespace {

using kvn::testing::child_process;
using testing::Recorder;

constexpr const wchar_t* kTray = L"\\\\.\\pipe\\TrayTest";
constexpr const wchar_t* kFree = L"\\\\.\\pipe\\FreeTest";

DWORD OwnSession() {
  DWORD session = 0;
  ProcessIdToSessionId(static_cast<DWORD>(getpid()), &session);
  return session;
}

using testing::Message;

// A client in its own process: argv[1] the server name, argv[2] "tray", or "free" and
// argv[3] the session value; argv[4] "always" answers every message, "never" none, "hold"
// answers a question only once told "release". Says "started", then "got <type> <data>" per
// message; "quit" stops it.
KVN_TEST_CHILD(pipelane_client) {
  const std::wstring server = kvn::platform::from_utf8(argv[1]);
  const std::string mode = argc > 4 ? argv[4] : "";
  Recorder recorder(mode == "always"  ? Recorder::Answer::always
                    : mode == "never" ? Recorder::Answer::never
                                      : Recorder::Answer::when_asked);
  std::mutex holding;
  std::condition_variable releasing;
  bool released = false;
  recorder.before_answer = [&](const PIPE_MSG& message) {
    kvn::testing::child_say("got " + std::to_string(message.type) + " " + testing::DataOf(message));
    if (mode != "hold" || message.wantsReply != 1) return;
    std::unique_lock lock(holding);
    releasing.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    released = false;
  };
  void* client = std::string(argv[2]) == "tray"
                     ? StartTrayClient(&recorder, &Recorder::Callback, server.c_str())
                     : StartFreeClient(static_cast<std::uint32_t>(std::stoul(argv[3])), &recorder,
                                       &Recorder::Callback, server.c_str());
  if (client == nullptr) return 1;
  kvn::testing::child_say("started");
  while (auto line = kvn::testing::child_hear()) {
    if (*line == "quit") break;
    if (*line == "release") {
      std::lock_guard lock(holding);
      released = true;
      releasing.notify_all();
    }
  }
  return StopClient(client) ? 0 : 2;
}

child_process StartClientInSession(const char* session, std::vector<std::string> args) {
  setenv("KVN_SESSION_ID", session, 1);
  auto child = child_process::start("pipelane_client", args);
  unsetenv("KVN_SESSION_ID");
  EXPECT_EQ(child.read_line(), "started");
  return child;
}

void Quit(child_process& child) {
  child.write_line("quit");
  EXPECT_EQ(child.wait(), 0);
}

// A tray server in its own process: argv[1] the server name, argv[2] the session it sends
// to. Says "started"; "send" sends a message and says "sent" or "failed"; "quit" stops it.
KVN_TEST_CHILD(pipelane_tray_server) {
  const std::wstring name = kvn::platform::from_utf8(argv[1]);
  const auto session = static_cast<std::uint32_t>(std::stoul(argv[2]));
  void* tray = StartTrayServer(name.c_str(), nullptr, nullptr);
  if (tray == nullptr) return 1;
  kvn::testing::child_say("started");
  while (auto line = kvn::testing::child_hear()) {
    if (*line == "quit") break;
    PIPE_MSG message = Message(37, 0, "from the new server");
    kvn::testing::child_say(SendMsgToTrayClient(tray, session, &message, nullptr) ? "sent" : "failed");
    FreePipeData(message.data);
  }
  return StopServer(tray) ? 0 : 2;
}

// The client takes connections only from the process that serves the server pipe at that
// moment: after a restart that is another process, and the client, still running, lets it in.
TEST(PipeServers, AClientAcceptsAServerRestartedInAnotherProcess) {
  Recorder calls;
  void* client = StartTrayClient(&calls, &Recorder::Callback, kTray);
  ASSERT_NE(client, nullptr);
  void* tray = StartTrayServer(kTray, nullptr, nullptr);
  ASSERT_NE(tray, nullptr);
  PIPE_MSG first = Message(36, 0, "from the first server");
  EXPECT_TRUE(SendMsgToTrayClient(tray, OwnSession(), &first, nullptr));
  ASSERT_TRUE(calls.WaitForCount(1));
  FreePipeData(first.data);
  EXPECT_TRUE(StopServer(tray));

  auto restarted = child_process::start("pipelane_tray_server", {kvn::platform::to_utf8(kTray), std::to_string(OwnSession())});
  ASSERT_EQ(restarted.read_line(), "started");
  restarted.write_line("send");
  EXPECT_EQ(restarted.read_line(), "sent");
  ASSERT_TRUE(calls.WaitForCount(2));
  EXPECT_EQ(calls.Messages()[1].data, "from the new server");
  restarted.write_line("quit");
  EXPECT_EQ(restarted.wait(), 0);
  EXPECT_TRUE(StopClient(client));
}

TEST(PipeServers, RegistrationReachesOnlyTheFreeServersCallback) {
  Recorder trayCalls;
  Recorder freeCalls;
  void* tray = StartTrayServer(kTray, &trayCalls, &Recorder::Callback);
  void* free = StartFreeServer(kFree, &freeCalls, &Recorder::Callback);
  ASSERT_NE(tray, nullptr);
  ASSERT_NE(free, nullptr);
  Recorder trayClientCalls;
  Recorder freeClientCalls;
  const DWORD own = OwnSession();
  void* trayClient = StartTrayClient(&trayClientCalls, &Recorder::Callback, kTray);
  void* freeClient = StartFreeClient(own, &freeClientCalls, &Recorder::Callback, kFree);
  ASSERT_NE(trayClient, nullptr);
  ASSERT_NE(freeClient, nullptr);
  // Connections are handled one after the other: once this message is seen, the register
  // before it was handled too.
  PIPE_MSG after = Message(21, 0, "after register");
  EXPECT_TRUE(SendMsgToServer(trayClient, &after, nullptr));
  ASSERT_TRUE(trayCalls.WaitForCount(1));
  EXPECT_EQ(trayCalls.Messages()[0].type, 21) << "the register did not reach the tray server's callback";
  FreePipeData(after.data);

  ASSERT_TRUE(freeCalls.WaitForCount(1));
  EXPECT_EQ(freeCalls.Messages()[0].type, 0);
  EXPECT_EQ(freeCalls.Messages()[0].data, std::string(reinterpret_cast<const char*>(&own), 4));
  // The tray server connected to its client on registration, without telling its callback.
  PIPE_MSG hello = Message(20, 0, "hello");
  EXPECT_TRUE(SendMsgToTrayClient(tray, own, &hello, nullptr));
  ASSERT_TRUE(trayClientCalls.WaitForCount(1));
  EXPECT_EQ(trayClientCalls.Messages()[0].sessionId, 0xFFFFFFFFu);
  // And the free server's messages carry its session value 0.
  EXPECT_TRUE(SendMsgToFreeClient(free, own, &hello, nullptr));
  EXPECT_TRUE(FlushMessagesToFreeClient(free, own));
  ASSERT_TRUE(freeClientCalls.WaitForCount(1));
  EXPECT_EQ(freeClientCalls.Messages()[0].sessionId, 0u);
  FreePipeData(hello.data);

  EXPECT_TRUE(StopClient(trayClient));
  EXPECT_TRUE(StopServer(free));  // tells the free client that the server goes away
  ASSERT_TRUE(freeClientCalls.WaitForCount(2));
  EXPECT_EQ(freeClientCalls.Messages()[1].type, 1);
  EXPECT_TRUE(StopClient(freeClient));
  EXPECT_TRUE(StopServer(tray));
}

TEST(PipeServers, FreeClientsRegisterWithTheValuesTheirCreatorsChose) {
  Recorder freeCalls;
  void* free = StartFreeServer(kFree, &freeCalls, &Recorder::Callback);
  ASSERT_NE(free, nullptr);
  auto as100 = StartClientInSession("3", {"\\\\.\\pipe\\FreeTest", "free", "100"});
  auto as101 = StartClientInSession("3", {"\\\\.\\pipe\\FreeTest", "free", "101"});
  ASSERT_TRUE(freeCalls.WaitForCount(2));
  std::set<std::string> registered;
  for (const auto& message : freeCalls.Messages()) {
    EXPECT_EQ(message.type, 0);
    registered.insert(message.data);
  }
  const std::uint32_t values[] = {100, 101};
  EXPECT_EQ(registered, (std::set<std::string>{std::string(reinterpret_cast<const char*>(&values[0]), 4),
                                               std::string(reinterpret_cast<const char*>(&values[1]), 4)}));

  // A process that does not serve the pipe it names is refused, even in a session of that number.
  for (const char* kind : {"0", "1"}) {
    testing::PyPeer intruder("100", {"register", "\\\\.\\pipe\\FreeTest", kind, "100"});
    ASSERT_EQ(intruder.ReadLine(), "sent");
    const std::string expected = std::string("Refused ") + (kind[0] == '0' ? "registration" : "unregistration") +
                                 " for session 100 from process " + std::to_string(intruder.Pid());
    EXPECT_TRUE(testing::LogShows(expected)) << expected << "\nThe log:\n" << testing::ReadLog();
  }
  EXPECT_EQ(freeCalls.Messages().size(), 2u) << "a refused registration reached the callback";
  // The client of 100 is still the server's.
  PIPE_MSG hello = Message(10, 0, "still");
  EXPECT_TRUE(SendMsgToFreeClient(free, 100, &hello, nullptr));
  EXPECT_EQ(as100.read_line(), "got 10 still");
  FreePipeData(hello.data);

  // The tray server takes a registration only from a process of that session.
  void* tray = StartTrayServer(kTray, nullptr, nullptr);
  ASSERT_NE(tray, nullptr);
  auto trayAs100 = StartClientInSession("3", {"\\\\.\\pipe\\TrayTest", "free", "100"});
  Recorder mine;
  void* trayClient = StartTrayClient(&mine, &Recorder::Callback, kTray);
  PIPE_MSG after = Message(11, 0, "after");
  EXPECT_TRUE(SendMsgToServer(trayClient, &after, nullptr));
  FreePipeData(after.data);
  EXPECT_NE(testing::ReadLog().find("Refused registration for session 100 from process " +
                                    std::to_string(trayAs100.pid())),
            std::string::npos);
  for (auto* child : {&as100, &as101, &trayAs100}) Quit(*child);
  EXPECT_TRUE(StopClient(trayClient));
  EXPECT_TRUE(StopServer(tray));
  EXPECT_TRUE(StopServer(free));
}

TEST(PipeServers, TrayServerFindsClientsOfOtherSessionsAndGetsTheirReplies) {
  auto child = StartClientInSession("3", {"\\\\.\\pipe\\TrayTest", "tray", "0", "always"});
  // Started after its client: the server finds the client itself.
  void* tray = StartTrayServer(kTray, nullptr, nullptr);
  ASSERT_NE(tray, nullptr);

  // A reply the server did not ask for is not sent, so the next answer is the right one.
  PIPE_MSG oneWay = Message(30, 0, "one-way");
  EXPECT_TRUE(SendMsgToTrayClient(tray, 3, &oneWay, nullptr));
  EXPECT_EQ(child.read_line(), "got 30 one-way");
  PIPE_MSG question = Message(31, 1, "two");
  PIPE_MSG reply{};
  EXPECT_TRUE(SendMsgToTrayClient(tray, 3, &question, &reply));
  EXPECT_EQ(testing::DataOf(reply), "re:two");
  EXPECT_EQ(reply.sessionId, 3u);
  FreePipeData(reply.data);

  // The console session stands for 0xFFFFFFFF.
  setenv("KVN_CONSOLE_SESSION_ID", "3", 1);
  PIPE_MSG console{};
  EXPECT_TRUE(SendMsgToTrayClient(tray, 0xFFFFFFFF, &question, &console));
  unsetenv("KVN_CONSOLE_SESSION_ID");
  EXPECT_EQ(child.read_line(), "got 31 two");
  EXPECT_EQ(child.read_line(), "got 31 two");
  EXPECT_EQ(testing::DataOf(console), "re:two");
  FreePipeData(console.data);
  FreePipeData(oneWay.data);
  FreePipeData(question.data);
  Quit(child);
  EXPECT_TRUE(StopServer(tray));
}

TEST(PipeServers, AQuestionTheClientLeavesUnansweredFailsInsteadOfHanging) {
  auto child = StartClientInSession("3", {"\\\\.\\pipe\\TrayTest", "tray", "0", "never"});
  void* tray = StartTrayServer(kTray, nullptr, nullptr);
  PIPE_MSG question = Message(32, 1, "anyone?");
  PIPE_MSG reply{};
  EXPECT_FALSE(SendMsgToTrayClient(tray, 3, &question, &reply));
  EXPECT_EQ(child.read_line(), "got 32 anyone?");
  // The client ended that connection; the next message takes a fresh one.
  PIPE_MSG note = Message(33, 0, "next");
  EXPECT_TRUE(SendMsgToTrayClient(tray, 3, &note, nullptr));
  EXPECT_EQ(child.read_line(), "got 33 next");
  FreePipeData(question.data);
  FreePipeData(note.data);
  Quit(child);
  EXPECT_TRUE(StopServer(tray));
}

TEST(PipeServers, ADeadClientIsReconnectedOnceThenTheSendFails) {
  KVN_TEST_IN_OWN_PROCESS();  // the process-wide log, brand block or library state it checks
  auto child = StartClientInSession("3", {"\\\\.\\pipe\\TrayTest", "tray"});
  void* tray = StartTrayServer(kTray, nullptr, nullptr);  // connects to the client at start
  ASSERT_NE(tray, nullptr);
  PIPE_MSG message = Message(40, 0, "x");
  EXPECT_TRUE(SendMsgToTrayClient(tray, 3, &message, nullptr));
  EXPECT_EQ(child.read_line(), "got 40 x");
  child.kill(SIGKILL);
  child.wait();
  EXPECT_FALSE(SendMsgToTrayClient(tray, 3, &message, nullptr));
  EXPECT_NE(testing::ReadLog().find("IPC > Failed to write to pipe (sessionid = 3)\n"), std::string::npos)
      << testing::ReadLog();
  // No console client: the session is printed as the caller gave it.
  setenv("KVN_CONSOLE_SESSION_ID", "9", 1);
  EXPECT_FALSE(SendMsgToTrayClient(tray, 0xFFFFFFFF, &message, nullptr));
  unsetenv("KVN_CONSOLE_SESSION_ID");
  EXPECT_NE(testing::ReadLog().find("IPC > Unable to locate the peer pipe (sessionid = -1)\n"), std::string::npos);
  FreePipeData(message.data);
  EXPECT_TRUE(StopServer(tray));
}

// The client dies while it holds a question: the server keeps its handle, so the next send
// finds it stale, reconnects once to nobody and reports the failed write.
TEST(PipeServers, AClientKilledWhileItHoldsAQuestionFailsTheNextWrite) {
  KVN_TEST_IN_OWN_PROCESS();  // the process-wide log, brand block or library state it checks
  auto child = StartClientInSession("3", {"\\\\.\\pipe\\TrayTest", "tray", "0", "hold"});
  void* tray = StartTrayServer(kTray, nullptr, nullptr);
  ASSERT_NE(tray, nullptr);
  PIPE_MSG question = Message(41, 1, "held");
  PIPE_MSG reply{};
  auto asked = std::async(std::launch::async, [&] { return SendMsgToTrayClient(tray, 3, &question, &reply); });
  EXPECT_EQ(child.read_line(), "got 41 held");
  child.kill(SIGKILL);
  child.wait();
  EXPECT_FALSE(asked.get());
  EXPECT_TRUE(reply.data == nullptr);
  PIPE_MSG note = Message(42, 0, "after");
  EXPECT_FALSE(SendMsgToTrayClient(tray, 3, &note, nullptr));
  const std::string log = testing::ReadLog();
  EXPECT_NE(log.find("IPC > Failed to write to pipe (sessionid = 3)\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Unable to locate the peer pipe"), std::string::npos) << log;
  FreePipeData(question.data);
  FreePipeData(note.data);
  EXPECT_TRUE(StopServer(tray));
}

// An answer that comes after the server's limit is not taken for the answer to the next
// question: the connection it arrives on was dropped.
TEST(PipeServers, ALateAnswerIsNotTakenForTheNextOne) {
  auto child = StartClientInSession("3", {"\\\\.\\pipe\\TrayTest", "tray", "0", "hold"});
  void* tray = StartTrayServer(kTray, nullptr, nullptr);
  ASSERT_NE(tray, nullptr);
  PIPE_MSG first = Message(43, 1, "first");
  PIPE_MSG second = Message(44, 1, "second");
  PIPE_MSG reply{};
  EXPECT_FALSE(SendMsgToTrayClient(tray, 3, &first, &reply));  // held past the 2000 ms limit
  EXPECT_EQ(child.read_line(), "got 43 first");
  child.write_line("release");  // now it answers the first question
  std::thread releaser([&] {
    // The second question is held too until the test has its line.
    EXPECT_EQ(child.read_line(), "got 44 second");
    child.write_line("release");
  });
  EXPECT_TRUE(SendMsgToTrayClient(tray, 3, &second, &reply));
  releaser.join();
  EXPECT_EQ(testing::DataOf(reply), "re:second");
  FreePipeData(reply.data);
  FreePipeData(first.data);
  FreePipeData(second.data);
  Quit(child);
  EXPECT_TRUE(StopServer(tray));
}

TEST(PipeServers, AllTrayClientsGetTheMessageAndTheLastAnswerStays) {
  void* tray = StartTrayServer(kTray, nullptr, nullptr);
  PIPE_MSG question = Message(50, 1, "all");
  PIPE_MSG reply{};
  EXPECT_TRUE(SendMsgToAllTrayClients(tray, question, &reply)) << "true also without any client";
  EXPECT_TRUE(reply.data == nullptr);
  EXPECT_TRUE(StopServer(tray));
  auto in3 = StartClientInSession("3", {"\\\\.\\pipe\\TrayTest", "tray"});
  auto in4 = StartClientInSession("4", {"\\\\.\\pipe\\TrayTest", "tray"});
  tray = StartTrayServer(kTray, nullptr, nullptr);  // finds both clients at start
  EXPECT_TRUE(SendMsgToAllTrayClients(tray, question, &reply));
  EXPECT_EQ(in3.read_line(), "got 50 all");
  EXPECT_EQ(in4.read_line(), "got 50 all");
  // Sessions are visited in ascending order; the earlier answer's block was freed.
  EXPECT_EQ(reply.sessionId, 4u);
  EXPECT_EQ(testing::DataOf(reply), "re:all");
  FreePipeData(reply.data);
  FreePipeData(question.data);
  Quit(in3);
  Quit(in4);
  StopServer(tray);
}

// Two clients that send at once: the server's one instance is free when both have waited
// for it, and the first takes it before the second opens (the hook holds the second there).
// The second finds it busy, waits for it again and is served.
struct OpenRace {
  std::mutex lock;
  std::condition_variable changed;
  bool secondWaited = false;
  bool firstInCallback = false;
  bool released = false;
  bool secondFoundBusy = false;

  static OpenRace& Instance() {
    static OpenRace race;
    return race;
  }
  void Reset() {
    std::lock_guard guard(lock);
    secondWaited = firstInCallback = released = secondFoundBusy = false;
  }
  void Set(bool OpenRace::*flag) {
    std::lock_guard guard(lock);
    this->*flag = true;
    changed.notify_all();
  }
  bool Get(bool OpenRace::*flag) {
    std::lock_guard guard(lock);
    return this->*flag;
  }
  bool WaitFor(bool OpenRace::*flag) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(60), [&] { return this->*flag; });
  }
};
thread_local bool t_heldAtOpen = false;

void HoldTheSecondAtOpen(ServerOpenStage stage) {
  if (!t_heldAtOpen) return;
  OpenRace& race = OpenRace::Instance();
  if (stage == ServerOpenStage::waited && !race.Get(&OpenRace::firstInCallback)) {
    race.Set(&OpenRace::secondWaited);
    race.WaitFor(&OpenRace::firstInCallback);
  } else if (stage == ServerOpenStage::busy) {
    race.Set(&OpenRace::secondFoundBusy);
    race.Set(&OpenRace::released);
  }
}

TEST(PipeServers, TwoClientsSendingAtOnceAreBothServed) {
  OpenRace& race = OpenRace::Instance();
  race.Reset();
  Recorder calls;
  calls.before_answer = [&race](const PIPE_MSG& message) {
    if (message.type != 51) return;
    race.Set(&OpenRace::firstInCallback);
    race.WaitFor(&OpenRace::released);
  };
  void* free = StartFreeServer(kFree, &calls, &Recorder::Callback);
  ASSERT_NE(free, nullptr);
  void* first = StartFreeClient(71, nullptr, nullptr, kFree);
  void* second = StartFreeClient(72, nullptr, nullptr, kFree);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  SetServerOpenHookForTesting(&HoldTheSecondAtOpen);
  PIPE_MSG fromFirst = Message(51, 0, "first");
  PIPE_MSG fromSecond = Message(52, 1, "second");
  PIPE_MSG reply{};
  bool secondSent = false;
  std::thread sending([&] {
    t_heldAtOpen = true;
    secondSent = SendMsgToServer(second, &fromSecond, &reply);
    race.Set(&OpenRace::released);  // a second that gave up lets the first's callback go
  });
  ASSERT_TRUE(race.WaitFor(&OpenRace::secondWaited));
  EXPECT_TRUE(SendMsgToServer(first, &fromFirst, nullptr));
  sending.join();
  SetServerOpenHookForTesting(nullptr);
  EXPECT_TRUE(race.Get(&OpenRace::secondFoundBusy)) << "the second client never met the busy instance";
  EXPECT_TRUE(secondSent) << "the second send failed on the busy instance";
  if (secondSent) {
    EXPECT_EQ(testing::DataOf(reply), "re:second");
    FreePipeData(reply.data);
  }
  FreePipeData(fromFirst.data);
  FreePipeData(fromSecond.data);
  EXPECT_TRUE(StopClient(first));
  EXPECT_TRUE(StopClient(second));
  EXPECT_TRUE(StopServer(free));
}

TEST(PipeServers, StartFailures) {
  KVN_TEST_IN_OWN_PROCESS();  // the process-wide log, brand block or library state it checks
  EXPECT_EQ(StartTrayServer(nullptr, nullptr, nullptr), nullptr);
  void* first = StartFreeServer(kFree, nullptr, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(StartFreeServer(L"\\\\.\\pipe\\freetest", nullptr, nullptr), nullptr);
  EXPECT_EQ(StartTrayServer(kFree, nullptr, nullptr), nullptr);
  EXPECT_NE(testing::ReadLog().find("CreateNamedPipe() in CPipe::Start() failed. Name=\\\\.\\pipe\\freetest, Error=5"),
            std::string::npos);
  EXPECT_FALSE(StopServer(nullptr));
  EXPECT_TRUE(StopServer(first));
}

TEST(PipeServers, StopReportsAListenerThatDoesNotEnd) {
  // Never started: nothing to wait for.
  EXPECT_TRUE(std::make_shared<CPipeServerMultipleClientsPerSession>(kFree)->Stop());

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  Recorder calls(Recorder::Answer::never);
  calls.before_answer = [released, &entered](const PIPE_MSG&) {
    entered.set_value();
    released.wait();
  };
  auto server = std::make_shared<CPipeServerMultipleClientsPerSession>(kFree);
  ASSERT_TRUE(server->Start(&calls, &Recorder::Callback));
  std::weak_ptr<CPipe> watch = server;
  // Its registration reaches the callback, which keeps the listener.
  void* client = StartFreeClient(OwnSession() + 1, nullptr, nullptr, kFree);
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(server->Stop());
  server.reset();
  release.set_value();
  // The listener keeps the server until it ends, then lets it go.
  while (!watch.expired()) std::this_thread::yield();
  StopClient(client);
}

}  // namespace
}  // namespace pipelane
