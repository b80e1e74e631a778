#include "platform/files/file_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/files/detail/lock_census.h"
#include "platform/files/file_object.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "testing/child_process.h"

namespace kvn::platform {
namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr const wchar_t* lock_file = L"C:\\ProgramData\\locked.bin";

HANDLE open_shared() {
  return CreateFileW(lock_file, GENERIC_READ | GENERIC_WRITE, share_all, nullptr, OPEN_ALWAYS, 0, nullptr);
}

OVERLAPPED at(DWORD offset) {
  OVERLAPPED o{};
  o.u.s.Offset = offset;
  return o;
}

// An append through another handle is refused when a lock covers the bytes past
// the end it would write; the lock holder's own appends go through.
TEST(FileLocks, AppendsRespectLocksPastTheEnd) {
  HANDLE owner = CreateFileW(L"C:\\ProgramData\\appended.bin", GENERIC_READ | GENERIC_WRITE, share_all, nullptr,
                             CREATE_ALWAYS, 0, nullptr);
  HANDLE appender = CreateFileW(L"C:\\ProgramData\\appended.bin", FILE_APPEND_DATA, share_all, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(owner, INVALID_HANDLE_VALUE);
  ASSERT_NE(appender, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(appender, "0123", 4, &done, nullptr));
  OVERLAPPED past_end = at(6);
  ASSERT_TRUE(LockFileEx(owner, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 10, 0, &past_end));
  EXPECT_TRUE(WriteFile(appender, "45", 2, &done, nullptr));  // bytes 4 and 5: free
  EXPECT_FALSE(WriteFile(appender, "6", 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
  OVERLAPPED end = at(0xFFFFFFFF);
  end.u.s.OffsetHigh = 0xFFFFFFFF;
  EXPECT_TRUE(WriteFile(owner, "67", 2, &done, &end));
  ASSERT_TRUE(UnlockFileEx(owner, 0, 10, 0, &past_end));
  EXPECT_TRUE(WriteFile(appender, "8", 1, &done, nullptr));
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(owner, &size));
  EXPECT_EQ(size.QuadPart, 9);
  CloseHandle(appender);
  CloseHandle(owner);
}

TEST(FileLocks, SecondHandleOfTheSameProcessIsBlocked) {
  HANDLE first = open_shared();
  HANDLE second = open_shared();
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(first, "0123456789abcdef", 16, &done, nullptr));

  OVERLAPPED range = at(4);
  ASSERT_TRUE(LockFileEx(first, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 4, 0, &range));
  OVERLAPPED overlap = at(6);
  EXPECT_FALSE(LockFileEx(second, LOCKFILE_FAIL_IMMEDIATELY, 0, 10, 0, &overlap));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
  OVERLAPPED beside = at(8);
  EXPECT_TRUE(LockFileEx(second, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 4, 0, &beside));

  // Transfers through another handle respect the locked range; the owner's do not.
  char buffer[4];
  OVERLAPPED inside = at(5);
  EXPECT_FALSE(ReadFile(second, buffer, 2, &done, &inside));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
  inside = at(5);
  EXPECT_FALSE(WriteFile(second, "zz", 2, &done, &inside));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
  inside = at(5);
  EXPECT_TRUE(ReadFile(first, buffer, 2, &done, &inside));

  // Unlocking needs the exact range the handle locked.
  EXPECT_FALSE(UnlockFileEx(first, 0, 2, 0, &range));
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
  EXPECT_FALSE(UnlockFileEx(second, 0, 4, 0, &range));
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
  ASSERT_TRUE(UnlockFileEx(first, 0, 4, 0, &range));
  overlap = at(4);
  EXPECT_TRUE(LockFileEx(second, LOCKFILE_FAIL_IMMEDIATELY, 0, 4, 0, &overlap));

  // Shared locks of two handles coexist; an exclusive one waits for both.
  OVERLAPPED shared = at(0);
  EXPECT_TRUE(LockFileEx(first, LOCKFILE_FAIL_IMMEDIATELY, 0, 6, 0, &shared));
  OVERLAPPED shared_too = at(2);
  EXPECT_TRUE(LockFileEx(second, LOCKFILE_FAIL_IMMEDIATELY, 0, 2, 0, &shared_too));
  OVERLAPPED exclusive = at(0);
  EXPECT_FALSE(LockFileEx(second, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 2, 0, &exclusive));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
  CloseHandle(first);
  CloseHandle(second);
  // Closing the handles released everything.
  HANDLE third = open_shared();
  OVERLAPPED all = at(0);
  EXPECT_TRUE(LockFileEx(third, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 0xFFFFFFFF, 0xFFFFFFFF, &all));
  CloseHandle(third);

  EXPECT_FALSE(LockFileEx(third, 0, 0, 1, 0, &all));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// The machine-wide count of the file's bucket is back to zero.
bool census_empty(HANDLE file) {
  auto object = handle_table::instance().get_as<file_object>(file);
  return object && !detail::locks_possible(object->lock_bucket());
}

// One handle never holds a range twice exclusively: an exclusive lock over any
// range the same handle holds, shared or exclusive, conflicts with it.
TEST(FileLocks, ExclusiveLockConflictsWithTheHandlesOwnRanges) {
  HANDLE file = open_shared();
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  OVERLAPPED exclusive = at(0);
  ASSERT_TRUE(LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 10, 0, &exclusive));
  OVERLAPPED shared = at(20);
  ASSERT_TRUE(LockFileEx(file, LOCKFILE_FAIL_IMMEDIATELY, 0, 10, 0, &shared));
  struct Case {
    const char* what;
    DWORD offset, length;
    bool exclusive;
    bool granted;
  };
  const Case cases[] = {
      {"exclusive, same range as the exclusive one", 0, 10, true, false},
      {"exclusive, inside the exclusive one", 4, 2, true, false},
      {"exclusive, over the end of the exclusive one", 9, 5, true, false},
      {"exclusive, inside the shared one", 25, 1, true, false},
      {"exclusive, over both", 5, 20, true, false},
      {"exclusive, between them", 10, 10, true, true},
      {"shared, over the shared one", 22, 20, false, true},
      {"shared, over the exclusive one", 0, 10, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OVERLAPPED range = at(c.offset);
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (c.exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    SetLastError(0);
    EXPECT_EQ(LockFileEx(file, flags, 0, c.length, 0, &range) != FALSE, c.granted);
    if (!c.granted) {
      EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    } else {
      range = at(c.offset);
      EXPECT_TRUE(UnlockFileEx(file, 0, c.length, 0, &range));
    }
  }
  // Only the ranges that were locked unlock, each once.
  OVERLAPPED part = at(0);
  EXPECT_FALSE(UnlockFileEx(file, 0, 5, 0, &part));
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
  EXPECT_TRUE(UnlockFileEx(file, 0, 10, 0, &exclusive));
  EXPECT_FALSE(UnlockFileEx(file, 0, 10, 0, &exclusive));
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
  EXPECT_TRUE(UnlockFileEx(file, 0, 10, 0, &shared));
  EXPECT_TRUE(census_empty(file));
  CloseHandle(file);
}

// A shared lock over the handle's own exclusive range leaves it exclusive to every
// other handle until the exclusive range itself is unlocked.
TEST(FileLocks, SharedLockOverTheHandlesExclusiveRangeKeepsItExclusive) {
  HANDLE owner = open_shared();
  HANDLE other = open_shared();
  ASSERT_NE(owner, INVALID_HANDLE_VALUE);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(owner, "0123456789abcdefghij", 20, &done, nullptr));
  OVERLAPPED range = at(0);
  ASSERT_TRUE(LockFileEx(owner, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 10, 0, &range));
  OVERLAPPED wider = at(5);
  ASSERT_TRUE(LockFileEx(owner, LOCKFILE_FAIL_IMMEDIATELY, 0, 10, 0, &wider));  // bytes 5 to 14
  ASSERT_TRUE(LockFileEx(owner, LOCKFILE_FAIL_IMMEDIATELY, 0, 10, 0, &range));

  auto other_gets_shared = [&](DWORD offset, DWORD length) {
    OVERLAPPED o = at(offset);
    if (!LockFileEx(other, LOCKFILE_FAIL_IMMEDIATELY, 0, length, 0, &o)) return false;
    o = at(offset);
    EXPECT_TRUE(UnlockFileEx(other, 0, length, 0, &o));
    return true;
  };
  char buffer[4];
  OVERLAPPED inside = at(2);
  EXPECT_FALSE(ReadFile(other, buffer, 2, &done, &inside));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
  EXPECT_FALSE(other_gets_shared(0, 10));
  EXPECT_FALSE(other_gets_shared(8, 1));
  EXPECT_TRUE(other_gets_shared(10, 5));  // only shared there

  // Unlocking [0, 10) releases the exclusive lock first; the shared ones remain.
  ASSERT_TRUE(UnlockFileEx(owner, 0, 10, 0, &range));
  EXPECT_TRUE(other_gets_shared(0, 15));
  OVERLAPPED o = at(0);
  EXPECT_FALSE(LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &o));
  ASSERT_TRUE(UnlockFileEx(owner, 0, 10, 0, &range));
  ASSERT_TRUE(UnlockFileEx(owner, 0, 10, 0, &wider));
  o = at(0);
  EXPECT_TRUE(LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 20, 0, &o));
  EXPECT_TRUE(UnlockFileEx(other, 0, 20, 0, &o));
  EXPECT_TRUE(census_empty(owner));
  CloseHandle(other);
  CloseHandle(owner);
}

KVN_TEST_CHILD(try_shared_lock) {
  HANDLE file = open_shared();
  OVERLAPPED range = at(0);
  if (file == INVALID_HANDLE_VALUE) return 3;
  return LockFileEx(file, LOCKFILE_FAIL_IMMEDIATELY, 0, 10, 0, &range) ? 0 : 1;
}

// Two threads sharing a handle: the second one's exclusive lock over the first
// one's range waits for its unlock, and another process never shares the range.
TEST(FileLocks, ThreadsSharingAHandleTakeARangeInTurn) {
  HANDLE file = open_shared();
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  OVERLAPPED first = at(0);
  ASSERT_TRUE(LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 10, 0, &first));
  std::atomic<int> second_state{0};  // 1: waiting, 2: granted, 3: failed
  std::thread second([&] {
    OVERLAPPED o = at(5);
    second_state = 1;
    second_state = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 10, 0, &o) ? 2 : 3;
  });
  while (second_state == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(second_state.load(), 1);
  auto child = testing::child_process::start("try_shared_lock");
  EXPECT_EQ(child.wait(), 1);
  ASSERT_TRUE(UnlockFileEx(file, 0, 10, 0, &first));
  second.join();
  EXPECT_EQ(second_state.load(), 2);
  auto again = testing::child_process::start("try_shared_lock");
  EXPECT_EQ(again.wait(), 1);  // bytes 5 to 9 are the second thread's
  OVERLAPPED o = at(5);
  EXPECT_TRUE(UnlockFileEx(file, 0, 10, 0, &o));
  EXPECT_TRUE(census_empty(file));
  CloseHandle(file);
}

