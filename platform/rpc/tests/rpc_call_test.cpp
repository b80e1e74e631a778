// Calls between two processes: endpoint names, the round trip of every argument shape,
// dispatch errors, parallel and nested calls, the caller's identity.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <string>
#include <vector>

#include "platform/base/utf16.h"
#include "platform/rpc/tests/rpc_test_interface.h"
#include "platform/security/token.h"
#include "platform/base/handle_table.h"
#include "platform/threads/thread.h"
#include "testing/child_process.h"

using kvn::testing::child_process;
using namespace rpc_test;

namespace rpc_test {

void stub_identity(server_call& call) {
  if (!call.in().finish()) return;
  ULONG pid = 0;
  I_RpcBindingInqLocalClientPID(nullptr, &pid);
  std::vector<std::uint8_t> sid;
  LONG ok = 0;
  if (RpcImpersonateClient(nullptr) == RPC_S_OK) {
    HANDLE token = nullptr;
    if (OpenThreadToken(GetCurrentThread(), TOKEN_IMPERSONATE | TOKEN_QUERY, TRUE, &token)) {
      DWORD needed = 0;
      GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
      std::vector<std::uint8_t> buffer(needed);
      if (GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed)) {
        auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
        auto* bytes = static_cast<std::uint8_t*>(user->User.Sid);
        sid.assign(bytes, bytes + GetLengthSid(user->User.Sid));
        ok = 1;
      }
      CloseHandle(token);
    }
    // Left impersonating on purpose: the runtime must revert when the routine returns.
  }
  // The binding handle the routine receives and the null handle name the same call.
  RPC_WSTR explicit_text = nullptr, null_text = nullptr, endpoint = nullptr;
  ULONG explicit_pid = 0;
  if (RpcBindingToStringBindingW(call.binding(), &explicit_text) != RPC_S_OK ||
      RpcBindingToStringBindingW(nullptr, &null_text) != RPC_S_OK ||
      std::wstring(explicit_text) != std::wstring(null_text) ||
      RpcStringBindingParseW(null_text, nullptr, nullptr, nullptr, &endpoint, nullptr) != RPC_S_OK ||
      std::wstring(endpoint) != state().own_endpoint ||
      I_RpcBindingInqLocalClientPID(call.binding(), &explicit_pid) != RPC_S_OK || explicit_pid != pid)
    ok = 0;
  RpcStringFreeW(&explicit_text);
  RpcStringFreeW(&null_text);
  RpcStringFreeW(&endpoint);
  call.out().put_ulong(pid);
  call.out().put_bytes(sid.empty() ? nullptr : sid.data(), static_cast<ULONG>(sid.size()));
  call.out().put_long(ok);
}

}  // namespace rpc_test

namespace {

std::atomic<int> g_calls_ended_impersonating{0};
std::atomic<int> g_calls_ended{0};

void check_not_impersonating() {
  HANDLE token = nullptr;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
    CloseHandle(token);
    ++g_calls_ended_impersonating;
  }
  ++g_calls_ended;
}

// A child that serves the test interfaces on argv[1] until told "quit".
KVN_TEST_CHILD(rpc_server) {
  const std::wstring endpoint = kvn::platform::from_utf8(argv[1]);
  const RPC_STATUS st = serve(endpoint);
  kvn::testing::child_say("ready " + std::to_string(st));
  while (auto line = kvn::testing::child_hear()) {
    if (*line == "quit") break;
  }
  return 0;
}

child_process start_server(const std::wstring& endpoint) {
  auto child = child_process::start("rpc_server", {kvn::platform::to_utf8(endpoint)});
  auto line = child.read_line();
  EXPECT_EQ(line.value_or("none"), "ready 0");
  return child;
}

RPC_STATUS use_endpoint(const std::wstring& name) {
  return RpcServerUseProtseqEpW(const_cast<wchar_t*>(L"ncalrpc"), 10, const_cast<wchar_t*>(name.c_str()), nullptr);
}

TEST(RpcEndpoint, NameHeldByLiveProcessIsDuplicateAndFreeAtOnceAfterItsDeath) {
  const std::wstring name = unique_name(L"svc") + L"@\\\"x";
  auto child = start_server(name);
  EXPECT_EQ(use_endpoint(name), RPC_S_DUPLICATE_ENDPOINT);
  child.kill(SIGKILL);
  child.wait();
  EXPECT_EQ(use_endpoint(name), RPC_S_OK);    // the first try succeeds
  EXPECT_EQ(use_endpoint(name), RPC_S_DUPLICATE_ENDPOINT);  // held by this process now
  // Names are compared exactly: another case is another name.
  std::wstring upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::towupper);
  EXPECT_EQ(use_endpoint(upper), RPC_S_OK);
}

