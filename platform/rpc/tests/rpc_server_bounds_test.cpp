// The server at its bounds of calls in progress (1,234 per connection, 2,048 per client
// process): a held connection still reads its cancels, a connection held for its
// process's bound is read again once the process falls below it, and another process's call
// does not wait behind one process's blocked calls.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/utf16.h"
#include "platform/rpc/detail/rpc_internal.h"
#include "platform/rpc/detail/server_internal.h"
#include "platform/rpc/tests/rpc_test_interface.h"
#include "testing/child_process.h"

using kvn::testing::child_process;
namespace rpc = kvn::platform::rpc;
using std::chrono::steady_clock;

namespace {

constexpr std::size_t per_connection = rpc::detail::max_calls_per_connection;
constexpr std::size_t per_process = rpc::detail::max_calls_per_process;

// BoundsIfc {5e2a9c40-71b3-4d08-a16e-2c903b4f7d15} v1.0:
//   0 long Hold(h, [in] long group, [in] long poll_ms): runs until its group is released
//     (0) or, when poll_ms > 0, until it sees its call cancelled, looking every poll_ms (1)
//   1 long Running(h): the number of Hold routines running
//   2 long Echo(h, [in] long value): value
constexpr RPC_SYNTAX_IDENTIFIER bounds_id = {
    {0x5e2a9c40, 0x71b3, 0x4d08, {0xa1, 0x6e, 0x2c, 0x90, 0x3b, 0x4f, 0x7d, 0x15}}, {1, 0}};
RPC_CLIENT_INTERFACE bounds_client = {sizeof(RPC_CLIENT_INTERFACE), bounds_id, {}, nullptr, 0, nullptr, 0, nullptr, 0};

// --- server side -------------------------------------------------------------------------------

struct holds {
  std::mutex mu;
  std::condition_variable running_cv;  // the count changed
  std::condition_variable release_cv;  // a group was released
  long running = 0;
  std::set<LONG> released;
  bool release_all = false;
};

holds& hold_state() {
  static auto* s = new holds;
  return *s;
}

void stub_hold(rpc::server_call& call) {
  LONG group = 0, poll_ms = 0;
  call.in().get_long(group);
  call.in().get_long(poll_ms);
  if (!call.in().finish()) return;
  auto& s = hold_state();
  std::unique_lock lock(s.mu);
  ++s.running;
  s.running_cv.notify_all();
  LONG saw_cancel = 0;
  while (!s.release_all && s.released.count(group) == 0) {
    if (poll_ms <= 0) {
      s.release_cv.wait(lock);
      continue;
    }
    lock.unlock();
    const bool cancelled = RpcServerTestCancel(nullptr) == RPC_S_OK;
    lock.lock();
    if (cancelled) {
      saw_cancel = 1;
      break;
    }
    s.release_cv.wait_for(lock, std::chrono::milliseconds(poll_ms));
  }
  --s.running;
  s.running_cv.notify_all();
  lock.unlock();
  call.out().put_long(saw_cancel);
}

void stub_running(rpc::server_call& call) {
  if (!call.in().finish()) return;
  LONG n;
  {
    std::lock_guard lock(hold_state().mu);
    n = hold_state().running;
  }
  call.out().put_long(n);
}

void stub_echo(rpc::server_call& call) {
  LONG value = 0;
  call.in().get_long(value);
  if (!call.in().finish()) return;
  call.out().put_long(value);
}

const RPC_SERVER_STUB bounds_stubs[] = {&stub_hold, &stub_running, &stub_echo};
const RPC_DISPATCH_TABLE bounds_table = {3, bounds_stubs, 0};
int bounds_epv = 0;
RPC_SERVER_INTERFACE bounds_server = {sizeof(RPC_SERVER_INTERFACE), bounds_id, {}, &bounds_table, 0, nullptr,
                                      &bounds_epv, nullptr, 0};

void release(LONG group) {
  auto& s = hold_state();
  {
    std::lock_guard lock(s.mu);
    s.released.insert(group);
  }
  s.release_cv.notify_all();
}

bool wait_running(long count, std::chrono::seconds limit) {
  auto& s = hold_state();
  std::unique_lock lock(s.mu);
  return s.running_cv.wait_for(lock, limit, [&] { return s.running >= count; });
}

// --- client side -------------------------------------------------------------------------------

std::mutex g_done_mu;
std::condition_variable g_done_cv;
std::size_t g_done = 0;

void count_completion(RPC_ASYNC_STATE*, void*, RPC_ASYNC_EVENT) {
  std::lock_guard lock(g_done_mu);
  ++g_done;
  g_done_cv.notify_all();
}

bool wait_done(std::size_t count, std::chrono::seconds limit) {
  std::unique_lock lock(g_done_mu);
  return g_done_cv.wait_for(lock, limit, [&] { return g_done >= count; });
}

struct async_hold {
  RPC_ASYNC_STATE state{};
  LONG result = -1;
};

RPC_STATUS start_hold(RPC_BINDING_HANDLE h, async_hold& call, LONG group, LONG poll_ms) {
  RpcAsyncInitializeHandle(&call.state, sizeof call.state);
  call.state.NotificationType = RpcNotificationTypeCallback;
  call.state.u.NotificationRoutine = &count_completion;
  rpc::client_call c(h, &bounds_client, 0);
  c.in().put_long(group);
  c.in().put_long(poll_ms);
  return c.start_async(&call.state, [&call](rpc::arg_reader& out, void*) -> RPC_STATUS {
    LONG r = 0;
    out.get_long(r);
    if (!out.finish()) return out.status();
    call.result = r;
    return RPC_S_OK;
  });
}

RPC_STATUS Running(RPC_BINDING_HANDLE h, LONG* count) {
  rpc::client_call call(h, &bounds_client, 1);
  if (RPC_STATUS st = call.invoke(); st != RPC_S_OK) return st;
  call.out().get_long(*count);
  return call.finish();
}

RPC_STATUS serve_bounds(const std::wstring& name) {
  if (RPC_STATUS st = rpc_test::serve(name); st != RPC_S_OK) return st;
  return RpcServerRegisterIf2(&bounds_server, nullptr, nullptr, RPC_IF_AUTOLISTEN, 1234, 0xFFFFFFFF, nullptr);
}

// --- a raw client ------------------------------------------------------------------------------

rpc::detail::frame_header raw_header(std::uint32_t type, std::uint32_t call_id, unsigned procnum,
                                     std::uint32_t payload_length) {
  rpc::detail::frame_header h{};
  h.magic = rpc::detail::frame_magic;
  h.version = rpc::detail::frame_version;
  h.type = static_cast<decltype(h.type)>(type);
  h.call_id = call_id;
  h.payload_length = payload_length;
  h.interface_id = bounds_id.SyntaxGUID;
  h.major = 1;
  h.procnum = static_cast<decltype(h.procnum)>(procnum);
  return h;
}

void append_hold(std::string& bytes, std::uint32_t call_id, LONG group, LONG poll_ms) {
  const auto h = raw_header(rpc::detail::frame_request, call_id, 0, 2 * sizeof(LONG));
  bytes.append(reinterpret_cast<const char*>(&h), sizeof h);
  bytes.append(reinterpret_cast<const char*>(&group), sizeof group);
  bytes.append(reinterpret_cast<const char*>(&poll_ms), sizeof poll_ms);
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One reply of a procedure whose result is a long: its call id and value; false on a
// fault, a time-out or a closed connection.
bool read_long_reply(int fd, std::uint32_t* call_id, LONG* value) {
  rpc::detail::frame_header reply{};
  if (::recv(fd, &reply, sizeof reply, MSG_WAITALL) != static_cast<ssize_t>(sizeof reply)) return false;
  if (reply.type != rpc::detail::frame_reply || reply.payload_length != sizeof(LONG)) return false;
  *call_id = reply.call_id;
  return ::recv(fd, value, sizeof *value, MSG_WAITALL) == static_cast<ssize_t>(sizeof *value);
}

void set_timeouts(int fd, int seconds) {
  timeval limit{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Holds of connections, through the server's hook.
std::mutex g_hold_mu;
std::condition_variable g_hold_cv;
std::size_t g_holds = 0;

void count_hold() {
  {
    std::lock_guard lock(g_hold_mu);
    ++g_holds;
  }
  g_hold_cv.notify_all();
}

class RpcServerBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(hold_state().mu);
      hold_state().released.clear();
      hold_state().release_all = false;
    }
    {
      std::lock_guard lock(g_done_mu);
      g_done = 0;
    }
    name_ = rpc_test::unique_name(L"[bounds]");
    ASSERT_EQ(serve_bounds(name_), RPC_S_OK);
  }
  void TearDown() override {
    auto& s = hold_state();
    {
      std::lock_guard lock(s.mu);
      s.release_all = true;
    }
    s.release_cv.notify_all();
    {
      std::unique_lock lock(s.mu);
      EXPECT_TRUE(s.running_cv.wait_for(lock, std::chrono::seconds(60), [&] { return s.running == 0; }));
    }
    rpc::detail::set_hold_hook_for_tests(nullptr);
  }
  void ConnectRaw(int& fd) {
    sockaddr_un addr{};
    unsigned length = 0;
    ASSERT_TRUE(rpc::detail::endpoint_address(name_, &addr, &length));
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), length), 0);
    set_timeouts(fd, 60);
  }
  std::wstring name_;
};

