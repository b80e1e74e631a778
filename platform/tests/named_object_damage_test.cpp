// A named event, mutex or semaphore whose shared record holds garbled words: the
// words of the record's lock are plain words (the lock itself is the kernel's, on the
// record file's byte 1), so what another process writes there costs no call, a state
// that a holder left half changed is rebuilt by the next holder, and a live holder of
// the lock keeps a wait waiting up to its own time-out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/sync/detail/sync_state.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "platform/sync/semaphore.h"
#include "platform/sync/wait.h"
#include "platform/tests/named_record_support.h"
#include "testing/child_process.h"
#include "testing/other_users.h"

namespace kvn::platform {
namespace {

using kvn::testing::child_process;

using test_support::kInside;
using test_support::kLockWords;
using test_support::kOldLockWord;
using test_support::kPayload;
constexpr uid_t kOtherAccount = 65534;

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Creates (kind "event", "mutex" or "semaphore") the object `name`; null on failure.
HANDLE create_object(const std::string& kind, const std::string& name) {
  const std::wstring w = wide(name);
  if (kind == "event") return CreateEventW(nullptr, FALSE, FALSE, w.c_str());
  if (kind == "mutex") return CreateMutexW(nullptr, FALSE, w.c_str());
  return CreateSemaphoreW(nullptr, 0, 4, w.c_str());
}

// The call that changes the object without waiting: SetEvent, ReleaseMutex or
// ReleaseSemaphore.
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
// that thread id ("self": its own) where the earlier layout kept the lock word.
KVN_TEST_CHILD(damaged_object_user) {
  if (argc < 3) return 1;
  const std::string kind = argv[1];
  HANDLE h = create_object(kind, argv[2]);
  if (h == nullptr) {
    kvn::testing::child_say("open " + std::to_string(GetLastError()));
    return 0;
  }
  if (argc > 3) {
    const std::string word = argv[3];
    overwrite(record_path(argv[2]), kOldLockWord,
              word == "self" ? static_cast<std::uint32_t>(::gettid()) : static_cast<std::uint32_t>(std::stoul(word)));
  }
  SetLastError(0);
  const DWORD waited = WaitForSingleObject(h, 300);
  kvn::testing::child_say(std::to_string(waited) + " " + std::to_string(waited == WAIT_FAILED ? GetLastError() : 0));
  SetLastError(0);
  const BOOL changed = change_object(kind, h);
  kvn::testing::child_say(std::to_string(changed) + " " + std::to_string(changed ? 0 : GetLastError()));
  CloseHandle(h);
  return 0;
}

// What a sound object answers: a wait of 300 ms (the mutex is taken, the others time
// out), then the change.
std::vector<std::string> sound_answers() {
  return {std::to_string(WAIT_TIMEOUT) + " 0", "1 0"};
}

TEST(NamedObjectDamage, GarbledLockWordsCostNoCall) {
  // Written by the test (the record's account) before the user runs; "self": the user
  // writes its own thread id where the old lock word was; kRootThread: the user runs
  // as another account in a machine folder of its own and writes this (root)
  // process's id there.
  constexpr std::uint32_t kCallingThread = 3, kRootThread = 4;
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint32_t value;
  };
  std::string no_other_account;
  if (geteuid() != 0)
    no_other_account = "needs root to act as a second account";
  else if (::chmod(machine::current().root().c_str(), 0711) != 0)
    no_other_account = "can't open the machine folder to other users";
  else if (const std::string closed = kvn::testing::folder_above_closed_to_others(machine::current().root());
           !closed.empty())
    no_other_account = closed + " can't be passed by other users";
  const Case cases[] = {
      {"the lock's counter garbled", kLockWords, 0x5a5a5a5a},
      {"its sleepers garbled", kLockWords + 4, 0xffffffff},
      {"its inside mark set over a sound state", kInside, 1},
      {"its inside mark garbled over a sound state", kInside, 0x5a5a5a5a},
      {"the old lock word naming pid 1", kOldLockWord, 1},
      {"the old lock word naming the calling thread", kOldLockWord, kCallingThread},
      {"the old lock word naming a thread of another account", kOldLockWord, kRootThread},
  };
  int serial = 0;
  for (const char* kind : {"event", "mutex", "semaphore"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind) + ": " + c.what);
      if (c.value == kRootThread && !no_other_account.empty()) {
        std::printf("skipped: %s (%s)\n", c.what, no_other_account.c_str());
        continue;
      }
      const std::string name = std::string("damaged-") + kind + "-" + std::to_string(serial++);
      HANDLE h = nullptr;
      std::optional<child_process> user;
      if (c.value == kCallingThread) {
        user = child_process::start("damaged_object_user", {kind, name, "self"});
      } else if (c.value == kRootThread) {
        const std::string folder = machine::current().root() + "/other-" + name;
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(::chown(folder.c_str(), kOtherAccount, kOtherAccount), 0);
        const child_process::other_user other{kOtherAccount, kOtherAccount, {"KVN_MACHINE=" + folder}};
        user = child_process::start_as(&other, "damaged_object_user", {kind, name, std::to_string(::getpid())});
      } else {
        h = create_object(kind, name);
        ASSERT_NE(h, nullptr);
        overwrite(record_path(name), c.offset, c.value);
        user = child_process::start("damaged_object_user", {kind, name});
      }
      std::vector<std::string> expected = sound_answers();
      // The mutex is free: the wait takes it and the release gives it back.
      if (std::string(kind) == "mutex") expected = {"0 0", "1 0"};
      std::vector<std::string> said;
      for (int i = 0; i < 2; ++i) said.push_back(user->read_line(std::chrono::seconds(60)).value_or("<no answer>"));
      EXPECT_EQ(said, expected);
      EXPECT_EQ(user->wait_for(std::chrono::seconds(60)), 0);
      if (h != nullptr) CloseHandle(h);
    }
  }
}