TEST(RpcEndpoint, ProtocolSequencesAndDescriptors) {
  EXPECT_EQ(RpcServerUseProtseqEpW(const_cast<wchar_t*>(L"ncacn_ip_tcp"), 10, const_cast<wchar_t*>(L"x"), nullptr),
            RPC_S_PROTSEQ_NOT_SUPPORTED);
  SECURITY_DESCRIPTOR sd{};
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
  const std::wstring name = unique_name(L"nulldacl");
  EXPECT_EQ(RpcServerUseProtseqEpW(const_cast<wchar_t*>(L"ncalrpc"), 10, const_cast<wchar_t*>(name.c_str()), &sd),
            RPC_S_OK);
  ACL acl{ACL_REVISION, 0, sizeof(ACL), 0, 0};
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, &acl, FALSE));
  const std::wstring other = unique_name(L"dacl");
  EXPECT_EQ(RpcServerUseProtseqEpW(const_cast<wchar_t*>(L"ncalrpc"), 10, const_cast<wchar_t*>(other.c_str()), &sd),
            RPC_S_NOT_SUPPORTED);
}

class RpcCall : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_ = unique_name(L"[rpcTest64]");
    server_.emplace(start_server(endpoint_));
    binding_ = bind_to(endpoint_);
    ASSERT_NE(binding_, nullptr);
  }
  void TearDown() override {
    if (binding_) RpcBindingFree(&binding_);
  }
  std::wstring endpoint_;
  std::optional<child_process> server_;
  RPC_BINDING_HANDLE binding_ = nullptr;
};

TEST_F(RpcCall, EveryArgumentShapeRoundTrips) {
  struct shape {
    std::wstring wide;
    std::string narrow;
    const wchar_t* unique;
    std::vector<std::uint8_t> bytes;
    bool null_bytes;
  };
  std::vector<std::uint8_t> large(3 * 1024 * 1024);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
  const std::wstring long_wide(70000, L'\U0001F600');  // beyond the BMP: two UTF-16 units each
  const shape cases[] = {
      {L"", "", nullptr, {}, true},
      {L"wide \u00e9\u4e2d", "narrow \xc3\xa9", L"unique", {1, 2, 3}, false},
      {long_wide, std::string(100000, 'n'), L"", large, false},
      {L"x", "y", nullptr, {}, false},  // an empty, non-null array
  };
  static const std::uint8_t empty_but_not_null = 0;
  for (const shape& c : cases) {
    const std::uint8_t* in_data = c.null_bytes ? nullptr : c.bytes.empty() ? &empty_but_not_null : c.bytes.data();
    char* s_out = nullptr;
    wchar_t* w_out = nullptr;
    std::uint8_t* data_out = nullptr;
    ULONG n_out = 0;
    LONG result = -1;
    ASSERT_EQ(Echo(binding_, c.wide.c_str(), c.narrow.c_str(), c.unique, in_data,
                   static_cast<ULONG>(c.bytes.size()), &s_out, &w_out, &data_out, &n_out, &result),
              RPC_S_OK);
    EXPECT_EQ(std::string(s_out), c.narrow);
    EXPECT_EQ(std::wstring(w_out), c.wide + L"|" + (c.unique ? c.unique : L"<null>"));
    std::vector<std::uint8_t> expected(c.bytes.rbegin(), c.bytes.rend());
    ASSERT_EQ(n_out, expected.size());
    if (c.null_bytes) { EXPECT_EQ(data_out, nullptr); }
    else ASSERT_NE(data_out, nullptr);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), data_out));
    EXPECT_EQ(result, static_cast<LONG>(c.bytes.size()));
    // The [out] buffers are blocks of the process heap.
    EXPECT_NE(HeapSize(GetProcessHeap(), 0, s_out), static_cast<SIZE_T>(-1));
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, s_out));
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, w_out));
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, data_out));
  }
}

TEST_F(RpcCall, DispatchErrors) {
  // An interface the server doesn't have; another major version; a newer minor version.
  RPC_CLIENT_INTERFACE other = test_client;
  other.InterfaceId.SyntaxGUID.Data1 ^= 1;
  RPC_CLIENT_INTERFACE major2 = test_client;
  major2.InterfaceId.SyntaxVersion.MajorVersion = 2;
  RPC_CLIENT_INTERFACE minor1 = test_client;
  minor1.InterfaceId.SyntaxVersion.MinorVersion = 1;
  for (RPC_CLIENT_INTERFACE* ifc : {&other, &major2, &minor1}) {
    client_call call(binding_, ifc, 1);
    call.in().put_long(0);
    EXPECT_EQ(call.invoke(), RPC_S_UNKNOWN_IF);
  }
  client_call out_of_range(binding_, &test_client, 99);
  EXPECT_EQ(out_of_range.invoke(), RPC_S_PROCNUM_OUT_OF_RANGE);
  // Arguments that don't fit the procedure's shape never reach the routine.
  client_call short_args(binding_, &test_client, 1);
  short_args.in().put_small(1);
  EXPECT_EQ(short_args.invoke(), RPC_X_BAD_STUB_DATA);
  client_call long_args(binding_, &test_client, 1);
  long_args.in().put_long(1);
  long_args.in().put_long(2);
  EXPECT_EQ(long_args.invoke(), RPC_X_BAD_STUB_DATA);
  // The connection still serves.
  LONG result = 0;
  EXPECT_EQ(rpc_test::Sleep(binding_, 0, &result), RPC_S_OK);
}