// --- cancels on a held connection --------------------------------------------------------------

enum class canceller { runtime, raw };

class RpcHeldConnectionCancels : public RpcServerBounds, public ::testing::WithParamInterface<canceller> {};

// As many calls as a connection may have are in progress, so the server holds the
// connection; each call is then cancelled. The cancels add no call: they are read, and
// every routine sees its own.
TEST_P(RpcHeldConnectionCancels, EveryRoutineSeesItsCancel) {
  constexpr LONG poll_ms = 50;
  constexpr LONG group = 1;
  std::size_t saw = 0, failed = 0, lost = 0;
  if (GetParam() == canceller::runtime) {
    RPC_BINDING_HANDLE b = rpc_test::bind_to(name_);
    std::vector<async_hold> calls(per_connection);
    for (auto& call : calls) ASSERT_EQ(start_hold(b, call, group, poll_ms), RPC_S_OK);
    ASSERT_TRUE(wait_running(per_connection, std::chrono::seconds(60)));
    for (auto& call : calls) ASSERT_EQ(RpcAsyncCancelCall(&call.state, FALSE), RPC_S_OK);
    // 30 s only catches a hang; the routines look for their cancel every 50 ms.
    EXPECT_TRUE(wait_done(calls.size(), std::chrono::seconds(30)));
    release(group);
    ASSERT_TRUE(wait_done(calls.size(), std::chrono::seconds(60)));
    for (auto& call : calls) {
      const RPC_STATUS st = RpcAsyncCompleteCall(&call.state, nullptr);
      if (st == RPC_S_OK && call.result == 1) ++saw;
      if (st != RPC_S_OK) ++failed;
      if (st == RPC_S_CALL_FAILED) ++lost;
    }
    RpcBindingFree(&b);
  } else {
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(ConnectRaw(fd));
    std::string requests;
    for (std::uint32_t id = 1; id <= per_connection; ++id) append_hold(requests, id, group, poll_ms);
    ASSERT_TRUE(send_all(fd, requests));
    ASSERT_TRUE(wait_running(per_connection, std::chrono::seconds(60)));
    std::string cancels;
    for (std::uint32_t id = 1; id <= per_connection; ++id) {
      const auto h = raw_header(rpc::detail::frame_cancel, id, 0, 0);
      cancels.append(reinterpret_cast<const char*>(&h), sizeof h);
    }
    set_timeouts(fd, 30);  // only catches a hang
    EXPECT_TRUE(send_all(fd, cancels));
    std::size_t replies = 0;
    std::uint32_t id = 0;
    LONG value = 0;
    while (replies < per_connection && read_long_reply(fd, &id, &value)) {
      ++replies;
      if (value == 1) ++saw;
    }
    failed = per_connection - replies;
    release(group);
    ::close(fd);
  }
  EXPECT_EQ(saw, per_connection);
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(lost, 0u) << "calls ended with 1726";
}

