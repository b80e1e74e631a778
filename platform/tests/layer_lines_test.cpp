// A line's text written as one line: every control character escaped, whatever else it
// holds. The lines said once across a fork: the table's lock is known to the fork guard
// from the moment any thread can find the table, so a child forked while a layer thread
// holds it says its own lines.
#include "platform/base/layer_lines.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/tests/forked_child_waits.h"
#include "testing/child_process.h"

namespace kvn::platform {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using tests::asleep_in_a_futex;
using tests::wait_child;

// Each control character as \xNN (U+0080-U+009F by their code), a backslash doubled, and
// every other byte as it was: printable UTF-8, a lone C2, and bytes no UTF-8 holds.
TEST(OneLine, ControlCharactersAreEscapedAndEveryOtherByteKept) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  const Case cases[] = {
      {"a\nb"sv, "a\\x0ab"sv},
      {"a\r\nb"sv, "a\\x0d\\x0ab"sv},
      {"\tx"sv, "\\x09x"sv},
      {"\x1b[31mred"sv, "\\x1b[31mred"sv},
      {"\0end"sv, "\\x00end"sv},
      {"del\x7f"sv, "del\\x7f"sv},
      {"next\xc2\x85line"sv, "next\\x85line"sv},
      {"\xc2\x80\xc2\x9f\xc2\xa0"sv, "\\x80\\x9f\xc2\xa0"sv},
      {"C:\\Users\\x0a"sv, "C:\\\\Users\\\\x0a"sv},
      {"caf\xc3\xa9 \xe2\x82\xac"sv, "caf\xc3\xa9 \xe2\x82\xac"sv},
      {"\xff\x85\xc2"sv, "\xff\x85\xc2"sv},
      {"\xc2\n"sv, "\xc2\\x0a"sv},
  };
  for (const Case& c : cases) EXPECT_EQ(as_one_line(c.text), c.written) << as_one_line(c.text);
}

std::atomic<pid_t> g_forker{0};
std::atomic<int> g_step{0};  // 1: the new table's lock is held; 2: forking; 3: forked

// Holds the lock of the table just made until the forking thread waits (for it) or has
// forked.
void hold_the_new_table(std::mutex& lock) {
  int expected = 0;
  if (g_forker.load() == 0 || !g_step.compare_exchange_strong(expected, 1)) return;
  lock.lock();
  g_step.notify_all();
  for (int seen = g_step.load(); seen < 2; seen = g_step.load()) g_step.wait(seen);
  for (const auto until = steady::now() + 60s; steady::now() < until; std::this_thread::sleep_for(1ms))
    if (g_step.load() >= 3 || asleep_in_a_futex(g_forker.load())) break;
  lock.unlock();
}

// A thread makes the process's table of lines said once and holds its lock right after
// the table became visible, as the fork begins: the child says a line within the limit.
TEST(SaidLines, AChildForkedWhileTheNewTablesLockIsHeldSaysItsLine) {
  KVN_TEST_IN_OWN_PROCESS();
  detail::forget_said_lines_for_testing();
  g_forker.store(static_cast<pid_t>(::syscall(SYS_gettid)));
  detail::set_said_lines_made_hook_for_testing(&hold_the_new_table);
  std::thread layer([] { say_line_once("lines test", "first", "the table's first line"); });
  for (int seen = g_step.load(); seen < 1; seen = g_step.load()) g_step.wait(seen);
  g_step.store(2);
  g_step.notify_all();
  const pid_t child = ::fork();
  if (child == 0) {
    say_line_once("lines test", "child", "the child's line");
    ::_exit(0);
  }
  g_step.store(3);
  layer.join();
  detail::set_said_lines_made_hook_for_testing(nullptr);
  g_forker.store(0);
  ASSERT_GT(child, 0);
  EXPECT_EQ(wait_child(child), 0) << "-1: the child hung";
}

}  // namespace
}  // namespace kvn::platform