TEST_F(RpcCall, ObjectTypesSelectTheManagerVector) {
  // The server child registered only the nil type: an object with a type of its own
  // there is unknown (the server's object table is its own, so a random object UUID
  // has the nil type and is served).
  UUID object{};
  UuidCreate(&object);
  ASSERT_EQ(RpcBindingSetObject(binding_, &object), RPC_S_OK);
  LONG result = 0;
  EXPECT_EQ(rpc_test::Sleep(binding_, 0, &result), RPC_S_OK);
  // In this process: a type without a manager vector of the interface.
  const std::wstring name = unique_name(L"objects");
  ASSERT_EQ(serve(name), RPC_S_OK);
  UUID type{};
  UuidCreate(&type);
  ASSERT_EQ(RpcObjectSetType(&object, &type), RPC_S_OK);
  RPC_BINDING_HANDLE local = bind_to(name);
  ASSERT_EQ(RpcBindingSetObject(local, &object), RPC_S_OK);
  EXPECT_EQ(rpc_test::Sleep(local, 0, &result), RPC_S_UNKNOWN_MGR_TYPE);
  int typed_epv = 0;
  ASSERT_EQ(RpcServerRegisterIf2(&test_server, &type, &typed_epv, RPC_IF_AUTOLISTEN, 1234, 0xFFFFFFFF, nullptr),
            RPC_S_OK);
  EXPECT_EQ(rpc_test::Sleep(local, 0, &result), RPC_S_OK);
  ASSERT_EQ(RpcServerUnregisterIfEx(&test_server, &type, 1), RPC_S_OK);
  EXPECT_EQ(rpc_test::Sleep(local, 0, &result), RPC_S_UNKNOWN_MGR_TYPE);
  ASSERT_EQ(RpcObjectSetType(&object, nullptr), RPC_S_OK);  // back to the nil type
  EXPECT_EQ(rpc_test::Sleep(local, 0, &result), RPC_S_OK);
  RpcBindingFree(&local);
}

TEST(RpcBinding, ClientSideErrors) {
  RPC_BINDING_HANDLE h = nullptr;
  EXPECT_EQ(RpcBindingFromStringBindingW(const_cast<wchar_t*>(L"ncacn_np:[x]"), &h), RPC_S_PROTSEQ_NOT_SUPPORTED);
  EXPECT_EQ(RpcBindingFromStringBindingW(const_cast<wchar_t*>(L"ncalrpc[x]"), &h), RPC_S_INVALID_STRING_BINDING);
  EXPECT_EQ(RpcBindingFromStringBindingW(const_cast<wchar_t*>(L"ncalrpc:[x"), &h), RPC_S_INVALID_STRING_BINDING);
  EXPECT_EQ(RpcBindingFromStringBindingW(const_cast<wchar_t*>(L"ncalrpc:other.host[x]"), &h),
            RPC_S_INVALID_STRING_BINDING);
  // Nobody listens: 1722 at the first call, not at the binding.
  h = bind_to(unique_name(L"nobody"));
  ASSERT_NE(h, nullptr);
  LONG result = 0;
  EXPECT_EQ(rpc_test::Sleep(h, 0, &result), RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(RpcBindingFree(&h), RPC_S_OK);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(rpc_test::Sleep(h, 0, &result), RPC_S_INVALID_BINDING);
  // Outside a server call.
  ULONG pid = 0;
  EXPECT_EQ(I_RpcBindingInqLocalClientPID(nullptr, &pid), RPC_S_NO_CALL_ACTIVE);
  EXPECT_EQ(RpcImpersonateClient(nullptr), RPC_S_NO_CALL_ACTIVE);
}

TEST_F(RpcCall, HundredCallsInParallel) {
  std::vector<std::future<RPC_STATUS>> calls;
  for (int i = 0; i < 100; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      LONG result = 0;
      return rpc_test::Sleep(binding_, 200, &result);  // all 100 block at once on the server
    }));
  for (auto& c : calls) EXPECT_EQ(c.get(), RPC_S_OK);
}

