// The RPC module: initialization, endpoints, lookups, the translate request, closing.
#include <gtest/gtest.h>

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "framework/core/exceptions.h"
#include "framework/core/text_conversion.h"
#include "framework/event_routing/module.h"
#include "framework/event_routing/rpc/adhoc.h"
#include "framework/event_routing/rpc/module_impl.h"
#include "framework/event_routing/rpc/remote_exception.h"
#include "framework/event_routing/rpc/rpc_endpoint.h"
#include "framework/event_routing/rpc/server_routines.h"
#include "framework/event_routing/rpc/test_hooks.h"
#include "framework/event_routing/rpc/tests/rpc_test_support.h"
#include "framework/log/log.h"
#include "platform/files/files.h"
#include "framework/serialization/data_access.h"
#include "framework/serialization/json_conversion_module.h"
#include "framework/serialization/type_name.h"
#include "testing/child_process.h"

namespace kvn::event_routing::rpc {
namespace {

using testing::CreateTestEndpoint;
using testing::KeepLogRecords;
using testing::MessageOf;
using testing::UniqueName;

// The expected strings are spelled the way MSVC writes types, with the class and struct keywords
// and the default allocators written out. The name also serves as a type key at run time: the
// tests below pass this same tuple name to Translate and get it back as the envelope's "type".
// Changing an alias therefore changes what peers must send.
TEST(RpcModule, TranslateTypesHaveTheirCompilerNames) {
  EXPECT_EQ(kvn::serialization::GetTypeName<impl::TranslateInput>(),
            "class std::tuple<class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> "
            ">,class std::vector<unsigned char,class std::allocator<unsigned char> > >");
  // std::_Ignore is the type of std::ignore in the MSVC library, so the second half of the output
  // carries no data and only the JSON value matters to callers.
  EXPECT_EQ(kvn::serialization::GetTypeName<impl::TranslateOutput>(),
            "struct std::pair<class Json::Value,class std::tuple<struct std::_Ignore const ,struct std::_Ignore "
            "const > >");
}

// Sends the request through the general router, not to the handler directly, so routing, input
// decoding and the answer's type are all covered.
class TranslateRequest : public ::testing::Test {
 protected:
  // No test body that relies only on Translate acquires the module itself, so it has to happen
  // here before the first request is routed.
  void SetUp() override { AcquireRpcModule(); }
  // The answer's JSON value; throws what the routing throws.
  Json::Value Translate(const std::string& type, std::vector<std::uint8_t> bytes) {
    // MakeDataValue puts a new holder into input and gives access to the value inside, which the
    // assignment then fills.
    std::shared_ptr<kvn::serialization::IDataHolder> input;
    *kvn::serialization::MakeDataValue<impl::TranslateInput>(input) = {type, std::move(bytes)};
    MutableDataHolderPtr output, error;
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
    // cannot be used in a function that returns Json::Value.
    EXPECT_TRUE(RouteRequest("event_routing.translate_bin_to_json", input, output, error, RoutingParameters()));
    // A missing or differently typed answer becomes the string "no answer", not a null value. JSON
    // null is a genuine answer here, and UnknownTypeAnswersNull must not pass when nothing was
    // answered.
    const auto* answer = kvn::serialization::DataValuePtr<impl::TranslateOutput>(output);
    return answer != nullptr ? answer->first : Json::Value("no answer");
  }
};

// The request still counts as processed, since Translate expects RouteRequest to return true; the
// unknown type shows only in the null value.
TEST_F(TranslateRequest, UnknownTypeAnswersNull) { EXPECT_TRUE(Translate("no such type", {1, 2}).isNull()); }

TEST_F(TranslateRequest, EmptyBinaryFormAnswersTheDefaultValuesEnvelope) {
  const Json::Value envelope = Translate("wstring", {});
  EXPECT_EQ(envelope["type"].asString(), "wstring");
  EXPECT_EQ(envelope["signature"].asString(), kvn::serialization::envelope_signature);
  EXPECT_EQ(envelope["data"].asString(), "");
}

TEST_F(TranslateRequest, BinaryFormBecomesTheEnvelope) {
  auto holder = kvn::serialization::CreateWStringData(L"h\u00e9");
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  // The bytes come from the real serializer, so the test depends on a round trip and not on a
  // hand-written layout.
  holder->GetData()->GetSerializedData(bytes, size);
  const Json::Value envelope = Translate("wstring", std::vector<std::uint8_t>(bytes, bytes + size));
  EXPECT_EQ(envelope["data"].asString(), "h\u00e9");
}

TEST_F(TranslateRequest, MalformedBinaryFormIsTheRequestsError) {
  const std::string tupleType = kvn::serialization::GetTypeName<impl::TranslateInput>();
  // The tuple starts with a string, so the first four bytes are read as its length. Little-endian
  // FF FF FF 7F is 0x7FFFFFFF, or 2147483647, far more than the input holds. The exception passes
  // through RouteRequest to the caller.
  EXPECT_EQ(MessageOf([&] { Translate(tupleType, {0xFF, 0xFF, 0xFF, 0x7F}); }),
            "kvn::serialization::Deserialize: Invalid string size: 2147483647");
  // The empty form of a structure is its default value.
  const Json::Value envelope = Translate(tupleType, {});
  EXPECT_EQ(envelope["type"].asString(), tupleType);
  // One element for each tuple member: the string, then the byte vector. Both are empty by
  // default.
  ASSERT_EQ(envelope["data"].size(), 2u);
  EXPECT_EQ(envelope["data"][0].asString(), "");
  EXPECT_EQ(envelope["data"][1].size(), 0u);
}

TEST_F(TranslateRequest, JsonInputIsReadAndOtherInputDeclined) {
  kvn::serialization::RegisterTypeForProcess<Json::Value, 1>();
  std::shared_ptr<kvn::serialization::IDataHolder> input;
  // The same two parts as TranslateInput, written as a plain JSON array without an envelope: the
  // type name, then the bytes as an array. With no bytes, the answer is the default wstring's
  // envelope.
  Json::Value bare(Json::arrayValue);
  bare.append("wstring");
  bare.append(Json::Value(Json::arrayValue));
  *kvn::serialization::MakeDataValue<Json::Value>(input) = bare;
  MutableDataHolderPtr output, error;
  ASSERT_TRUE(RouteRequest("event_routing.translate_bin_to_json", input, output, error, RoutingParameters()));
  EXPECT_EQ(kvn::serialization::DataValuePtr<impl::TranslateOutput>(output)->first["type"].asString(), "wstring");
  // An envelope of another type, or another kind of data, is not this handler's.
  *kvn::serialization::MakeDataValue<Json::Value>(input) =
      kvn::serialization::AcquireJsonConversionModule()->MakeEnvelope("class other", bare);
  // With this parameter set, a request that no handler takes shows up as a false return, which the
  // two checks below read.
  RoutingParameters quiet;
  SetRoutingParameter(quiet, routing_parameter_names::suppress_not_processed_exception, std::int64_t{1});
  // The payload is the very array accepted above, so only the envelope's type "class other" makes
  // the handler decline.
  EXPECT_FALSE(RouteRequest("event_routing.translate_bin_to_json", input, output, error, quiet));
  EXPECT_FALSE(RouteRequest("event_routing.translate_bin_to_json", kvn::serialization::CreateWStringData(L"x"),
                            output, error, quiet));
}

TEST(RpcModule, FindEndpointFallsBackToTheNameWithoutObject) {
  const std::wstring name = UniqueName(L"find");
  auto endpoint = CreateTestEndpoint({name, Plain, GUID{}});
  auto module = AcquireRpcModule();
  GUID object{};
  CoCreateGuid(&object);
  EXPECT_EQ(module->FindEndpoint({name, Plain, GUID{}}), endpoint);
  // Nothing is registered under this fresh GUID, so the exact lookup misses and the entry with the
  // zero GUID and the same name answers.
  EXPECT_EQ(module->FindEndpoint({name, Plain, object}), endpoint);
  EXPECT_EQ(module->FindEndpoint({UniqueName(L"find"), Plain, GUID{}}), nullptr);
}

TEST(RpcModule, CreationFailureLeavesTheMapsUnchanged) {
  auto module = AcquireRpcModule();
  try {
    CreateTestEndpoint({L"", Plain, GUID{}});
    FAIL() << "no exception";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_EQ(e.code(), 1706);  // RPC_S_INVALID_ENDPOINT_FORMAT, at the first try
    EXPECT_STREQ(e.what(), "Cannot register RPC server ");
  }
  // Looks up the same descriptor that failed, to show that no half-created endpoint was left
  // behind.
  EXPECT_EQ(module->FindEndpoint({L"", Plain, GUID{}}), nullptr);
}

// The order of the steps is the test: use before initialization, a failed try, a successful one, a
// refused second one, closing, and a refused one after closing.
TEST(RpcModule, InitializeCloseAndTheirOnce) {
  KVN_TEST_IN_OWN_PROCESS();  // initializing and closing happen once per process
  auto module = AcquireRpcModule();
  EXPECT_EQ(module->GetRpcEndpoint(), nullptr);
  EXPECT_EQ(MessageOf([] { GenericEventSender(); }),
            "kvn::event_routing::rpc::GenericEventSender: rpcEndpoint is NULL.");
  // A failed creation leaves the module uninitialized.
  EXPECT_EQ(MessageOf([&] { module->Initialize({L"", Plain, GUID{}}, NoRpcEndpointFlags, 0, {}, {}); }),
            "Cannot register RPC server ");
  EXPECT_EQ(module->GetRpcEndpoint(), nullptr);
  const std::wstring name = UniqueName(L"main");
  // Succeeds although the call before it threw, so a failed try does not use up the single
  // initialization.
  module->Initialize({name, PerSession, GUID{}}, NoRpcEndpointFlags, 5, [](DWORD) { return true; }, {});
  auto main = std::dynamic_pointer_cast<impl::RpcEndpoint>(module->GetRpcEndpoint());
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->GetEndpointTrustLevel(), 5);
  // A PerSession name gets the session id as a suffix: in session 1, "abc" becomes "abc:1".
  EXPECT_EQ(main->GetFullEndpointDescr().fullName, name + L":" + std::to_wstring(module->GetSessionId()));
  // No mask was added, yet any path is accepted. An endpoint made by CreateEndpoint behaves
  // differently; see NewEndpointState.
  EXPECT_TRUE(main->IsEventAccepted("any.path"));
  EXPECT_TRUE(main->IsRequestOrSnowballAccepted("any.path"));
  EXPECT_NO_THROW(GenericEventSender().BroadcastData("a.b", kvn::serialization::CreateWStringData(L"x")));
  EXPECT_TRUE(module->IsEndpointRunning({name, PerSession, GUID{}}, module->GetSessionId()));
  const std::string again = "event_routing::rpc: Module has been already initialized";
  // A fresh, valid name, so the refusal can only come from the earlier initialization.
  EXPECT_EQ(MessageOf([&] { module->Initialize({UniqueName(L"main"), Plain, GUID{}}, NoRpcEndpointFlags, 0, {}, {}); }),
            again);

