// How a call ends when its connection fails while its request is written: the thread that
// writes a request alone decides whether it went out (nothing of it: the call is made
// again on a fresh connection; part of it: 1727; all of it: 1726 or its reply), so a
// request the server got is never reported as not executed; and an asynchronous call
// that its own notification routine completes (and so frees) is not touched after that.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/rpc/tests/raw_server.h"
#include "platform/rpc/tests/rpc_test_interface.h"

using namespace rpc_test;
namespace rpc = kvn::platform::rpc;

namespace {

constexpr auto generous = std::chrono::seconds(60);
// Tags from this one on are never answered by the stand-in.
constexpr LONG unanswered_tags = 9000;
constexpr LONG blocker_tag = 9001, silent_tag = 9002;
constexpr LONG call_tag = 8001, next_tag = 8002;
constexpr LONG refused_tag = 8003, voided_tag = 8004, behind_tag = 8005;

// --- the request writer's hook: one action, at the next stop of the armed kind -------------

std::mutex g_hook_mu;
std::condition_variable g_hook_cv;
std::function<void()> g_hook_action;
bool g_hook_after_last_byte = false;
int g_last_bytes_written = 0;  // stops after a request's last byte so far

void writer_hook(bool last_byte_written) {
  std::function<void()> action;
  {
    std::lock_guard lock(g_hook_mu);
    if (last_byte_written) {
      ++g_last_bytes_written;
      g_hook_cv.notify_all();
    }
    if (!g_hook_action || g_hook_after_last_byte != last_byte_written) return;
    action = std::move(g_hook_action);
    g_hook_action = nullptr;
  }
  action();
}

// Waits until the writer has stopped after the last byte of `count` requests in all.
bool wait_last_bytes_written(int count) {
  std::unique_lock lock(g_hook_mu);
  return g_hook_cv.wait_for(lock, generous, [&] { return g_last_bytes_written >= count; });
}

void arm_writer_hook(bool after_last_byte, std::function<void()> action) {
  std::lock_guard lock(g_hook_mu);
  g_hook_after_last_byte = after_last_byte;
  g_hook_action = std::move(action);
}

// The connection of a binding that has made a call (null when it has none).
std::shared_ptr<kvn::platform::rpc::detail::client_connection> connection_of(RPC_BINDING_HANDLE binding) {
  namespace d = kvn::platform::rpc::detail;
  auto b = d::find_as<d::client_binding>(binding, d::handle_kind::client_binding);
  if (!b) return nullptr;
  std::lock_guard lock(b->mu);
  return b->assoc ? b->assoc->conn : nullptr;
}

// --- notifications of asynchronous calls -----------------------------------------------------

struct notifications {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  RPC_STATUS completed = -1;  // what RpcAsyncCompleteCall said in the routine
};
notifications g_notes;

void reset_notes() {
  std::lock_guard lock(g_notes.mu);
  g_notes.count = 0;
  g_notes.completed = -1;
}

int notes_count() {
  std::lock_guard lock(g_notes.mu);
  return g_notes.count;
}

RPC_STATUS completed_in_routine() {
  std::lock_guard lock(g_notes.mu);
  return g_notes.completed;
}

bool wait_notes(int count) {
  std::unique_lock lock(g_notes.mu);
  return g_notes.cv.wait_for(lock, generous, [&] { return g_notes.count >= count; });
}

void count_notification(PRPC_ASYNC_STATE, void*, RPC_ASYNC_EVENT) {
  {
    std::lock_guard lock(g_notes.mu);
    ++g_notes.count;
  }
  g_notes.cv.notify_all();
}

// Completes the call inside its notification, as rpc.h allows: the runtime must not use
// the call's record after that.
void complete_in_routine(PRPC_ASYNC_STATE state, void*, RPC_ASYNC_EVENT) {
  const RPC_STATUS st = RpcAsyncCompleteCall(state, nullptr);
  {
    std::lock_guard lock(g_notes.mu);
    ++g_notes.count;
    g_notes.completed = st;
  }
  g_notes.cv.notify_all();
}

void init_async(RPC_ASYNC_STATE& state, RPCNOTIFICATION_ROUTINE routine) {
  RpcAsyncInitializeHandle(&state, sizeof state);
  state.NotificationType = RpcNotificationTypeCallback;
  state.u.NotificationRoutine = routine;
}

// A stand-in server that logs every request and answers each tagged call below
// `unanswered_tags` at once, a binding to it (call limit 60 s), and optionally a
// synchronous call on another thread that is never answered: while it waits it holds
// the connection's reader role, so it is the thread that finds the connection closed and
// fails its calls.
struct scene {
  std::wstring name = unique_name(L"[writer]");
  std::unique_ptr<raw_server> server;
  RPC_BINDING_HANDLE binding = nullptr;
  std::thread reader;
  RPC_STATUS reader_status = -1;
  event_flag reader_returned;

