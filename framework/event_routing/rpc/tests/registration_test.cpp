// Registration of the interfaces per object UUID and the endpoint mapper entries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/event_routing/rpc/adhoc.h"
#include "framework/event_routing/rpc/registration.h"
#include "framework/event_routing/rpc/rpc_interfaces.h"
#include "framework/event_routing/rpc/test_hooks.h"
#include "framework/event_routing/rpc/tests/rpc_test_support.h"
#include "platform/base/machine.h"
#include "platform/base/utf16.h"
#include "platform/rpc/detail/endpoint_map_form.h"
#include "testing/child_process.h"

namespace kvn::event_routing::rpc {
namespace {
using kvn::platform::rpc::detail::endpoint_map_field;

using testing::CreateTestEndpoint;
using testing::UniqueName;

// Records the runtime calls of the registration; RegisterIf2 fails on the call whose
// number (from 1) is `failOn`, every call otherwise goes to the runtime when `passOn`.
struct Recorder {
  // Held by the three hooks and by Calls(), so the log is never copied while a hook adds to it.
  std::mutex lock;
  std::vector<std::string> calls;
  // Counts the register calls alone. The first one makes it 1, so a failOn of 0 matches no call
  // and nothing fails.
  int registerCalls = 0;
  int failOn = 0;
  bool passOn = false;
  GUID object{};
};
Recorder g_recorder;

std::string IfcName(RPC_IF_HANDLE ifc) {
  if (ifc == EventRoutingIfc1_ServerIfHandle()) return "ifc1";
  if (ifc == EndpointLinkIfc_ServerIfHandle()) return "link";
  if (ifc == EventRoutingIfc3_ServerIfHandle()) return "ifc3";
  if (ifc == AdHocEventIfc_ServerIfHandle()) return "adhoc";
  if (ifc == EventRoutingIfc5_ServerIfHandle()) return "ifc5";
  return "?";
}

// Logs the interface, "nil" or "typed", the kind of manager vector, then flags, call limit and
// size limit. The line is added before the failure is decided, so a refused registration appears
// in the log too. The lock stays held through the runtime call, which keeps the order of the lines
// equal to the order of the calls.
RPC_STATUS RecordRegister(RPC_IF_HANDLE ifc, UUID* type, RPC_MGR_EPV* epv, unsigned flags, unsigned maxCalls,
                          unsigned maxSize, RPC_IF_CALLBACK_FN callback) {
  std::lock_guard hold(g_recorder.lock);
  const bool nilType = type == nullptr;
  g_recorder.calls.push_back("register " + IfcName(ifc) + (nilType ? " nil" : " typed") +
                             (epv == nullptr ? " default" : epv == DefaultManagerEpv(ifc) ? " vector" : " other") +
                             " " + std::to_string(flags) + " " + std::to_string(maxCalls) + " " +
                             std::to_string(maxSize));
  // With failOn = 3 the count goes 1, 2, 3 and the third call returns here, without reaching the
  // runtime even when passOn is set.
  if (++g_recorder.registerCalls == g_recorder.failOn) return RPC_S_OUT_OF_MEMORY;
  return g_recorder.passOn ? RpcServerRegisterIf2(ifc, type, epv, flags, maxCalls, maxSize, callback) : RPC_S_OK;
}

RPC_STATUS RecordUnregister(RPC_IF_HANDLE ifc, UUID* type, int rundown) {
  std::lock_guard hold(g_recorder.lock);
  g_recorder.calls.push_back("unregister " + IfcName(ifc) + (type == nullptr ? " nil" : " typed") + " " +
                             std::to_string(rundown));
  return g_recorder.passOn ? RpcServerUnregisterIfEx(ifc, type, rundown) : RPC_S_OK;
}

RPC_STATUS RecordSetType(UUID* object, UUID* type) {
  std::lock_guard hold(g_recorder.lock);
  g_recorder.calls.push_back(std::string("set type ") + (*object == g_recorder.object ? "object" : "other") +
                             (type == nullptr ? " reset" : " new"));
  return g_recorder.passOn ? RpcObjectSetType(object, type) : RPC_S_OK;
}

const registration_runtime recording_runtime = {&RecordRegister, &RecordUnregister, &RecordSetType};

class InterfaceRegistration : public ::testing::Test {
 protected:
  // The recorder outlives each test, so it goes back to logging alone, with no failure and nothing
  // passed on, before the hooks are installed. A test that wants otherwise sets failOn or passOn
  // in its body.
  void SetUp() override {
    std::lock_guard hold(g_recorder.lock);
    g_recorder.calls.clear();
    g_recorder.registerCalls = 0;
    g_recorder.failOn = 0;
    g_recorder.passOn = false;
    CoCreateGuid(&g_recorder.object);
    SetRegistrationRuntimeForTests(&recording_runtime);
  }
  // Locals of the test body, such as endpoints, are destroyed before this runs, so whatever their
  // destruction undoes still meets the recording hooks.
  void TearDown() override { SetRegistrationRuntimeForTests(nullptr); }
  std::vector<std::string> Calls() {
    std::lock_guard hold(g_recorder.lock);
    return g_recorder.calls;
  }
};

TEST_F(InterfaceRegistration, FailureOfTheThirdInterfaceUndoesEverything) {
  g_recorder.failOn = 3;
  auto alive = std::make_shared<bool>(false);
  // Lives to the end of the test, so the unregister lines checked below come from the failing call
  // itself and not from the destruction of `kept`.
  kvn::tasklib::registrations kept;
  full_endpoint_descr descr = MakeFullEndpointDescr({L"x", Plain, g_recorder.object}, 0);
  try {
    impl::RegisterServerInterfaces(descr, alive, kept);
    FAIL() << "no exception";
  } catch (const kvn::exceptions::detail::base& e) {
    EXPECT_STREQ(e.what(), "kvn::event_routing::rpc::impl::RegisterIfc: Cannot register RPC ifc");
    EXPECT_EQ(e.code(), RPC_S_OUT_OF_MEMORY);
  }
  // The two interfaces that were registered are taken back in reverse order, the object's type
  // last. ifc3 has a register line but no unregister line, because its registration was refused.
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "set type object new",
                         "register ifc1 typed vector 1 1234 4294967295",
                         "register link typed vector 1 1234 4294967295",
                         "register ifc3 typed vector 1 1234 4294967295",
                         "unregister link typed 1",
                         "unregister ifc1 typed 1",
                         "set type object reset",
                     }));
  EXPECT_FALSE(*alive);
}

