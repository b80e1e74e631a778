// The namespace lock (objects/.namespace.lock) serves its waiters in order, passes over
// a waiter that was killed or stopped in its line, and keeps its limit for a holder that
// doesn't move: 32 after the limit with a line naming the holder, at once while that
// holder still holds, a whole wait again once it let go or another holds.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/machine.h"
#include "platform/base/utf16.h"
#include "platform/files/detail/fair_lock.h"
#include "platform/files/detail/gate_file.h"
#include "platform/files/files.h"
#include "platform/sync/mutex.h"
#include "testing/child_process.h"

namespace kvn::platform {
namespace {

using namespace std::chrono_literals;
using testing::child_process;

std::string lock_path() { return machine::current().root() + "/objects/.namespace.lock"; }

// 0 when the create made or opened the mutex (and closes it), else its error.
DWORD create_mutex(const std::wstring& name) {
  HANDLE h = CreateMutexW(nullptr, FALSE, (L"Global\\order-" + name).c_str());
  const DWORD error = GetLastError();
  if (h == nullptr) return error;
  CloseHandle(h);
  return 0;
}

// The tickets handed out so far: the first word of the lock file's line.
std::uint32_t tickets_handed_out() {
  const int fd = ::open(lock_path().c_str(), O_RDONLY | O_CLOEXEC);
  std::uint32_t next = 0;
  if (fd >= 0) {
    if (::pread(fd, &next, sizeof next, 0) != static_cast<ssize_t>(sizeof next)) next = 0;
    ::close(fd);
  }
  return next;
}

// Waits (60 s at most) until the line has handed out `count` tickets.
bool line_reaches(std::uint32_t count) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (tickets_handed_out() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The lock taken as any process may take it, through a description of its own.
struct held_lock {
  int fd = ::open(lock_path().c_str(), O_RDWR | O_CLOEXEC);
  bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ~held_lock() { let_go(); }
  void let_go() {
    if (fd < 0) return;
    ::flock(fd, LOCK_UN);
    ::close(fd);
    fd = -1;
  }
};

struct limits {
  limits(std::chrono::milliseconds wait, std::chrono::milliseconds pass_over) {
    detail::set_gate_wait_limit_for_tests(wait);
    detail::set_fair_line_pauses_for_tests(0ms, pass_over);
  }
  ~limits() {
    detail::set_gate_wait_limit_for_tests(0ms);
    detail::set_fair_line_pauses_for_tests(0ms, 0ms);
  }
};

// Takes the namespace lock as the layer's processes take it (argv[1]: the lock file):
// through its line, which counts the take. Says "held", and keeps it until told to let go.
KVN_TEST_CHILD(hold_namespace_lock) {
  const int fd = ::open(argv[1], O_RDWR | O_CLOEXEC);
  if (fd < 0) return 2;
  detail::fair_line line(fd, detail::namespace_line_places);
  if (!line.take([&] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }, detail::gate_clock::now() + 60s)) return 2;
  testing::child_say("held");
  testing::child_hear();
  ::flock(fd, LOCK_UN);
  line.handed_back();
  ::close(fd);
  return 0;
}

// Takes and lets go of the namespace lock (argv[1]: the lock file) through its line as
// told: "take" (says "held"), "let go" (says "free"), until its input ends.
KVN_TEST_CHILD(drive_namespace_lock) {
  const int fd = ::open(argv[1], O_RDWR | O_CLOEXEC);
  if (fd < 0) return 2;
  detail::fair_line line(fd, detail::namespace_line_places);
  while (const auto command = testing::child_hear()) {
    if (*command == "take") {
      if (!line.take([&] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }, detail::gate_clock::now() + 60s)) return 3;
      testing::child_say("held");
    } else if (*command == "let go") {
      ::flock(fd, LOCK_UN);
      line.handed_back();
      testing::child_say("free");
    }
  }
  return 0;
}

// Sends `fd` over `socket` (to its own other end): the description lives on in flight,
// in no process's open files.
bool send_away(int socket, int fd) {
  char byte = 0;
  iovec part{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return ::sendmsg(socket, &message, 0) == 1;
}

int receive_back(int socket) {
  char byte = 0;
  iovec part{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (::recvmsg(socket, &message, 0) != 1) return -1;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

// Holds names.gate (argv[1]) as no process can be told to: takes its byte 0 through the
// line, then keeps the description only in flight on a socket of its own ("held"). Told
// "move", it lets go and takes it again the same way ("moved"); told "let go", it lets go
// ("free").
KVN_TEST_CHILD(hide_names_gate) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 2;
  const auto take = [&] {
    const int fd = ::open(argv[1], O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    detail::fair_line line(fd, detail::names_gate_line_places);
    if (!line.take([&] { return detail::try_lock_byte(fd, F_WRLCK, 0); }, detail::gate_clock::now() + 60s)) return false;
    const bool sent = send_away(pair[0], fd);
    ::close(fd);
    return sent;
  };
  const auto let_go = [&] {
    const int fd = receive_back(pair[1]);
    if (fd < 0) return false;
    struct flock unlock{};
    unlock.l_type = F_UNLCK;
    unlock.l_whence = SEEK_SET;
    unlock.l_start = 0;
    unlock.l_len = 1;
    ::fcntl(fd, F_OFD_SETLK, &unlock);
    detail::fair_line line(fd, detail::names_gate_line_places);
    line.handed_back();
    ::close(fd);
    return true;
  };
  if (!take()) return 3;
  testing::child_say("held");
  while (const auto command = testing::child_hear()) {
    if (*command == "move") {
      if (!let_go() || !take()) return 4;
      testing::child_say("moved");
    } else if (*command == "let go") {
      if (!let_go()) return 5;
      testing::child_say("free");
      return 0;
    }
  }
  return 0;
}

// Makes the mutex argv[1] with a limit of 60 s, then says the create's error.
KVN_TEST_CHILD(wait_in_line) {
  detail::set_gate_wait_limit_for_tests(60s);
  testing::child_say(std::to_string(create_mutex(from_utf8(argv[1]))));
  return 0;
}

// --- order ----------------------------------------------------------------------------------

// Threads that came one after another while the lock was held get it in that order, each
// as the one before lets go, whatever the later ones' tries.
TEST(NamespaceLockOrder, WaitersGetTheLockInTheOrderTheyCame) {
  const limits bounds(60s, 60s);
  ASSERT_EQ(create_mutex(L"warm-up"), 0u);  // the line's page made
  constexpr int waiters = 8;
  static std::mutex order_lock;
  static std::vector<int> order;
  static thread_local int t_index = -1;
  order.clear();
  detail::set_gate_taken_hook_for_testing([](const char* gate) {
    // Each waiter's first take only: its close comes after, ahead of the line or in it.
    if (std::string(gate) != ".namespace.lock" || t_index < 0) return;
    std::lock_guard guard(order_lock);
    order.push_back(t_index);
    t_index = -1;
  });
  held_lock holder;
  ASSERT_TRUE(holder.held);
  const std::uint32_t before = tickets_handed_out();
  std::vector<std::future<DWORD>> calls;
  for (int i = 0; i < waiters; ++i) {
    calls.push_back(std::async(std::launch::async, [i] {
      t_index = i;
      return create_mutex(L"in-order-" + std::to_wstring(i));
    }));
    // The next comes once this one is in the line.
    ASSERT_TRUE(line_reaches(before + static_cast<std::uint32_t>(i) + 1)) << "waiter " << i;
  }
  holder.let_go();
  for (auto& call : calls) EXPECT_EQ(call.get(), 0u);
  detail::set_gate_taken_hook_for_testing(nullptr);
  std::vector<int> expected;
  for (int i = 0; i < waiters; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
}

// A waiter of another process killed or stopped in the line holds up those after it no
// longer than the pass-over pause (a killed one not at all: its place's lock is gone),
// and a stopped one that is continued gets the lock too.
TEST(NamespaceLockOrder, AWaiterKilledOrStoppedInTheLineIsPassedOver) {
  struct gone_case {
    const char* what;
    int signal_number;
    std::chrono::milliseconds pass_over;
  };
  const gone_case cases[] = {{"killed", SIGKILL, 60s}, {"stopped", SIGSTOP, 300ms}};
  int round = 0;
  for (const gone_case& c : cases) {
    SCOPED_TRACE(c.what);
    const limits bounds(60s, c.pass_over);
    ASSERT_EQ(create_mutex(L"warm-up"), 0u);
    held_lock holder;
    ASSERT_TRUE(holder.held);
    const std::uint32_t before = tickets_handed_out();
    auto gone = child_process::start("wait_in_line", {"gone-" + std::to_string(++round)});
    ASSERT_TRUE(line_reaches(before + 1));
    auto after = std::async(std::launch::async, [&] { return create_mutex(L"after-" + std::to_wstring(round)); });
    ASSERT_TRUE(line_reaches(before + 2));
    gone.kill(c.signal_number);
    if (c.signal_number == SIGKILL) gone.wait();
    const auto let_go_at = std::chrono::steady_clock::now();
    holder.let_go();
    ASSERT_EQ(after.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(after.get(), 0u);
    const auto waited = std::chrono::steady_clock::now() - let_go_at;
    EXPECT_LT(waited, c.signal_number == SIGKILL ? 10s : c.pass_over * 20);
    if (c.signal_number == SIGSTOP) {
      gone.kill(SIGCONT);
      EXPECT_EQ(gone.read_line(60s).value_or("none"), "0");
      EXPECT_EQ(gone.wait_for(60s).value_or(-1), 0);
    }
  }
}

// --- the limit ------------------------------------------------------------------------------

struct timed_call {
  DWORD error;
  std::chrono::milliseconds took;
  std::string said;
};

timed_call timed(const std::function<DWORD()>& call) {
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  const DWORD error = call();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return {error, took, ::testing::internal::GetCapturedStderr()};
}

// A stopped process that holds the lock fails a call with 32 after the limit, with a
// line naming it, and later calls at once while it still holds; a close's wait that runs
// out sets nothing off. Once it let go and another holds, a call waits its whole limit
// again.
TEST(NamespaceLockOrder, TheLimitIsForAHolderThatDoesNotMoveAndEndsWhenItLetsGo) {
  // Long enough that a call answered at once (under half of it) stays so on a loaded machine.
  constexpr auto bound = 2000ms;
  const limits bounds(bound, 0ms);
  ASSERT_EQ(create_mutex(L"warm-up"), 0u);
  HANDLE kept = CreateMutexW(nullptr, FALSE, L"Global\\order-kept");
  ASSERT_NE(kept, nullptr);

  auto first = child_process::start("hold_namespace_lock", {lock_path()});
  ASSERT_EQ(first.read_line(60s).value_or("none"), "held");
  first.kill(SIGSTOP);

  // A close's wait runs out: the record is left, and the next call still waits whole.
  const timed_call close = timed([&] { return CloseHandle(kept) ? 0u : GetLastError(); });
  EXPECT_EQ(close.error, 0u);
  EXPECT_GE(close.took, bound);
  const timed_call whole = timed([] { return create_mutex(L"stopped-1"); });
  EXPECT_EQ(whole.error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_GE(whole.took, bound);
  EXPECT_NE(whole.said.find("process " + std::to_string(first.pid())), std::string::npos) << whole.said;
  const timed_call at_once = timed([] { return create_mutex(L"stopped-2"); });
  EXPECT_EQ(at_once.error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_LT(at_once.took, bound / 2);
  EXPECT_EQ(at_once.said, "");

  // Another holder now: the next call waits its whole limit and names it.
  first.kill(SIGCONT);
  first.write_line("let go");
  EXPECT_EQ(first.wait_for(60s).value_or(-1), 0);
  auto second = child_process::start("hold_namespace_lock", {lock_path()});
  ASSERT_EQ(second.read_line(60s).value_or("none"), "held");
  const timed_call changed = timed([] { return create_mutex(L"stopped-3"); });
  EXPECT_EQ(changed.error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_GE(changed.took, bound);
  EXPECT_NE(changed.said.find("process " + std::to_string(second.pid())), std::string::npos) << changed.said;

  // Let go of: calls go through.
  second.write_line("let go");
  EXPECT_EQ(second.wait_for(60s).value_or(-1), 0);
  EXPECT_EQ(create_mutex(L"stopped-4"), 0u);
}

// The at-once rule ends when the holder moves. A holder in another process, driven by
// command: stopped while it holds, the first call waits the limit and the next answers
// at once; once it let go and took the lock again, the next call waits its whole limit
// or gets the lock, never 32 at once. A thread of this process past the limit sets off
// nothing: each of its siblings' calls waits its whole limit.
TEST(NamespaceLockOrder, TheAtOnceRuleEndsWhenTheHolderMoves) {
  constexpr auto bound = 2000ms;
  const limits bounds(bound, 0ms);
  ASSERT_EQ(create_mutex(L"warm-up"), 0u);
  const auto never_at_once = [&](const timed_call& call) {
    EXPECT_TRUE(call.error == 0 || (call.error == ERROR_SHARING_VIOLATION && call.took >= bound))
        << call.error << " after " << call.took.count() << " ms";
  };

  auto driven = child_process::start("drive_namespace_lock", {lock_path()});
  driven.write_line("take");
  ASSERT_EQ(driven.read_line_unless_hung(60s).value_or("none"), "held");
  driven.kill(SIGSTOP);
  const timed_call whole = timed([] { return create_mutex(L"moves-1"); });
  EXPECT_EQ(whole.error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_GE(whole.took, bound);
  EXPECT_NE(whole.said.find("process " + std::to_string(driven.pid())), std::string::npos) << whole.said;
  const timed_call at_once = timed([] { return create_mutex(L"moves-2"); });
  EXPECT_EQ(at_once.error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_LT(at_once.took, bound / 2);
  // Resumed, it lets go and takes the lock again: the same process, another hold.
  driven.kill(SIGCONT);
  driven.write_line("let go");
  ASSERT_EQ(driven.read_line_unless_hung(60s).value_or("none"), "free");
  driven.write_line("take");
  ASSERT_EQ(driven.read_line_unless_hung(60s).value_or("none"), "held");
  never_at_once(timed([] { return create_mutex(L"moves-3"); }));
  driven.write_line("let go");
  ASSERT_EQ(driven.read_line_unless_hung(60s).value_or("none"), "free");
  EXPECT_EQ(create_mutex(L"moves-4"), 0u);

  // A thread of this process holds the lock past the limit: no call answers at once.
  held_lock sibling;
  ASSERT_TRUE(sibling.held);
  const timed_call own = timed([] { return create_mutex(L"moves-5"); });
  EXPECT_EQ(own.error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_GE(own.took, bound);
  EXPECT_NE(own.said.find("this process"), std::string::npos) << own.said;
  never_at_once(timed([] { return create_mutex(L"moves-6"); }));
  sibling.let_go();
  EXPECT_EQ(create_mutex(L"moves-7"), 0u);
}

// A holder that can't be told (names.gate's byte held through a description that no
// process has open): met once, then at once; once it let go and another hold took the
// gate, the next call waits its whole limit or gets it, never 32 at once.
TEST(NamespaceLockOrder, TheAtOnceRuleForAHolderThatCantBeToldEndsWhenItMoves) {
  constexpr auto bound = 2000ms;
  const limits bounds(bound, 0ms);
  int round = 0;
  const auto create_new = [&round] {
    const std::wstring path = L"C:\\unknown-holder-" + std::to_wstring(++round) + L".txt";
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    const DWORD error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return error;
  };
  ASSERT_EQ(create_new(), 0u);
  auto hidden = child_process::start("hide_names_gate", {machine::current().root() + "/objects/names.gate"});
  ASSERT_EQ(hidden.read_line_unless_hung(60s).value_or("none"), "held");
  const timed_call whole = timed(create_new);
  EXPECT_EQ(whole.error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_GE(whole.took, bound);
  EXPECT_NE(whole.said.find("a holder that is unknown"), std::string::npos) << whole.said;
  const timed_call at_once = timed(create_new);
  EXPECT_EQ(at_once.error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_LT(at_once.took, bound / 2);
  hidden.write_line("move");
  ASSERT_EQ(hidden.read_line_unless_hung(60s).value_or("none"), "moved");
  const timed_call moved = timed(create_new);
  EXPECT_TRUE(moved.error == 0 || (moved.error == ERROR_SHARING_VIOLATION && moved.took >= bound))
      << moved.error << " after " << moved.took.count() << " ms";
  hidden.write_line("let go");
  EXPECT_EQ(hidden.read_line_unless_hung(60s).value_or("none"), "free");
  EXPECT_EQ(hidden.wait_for_unless_hung(60s).value_or(-1), 0);
  EXPECT_EQ(create_new(), 0u);
}

}  // namespace
}  // namespace kvn::platform