// Starts a blocking exclusive lock of [offset, offset + length) through `file` on
// another thread, closes `file` once the lock waits, and returns the error that
// ended the wait (ERROR_SUCCESS when the lock was granted).
DWORD error_of_wait_ended_by_close(HANDLE file, DWORD offset, DWORD length) {
  std::atomic<int> state{0};
  DWORD error = 0;
  std::thread waiter([&] {
    OVERLAPPED o = at(offset);
    state = 1;
    const BOOL ok = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, length, 0, &o);
    error = ok ? ERROR_SUCCESS : GetLastError();
    state = 2;
  });
  while (state == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(state.load(), 1) << "the lock did not wait";
  CloseHandle(file);
  waiter.join();
  return error;
}

// A lock waiting for its own handle's range ends when that handle is closed.
TEST(FileLocks, WaitForTheHandlesOwnRangeEndsWhenTheHandleCloses) {
  HANDLE file = open_shared();
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const std::uint32_t bucket = handle_table::instance().get_as<file_object>(file)->lock_bucket();
  OVERLAPPED first = at(0);
  ASSERT_TRUE(LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 10, 0, &first));
  EXPECT_EQ(error_of_wait_ended_by_close(file, 0, 1), ERROR_OPERATION_ABORTED);
  EXPECT_FALSE(detail::locks_possible(bucket));
  HANDLE again = open_shared();
  EXPECT_TRUE(LockFileEx(again, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 10, 0, &first));
  CloseHandle(again);
}

