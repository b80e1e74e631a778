// A child process that holds a byte lock on a file and is stopped (SIGSTOP) while the
// test runs: a holder that never lets go by itself, to show that what the layer does
// with the file is held up by no lock it can't see the end of.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>

#include "testing/child_process.h"
#include "testing/file_lock.h"

namespace kvn::testing {

// Child side: takes the write lock on byte 1 of the file `path` through an open file
// description of its own (what the earlier layout of a named object's record took as
// the record's lock), says "holding" and keeps it until the parent says a line. The
// child's exit code: 0; 2 when the file can't be opened; 4 when the lock can't be had.
inline int hold_byte_one_until_told(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return 2;
  if (!take_lock(fd, "ofd-write", 1, 1)) return 4;
  child_say("holding");
  child_hear();
  ::close(fd);
  return 0;
}

// Parent side: the child `holder` (one that calls hold_byte_one_until_told) stopped once
// it says it holds, for as long as this lives; then continued, told to end, and expected
// to end 0. One that said anything else is left as it is (its child_process kills it).
class stopped_holder {
 public:
  explicit stopped_holder(child_process holder) : holder_(std::move(holder)) {
    said_ = holder_.read_line(std::chrono::seconds(60)).value_or("<no answer>");
    if (said_ == "holding") holder_.kill(SIGSTOP);
  }
  stopped_holder(const stopped_holder&) = delete;
  stopped_holder& operator=(const stopped_holder&) = delete;
  ~stopped_holder() {
    if (said_ != "holding") return;
    holder_.kill(SIGCONT);
    holder_.write_line("go");
    EXPECT_EQ(holder_.wait_for(std::chrono::seconds(60)), 0);
  }

  // What the holder said first: "holding" when it is stopped holding the lock.
  const std::string& said() const { return said_; }

 private:
  child_process holder_;
  std::string said_;
};

}  // namespace kvn::testing
