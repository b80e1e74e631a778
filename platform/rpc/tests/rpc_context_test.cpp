// Context handles and their rundown, asynchronous calls with cancel, the endpoint map.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/handle_table.h"
#include "platform/base/machine.h"
#include "platform/base/utf16.h"
#include "platform/rpc/detail/rpc_internal.h"
#include "platform/rpc/tests/rpc_test_interface.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"
#include "testing/child_process.h"
#include "testing/small_disk.h"
#include "platform/rpc/detail/endpoint_map_form.h"

using kvn::testing::child_process;
using kvn::platform::rpc::detail::endpoint_map_field;
using namespace rpc_test;

namespace {

KVN_TEST_CHILD(rpc_ctx_server) {
  const RPC_STATUS st = serve(kvn::platform::from_utf8(argv[1]));
  kvn::testing::child_say("ready " + std::to_string(st));
  while (auto line = kvn::testing::child_hear())
    if (*line == "quit") break;
  return 0;
}

child_process start_server(const std::wstring& endpoint) {
  auto child = child_process::start("rpc_ctx_server", {kvn::platform::to_utf8(endpoint)});
  EXPECT_EQ(child.read_line().value_or("none"), "ready 0");
  return child;
}

// Opens contexts with the tags 1..argv[2] and one more that it closes, then waits.
KVN_TEST_CHILD(rpc_ctx_client) {
  RPC_BINDING_HANDLE h = bind_to(kvn::platform::from_utf8(argv[1]));
  const int count = std::stoi(argv[2]);
  std::vector<void*> contexts(count + 1, nullptr);
  LONG result = 0;
  for (int i = 0; i <= count; ++i)
    if (OpenCtx(h, i + 1, &contexts[i], &result) != RPC_S_OK) return 1;
  if (CloseCtx(&contexts[count], &result) != RPC_S_OK || contexts[count] != nullptr) return 2;
  kvn::testing::child_say("holding");
  kvn::testing::child_hear();  // killed meanwhile
  return 0;
}

std::vector<LONG> wait_for_rundowns(std::size_t count, std::chrono::seconds limit) {
  auto& s = state();
  std::unique_lock lock(s.mu);
  s.cv.wait_for(lock, limit, [&] { return s.rundowns.size() >= count; });
  return s.rundowns;
}

TEST(RpcContext, KilledClientsHandlesAreRunDownOncePerHandlePromptly) {
  const std::wstring name = unique_name(L"ctx");
  ASSERT_EQ(serve(name), RPC_S_OK);
  {
    std::lock_guard lock(state().mu);
    state().rundowns.clear();
  }
  auto client = child_process::start("rpc_ctx_client", {kvn::platform::to_utf8(name), "3"});
  ASSERT_EQ(client.read_line().value_or("none"), "holding");
  {
    std::lock_guard lock(state().mu);
    EXPECT_TRUE(state().rundowns.empty());  // the closed handle is not run down
  }
  client.kill(SIGKILL);
  client.wait();
  std::vector<LONG> tags = wait_for_rundowns(3, std::chrono::seconds(60));
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<LONG>{1, 2, 3}));
}

TEST(RpcContext, UnregisteringTheInterfaceRunsItsHandlesDown) {
  const std::wstring name = unique_name(L"unreg");
  ASSERT_EQ(serve(name), RPC_S_OK);
  {
    std::lock_guard lock(state().mu);
    state().rundowns.clear();
  }
  RPC_BINDING_HANDLE h = bind_to(name);
  void* ctx = nullptr;
  LONG result = 0;
  ASSERT_EQ(OpenCtx(h, 77, &ctx, &result), RPC_S_OK);
  ASSERT_EQ(RpcServerUnregisterIfEx(&test_server, nullptr, 1), RPC_S_OK);
  {
    std::lock_guard lock(state().mu);
    EXPECT_EQ(state().rundowns, std::vector<LONG>{77});  // before the function returned
  }
  EXPECT_EQ(UseCtx(ctx, &result), RPC_S_UNKNOWN_IF);
  ASSERT_EQ(RpcServerRegisterIf2(&test_server, nullptr, nullptr, RPC_IF_AUTOLISTEN, 1234, 0xFFFFFFFF, nullptr),
            RPC_S_OK);
  EXPECT_EQ(UseCtx(ctx, &result), RPC_X_SS_CONTEXT_MISMATCH);  // that handle is gone
  RpcSsDestroyClientContext(&ctx);
  RpcBindingFree(&h);
}