KVN_TEST_CHILD(lock_range) {
  HANDLE file = open_shared();
  OVERLAPPED range = at(100);
  if (file == INVALID_HANDLE_VALUE || !LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 50, 0, &range)) return 1;
  testing::child_say("locked");
  testing::child_hear();
  if (!UnlockFileEx(file, 0, 50, 0, &range)) return 2;
  testing::child_say("unlocked");
  testing::child_hear();
  return 0;
}

TEST(FileLocks, LockInOneProcessBlocksAnother) {
  HANDLE file = open_shared();
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  auto child = testing::child_process::start("lock_range");
  ASSERT_EQ(child.read_line(), "locked");
  // Transfers of this process, which holds no lock yet, see the other's lock.
  char buffer[8] = {};
  DWORD done = 0;
  OVERLAPPED inside = at(110);
  EXPECT_FALSE(WriteFile(file, "locked", 6, &done, &inside));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
  inside = at(110);
  EXPECT_FALSE(ReadFile(file, buffer, 6, &done, &inside));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
  OVERLAPPED range = at(120);
  EXPECT_FALSE(LockFileEx(file, LOCKFILE_FAIL_IMMEDIATELY, 0, 10, 0, &range));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
  OVERLAPPED outside = at(150);
  EXPECT_TRUE(LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 10, 0, &outside));
  child.write_line("unlock");
  ASSERT_EQ(child.read_line(), "unlocked");
  inside = at(110);
  EXPECT_TRUE(WriteFile(file, "free", 4, &done, &inside));
  // A waiting lock is granted once the other process released the range.
  range = at(120);
  EXPECT_TRUE(LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 10, 0, &range));
  child.write_line("end");
  EXPECT_EQ(child.wait(), 0);
  CloseHandle(file);
}

