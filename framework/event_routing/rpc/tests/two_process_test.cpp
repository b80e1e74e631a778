// Endpoints of two processes: discovery, the liveness ping, a name held by another
// process, ad-hoc events, and what a killed process leaves behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <thread>

#include "framework/core/exceptions.h"
#include "framework/event_routing/module.h"
#include "framework/event_routing/rpc/module_impl.h"
#include "framework/event_routing/rpc/rpc_endpoint.h"
#include "framework/event_routing/rpc/rpc_interfaces.h"
#include "framework/event_routing/rpc/test_hooks.h"
#include "framework/event_routing/rpc/tests/rpc_test_support.h"
#include "framework/serialization/data_access.h"
#include "framework/tasklib/task_container.h"
#include "platform/base/errors.h"
#include "platform/base/utf16.h"
#include "platform/rpc/rpc_stub.h"
#include "testing/child_process.h"

namespace kvn::event_routing::rpc {
namespace {

using kvn::testing::child_process;
using testing::Announcement;
using testing::CreateTestEndpoint;
using testing::LineStartingWith;
using testing::StartAnnouncedChild;
using testing::UniqueName;
using namespace std::chrono_literals;

std::string Hex(const std::string& bytes) {
  std::string out;
  char two[3];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out.empty() ? "-" : out;
}
std::string Hex(const std::vector<std::uint8_t>& bytes) { return Hex(std::string(bytes.begin(), bytes.end())); }

void SayArrival(const adhoc_arrival& arrival) {
  kvn::testing::child_say("adhoc " + arrival.path + " " + Hex(arrival.typeName) + " " + Hex(arrival.data) + " " +
                          Hex(arrival.params) + " " + std::to_string(arrival.callerPid));
}

GUID ParseUuid(const std::string& text) {
  GUID uuid{};
  std::wstring wide = kvn::platform::from_utf8(text);
  UuidFromStringW(wide.data(), &uuid);
  return uuid;
}

// Owns an endpoint (argv: name, object UUID text or "-") and answers the parent.
KVN_TEST_CHILD(endpoint_owner) {
  SetAdHocObserverForTests(&SayArrival);
  const std::wstring name = kvn::platform::from_utf8(argv[1]);
  const GUID object = std::string(argv[2]) == "-" ? GUID{} : ParseUuid(argv[2]);
  try {
    CreateTestEndpoint({name, Plain, object});
  } catch (const std::exception& e) {
    kvn::testing::child_say(std::string("failed ") + e.what());
    return 1;
  }
  kvn::testing::child_say("ready");
  while (auto line = kvn::testing::child_hear()) {
    if (line->rfind("own ", 0) == 0) {
      const bool own = impl::GetModuleObject()->IsOwnEndpointName(kvn::platform::from_utf8(line->substr(4)));
      kvn::testing::child_say(own ? "own 1" : "own 0");
    }
    if (*line == "quit") break;
  }
  return 0;
}

// Holds an endpoint name with a liveness interface whose ping never answers (until the
// parent says "quit").
std::atomic<bool> g_release_pings{false};
void HangingPing(kvn::platform::rpc::server_call& call) {
  if (!call.in().finish()) return;
  while (!g_release_pings.load()) std::this_thread::sleep_for(20ms);
}
void NoConnect(kvn::platform::rpc::server_call& call) { call.in().finish(); }
const RPC_SERVER_STUB hanging_stubs[] = {&NoConnect, &HangingPing};
const RPC_DISPATCH_TABLE hanging_table = {2, hanging_stubs, 0};
int hanging_epv = 0;
RPC_SERVER_INTERFACE hanging_link = {sizeof(RPC_SERVER_INTERFACE), EndpointLinkIfc_Id, {}, &hanging_table, 0, nullptr,
                                     &hanging_epv, nullptr, 0};

KVN_TEST_CHILD(hanging_name_holder) {
  testing::ServeInterfaceAndAnnounce(kvn::platform::from_utf8(argv[1]), hanging_link);
  while (auto line = kvn::testing::child_hear())
    if (*line == "quit") break;
  g_release_pings.store(true);
  return 0;
}

std::vector<full_endpoint_descr> ListedWithObject(const GUID& object) {
  std::vector<full_endpoint_descr> found;
  for (const auto& d : AcquireRpcModule()->EnumerateEndpoints())
    if (d.objectUuid == object) found.push_back(d);
  return found;
}

int g_attempts = 0;
void CountAttempt(int) { ++g_attempts; }

TEST(TwoProcesses, DiscoveryPingHeldNameAndWhatAKilledOwnerLeaves) {
  auto module = AcquireRpcModule();
  const std::wstring name = UniqueName(L"owned");
  GUID object{};
  CoCreateGuid(&object);
  std::optional<child_process> owner;
  ASSERT_TRUE(StartAnnouncedChild(owner, "endpoint_owner",
                                  {kvn::platform::to_utf8(name), kvn::platform::to_utf8(UuidToWString(object))},
                                  "ready", 60s, Announcement::among_others));

  // The peer's endpoint answers and is listed with its object and id.
  EXPECT_TRUE(module->IsEndpointRunning({name, Plain, object}, 0));
  auto listed = ListedWithObject(object);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].fullName, name);
  EXPECT_EQ(listed[0].endpointId.rfind(L"binding_str=", 0), 0u);
  // A ping from another process records nothing there.
  owner->write_line("own " + kvn::platform::to_utf8(name));
  EXPECT_EQ(LineStartingWith(*owner, "own"), "own 0");

