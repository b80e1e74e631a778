// A named event, mutex or semaphore whose shared record holds a garbled lock: every
// call answers WAIT_FAILED or FALSE with ERROR_INVALID_HANDLE instead of aborting in the
// C library or waiting for ever, while a live holder of the lock that maps the record
// keeps a wait waiting up to its own time-out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/detail/shared_file.h"
#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "platform/sync/semaphore.h"
#include "platform/sync/wait.h"
#include "platform/tests/named_record_support.h"
#include "testing/child_process.h"
#include "testing/other_users.h"
#include "testing/proc_status.h"

namespace kvn::platform {
namespace {

using kvn::testing::child_process;

constexpr std::size_t kLockWord = test_support::record_lock_word;
constexpr std::size_t kTypeWord = test_support::record_lock_type_word;
constexpr std::uint32_t kNoThread = test_support::record_no_thread;
constexpr uid_t kOtherAccount = 65534;

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Creates (kind "event", "mutex" or "semaphore") the object `name`; null on failure.
HANDLE create_object(const std::string& kind, const std::string& name) {
  const std::wstring w = wide(name);
  if (kind == "event") return CreateEventW(nullptr, FALSE, FALSE, w.c_str());
  if (kind == "mutex") return CreateMutexW(nullptr, FALSE, w.c_str());
  return CreateSemaphoreW(nullptr, 0, 4, w.c_str());
}

// The call that changes the object without waiting: SetEvent, ReleaseMutex (of a mutex
// this thread does not own, when the record can be read) or ReleaseSemaphore.
BOOL change_object(const std::string& kind, HANDLE h) {
  if (kind == "event") return SetEvent(h);
  if (kind == "mutex") return ReleaseMutex(h);
  return ReleaseSemaphore(h, 1, nullptr);
}

using test_support::record_path;

void overwrite(const std::string& path, std::size_t offset, std::uint32_t value) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::pwrite(fd, &value, sizeof value, static_cast<off_t>(offset)), static_cast<ssize_t>(sizeof value));
  ::close(fd);
}

// Opens the object argv[2] of kind argv[1] and says "<wait> <error>" for a wait of
// 300 ms on it, then "<result> <error>" for change_object. With argv[3], first writes
// that thread id ("self": its own) as the lock word of the record, lowers the limit
// for a holder it can't look at to 1 s and waits 20 s instead.
KVN_TEST_CHILD(damaged_object_user) {
  if (argc < 3) return 1;
  const std::string kind = argv[1];
  HANDLE h = create_object(kind, argv[2]);
  if (h == nullptr) {
    kvn::testing::child_say("open " + std::to_string(GetLastError()));
    return 0;
  }
  DWORD wait_ms = 300;
  if (argc > 3) {
    const std::string word = argv[3];
    overwrite(record_path(argv[2]), kLockWord,
              word == "self" ? static_cast<std::uint32_t>(::gettid()) : static_cast<std::uint32_t>(std::stoul(word)));
    detail::set_unseen_holder_limit_for_testing(std::chrono::seconds(1));
    wait_ms = 20'000;
  }
  SetLastError(0);
  const DWORD waited = WaitForSingleObject(h, wait_ms);
  kvn::testing::child_say(std::to_string(waited) + " " + std::to_string(waited == WAIT_FAILED ? GetLastError() : 0));
  SetLastError(0);
  const BOOL changed = change_object(kind, h);
  kvn::testing::child_say(std::to_string(changed) + " " + std::to_string(changed ? 0 : GetLastError()));
  CloseHandle(h);
  return 0;
}

// A live process that maps no record: says "up", ends when told.
KVN_TEST_CHILD(record_bystander) {
  kvn::testing::child_say("up");
  kvn::testing::child_hear();
  return 0;
}

