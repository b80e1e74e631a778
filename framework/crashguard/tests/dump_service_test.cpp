// The dump service client against a stand-in service in this process that answers
// each registration as a test sets it and records every call.
#include <gtest/gtest.h>

#include "testing/child_process.h"

#include <cwctype>
#include <mutex>
#include <string>
#include <vector>

#include "framework/crashguard/crashguard_module.h"
#include "framework/crashguard/dump_service.h"
#include "framework/crashguard/tests/crashguard_fixture.h"
#include "framework/instkit/product_identity.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_stub.h"
#include "platform/system/system_info.h"

namespace kvn::crashguard {
namespace {

using testing::crash_guard_test;
using testing::dump_directory;

struct recorded_call {
  unsigned procedure;
  std::wstring folder;
  signed char first_chance, one, other_one, full_dump;
};

std::mutex g_lock;
std::vector<recorded_call> g_calls;
LONG g_answer = 0;

template <unsigned Procedure>
void stand_in_stub(kvn::platform::rpc::server_call& call) {
  const wchar_t* folder = nullptr;
  recorded_call record{Procedure, {}, 0, 0, 0, 0};
  auto& in = call.in();
  in.get_unique_wstring(folder);
  in.get_small(record.first_chance);
  in.get_small(record.one);
  in.get_small(record.other_one);
  in.get_small(record.full_dump);
  if (!in.finish()) return;
  record.folder = folder != nullptr ? folder : L"<null>";
  std::lock_guard guard(g_lock);
  g_calls.push_back(record);
  call.out().put_long(Procedure == 0 ? g_answer : 0);
}

const RPC_SERVER_STUB stand_in_stubs[] = {&stand_in_stub<0>, &stand_in_stub<1>};
const RPC_DISPATCH_TABLE stand_in_table = {2, stand_in_stubs, 0};
RPC_SERVER_INTERFACE stand_in_interface = {
    sizeof(RPC_SERVER_INTERFACE),
    {{0x15da0ced, 0x3e2d, 0x4f59, {0x8e, 0xac, 0xc7, 0xa3, 0xdd, 0x59, 0xc2, 0x96}}, {3, 0}},
    {},
    &stand_in_table,
    0,
    nullptr,
    nullptr,
    nullptr,
    0};

std::wstring endpoint() {
  std::wstring brand = kvn::product_info::get_product_identity().brand;
  for (auto& c : brand) c = static_cast<wchar_t>(std::towlower(c));
  return L"[" + brand + L"Dumpwright64]";
}

class dump_service_client_test : public crash_guard_test {
 protected:
  void SetUp() override {
    crash_guard_test::SetUp();
    module().SetFullDumpFraction(0);  // the module is the process's: no fraction from an earlier case
  }
  void TearDown() override {
    if (module().IsInstalled()) module().Uninstall();
    RpcServerUnregisterIfEx(&stand_in_interface, nullptr, 1);
    {
      std::lock_guard guard(g_lock);
      g_calls.clear();
    }
    crash_guard_test::TearDown();
  }
  void serve(LONG answer) {
    g_answer = answer;
    // The endpoint stays this process's until it ends; the interface comes and goes.
    static bool endpoint_held = false;
    std::wstring name = endpoint();
    if (!endpoint_held) {
      ASSERT_EQ(RpcServerUseProtseqEpW(reinterpret_cast<RPC_WSTR>(const_cast<wchar_t*>(L"ncalrpc")), 10,
                                       reinterpret_cast<RPC_WSTR>(name.data()), nullptr),
                RPC_S_OK);
    }
    endpoint_held = true;
    ASSERT_EQ(RpcServerRegisterIf2(&stand_in_interface, nullptr, nullptr, RPC_IF_AUTOLISTEN, 1234, 0xFFFFFFFF, nullptr),
              RPC_S_OK);
  }
  std::vector<recorded_call> calls() {
    std::lock_guard guard(g_lock);
    return g_calls;
  }
};

TEST_F(dump_service_client_test, AnAnswerOf183CountsAsAttachedAndUpdatesFollowTheFraction) {
  KVN_TEST_IN_OWN_PROCESS();  // the crash guard module and its dump service binding are process-wide
  serve(183);
  EXPECT_EQ(module().Install(dump_directory, 0x3EF, 3), install_result::external_dumping);
  EXPECT_TRUE(logged("CrashGuard initialized successfully, external debugger attached"));
  EXPECT_TRUE(module().Handler().IsAttached());
  // Its own filter too, for when the service is gone: this stand-in never traces it.
  EXPECT_TRUE(module().Handler().Hooks().filter_installed);
  EXPECT_FALSE(module().Handler().ServiceWatchesNow());
  EXPECT_FALSE(IsDebuggerPresent());
  auto seen = calls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].procedure, 0u);
  EXPECT_EQ(seen[0].folder, dump_directory);
  EXPECT_EQ(seen[0].first_chance, 0);
  EXPECT_EQ(seen[0].one, 1);
  EXPECT_EQ(seen[0].other_one, 1);
  EXPECT_EQ(seen[0].full_dump, 0);

  // A fraction of 16 makes every process a full-dump one.
  module().SetFullDumpFraction(16);
  EXPECT_TRUE(module().SetDumpDirectory(dump_directory));
  seen = calls();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].procedure, 1u);
  EXPECT_EQ(seen[1].full_dump, 1);
  EXPECT_EQ(seen[2].procedure, 1u);
  EXPECT_TRUE(module().Uninstall());
  EXPECT_FALSE(detail::DumpServiceBound());
}

TEST_F(dump_service_client_test, ARefusedRegistrationFallsBackAndFreesTheBinding) {
  KVN_TEST_IN_OWN_PROCESS();  // the crash guard module and its dump service binding are process-wide
  serve(5);
  EXPECT_EQ(module().Install(dump_directory, 0x3EF, 3), install_result::internal_dumping_only);
  EXPECT_TRUE(logged("CrashGuard initialized successfully, only internal dumping available"));
  EXPECT_FALSE(module().Handler().IsAttached());
  EXPECT_TRUE(module().Handler().Hooks().filter_installed);
  EXPECT_FALSE(detail::DumpServiceBound());
  module().SetFullDumpFraction(16);
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_TRUE(module().Uninstall());
}

TEST_F(dump_service_client_test, WithoutAServiceTheInstallUsesItsOwnFilter) {
  KVN_TEST_IN_OWN_PROCESS();  // the crash guard module and its dump service binding are process-wide
  EXPECT_EQ(module().Install(dump_directory, 0x3EF, 3), install_result::internal_dumping_only);
  EXPECT_FALSE(module().Handler().IsAttached());
  EXPECT_TRUE(module().Handler().Hooks().filter_installed);
  EXPECT_FALSE(detail::DumpServiceBound());
}

}  // namespace
}  // namespace kvn::crashguard
