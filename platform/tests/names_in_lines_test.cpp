// A name another process chose stays inside the line that names it: an entry of objects/
// whose name holds a newline, and a lock's holder whose program's name holds one, each
// make the line about them one line, the newline written \x0a, rather than a second line
// of the holder's words.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/layer_lines.h"
#include "platform/base/machine.h"
#include "platform/registry/registry_store.h"
#include "testing/child_process.h"
#include "testing/file_lock.h"

namespace kvn::platform {
namespace {

using namespace std::chrono_literals;
using testing::child_process;

// Lines that would pass for the layer's own, were the names that hold them written as
// they are.
const std::string kForgedEntry = "n-Forged\nmachine: the lock of objects is held by process 1 (init) of root";
const std::string kForgedProgram = "kvn_platform_tests\nregistry: the writers' lock is free";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  return lines;
}

// Starts its machine with its standard error a pipe (the start fits the machine: what
// holds no object in objects/ is taken out, each with a line), then says each line
// written there, then "end".
KVN_TEST_CHILD(starts_the_machine) {
  int lines[2];
  if (::pipe2(lines, O_NONBLOCK | O_CLOEXEC) != 0 || ::dup2(lines[1], 2) < 0) return 1;
  ::fcntl(lines[1], F_SETPIPE_SZ, 1 << 20);
  machine::current();
  testing::child_say_lines_of(lines[0]);
  return 0;
}

// A FIFO whose name holds a newline, at a record's name: the next program's line about it
// is one line, its name escaped.
TEST(NamesInLines, AnEntryNamedWithANewlineIsOneLine) {
  const std::string objects = machine::current().folder("objects");
  ASSERT_EQ(::mkfifo((objects + "/" + kForgedEntry).c_str(), 0600), 0) << std::strerror(errno);
  auto next = child_process::start("starts_the_machine");
  std::vector<std::string> said;
  while (auto line = next.read_line_unless_hung(60s)) {
    if (*line == "end") break;
    said.push_back(*line);
  }
  EXPECT_EQ(next.wait_for_unless_hung(60s).value_or(-1), 0);
  ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
  EXPECT_TRUE(said[0].starts_with("machine: " + objects + "/" + as_one_line(kForgedEntry) + ", a FIFO of ")) << said[0];
  EXPECT_NE(said[0].find("holds no named object"), std::string::npos) << said[0];
}

// Runs this program again from a file named argv[2] (a hard link to it, or a copy where
// none can be made), which then opens the store's store.sync in the folder argv[1] and
// holds a read lock on its byte 0, the writers' lock: says "locked" and holds it until
// told.
KVN_TEST_CHILD(holds_the_writers_lock_as) {
  if (argc != 3) return 1;
  if (std::strcmp(argv[2], "placed") != 0) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::error_code error;
    if (::link(self.c_str(), argv[2]) != 0 && !std::filesystem::copy_file(self, argv[2], error)) {
      testing::child_say("not placed: " + error.message());
      return 1;
    }
    char* const again[] = {argv[2], argv[1], const_cast<char*>("placed"), nullptr};
    ::setenv("KVN_TEST_CHILD", "holds_the_writers_lock_as", 1);
    ::execv(argv[2], again);
    testing::child_say(std::string("not run: ") + std::strerror(errno));
    return 1;
  }
  const std::string sync = std::string(argv[1]) + "/store.sync";
  const int fd = ::open(sync.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || !testing::take_lock(fd, "ofd-read", 0, 1)) {
    testing::child_say("not locked: " + std::string(std::strerror(errno)));
    return 1;
  }
  testing::child_say("locked");
  testing::child_hear();
  return 0;
}

LONG add_key(registry_store& store, const std::u16string& name) {
  return store.update([&](detail::registry_tree& tree) {
    auto* machine_hive = tree.top().child(u"MACHINE");
    tree.add_child(*machine_hive, name, false);
    return static_cast<LONG>(ERROR_SUCCESS);
  });
}

// A process whose program's file name holds a newline holds the registry writers' lock
// past the wait limit: the line naming it is one line, its name escaped.
TEST(NamesInLines, AHolderWhoseProgramsNameHoldsANewlineIsOneLine) {
  const std::string folder = machine::current().folder("names-in-lines");
  {
    registry_store made(folder);
    ASSERT_EQ(add_key(made, u"Made"), 0);
  }
  const std::string program = machine::current().folder("programs") + "/" + kForgedProgram;
  auto holder = child_process::start("holds_the_writers_lock_as", {folder, program});
  ASSERT_EQ(holder.read_line_unless_hung(60s).value_or("nothing said"), "locked");
  ::testing::internal::CaptureStderr();
  LONG status;
  {
    registry_store store(folder);
    store.set_lock_wait_limit(1s);
    status = add_key(store, u"Held");
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  holder.write_line("let go");
  EXPECT_EQ(holder.wait_for_unless_hung(60s).value_or(-1), 0);
  EXPECT_EQ(status, static_cast<LONG>(ERROR_TIMEOUT));
  const std::vector<std::string> lines = lines_of(said);
  ASSERT_EQ(lines.size(), 1u) << said;
  EXPECT_EQ(lines[0], "registry: the writers' lock of " + folder +
                          "/store.sync is held beyond the wait limit (held by process " + std::to_string(holder.pid()) +
                          " (" + as_one_line(kForgedProgram) + ") of " + account_of(::geteuid()) + ")");
}

}  // namespace
}  // namespace kvn::platform