class RpcContextCall : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_ = unique_name(L"[ctxTest64]");
    server_.emplace(start_server(endpoint_));
    binding_ = bind_to(endpoint_);
  }
  void TearDown() override {
    if (binding_) RpcBindingFree(&binding_);
  }
  std::wstring endpoint_;
  std::optional<child_process> server_;
  RPC_BINDING_HANDLE binding_ = nullptr;
};

TEST_F(RpcContextCall, HandlesAreStrictAndNeverNull) {
  void* ctx = nullptr;
  LONG result = 0;
  ASSERT_EQ(OpenCtx(binding_, 5, &ctx, &result), RPC_S_OK);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(UseCtx(ctx, &result), RPC_S_OK);
  EXPECT_EQ(result, 5);
  // Another interface refuses it.
  EXPECT_EQ(UseCtx(ctx, &result, true), RPC_X_SS_CONTEXT_MISMATCH);
  // A null [in] handle: refused by the client stub, and by the server when sent anyway.
  EXPECT_EQ(UseCtx(nullptr, &result), RPC_X_SS_IN_NULL_CONTEXT);
  client_call raw(binding_, &test_client, 4);
  raw.in().put_context(nullptr, true);
  EXPECT_EQ(raw.invoke(), RPC_X_SS_IN_NULL_CONTEXT);
  // A value that is not a handle.
  int not_a_handle = 0;
  EXPECT_EQ(UseCtx(&not_a_handle, &result), RPC_X_SS_CONTEXT_DAMAGED);
  // The handle outlives the binding it was made on.
  ASSERT_EQ(RpcBindingFree(&binding_), RPC_S_OK);
  EXPECT_EQ(UseCtx(ctx, &result), RPC_S_OK);
  EXPECT_EQ(result, 5);
  ASSERT_EQ(CloseCtx(&ctx, &result), RPC_S_OK);
  EXPECT_EQ(ctx, nullptr);
}

TEST_F(RpcContextCall, HandleAfterServerRestartFailsAsCallError) {
  void* ctx = nullptr;
  LONG result = 0;
  ASSERT_EQ(OpenCtx(binding_, 9, &ctx, &result), RPC_S_OK);
  server_->kill(SIGKILL);
  server_->wait();
  server_.emplace(start_server(endpoint_));
  const RPC_STATUS st = UseCtx(ctx, &result);
  EXPECT_TRUE(st == RPC_S_CALL_FAILED_DNE || st == RPC_S_CALL_FAILED) << st;
  // The binding reconnects to the new server.
  EXPECT_EQ(rpc_test::Sleep(binding_, 0, &result), RPC_S_OK);
  RpcSsDestroyClientContext(&ctx);
}

struct async_call {
  RPC_ASYNC_STATE state{};
  HANDLE event = nullptr;
  async_call() {
    RpcAsyncInitializeHandle(&state, sizeof state);
    event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    state.NotificationType = RpcNotificationTypeEvent;
    state.u.hEvent = event;
  }
  ~async_call() { CloseHandle(event); }
};