TEST(NamedObjectDamage, AGarbledLockInTheRecordFailsEveryCall) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> type;  // none: the type as made
    std::uint32_t lock;                 // kBystander: the bystander's thread
  };
  // Written by the user itself: its own thread; this (root) process's thread, the user
  // running as another account in a machine folder of its own, so that it may not
  // read this process's mappings.
  constexpr std::uint32_t kBystander = 2, kCallingThread = 3, kRootThread = 4;
  std::string no_other_account;
  if (geteuid() != 0)
    no_other_account = "needs root to act as a second account";
  else if (::chmod(machine::current().root().c_str(), 0711) != 0)
    no_other_account = "can't open the machine folder to other users";
  else if (const std::string closed = kvn::testing::folder_above_closed_to_others(machine::current().root());
           !closed.empty())
    no_other_account = closed + " can't be passed by other users";
  auto bystander = child_process::start("record_bystander");
  ASSERT_EQ(bystander.read_line(std::chrono::seconds(60)).value_or("<no answer>"), "up");
  const Case cases[] = {
      {"a priority-protect type, free", 0xC0, 0},
      {"a robust priority-inherit type, held by no thread", 0xB0, kNoThread},
      {"a priority-inherit type, held by no thread", 0xA0, kNoThread},
      {"the type as made, held by no thread", std::nullopt, kNoThread},
      {"the type as made, the waiters bit with no owner", std::nullopt, 0x80000000},
      {"the type as made, held by pid 1, which does not map the record", std::nullopt, 1},
      {"the type as made, held by a live process that does not map the record", std::nullopt, kBystander},
      {"the type as made, the lock word names the calling thread", std::nullopt, kCallingThread},
      {"the type as made, held by a thread of another account, whose mappings can't be read", std::nullopt,
       kRootThread},
  };
  int serial = 0;
  for (const char* kind : {"event", "mutex", "semaphore"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind) + ": " + c.what);
      if (c.lock == 1 && !kvn::testing::may_read_mappings_of(1)) {
        std::printf("skipped: %s (the mappings of pid 1 can't be read here)\n", c.what);
        continue;
      }
      if (c.lock == kRootThread && !no_other_account.empty()) {
        std::printf("skipped: %s (%s)\n", c.what, no_other_account.c_str());
        continue;
      }
      const std::string name = std::string("damaged-") + kind + "-" + std::to_string(serial++);
      HANDLE h = nullptr;
      std::optional<child_process> user;
      // In a child: before the mend the C library aborts or the wait never ends.
      if (c.lock == kCallingThread) {
        user = child_process::start("damaged_object_user", {kind, name, "self"});
      } else if (c.lock == kRootThread) {
        const std::string folder = machine::current().root() + "/other-" + name;
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(::chown(folder.c_str(), kOtherAccount, kOtherAccount), 0);
        const child_process::other_user other{kOtherAccount, kOtherAccount, {"KVN_MACHINE=" + folder}};
        user = child_process::start_as(&other, "damaged_object_user", {kind, name, std::to_string(::getpid())});
      } else {
        h = create_object(kind, name);
        ASSERT_NE(h, nullptr);
        if (c.type) overwrite(record_path(name), kTypeWord, *c.type);
        overwrite(record_path(name), kLockWord,
                  c.lock == kBystander ? static_cast<std::uint32_t>(bystander.pid()) : c.lock);
        user = child_process::start("damaged_object_user", {kind, name});
      }
      EXPECT_EQ(user->read_line(std::chrono::seconds(60)).value_or("<no answer>"),
                std::to_string(WAIT_FAILED) + " " + std::to_string(ERROR_INVALID_HANDLE));
      EXPECT_EQ(user->read_line(std::chrono::seconds(60)).value_or("<no answer>"),
                "0 " + std::to_string(ERROR_INVALID_HANDLE));
      EXPECT_EQ(user->wait_for(std::chrono::seconds(60)), 0);
      if (h != nullptr) CloseHandle(h);
    }
  }
  bystander.write_line("end");
  EXPECT_EQ(bystander.wait_for(std::chrono::seconds(60)), 0);
}

// Opens the object argv[2] of kind argv[1], maps its record and holds the record's lock
// (as a call holds it for a few stores); says "holding", lets go when told.
KVN_TEST_CHILD(record_lock_holder) {
  if (argc < 3) return 1;
  HANDLE h = create_object(argv[1], argv[2]);
  const int fd = ::open(record_path(argv[2]).c_str(), O_RDWR | O_CLOEXEC);
  if (h == nullptr || fd < 0) return 2;
  void* base = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (base == MAP_FAILED) return 3;
  auto* lock = reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(base) + kLockWord);
  if (pthread_mutex_lock(lock) != 0) return 4;
  kvn::testing::child_say("holding");
  kvn::testing::child_hear();
  pthread_mutex_unlock(lock);
  CloseHandle(h);
  return 0;
}

TEST(NamedObjectDamage, ALiveHolderOfTheRecordsLockKeepsAWaitWaiting) {
  for (const char* kind : {"event", "mutex", "semaphore"}) {
    SCOPED_TRACE(kind);
    const std::string name = std::string("held-") + kind;
    HANDLE h = create_object(kind, name);
    ASSERT_NE(h, nullptr);
    auto holder = child_process::start("record_lock_holder", {kind, name});
    ASSERT_EQ(holder.read_line(std::chrono::seconds(60)).value_or("<no answer>"), "holding");
    // In a child: before the mend the wait never ends while the lock is held.
    auto user = child_process::start("damaged_object_user", {kind, name});
    EXPECT_EQ(user.read_line(std::chrono::seconds(60)).value_or("<no answer>"), std::to_string(WAIT_TIMEOUT) + " 0");
    // The change waits for the holder, which then lets go.
    holder.write_line("go");
    EXPECT_EQ(holder.wait_for(std::chrono::seconds(60)), 0);
    const std::string changed = user.read_line(std::chrono::seconds(60)).value_or("<no answer>");
    // ReleaseMutex of a mutex the child does not own.
    EXPECT_EQ(changed, std::string(kind) == "mutex" ? "0 " + std::to_string(ERROR_NOT_OWNER) : "1 0");
    EXPECT_EQ(user.wait_for(std::chrono::seconds(60)), 0);
    CloseHandle(h);
  }
}

}  // namespace
}  // namespace kvn::platform
