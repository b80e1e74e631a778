// Bad input from peers: a raw client in Python sends malformed frames while a
// well-behaved client keeps calling; a peer of another uid is refused at accept; a
// process of another machine folder does not reach the endpoint.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/machine.h"
#include "platform/base/utf16.h"
#include "platform/rpc/detail/rpc_internal.h"
#include "platform/rpc/tests/rpc_test_interface.h"
#include "testing/child_process.h"
#include "testing/other_users.h"
#include "testing/temp_machine.h"

using kvn::testing::child_process;
using namespace rpc_test;

namespace {

std::mutex g_log_mu;
std::condition_variable g_log_cv;
std::vector<std::string> g_log;

void capture(const char* line) {
  {
    std::lock_guard lock(g_log_mu);
    g_log.emplace_back(line);
  }
  g_log_cv.notify_all();
}

// Waits (at most `limit`) for a log line containing `part`.
bool wait_for_log(const std::string& part, std::chrono::seconds limit) {
  std::unique_lock lock(g_log_mu);
  return g_log_cv.wait_for(lock, limit, [&] {
    for (const auto& l : g_log)
      if (l.find(part) != std::string::npos) return true;
    return false;
  });
}

std::vector<std::string> log_lines() {
  std::lock_guard lock(g_log_mu);
  return g_log;
}

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

std::map<std::string, std::string> parse_outcomes(const std::string& text) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    const std::size_t space = line.find(' ');
    if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
    pos = end + 1;
  }
  return out;
}


// The header of a request frame of the test interface.
kvn::platform::rpc::detail::frame_header RequestHeader(std::uint32_t call_id, unsigned procnum,
                                                       std::uint32_t payload_length) {
  kvn::platform::rpc::detail::frame_header h{};
  h.magic = kvn::platform::rpc::detail::frame_magic;
  h.version = kvn::platform::rpc::detail::frame_version;
  h.type = kvn::platform::rpc::detail::frame_request;
  h.call_id = call_id;
  h.payload_length = payload_length;
  h.interface_id = test_id.SyntaxGUID;
  h.major = 1;
  h.procnum = static_cast<decltype(h.procnum)>(procnum);
  return h;
}

class RpcHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    kvn::platform::rpc::set_log_sink(&capture);
    {
      std::lock_guard lock(g_log_mu);
      g_log.clear();
    }
    name_ = unique_name(L"[hostile]");
    ASSERT_EQ(serve(name_), RPC_S_OK);
  }
  void TearDown() override {
    kvn::platform::rpc::set_frame_limit_for_tests(0);
    kvn::platform::rpc::set_send_limit_for_tests(0);
    kvn::platform::rpc::set_log_sink(nullptr);
  }
  std::string command(const std::string& extra = "") {
    return "timeout 120 python3 " KVN_RPC_HOSTILE_CLIENT " '" + kvn::platform::rpc::detail::rpc_folder() + "' '" +
           kvn::platform::rpc::detail::endpoint_hash(name_) + ".sock' " + interface_text() + extra;
  }
  // A raw client connection to the test endpoint.
  void ConnectRaw(int& fd) {
    sockaddr_un addr{};
    unsigned length = 0;
    ASSERT_TRUE(kvn::platform::rpc::detail::endpoint_address(name_, &addr, &length));
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), length), 0);
  }
  // Connects a raw client and sends it a request for the echo procedure carrying 32 MiB,
  // whose reply is as large; `h` is the request's header, `fd` the connection.
  void SendLargeEchoRequest(int& fd, kvn::platform::rpc::detail::frame_header& h) {
    ASSERT_NO_FATAL_FAILURE(ConnectRaw(fd));
    kvn::platform::rpc::arg_writer args;
    std::vector<std::uint8_t> big(32u << 20, 0x42);
    args.put_wstring(L"w");
    args.put_string("s");
    args.put_unique_wstring(nullptr);
    args.put_bytes(big.data(), static_cast<ULONG>(big.size()));
    h = RequestHeader(1, 0, static_cast<std::uint32_t>(args.bytes().size()));
    ASSERT_TRUE(kvn::platform::rpc::detail::send_frame(fd, h, args.bytes().data(), args.bytes().size(),
                                                       std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  }
  std::wstring name_;
};

TEST_F(RpcHostile, MalformedFramesGetAnErrorOrAClosedConnectionAndOthersAreStillServed) {
  kvn::platform::rpc::set_frame_limit_for_tests(300);
  std::atomic<bool> stop{false};
  std::atomic<int> good{0}, bad{0};
  std::thread well_behaved([&] {
    RPC_BINDING_HANDLE h = bind_to(name_);
    while (!stop) {
      LONG result = -1;
      if (rpc_test::Sleep(h, 1, &result) == RPC_S_OK && result == 1) ++good;
      else ++bad;
    }
    RpcBindingFree(&h);
  });
  const std::string output = run(command());
  stop = true;
  well_behaved.join();
  const auto outcomes = parse_outcomes(output);
  const std::map<std::string, std::string> expected = {
      {"short_args", "fault 1783"},
      {"extra_args", "fault 1783"},
      {"length_past_end", "fault 1783"},
      {"count_overflow", "fault 1783"},
      {"unterminated_wide", "fault 1783"},
      {"unterminated_narrow", "fault 1783"},
      {"array_past_end", "fault 1783"},
      {"unknown_procedure", "fault 1745"},
      {"unknown_interface", "fault 1717"},
      {"wrong_context", "fault 6"},
      {"null_context", "fault 1775"},
      {"bad_magic", "closed"},
      {"bad_version", "closed"},
      {"reply_from_client", "closed"},
      {"above_cap", "fault 1734"},
      {"cut_off", "sent"},
      {"half_frame", "closed"},
      {"burst", "replies 300"},
  };
  EXPECT_EQ(outcomes, expected) << output;
  EXPECT_GT(good.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  // The server logged the bad frames and is still serving.
  const auto lines = log_lines();
  auto logged = [&](const std::string& part) {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(logged("malformed frame header")) << lines.size();
  EXPECT_TRUE(logged("did not arrive in time"));
  EXPECT_TRUE(logged("closed in the middle of a frame"));
  EXPECT_TRUE(logged("above the limit"));
  RPC_BINDING_HANDLE h = bind_to(name_);
  LONG result = 0;
  EXPECT_EQ(rpc_test::Sleep(h, 0, &result), RPC_S_OK);
  RpcBindingFree(&h);
}

TEST_F(RpcHostile, PeerOfAnotherUidIsRefusedAtAccept) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching a client to another uid needs root";
  constexpr uid_t other = 65534;
  // An opened machine, whose socket files that uid may connect to, so that the accept
  // check, not the file mode, refuses it. The folders above are not the test's to open up.
  const std::string root = kvn::platform::machine::current().root();
  if (const std::string closed = kvn::testing::folder_above_closed_to_others(root); !closed.empty())
    GTEST_SKIP() << closed << " can't be passed by other users";
  ASSERT_FALSE(kvn::testing::switch_to_opened_machine("opened").empty());
  name_ = unique_name(L"[hostile-opened]");
  ASSERT_EQ(serve(name_), RPC_S_OK);
  const auto outcomes = parse_outcomes(run(command(" --as-uid " + std::to_string(other))));
  ASSERT_EQ(outcomes.count("other_uid"), 1u);
  EXPECT_EQ(outcomes.at("other_uid"), "closed");
  bool refused = false;
  for (const auto& l : log_lines())
    refused = refused || (l.find("refused a connection") != std::string::npos &&
                          l.find("uid " + std::to_string(other)) != std::string::npos);
  EXPECT_TRUE(refused);
}

TEST_F(RpcHostile, ReplyToAClientThatDoesNotReadIsAbandonedAfterTheSendLimit) {
  kvn::platform::rpc::set_send_limit_for_tests(300);
  // A raw connection that asks for a 32 MiB reply and never reads it.
  int fd = -1;
  kvn::platform::rpc::detail::frame_header h{};
  ASSERT_NO_FATAL_FAILURE(SendLargeEchoRequest(fd, h));
  EXPECT_TRUE(wait_for_log("could not be sent in time", std::chrono::seconds(60)));
  // Other clients are served meanwhile and afterwards.
  RPC_BINDING_HANDLE b = bind_to(name_);
  LONG result = -1;
  EXPECT_EQ(rpc_test::Sleep(b, 0, &result), RPC_S_OK);
  RpcBindingFree(&b);
  ::close(fd);
  kvn::platform::rpc::set_send_limit_for_tests(0);
}

// A client that reads nothing while a large reply is on its way, then sends a frame
// above the limit: the fault it is owed can't be sent, and the reader of every
// connection must not wait for the sender of that reply to give up.
TEST_F(RpcHostile, AFaultThatCannotBeSentAtOnceHoldsNoOtherClient) {
  kvn::platform::rpc::set_send_limit_for_tests(30000);
  int fd = -1;
  kvn::platform::rpc::detail::frame_header h{};
  ASSERT_NO_FATAL_FAILURE(SendLargeEchoRequest(fd, h));
  // The reply has started (its sender holds the connection's writes), and stalls.
  kvn::platform::rpc::detail::frame_header reply{};
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ASSERT_EQ(::recv(fd, &reply, sizeof reply, MSG_WAITALL), static_cast<ssize_t>(sizeof reply));
  ASSERT_EQ(reply.type, kvn::platform::rpc::detail::frame_reply);
  h.call_id = 2;
  h.payload_length = kvn::platform::rpc::max_frame_payload + 1;
  ASSERT_TRUE(kvn::platform::rpc::detail::send_frame(fd, h, nullptr, 0,
                                                     std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  ASSERT_TRUE(wait_for_log("above the limit", std::chrono::seconds(60)));
  // Another client is served at once, long before the stalled reply's limit.
  RPC_BINDING_HANDLE b = bind_to(name_);
  ASSERT_EQ(RpcBindingSetOption(b, RPC_C_OPT_CALL_TIMEOUT, 10000), RPC_S_OK);
  LONG result = -1;
  EXPECT_EQ(rpc_test::Sleep(b, 0, &result), RPC_S_OK);
  RpcBindingFree(&b);
  ::close(fd);
}

// A client with as many calls in progress as a connection may have is not read
// further until half of them have ended, whatever part of its next frame has come
// meanwhile; it is held back, not dropped for a frame that did not arrive in time.
TEST_F(RpcHostile, AConnectionAtTheCallLimitIsHeldBackNotDropped) {
  kvn::platform::rpc::set_frame_limit_for_tests(1000);
  constexpr std::uint32_t limit = 1234;
  int fd = -1;
  ASSERT_NO_FATAL_FAILURE(ConnectRaw(fd));
  auto sleep_frame = [](std::uint32_t id, LONG ms) {
    const auto h = RequestHeader(id, 1 /* Sleep */, sizeof ms);
    std::string bytes(reinterpret_cast<const char*>(&h), sizeof h);
    bytes.append(reinterpret_cast<const char*>(&ms), sizeof ms);
    return bytes;
  };
  auto send_all = [fd](const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  // The calls outlast the frame limit; the next frame's first half comes with them.
  std::string burst;
  for (std::uint32_t id = 1; id <= limit; ++id) burst += sleep_frame(id, 3000);
  const std::string next = sleep_frame(limit + 1, 0);
  burst += next.substr(0, 32);
  ASSERT_TRUE(send_all(burst));
  timeval wait_limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait_limit, sizeof wait_limit);
  std::uint32_t replies = 0;
  while (replies < limit + 1) {
    kvn::platform::rpc::detail::frame_header reply{};
    if (::recv(fd, &reply, sizeof reply, MSG_WAITALL) != static_cast<ssize_t>(sizeof reply)) break;
    LONG slept = 0;
    if (reply.type != kvn::platform::rpc::detail::frame_reply ||
        ::recv(fd, &slept, sizeof slept, MSG_WAITALL) != static_cast<ssize_t>(sizeof slept))
      break;
    // Calls have ended: the rest of the next frame.
    if (++replies == 1) {
      ASSERT_TRUE(send_all(next.substr(32)));
    }
  }
  ::close(fd);
  EXPECT_EQ(replies, limit + 1);
  for (const auto& line : log_lines()) EXPECT_EQ(line.find("did not arrive in time"), std::string::npos) << line;
}

// A frame that keeps arriving, however slowly in all, is read to its end: the frame
// limit is on time without progress (a large frame from a client starved of processor
// time is not cut off), while a frame that stops arriving still closes the connection.
TEST_F(RpcHostile, AFrameThatKeepsArrivingOutlastsTheFrameLimit) {
  kvn::platform::rpc::set_frame_limit_for_tests(1000);
  int fd = -1;
  ASSERT_NO_FATAL_FAILURE(ConnectRaw(fd));
  const LONG ms = 0;
  const auto h = RequestHeader(1, 1 /* Sleep */, sizeof ms);
  std::string bytes(reinterpret_cast<const char*>(&h), sizeof h);
  bytes.append(reinterpret_cast<const char*>(&ms), sizeof ms);
  // Nine pieces 250 ms apart: twice the frame limit in all, a quarter of it between two.
  const std::size_t piece = bytes.size() / 8;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const std::size_t n = std::min(piece, bytes.size() - at);
    ASSERT_EQ(::send(fd, bytes.data() + at, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
  }
  timeval wait_limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait_limit, sizeof wait_limit);
  kvn::platform::rpc::detail::frame_header reply{};
  EXPECT_EQ(::recv(fd, &reply, sizeof reply, MSG_WAITALL), static_cast<ssize_t>(sizeof reply));
  EXPECT_EQ(reply.type, kvn::platform::rpc::detail::frame_reply);
  EXPECT_EQ(reply.call_id, 1u);
  ::close(fd);
  for (const auto& line : log_lines()) EXPECT_EQ(line.find("did not arrive in time"), std::string::npos) << line;
}

// A request that reuses the id of a call still in progress breaks the wire rule
// (ids are unique among a connection's calls): its replies could not be told apart,
// and a client reusing one id would escape the limit of calls per connection.
TEST_F(RpcHostile, RequestReusingTheIdOfACallInProgressClosesTheConnection) {
  int fd = -1;
  ASSERT_NO_FATAL_FAILURE(ConnectRaw(fd));
  auto send_sleep = [&](LONG ms) {
    kvn::platform::rpc::arg_writer args;
    args.put_long(ms);
    const auto h = RequestHeader(7, 1 /* Sleep */, static_cast<std::uint32_t>(args.bytes().size()));
    return kvn::platform::rpc::detail::send_frame(fd, h, args.bytes().data(), args.bytes().size(),
                                                  std::chrono::steady_clock::now() + std::chrono::seconds(10));
  };
  ASSERT_TRUE(send_sleep(3000));  // still running when the second request is read
  ASSERT_TRUE(send_sleep(0));
  // The server closes the connection; neither call answers on it.
  int replies = 0;
  bool closed = false;
  std::size_t have = 0;
  kvn::platform::rpc::detail::frame_header reply{};
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  while (!closed) {
    const ssize_t n = ::recv(fd, reinterpret_cast<char*>(&reply) + have, sizeof reply - have, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) closed = true;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    if (have < sizeof reply) continue;
    have = 0;
    ++replies;
    std::vector<char> payload(reply.payload_length);
    if (!payload.empty() && ::recv(fd, payload.data(), payload.size(), MSG_WAITALL) != static_cast<ssize_t>(payload.size()))
      break;
  }
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(replies, 0);
  EXPECT_TRUE(wait_for_log("reuses the id of a call in progress", std::chrono::seconds(60)));
  // Others are still served.
  RPC_BINDING_HANDLE b = bind_to(name_);
  LONG result = -1;
  EXPECT_EQ(rpc_test::Sleep(b, 0, &result), RPC_S_OK);
  RpcBindingFree(&b);
}

KVN_TEST_CHILD(rpc_other_machine_client) {
  RPC_BINDING_HANDLE h = bind_to(kvn::platform::from_utf8(argv[1]));
  LONG result = 0;
  const RPC_STATUS st = rpc_test::Sleep(h, 0, &result);
  RpcBindingFree(&h);
  kvn::testing::child_say("status " + std::to_string(st));
  return 0;
}

TEST_F(RpcHostile, ProcessOfAnotherMachineFolderDoesNotReachTheEndpoint) {
  std::optional<child_process> child;
  {
    kvn::testing::temp_machine other;  // KVN_MACHINE names another folder while it lives
    child.emplace(child_process::start("rpc_other_machine_client", {kvn::platform::to_utf8(name_)}));
    EXPECT_EQ(child->read_line().value_or("none"), "status 1722");
    child->wait();
  }
}

}  // namespace