  // The name is held by another application: 11 tries over about 5 seconds.
  g_attempts = 0;
  SetServerEndpointAttemptObserverForTests(&CountAttempt);
  const auto started = std::chrono::steady_clock::now();
  try {
    CreateTestEndpoint({name, Plain, GUID{}});
    ADD_FAILURE() << "no exception";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_EQ(e.code(), 1740);
    EXPECT_EQ(std::string(e.what()), "Cannot register RPC server - '" + kvn::platform::to_utf8(name) +
                                         "' endpoint is already registered by some other application.");
  }
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(g_attempts, 11);
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 60s);
  EXPECT_EQ(module->FindEndpoint({name, Plain, GUID{}}), nullptr);

  // Once the owner is killed the name is free at once, and its entry is gone.
  owner->kill(SIGKILL);
  owner->wait();
  g_attempts = 0;
  auto mine = CreateTestEndpoint({name, Plain, GUID{}});
  EXPECT_EQ(g_attempts, 1);
  SetServerEndpointAttemptObserverForTests(nullptr);
  EXPECT_TRUE(ListedWithObject(object).empty());
  EXPECT_NO_THROW(module->BroadcastAdHocEvent("test.after.kill", nullptr, RoutingParameters()));
  EXPECT_TRUE(impl::GetModuleObject()->AdHocCalls()->get_low_level()->wait(20000000, false));
}

// A process that holds the name and never answers the ping costs each try the ping's
// own call limit, not the runtime's default (here both periods are shortened).
TEST(TwoProcesses, HungNameHolderCostsEachTryOnlyThePingsLimit) {
  const std::wstring name = UniqueName(L"hung");
  std::optional<child_process> holder;
  ASSERT_TRUE(StartAnnouncedChild(holder, "hanging_name_holder", {kvn::platform::to_utf8(name)}, "ready 0", 60s,
                                  Announcement::first_line));
  SetPingCallLimitForTests(200);
  SetRegistrationPauseForTests(10000);
  g_attempts = 0;
  SetServerEndpointAttemptObserverForTests(&CountAttempt);
  const auto started = std::chrono::steady_clock::now();
  int code = 0;
  try {
    CreateTestEndpoint({name, Plain, GUID{}});
  } catch (const kvn::exceptions::error& e) {
    code = e.code();
  }
  const auto took = std::chrono::steady_clock::now() - started;
  SetServerEndpointAttemptObserverForTests(nullptr);
  EXPECT_EQ(code, 1740);
  EXPECT_EQ(g_attempts, 11);
  EXPECT_GE(took, 11 * 200ms);
  EXPECT_LT(took, 30s);
  SetLastError(0);
  EXPECT_FALSE(AcquireRpcModule()->IsEndpointRunning({name, Plain, GUID{}}, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_CALL_CANCELLED));
  SetPingCallLimitForTests(0);
  SetRegistrationPauseForTests(0);
  holder->write_line("quit");
  EXPECT_EQ(holder->wait_for(60s).value_or(-1), 0);
}

