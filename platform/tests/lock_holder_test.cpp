// Who holds a lock: a child process of this account takes a flock, a POSIX lock or an
// open-file-description lock on a file, and the holder found for a request that
// conflicts with it is that child (its pid, account and program); a request that does
// not conflict finds none. A flock whose taker has ended, kept by a descriptor in flight
// on a socket that no process lists, is said as such. A holder is named while other
// processes take and let go of many locks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/handle_table.h"
#include "platform/base/lock_holder.h"
#include "platform/base/machine.h"
#include "platform/base/utf16.h"
#include "platform/pipes/named_pipe.h"
#include "platform/sync/event.h"
#include "testing/child_process.h"
#include "testing/file_lock.h"

namespace kvn::platform {
namespace {

using testing::child_process;
using namespace std::chrono_literals;

// Takes on the file argv[1] the lock argv[2] names ("flock-ex", "flock-sh", "posix-write",
// "posix-read", "ofd-write", "ofd-read") over argv[3] bytes from argv[4] (0: to the end),
// says "locked" and holds it until told.
KVN_TEST_CHILD(takes_a_lock) {
  const int fd = ::open(argv[1], O_RDWR | O_CLOEXEC);
  if (fd < 0) return 2;
  const bool locked = testing::take_lock(fd, argv[2], std::stoll(argv[4]), std::stoll(argv[3]));
  testing::child_say(locked ? "locked" : std::string("not locked: ") + std::strerror(errno));
  testing::child_hear();
  return 0;
}

// Takes a flock on argv[1], sends the descriptor to the datagram socket at the abstract
// name argv[2] (nobody receives it there) and ends: the lock stays, its taker gone.
KVN_TEST_CHILD(flocks_and_leaves) {
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  const int out = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || out < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return 2;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = argv[2];
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_name = &addr;
  message.msg_namelen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
  return ::sendmsg(out, &message, 0) == 1 ? 0 : 3;
}

// Takes and lets go of flocks on 40 files of its own in each of 4 threads (the folder
// argv[1]), so that the kernel's list of locks is longer than a page and keeps moving;
// says "churning" once every thread has, and goes on until told.
KVN_TEST_CHILD(churns_locks) {
  std::atomic<int> started{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::vector<int> fds;
      for (int i = 0; i < 40; ++i)
        fds.push_back(::open((std::string(argv[1]) + "/churn-" + std::to_string(::getpid()) + "-" +
                              std::to_string(t) + "-" + std::to_string(i))
                                 .c_str(),
                             O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      for (bool first = true; !stop.load(); first = false) {
        for (const int fd : fds) ::flock(fd, LOCK_EX);
        if (first) started.fetch_add(1);
        for (const int fd : fds) ::flock(fd, LOCK_UN);
      }
      for (const int fd : fds) ::close(fd);
    });
  while (started.load() < 4) std::this_thread::yield();
  testing::child_say("churning");
  testing::child_hear();
  stop.store(true);
  for (auto& thread : threads) thread.join();
  return 0;
}

// Makes the named event argv[1], says "made" and waits to be killed: its record stays,
// held by nobody.
KVN_TEST_CHILD(makes_an_event_and_waits) {
  if (CreateEventW(nullptr, TRUE, FALSE, from_utf8(argv[1]).c_str()) == nullptr) return 2;
  testing::child_say("made");
  testing::child_hear();
  return 0;
}

std::atomic<int> g_lists_read{0};

// Opens the machine (its first use in this process: the machine is fitted) and says how
// many times the kernel's list of every lock was read meanwhile.
KVN_TEST_CHILD(opens_the_machine_and_counts) {
  set_lock_list_hook_for_tests([] { g_lists_read.fetch_add(1); });
  (void)machine::current();
  testing::child_say(std::to_string(g_lists_read.load()));
  return 0;
}

std::string locked_file() {
  const std::string path = machine::current().root() + "/locked.bin";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  return path;
}

std::string this_program() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  const std::string whole(path, n > 0 ? static_cast<std::size_t>(n) : 0);
  return whole.substr(whole.rfind('/') + 1);
}

TEST(LockHolder, TheChildHoldingAConflictingLockIsNamedAndOneThatDoesNotConflictIsNot) {
  const std::string file = locked_file();
  struct Case {
    const char* held;  // the child's lock, its length and start
    const char* length;
    const char* start;
    lock_request request;  // what this process asks
    short type;
    off_t start_asked;
    off_t length_asked;
    bool conflicts;
  };
  const Case cases[] = {
      {"flock-ex", "0", "0", lock_request::flock, F_RDLCK, 0, 0, true},
      {"flock-sh", "0", "0", lock_request::flock, F_WRLCK, 0, 0, true},
      {"flock-sh", "0", "0", lock_request::flock, F_RDLCK, 0, 0, false},
      {"posix-write", "5", "10", lock_request::ofd, F_RDLCK, 14, 1, true},
      {"posix-write", "5", "10", lock_request::ofd, F_WRLCK, 15, 0, false},  // past its last byte
      {"posix-read", "0", "0", lock_request::posix, F_WRLCK, 1 << 20, 1, true},
      {"posix-read", "0", "0", lock_request::ofd, F_RDLCK, 3, 1, false},
      {"ofd-write", "1", "7", lock_request::ofd, F_RDLCK, 0, 8, true},  // found among the open files
      {"ofd-read", "0", "0", lock_request::posix, F_WRLCK, 100, 1, true},
      {"ofd-write", "1", "7", lock_request::posix, F_WRLCK, 8, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.held) + " " + c.length + "@" + c.start + ", asked " +
                 std::to_string(c.length_asked) + "@" + std::to_string(c.start_asked));
    auto child = child_process::start("takes_a_lock", {file, c.held, c.length, c.start});
    ASSERT_EQ(child.read_line(60s).value_or("nothing said"), "locked");
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const lock_holder holder = find_lock_holder(fd, c.request, c.type, c.start_asked, c.length_asked);
    ::close(fd);
    if (c.conflicts) {
      EXPECT_EQ(holder.found, lock_holder::state::live);
      EXPECT_EQ(holder.pid, child.pid());
      EXPECT_EQ(holder.uid, ::geteuid());
      EXPECT_EQ(holder.image, this_program());
      EXPECT_EQ(describe(holder), "process " + std::to_string(child.pid()) + " (" + this_program() + ") of " +
                                      account_of(::geteuid()));
    } else {
      EXPECT_EQ(holder.found, lock_holder::state::none) << describe(holder);
    }
    child.write_line("let go");
    EXPECT_EQ(child.wait_for(60s).value_or(-1), 0);
  }
}

TEST(LockHolder, AFlockWhoseTakerHasEndedIsSaidAsSuch) {
  const std::string file = locked_file();
  const std::string name = "kvn-lock-holder-" + std::to_string(::getpid());
  const int in = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(::bind(in, reinterpret_cast<sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  auto child = child_process::start("flocks_and_leaves", {file, name});
  const pid_t taker = child.pid();
  ASSERT_EQ(child.wait_for(60s).value_or(-1), 0);

  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the descriptor in flight keeps the lock";
  const lock_holder holder = find_lock_holder(fd, lock_request::flock, F_WRLCK);
  EXPECT_EQ(holder.found, lock_holder::state::ended);
  EXPECT_EQ(holder.pid, taker);
  EXPECT_EQ(describe(holder), "process " + std::to_string(taker) + ", which has ended");

  ::close(in);  // the descriptor in flight goes with the socket, and its lock with it
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::flock(fd, LOCK_UN);
  EXPECT_EQ(find_lock_holder(fd, lock_request::flock, F_WRLCK).found, lock_holder::state::none);
  ::close(fd);
}

// The kernel's list of locks is read a page at a time, and a line can move past the read
// while other locks come and go: the holder is named all the same, at every look.
TEST(LockHolder, AHolderIsNamedWhileOtherProcessesTakeAndLetGoOfLocks) {
  const std::string file = locked_file();
  auto holder_child = child_process::start("takes_a_lock", {file, "flock-ex", "0", "0"});
  ASSERT_EQ(holder_child.read_line(60s).value_or("nothing said"), "locked");
  std::vector<child_process> churners;
  for (int i = 0; i < 2; ++i) churners.push_back(child_process::start("churns_locks", {machine::current().root()}));
  for (auto& churner : churners) ASSERT_EQ(churner.read_line(60s).value_or("nothing said"), "churning");

  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int unnamed = 0;
  std::string said;
  for (int look = 0; look < 500; ++look) {
    const lock_holder holder = find_lock_holder(fd, lock_request::flock, F_WRLCK);
    if (holder.found != lock_holder::state::live || holder.pid != holder_child.pid()) {
      ++unnamed;
      said = describe(holder);
    }
  }
  ::close(fd);
  EXPECT_EQ(unnamed, 0) << "the last look not naming it said " << said;

  for (auto& churner : churners) {
    churner.write_line("stop");
    EXPECT_EQ(churner.wait_for(60s).value_or(-1), 0);
  }
  holder_child.write_line("let go");
  EXPECT_EQ(holder_child.wait_for(60s).value_or(-1), 0);
}

// A machine's fit judges a server's held lock file and an object's record that a killed
// process left without reading the kernel's list of every lock (while a process reads
// it, every lock call on the host waits): the lock file is kept, the record removed.
TEST(LockHolder, AMachinesFitJudgesAHeldServerLockFileAndALeftRecordWithoutTheHostsListOfLocks) {
  const std::string objects = machine::current().root() + "/objects";
  HANDLE server = CreateNamedPipeW(L"\\\\.\\pipe\\fit-held", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  const auto lock_files = [] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(machine::current().root() + "/pipes"))
      if (entry.path().extension() == ".lock") found.push_back(entry.path().filename().string());
    return found;
  };
  const std::vector<std::string> held_lock_files = lock_files();
  ASSERT_FALSE(held_lock_files.empty());
  auto maker = child_process::start("makes_an_event_and_waits", {"fit-left"});
  ASSERT_EQ(maker.read_line(std::chrono::seconds(60)).value_or("none"), "made");
  maker.kill(SIGKILL);
  ASSERT_EQ(maker.wait_for(std::chrono::seconds(60)), 128 + SIGKILL);
  const auto left = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(objects))
      if (entry.path().filename().string().find("fit-left") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(left());

  auto opener = child_process::start("opens_the_machine_and_counts", {});
  EXPECT_EQ(opener.read_line(std::chrono::seconds(60)).value_or("none"), "0");
  EXPECT_EQ(opener.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  EXPECT_FALSE(left());
  EXPECT_EQ(lock_files(), held_lock_files);
  CloseHandle(server);
}

}  // namespace
}  // namespace kvn::platform
