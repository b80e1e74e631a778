// Peers that stop reading: a client that never reads its replies holds no thread of the
// server and stalls no other client; asynchronous calls to a stopped server start without
// waiting for it, and complete once it resumes or fail after the send limit; a sequence of
// asynchronous calls is read by one reader, not a thread per call.
#include <gtest/gtest.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/utf16.h"
#include "platform/rpc/detail/rpc_internal.h"
#include "platform/rpc/detail/server_internal.h"
#include "platform/rpc/tests/rpc_test_interface.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"
#include "platform/system/heap.h"
#include "testing/child_process.h"
#include "testing/proc_status.h"

using kvn::testing::child_process;
using namespace rpc_test;
namespace rpc = kvn::platform::rpc;
using std::chrono::steady_clock;

namespace {

int thread_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// The arguments of the echo procedure with `n` bytes of data (its reply carries as many).
std::string echo_args(std::size_t n) {
  rpc::arg_writer args;
  std::vector<std::uint8_t> data(n, 0x42);
  args.put_wstring(L"w");
  args.put_string("s");
  args.put_unique_wstring(nullptr);
  args.put_bytes(data.data(), static_cast<ULONG>(data.size()));
  return args.bytes();
}

rpc::detail::frame_header request_header(std::uint32_t call_id, unsigned procnum, std::size_t payload_length) {
  rpc::detail::frame_header h{};
  h.magic = rpc::detail::frame_magic;
  h.version = rpc::detail::frame_version;
  h.type = rpc::detail::frame_request;
  h.call_id = call_id;
  h.payload_length = static_cast<std::uint32_t>(payload_length);
  h.interface_id = test_id.SyntaxGUID;
  h.major = 1;
  h.procnum = procnum;
  return h;
}

// --- a client that never reads its replies ----------------------------------------------------

// Opens five connections to argv[1]; on each sends two echo calls with 512 KiB replies and,
// once the first reply has started to arrive (the socket is full then, so no later reply
// of the connection can be written), Sleep(0) calls up to 1,234 in all; reads nothing. A
// connection the server no longer reads (the socket of its requests stays full) is left
// as it is.
KVN_TEST_CHILD(rpc_unread_client) {
  const std::wstring name = kvn::platform::from_utf8(argv[1]);
  const std::string big = echo_args(512 * 1024);
  LONG zero = 0;
  std::vector<int> fds;
  int sent = 0;
  for (int c = 0; c < 5; ++c) {
    sockaddr_un addr{};
    unsigned length = 0;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (!rpc::detail::endpoint_address(name, &addr, &length) ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0)
      return 1;
    fds.push_back(fd);
    auto send_within = [fd](const rpc::detail::frame_header& h, const void* payload, std::size_t size,
                            std::chrono::milliseconds limit) {
      return rpc::detail::send_frame(fd, h, payload, size, steady_clock::now() + limit);
    };
    if (!send_within(request_header(1, 0, big.size()), big.data(), big.size(), std::chrono::seconds(1)) ||
        !send_within(request_header(2, 0, big.size()), big.data(), big.size(), std::chrono::seconds(1)))
      continue;
    sent += 2;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) continue;
    for (std::uint32_t id = 3; id <= 1234; ++id) {
      if (!send_within(request_header(id, 1, sizeof zero), &zero, sizeof zero, std::chrono::milliseconds(200)))
        break;
      ++sent;
    }
  }
  kvn::testing::child_say("sent " + std::to_string(sent));
  kvn::testing::child_hear();  // until the test ends
  for (int fd : fds) ::close(fd);
  return 0;
}

// Calls Sleep(0) on argv[1] every 100 ms for 3 s; says the slowest call in ms and the
// number of calls that failed.
KVN_TEST_CHILD(rpc_steady_client) {
  RPC_BINDING_HANDLE h = bind_to(kvn::platform::from_utf8(argv[1]));
  long long slowest = 0;
  int failed = 0, calls = 0;
  const auto end = steady_clock::now() + std::chrono::seconds(3);
  while (steady_clock::now() < end) {
    const auto start = steady_clock::now();
    LONG result = -1;
    if (rpc_test::Sleep(h, 0, &result) != RPC_S_OK) ++failed;
    ++calls;
    slowest = std::max<long long>(
        slowest, std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start).count());
    std::this_thread::sleep_until(start + std::chrono::milliseconds(100));
  }
  RpcBindingFree(&h);
  kvn::testing::child_say(std::to_string(calls) + " " + std::to_string(failed) + " " + std::to_string(slowest));
  return 0;
}

std::atomic<int> g_calls_run{0};

