// A named event, mutex or semaphore whose shared record holds words no call writes,
// or whose mutex owner ended: the state is changed by atomic operations on its words
// alone, with no lock, so a garbled wake-up word (a sleeper's mark or entry) costs no
// call, a word out of its range
// is taken for what it means, an owner word naming no live thread is an abandoned
// mutex, a process that holds the record file's byte 1 holds up nothing, a forked
// child neither owns nor releases its parent's mutex, a waiter out of descriptors
// takes no live owner's mutex, and a record of the earlier layout is refused while
// held and made anew once free.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <semaphore>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/sync/detail/sync_state.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "platform/sync/semaphore.h"
#include "platform/sync/wait.h"
#include "platform/threads/thread.h"
#include "platform/tests/named_record_support.h"
#include "testing/child_process.h"
#include "testing/other_users.h"
#include "testing/stopped_holder.h"

namespace kvn::platform {
namespace {

using kvn::testing::child_process;

using test_support::kMagic;
using test_support::kOldLockWord;
using test_support::kOwnerWord;
using test_support::kPayload;
constexpr uid_t kOtherAccount = 65534;

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Creates (kind "event", "manual-event", "mutex" or "semaphore") the object `name`;
// null on failure.
HANDLE create_object(const std::string& kind, const std::string& name) {
  const std::wstring w = wide(name);
  if (kind == "event") return CreateEventW(nullptr, FALSE, FALSE, w.c_str());
  if (kind == "manual-event") return CreateEventW(nullptr, TRUE, FALSE, w.c_str());
  if (kind == "mutex") return CreateMutexW(nullptr, FALSE, w.c_str());
  return CreateSemaphoreW(nullptr, 0, 4, w.c_str());
}

// The call that changes the object without waiting: SetEvent, ReleaseMutex or
// ReleaseSemaphore.
BOOL change_object(const std::string& kind, HANDLE h) {
  if (kind == "event" || kind == "manual-event") return SetEvent(h);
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

void overwrite64(const std::string& path, std::size_t offset, std::uint64_t value) {
  overwrite(path, offset, static_cast<std::uint32_t>(value));
  overwrite(path, offset + 4, static_cast<std::uint32_t>(value >> 32));
}

// Where a named object's sleepers mark themselves: the words of bits, and the entries of
// the sleeper table after the state.
constexpr std::size_t kMarks = kPayload + offsetof(detail::sync_state, asleep);
constexpr std::size_t kEntries = kPayload + sizeof(detail::sync_state);

// The word a sleeper's entry holds for thread `tid` (its id and start time, read from
// /proc/<tid>/stat as the layer reads it); 0 when it can't be read.
std::uint64_t thread_word(pid_t tid) {
  std::ifstream stat("/proc/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(close_paren + 2));
  std::string field;
  // Fields 3 to 22: the start time is the 20th after the name.
  for (int index = 3; index <= 22 && fields >> field; ++index)
    if (index == 22) return detail::mutex_owner_word::make(static_cast<std::uint32_t>(tid), std::stoull(field));
  return 0;
}

// Marks entry 0 of the record's sleeper table as held by the thread of `word`.
void mark_entry_zero(const std::string& path, std::uint64_t word) {
  overwrite64(path, kEntries, word);
  overwrite64(path, kMarks, 1);
}

// Opens the object argv[2] of kind argv[1] and says "<wait> <error>" for a wait of
// 300 ms on it, then "<result> <error>" for change_object. With argv[3], first writes
// that thread id ("self": its own) where the earlier layout kept the lock word; with
// argv[4] "entry" too, marks instead entry 0 of the sleeper table as held by that
// thread (its id and start time).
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
    const pid_t tid = word == "self" ? ::gettid() : static_cast<pid_t>(std::stol(word));
    if (argc > 4 && std::string(argv[4]) == "entry")
      mark_entry_zero(record_path(argv[2]), thread_word(tid));
    else
      overwrite(record_path(argv[2]), kOldLockWord, static_cast<std::uint32_t>(tid));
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

TEST(NamedObjectDamage, GarbledWakeWordsCostNoCall) {
  // Written by the test (the record's account) before the user runs. kCallingThread:
  // the user writes its own thread where the old lock word was, or (entry rows) marks
  // an entry as held by itself; kRootThread: the user runs as another account in a
  // machine folder of its own and names this (root) process's thread so.
  constexpr std::uint32_t kCallingThread = 3, kRootThread = 4;
  struct Case {
    const char* what;
    // The words written: (offset, value) pairs of 64 bits.
    std::vector<std::pair<std::size_t, std::uint64_t>> words;
    // kCallingThread or kRootThread: the user writes (old lock word or entry).
    std::uint32_t user_writes = 0;
    bool entry = false;
  };
  std::string no_other_account;
  if (geteuid() != 0)
    no_other_account = "needs root to act as a second account";
  else if (::chmod(machine::current().root().c_str(), 0711) != 0)
    no_other_account = "can't open the machine folder to other users";
  else if (const std::string closed = kvn::testing::folder_above_closed_to_others(machine::current().root());
           !closed.empty())
    no_other_account = closed + " can't be passed by other users";
  const std::uint64_t pid_one = thread_word(1);
  ASSERT_NE(pid_one, 0u);
  std::vector<std::pair<std::size_t, std::uint64_t>> random_entries = {
      {kMarks, 0xffffffffffffffffULL}, {kMarks + 8, 0x5a5a5a5a5a5a5a5aULL}, {kMarks + 16, 0x8000000000000001ULL}};
  std::mt19937_64 random(20261216);
  for (std::size_t i = 0; i < detail::sleeper_entries; ++i) random_entries.push_back({kEntries + 8 * i, random()});
  const Case cases[] = {
      {"the change counter garbled", {{kPayload + offsetof(detail::sync_state, change), 0x5a5a5a5a}}},
      {"the spare word garbled", {{kPayload + offsetof(detail::sync_state, spare), 0x5a5a5a5a}}},
      {"the marks garbled, every entry free", {{kMarks, 0x5a5a5a5a5a5a5a5aULL}, {kMarks + 16, ~0ULL}}},
      {"the marks and every entry garbled", random_entries},
      {"an entry marked as pid 1's", {{kEntries, pid_one}, {kMarks, 1}}},
      {"an entry marked as the calling thread's", {}, kCallingThread, true},
      {"an entry marked as a thread of another account", {}, kRootThread, true},
      {"the old lock word naming pid 1", {{kOldLockWord, 1}}},
      {"the old lock word naming the calling thread", {}, kCallingThread},
      {"the old lock word naming a thread of another account", {}, kRootThread},
  };
  int serial = 0;
  for (const char* kind : {"event", "mutex", "semaphore"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind) + ": " + c.what);
      if (c.user_writes == kRootThread && !no_other_account.empty()) {
        std::printf("skipped: %s (%s)\n", c.what, no_other_account.c_str());
        continue;
      }
      const std::string name = std::string("damaged-") + kind + "-" + std::to_string(serial++);
      HANDLE h = nullptr;
      std::optional<child_process> user;
      std::vector<std::string> user_args = {kind, name};
      if (c.user_writes == kCallingThread) {
        user_args.push_back("self");
        if (c.entry) user_args.push_back("entry");
        user = child_process::start("damaged_object_user", user_args);
      } else if (c.user_writes == kRootThread) {
        const std::string folder = machine::current().root() + "/other-" + name;
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(::chown(folder.c_str(), kOtherAccount, kOtherAccount), 0);
        const child_process::other_user other{kOtherAccount, kOtherAccount, {"KVN_MACHINE=" + folder}};
        user_args.push_back(std::to_string(::gettid()));
        if (c.entry) user_args.push_back("entry");
        user = child_process::start_as(&other, "damaged_object_user", user_args);
      } else {
        h = create_object(kind, name);
        ASSERT_NE(h, nullptr);
        for (const auto& [offset, value] : c.words)
          if (offset == kOldLockWord || offset % 8 != 0)
            overwrite(record_path(name), offset, static_cast<std::uint32_t>(value));
          else
            overwrite64(record_path(name), offset, value);
        user = child_process::start("damaged_object_user", user_args);
      }
      std::vector<std::string> expected = sound_answers();
      // The mutex is free: the wait takes it and the release gives it back.
      if (std::string(kind) == "mutex") expected = {"0 0", "1 0"};
      std::vector<std::string> said;
      for (int i = 0; i < 2; ++i) said.push_back(user->read_line(std::chrono::seconds(60)).value_or("<no answer>"));
      EXPECT_EQ(said, expected);
      EXPECT_EQ(user->wait_for(std::chrono::seconds(60)), 0);
      if (h != nullptr) {
        // This process's calls on what the user left answer too: the user's change is
        // taken, and changed again. By a wait that would sleep: the event's SetEvent
        // that found a marked entry naming a live thread (pid 1) owes its release to
        // the waits marked as sleepers, and this one is, before it sleeps.
        EXPECT_EQ(WaitForSingleObject(h, 60'000), WAIT_OBJECT_0);
        EXPECT_TRUE(change_object(kind, h));
        CloseHandle(h);
      }
    }
  }
}

TEST(NamedObjectDamage, WordsNoCallWritesAreTakenForWhatTheyMean) {
  // Written by another process of the account: an event's flag above 1 is set, and
  // its grants are owed to its waits (the last to leave sets the event instead); a
  // manual-reset event's flag word is set by its low bit alone, the bits above counting
  // its SetEvents (to their last value, from which a SetEvent turns back to 0); a
  // mutex's owner word naming no live thread is a gone owner (the next wait answers
  // WAIT_ABANDONED and owns it); a count with the owner word free is a free mutex; a
  // semaphore's count out of [0, maximum] is clamped. What the calls write back is
  // sound, so a second process finds a plain object. A semaphore's maximum below 1
  // tells nothing of what it was: every call answers ERROR_INVALID_HANDLE.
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
      {"an auto-reset event's grants", "event", offsetof(detail::sync_state, grants), 5, {"0 0", "1 0"},
       {"0 0", "1 0"}},
      {"a manual-reset event's flag word counting SetEvents, its flag clear", "manual-event",
       offsetof(detail::sync_state, signalled), 6, {timed_out, "1 0"}, {"0 0", "1 0"}},
      {"a manual-reset event's flag word at its last count, its flag set", "manual-event",
       offsetof(detail::sync_state, signalled), 0xffffffff, {"0 0", "1 0"}, {"0 0", "1 0"}},
      {"a mutex's owner word naming no live thread", "mutex", offsetof(detail::sync_state, owner), 0x3ffffff0,
       {abandoned, "1 0"}, {"0 0", "1 0"}},
      {"a mutex's owner word naming thread 0", "mutex", offsetof(detail::sync_state, owner) + 4, 7,
       {abandoned, "1 0"}, {"0 0", "1 0"}},
      {"a mutex's count with the owner word free", "mutex", offsetof(detail::sync_state, recursion), 3,
       {"0 0", "1 0"}, {"0 0", "1 0"}},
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

// Opens the mutex argv[1] and ends (_exit(7)) owning it: argv[2] "taken", right after
// its wait took it; "released once of two", after two waits and one release.
KVN_TEST_CHILD(owner_ends) {
  if (argc < 3) return 1;
  const std::string how = argv[2];
  HANDLE h = create_object("mutex", argv[1]);
  if (h == nullptr) return 2;
  if (WaitForSingleObject(h, 10'000) != WAIT_OBJECT_0) return 3;
  if (how != "taken" && (WaitForSingleObject(h, 10'000) != WAIT_OBJECT_0 || !ReleaseMutex(h))) return 4;
  kvn::testing::child_say("ending");
  ::_exit(7);
}

TEST(NamedObjectDamage, AProcessThatEndsOwningTheMutexLeavesItAbandoned) {
  // The next wait, in this process (which holds the mutex open meanwhile) or in a new
  // one, answers WAIT_ABANDONED, once; the mutex works on from there.
  int serial = 0;
  for (const char* how : {"taken", "released once of two"}) {
    for (const bool here : {true, false}) {
      SCOPED_TRACE(std::string(how) + (here ? ", next wait in this process" : ", next wait in a new process"));
      const std::string name = "ended-owner-" + std::to_string(serial++);
      HANDLE h = create_object("mutex", name);
      ASSERT_NE(h, nullptr);
      auto dying = child_process::start("owner_ends", {name, how});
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
          // One acquisition: released once, the mutex is free.
          EXPECT_TRUE(ReleaseMutex(h));
          EXPECT_FALSE(ReleaseMutex(h));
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

// Opens the object argv[2] of kind argv[1] and holds its record file's byte 1 as the
// earlier layout's calls took the record's lock (testing/stopped_holder.h); says
// "holding" (the test stops it then), ends when told.
KVN_TEST_CHILD(record_lock_holder) {
  if (argc < 3) return 1;
  HANDLE h = create_object(argv[1], argv[2]);
  if (h == nullptr) return 2;
  const int held = kvn::testing::hold_byte_one_until_told(record_path(argv[2]));
  CloseHandle(h);
  return held;
}

TEST(NamedObjectDamage, AStoppedHolderOfTheRecordsByteHoldsUpNothing) {
  // Another process's user answers as it would with no holder: the event's and the
  // semaphore's wait of 300 ms times out and the change works; the free mutex is taken
  // and released.
  for (const char* kind : {"event", "mutex", "semaphore"}) {
    SCOPED_TRACE(kind);
    const std::string name = std::string("held-") + kind;
    HANDLE h = create_object(kind, name);
    ASSERT_NE(h, nullptr);
    {
      const kvn::testing::stopped_holder holder(child_process::start("record_lock_holder", {kind, name}));
      ASSERT_EQ(holder.said(), "holding");
      auto user = child_process::start("damaged_object_user", {kind, name});
      std::vector<std::string> said;
      for (int i = 0; i < 2; ++i) said.push_back(user.read_line(std::chrono::seconds(60)).value_or("<no answer>"));
      const std::vector<std::string> expected =
          std::string(kind) == "mutex" ? std::vector<std::string>{"0 0", "1 0"} : sound_answers();
      EXPECT_EQ(said, expected);
      EXPECT_EQ(user.wait_for(std::chrono::seconds(60)), 0);
    }
    CloseHandle(h);
  }
}

// ---- A forked child of an owner -------------------------------------------------------

// Opens the mutex argv[1] owned (by a create with an initial owner and a wait) on a
// thread of its own, which forks. The forked child's one thread checks that it does
// not own the mutex (a wait of 0 times out: the owner lives), that its release answers
// ERROR_NOT_OWNER and that its thread id is its own, and ends the thread, so that its
// copy of the thread's owned mutexes is given back; it ends 0, or with a bit per
// failed check. Says "child <status>", then, when told, releases the mutex twice
// and a third time, and says "released <results>".
KVN_TEST_CHILD(forking_owner) {
  if (argc < 2) return 1;
  const std::wstring name = wide(argv[1]);
  HANDLE h = nullptr;
  int status = -1;
  std::thread owner([&] {
    h = CreateMutexW(nullptr, TRUE, name.c_str());
    if (h == nullptr || WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return;
    const pid_t child = ::fork();
    if (child == 0) {
      int failed = 0;
      if (WaitForSingleObject(h, 0) != WAIT_TIMEOUT) failed |= 1;
      if (ReleaseMutex(h) || GetLastError() != ERROR_NOT_OWNER) failed |= 2;
      if (GetCurrentThreadId() != static_cast<DWORD>(::gettid())) failed |= 4;
      if (failed != 0) ::_exit(failed);
      // The thread ends (giving back its copy of the owned mutexes); another thread
      // ends the process once it has.
      const pthread_t self = ::pthread_self();
      std::thread([self] {
        ::pthread_join(self, nullptr);
        ::_exit(0);
      }).detach();
      ::pthread_exit(nullptr);
    }
    if (child > 0 && ::waitpid(child, &status, 0) != child) status = -2;
    kvn::testing::child_say("child " + std::to_string(status));
    kvn::testing::child_hear();
    std::string released = "released";
    for (int i = 0; i < 3; ++i) released += " " + std::to_string(ReleaseMutex(h));
    kvn::testing::child_say(released);
  });
  owner.join();
  if (h != nullptr) CloseHandle(h);
  return 0;
}

TEST(NamedObjectDamage, AForkedChildOfAnOwnerNeitherOwnsNorReleasesTheMutex) {
  const std::string name = "forked-owner";
  auto owner = child_process::start("forking_owner", {name});
  EXPECT_EQ(owner.read_line(std::chrono::seconds(60)).value_or("<no answer>"), "child 0")
      << "1: the child took it; 2: the child released it; 4: the child's thread id";
  // Still the forking thread's: another process's wait times out, and the forking
  // thread's two acquisitions are released.
  const auto user_says = [&](const std::vector<std::string>& expected) {
    auto user = child_process::start("damaged_object_user", {"mutex", name});
    std::vector<std::string> said;
    for (int i = 0; i < 2; ++i) said.push_back(user.read_line(std::chrono::seconds(60)).value_or("<no answer>"));
    EXPECT_EQ(said, expected);
    EXPECT_EQ(user.wait_for(std::chrono::seconds(60)), 0);
  };
  user_says({std::to_string(WAIT_TIMEOUT) + " 0", "0 " + std::to_string(ERROR_NOT_OWNER)});
  owner.write_line("go");
  EXPECT_EQ(owner.read_line(std::chrono::seconds(60)).value_or("<no answer>"), "released 1 1 0");
  EXPECT_EQ(owner.wait_for(std::chrono::seconds(60)), 0);
  user_says({"0 0", "1 0"});
}

// ---- A waiter out of descriptors ------------------------------------------------------

// Opens the mutex argv[1] (another process owns it), takes and gives back the unnamed
// mutex so that this thread's own word is known, then uses up its descriptors: says
// "<wait>" for a wait of 300 ms on the owned mutex (its look can't read /proc), then
// "<wait> <error>" for a first wait of a new thread (it can't read its own start
// time), then, with descriptors again, "<wait>" for a wait of 300 ms.
KVN_TEST_CHILD(descriptorless_waiter) {
  if (argc < 2) return 1;
  HANDLE h = create_object("mutex", argv[1]);
  HANDLE own = CreateMutexW(nullptr, FALSE, nullptr);
  if (h == nullptr || own == nullptr || WaitForSingleObject(own, 0) != WAIT_OBJECT_0 || !ReleaseMutex(own)) return 2;
  // A wait with descriptors first: what the sanitizers check on a first call (which
  // may take a descriptor) is checked.
  if (WaitForSingleObject(h, 20) != WAIT_TIMEOUT) return 2;
  // The new thread (a plain one: the sanitizers check a std::thread's state on its
  // way out) is started first, for the same reason; its first wait on a mutex comes
  // once the descriptors are used up.
  struct first_wait_of_a_thread {
    HANDLE h;
    std::binary_semaphore go{0};
    DWORD result = 0, error = 0;
    static void* run(void* self_pointer) {
      auto& self = *static_cast<first_wait_of_a_thread*>(self_pointer);
      self.go.acquire();
      SetLastError(0);
      self.result = WaitForSingleObject(self.h, 0);
      self.error = GetLastError();
      return nullptr;
    }
  } first{h};
  pthread_t first_wait{};
  if (::pthread_create(&first_wait, nullptr, &first_wait_of_a_thread::run, &first) != 0) return 2;
  const auto fail = [&](int code) {
    first.go.release();
    ::pthread_join(first_wait, nullptr);
    return code;
  };
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(3);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(4);
  std::vector<int> taken;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    taken.push_back(fd);
  }
  if (errno != EMFILE) return fail(5);
  const DWORD out_of_descriptors = WaitForSingleObject(h, 300);
  first.go.release();
  ::pthread_join(first_wait, nullptr);
  for (const int fd : taken) ::close(fd);
  const DWORD again = WaitForSingleObject(h, 300);
  kvn::testing::child_say(std::to_string(out_of_descriptors));
  kvn::testing::child_say(std::to_string(first.result) + " " + std::to_string(first.error));
  kvn::testing::child_say(std::to_string(again));
  CloseHandle(own);
  CloseHandle(h);
  return 0;
}

TEST(NamedObjectDamage, AWaiterOutOfDescriptorsTakesNoLiveOwnersMutex) {
  HANDLE h = CreateMutexW(nullptr, TRUE, L"descriptorless");
  ASSERT_NE(h, nullptr);
  auto waiter = child_process::start("descriptorless_waiter", {"descriptorless"});
  const auto line = [&] { return waiter.read_line(std::chrono::seconds(60)).value_or("<no answer>"); };
  EXPECT_EQ(line(), std::to_string(WAIT_TIMEOUT));
  EXPECT_EQ(line(), std::to_string(WAIT_FAILED) + " " + std::to_string(ERROR_TOO_MANY_OPEN_FILES));
  EXPECT_EQ(line(), std::to_string(WAIT_TIMEOUT));
  EXPECT_EQ(waiter.wait_for(std::chrono::seconds(60)), 0);
  // Never taken: this thread releases it.
  EXPECT_TRUE(ReleaseMutex(h));
  CloseHandle(h);
}

// ---- A record of the earlier layout ---------------------------------------------------

// Makes the object argv[2] of kind argv[1] and writes an earlier layout's magic (argv[3],
// a number) into its record, as a process of that build holds it; says "holding" and
// waits to be killed.
KVN_TEST_CHILD(earlier_layout_holder) {
  if (argc < 4) return 1;
  HANDLE h = create_object(argv[1], argv[2]);
  if (h == nullptr) return 2;
  overwrite(record_path(argv[2]), kMagic, static_cast<std::uint32_t>(std::stoul(argv[3])));
  kvn::testing::child_say("holding");
  kvn::testing::child_hear();
  return 0;
}

TEST(NamedObjectDamage, ARecordOfTheEarlierLayoutIsRefusedWhileHeldAndMadeAnewOnceFree) {
  // While an earlier build's process holds the record, opening it answers
  // ERROR_INVALID_HANDLE (its calls would change the words in ways this build's don't
  // expect: "KNO2" under a byte lock, "KNO3" with a count of sleepers and no sleeper
  // table, "KNO4" with no grants, "KNO5" with a manual-reset event's flag word 1 or 0
  // and its count of SetEvents elsewhere); once it was killed, leaving the file with no
  // holder, the next create starts the object anew.
  struct Case {
    const char* kind;
    const char* layout;
    std::uint32_t magic;
  };
  std::vector<Case> cases;
  for (const char* kind : {"event", "mutex", "semaphore"})
    for (const auto& [layout, magic] :
         {std::pair{"KNO2", 0x4B4E4F32u}, std::pair{"KNO3", 0x4B4E4F33u}, std::pair{"KNO4", 0x4B4E4F34u},
          std::pair{"KNO5", 0x4B4E4F35u}})
      cases.push_back({kind, layout, magic});
  int serial = 0;
  for (const auto& [kind, layout, magic] : cases) {
    SCOPED_TRACE(std::string(kind) + " of " + layout);
    const std::string name = std::string("earlier-") + kind + "-" + std::to_string(serial++);
    auto holder = child_process::start("earlier_layout_holder", {kind, name, std::to_string(magic)});
    ASSERT_EQ(holder.read_line(std::chrono::seconds(60)).value_or("<no answer>"), "holding");
    SetLastError(0);
    EXPECT_EQ(create_object(kind, name), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    holder.kill(SIGKILL);
    EXPECT_EQ(holder.wait_for(std::chrono::seconds(60)), 128 + SIGKILL);
    HANDLE anew = create_object(kind, name);
    ASSERT_NE(anew, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // A sound new object: the event and the semaphore (count 0) time out, the mutex is
    // free.
    EXPECT_EQ(WaitForSingleObject(anew, 0), std::string(kind) == "mutex" ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    CloseHandle(anew);
  }
}

}  // namespace
}  // namespace kvn::platform