// A lock waiting for another process's range ends when its handle is closed, and
// the other process's range stays its own.
TEST(FileLocks, WaitForAnotherProcessEndsWhenTheHandleCloses) {
  HANDLE file = open_shared();
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  auto child = testing::child_process::start("lock_range");
  ASSERT_EQ(child.read_line(), "locked");
  EXPECT_EQ(error_of_wait_ended_by_close(file, 120, 10), ERROR_OPERATION_ABORTED);
  HANDLE again = open_shared();
  OVERLAPPED range = at(120);
  EXPECT_FALSE(LockFileEx(again, LOCKFILE_FAIL_IMMEDIATELY, 0, 10, 0, &range));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
  CloseHandle(again);
  child.write_line("unlock");
  ASSERT_EQ(child.read_line(), "unlocked");
  child.write_line("end");
  EXPECT_EQ(child.wait(), 0);
}

// A shared lock that waits for another process keeps the handle's own exclusive
// range exclusive while it waits and once it is granted.
TEST(FileLocks, WaitingSharedLockKeepsTheHandlesExclusiveRange) {
  HANDLE file = open_shared();
  HANDLE other = open_shared();
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  OVERLAPPED own = at(0);
  ASSERT_TRUE(LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 10, 0, &own));
  auto child = testing::child_process::start("lock_range");  // holds bytes 100 to 149
  ASSERT_EQ(child.read_line(), "locked");
  std::atomic<int> state{0};
  std::thread waiter([&] {
    OVERLAPPED o = at(0);
    state = 1;
    state = LockFileEx(file, 0, 0, 200, 0, &o) ? 2 : 3;
  });
  while (state == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(state.load(), 1);
  auto other_gets_shared = [&](DWORD offset) {
    OVERLAPPED o = at(offset);
    if (!LockFileEx(other, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &o)) return false;
    o = at(offset);
    return UnlockFileEx(other, 0, 1, 0, &o) != FALSE;
  };
  EXPECT_FALSE(other_gets_shared(5));
  child.write_line("unlock");
  ASSERT_EQ(child.read_line(), "unlocked");
  waiter.join();
  EXPECT_EQ(state.load(), 2);
  EXPECT_FALSE(other_gets_shared(5));
  EXPECT_TRUE(other_gets_shared(120));
  child.write_line("end");
  EXPECT_EQ(child.wait(), 0);
  ASSERT_TRUE(UnlockFileEx(file, 0, 10, 0, &own));
  EXPECT_TRUE(other_gets_shared(5));
  OVERLAPPED all = at(0);
  EXPECT_TRUE(UnlockFileEx(file, 0, 200, 0, &all));
  EXPECT_TRUE(census_empty(file));
  CloseHandle(other);
  CloseHandle(file);
}

KVN_TEST_CHILD(lock_and_die) {
  HANDLE file = open_shared();
  OVERLAPPED range = at(0);
  if (file == INVALID_HANDLE_VALUE || !LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 10, 0, &range)) return 1;
  testing::child_say("locked");
  testing::child_hear();
  return 0;
}

TEST(FileLocks, BlockedLockWakesWhenTheHolderDies) {
  HANDLE file = open_shared();
  auto child = testing::child_process::start("lock_and_die");
  ASSERT_EQ(child.read_line(), "locked");
  OVERLAPPED range = at(5);
  EXPECT_FALSE(LockFileEx(file, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range));
  child.kill(9);
  child.wait();
  EXPECT_TRUE(LockFileEx(file, 0, 0, 1, 0, &range));
  CloseHandle(file);
}

}  // namespace
}  // namespace kvn::platform
