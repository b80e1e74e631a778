// The client at the server's bounds and at the edges of a call's life: requests the
// server would not read wait unwritten on the client (no connection is lost while a
// healthy server holds it); a synchronous call made from a completion routine is answered;
// a request whose call ended before any byte of it was written is never sent; calls the
// client gave up on hold no later call back once their routines have replied.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/utf16.h"
#include "platform/rpc/detail/call_bounds.h"
#include "platform/rpc/detail/server_internal.h"
#include "platform/rpc/tests/rpc_test_interface.h"
#include "testing/child_process.h"
#include "testing/proc_status.h"

using kvn::testing::child_process;
using namespace rpc_test;
namespace rpc = kvn::platform::rpc;
using std::chrono::steady_clock;

namespace {

// The client keeps to the very bounds the server holds connections at.
static_assert(rpc::detail::connection_call_bound == rpc::detail::max_calls_per_connection);
static_assert(rpc::detail::process_call_bound == rpc::detail::max_calls_per_process);

// GateIfc {7b3c6f10-0e5d-4c1a-9a77-3f0f5d2b8c03} v1.0:
//   0 long Hold(h, [in] long value, [in,size_is(n)] byte* data, ULONG n): waits at the
//     server's gate (cancels are not looked at), then gives back `value`
//   1 long Marker(h): counted as run, then waits at the gate; gives back 0
//   2 long Value(h, [in] long value, [in,size_is(n)] byte* data, ULONG n): `value` at once
constexpr RPC_SYNTAX_IDENTIFIER gate_id = {
    {0x7b3c6f10, 0x0e5d, 0x4c1a, {0x9a, 0x77, 0x3f, 0x0f, 0x5d, 0x2b, 0x8c, 0x03}}, {1, 0}};
RPC_CLIENT_INTERFACE gate_client = {sizeof(RPC_CLIENT_INTERFACE), gate_id, {}, nullptr, 0, nullptr, 0, nullptr, 0};

constexpr unsigned proc_hold = 0, proc_marker = 1, proc_value = 2;

// --- the server's side: a gate that routines wait at until the test lets them go -----------

struct gate_state {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;   // routines at the gate
  long permits = 0;  // routines that may pass
  bool open = false;
  int markers = 0;  // marker routines run
  int holds_ended = 0;  // hold routines that returned
};

gate_state& gate() {
  static gate_state g;
  return g;
}

// Waits at the gate; bounded so that a test that fails leaves no routine behind for ever.
void pass_gate() {
  auto& g = gate();
  std::unique_lock lock(g.mu);
  ++g.waiting;
  g.cv.notify_all();
  g.cv.wait_for(lock, std::chrono::seconds(300), [&] { return g.open || g.permits > 0; });
  if (!g.open && g.permits > 0) --g.permits;
  --g.waiting;
}

// Reads a call's value and bytes; false when its arguments are malformed.
bool read_value(server_call& call, LONG& value) {
  const std::uint8_t* data = nullptr;
  ULONG n = 0;
  call.in().get_long(value);
  call.in().get_bytes(data, n);
  return call.in().finish();
}

void stub_hold(server_call& call) {
  LONG value = 0;
  if (!read_value(call, value)) return;
  pass_gate();
  call.out().put_long(value);
  std::lock_guard lock(gate().mu);
  ++gate().holds_ended;
  gate().cv.notify_all();
}

void stub_marker(server_call& call) {
  if (!call.in().finish()) return;
  {
    std::lock_guard lock(gate().mu);
    ++gate().markers;
  }
  pass_gate();
  call.out().put_long(0);
}

void stub_value(server_call& call) {
  LONG value = 0;
  if (!read_value(call, value)) return;
  call.out().put_long(value);
}

// The sockets this process has open: its endpoint and its connections, each closed once
// the connection was read to its end and its calls ended.
int open_sockets() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = ::readdir(dir)) {
    char target[64];
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n > 7 && std::string(target, 7) == "socket:") ++count;
  }
  ::closedir(dir);
  return count;
}

