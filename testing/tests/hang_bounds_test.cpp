// A test's bound on a child that only catches a hang: a child held back from the CPU
// (a CPU quota of 2% on a control group of its own: on a loaded machine a sanitized child
// waits so) is waited for, a child that blocks is not. Needs root and the cpu controller.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "testing/child_process.h"

namespace kvn::testing {
namespace {

using namespace std::chrono_literals;

// Says "ready"; on "go", uses `argv[1]` ms of CPU and says "done", then ends with 0 on
// "end" (or at the end of its input); on "block", waits for its input to end.
KVN_TEST_CHILD(cpu_user) {
  child_say("ready");
  const auto line = child_hear();
  if (!line || *line != "go") return 1;
  auto used_ns = [] {
    timespec used{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return used.tv_sec * 1000000000L + used.tv_nsec;
  };
  const long until = used_ns() + std::stol(argv[1]) * 1000000L;
  while (used_ns() < until) {
  }
  child_say("done");
  child_hear();
  return 0;
}

// A cpu control group of its own with a quota of 2 ms every 100 ms, removed at the end
// (its processes ended first).
class starving_group {
 public:
  starving_group() : path_("/sys/fs/cgroup/cpu/kvn-starved-" + std::to_string(::getpid())) {
    made_ = ::mkdir(path_.c_str(), 0755) == 0 && write("cpu.cfs_period_us", "100000") &&
            write("cpu.cfs_quota_us", "2000");
  }
  ~starving_group() { ::rmdir(path_.c_str()); }
  bool made() const { return made_; }
  bool add(pid_t pid) const { return write("tasks", std::to_string(pid)); }

 private:
  bool write(const std::string& file, const std::string& value) const {
    std::ofstream out(path_ + "/" + file);
    out << value << std::flush;
    return static_cast<bool>(out);
  }
  std::string path_;
  bool made_ = false;
};

class HangBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a control group of the test's own needs root";
    if (!group_.made()) GTEST_SKIP() << "the cpu controller's groups can't be made here";
  }

  // A cpu_user of `cpu_ms`, held to the group once it has started.
  child_process starved_child(const std::string& cpu_ms) {
    auto child = child_process::start("cpu_user", {cpu_ms});
    EXPECT_EQ(child.read_line(60s).value_or("nothing said"), "ready");
    EXPECT_TRUE(group_.add(child.pid()));
    return child;
  }

  starving_group group_;
};

// 100 ms of CPU at 2 ms in 100 take the child about 5 s: a bound of 2 s of its own time
// waits for its line and its end.
TEST_F(HangBounds, AChildHeldBackFromTheCpuIsWaitedFor) {
  auto child = starved_child("100");
  child.write_line("go");
  EXPECT_EQ(child.read_line_unless_hung(2s).value_or("nothing said"), "done");
  child.write_line("end");
  EXPECT_EQ(child.wait_for_unless_hung(2s).value_or(-1), 0);
}

// A child that blocks uses its time, held back or not: the bound ends the wait.
TEST_F(HangBounds, ABlockedChildIsNotWaitedForPastTheBound) {
  auto child = starved_child("100");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(child.read_line_unless_hung(1s), std::nullopt);
  EXPECT_EQ(child.wait_for_unless_hung(1s), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  child.kill(SIGKILL);
  EXPECT_EQ(child.wait_for(60s).value_or(-1), 128 + SIGKILL);
}

}  // namespace
}  // namespace kvn::testing
