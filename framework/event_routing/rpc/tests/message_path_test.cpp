// Two endpoints in two (or three) processes: the trust handshake and its connection
// contexts, requests with their answers, remote exceptions and time-outs, events,
// ad-hoc events, statuses of the server routines, a restarted peer and resending.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "framework/core/exceptions.h"
#include "framework/core/text_conversion.h"
#include "framework/event_routing/module.h"
#include "framework/event_routing/request.h"
#include "framework/event_routing/rpc/connection_context.h"
#include "framework/event_routing/rpc/module_impl.h"
#include "framework/event_routing/rpc/remote_exception.h"
#include "framework/event_routing/rpc/resend_result.h"
#include "framework/event_routing/rpc/rpc_endpoint.h"
#include "framework/event_routing/rpc/rpc_interfaces.h"
#include "framework/event_routing/rpc/server_routines.h"
#include "framework/event_routing/rpc/tests/rpc_test_support.h"
#include "framework/event_routing/typed_handlers.h"
#include "framework/serialization/data_access.h"
#include "platform/system/heap.h"
#include "testing/child_process.h"

namespace kvn::event_routing::rpc {
namespace {

using kvn::testing::child_process;
using kvn::testing::child_say;
using testing::LineStartingWith;
using testing::UniqueName;
using namespace std::chrono_literals;

// Plays an endpoint of this process against endpoints in child processes and checks both what the
// caller gets back and what the other side saw. A child registers handlers that print one line for
// whatever reaches them; the parent sends it commands as text lines and waits for answers by their
// prefix. A first message sets up a connection context that later messages reuse, so many tests
// send an echo first and then inspect, break or drop that connection. Waiting for a child's line
// also orders the steps between processes: the parent acts after the child has reported the state
// it needs.
std::string U8(const std::wstring& text) { return kvn::to_narrow(text); }
std::wstring W(const std::string& text) { return kvn::to_wide(text); }

// A missing entry gives "-", which keeps it distinct from an entry whose number is 0.
std::string Number(const RoutingParameters& params, const char* name) {
  auto it = params.find(name);
  return it == params.end() ? "-" : std::to_string(it->second.numValue);
}

std::string Text(const DataHolderPtr& data) {
  std::wstring buffer;
  const std::wstring* text = kvn::serialization::GetWStringValue(data, buffer);
  if (text == nullptr) return data && data->GetData() ? "<" + data->GetData()->GetTypeName() + ">" : "<none>";
  return U8(*text);
}

// Shared by the sleeping handler and the command loop of the child. The flag is not reset, so
// after one release later sleep requests in that child return at once.
std::mutex g_sleep_lock;
std::condition_variable g_sleep_wake;
bool g_sleep_released = false;

// An endpoint owner with handlers that report to the parent (argv: name, "1" to trust
// every caller or "0" to trust none).
KVN_TEST_CHILD(message_peer) {
  // The name comes from the parent, which can therefore compute the child's full description and
  // bindings without asking for them.
  const std::wstring name = W(argv[1]);
  const bool trusting = std::string(argv[2]) == "1";
  auto module = AcquireRpcModule();
  std::shared_ptr<IRpcEndpoint> endpoint;
  try {
    // The 7 is the trust level that this child's event lines later show as "trust=7".
    endpoint = module->CreateEndpoint({name, Plain, GUID{}}, NoRpcEndpointFlags, 7, 0,
                                      [trusting](DWORD) { return trusting; }, {});
  } catch (const std::exception& e) {
    // The parent waits for "ready", so a failed creation is told as a different line and the child
    // ends with 1.
    child_say(std::string("failed ") + e.what());
    return 1;
  }
  // The reference count asked for by "refs" is reachable through the concrete class, not through
  // the interface.
  auto self = std::dynamic_pointer_cast<impl::RpcEndpoint>(endpoint);
  // Paths outside these masks are refused before a handler runs; the status test depends on
  // "other.path" and "other.request" not being covered here.
  endpoint->AddAcceptedEventMask("test.*");
  endpoint->AddAcceptedEventMask("app.*");
  endpoint->AddAcceptedRequestOrSnoowballMask("test.*");
  kvn::tasklib::registrations keep;
  keep.add(RegisterRequestHandler("test.echo", 0,
                                  [](const std::string&, const DataHolderPtr& in, MutableDataHolderPtr& out,
                                     MutableDataHolderPtr&, const RoutingParameters&) {
                                    // The added prefix proves that the handler made the answer:
                                    // "hi" comes back as "echo:hi", not as the input itself.
                                    out = kvn::serialization::CreateWStringData(L"echo:" + W(Text(in)));
                                    return true;
                                  },
                                  "echo"));
  keep.add(RegisterRequestHandler("test.throw", 0,
                                  [](const std::string&, const DataHolderPtr&, MutableDataHolderPtr&,
                                     MutableDataHolderPtr&, const RoutingParameters&) -> bool {
                                    throw kvn::exceptions::error(5, "boom");
                                  },
                                  "throw"));
  keep.add(RegisterRequestHandler("test.sleep", 0,
                                  [](const std::string&, const DataHolderPtr&, MutableDataHolderPtr& out,
                                     MutableDataHolderPtr&, const RoutingParameters&) {
                                    // The wait gives up the lock while it sleeps, which lets the
                                    // command loop take it and set the flag.
                                    std::unique_lock<std::mutex> hold(g_sleep_lock);
                                    // The parent releases the handler; 10 s is only the bound.
                                    g_sleep_wake.wait_for(hold, 10s, [] { return g_sleep_released; });
                                    out = kvn::serialization::CreateWStringData(L"late");
                                    // Said before the handler returns, so when the parent reads
                                    // "slept" the late reply has yet to leave this process.
                                    child_say("slept");
                                    return true;
                                  },
                                  "sleep"));
  keep.add(RegisterRequestHandler("test.unknown", 0,
                                  [](const std::string&, const DataHolderPtr&, MutableDataHolderPtr& out,
                                     MutableDataHolderPtr&, const RoutingParameters&) {
                                    // The type is registered in this process when the handler
                                    // runs, so the caller may receive an answer whose type it has
                                    // no registration for.
                                    event::RegisterAskToResendToMeResultType();
                                    auto* value = kvn::serialization::MakeDataValue<event::ask_to_resend_to_me_result>(out);
                                    if (value != nullptr) value->result = 77;
                                    return true;
                                  },
                                  "unknown"));
  keep.add(RegisterSnowballHandler("test.snow",
                                   [](const std::string&, const DataHolderPtr& in, MutableDataHolderPtr& out,
                                      MutableDataHolderPtr&, const RoutingParameters&) {
                                     // A snowball's output arrives filled and is read before it is
                                     // replaced: input "in" and output "start" give "in+start".
                                     out = kvn::serialization::CreateWStringData(W(Text(in) + "+" + Text(out)));
                                   },
                                   "snow"));
  keep.add(RegisterEventHandler(GetEventRouting(""), nullptr, "test.*", nullptr,
                                [](const std::string& path, const DataHolderPtr& data, const RoutingParameters& p) {
                                  // The trust level printed is the one the handler received, which
                                  // may differ from what the sender put in.
                                  child_say("event " + path + " " + Text(data) + " trust=" +
                                            Number(p, "endpoint_trust_level"));
                                },
                                "peer events"));
  keep.add(RegisterEventHandler(GetEventRouting(""), nullptr, "app.*", nullptr,
                                [](const std::string& path, const DataHolderPtr& data, const RoutingParameters&) {
                                  child_say("event " + path + " " + Text(data));
                                },
                                "peer app events"));
  keep.add(RegisterEventHandler(GetEventRouting("rpc_adhoc"), nullptr, "test.*", nullptr,
                                [](const std::string& path, const DataHolderPtr&, const RoutingParameters& p) {
                                  // Names and sender entries are reported by presence, so a forged
                                  // one that got through would show as "yes" whatever its value.
                                  // The "adhoc" prefix tells these lines from those of the default
                                  // router's handlers.
                                  child_say("adhoc " + path + " trust=" + Number(p, "endpoint_trust_level") +
                                            " orig=" + Number(p, "rpc_original_sender_process") +
                                            " tok=" + Number(p, "rpc_impersonation_token") +
                                            " name=" + (p.count("rpc_receiver_endpoint_name") ? "yes" : "no") +
                                            " sender=" + (p.count("rpc_sender_endpoint_full_name") ? "yes" : "no") +
                                            " senderName=" + (p.count("rpc_sender_endpoint_name") ? "yes" : "no") +
                                            " senderSession=" +
                                            (p.count("rpc_sender_endpoint_session") ? "yes" : "no") +
                                            " proc=" + Number(p, "rpc_sender_process"));
                                },
                                "peer adhoc"));
  for (const char* path : {"event_routing.rpc.endpoint.connected", "event_routing.rpc.endpoint.disconnected"})
    keep.add(RegisterEventHandler(GetEventRouting(""), nullptr, path, nullptr,
                                  [](const std::string& p, const DataHolderPtr& data, const RoutingParameters& r) {
                                    // The type name is printed because the two events differ in
                                    // it: "connected" carries wide text and "disconnected" a UTF-8
                                    // string. The word in front is the last segment of the path.
                                    child_say(p.substr(p.rfind('.') + 1) + " " + data->GetData()->GetTypeName() +
                                              " " + Text(data) + " session=" + Number(r, "target_session"));
                                  },
                                  "peer connections"));
  keep.add(RegisterEventHandler(GetEventRouting(""), nullptr, "event_routing.rpc.ask_to_resend_to_me.*", nullptr,
                                [](const std::string& p, const DataHolderPtr& data, const RoutingParameters&) {
                                  // The pointer is null when the data has another type, and the
                                  // line then ends in "?" instead of a mask and result.
                                  auto* r = kvn::serialization::DataValuePtr<event::ask_to_resend_to_me_result>(data);
                                  child_say("asked " + p.substr(p.rfind('.') + 1) + " " +
                                            (r ? r->path_mask + " " + std::to_string(r->result) : "?"));
                                },
                                "peer asked"));
  // Said after the handlers are registered, so nothing the parent sends on seeing it can arrive
  // too early.
  child_say("ready");
  // The loop ends on "quit" and also when no further line can be read, so the child doesn't
  // outlive a parent that has gone away.
  while (auto line = kvn::testing::child_hear()) {
    if (line->rfind("refs ", 0) == 0) {
      // The 5 is the length of "refs " with its blank; the offsets 13 and 4 below match their
      // command words in the same way and have to change with them.
      child_say("refs " + std::to_string(self->GetServerSecureContextManager()->ReferencesOf(W(line->substr(5)))));
    } else if (line->rfind("connected-to ", 0) == 0) {
      child_say(std::string("connected-to ") + (endpoint->IsConnectedTo(W(line->substr(13))) ? "1" : "0"));
    } else if (line->rfind("ask ", 0) == 0) {
      // Subscribing on command lets the parent put its own masks and event handlers in place
      // first.
      endpoint->AskToResendEventsToMe("app.*", {W(line->substr(4)), Plain, GUID{}}, 0);
    } else if (*line == "release") {
      std::lock_guard<std::mutex> hold(g_sleep_lock);
      // Set under the lock the waiter holds while checking it, so the wake-up can't fall between
      // that check and its sleep.
      g_sleep_released = true;
      g_sleep_wake.notify_all();
    } else if (*line == "close") {
      // The module is closed before the routines are called directly. They get null contexts, so
      // the expected code has to come from the closed state and not from a context lookup.
      module->Close(kvn::threading::universal_timeout(1000000));
      // Every server routine is inert now.
      char* t = nullptr;
      std::uint8_t* d = nullptr;
      ULONG l = 0;
      std::string said = "closed";
      said += " " + std::to_string(impl::SendEventImpl(nullptr, "test.x", "", nullptr, 0, nullptr, 0));
      said += " " + std::to_string(impl::SendRequestImpl(nullptr, "test.x", "", nullptr, 0, &t, &d, &l, &t, &d, &l,
                                                         nullptr, 0));
      said += " " + std::to_string(impl::AskForResendingImpl(nullptr, "[event]a.*", L"x", 0, 0));
      said += " " + std::to_string(impl::SendAdHocEventImpl(nullptr, "test.x", "", nullptr, 0, nullptr, 0));
      child_say(said);
    } else if (*line == "quit") {
      break;
    }
  }
  return 0;
}

// Sends one request to the peer (argv: own name, peer name), then waits to be killed.
KVN_TEST_CHILD(request_sender) {
  auto endpoint = testing::CreateTestEndpoint({W(argv[1]), Plain, GUID{}});
  MutableDataHolderPtr answer, error;
  try {
    endpoint->SendRequest({W(argv[2]), Plain, GUID{}}, 0, "test.echo", kvn::serialization::CreateWStringData(L"k"),
                          answer, error, {});
    // By the time this is said the request has been answered, so the connection exists and the
    // parent may kill this process.
    child_say("sent " + Text(answer));
  } catch (const std::exception& e) {
    child_say(std::string("failed ") + e.what());
  }
  // Keeps the endpoint and its connection open; leaving here would end them in an orderly way,
  // which is not what the rundown test is after.
  while (auto line = kvn::testing::child_hear())
    if (*line == "quit") break;
  return 0;
}

// Opens a secure context to the endpoint of string binding argv[1] claiming the
// endpoint id argv[2], says whether a handle came back and holds it until "quit".
KVN_TEST_CHILD(context_claimer) {
  testing::Binding binding(W(argv[1]));
  // Calls the context procedure directly, without an endpoint of its own, which is how it can name
  // an id that it doesn't serve.
  void* context = CreateSecureContext(SecureContextIfc::Ifc1, binding.handle, W(argv[2]).c_str(), 1);
  child_say(std::string("claimed ") + (context != nullptr ? "1" : "0"));
  while (auto line = kvn::testing::child_hear())
    if (*line == "quit") break;
  // A refused claim leaves no handle, and there is then nothing to disconnect.
  if (context != nullptr) Disconnect(SecureContextIfc::Ifc1, &context);
  return 0;
}

// Gives each test a trusting peer process and an endpoint of its own in this process. The names
// are unique, so a test can't reach an endpoint left over from another one.
class MessagePath : public ::testing::Test {
 protected:
  void SetUp() override {
    peerName = UniqueName(L"peer");
    // A peer that failed to start is left empty here, which is why the tests check it before they
    // use it.
    peer = StartPeer(peerName, "1");
    mine = std::dynamic_pointer_cast<impl::RpcEndpoint>(testing::CreateTestEndpoint({UniqueName(L"me"), Plain, GUID{}}));
    ASSERT_NE(mine, nullptr);
  }
  // Static and free of the fixture's state, so a test can start a second peer with other trust or
  // restart one under the same name. No "ready" within 60 s gives an empty result.
  static std::optional<child_process> StartPeer(const std::wstring& name, const char* trust) {
    std::optional<child_process> child;
    if (!testing::StartAnnouncedChild(child, "message_peer", {U8(name), trust}, "ready", 60s,
                                      testing::Announcement::among_others))
      return std::nullopt;
    return child;
  }
  // Session 0 has no effect on the result: a Plain name gets no session suffix.
  full_endpoint_descr PeerFull() const { return MakeFullEndpointDescr({peerName, Plain, GUID{}}, 0); }
  const full_endpoint_descr& MyFull() const { return mine->GetFullEndpointDescr(); }
  bool Echo(const std::wstring& text, std::string& answered, const RoutingParameters& params = {}) {
    MutableDataHolderPtr answer, error;
    const bool processed = mine->SendRequest({peerName, Plain, GUID{}}, 0, "test.echo",
                                             kvn::serialization::CreateWStringData(text), answer, error, params);
    answered = Text(answer);
    return processed;
  }