TEST(RpcSlowPeer, ClientThatNeverReadsItsRepliesHoldsNoThreadAndStallsNoOtherClient) {
  KVN_TEST_IN_OWN_PROCESS();
  const std::wstring name = unique_name(L"unread");
  ASSERT_EQ(serve(name), RPC_S_OK);
  g_calls_run = 0;
  rpc::set_call_end_hook_for_tests([] { ++g_calls_run; });
  // No connection is closed for its waiting replies while the test runs (that would end
  // their calls and let more of the process's calls in).
  rpc::set_send_limit_for_tests(120'000);
  // The pool keeps 2 threads per core without waiting; beyond that it grows only while
  // calls wait unserved. Replies that wait for their reader hold none.
  const int bound = 2 * static_cast<int>(std::thread::hardware_concurrency()) + 64;
  std::atomic<int> most_threads{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      most_threads = std::max(most_threads.load(), thread_count());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto flood = child_process::start("rpc_unread_client", {kvn::platform::to_utf8(name)});
  const std::string sent = flood.read_line(std::chrono::seconds(60)).value_or("none");
  auto steady = child_process::start("rpc_steady_client", {kvn::platform::to_utf8(name)});
  const std::string report = steady.read_line(std::chrono::seconds(60)).value_or("none");
  steady.wait();
  sampling = false;
  sampler.join();
  const int calls_run = g_calls_run.load();
  flood.write_line("quit");
  flood.wait();
  rpc::set_call_end_hook_for_tests(nullptr);
  rpc::set_send_limit_for_tests(0);

  int calls = 0, failed = -1;
  long long slowest = -1;
  ASSERT_EQ(std::sscanf(report.c_str(), "%d %d %lld", &calls, &failed, &slowest), 3) << report;
  EXPECT_GE(calls, 20);
  EXPECT_EQ(failed, 0);
  EXPECT_LT(slowest, 2000) << "ms for the slowest call of the other client";
  EXPECT_LT(most_threads.load(), bound) << "threads in the server process (" << sent << ")";
  // Replies that can't be written keep their calls in progress: no more of the process's
  // calls ran than its bound.
  EXPECT_LE(calls_run - calls, static_cast<int>(rpc::detail::max_calls_per_process)) << sent;
}

// --- asynchronous calls to a stopped server -------------------------------------------------

// Echo started asynchronously; the completion is counted.
struct async_echo {
  RPC_ASYNC_STATE state{};
  ULONG n_out = 0;
  std::uint8_t* data_out = nullptr;
  ~async_echo() { if (data_out) HeapFree(GetProcessHeap(), 0, data_out); }
};

std::mutex g_done_mu;
std::condition_variable g_done_cv;
int g_done = 0;

void count_completion(RPC_ASYNC_STATE*, void*, RPC_ASYNC_EVENT) {
  std::lock_guard lock(g_done_mu);
  ++g_done;
  g_done_cv.notify_all();
}

RPC_STATUS start_echo(RPC_BINDING_HANDLE h, async_echo& call, const std::vector<std::uint8_t>& data) {
  RpcAsyncInitializeHandle(&call.state, sizeof call.state);
  call.state.NotificationType = RpcNotificationTypeCallback;
  call.state.u.NotificationRoutine = &count_completion;
  client_call c(h, &test_client, 0);
  c.in().put_wstring(L"w");
  c.in().put_string("s");
  c.in().put_unique_wstring(nullptr);
  c.in().put_bytes(data.data(), static_cast<ULONG>(data.size()));
  return c.start_async(&call.state, [&call](arg_reader& out, void*) -> RPC_STATUS {
    char* s = nullptr;
    wchar_t* w = nullptr;
    LONG result = 0;
    out.get_out_string(&s);
    out.get_out_wstring(&w);
    out.get_out_bytes(&call.data_out, &call.n_out);
    out.get_long(result);
    if (s) HeapFree(GetProcessHeap(), 0, s);
    if (w) HeapFree(GetProcessHeap(), 0, w);
    return out.finish() ? RPC_S_OK : out.status();
  });
}

bool wait_done(int count, std::chrono::seconds limit) {
  std::unique_lock lock(g_done_mu);
  return g_done_cv.wait_for(lock, limit, [&] { return g_done >= count; });
}

class RpcStoppedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(g_done_mu);
      g_done = 0;
    }
    const std::wstring name = unique_name(L"[stopped]");
    server_.emplace(child_process::start("rpc_server", {kvn::platform::to_utf8(name)}));
    ASSERT_EQ(server_->read_line().value_or("none"), "ready 0");
    binding_ = bind_to(name);
    LONG result = -1;
    ASSERT_EQ(rpc_test::Sleep(binding_, 0, &result), RPC_S_OK);  // connected
    ASSERT_TRUE(kvn::testing::stop_child(server_->pid()));
  }
  void TearDown() override {
    rpc::set_send_limit_for_tests(0);
    if (server_) {
      ::kill(server_->pid(), SIGCONT);
      server_->kill(SIGKILL);
      server_->wait();
    }
    if (binding_) RpcBindingFree(&binding_);
  }
  // Starts `count` echo calls of 64 KiB; the time they took together.
  steady_clock::duration start_calls(std::vector<async_echo>& calls, std::vector<RPC_STATUS>& started) {
    const std::vector<std::uint8_t> data(64 * 1024, 0x17);
    const auto begin = steady_clock::now();
    for (auto& call : calls) started.push_back(start_echo(binding_, call, data));
    return steady_clock::now() - begin;
  }
  std::optional<child_process> server_;
  RPC_BINDING_HANDLE binding_ = nullptr;
};