TEST_F(RpcCall, NestedCallsInBothDirections) {
  // This process serves too; the child calls back into it, which calls the child again...
  const std::wstring own = unique_name(L"nest");
  ASSERT_EQ(serve(own), RPC_S_OK);
  LONG result = 0;
  ASSERT_EQ(Nest(binding_, own.c_str(), 5, &result), RPC_S_OK);
  EXPECT_EQ(result, 6);
}

TEST_F(RpcCall, SynchronousCallLimitGivesCancelledAndDiscardsTheLateReply) {
  ASSERT_EQ(RpcBindingSetOption(binding_, RPC_C_OPT_CALL_TIMEOUT, 100), RPC_S_OK);
  LONG result = 0;
  EXPECT_EQ(rpc_test::Sleep(binding_, 600, &result), RPC_S_CALL_CANCELLED);
  ASSERT_EQ(RpcBindingSetOption(binding_, RPC_C_OPT_CALL_TIMEOUT, 0), RPC_S_OK);
  // The next call on the same connection gets its own reply, not the late one.
  ASSERT_EQ(rpc_test::Sleep(binding_, 700, &result), RPC_S_OK);
  EXPECT_EQ(result, 700);
}

std::mutex g_written_mu;
std::condition_variable g_written_cv;
bool g_request_written = false;

void note_request_written(bool last_byte_written) {
  if (!last_byte_written) return;
  {
    std::lock_guard lock(g_written_mu);
    g_request_written = true;
  }
  g_written_cv.notify_all();
}

TEST_F(RpcCall, ServerDeathFailsTheCallAtOnce) {
  {
    std::lock_guard lock(g_written_mu);
    g_request_written = false;
  }
  kvn::platform::rpc::set_request_write_hook_for_tests(&note_request_written);
  auto call = std::async(std::launch::async, [&] {
    LONG result = 0;
    return rpc_test::Sleep(binding_, 60000, &result);
  });
  // The server is killed once the call is in flight: its request written in full (a
  // call started after the server's death would not connect).
  {
    std::unique_lock lock(g_written_mu);
    ASSERT_TRUE(g_written_cv.wait_for(lock, std::chrono::seconds(60), [] { return g_request_written; }));
  }
  kvn::platform::rpc::set_request_write_hook_for_tests(nullptr);
  server_->kill(SIGKILL);
  ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const RPC_STATUS st = call.get();
  EXPECT_TRUE(st == RPC_S_CALL_FAILED || st == RPC_S_CALL_FAILED_DNE) << st;
  // Once the process has ended (a dying process may still accept for a moment), nobody
  // listens on the name.
  server_->wait();
  LONG result = 0;
  EXPECT_EQ(rpc_test::Sleep(binding_, 0, &result), RPC_S_SERVER_UNAVAILABLE);
}

TEST_F(RpcCall, ServerSideAsynchronousProcedure) {
  LONG result = 0;
  ASSERT_EQ(AsyncEcho(binding_, 4242, 50, &result), RPC_S_OK);
  EXPECT_EQ(result, 4242);
}

TEST(RpcIdentity, CallerPidTokenAndNoImpersonationAfterTheCall) {
  // The server is this process; the client is a child, so the pid is the child's.
  kvn::platform::rpc::set_call_end_hook_for_tests(&check_not_impersonating);
  const std::wstring name = unique_name(L"identity");
  ASSERT_EQ(serve(name), RPC_S_OK);
  auto child = child_process::start("rpc_identity_client", {kvn::platform::to_utf8(name)});
  auto line = child.read_line();
  kvn::platform::rpc::set_call_end_hook_for_tests(nullptr);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "pid " + std::to_string(child.pid()) + " sid-matches 1 status 0");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_GE(g_calls_ended.load(), 1);
  EXPECT_EQ(g_calls_ended_impersonating.load(), 0);
}

KVN_TEST_CHILD(rpc_identity_client) {
  RPC_BINDING_HANDLE h = bind_to(kvn::platform::from_utf8(argv[1]));
  ULONG pid = 0;
  std::uint8_t* sid = nullptr;
  ULONG n = 0;
  LONG ok = 0;
  const RPC_STATUS st = Identity(h, &pid, &sid, &n, &ok);
  const auto expected = kvn::platform::sid_for_uid(::geteuid());
  const bool matches = ok == 1 && n == expected.size() && std::equal(expected.begin(), expected.end(), sid);
  kvn::testing::child_say("pid " + std::to_string(pid) + " sid-matches " + std::to_string(matches ? 1 : 0) +
                          " status " + std::to_string(st));
  HeapFree(GetProcessHeap(), 0, sid);
  RpcBindingFree(&h);
  return 0;
}

}  // namespace