  std::wstring peerName;
  std::optional<child_process> peer;
  std::shared_ptr<impl::RpcEndpoint> mine;
};

// The order matters: the first echo makes the connection, the middle steps look at it from both
// sides, and the end takes it down and sees the count fall from 3 to 0.
TEST_F(MessagePath, FirstRequestRunsTheHandshakeAndTheConnectionEndsWithTheWrapper) {
  ASSERT_TRUE(peer);
  std::string answered;
  ASSERT_TRUE(Echo(L"hi", answered));
  EXPECT_EQ(answered, "echo:hi");
  // The peer raised one "connected" event with this endpoint's id as wide text.
  EXPECT_EQ(LineStartingWith(*peer, "connected "), "connected wstring " + U8(MyFull().endpointId) + " session=-3");
  // Three handles (versions 1, 5, 3) stand for one connection context there, and the
  // peer connected back (ConnectToMe) so its cache holds this endpoint.
  peer->write_line("refs " + U8(MyFull().stringBinding));
  EXPECT_EQ(LineStartingWith(*peer, "refs "), "refs 3");
  peer->write_line("connected-to " + U8(MyFull().endpointId));
  EXPECT_EQ(LineStartingWith(*peer, "connected-to "), "connected-to 1");
  // This pointer serves the comparison further down, but it also keeps the wrapper alive and has
  // to be released before the disconnect can be observed.
  auto wrapper = mine->FindSecureContext(PeerFull());
  ASSERT_NE(wrapper, nullptr);
  EXPECT_NE(wrapper->context1, nullptr);
  EXPECT_NE(wrapper->context3, nullptr);
  EXPECT_NE(wrapper->context5, nullptr);
  // A snowball carries its answer there and back.
  MutableDataHolderPtr snowAnswer = kvn::serialization::CreateWStringData(L"start");
  MutableDataHolderPtr snowError;
  mine->SendSnowball({peerName, Plain, GUID{}}, 0, "test.snow", kvn::serialization::CreateWStringData(L"in"),
                     snowAnswer, snowError, {});
  // The peer joined the input with the answer that was sent along, so both directions of the
  // snowball are covered by one text.
  EXPECT_EQ(Text(snowAnswer), "in+start");
  // A second request reuses the cached wrapper.
  ASSERT_TRUE(Echo(L"again", answered));
  // The pointers are compared, not the contents: a second handshake would have produced a
  // different wrapper object.
  EXPECT_EQ(mine->FindSecureContext(PeerFull()), wrapper);
  // Dropping the wrapper disconnects its three handles: one "disconnected" (UTF-8).
  wrapper.reset();
  // Removes the cache's reference after the local one is gone. With either still held the handles
  // would stay open and the line awaited next would not come.
  mine->DropSecureContext(PeerFull());
  EXPECT_EQ(LineStartingWith(*peer, "disconnected "), "disconnected string " + U8(MyFull().endpointId) + " session=-3");
  // Asked after the disconnect was reported, so the count is not read while handles are still
  // being closed.
  peer->write_line("refs " + U8(MyFull().stringBinding));
  EXPECT_EQ(LineStartingWith(*peer, "refs "), "refs 0");
}

TEST_F(MessagePath, AKilledSenderIsDisconnectedThroughTheRundown) {
  ASSERT_TRUE(peer);
  const std::wstring senderName = UniqueName(L"sender");
  auto sender = child_process::start("request_sender", {U8(senderName), U8(peerName)});
  // Waiting for the answer makes sure there is a connection to lose; a kill before the handshake
  // would leave nothing to run down.
  EXPECT_EQ(LineStartingWith(sender, "sent"), "sent echo:k");
  // Computed here with the same function the sender's side uses; without an object UUID the id is
  // simply the full name.
  const std::string senderId = U8(MakeFullEndpointDescr({senderName, Plain, GUID{}}, 0).endpointId);
  EXPECT_EQ(LineStartingWith(*peer, "connected "), "connected wstring " + senderId + " session=-3");
  // SIGKILL can't be caught, so no destructor runs in the sender and no disconnect call leaves it;
  // the peer has to learn of the loss from the runtime.
  sender.kill(SIGKILL);
  sender.wait();
  EXPECT_EQ(LineStartingWith(*peer, "disconnected "), "disconnected string " + senderId + " session=-3");
}

// The connection events of this process that name one endpoint id.
class ConnectionEvents {
 public:
  // Subscribes on construction, so it has to exist before the connection it should record. The
  // handlers capture this object and may run on other threads, hence the lock around the list.
  explicit ConnectionEvents(std::string endpointId) : endpointId_(std::move(endpointId)) {
    for (const char* path : {"event_routing.rpc.endpoint.connected", "event_routing.rpc.endpoint.disconnected"})
      keep_.add(RegisterEventHandler(GetEventRouting(""), nullptr, path, nullptr,
                                     [this](const std::string& p, const DataHolderPtr& data, const RoutingParameters&) {
                                       // The id arrives as UTF-8 in one event and as wide text in
                                       // the other; both are brought to UTF-8 before they are
                                       // compared.
                                       const std::string* utf8 = kvn::serialization::DataValuePtr<std::string>(data);
                                       if ((utf8 != nullptr ? *utf8 : Text(data)) != endpointId_) return;
                                       std::lock_guard hold(lock_);
                                       seen_.push_back(p.substr(p.rfind('.') + 1));
                                       changed_.notify_all();
                                     },
                                     "connection events of the test"));
  }
  // What came so far, once at least `count` came (or 60 s passed).
  std::vector<std::string> After(std::size_t count) {
    // Returns the full list, which may be longer than the count asked for, so an unexpected extra
    // event shows in the comparison. On a time-out it returns what there is and the comparison
    // fails instead of hanging.
    std::unique_lock hold(lock_);
    changed_.wait_for(hold, 60s, [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  const std::string endpointId_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
  // Declared last and so destroyed first: the registrations go before the list, the lock and the
  // id that their handlers use.
  kvn::tasklib::registrations keep_;
};

TEST_F(MessagePath, AHandshakeCannotClaimAnotherProcesssEndpoint) {
  ASSERT_TRUE(peer);
  // Built before the peer is told to connect, or its "connected" event would be missed.
  ConnectionEvents events(U8(PeerFull().endpointId));
  // The peer connects here: its record counts its three handles.
  mine->AddAcceptedEventMask("app.*");
  peer->write_line("ask " + U8(mine->GetEndpointDescr().name));
  // The answer to "ask" comes after the peer has connected, so the count of 3 below is already
  // complete.
  EXPECT_EQ(LineStartingWith(*peer, "asked "), "asked succeeded [event]app.* 0");
  auto contexts = mine->GetServerSecureContextManager();
  EXPECT_EQ(contexts->ReferencesOf(PeerFull().stringBinding), 3u);
  EXPECT_EQ(events.After(1), std::vector<std::string>{"connected"});
  // Another process, trusted here, claims the peer's endpoint id: refused, and the
  // peer's record is not joined.
  auto claimer = child_process::start("context_claimer", {U8(MyFull().stringBinding), U8(PeerFull().endpointId)});
  EXPECT_EQ(LineStartingWith(claimer, "claimed "), "claimed 0");
  // A joined record would show more than 3 references, so an unchanged count means that the
  // refused claim left nothing behind.
  EXPECT_EQ(contexts->ReferencesOf(PeerFull().stringBinding), 3u);
  claimer.write_line("quit");
  claimer.wait();
  // A claim of an endpoint nobody serves is refused too.
  const full_endpoint_descr unserved = MakeFullEndpointDescr({UniqueName(L"nobody"), Plain, GUID{}}, 0);
  auto nobody = child_process::start("context_claimer", {U8(MyFull().stringBinding), U8(unserved.endpointId)});
  EXPECT_EQ(LineStartingWith(nobody, "claimed "), "claimed 0");
  nobody.write_line("quit");
  nobody.wait();
  // Looked at again after both claimers have exited, so that their end is covered as well as their
  // refusal.
  EXPECT_EQ(contexts->ReferencesOf(PeerFull().stringBinding), 3u);
  // Still the single event from the beginning: the claims raised no second "connected", and the
  // peer was not reported as disconnected.
  EXPECT_EQ(events.After(1), std::vector<std::string>{"connected"});
}

TEST_F(MessagePath, RemoteExceptionUnknownAnswerAndTimeOut) {
  ASSERT_TRUE(peer);
  MutableDataHolderPtr answer, error;
  try {
    mine->SendRequest({peerName, Plain, GUID{}}, 0, "test.throw", nullptr, answer, error, {});
    // Without this a call that returned normally would skip the catch block and let the test pass.
    ADD_FAILURE() << "no exception";
  } catch (const remote_exception& e) {
    EXPECT_EQ(e.code(), 5);
    EXPECT_EQ(e.kind(), "request");
    // The exception names both ends as seen from the caller: this endpoint as the sender, the peer
    // as the target. The type, message and code further down are those thrown in the peer's
    // handler.
    EXPECT_EQ(e.senderConnectionString(), MyFull().connectionString);
    EXPECT_EQ(e.targetConnectionString(), PeerFull().connectionString);
    EXPECT_EQ(e.path(), "test.throw");
    EXPECT_EQ(e.data().exceptionType, "class kvn::exceptions::error");
    EXPECT_EQ(e.data().message, "boom");
    EXPECT_EQ(e.data().code, 5);
  }
  // An answer of a type this process does not know arrives as unknown_data.
  ASSERT_TRUE(mine->SendRequest({peerName, Plain, GUID{}}, 0, "test.unknown", nullptr, answer, error, {}));
  ASSERT_TRUE(answer && answer->GetData());
  // Which branch runs depends on whether something earlier in this process registered the type, so
  // both outcomes are accepted and each is checked for the same type name.
  if (answer->GetData()->GetTypeName() == "struct kvn::serialization::unknown_data") {
    auto* unknown = kvn::serialization::DataValuePtr<kvn::serialization::unknown_data>(answer);
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->type_name, "struct kvn::event_routing::rpc::event::ask_to_resend_to_me_result");
  } else {
    // This process registered the type already (another test raised a result event).
    EXPECT_EQ(answer->GetData()->GetTypeName(), "struct kvn::event_routing::rpc::event::ask_to_resend_to_me_result");
  }
  // 250 ms against a handler that holds on: send_timed_out, early, and no late write.
  RoutingParameters params;
  SetRoutingParameter(params, "rpc_call_timeout_ms", std::int64_t{250});
  // The holder still has the answer of "test.unknown"; cleared here, it can show that the
  // timed-out call wrote nothing.
  answer.reset();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(mine->SendRequest({peerName, Plain, GUID{}}, 0, "test.sleep", nullptr, answer, error, params),
               send_timed_out);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 250ms);
  // The bound of 8 s lies below the 10 s after which the handler gives up by itself, so a call
  // that merely waited for the handler would fail here.
  EXPECT_LT(took, 8s);
  EXPECT_EQ(answer, nullptr);
  peer->write_line("release");
  EXPECT_EQ(LineStartingWith(*peer, "slept"), "slept");
  // The late reply changes nothing here: the call's reply blocks were freed when it
  // gave up, so a late write into them would be reported by the address sanitizer.
  std::string answered;
  // A full round trip after the handler woke shows that the endpoint still works and that the late
  // reply was not taken for this request's answer.
  ASSERT_TRUE(Echo(L"after", answered));
  EXPECT_EQ(answered, "echo:after");
  EXPECT_EQ(answer, nullptr);
}

TEST_F(MessagePath, StatusesOfTheServerRoutines) {
  ASSERT_TRUE(peer);
  std::string answered;
  // Establishes the connection, so that the wrapper fetched next holds usable contexts.
  ASSERT_TRUE(Echo(L"x", answered));
  auto wrapper = mine->GetSecureContext(PeerFull());
  ASSERT_NE(wrapper, nullptr);
  // A path outside the accepted masks: 0x80070005, and no handler runs.
  LONG result = 0;
  // There are two results to tell apart: the return value says that the call got through the
  // runtime, and the last argument holds what the server routine decided. A refused path is a
  // successful call with an error in the second.
  ASSERT_EQ(CallSendEvent1(wrapper->context1, "other.path", {}, {}, &result), RPC_S_OK);
  EXPECT_EQ(static_cast<DWORD>(result), 0x80070005u);
  wire_out_data out, error;
  ASSERT_EQ(CallSendRequest1(wrapper->context1, "other.request", {}, &out, &error, {}, &result), RPC_S_OK);
  EXPECT_EQ(static_cast<DWORD>(result), 0x80070005u);
  // Refused requests still hand back allocated empty type names, and these have to be freed here.
  for (wire_out_data* o : {&out, &error}) {
    ASSERT_NE(o->typeName, nullptr);
    EXPECT_STREQ(o->typeName, "");
    HeapFree(GetProcessHeap(), 0, o->typeName);
  }
  // A request nobody handles there: not processed, and no exception crosses.
  MutableDataHolderPtr answer, err;
  RoutingParameters suppress;
  // The same request is sent twice and differs in this entry alone: with it the call returns
  // false, without it the call throws.
  SetRoutingParameter(suppress, "supress_not_processed_exception", std::int64_t{1});
  EXPECT_FALSE(mine->SendRequest({peerName, Plain, GUID{}}, 0, "test.nobody", nullptr, answer, err, suppress));
  EXPECT_THROW(mine->SendRequest({peerName, Plain, GUID{}}, 0, "test.nobody", nullptr, answer, err, {}),
               request_was_not_processed);
  // After Close every message routine and the ad-hoc one answer 641.
  peer->write_line("close");
  // The four codes stand in the order event, request, resending, ad-hoc event.
  EXPECT_EQ(LineStartingWith(*peer, "closed"), "closed 641 641 641 641");
}

TEST_F(MessagePath, TrustRefusedOnEitherSide) {
  ASSERT_TRUE(peer);
  // The peer trusts nobody: no context, nothing connected there.
  const std::wstring wary = UniqueName(L"wary");
  // A second peer is needed because the trust answer is fixed when a child starts; the fixture's
  // peer trusts everyone.
  auto refusing = StartPeer(wary, "0");
  ASSERT_TRUE(refusing);
  const full_endpoint_descr waryFull = MakeFullEndpointDescr({wary, Plain, GUID{}}, 0);
  // Refused trust is reported as a null context, not as an exception.
  EXPECT_EQ(mine->GetSecureContext(waryFull), nullptr);
  refusing->write_line("refs " + U8(MyFull().stringBinding));
  EXPECT_EQ(LineStartingWith(*refusing, "refs "), "refs 0");
  // This side refuses the peer's process: the peer's context is disconnected again.
  auto strict = std::dynamic_pointer_cast<impl::RpcEndpoint>(AcquireRpcModule()->CreateEndpoint(
      {UniqueName(L"strict"), Plain, GUID{}}, NoRpcEndpointFlags, 0, 0, [](DWORD) { return false; }, {}));
  // The peer trusts this caller and sets up its side first; the refusal falls here afterwards.
  // That is why the peer reports a connect followed by a disconnect rather than nothing at all.
  EXPECT_EQ(strict->GetSecureContext(PeerFull()), nullptr);
  const std::string strictId = U8(strict->GetFullEndpointDescr().endpointId);
  EXPECT_EQ(LineStartingWith(*peer, "connected "), "connected wstring " + strictId + " session=-3");
  EXPECT_EQ(LineStartingWith(*peer, "disconnected "), "disconnected string " + strictId + " session=-3");
  // An endpoint without a trust callback: the handshake raises bad_function_call.
  auto none = std::dynamic_pointer_cast<impl::RpcEndpoint>(AcquireRpcModule()->CreateEndpoint(
      {UniqueName(L"none"), Plain, GUID{}}, NoRpcEndpointFlags, 0, 0, TrustCallback(), {}));
  // An empty callback is not read as consent or refusal: calling an empty std::function throws,
  // and the exception reaches the caller.
  EXPECT_THROW(none->GetSecureContext(PeerFull()), std::bad_function_call);
}

TEST_F(MessagePath, EventsDirectAndAdHoc) {
  ASSERT_TRUE(peer);
  RoutingParameters params;
  SetRoutingParameter(params, "synchronous", std::int64_t{0xFFFFFFFF});
  // The value 100 differs from the peer's 7, so the line printed there shows which of the two the
  // handler was given.
  SetRoutingParameter(params, "endpoint_trust_level", std::int64_t{100});
  mine->BroadcastEvent({peerName, Plain, GUID{}}, 0, "test.event", kvn::serialization::CreateWStringData(L"one"),
                       params);
  // The receiver's own trust level replaces what the sender put.
  EXPECT_EQ(LineStartingWith(*peer, "event test.event"), "event test.event one trust=7");
  // Without a secure context nothing is sent and a synchronous sender returns at once.
  const auto started = std::chrono::steady_clock::now();
  // The same parameters are used on purpose, so this send is synchronous too and a wait for an
  // absent receiver would show in the elapsed time.
  mine->BroadcastEvent({UniqueName(L"absent"), Plain, GUID{}}, 0, "test.event", nullptr, params);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // An ad-hoc event: only the "rpc_adhoc" router, the lowest trust level, and forged
  // identity entries don't survive.
  RoutingParameters forged;
  // The forged numbers differ from what this process would truthfully report, so a value that was
  // passed through can be told from one that was filled in on the way.
  SetRoutingParameter(forged, "rpc_impersonation_token", std::int64_t{12345});
  SetRoutingParameter(forged, "rpc_original_sender_process", std::int64_t{1});
  SetRoutingParameter(forged, "rpc_sender_process", std::int64_t{1});
  SetRoutingParameter(forged, "rpc_receiver_endpoint_name", std::string("forged receiver"));
  SetRoutingParameter(forged, "rpc_sender_endpoint_full_name", std::string("forged sender"));
  SetRoutingParameter(forged, "rpc_sender_endpoint_name", std::string("forged sender"));
  SetRoutingParameter(forged, "rpc_sender_endpoint_session", std::int64_t{5});
  // No target is named: the peer gets this event because it listens on the ad-hoc router, not
  // through the connection used above.
  AcquireRpcModule()->BroadcastAdHocEvent("test.adhoc", nullptr, forged);
  const std::string adhoc = LineStartingWith(*peer, "adhoc test.adhoc");
  const std::string pid = std::to_string(::getpid());
  // The line is checked in three pieces because the token number can't be predicted: the text
  // before " tok=" and from " name=" on must match exactly, while the token merely must not be the
  // forged 12345.
  EXPECT_EQ(adhoc.substr(0, adhoc.find(" tok=")), "adhoc test.adhoc trust=-2147483648 orig=" + pid);
  EXPECT_EQ(adhoc.find("tok=12345"), std::string::npos);
  EXPECT_EQ(adhoc.substr(adhoc.find(" name=")),
            " name=no sender=no senderName=no senderSession=no proc=" + pid);
  // Serves as a marker. Had the ad-hoc event also reached the default router, its line would carry
  // the "event " prefix too and be read in place of this one.
  mine->BroadcastEvent({peerName, Plain, GUID{}}, 0, "test.after", nullptr, params);
  // The next event line there is the direct one: the ad-hoc event reached no handler
  // of the default router.
  EXPECT_EQ(LineStartingWith(*peer, "event "), "event test.after <none> trust=7");
}

TEST_F(MessagePath, ARestartedPeerIsReachedByTheRetry) {
  ASSERT_TRUE(peer);
  std::string answered;
  ASSERT_TRUE(Echo(L"first", answered));
  peer->kill(SIGKILL);
  // The old process has to be gone before the new one serves the same name.
  peer->wait();
  // The same name gives the same string binding, so this side still finds its cached wrapper and
  // tries the dead contexts first.
  peer = StartPeer(peerName, "1");
  ASSERT_TRUE(peer);
  // The cached contexts lead to the dead process: the call fails, the context is
  // rebuilt and the retry succeeds.
  ASSERT_TRUE(Echo(L"second", answered));
  EXPECT_EQ(answered, "echo:second");
}

TEST_F(MessagePath, APeerSubscribesToEventsAndLosesItWithItsConnection) {
  ASSERT_TRUE(peer);
  // This is the mask the peer asks for next; it is accepted before the command goes out.
  mine->AddAcceptedEventMask("app.*");
  peer->write_line("ask " + U8(mine->GetEndpointDescr().name));
  EXPECT_EQ(LineStartingWith(*peer, "asked "), "asked succeeded [event]app.* 0");
  // An event routed here reaches the subscriber.
  GetEventRouting("")->BroadcastEvent("app.changed", kvn::serialization::CreateWStringData(L"v"), {}, nullptr);
  // The event was raised in this process and printed in the other, so it must have travelled over
  // the peer's subscription.
  EXPECT_EQ(LineStartingWith(*peer, "event app.changed"), "event app.changed v");
  // The owner names the same peer too: one broadcast still reaches it once.
  mine->ResendEventsTo("app.*", {peerName, Plain, GUID{}},
                       [](notification_type, const std::string&, const RoutingParameters&) {
                         return std::vector<DWORD>{0};
                       });
  // One kept in this process, or one that asks more trust than this endpoint has
  // (level 0), is not resent.
  RoutingParameters trusted;
  // A required level of 5 is above this endpoint's 0, so the resender has to hold the event back.
  SetRoutingParameter(trusted, "required_trust_level", std::int64_t{5});
  GetEventRouting("")->BroadcastEvent("app.trusted", nullptr, trusted, nullptr);
  RoutingParameters local;
  SetRoutingParameter(local, "target_session", std::int64_t{-3});
  GetEventRouting("")->BroadcastEvent("app.local", nullptr, local, nullptr);
  // The marker for the two events before it: if either had been resent, its line would also start
  // with "event app." and be read first.
  GetEventRouting("")->BroadcastEvent("app.next", nullptr, {}, nullptr);
  EXPECT_EQ(LineStartingWith(*peer, "event app."), "event app.next <none>");
  // Shows that "app.next" arrived once: with two targets for one peer, a duplicate would be read
  // here instead of "app.last".
  GetEventRouting("")->BroadcastEvent("app.last", nullptr, {}, nullptr);
  EXPECT_EQ(LineStartingWith(*peer, "event app."), "event app.last <none>");
  // The peer dies: its subscription goes with the connection (the rundown runs on the
  // runtime's thread; looked at with a bound), the owner's target stays.
  ASSERT_EQ(mine->GetResenders(notification_type::event, "app.*").size(), 2u);
  peer->kill(SIGKILL);
  peer->wait();
  const auto end = std::chrono::steady_clock::now() + 60s;
  // Ends as soon as one target is left or the deadline passes; the size check after the loop
  // decides which of the two happened.
  while (mine->GetResenders(notification_type::event, "app.*").size() != 1 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  const auto left = mine->GetResenders(notification_type::event, "app.*");
  ASSERT_EQ(left.size(), 1u);
  // An empty peer name marks the target set by the owner, so the one that went away was the peer's
  // own subscription.
  EXPECT_TRUE(left[0]->peerFullName.empty());
}

}  // namespace
}  // namespace kvn::event_routing::rpc