INSTANTIATE_TEST_SUITE_P(Clients, RpcHeldConnectionCancels, ::testing::Values(canceller::runtime, canceller::raw),
                         [](const auto& info) { return info.param == canceller::runtime ? "Runtime" : "Raw"; });

// --- a connection held for its process's bound --------------------------------------------------

// Connection A has 1,000 calls in progress and B 1,048: the process is at its bound, so
// a further request on A holds A although A is far below its own bound. Once B's calls
// end, the process is well below its bound and A is read again. Raw connections, so that
// nothing on the client's side holds the request back; in a fresh process, so that no
// call of an earlier test counts in this process's bound.
TEST_F(RpcServerBounds, AConnectionHeldForItsProcessBoundIsReadOnceTheProcessFallsBelowIt) {
  KVN_TEST_IN_OWN_PROCESS();
  constexpr std::uint32_t on_a = 1000;
  constexpr std::uint32_t on_b = per_process - on_a;
  static_assert(on_b < per_connection);
  int a = -1, b = -1;
  ASSERT_NO_FATAL_FAILURE(ConnectRaw(a));
  ASSERT_NO_FATAL_FAILURE(ConnectRaw(b));
  std::string requests;
  for (std::uint32_t id = 1; id <= on_a; ++id) append_hold(requests, id, 1, 0);
  ASSERT_TRUE(send_all(a, requests));
  requests.clear();
  for (std::uint32_t id = 1; id <= on_b; ++id) append_hold(requests, id, 2, 0);
  ASSERT_TRUE(send_all(b, requests));
  ASSERT_TRUE(wait_running(per_process, std::chrono::seconds(60)));

  std::size_t holds_before;
  {
    std::lock_guard lock(g_hold_mu);
    holds_before = g_holds;
  }
  rpc::detail::set_hold_hook_for_tests(&count_hold);
  const LONG value = 77;
  const auto h = raw_header(rpc::detail::frame_request, on_a + 1, 2 /* Echo */, sizeof value);
  std::string echo(reinterpret_cast<const char*>(&h), sizeof h);
  echo.append(reinterpret_cast<const char*>(&value), sizeof value);
  ASSERT_TRUE(send_all(a, echo));
  {
    std::unique_lock lock(g_hold_mu);
    ASSERT_TRUE(g_hold_cv.wait_for(lock, std::chrono::seconds(60), [&] { return g_holds > holds_before; }));
  }
  release(2);
  const auto released = steady_clock::now();
  // B's replies are read (a call counts until its reply is written).
  std::uint32_t id = 0;
  LONG answer = 0;
  std::uint32_t replies = 0;
  while (replies < on_b && read_long_reply(b, &id, &answer)) ++replies;
  EXPECT_EQ(replies, on_b);
  // A's calls still run: its first reply is the echo's.
  set_timeouts(a, 10);
  EXPECT_TRUE(read_long_reply(a, &id, &answer)) << "no answer to the echo";
  EXPECT_EQ(id, on_a + 1);
  EXPECT_EQ(answer, value);
  EXPECT_LT(steady_clock::now() - released, std::chrono::seconds(10));
  ::close(a);
  ::close(b);
}