// A nil object gets no type, so the log holds five calls instead of six and starts with a register
// line. Type and manager vector are both null, logged as "nil default".
TEST_F(InterfaceRegistration, NilObjectRegistersWithTheDefaultVectorAndCookiesUndo) {
  auto alive = std::make_shared<bool>(false);
  {
    // Destroyed at the end of this block, which brings the unregister calls; `alive` stands
    // outside so that it can be read afterwards.
    kvn::tasklib::registrations kept;
    impl::RegisterServerInterfaces(MakeFullEndpointDescr({L"x", Plain, GUID{}}, 0), alive, kept);
    EXPECT_TRUE(*alive);
    EXPECT_EQ(Calls().size(), 5u);
    EXPECT_EQ(Calls().front(), "register ifc1 nil default 1 1234 4294967295");
    EXPECT_EQ(Calls().back(), "register ifc5 nil default 1 1234 4294967295");
  }
  EXPECT_FALSE(*alive);  // released: the interfaces are gone
  const auto calls = Calls();
  // Indexes 0 to 4 are the registrations and 5 to 9 their undoing in reverse order, so ifc5 stands
  // at 5 and ifc1 at 9. The assertion guards the indexing below.
  ASSERT_EQ(calls.size(), 10u);
  EXPECT_EQ(calls[5], "unregister ifc5 nil 1");
  EXPECT_EQ(calls[9], "unregister ifc1 nil 1");
}

TEST_F(InterfaceRegistration, EndpointsOfOneObjectShareOneRegistration) {
  g_recorder.passOn = true;
  GUID other{};
  CoCreateGuid(&other);
  auto first = CreateTestEndpoint({UniqueName(L"reg"), Plain, g_recorder.object});
  const std::size_t afterFirst = Calls().size();
  EXPECT_EQ(afterFirst, 6u);  // the object's type and five interfaces
  // Another name and PerSession instead of Plain, but the same object: the log must not grow. Only
  // `other` below brings six more calls, 12 in all.
  auto second = CreateTestEndpoint({UniqueName(L"reg"), PerSession, g_recorder.object});
  EXPECT_EQ(Calls().size(), afterFirst);
  auto third = CreateTestEndpoint({UniqueName(L"reg"), Plain, other});
  EXPECT_EQ(Calls().size(), 2 * afterFirst);
}

// Filtering by object keeps unrelated endpoints out of the counts. The order of the enumeration is
// kept, and the next test relies on it.
std::vector<full_endpoint_descr> Listed(const GUID& object) {
  std::vector<full_endpoint_descr> listed;
  ForEachAdHocEndpoint([&](const full_endpoint_descr& d) {
    if (d.objectUuid == object) listed.push_back(d);
  });
  return listed;
}

