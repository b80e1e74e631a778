// A synchronous call keeps its limit once its reply (or another call's) has begun to
// arrive: the caller that reads for the connection stops at its own call's limit even in
// the middle of a frame, and what it read of the frame is left to the next reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/rpc/tests/raw_server.h"
#include "platform/rpc/tests/rpc_test_interface.h"

using namespace rpc_test;
namespace rpc = kvn::platform::rpc;
using std::chrono::steady_clock;

namespace {

// The frame limit of these tests: far above the calls' limit of 1 s, so that a call that
// waits for it is told apart from one that keeps its own limit.
constexpr std::uint32_t frame_limit_ms = 20'000;
constexpr auto half_frame_limit = std::chrono::milliseconds(frame_limit_ms / 2);
// The reply that arrives in part: 100 bytes of payload (25 longs), 10 of them at first.
constexpr std::size_t reply_longs = 25;
constexpr std::size_t first_part = sizeof(rpc::detail::frame_header) + 10;

enum class server_after { stall, trickle };
enum class call_on { binding, context, binding_with_another_call };

struct reply_limit_row {
  const char* name;
  server_after after;
  call_on on;
};

class RpcReplyLimit : public ::testing::Test {
 protected:
  void SetUp() override { rpc::set_frame_limit_for_tests(frame_limit_ms); }
  void TearDown() override { rpc::set_frame_limit_for_tests(0); }
};

TEST_F(RpcReplyLimit, ACallKeepsItsLimitOnceAReplyHasBegun) {
  const reply_limit_row rows[] = {
      {"stall", server_after::stall, call_on::binding},
      {"trickle", server_after::trickle, call_on::binding},
      {"stall on a context handle", server_after::stall, call_on::context},
      {"another call's reply", server_after::stall, call_on::binding_with_another_call},
  };
  constexpr LONG call_tag = 7001, other_tag = 7002, next_tag = 7003;
  const rpc::detail::token context_token = {0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a,
                                            0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::wstring name = unique_name(L"[replylimit]");
    // The reply that arrives in part: to the call under test, or in the last row to the
    // other call A (its request comes second).
    std::mutex part_mu;
    std::string partial_frame;
    int partial_connection = -1;
    std::condition_variable part_cv;
    raw_server server(name, [&](raw_server& s, const raw_server::request& r) {
      const bool under_test = row.on == call_on::context ? r.header.procnum == 4 : r.tag() == call_tag;
      const bool other = r.tag() == other_tag;
      if (r.header.procnum == 3) {  // OpenCtx: a context handle and 0
        std::string payload(reinterpret_cast<const char*>(context_token.data()), context_token.size());
        payload += raw_server::tagged_reply(0, 1);
        s.write(r.connection, raw_server::reply_frame(r.header.call_id, payload));
      } else if ((row.on == call_on::binding_with_another_call && other) ||
                 (row.on != call_on::binding_with_another_call && under_test)) {
        const LONG tag = row.on == call_on::binding_with_another_call ? other_tag : call_tag;
        const std::string frame = raw_server::reply_frame(r.header.call_id, raw_server::tagged_reply(tag, reply_longs));
        s.write(r.connection, frame.substr(0, first_part));
        std::lock_guard lock(part_mu);
        partial_frame = frame;
        partial_connection = r.connection;
        part_cv.notify_all();
      } else if (!under_test) {
        s.write(r.connection, raw_server::reply_frame(r.header.call_id, raw_server::tagged_reply(r.tag(), 1)));
      }
    });
    ASSERT_TRUE(server.listening());
    RPC_BINDING_HANDLE h = bind_to(name);
    ASSERT_EQ(RpcBindingSetOption(h, RPC_C_OPT_CALL_TIMEOUT, 1000), RPC_S_OK);
    void* context = nullptr;
    if (row.on == call_on::context) {
      ASSERT_EQ(RpcBindingSetOption(h, RPC_C_OPT_CALL_TIMEOUT, 60'000), RPC_S_OK);
      LONG result = -1;
      ASSERT_EQ(OpenCtx(h, 1, &context, &result), RPC_S_OK);
    }

    // Call A (the last row): its request follows that of the call under test, B, which
    // was made with the limit of 1 s; A's limit is 60 s.
    RPC_STATUS other_status = -1;
    std::vector<LONG> other_reply;
    std::thread other;
    if (row.on == call_on::binding_with_another_call) {
      other = std::thread([&] {
        if (!server.wait_for_requests(1)) return;
        RpcBindingSetOption(h, RPC_C_OPT_CALL_TIMEOUT, 60'000);
        other_status = tagged_call(h, other_tag, reply_longs, &other_reply);
      });
    }

    event_flag returned;
    std::size_t trickled = 0;
    std::thread trickle;
    if (row.after == server_after::trickle) {
      trickle = std::thread([&] {
        std::unique_lock lock(part_mu);
        if (!part_cv.wait_for(lock, std::chrono::seconds(60), [&] { return partial_connection >= 0; })) return;
        const std::string rest = partial_frame.substr(first_part);
        const int connection = partial_connection;
        lock.unlock();
        // A byte every quarter of the frame limit, each renewing the frame's progress,
        // until the call has returned (or for 60 s, should it not return).
        const auto end = steady_clock::now() + std::chrono::seconds(60);
        for (std::size_t i = 0; i + 1 < rest.size() && steady_clock::now() < end; ++i) {
          if (returned.wait(std::chrono::milliseconds(frame_limit_ms / 4))) break;
          server.write(connection, rest.substr(i, 1));
          ++trickled;
        }
      });
    }

    const auto begin = steady_clock::now();
    RPC_STATUS status;
    std::vector<LONG> reply;
    if (row.on == call_on::context) {
      rpc::context_call_limit limit(1000);
      LONG result = -1;
      status = UseCtx(context, &result);
    } else {
      status = tagged_call(h, call_tag, reply_longs, &reply);
    }
    const auto took = steady_clock::now() - begin;
    returned.set();
    if (trickle.joinable()) trickle.join();
    EXPECT_EQ(status, RPC_S_CALL_CANCELLED);
    EXPECT_LT(took, half_frame_limit) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

    // The rest of the partial frame, then the next call.
    std::string rest;
    int connection = -1;
    {
      std::unique_lock lock(part_mu);
      EXPECT_TRUE(part_cv.wait_for(lock, std::chrono::seconds(60), [&] { return partial_connection >= 0; }));
      if (partial_connection >= 0) rest = partial_frame.substr(first_part + trickled);
      connection = partial_connection;
    }
    EXPECT_TRUE(server.write(connection, rest));
    if (other.joinable()) {
      other.join();
      EXPECT_EQ(other_status, RPC_S_OK);
      EXPECT_EQ(other_reply, std::vector<LONG>(reply_longs, other_tag));
    }
    if (row.on == call_on::binding) {
      ASSERT_EQ(RpcBindingSetOption(h, RPC_C_OPT_CALL_TIMEOUT, 60'000), RPC_S_OK);
      std::vector<LONG> next;
      EXPECT_EQ(tagged_call(h, next_tag, 1, &next), RPC_S_OK);
      EXPECT_EQ(next, std::vector<LONG>(1, next_tag));
    }
    if (context) RpcSsDestroyClientContext(&context);
    RpcBindingFree(&h);
  }
}

}  // namespace