  scene() {
    server = std::make_unique<raw_server>(name, [](raw_server& s, const raw_server::request& r) {
      if (r.tag() >= unanswered_tags) return;
      s.write(r.connection, raw_server::reply_frame(r.header.call_id, raw_server::tagged_reply(r.tag(), 1)));
    });
    binding = bind_to(name);
    RpcBindingSetOption(binding, RPC_C_OPT_CALL_TIMEOUT, 60'000);
    {
      std::lock_guard lock(g_hook_mu);
      g_last_bytes_written = 0;
    }
    rpc::set_request_write_hook_for_tests(&writer_hook);
  }
  ~scene() {
    rpc::set_request_write_hook_for_tests(nullptr);
    arm_writer_hook(false, nullptr);
    if (reader.joinable()) {
      server->close_connection(0);
      reader.join();
    }
    if (binding) RpcBindingFree(&binding);
    server.reset();
  }
  void start_blocked_reader() {
    reader = std::thread([this] {
      std::vector<LONG> reply;
      reader_status = tagged_call(binding, blocker_tag, 1, &reply);
      reader_returned.set();
    });
    ASSERT_TRUE(server->wait_for_requests(1));
    // Its writer has passed its last stop: a hook armed from now on acts for later
    // requests only.
    ASSERT_TRUE(wait_last_bytes_written(1));
    // And it has let go of the writer role (it holds the reader role once it waits), so
    // that a later request is not written, and its hook's action not run, on the thread
    // that is to find the connection closed.
    ASSERT_TRUE(blocker_waits());
  }
  bool blocker_waits() {
    const auto conn = connection_of(binding);
    if (!conn) return false;
    const auto until = std::chrono::steady_clock::now() + generous;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(conn->mu);
        if (conn->reading && !conn->writing) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // How many requests of the tag the stand-in read.
  int logged(LONG tag) const {
    const auto log = server->log();
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const auto& r) { return r.tag() == tag; }));
  }
  // The call id of the first request of the tag.
  std::uint32_t call_id_of(LONG tag) const {
    for (const auto& r : server->log())
      if (r.tag() == tag) return r.header.call_id;
    return 0;
  }
  // With the process's bound lowered to one call, a call on a fresh binding is written
  // (and answered) only when no call of the process counts at the server any longer.
  void expect_no_call_counted() {
    rpc::set_client_process_bound_for_tests(1);
    RPC_BINDING_HANDLE fresh = bind_to(name);
    RpcBindingSetOption(fresh, RPC_C_OPT_CALL_TIMEOUT, 20'000);
    std::vector<LONG> reply;
    EXPECT_EQ(tagged_call(fresh, next_tag, 1, &reply), RPC_S_OK);
    RpcBindingFree(&fresh);
    rpc::set_client_process_bound_for_tests(0);
  }
};

struct writer_row {
  const char* name;
  bool async;
  bool after_last_byte;      // where the connection fails: else before the first byte
  std::size_t padding;       // of the request: large, it is finished by the writer thread
  RPC_STATUS expected;
};

TEST(RpcRequestWriter, ADeliveredRequestIsNeverReportedNotExecuted) {
  const writer_row rows[] = {
      {"synchronous, before the first byte", false, false, 0, RPC_S_OK},
      {"asynchronous, before the first byte", true, false, 0, RPC_S_OK},
      {"synchronous, after the last byte, written by the caller", false, true, 0, RPC_S_CALL_FAILED},
      {"asynchronous, after the last byte, written by the writer thread", true, true, 4u << 20, RPC_S_CALL_FAILED},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Answered on a fresh connection; not answered where the connection ends after it.
    const LONG tag = row.after_last_byte ? silent_tag : call_tag;
    reset_notes();
    scene sc;
    ASSERT_TRUE(sc.server->listening());
    ASSERT_NO_FATAL_FAILURE(sc.start_blocked_reader());
    // The server closes the connection at the writer's stop; once the reader has
    // returned, its fail_all has run.
    arm_writer_hook(row.after_last_byte, [&] {
      if (row.after_last_byte) sc.server->wait_for_requests(2);
      sc.server->close_connection(0);
      sc.reader_returned.wait(generous);
    });
    RPC_STATUS status = -1;
    LONG result = 0;
    if (!row.async) {
      std::vector<LONG> reply;
      status = tagged_call(sc.binding, tag, 1, &reply, row.padding);
      if (status == RPC_S_OK) result = reply.at(0);
    } else {
      RPC_ASYNC_STATE state{};
      init_async(state, &count_notification);
      // The request does not fit the socket: its last byte is written by the writer
      // thread once the server reads again.
      if (row.padding > 0) sc.server->pause_reading();
      const RPC_STATUS started = tagged_start(&state, sc.binding, tag, &result, row.padding);
      if (row.padding > 0) sc.server->resume_reading();
      if (started == RPC_S_OK) {
        ASSERT_TRUE(wait_notes(1));
        status = RpcAsyncCompleteCall(&state, nullptr);
        EXPECT_EQ(notes_count(), 1);
      } else {
        status = started;
        EXPECT_EQ(notes_count(), 0) << "a start that failed notified its call";
      }
    }
    ASSERT_TRUE(sc.reader_returned.wait(generous));
    EXPECT_EQ(status, row.expected);
    if (status == RPC_S_OK) {
      EXPECT_EQ(result, tag);
    }
    EXPECT_EQ(sc.logged(tag), 1);
    // A call reported as not executed was not read by the server.
    EXPECT_EQ(sc.reader_status, RPC_S_CALL_FAILED);
    if (status == RPC_S_CALL_FAILED_DNE) {
      EXPECT_EQ(sc.logged(tag), 0);
    }
    sc.expect_no_call_counted();
  }
}

TEST(RpcRequestWriter, ACallCompletedFromItsOwnNotificationIsNotUsedAfterwards) {
  {
    SCOPED_TRACE("the call completes before its start returns");
    reset_notes();
    scene sc;
    ASSERT_NO_FATAL_FAILURE(sc.start_blocked_reader());
    // The server answers once the request is in; the blocked reader reads the reply
    // and runs the routine, which completes the call, all before the start returns.
    arm_writer_hook(true, [&] {
      sc.server->wait_for_requests(2);
      sc.server->write(0, raw_server::reply_frame(sc.call_id_of(call_tag), raw_server::tagged_reply(call_tag, 1)));
      wait_notes(1);
    });
    RPC_ASYNC_STATE state{};
    init_async(state, &complete_in_routine);
    LONG result = 0;
    EXPECT_EQ(tagged_start(&state, sc.binding, call_tag, &result), RPC_S_OK);
    ASSERT_TRUE(wait_notes(1));
    EXPECT_EQ(notes_count(), 1);
    EXPECT_EQ(completed_in_routine(), RPC_S_OK);
    EXPECT_EQ(result, call_tag);
  }
  {
    SCOPED_TRACE("the connection fails during the start and the retry is refused");
    reset_notes();
    scene sc;
    ASSERT_NO_FATAL_FAILURE(sc.start_blocked_reader());
    arm_writer_hook(false, [&] {
      sc.server->close_listener();
      sc.server->close_connection(0);
      sc.reader_returned.wait(generous);
    });
    RPC_ASYNC_STATE state{};
    init_async(state, &complete_in_routine);
    LONG result = 0;
    const RPC_STATUS started = tagged_start(&state, sc.binding, call_tag, &result);
    if (started == RPC_S_OK) {
      ASSERT_TRUE(wait_notes(1));
      EXPECT_EQ(notes_count(), 1);
    } else {
      EXPECT_EQ(notes_count(), 0) << "a start that failed notified its call";
    }
    EXPECT_EQ(sc.logged(call_tag), 0);
  }
  {
    SCOPED_TRACE("abortive cancel of a written call, the binding already freed");
    reset_notes();
    scene sc;
    RPC_ASYNC_STATE state{};
    init_async(state, &complete_in_routine);
    LONG result = 0;
    ASSERT_EQ(tagged_start(&state, sc.binding, silent_tag, &result), RPC_S_OK);
    ASSERT_TRUE(sc.server->wait_for_requests(1));
    ASSERT_EQ(RpcBindingFree(&sc.binding), RPC_S_OK);
    EXPECT_EQ(RpcAsyncCancelCall(&state, TRUE), RPC_S_OK);
    ASSERT_TRUE(wait_notes(1));
    EXPECT_EQ(notes_count(), 1);
    EXPECT_EQ(completed_in_routine(), RPC_S_CALL_CANCELLED);
  }
}

// --- a request the socket refused outright ---------------------------------------------------

// Fills the socket of the binding's connection until sendmsg answers EAGAIN, with cancel
// frames of no call (the server, and the stand-in, pass over a cancel of a call they do
// not know). Called at a writer's stop before a request's first byte, where the stream is
// between frames; small frames are taken whole or not at all. False when the socket
// failed otherwise.
bool fill_socket(RPC_BINDING_HANDLE binding) {
  namespace d = kvn::platform::rpc::detail;
  const auto conn = connection_of(binding);
  if (!conn) return false;
  const int fd = conn->fd;
  d::frame_header h{};
  h.magic = d::frame_magic;
  h.version = d::frame_version;
  h.type = d::frame_cancel;
  for (;;) {
    const ssize_t n = ::send(fd, &h, sizeof h, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(sizeof h)) continue;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

enum class refused_ending {
  abortive_cancel,       // the caller's own write was refused; the call is cancelled abortively
  synchronous_time_out,  // the same, a synchronous call that runs out of its limit
  cancel_at_writer_stop  // queued behind a refused request, cancelled at the writer thread's stop
};

struct refused_row {
  const char* name;
  refused_ending ending;
};

TEST(RpcRequestWriter, ARequestOfWhichNothingWasWrittenIsNeverSentOnceItsCallEnded) {
  const refused_row rows[] = {
      {"asynchronous, refused by the socket, cancelled abortively", refused_ending::abortive_cancel},
      {"synchronous, refused by the socket, out of its limit", refused_ending::synchronous_time_out},
      {"asynchronous, cancelled abortively at the writer thread's stop", refused_ending::cancel_at_writer_stop},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reset_notes();
    scene sc;
    ASSERT_TRUE(sc.server->listening());
    sc.server->pause_reading();
    // The refused request's writer fills the socket just before its own write.
    bool filled = false;
    arm_writer_hook(false, [&] { filled = fill_socket(sc.binding); });
    RPC_ASYNC_STATE refused{};
    LONG refused_result = 0;
    int notes = 0;  // notifications due so far
    if (row.ending == refused_ending::synchronous_time_out) {
      ASSERT_EQ(RpcBindingSetOption(sc.binding, RPC_C_OPT_CALL_TIMEOUT, 300), RPC_S_OK);
      std::vector<LONG> reply;
      EXPECT_EQ(tagged_call(sc.binding, refused_tag, 1, &reply), RPC_S_CALL_CANCELLED);
      ASSERT_EQ(RpcBindingSetOption(sc.binding, RPC_C_OPT_CALL_TIMEOUT, 60'000), RPC_S_OK);
    } else {
      init_async(refused, &count_notification);
      ASSERT_EQ(tagged_start(&refused, sc.binding, refused_tag, &refused_result), RPC_S_OK);
      ++notes;
    }
    ASSERT_TRUE(filled);
    if (row.ending == refused_ending::abortive_cancel) {
      EXPECT_EQ(RpcAsyncCancelCall(&refused, TRUE), RPC_S_OK);
      ASSERT_TRUE(wait_notes(notes));
      EXPECT_EQ(RpcAsyncCompleteCall(&refused, nullptr), RPC_S_CALL_CANCELLED);
    }
    RPC_ASYNC_STATE voided{};
    LONG voided_result = 0;
    if (row.ending == refused_ending::cancel_at_writer_stop) {
      // Queued behind the refused request; the writer thread reaches it once the server
      // reads again, and at its stop before the first byte the call is cancelled.
      init_async(voided, &count_notification);
      ASSERT_EQ(tagged_start(&voided, sc.binding, voided_tag, &voided_result), RPC_S_OK);
      ++notes;
      arm_writer_hook(false, [&] { EXPECT_EQ(RpcAsyncCancelCall(&voided, TRUE), RPC_S_OK); });
    }
    // A call queued behind them is written and answered as usual.
    RPC_ASYNC_STATE behind{};
    LONG behind_result = 0;
    init_async(behind, &count_notification);
    ASSERT_EQ(tagged_start(&behind, sc.binding, behind_tag, &behind_result), RPC_S_OK);
    ++notes;
    sc.server->resume_reading();
    ASSERT_TRUE(wait_notes(notes));
    EXPECT_EQ(RpcAsyncCompleteCall(&behind, nullptr), RPC_S_OK);
    EXPECT_EQ(behind_result, behind_tag);
    if (row.ending == refused_ending::cancel_at_writer_stop) {
      EXPECT_EQ(RpcAsyncCompleteCall(&voided, nullptr), RPC_S_CALL_CANCELLED);
      EXPECT_EQ(RpcAsyncCompleteCall(&refused, nullptr), RPC_S_OK);
      EXPECT_EQ(refused_result, refused_tag);
      EXPECT_EQ(sc.logged(refused_tag), 1);
      EXPECT_EQ(sc.logged(voided_tag), 0) << "a request whose call ended before a byte of it went was sent";
    } else {
      EXPECT_EQ(sc.logged(refused_tag), 0) << "a request whose call ended before a byte of it went was sent";
    }
    // Requests reach the stand-in in order: the one behind was read after the others.
    EXPECT_EQ(sc.logged(behind_tag), 1);
    sc.expect_no_call_counted();
  }
}

}  // namespace