TEST(EndpointMapper, EndpointsOfOneObjectAreEnteredTogetherAndLeaveOneByOne) {
  GUID object{};
  CoCreateGuid(&object);
  const full_endpoint_descr a = MakeFullEndpointDescr({UniqueName(L"epm"), Plain, object}, 0);
  const full_endpoint_descr b = MakeFullEndpointDescr({UniqueName(L"epm"), Plain, object}, 0);
  auto& mapper = impl::EndpointMapperRegistrations::Instance();
  mapper.Unregister(a);  // never registered: nothing happens
  mapper.Register(a);
  mapper.Register(b);
  auto listed = Listed(object);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].fullName, a.fullName);
  EXPECT_EQ(listed[1].fullName, b.fullName);
  EXPECT_EQ(listed[1].endpointId, b.endpointId);
  mapper.Unregister(a);
  listed = Listed(object);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].fullName, b.fullName);
  mapper.Unregister(b);
  EXPECT_TRUE(Listed(object).empty());
}

TEST(EndpointMapper, NilObjectEndpointIsEnteredWithoutUuid) {
  const full_endpoint_descr a = MakeFullEndpointDescr({UniqueName(L"epm-nil"), Plain, GUID{}}, 0);
  auto& mapper = impl::EndpointMapperRegistrations::Instance();
  mapper.Register(a);
  // Without this flag a missing entry would pass, since the checks inside the callback would never
  // run. The search goes by name because a nil UUID does not single out one endpoint.
  bool found = false;
  ForEachAdHocEndpoint([&](const full_endpoint_descr& d) {
    if (d.fullName == a.fullName) {
      found = true;
      EXPECT_TRUE(IsNilUuid(d.objectUuid));
      // The id is the plain name here, while two_process_test.cpp expects the id of an endpoint
      // with an object to start with "binding_str=".
      EXPECT_EQ(d.endpointId, a.fullName);
    }
  });
  EXPECT_TRUE(found);
  mapper.Unregister(a);
}

// Another live process of this account, whose endpoint record the test writes: it waits
// until told.
KVN_TEST_CHILD(endpoint_record_owner) {
  kvn::testing::child_say("ready");
  kvn::testing::child_hear();
  return 0;
}

// `own` goes through the mapper, while `theirs` exists only as text in a file under the child's
// pid. Both carry the same object, so one listing must give exactly these two names: the damaged
// element may neither end the reading nor add an entry of its own.
TEST(EndpointMapper, EndpointsAfterADamagedElementOfAnotherProcessAreStillListed) {
  GUID object{};
  CoCreateGuid(&object);
  const full_endpoint_descr own = MakeFullEndpointDescr({UniqueName(L"epm-own"), Plain, object}, 0);
  const full_endpoint_descr theirs = MakeFullEndpointDescr({UniqueName(L"epm-theirs"), Plain, object}, 0);
  auto& mapper = impl::EndpointMapperRegistrations::Instance();
  mapper.Register(own);
  // The record of another live process of this account (a record counts only when its
  // file is its process's account's): an element whose endpoint is only a NUL, then a good one.
  auto other = kvn::testing::child_process::start("endpoint_record_owner", {});
  ASSERT_EQ(other.read_line(std::chrono::seconds(60)).value_or("nothing said"), "ready");
  RPC_IF_ID id{};
  ASSERT_EQ(RpcIfInqId(AdHocEventIfc_ServerIfHandle(), &id), RPC_S_OK);
  // The part common to both elements: interface UUID, major and minor version, object UUID. The id
  // is asked from the AdHocEventIfc handle, so the record follows the interface when its version
  // changes.
  const std::string element = "element " + kvn::platform::to_utf8(UuidToWString(id.Uuid)) + " " +
                              std::to_string(id.VersMajor) + " " + std::to_string(id.VersMinor) + " " +
                              kvn::platform::to_utf8(UuidToWString(object)) + " ";
  const std::string record =
      kvn::platform::machine::current().folder("rpc") + "/ep-" + std::to_string(other.pid()) + ".rec";
  {
    // The end of this block closes the stream, so the whole record is written before Listed reads
    // it.
    std::ofstream out(record);
    out << "kvn-rpc-endpoint-map 1\nprocess " << other.pid() << " 0\n";
    // The explicit length is needed: a string built from the literal "\0" would be empty, not one
    // NUL character.
    out << element << endpoint_map_field(std::string(1, '\0')) << " x\n";
    out << element << endpoint_map_field(kvn::platform::to_utf8(theirs.fullName)) << " x\n";
  }
  std::vector<std::wstring> names;
  for (const auto& d : Listed(object)) names.push_back(d.fullName);
  std::sort(names.begin(), names.end());
  std::vector<std::wstring> expected{own.fullName, theirs.fullName};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  mapper.Unregister(own);
  ::unlink(record.c_str());
  other.write_line("end");
  EXPECT_EQ(other.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
}

}  // namespace
}  // namespace kvn::event_routing::rpc