// Starting never waits for the stopped peer: a start that did would take the send limit
// (or more) for each call once the socket is full. The bound on the starts' time is far
// below that and leaves room for a loaded machine.
constexpr auto starts_bound = std::chrono::seconds(5);

TEST_F(RpcStoppedServer, AsynchronousStartsDoNotWaitAndFailAfterTheSendLimit) {
  std::vector<async_echo> calls(300);
  std::vector<RPC_STATUS> started;
  const auto took = start_calls(calls, started);
  EXPECT_EQ(started, std::vector<RPC_STATUS>(calls.size(), RPC_S_OK));
  EXPECT_LT(took, starts_bound);
  // Shortened only now, so that a slow start on a loaded machine can't close the
  // connection before every call has started; the writer reads it on its next look.
  rpc::set_send_limit_for_tests(1000);
  // The queue makes no progress for the send limit: the connection closes and every call
  // fails, as sent or as never sent.
  ASSERT_TRUE(wait_done(static_cast<int>(calls.size()), std::chrono::seconds(60)));
  std::set<RPC_STATUS> outcomes;
  for (auto& call : calls) outcomes.insert(RpcAsyncCompleteCall(&call.state, nullptr));
  for (RPC_STATUS st : outcomes) EXPECT_TRUE(st == RPC_S_CALL_FAILED || st == RPC_S_CALL_FAILED_DNE) << st;
}

TEST_F(RpcStoppedServer, AsynchronousStartsDoNotWaitAndCompleteOnceTheServerResumes) {
  std::vector<async_echo> calls(300);
  std::vector<RPC_STATUS> started;
  const auto took = start_calls(calls, started);
  EXPECT_EQ(started, std::vector<RPC_STATUS>(calls.size(), RPC_S_OK));
  EXPECT_LT(took, starts_bound);
  // Beyond the queue's bound a start fails at once; those before it wait in the queue.
  std::vector<async_echo> more(rpc::detail::max_queued_request_bytes / (64 * 1024));
  const std::vector<std::uint8_t> data(64 * 1024, 0x17);
  std::size_t more_started = 0;
  RPC_STATUS refused = RPC_S_OK;
  while (more_started < more.size() && refused == RPC_S_OK) {
    refused = start_echo(binding_, more[more_started], data);
    if (refused == RPC_S_OK) ++more_started;
  }
  EXPECT_EQ(refused, RPC_S_SERVER_TOO_BUSY) << "after " << more_started << " more calls";
  const int accepted = static_cast<int>(calls.size() + more_started);

  ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
  ASSERT_TRUE(wait_done(accepted, std::chrono::seconds(120)));
  auto check = [](async_echo& call) {
    EXPECT_EQ(RpcAsyncCompleteCall(&call.state, nullptr), RPC_S_OK);
    EXPECT_EQ(call.n_out, 64u * 1024);
  };
  for (auto& call : calls) check(call);
  for (std::size_t i = 0; i < more_started; ++i) check(more[i]);
}

// --- one reader for a sequence of asynchronous calls -------------------------------------------

std::mutex g_threads_mu;
// Kernel thread ids: a thread's std::thread::id may be given again to a thread started
// after it ended.
std::set<pid_t> g_completing_threads;

TEST(RpcAsyncReader, SequentialAsynchronousCallsAreCompletedByOneReader) {
  const std::wstring name = unique_name(L"asyncseq");
  ASSERT_EQ(serve(name), RPC_S_OK);
  RPC_BINDING_HANDLE h = bind_to(name);
  {
    std::lock_guard lock(g_threads_mu);
    g_completing_threads.clear();
  }
  rpc::set_async_complete_hook_for_tests([] {
    std::lock_guard lock(g_threads_mu);
    g_completing_threads.insert(::gettid());
  });
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (int i = 0; i < 50; ++i) {
    RPC_ASYNC_STATE state{};
    RpcAsyncInitializeHandle(&state, sizeof state);
    state.NotificationType = RpcNotificationTypeEvent;
    state.u.hEvent = event;
    ResetEvent(event);
    LONG result = -1;
    ASSERT_EQ(SleepAsync(&state, h, 0, &result), RPC_S_OK);
    ASSERT_EQ(WaitForSingleObject(event, 30000), WAIT_OBJECT_0);
    ASSERT_EQ(RpcAsyncCompleteCall(&state, nullptr), RPC_S_OK);
  }
  rpc::set_async_complete_hook_for_tests(nullptr);
  CloseHandle(event);
  RpcBindingFree(&h);
  std::lock_guard lock(g_threads_mu);
  EXPECT_LE(g_completing_threads.size(), 2u);
}

}  // namespace