TEST(NamedObjectDamage, AStateLeftHalfChangedByAHolderThatEndedIsRebuilt) {
  // The inside mark set (the last holder ended inside its section) over words no call
  // leaves: the next holder rebuilds the state (an event's flag and a semaphore's count
  // clamped into range, a mutex with its owner half written abandoned), in the record,
  // so that a second process finds it sound. A semaphore's maximum below 1 tells
  // nothing of what it was: every call answers ERROR_INVALID_HANDLE.
  const std::string failed = std::to_string(WAIT_FAILED) + " " + std::to_string(ERROR_INVALID_HANDLE);
  const std::string refused = "0 " + std::to_string(ERROR_INVALID_HANDLE);
  const std::string timed_out = std::to_string(WAIT_TIMEOUT) + " 0";
  const std::string abandoned = std::to_string(WAIT_ABANDONED) + " 0";
  struct Case {
    const char* what;
    const char* kind;
    std::size_t offset;
    std::uint32_t value;
    // What the first and the second process say: the wait, then the change.
    std::vector<std::string> first, second;
  };
  const Case cases[] = {
      {"an event's flag above 1", "event", offsetof(detail::sync_state, signalled), 7, {"0 0", "1 0"}, {"0 0", "1 0"}},
      {"a mutex's owner process with no thread and no count", "mutex", offsetof(detail::sync_state, owner_pid), 1,
       {abandoned, "1 0"}, {"0 0", "1 0"}},
      {"a mutex's count with no owner", "mutex", offsetof(detail::sync_state, recursion), 3, {abandoned, "1 0"},
       {"0 0", "1 0"}},
      {"a semaphore's count above its maximum", "semaphore", offsetof(detail::sync_state, count), 9, {"0 0", "1 0"},
       {"0 0", "1 0"}},
      {"a semaphore's count below 0", "semaphore", offsetof(detail::sync_state, count), 0xfffffffd,
       {timed_out, "1 0"}, {"0 0", "1 0"}},
      {"a semaphore's maximum below 1", "semaphore", offsetof(detail::sync_state, maximum), 0, {failed, refused},
       {failed, refused}},
  };
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("half-") + c.kind + "-" + std::to_string(serial++);
    HANDLE h = create_object(c.kind, name);
    ASSERT_NE(h, nullptr);
    overwrite(record_path(name), kPayload + c.offset, c.value);
    overwrite(record_path(name), kInside, 1);
    for (const auto* expected : {&c.first, &c.second}) {
      auto user = child_process::start("damaged_object_user", {c.kind, name});
      std::vector<std::string> said;
      for (int i = 0; i < 2; ++i) said.push_back(user.read_line(std::chrono::seconds(60)).value_or("<no answer>"));
      EXPECT_EQ(said, *expected);
      EXPECT_EQ(user.wait_for(std::chrono::seconds(60)), 0);
    }
    CloseHandle(h);
  }
}

