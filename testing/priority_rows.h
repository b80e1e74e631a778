// A child process that runs rows of a table of thread priorities, once with the
// account's right to lower a nice value again as it is and once without it
// ("drop": CAP_SYS_NICE given up, RLIMIT_NICE 0), and says a line per row.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/threads/thread.h"
#include "testing/child_process.h"
#include "testing/scheduling_state.h"

namespace kvn::testing {

// The calling thread's scheduling and GetThreadPriority.
inline std::string own_priority_state() {
  return own_scheduling() + " priority " + std::to_string(GetThreadPriority(GetCurrentThread()));
}

// In the child, before its rows: gives up the right with argv[1] "drop", then says
// "right <0|1>" and the main thread's scheduling (that of a normal thread). False
// when the right can't be given up.
inline bool begin_priority_rows(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "drop" && !give_up_nice_right(true)) return false;
  child_say("right " + std::to_string(may_lower_nice()));
  child_say(own_scheduling());
  return true;
}

// In the test: starts the child body `name` for `account` ("as is" or "drop") and
// reads what it says before its rows; each line within `bound` (a child started at a
// raised nice value gets little of a busy processor).
class priority_rows_child {
 public:
  priority_rows_child(const std::string& name, const std::string& account,
                      std::chrono::seconds bound = std::chrono::seconds(60))
      : child_(child_process::start(name, {account})), bound_(bound) {
    const std::string said = line();
    EXPECT_TRUE(said == "right 0" || said == "right 1") << said;
    right_ = said == "right 1";
    if (account == "drop") {
      EXPECT_FALSE(right_);
    }
    normal_state_ = line();
  }

  std::string line() { return child_.read_line(bound_).value_or("<no answer>"); }
  // Whether the child may lower a nice value again.
  bool right() const { return right_; }
  // The scheduling of a normal thread, and with its priority.
  const std::string& normal_state() const { return normal_state_; }
  std::string normal() const { return normal_state_ + " priority 0"; }
  // What a thread lowered `steps` nice values below the child's normal one shows (see
  // lowered_scheduling): 5 for below normal, 10 for lowest, 19 for idle and background
  // mode.
  std::string lowered_by(int steps, int io_class) const {
    return lowered_scheduling(right_, steps, io_class, nice_in(normal_state_));
  }
  std::string lowered_by(int steps, int io_class, int priority) const {
    return lowered_by(steps, io_class) + " priority " + std::to_string(priority);
  }
  // Reads the child's last line ("done") and its end.
  void expect_done() {
    EXPECT_EQ(line(), "done");
    EXPECT_EQ(child_.wait_for(bound_), 0);
  }

 private:
  child_process child_;
  std::chrono::seconds bound_;
  bool right_ = false;
  std::string normal_state_;
};

}  // namespace kvn::testing