TEST_F(RpcContextCall, AsynchronousCallCompletesWithReply) {
  async_call a;
  LONG result = -1;
  ASSERT_EQ(SleepAsync(&a.state, binding_, 50, &result), RPC_S_OK);
  LONG reply = -1;
  ASSERT_EQ(WaitForSingleObject(a.event, 10000), WAIT_OBJECT_0);
  ASSERT_EQ(RpcAsyncCompleteCall(&a.state, &reply), RPC_S_OK);
  EXPECT_EQ(result, 50);
  EXPECT_EQ(reply, 50);
}

TEST_F(RpcContextCall, AbortiveCancelCompletesAtOnceAndWritesNothing) {
  async_call a;
  LONG result = -1;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(SleepAsync(&a.state, binding_, 60000, &result), RPC_S_OK);
  LONG reply = -1;
  EXPECT_EQ(RpcAsyncCompleteCall(&a.state, &reply), RPC_S_ASYNC_CALL_PENDING);
  ASSERT_EQ(RpcAsyncCancelCall(&a.state, TRUE), RPC_S_OK);
  ASSERT_EQ(WaitForSingleObject(a.event, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(RpcAsyncCompleteCall(&a.state, &reply), RPC_S_CALL_CANCELLED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(result, -1);
  EXPECT_EQ(reply, -1);
  // A call whose reply comes after the cancel: the late reply is discarded and the out
  // locations stay as they were.
  async_call b;
  LONG late = -1;
  ASSERT_EQ(SleepAsync(&b.state, binding_, 200, &late), RPC_S_OK);
  ASSERT_EQ(RpcAsyncCancelCall(&b.state, TRUE), RPC_S_OK);
  EXPECT_EQ(RpcAsyncCompleteCall(&b.state, nullptr), RPC_S_CALL_CANCELLED);
  // The connection goes on: this reply comes after the late one.
  LONG after = 0;
  ASSERT_EQ(rpc_test::Sleep(binding_, 400, &after), RPC_S_OK);
  EXPECT_EQ(after, 400);
  EXPECT_EQ(late, -1);
}

TEST_F(RpcContextCall, NonAbortiveCancelReachesTheServerAndTheCallCompletesAsItAnswers) {
  async_call a;
  LONG result = -1;
  ASSERT_EQ(WaitCancelAsync(&a.state, binding_, 10000, &result), RPC_S_OK);
  ASSERT_EQ(RpcAsyncCancelCall(&a.state, FALSE), RPC_S_OK);
  ASSERT_EQ(WaitForSingleObject(a.event, 10000), WAIT_OBJECT_0);
  ASSERT_EQ(RpcAsyncCompleteCall(&a.state, nullptr), RPC_S_OK);
  EXPECT_EQ(result, 1);  // the routine saw the cancel (RpcServerTestCancel)
}

// --- the endpoint map -------------------------------------------------------------------

const RPC_IF_ID& test_if_id() {
  static RPC_IF_ID id = [] {
    RPC_IF_ID v{};
    RpcIfInqId(&test_server, &v);
    return v;
  }();
  return id;
}

// Serves argv[1] and enters it in the endpoint map with the object UUID argv[2].
KVN_TEST_CHILD(rpc_ep_server) {
  const std::wstring name = kvn::platform::from_utf8(argv[1]);
  RPC_STATUS st = serve(name);
  UUID object{};
  std::wstring text = kvn::platform::from_utf8(argv[2]);
  UuidFromStringW(text.data(), &object);
  RPC_BINDING_VECTOR* vector =
      static_cast<RPC_BINDING_VECTOR*>(std::calloc(1, sizeof(RPC_BINDING_VECTOR) + sizeof(RPC_BINDING_HANDLE)));
  vector->Count = 2;
  vector->BindingH[0] = bind_to(name);
  vector->BindingH[1] = nullptr;  // a binding that could not be made is skipped
  UUID_VECTOR uuids{1, {&object}};
  if (st == RPC_S_OK) st = RpcEpRegisterW(&test_server, vector, &uuids, nullptr);
  kvn::testing::child_say("ready " + std::to_string(st));
  while (auto line = kvn::testing::child_hear())
    if (*line == "quit") break;
  RpcBindingFree(&vector->BindingH[0]);
  std::free(vector);
  return 0;
}

struct listed {
  std::wstring endpoint;
  UUID object;
};

std::vector<listed> list_test_interface() {
  std::vector<listed> out;
  RPC_EP_INQ_HANDLE inquiry = nullptr;
  RPC_IF_ID wanted = test_if_id();
  EXPECT_EQ(RpcMgmtEpEltInqBegin(nullptr, RPC_C_EP_MATCH_BY_IF, &wanted, RPC_C_VERS_ALL, nullptr, &inquiry),
            RPC_S_OK);
  for (;;) {
    RPC_IF_ID id{};
    RPC_BINDING_HANDLE binding = nullptr;
    UUID object{};
    const RPC_STATUS st = RpcMgmtEpEltInqNextW(inquiry, &id, &binding, &object, nullptr);
    if (st == RPC_X_NO_MORE_ENTRIES) break;
    EXPECT_EQ(st, RPC_S_OK);
    if (st != RPC_S_OK) break;
    RPC_WSTR text = nullptr;
    RpcBindingToStringBindingW(binding, &text);
    RPC_WSTR endpoint = nullptr;
    RpcStringBindingParseW(text, nullptr, nullptr, nullptr, &endpoint, nullptr);
    out.push_back({endpoint, object});
    RpcStringFreeW(&endpoint);
    RpcStringFreeW(&text);
    RpcBindingFree(&binding);
  }
  EXPECT_EQ(RpcMgmtEpEltInqDone(&inquiry), RPC_S_OK);
  return out;
}

std::mutex g_map_log_mu;
std::vector<std::string> g_map_log;

// The lines the map logged meanwhile that name `file`, taken from the log.
std::vector<std::string> map_lines_about(const std::string& file) {
  std::lock_guard lock(g_map_log_mu);
  std::vector<std::string> about;
  for (const auto& line : g_map_log)
    if (line.find(file) != std::string::npos) about.push_back(line);
  g_map_log.clear();
  return about;
}

// A server under umask 077 (as a root service may run) still writes a record every account
// of the machine reads: 0644. A record that can't be read is named with its owner and mode.
TEST(RpcEndpointMap, ListsLiveProcessesOnlyAndSkipsCorruptRecords) {
  const std::wstring name = unique_name(L"[mapped]");
  UUID object{};
  UuidCreate(&object);
  RPC_WSTR object_text = nullptr;
  UuidToStringW(&object, &object_text);
  const mode_t umask_before = ::umask(077);
  auto child = child_process::start("rpc_ep_server", {kvn::platform::to_utf8(name), kvn::platform::to_utf8(object_text)});
  ::umask(umask_before);
  RpcStringFreeW(&object_text);
  ASSERT_EQ(child.read_line().value_or("none"), "ready 0");
  const std::string record = kvn::platform::rpc::detail::rpc_folder() + "/ep-" + std::to_string(child.pid()) + ".rec";
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // A record that can't be read, of a live process (this one's parent).
  const std::string corrupt = kvn::platform::rpc::detail::rpc_folder() + "/ep-" + std::to_string(::getppid()) + ".rec";
  { std::ofstream(corrupt) << "garbage\x01\n"; }
  ASSERT_EQ(::chmod(corrupt.c_str(), 0640), 0);
  // A FIFO where a record should be (of process 1): never opened for a blocking read.
  const std::string fifo = kvn::platform::rpc::detail::rpc_folder() + "/ep-1.rec";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  kvn::platform::rpc::set_log_sink([](const char* line) {
    std::lock_guard lock(g_map_log_mu);
    g_map_log.emplace_back(line);
  });
  auto found = list_test_interface();
  kvn::platform::rpc::set_log_sink(nullptr);
  const std::vector<std::string> about_corrupt = map_lines_about(corrupt);
  ASSERT_FALSE(about_corrupt.empty());
  EXPECT_NE(about_corrupt[0].find("it can't be read (a file of " + kvn::platform::account_of(::geteuid()) +
                                  ", mode 0640)"),
            std::string::npos)
      << about_corrupt[0];
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].endpoint, name);
  EXPECT_TRUE(found[0].object == object);
  // The listed binding reaches the endpoint.
  RPC_BINDING_HANDLE h = bind_to(found[0].endpoint);
  LONG result = 0;
  EXPECT_EQ(rpc_test::Sleep(h, 0, &result), RPC_S_OK);
  RpcBindingFree(&h);
  child.kill(SIGKILL);
  child.wait();
  EXPECT_TRUE(list_test_interface().empty());
  EXPECT_NE(::access(record.c_str(), F_OK), 0);  // the dead process's record is removed
  ::unlink(corrupt.c_str());
  ::unlink(fifo.c_str());
}

TEST(RpcEndpointMap, RegisterReplacesAndUnregisterRemoves) {
  const std::wstring a = unique_name(L"a"), b = unique_name(L"b");
  RPC_BINDING_VECTOR* vector =
      static_cast<RPC_BINDING_VECTOR*>(std::calloc(1, sizeof(RPC_BINDING_VECTOR) + sizeof(RPC_BINDING_HANDLE)));
  vector->Count = 1;
  vector->BindingH[0] = bind_to(a);
  ASSERT_EQ(RpcEpRegisterW(&test_server, vector, nullptr, nullptr), RPC_S_OK);
  RPC_BINDING_HANDLE first = vector->BindingH[0];
  vector->Count = 2;
  vector->BindingH[1] = bind_to(b);
  ASSERT_EQ(RpcEpRegisterW(&test_server, vector, nullptr, nullptr), RPC_S_OK);  // replaces: a and b once each
  auto found = list_test_interface();
  ASSERT_EQ(found.size(), 2u);
  vector->Count = 1;
  ASSERT_EQ(RpcEpUnregister(&test_server, vector, nullptr), RPC_S_OK);
  found = list_test_interface();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].endpoint, b);
  vector->BindingH[0] = vector->BindingH[1];
  ASSERT_EQ(RpcEpUnregister(&test_server, vector, nullptr), RPC_S_OK);
  EXPECT_TRUE(list_test_interface().empty());
  RpcBindingFree(&first);
  RpcBindingFree(&vector->BindingH[0]);
  std::free(vector);
}