const RPC_SERVER_STUB gate_stubs[] = {&stub_hold, &stub_marker, &stub_value};
const RPC_DISPATCH_TABLE gate_table = {3, gate_stubs, 0};
RPC_SERVER_INTERFACE gate_server = {sizeof(RPC_SERVER_INTERFACE), gate_id, {}, &gate_table, 0, nullptr,
                                    &test_epv, nullptr, 0};

// Serves the test interfaces and the gate on argv[1]. Told on its standard input:
// "wait N": says "waiting W" once N routines wait at the gate (W: how many do; at most
// 120 s, as the pool starts threads slowly for one client's many blocked calls);
// "release K": lets K waiting routines pass; "open": lets every routine pass from now on;
// "markers": says "markers M"; "ended N": says "ended E" once N hold routines have returned
// (E: how many have; at most 60 s); "sockets": says "sockets S" (open_sockets); "settle S":
// says "sockets T" once no more than S are open (at most 60 s); "quit".
KVN_TEST_CHILD(rpc_gate_server) {
  RPC_STATUS st = serve(kvn::platform::from_utf8(argv[1]));
  if (st == RPC_S_OK)
    st = RpcServerRegisterIf2(&gate_server, nullptr, nullptr, RPC_IF_AUTOLISTEN, 1234, 0xFFFFFFFF, nullptr);
  kvn::testing::child_say("ready " + std::to_string(st));
  auto& g = gate();
  while (auto line = kvn::testing::child_hear()) {
    int n = 0;
    if (std::sscanf(line->c_str(), "wait %d", &n) == 1) {
      std::unique_lock lock(g.mu);
      g.cv.wait_for(lock, std::chrono::seconds(120), [&] { return g.waiting >= n; });
      const int waiting = g.waiting;
      lock.unlock();
      kvn::testing::child_say("waiting " + std::to_string(waiting));
    } else if (std::sscanf(line->c_str(), "release %d", &n) == 1) {
      {
        std::lock_guard lock(g.mu);
        g.permits += n;
      }
      g.cv.notify_all();
      kvn::testing::child_say("ok");
    } else if (*line == "open") {
      {
        std::lock_guard lock(g.mu);
        g.open = true;
      }
      g.cv.notify_all();
      kvn::testing::child_say("ok");
    } else if (std::sscanf(line->c_str(), "ended %d", &n) == 1) {
      std::unique_lock lock(g.mu);
      g.cv.wait_for(lock, std::chrono::seconds(60), [&] { return g.holds_ended >= n; });
      kvn::testing::child_say("ended " + std::to_string(g.holds_ended));
    } else if (*line == "sockets") {
      kvn::testing::child_say("sockets " + std::to_string(open_sockets()));
    } else if (std::sscanf(line->c_str(), "settle %d", &n) == 1) {
      // Nothing tells when the runtime closes a connection: its descriptor is looked at.
      const auto until = steady_clock::now() + std::chrono::seconds(60);
      while (open_sockets() > n && steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      kvn::testing::child_say("sockets " + std::to_string(open_sockets()));
    } else if (*line == "markers") {
      std::lock_guard lock(g.mu);
      kvn::testing::child_say("markers " + std::to_string(g.markers));
    } else if (*line == "quit") {
      break;
    }
  }
  {
    std::lock_guard lock(g.mu);
    g.open = true;
  }
  g.cv.notify_all();
  return 0;
}

// --- the client's side --------------------------------------------------------------------------

client_call gate_call(RPC_BINDING_HANDLE h, unsigned procnum, LONG value, const std::vector<std::uint8_t>& data) {
  client_call call(h, &gate_client, procnum);
  call.in().put_long(value);
  call.in().put_bytes(data.data(), static_cast<ULONG>(data.size()));
  return call;
}

RPC_STATUS Value(RPC_BINDING_HANDLE h, LONG value, LONG* result) {
  client_call call = gate_call(h, proc_value, value, {});
  if (RPC_STATUS st = call.invoke(); st != RPC_S_OK) return st;
  call.out().get_long(*result);
  return call.finish();
}

RPC_STATUS Hold(RPC_BINDING_HANDLE h, LONG value, LONG* result) {
  client_call call = gate_call(h, proc_hold, value, {});
  if (RPC_STATUS st = call.invoke(); st != RPC_S_OK) return st;
  call.out().get_long(*result);
  return call.finish();
}

RPC_STATUS Marker(RPC_BINDING_HANDLE h, LONG* result) {
  client_call call(h, &gate_client, proc_marker);
  if (RPC_STATUS st = call.invoke(); st != RPC_S_OK) return st;
  call.out().get_long(*result);
  return call.finish();
}

// An asynchronous call whose completion is counted.
struct async_call {
  RPC_ASYNC_STATE state{};
  LONG result = -1;
};

std::mutex g_done_mu;
std::condition_variable g_done_cv;
int g_done = 0;

void count_completion(RPC_ASYNC_STATE*, void*, RPC_ASYNC_EVENT) {
  std::lock_guard lock(g_done_mu);
  ++g_done;
  g_done_cv.notify_all();
}

void reset_done() {
  std::lock_guard lock(g_done_mu);
  g_done = 0;
}

bool wait_done(int count, std::chrono::seconds limit) {
  std::unique_lock lock(g_done_mu);
  return g_done_cv.wait_for(lock, limit, [&] { return g_done >= count; });
}

RPC_STATUS start(RPC_BINDING_HANDLE h, unsigned procnum, async_call& call, LONG value,
                 const std::vector<std::uint8_t>& data) {
  RpcAsyncInitializeHandle(&call.state, sizeof call.state);
  call.state.NotificationType = RpcNotificationTypeCallback;
  call.state.u.NotificationRoutine = &count_completion;
  client_call c = procnum == proc_marker ? client_call(h, &gate_client, proc_marker) : gate_call(h, procnum, value, data);
  return c.start_async(&call.state, [&call](arg_reader& out, void*) -> RPC_STATUS {
    out.get_long(call.result);
    return out.finish() ? RPC_S_OK : out.status();
  });
}

// A server child serving the gate, and bindings to it (each with its own connection).
class gate_fixture {
 public:
  explicit gate_fixture(int bindings) {
    name_ = unique_name(L"gate");
    server_.emplace(child_process::start("rpc_gate_server", {kvn::platform::to_utf8(name_)}));
    ready_ = server_->read_line(std::chrono::seconds(60)).value_or("none") == "ready 0";
    for (int i = 0; i < bindings; ++i) {
      bindings_.push_back(bind_to(name_));
      LONG result = -1;
      ready_ = ready_ && Value(bindings_.back(), i, &result) == RPC_S_OK && result == i;  // connected
    }
  }
  ~gate_fixture() {
    ::kill(server_->pid(), SIGCONT);
    server_->write_line("quit");
    if (!server_->wait_for(std::chrono::seconds(60))) {
      server_->kill(SIGKILL);
      server_->wait();
    }
    for (auto& h : bindings_) RpcBindingFree(&h);
  }
  bool ready() const { return ready_; }
  const std::wstring& name() const { return name_; }
  RPC_BINDING_HANDLE binding(std::size_t i) const { return bindings_[i]; }
  pid_t pid() const { return server_->pid(); }
  std::string tell(const std::string& line) {
    server_->write_line(line);
    return server_->read_line(std::chrono::seconds(150)).value_or("none");
  }

 private:
  std::wstring name_;
  std::optional<child_process> server_;
  std::vector<RPC_BINDING_HANDLE> bindings_;
  bool ready_ = false;
};

// --- requests beyond the server's bounds wait on the client ----------------------------------

struct bounds_case {
  const char* name;
  int bindings;
  int calls_per_binding;
  std::size_t payload;
  int expect_waiting;   // routines the server runs before it holds the connections
  std::size_t batch;    // calls started before the server is asked to have taken them
  bool cancel_and_ten;  // one call cancelled (not abortively), ten routines let go first
};

void PrintTo(const bounds_case& c, std::ostream* os) { *os << c.name; }

class RpcClientBounds : public ::testing::TestWithParam<bounds_case> {};

constexpr std::uint32_t short_send_limit_ms = 2000;

TEST_P(RpcClientBounds, RequestsTheServerWouldNotReadWaitAndEveryCallCompletes) {
  const bounds_case& c = GetParam();
  reset_done();
  gate_fixture server(c.bindings);
  ASSERT_TRUE(server.ready());
  rpc::set_send_limit_for_tests(short_send_limit_ms);
  const std::vector<std::uint8_t> data(c.payload, 0x5a);
  std::vector<async_call> calls(static_cast<std::size_t>(c.bindings * c.calls_per_binding));
  // Started in batches that the server takes before the next starts, so that requests
  // queue on the client only at the server's bounds (not behind a server slower to read
  // than the test is to start).
  std::size_t started = 0;
  RPC_STATUS refused = RPC_S_OK;
  while (started < calls.size() && refused == RPC_S_OK) {
    const std::size_t end = std::min(calls.size(), started + c.batch);
    for (; started < end && refused == RPC_S_OK; ++started)
      refused = start(server.binding(started / c.calls_per_binding), proc_hold, calls[started],
                      static_cast<LONG>(started), data);
    if (refused != RPC_S_OK) --started;
    const int expected = std::min(static_cast<int>(started), c.expect_waiting);
    EXPECT_EQ(server.tell("wait " + std::to_string(expected)), "waiting " + std::to_string(expected));
  }
  EXPECT_EQ(refused, RPC_S_OK) << "call " << started;
  if (c.cancel_and_ten) {
    EXPECT_EQ(RpcAsyncCancelCall(&calls[0].state, FALSE), RPC_S_OK);
    EXPECT_EQ(server.tell("release 10"), "ok");
  }
  // Long enough for queued requests that waited for the socket to close the connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * short_send_limit_ms));
  EXPECT_EQ(server.tell("open"), "ok");
  const bool all_done = wait_done(static_cast<int>(started), std::chrono::seconds(120));
  rpc::set_send_limit_for_tests(0);
  ASSERT_TRUE(all_done);
  int failed = 0;
  RPC_STATUS first_failure = RPC_S_OK;
  for (std::size_t i = 0; i < started; ++i) {
    const RPC_STATUS st = RpcAsyncCompleteCall(&calls[i].state, nullptr);
    if (st != RPC_S_OK || calls[i].result != static_cast<LONG>(i)) {
      if (failed++ == 0) first_failure = st;
    }
  }
  EXPECT_EQ(failed, 0) << "calls without their own result; the first ended with " << first_failure;
}

INSTANTIATE_TEST_SUITE_P(
    Rpc, RpcClientBounds,
    ::testing::Values(bounds_case{"LargeRequestsOnOneConnection", 1, 1300, 64 * 1024, 1234, 400, false},
                      bounds_case{"SmallRequestsOverThreeConnections", 3, 1000, 16, 2048, 3000, false},
                      bounds_case{"OneCancelledAndTenLetGoFirst", 1, 1300, 64 * 1024, 1234, 400, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- a synchronous call from a completion routine -----------------------------------------------

struct nested_result {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  RPC_STATUS status = RPC_S_OK;
  LONG value = -1;
};
nested_result g_nested;
RPC_BINDING_HANDLE g_nested_binding = nullptr;

void call_from_completion(RPC_ASYNC_STATE*, void*, RPC_ASYNC_EVENT) {
  LONG value = -1;
  const RPC_STATUS st = Value(g_nested_binding, 77, &value);
  std::lock_guard lock(g_nested.mu);
  g_nested.done = true;
  g_nested.status = st;
  g_nested.value = value;
  g_nested.cv.notify_all();
}

TEST(RpcClientCompletion, SynchronousCallFromACompletionRoutineIsAnswered) {
  gate_fixture server(1);
  ASSERT_TRUE(server.ready());
  g_nested_binding = server.binding(0);
  ASSERT_EQ(RpcBindingSetOption(g_nested_binding, RPC_C_OPT_CALL_TIMEOUT, 10'000), RPC_S_OK);
  {
    std::lock_guard lock(g_nested.mu);
    g_nested.done = false;
  }
  async_call outer;
  RpcAsyncInitializeHandle(&outer.state, sizeof outer.state);
  outer.state.NotificationType = RpcNotificationTypeCallback;
  outer.state.u.NotificationRoutine = &call_from_completion;
  client_call c = gate_call(g_nested_binding, proc_value, 5, {});
  ASSERT_EQ(c.start_async(&outer.state,
                          [&outer](arg_reader& out, void*) -> RPC_STATUS {
                            out.get_long(outer.result);
                            return out.finish() ? RPC_S_OK : out.status();
                          }),
            RPC_S_OK);
  std::unique_lock lock(g_nested.mu);
  ASSERT_TRUE(g_nested.cv.wait_for(lock, std::chrono::seconds(60), [] { return g_nested.done; }));
  EXPECT_EQ(g_nested.status, RPC_S_OK);
  EXPECT_EQ(g_nested.value, 77);
  lock.unlock();
  EXPECT_EQ(RpcAsyncCompleteCall(&outer.state, nullptr), RPC_S_OK);
  EXPECT_EQ(outer.result, 5);
}

// --- a call that ended before its request was written ------------------------------------------

enum class ending { synchronous_time_out, abortive_cancel };
void PrintTo(ending e, std::ostream* os) {
  *os << (e == ending::synchronous_time_out ? "synchronous time-out" : "abortive cancel");
}

class RpcClientEndedCall : public ::testing::TestWithParam<ending> {};

TEST_P(RpcClientEndedCall, IsNeverSent) {
  reset_done();
  gate_fixture server(1);
  ASSERT_TRUE(server.ready());
  RPC_BINDING_HANDLE h = server.binding(0);
  ASSERT_TRUE(kvn::testing::stop_child(server.pid()));
  // A frame far larger than the socket takes: what follows waits behind it, unwritten.
  async_call big;
  ASSERT_EQ(start(h, proc_value, big, 9, std::vector<std::uint8_t>(8u << 20, 0x33)), RPC_S_OK);
  if (GetParam() == ending::synchronous_time_out) {
    ASSERT_EQ(RpcBindingSetOption(h, RPC_C_OPT_CALL_TIMEOUT, 200), RPC_S_OK);
    LONG result = -1;
    EXPECT_EQ(Marker(h, &result), RPC_S_CALL_CANCELLED);
    ASSERT_EQ(RpcBindingSetOption(h, RPC_C_OPT_CALL_TIMEOUT, 0), RPC_S_OK);  // the default again
  } else {
    async_call marker;
    ASSERT_EQ(start(h, proc_marker, marker, 0, {}), RPC_S_OK);
    EXPECT_EQ(RpcAsyncCancelCall(&marker.state, TRUE), RPC_S_OK);
    EXPECT_EQ(RpcAsyncCompleteCall(&marker.state, nullptr), RPC_S_CALL_CANCELLED);
  }
  ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);
  // The big call (and the cancelled marker's completion).
  ASSERT_TRUE(wait_done(GetParam() == ending::abortive_cancel ? 2 : 1, std::chrono::seconds(60)));
  EXPECT_EQ(RpcAsyncCompleteCall(&big.state, nullptr), RPC_S_OK);
  EXPECT_EQ(big.result, 9);
  LONG result = -1;
  EXPECT_EQ(Value(h, 4, &result), RPC_S_OK);  // after the marker's request, were it sent
  EXPECT_EQ(result, 4);
  const auto until = steady_clock::now() + std::chrono::seconds(2);
  while (steady_clock::now() < until) {
    ASSERT_EQ(server.tell("markers"), "markers 0");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

INSTANTIATE_TEST_SUITE_P(Rpc, RpcClientEndedCall,
                         ::testing::Values(ending::synchronous_time_out, ending::abortive_cancel),
                         [](const auto& info) {
                           return info.param == ending::synchronous_time_out ? std::string("SynchronousTimeOut")
                                                                             : std::string("AbortiveCancel");
                         });

// --- calls the client gave up on -------------------------------------------------------------

// A call the client gave up on after its request was written stays counted towards the
// server's bounds until its reply is read, or until its connection is closed. Here the
// process's bound is lowered, so that a few dozen such calls reach it, while one long-lived
// connection to the server keeps the process's count alive for the whole test.
constexpr std::uint32_t lowered_process_bound = 64;
constexpr std::uint32_t lowered_linger_ms = 200;

std::mutex g_idle_mu;
std::condition_variable g_idle_cv;
int g_idle = 0;  // readers of asynchronous calls that found none pending for their linger

void count_idle_reader() {
  std::lock_guard lock(g_idle_mu);
  ++g_idle;
  g_idle_cv.notify_all();
}

struct lowered_client_bounds {
  lowered_client_bounds() {
    {
      std::lock_guard lock(g_idle_mu);
      g_idle = 0;
    }
    rpc::set_client_process_bound_for_tests(lowered_process_bound);
    rpc::set_async_reader_linger_for_tests(lowered_linger_ms);
    rpc::set_async_reader_idle_hook_for_tests(&count_idle_reader);
  }
  ~lowered_client_bounds() {
    rpc::set_async_reader_idle_hook_for_tests(nullptr);
    rpc::set_async_reader_linger_for_tests(0);
    rpc::set_client_process_bound_for_tests(0);
  }
  lowered_client_bounds(const lowered_client_bounds&) = delete;
  lowered_client_bounds& operator=(const lowered_client_bounds&) = delete;
};

struct given_up_case {
  const char* name;
  bool asynchronous;    // abortive cancels of asynchronous calls, else synchronous time-outs
  bool keep_bindings;   // the bindings stay until the end, else they are freed at once
};

void PrintTo(const given_up_case& c, std::ostream* os) { *os << c.name; }

class RpcClientGivenUpCalls : public ::testing::TestWithParam<given_up_case> {};

TEST_P(RpcClientGivenUpCalls, HoldNoLaterCallBackOnceTheirRoutinesReplied) {
  const given_up_case& c = GetParam();
  reset_done();
  gate_fixture server(1);  // binding 0: the long-lived connection, with one good call
  ASSERT_TRUE(server.ready());
  lowered_client_bounds lowered;
  int baseline = -1;
  ASSERT_EQ(std::sscanf(server.tell("sockets").c_str(), "sockets %d", &baseline), 1);
  std::vector<RPC_BINDING_HANDLE> kept;
  int hold_routines = 0;  // that surely ran; 0: as many as the freed connections carried
  if (!c.asynchronous) {
    // Fresh bindings, each with one call that gives up at its limit while the routine
    // waits at the server's gate.
    constexpr int threads = 4, times = 20;
    std::mutex kept_mu;
    std::atomic<int> not_cancelled{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < times; ++i) {
          RPC_BINDING_HANDLE h = bind_to(server.name());
          LONG result = -1;
          if (RpcBindingSetOption(h, RPC_C_OPT_CALL_TIMEOUT, 50) != RPC_S_OK ||
              Hold(h, t * times + i, &result) != RPC_S_CALL_CANCELLED)
            ++not_cancelled;
          if (c.keep_bindings) {
            std::lock_guard lock(kept_mu);
            kept.push_back(h);
          } else {
            RpcBindingFree(&h);
          }
        }
      });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(not_cancelled.load(), 0);
    // Nothing is answered before the gate opens: exactly the bound's worth was written.
    if (c.keep_bindings) hold_routines = static_cast<int>(lowered_process_bound);
  } else {
    // Calls at the bound over two connections, cancelled abortively once their routines
    // run; their readers are then left without a pending call for their linger.
    constexpr int per_binding = static_cast<int>(lowered_process_bound) / 2;
    for (int b = 0; b < 2; ++b) {
      kept.push_back(bind_to(server.name()));
      LONG result = -1;
      ASSERT_EQ(Value(kept.back(), b, &result), RPC_S_OK);
    }
    std::vector<async_call> calls(2 * per_binding);
    for (std::size_t i = 0; i < calls.size(); ++i)
      ASSERT_EQ(start(kept[i / per_binding], proc_hold, calls[i], static_cast<LONG>(i), {}), RPC_S_OK);
    hold_routines = static_cast<int>(calls.size());
    ASSERT_EQ(server.tell("wait " + std::to_string(hold_routines)), "waiting " + std::to_string(hold_routines));
    for (auto& call : calls) EXPECT_EQ(RpcAsyncCancelCall(&call.state, TRUE), RPC_S_OK);
    ASSERT_TRUE(wait_done(hold_routines, std::chrono::seconds(60)));
    for (auto& call : calls) EXPECT_EQ(RpcAsyncCompleteCall(&call.state, nullptr), RPC_S_CALL_CANCELLED);
    {
      std::unique_lock lock(g_idle_mu);
      ASSERT_TRUE(g_idle_cv.wait_for(lock, std::chrono::seconds(60), [] { return g_idle >= 2; }));
    }
    if (!c.keep_bindings) {
      for (auto& h : kept) RpcBindingFree(&h);
      kept.clear();
    }
  }
  // Every routine replies.
  EXPECT_EQ(server.tell("open"), "ok");
  if (hold_routines > 0) {
    EXPECT_EQ(server.tell("ended " + std::to_string(hold_routines)), "ended " + std::to_string(hold_routines));
  } else {
    EXPECT_EQ(server.tell("settle " + std::to_string(baseline)), "sockets " + std::to_string(baseline));
  }
  // The long-lived binding and a fresh one are answered (the limits only catch a hang).
  RPC_BINDING_HANDLE lived = server.binding(0);
  ASSERT_EQ(RpcBindingSetOption(lived, RPC_C_OPT_CALL_TIMEOUT, 60'000), RPC_S_OK);
  LONG result = -1;
  EXPECT_EQ(Value(lived, 7, &result), RPC_S_OK);
  EXPECT_EQ(result, 7);
  RPC_BINDING_HANDLE fresh = bind_to(server.name());
  ASSERT_EQ(RpcBindingSetOption(fresh, RPC_C_OPT_CALL_TIMEOUT, 60'000), RPC_S_OK);
  result = -1;
  EXPECT_EQ(Value(fresh, 8, &result), RPC_S_OK);
  EXPECT_EQ(result, 8);
  RpcBindingFree(&fresh);
  for (auto& h : kept) RpcBindingFree(&h);
}

INSTANTIATE_TEST_SUITE_P(Rpc, RpcClientGivenUpCalls,
                         ::testing::Values(given_up_case{"SynchronousBindingsFreed", false, false},
                                           given_up_case{"SynchronousBindingsKept", false, true},
                                           given_up_case{"AsynchronousBindingsFreed", true, false},
                                           given_up_case{"AsynchronousBindingsKept", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