TEST(TwoProcesses, AdHocEventArrivesIntactAndTheCallCompletes) {
  auto module = AcquireRpcModule();
  const std::wstring name = UniqueName(L"adhoc");
  std::optional<child_process> owner;
  ASSERT_TRUE(StartAnnouncedChild(owner, "endpoint_owner", {kvn::platform::to_utf8(name), "-"}, "ready", 60s,
                                  Announcement::among_others));
  auto data = kvn::serialization::CreateWStringData(L"h\u00e9llo \U0001F600");
  RoutingParameters params;
  SetRoutingParameter(params, "number", std::int64_t{-5});
  SetRoutingParameter(params, "text", "t\xc3\xa9xt");
  module->BroadcastAdHocEvent("test.adhoc.event", data, params);
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  data->GetData()->GetSerializedData(bytes, size);
  const std::string expected = "adhoc test.adhoc.event " + Hex(std::string("wstring")) + " " +
                               Hex(std::vector<std::uint8_t>(bytes, bytes + size)) + " " +
                               Hex(AcquireEventRoutingModule()->RoutingParametersToBinary(params)) + " " +
                               std::to_string(::getpid());
  EXPECT_EQ(LineStartingWith(*owner, "adhoc test.adhoc.event"), expected);
  // Without data: an empty type name and an empty block; empty parameters are the
  // binary form of an empty map (no bytes).
  module->BroadcastAdHocEvent("test.adhoc.empty", nullptr, RoutingParameters());
  EXPECT_EQ(LineStartingWith(*owner, "adhoc test.adhoc.empty"),
            "adhoc test.adhoc.empty - - - " + std::to_string(::getpid()));
  // The broadcaster's asynchronous calls complete.
  EXPECT_TRUE(impl::GetModuleObject()->AdHocCalls()->get_low_level()->wait(20000000, false));
  // The owner's own creation was announced to every endpoint, its own included.
  owner->write_line("quit");
  EXPECT_EQ(owner->wait_for(60s).value_or(-1), 0);
}

TEST(TwoProcesses, ANewEndpointIsAnnouncedToTheOthers) {
  const std::wstring name = UniqueName(L"listener");
  std::optional<child_process> owner;
  ASSERT_TRUE(StartAnnouncedChild(owner, "endpoint_owner", {kvn::platform::to_utf8(name), "-"}, "ready", 60s,
                                  Announcement::among_others));
  GUID object{};
  CoCreateGuid(&object);
  auto mine = CreateTestEndpoint({UniqueName(L"announced"), Plain, object});
  auto full = MakeFullEndpointDescr(mine->GetEndpointDescr(), 0);
  const std::string id = kvn::platform::to_utf16le_bytes(full.endpointId);
  // The owner's own announcement may arrive at it later than its "ready": the line of
  // this endpoint is looked for among them.
  const std::string expected = "adhoc event_routing.rpc.endpoint.created " + Hex(std::string("wstring")) + " " +
                               Hex(id) + " - " + std::to_string(::getpid());
  std::string line;
  for (int i = 0; i < 10 && line != expected; ++i)
    line = LineStartingWith(*owner, "adhoc event_routing.rpc.endpoint.created");
  EXPECT_EQ(line, expected);
  owner->write_line("quit");
  EXPECT_EQ(owner->wait_for(60s).value_or(-1), 0);
}

}  // namespace
}  // namespace kvn::event_routing::rpc