// Enters the endpoint named on each "register <name>" line in the endpoint map and says
// "registered <status>".
KVN_TEST_CHILD(rpc_ep_registrar) {
  while (auto line = kvn::testing::child_hear()) {
    if (line->rfind("register ", 0) != 0) break;
    RPC_BINDING_VECTOR vector{1, {bind_to(kvn::platform::from_utf8(line->substr(9)))}};
    const RPC_STATUS st = RpcEpRegisterW(&test_server, &vector, nullptr, nullptr);
    RpcBindingFree(&vector.BindingH[0]);
    kvn::testing::child_say("registered " + std::to_string(st));
  }
  return 0;
}

// The endpoints of the test interface in the map, sorted.
std::vector<std::wstring> listed_endpoints() {
  std::vector<std::wstring> out;
  for (const auto& e : list_test_interface()) out.push_back(e.endpoint);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> temporaries_in_rpc_folder() {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(kvn::platform::rpc::detail::rpc_folder())) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) out.push_back(name);
  }
  return out;
}

TEST(RpcEndpointMap, RecordIsWrittenPastALinkOrAFifoAtTheTemporaryName) {
  auto child = child_process::start("rpc_ep_registrar");
  // The temporary name a writer of "ep-<pid>.tmp" uses, the one anyone can predict.
  const std::string planted_name = "ep-" + std::to_string(child.pid()) + ".tmp";
  const std::string planted = kvn::platform::rpc::detail::rpc_folder() + "/" + planted_name;
  const std::string target = kvn::platform::machine::current().root() + "/target";
  { std::ofstream(target) << "untouched"; }
  ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
  const std::wstring first = unique_name(L"past-link");
  child.write_line("register " + kvn::platform::to_utf8(first));
  // Bounded: a writer that opens a FIFO for writing blocks until someone reads it.
  ASSERT_EQ(child.read_line(std::chrono::seconds(60)).value_or("none"), "registered 0");
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "untouched");
  EXPECT_EQ(listed_endpoints(), std::vector<std::wstring>{first});
  EXPECT_EQ(temporaries_in_rpc_folder(), std::vector<std::string>{planted_name});

  ::unlink(planted.c_str());
  ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
  const std::wstring second = unique_name(L"past-fifo");
  child.write_line("register " + kvn::platform::to_utf8(second));
  ASSERT_EQ(child.read_line(std::chrono::seconds(60)).value_or("none"), "registered 0");
  // The same interface and object: the new endpoint replaces the first.
  EXPECT_EQ(listed_endpoints(), std::vector<std::wstring>{second});
  EXPECT_EQ(temporaries_in_rpc_folder(), std::vector<std::string>{planted_name});
  child.close_stdin();
  EXPECT_EQ(child.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  ::unlink(planted.c_str());
}