  module->Close(kvn::threading::universal_timeout(0));
  EXPECT_EQ(module->GetRpcEndpoint(), main);  // the main endpoint stays
  // Closing removes the endpoint from lookups by descriptor, while the module keeps its own
  // pointer to it.
  EXPECT_EQ(module->FindEndpoint({name, PerSession, GUID{}}), nullptr);
  EXPECT_EQ(MessageOf([&] { module->Initialize({UniqueName(L"main"), Plain, GUID{}}, NoRpcEndpointFlags, 0, {}, {}); }),
            again);
  // Every server routine refuses from now on; the interfaces are gone.
  EXPECT_EQ(impl::SendEventImpl(nullptr, "a.b", "", nullptr, 0, nullptr, 0), 641);
  EXPECT_EQ(impl::SendAdHocEventImpl(nullptr, "a.b", "", nullptr, 0, nullptr, 0), 641);
  // The same query returned true before Close.
  EXPECT_FALSE(module->IsEndpointRunning({name, PerSession, GUID{}}, module->GetSessionId()));
  module->Close(kvn::threading::universal_timeout(0));  // twice is harmless
}

TEST(RpcEndpointObject, NewEndpointState) {
  auto endpoint = std::dynamic_pointer_cast<impl::RpcEndpoint>(CreateTestEndpoint({UniqueName(L"state"), Plain, GUID{}}));
  ASSERT_NE(endpoint, nullptr);
  // The largest signed 64-bit value, in effect no time limit until one is set.
  EXPECT_EQ(endpoint->GetRpcCallTimeout().count(), 0x7FFFFFFFFFFFFFFF);
  endpoint->SetRpcCallTimeout(kvn::threading::universal_timeout(5));
  EXPECT_EQ(endpoint->GetRpcCallTimeout().count(), 5);
  // Only the event-routing layer's own events until masks are added.
  EXPECT_TRUE(endpoint->IsEventAccepted("event_routing.rpc.endpoint.created"));
  EXPECT_FALSE(endpoint->IsEventAccepted("other.event"));
  // Events and requests have separate masks: the built-in "event_routing.*" lets events through
  // but not a request with such a path.
  EXPECT_FALSE(endpoint->IsRequestOrSnowballAccepted("event_routing.x"));
  endpoint->AddAcceptedRequestOrSnoowballMask("req.*");
  EXPECT_TRUE(endpoint->IsRequestOrSnowballAccepted("req.one"));
  EXPECT_FALSE(endpoint->IsConnectedTo(L"peer"));
  // A peer that is not running: 0x80004005 (the result event reports 1722).
  EXPECT_EQ(endpoint->AskToResendToMe("[event]a.*", {L"peer", Plain, GUID{}}, 0), 0x80004005u);
}

// A missing callback and a throwing one both count as distrust: IsTrustedProcess answers false and
// lets no exception out.
TEST(RpcEndpointObject, TrustCallbackNeverThrows) {
  auto module = AcquireRpcModule();
  auto make = [&](TrustCallback trust) {
    return std::dynamic_pointer_cast<impl::RpcEndpoint>(
        module->CreateEndpoint({UniqueName(L"trust"), Plain, GUID{}}, NoRpcEndpointFlags, 0, 0, std::move(trust), {}));
  };
  EXPECT_FALSE(make({})->IsTrustedProcess(1));
  EXPECT_FALSE(make([](DWORD) -> bool { throw kvn::exceptions::error("no"); })->IsTrustedProcess(1));
  EXPECT_TRUE(make([](DWORD pid) { return pid == 7; })->IsTrustedProcess(7));
}

TEST(RpcEndpointObject, SerializableGuardOfBroadcasts) {
  auto endpoint = CreateTestEndpoint({UniqueName(L"guard"), Plain, GUID{}});
  EXPECT_NO_THROW(endpoint->BroadcastEvent("a.b", kvn::serialization::CreateWStringData(L"x"), RoutingParameters()));
  // Null data passes the serializable check, and a peer that is not running does not make the
  // broadcast throw.
  EXPECT_NO_THROW(endpoint->BroadcastEvent({L"peer", Plain, GUID{}}, 0, "a.b", nullptr, RoutingParameters()));
  const std::string refused =
      "kvn::event_routing::rpc::impl::RpcEndpoint::BroadcastEvent: Cannot send event through RPC endpoint when data "
      "is not serializable.";
  const auto localOnly = std::make_shared<testing::LocalOnlyHolder>();
  EXPECT_EQ(MessageOf([&] { endpoint->BroadcastEvent("a.b", localOnly, RoutingParameters()); }), refused);
  // The peer is not running either, yet the refusal is still raised, so the check does not depend
  // on anything being delivered.
  EXPECT_EQ(MessageOf([&] { endpoint->BroadcastEvent({L"peer", Plain, GUID{}}, 0, "a.b", localOnly, {}); }), refused);
}

TEST(RpcEndpointObject, ShutdownRemovesTheMapperEntryAndCanBeRepeated) {
  GUID object{};
  CoCreateGuid(&object);
  // The fresh object GUID marks this endpoint's mapper entry, so entries of other endpoints on the
  // machine cannot disturb the count.
  auto endpoint = CreateTestEndpoint({UniqueName(L"shut"), Plain, object});
  auto listed = [&] {
    int count = 0;
    ForEachAdHocEndpoint([&](const full_endpoint_descr& d) { count += d.objectUuid == object ? 1 : 0; });
    return count;
  };
  EXPECT_EQ(listed(), 1);
  endpoint->Shutdown(kvn::threading::universal_timeout(0));
  EXPECT_EQ(listed(), 0);
  endpoint->Shutdown(kvn::threading::universal_timeout(0));
  EXPECT_EQ(listed(), 0);
}

TEST(RpcEndpointObject, OperationsWriteTheirDebugLines) {
  auto logger = kvn::log::GetLogger();
  ASSERT_NE(logger, nullptr);
  // Index of the first record that belongs to this test; the loop below starts there.
  const std::size_t skip = KeepLogRecords(*logger);
  auto endpoint = CreateTestEndpoint({UniqueName(L"logged"), Plain, GUID{}});
  endpoint->AddAcceptedEventMask("a.*");
  endpoint->Shutdown(kvn::threading::universal_timeout(0));
  const std::wstring cs = MakeFullEndpointDescr(endpoint->GetEndpointDescr(), 0).connectionString;
  std::vector<std::wstring> lines;
  const auto rows = logger->GetRecentRecords();
  for (std::size_t i = skip; i < rows.size(); ++i)
    if (rows[i].size() >= 6 && rows[i][2] == L"event_r_rpc" && rows[i][5].find(cs) != std::wstring::npos)
      lines.push_back(rows[i][5]);
  const std::wstring prefix = L"kvn::event_routing::rpc::impl::RpcEndpoint::";
  // Exact content and order are compared. The "event_routing.*" mask is not added by the test:
  // creating the endpoint adds it, which is why a new endpoint accepts the layer's own events.
  EXPECT_EQ(lines, (std::vector<std::wstring>{
                       prefix + L"RpcEndpoint(\"" + cs + L"\")",
                       prefix + L"AddAcceptedEventMask(this=\"" + cs + L"\",\"event_routing.*\")",
                       prefix + L"AddAcceptedEventMask(this=\"" + cs + L"\",\"a.*\")",
                       prefix + L"Shutdown(this=\"" + cs + L"\",0)",
                   }));
}

int g_attempts = 0;
void CountAttempt(int) { ++g_attempts; }

// Ad-hoc arrivals of one path at one endpoint.
std::mutex g_arrivalLock;
std::condition_variable g_arrived;
std::string g_arrivalPath;
std::wstring g_arrivalEndpoint;
int g_arrivals = 0;

// Other arrivals are filtered out, because a broadcast may reach other endpoints too. Path and
// endpoint must both match, and the count changes under the lock that the waiting test also holds.
void CountArrival(const adhoc_arrival& arrival) {
  std::lock_guard hold(g_arrivalLock);
  if (arrival.path != g_arrivalPath || arrival.endpoint != g_arrivalEndpoint) return;
  ++g_arrivals;
  g_arrived.notify_all();
}

// Endpoint-mapper elements of the endpoint's binding.
int TimesListed(const std::shared_ptr<IRpcEndpoint>& endpoint) {
  const std::wstring binding = MakeFullEndpointDescr(endpoint->GetEndpointDescr(), 0).stringBinding;
  int count = 0;
  ForEachAdHocEndpoint([&](const full_endpoint_descr& d) { count += d.stringBinding == binding ? 1 : 0; });
  return count;
}

// Covers endpoints of one process that share a name: how many registration tries each creation
// needs, and whether a shared mapper entry outlives one of its owners.
TEST(RpcEndpointObject, SecondEndpointOfAnOwnNameReturnsAtOnce) {
  const std::wstring name = UniqueName(L"twice");
  g_attempts = 0;
  SetServerEndpointAttemptObserverForTests(&CountAttempt);
  auto first = CreateTestEndpoint({name, Plain, GUID{}});
  EXPECT_EQ(g_attempts, 1);
  auto second = CreateTestEndpoint({name, PerSession, GUID{}});  // another full name
  // The counter was not reset after the first creation, so this is 1 + 1.
  EXPECT_EQ(g_attempts, 2);
  g_attempts = 0;
  GUID object{};
  CoCreateGuid(&object);
  auto third = CreateTestEndpoint({name, Plain, object});  // the first's full name: found by its ping
  EXPECT_EQ(g_attempts, 1);
  g_attempts = 0;
  auto fourth = CreateTestEndpoint({name, Plain, GUID{}});  // now known without a try
  EXPECT_EQ(g_attempts, 0);
  SetServerEndpointAttemptObserverForTests(nullptr);
  EXPECT_TRUE(impl::GetModuleObject()->IsOwnEndpointName(name));

  // The first and the fourth share one full name: listed once while both live, and
  // still listed (and reached by an ad-hoc broadcast) once the first is gone, however
  // often it was shut down.
  EXPECT_EQ(TimesListed(fourth), 1);
  // The explicit Shutdown and the release of the pointer may each run the first endpoint's
  // cleanup. Neither may take away the mapper entry that the fourth still needs.
  first->Shutdown(kvn::threading::universal_timeout(0));
  first.reset();
  EXPECT_EQ(TimesListed(fourth), 1);
  EXPECT_EQ(TimesListed(third), 1);
  {
    // The filter is complete before the observer is installed, and the lock is released before the
    // broadcast, since CountArrival takes the same lock.
    std::lock_guard hold(g_arrivalLock);
    g_arrivalPath = "test.twice." + kvn::to_narrow(name);
    g_arrivalEndpoint = MakeFullEndpointDescr(fourth->GetEndpointDescr(), 0).connectionString;
    g_arrivals = 0;
  }
  SetAdHocObserverForTests(&CountArrival);
  auto module = impl::GetModuleObject();
  module->BroadcastAdHocEvent(g_arrivalPath, kvn::serialization::CreateWStringData(L"x"), RoutingParameters());
  {
    std::unique_lock hold(g_arrivalLock);
    // The predicate covers an arrival that came before the wait began; 60 seconds is only the
    // upper limit. The block then frees the lock, so a late CountArrival can still get in while
    // the calls finish.
    EXPECT_TRUE(g_arrived.wait_for(hold, std::chrono::seconds(60), [] { return g_arrivals > 0; }));
  }
  // Every call the broadcast started has ended, then a grace period: no second one.
  EXPECT_TRUE(module->AdHocCalls()->get_low_level()->wait(20000000, false));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  SetAdHocObserverForTests(nullptr);
  std::lock_guard hold(g_arrivalLock);
  // The wait above is satisfied by any count over zero; this check catches a duplicate, such as 2
  // if the shared full name were served twice.
  EXPECT_EQ(g_arrivals, 1);
}

}  // namespace
}  // namespace kvn::event_routing::rpc