// The section hook of half_owner_ends: the half of a change of the mutex's owner that
// a holder killed inside it leaves (its own process id as owner, no acquisition
// counted), then the end.
void end_with_owner_half_written(detail::sync_state& state) {
  state.owner_pid = ::getpid();
  state.recursion = 0;
  kvn::testing::child_say("ending");
  ::_exit(7);
}

// Opens the mutex argv[1] and ends inside a section of its record's lock with the
// owner half written: argv[2] "taking", inside a wait on the free mutex; "releasing",
// inside the release of the mutex it owns.
KVN_TEST_CHILD(half_owner_ends) {
  if (argc < 3) return 1;
  const std::string how = argv[2];
  HANDLE h = create_object("mutex", argv[1]);
  if (h == nullptr) return 2;
  if (how == "releasing" && WaitForSingleObject(h, 10'000) != WAIT_OBJECT_0) return 3;
  detail::set_sync_section_hook_for_testing(&end_with_owner_half_written);
  if (how == "releasing")
    ReleaseMutex(h);
  else
    WaitForSingleObject(h, 10'000);
  return 4;
}

TEST(NamedObjectDamage, AMutexWhoseHolderEndedWithItsOwnerHalfWrittenIsAbandoned) {
  // The next wait, in this process (which holds the mutex open meanwhile) or in a new
  // one, answers WAIT_ABANDONED; the mutex works on from there.
  int serial = 0;
  for (const char* how : {"taking", "releasing"}) {
    for (const bool here : {true, false}) {
      SCOPED_TRACE(std::string(how) + (here ? ", next wait in this process" : ", next wait in a new process"));
      const std::string name = "half-owner-" + std::to_string(serial++);
      HANDLE h = create_object("mutex", name);
      ASSERT_NE(h, nullptr);
      auto dying = child_process::start("half_owner_ends", {name, how});
      EXPECT_EQ(dying.read_line(std::chrono::seconds(60)).value_or("<no answer>"), "ending");
      EXPECT_EQ(dying.wait_for(std::chrono::seconds(60)), 7);
      const auto other_process = [&](const std::string& expected_wait) {
        auto user = child_process::start("damaged_object_user", {"mutex", name});
        EXPECT_EQ(user.read_line(std::chrono::seconds(60)).value_or("<no answer>"), expected_wait);
        EXPECT_EQ(user.read_line(std::chrono::seconds(60)).value_or("<no answer>"), "1 0");
        EXPECT_EQ(user.wait_for(std::chrono::seconds(60)), 0);
      };
      if (here) {
        SetLastError(0);
        const DWORD waited = WaitForSingleObject(h, 10'000);
        EXPECT_EQ(waited, WAIT_ABANDONED) << GetLastError();
        if (waited == WAIT_ABANDONED) {
          EXPECT_TRUE(ReleaseMutex(h));
        }
        other_process("0 0");
      } else {
        other_process(std::to_string(WAIT_ABANDONED) + " 0");
        EXPECT_EQ(WaitForSingleObject(h, 10'000), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(h));
      }
      CloseHandle(h);
    }
  }
}

// Opens the object argv[2] of kind argv[1] and holds the record's lock (as a call holds
// it for a few stores): the write lock on the record file's byte 1, through a
// description of its own; says "holding", lets go when told.
KVN_TEST_CHILD(record_lock_holder) {
  if (argc < 3) return 1;
  HANDLE h = create_object(argv[1], argv[2]);
  const int fd = ::open(record_path(argv[2]).c_str(), O_RDWR | O_CLOEXEC);
  if (h == nullptr || fd < 0) return 2;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 1;
  lock.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) return 4;
  kvn::testing::child_say("holding");
  kvn::testing::child_hear();
  ::close(fd);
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