TEST(RpcEndpointMap, ElementsThatCannotFormABindingAreSkippedAndTheRestListed) {
  const std::wstring live = unique_name(L"[live]");
  UUID object{};
  UuidCreate(&object);
  RPC_WSTR object_text = nullptr;
  UuidToStringW(&object, &object_text);
  auto child =
      child_process::start("rpc_ep_server", {kvn::platform::to_utf8(live), kvn::platform::to_utf8(object_text)});
  RpcStringFreeW(&object_text);
  ASSERT_EQ(child.read_line().value_or("none"), "ready 0");
  // The record of a live process of this account that wrote none (an idle registrar; a
  // record counts only for its process's account): two damaged elements, then a good one.
  auto holder = child_process::start("rpc_ep_registrar");
  RPC_WSTR if_text = nullptr;
  UuidToStringW(&test_if_id().Uuid, &if_text);
  const std::string element =
      "element " + kvn::platform::to_utf8(if_text) + " 1 0 00000000-0000-0000-0000-000000000000 ";
  RpcStringFreeW(&if_text);
  const std::wstring good = unique_name(L"[good]");
  const std::string record =
      kvn::platform::rpc::detail::rpc_folder() + "/ep-" + std::to_string(holder.pid()) + ".rec";
  {
    std::ofstream out(record);
    out << "kvn-rpc-endpoint-map 1\nprocess " << holder.pid() << " 0\n";
    out << element << endpoint_map_field(std::string(1, '\0')) << " x\n";
    out << element << endpoint_map_field(std::string("a\0b", 3)) << " x\n";
    out << element << endpoint_map_field(kvn::platform::to_utf8(good)) << " x\n";
  }
  kvn::platform::rpc::set_log_sink([](const char* line) {
    std::lock_guard lock(g_map_log_mu);
    g_map_log.emplace_back(line);
  });
  std::vector<std::wstring> expected{good, live};
  std::sort(expected.begin(), expected.end());
  for (int round = 0; round < 2; ++round) EXPECT_EQ(listed_endpoints(), expected) << "round " << round;
  kvn::platform::rpc::set_log_sink(nullptr);
  std::vector<std::string> about_record;
  {
    std::lock_guard lock(g_map_log_mu);
    for (const auto& line : g_map_log)
      if (line.find(record) != std::string::npos) about_record.push_back(line);
    g_map_log.clear();
  }
  EXPECT_EQ(about_record.size(), 2u) << "each damaged element once, over both inquiries";
  child.write_line("quit");
  child.wait();
  holder.close_stdin();
  EXPECT_EQ(holder.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  ::unlink(record.c_str());
}

// --- the endpoint map on a full disk -------------------------------------------------------

// Says the endpoints of the test interface that this process finds in the map, joined by ",".
KVN_TEST_CHILD(rpc_ep_lister) {
  std::string joined;
  for (const auto& endpoint : listed_endpoints()) joined += kvn::platform::to_utf8(endpoint) + ",";
  kvn::testing::child_say("listed " + joined);
  return 0;
}

// In a mount namespace of its own, on a small file system mounted at argv[1]: a new
// machine folder, the disk filled, an endpoint registered, and what another process
// lists; then, once space is freed, the same with a second endpoint. Says
// "<status> <listed>" twice, or "skip <why>".
KVN_TEST_CHILD(rpc_ep_on_full_disk) {
  if (argc < 2) return 1;
  const std::string mount_point = argv[1];
  if (const auto why = kvn::testing::mount_small_disk(mount_point, "4m")) {
    kvn::testing::child_say("skip " + *why);
    return 0;
  }
  const std::string folder = mount_point + "/machine";
  if (::mkdir(folder.c_str(), 0755) != 0) return 2;
  ::setenv("KVN_MACHINE", folder.c_str(), 1);
  kvn::platform::machine::switch_to(folder);
  kvn::platform::rpc::detail::rpc_folder();
  // Fills the disk.
  const std::string filler = mount_point + "/filler";
  if (!kvn::testing::fill_disk(filler)) return 4;
  for (const char* endpoint : {"on-full-disk", "after-space-was-freed"}) {
    RPC_BINDING_VECTOR vector{1, {bind_to(kvn::platform::from_utf8(endpoint))}};
    // The second keeps what the map holds: a refused first element must not be there.
    const RPC_STATUS st = std::string(endpoint) == "on-full-disk"
                              ? RpcEpRegisterW(&test_server, &vector, nullptr, nullptr)
                              : RpcEpRegisterNoReplaceW(&test_server, &vector, nullptr, nullptr);
    RpcBindingFree(&vector.BindingH[0]);
    auto lister = child_process::start("rpc_ep_lister");
    const std::string listed = lister.read_line(std::chrono::seconds(60)).value_or("<no answer>");
    if (lister.wait_for(std::chrono::seconds(60)) != 0) return 5;
    kvn::testing::child_say(std::to_string(st) + " " + listed);
    if (::unlink(filler.c_str()) != 0 && errno != ENOENT) return 6;
  }
  return 0;
}

TEST(RpcEndpointMap, ARegistrationOnAFullDiskFailsExactlyWhenOthersDoNotFindIt) {
  const std::string mount_point = kvn::platform::machine::current().root() + "/full-disk";
  ASSERT_EQ(::mkdir(mount_point.c_str(), 0755), 0);
  auto child = child_process::start("rpc_ep_on_full_disk", {mount_point});
  const std::string on_full_disk = child.read_line(std::chrono::seconds(120)).value_or("<no answer>");
  const std::string after = child.read_line(std::chrono::seconds(120)).value_or("<no answer>");
  EXPECT_EQ(child.wait_for(std::chrono::seconds(60)), 0);
  if (on_full_disk.starts_with("skip ")) GTEST_SKIP() << on_full_disk.substr(5);
  // Either the record was written and others find the element, or the call fails and
  // nobody does.
  EXPECT_TRUE(on_full_disk == "0 listed on-full-disk," ||
              on_full_disk == std::to_string(EPT_S_CANT_PERFORM_OP) + " listed ")
      << on_full_disk;
  // A refused element is not published by the next write either.
  EXPECT_EQ(after, on_full_disk.ends_with("on-full-disk,") ? "0 listed after-space-was-freed,on-full-disk,"
                                                           : "0 listed after-space-was-freed,");
}
}  // namespace