// --- another process's call ----------------------------------------------------------------------

// Starts 2,048 calls that block (half on each of two bindings, below a connection's
// bound), says so at once, and says how many completed once they were released.
KVN_TEST_CHILD(rpc_bounds_blocker) {
  const std::wstring endpoint = kvn::platform::from_utf8(argv[1]);
  RPC_BINDING_HANDLE bindings[2] = {rpc_test::bind_to(endpoint), rpc_test::bind_to(endpoint)};
  for (auto& b : bindings) {  // connected, so that the calls start as fast as they can
    LONG running = 0;
    if (Running(b, &running) != RPC_S_OK) return 3;
  }
  std::vector<async_hold> calls(per_process);
  std::size_t started = 0;
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (start_hold(bindings[i % 2], calls[i], 3, 0) == RPC_S_OK) ++started;
  kvn::testing::child_say("started " + std::to_string(started));
  if (!wait_done(started, std::chrono::seconds(120))) return 2;
  std::size_t ok = 0;
  for (std::size_t i = 0; i < started; ++i)
    if (RpcAsyncCompleteCall(&calls[i].state, nullptr) == RPC_S_OK) ++ok;
  kvn::testing::child_say("done " + std::to_string(ok));
  for (auto& b : bindings) RpcBindingFree(&b);
  return 0;
}

// While the server is still starting threads for one process's blocked calls, another
// process's call is answered at once, not after the calls queued before it. In a fresh
// process, whose pool has no idle threads left by earlier tests to take the calls.
TEST_F(RpcServerBounds, AnotherProcessesCallDoesNotWaitBehindOneProcessesBlockedCalls) {
  KVN_TEST_IN_OWN_PROCESS();
  RPC_BINDING_HANDLE b = rpc_test::bind_to(name_);
  LONG running = -1;
  ASSERT_EQ(Running(b, &running), RPC_S_OK);  // connected
  auto child = child_process::start("rpc_bounds_blocker", {kvn::platform::to_utf8(name_)});
  ASSERT_EQ(child.read_line(std::chrono::seconds(60)).value_or("none"), "started " + std::to_string(per_process));
  const auto begin = steady_clock::now();
  ASSERT_EQ(Running(b, &running), RPC_S_OK);
  const auto took = steady_clock::now() - begin;
  release(3);
  std::printf("answered in %lld ms with %ld routines of the other process running\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              static_cast<long>(running));
  EXPECT_LT(took, std::chrono::seconds(1))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(child.read_line(std::chrono::seconds(120)).value_or("none"), "done " + std::to_string(per_process));
  EXPECT_EQ(child.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  RpcBindingFree(&b);
  // With every routine running already, the call could not have waited behind them.
  if (running >= static_cast<LONG>(per_process))
    GTEST_SKIP() << "every routine of the other process ran before the call came: the run proves nothing";
}

}  // namespace
