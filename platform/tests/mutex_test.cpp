#include "platform/sync/mutex.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/base/errors.h"
#include "platform/sync/event.h"
#include "platform/sync/semaphore.h"
#include "platform/threads/thread.h"
#include "platform/sync/wait.h"
#include "testing/child_process.h"

namespace {

TEST(Mutex, RecursiveOwnershipAndReleaseByNonOwner) {
  HANDLE mutex = CreateMutexW(nullptr, TRUE, nullptr);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // owner re-enters
  std::thread([&] {
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  }).join();
  EXPECT_TRUE(ReleaseMutex(mutex));
  std::thread([&] { EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT); }).join();  // still held once
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  std::thread([&] {
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
  }).join();
  CloseHandle(mutex);
}

TEST(Mutex, OwnerThreadEndingAbandonsTheMutex) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  std::thread([&] { EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); }).join();
  HANDLE handles[] = {CreateEventW(nullptr, TRUE, FALSE, nullptr), mutex};
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 5000), WAIT_ABANDONED_0 + 1);
  // The waiter owns it now, and the abandonment is reported once.
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(handles[0]);
  CloseHandle(mutex);
}

TEST(Mutex, BlockedWaiterIsReleasedWhenTheOwnerThreadEnds) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE owned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE finish = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread owner([&] {
    WaitForSingleObject(mutex, INFINITE);
    SetEvent(owned);
    WaitForSingleObject(finish, INFINITE);
  });
  WaitForSingleObject(owned, INFINITE);
  std::atomic<DWORD> result{0xDEAD};
  std::thread waiter([&] {
    result = WaitForSingleObject(mutex, INFINITE);
    if (result == WAIT_ABANDONED) ReleaseMutex(mutex);
  });
  SetEvent(finish);
  owner.join();
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_ABANDONED);
  for (HANDLE h : {mutex, owned, finish}) CloseHandle(h);
}

TEST(Mutex, NamesOfAnotherKindAreRefused) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"kvn-kind-clash");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, L"kvn-kind-clash"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, L"kvn-kind-clash"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, L"kvn-absent"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  CloseHandle(event);
}

KVN_TEST_CHILD(own_named_mutex) {
  HANDLE mutex = CreateMutexW(nullptr, TRUE, L"Global\\kvn-killed-owner");
  if (!mutex) return 10;
  kvn::testing::child_say(GetLastError() == ERROR_ALREADY_EXISTS ? "existed" : "created");
  if (GetLastError() == ERROR_ALREADY_EXISTS && WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return 11;
  kvn::testing::child_say("owned");
  kvn::testing::child_hear();  // killed while waiting here
  return 0;
}

TEST(NamedMutex, OwnerKilledBySigkillAbandonsItAndTheNameIsFreedAfterwards) {
  auto child = kvn::testing::child_process::start("own_named_mutex");
  ASSERT_EQ(child.read_line(), "created");
  ASSERT_EQ(child.read_line(), "owned");

  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Global\\kvn-killed-owner");
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);

  std::atomic<DWORD> result{0xDEAD};
  std::thread waiter([&] {
    result = WaitForSingleObject(mutex, 30000);
    if (result == WAIT_ABANDONED) ReleaseMutex(mutex);
  });
  child.kill(SIGKILL);
  EXPECT_EQ(child.wait(), 128 + SIGKILL);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_ABANDONED);

  // While this process holds a handle the object lives on; once the last holder
  // is gone the name is free and a create makes a new object.
  CloseHandle(mutex);
  HANDLE fresh = CreateMutexW(nullptr, TRUE, L"Global\\kvn-killed-owner");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(ReleaseMutex(fresh));
  CloseHandle(fresh);
}

TEST(NamedMutex, KilledSoleHolderLeavesTheNameFree) {
  auto child = kvn::testing::child_process::start("own_named_mutex");
  ASSERT_EQ(child.read_line(), "created");
  ASSERT_EQ(child.read_line(), "owned");
  child.kill(SIGKILL);
  child.wait();
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Global\\kvn-killed-owner");
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // new, not abandoned
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

// Makes the named mutex argv[1] owned and closes its only handle without a release; says
// "closed" and keeps the owning thread until told "end", then says "ended" (the thread
// gone) and waits to be told again.
KVN_TEST_CHILD(own_and_close_named_mutex) {
  const std::wstring name(argv[1], argv[1] + std::strlen(argv[1]));
  std::thread owner([&] {
    // Owned at its make, or, when another process has it already, by a wait.
    HANDLE mutex = CreateMutexW(nullptr, TRUE, name.c_str());
    if (!mutex) std::_Exit(3);
    if (GetLastError() == ERROR_ALREADY_EXISTS && WaitForSingleObject(mutex, 0) != WAIT_OBJECT_0) std::_Exit(4);
    if (!CloseHandle(mutex)) std::_Exit(5);
    kvn::testing::child_say("closed");
    kvn::testing::child_hear();
  });
  owner.join();
  kvn::testing::child_say("ended");
  kvn::testing::child_hear();
  return 0;
}

// The last CloseHandle of a named mutex destroys it, owned or not: its name is free at
// once (an open answers 2, a create makes a new, unowned mutex), whether the owner
// closed it in this process or in another, and the owner thread's end later touches
// nothing. A handle another process still has keeps it, owned by the thread that owned
// it, and abandoned when that thread ends.
TEST(NamedMutex, TheLastCloseOfAnOwnedMutexFreesItsName) {
  const auto name_is_free = [](const wchar_t* name) {
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE fresh = CreateMutexW(nullptr, FALSE, name);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_OBJECT_0);  // new: neither owned nor abandoned
    EXPECT_TRUE(ReleaseMutex(fresh));
    CloseHandle(fresh);
  };
  {
    SCOPED_TRACE("closed by its owner in this process");
    std::thread owner([&] {
      HANDLE mutex = CreateMutexW(nullptr, TRUE, L"kvn-owned-closed-here");
      ASSERT_NE(mutex, nullptr);
      EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // owned twice
      EXPECT_TRUE(CloseHandle(mutex));
      name_is_free(L"kvn-owned-closed-here");
      // Made again, still owned by nobody: this thread's end abandons nothing.
      HANDLE again = CreateMutexW(nullptr, FALSE, L"kvn-owned-closed-here");
      EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
      CloseHandle(again);
    });
    owner.join();
    name_is_free(L"kvn-owned-closed-here");
  }
  {
    SCOPED_TRACE("closed by its owner in another process");
    auto child = kvn::testing::child_process::start("own_and_close_named_mutex", {"kvn-owned-closed-there"});
    ASSERT_EQ(child.read_line().value_or("nothing said"), "closed");
    name_is_free(L"kvn-owned-closed-there");
    child.write_line("end");
    EXPECT_EQ(child.read_line().value_or("nothing said"), "ended");
    name_is_free(L"kvn-owned-closed-there");
    child.write_line("end");
    EXPECT_EQ(child.wait(), 0);
  }
  {
    SCOPED_TRACE("held by another process meanwhile");
    HANDLE held = CreateMutexW(nullptr, FALSE, L"kvn-owned-held-here");
    ASSERT_NE(held, nullptr);
    auto child = kvn::testing::child_process::start("own_and_close_named_mutex", {"kvn-owned-held-here"});
    // The child's create finds this one's: it owns it, not made anew.
    ASSERT_EQ(child.read_line().value_or("nothing said"), "closed");
    EXPECT_EQ(WaitForSingleObject(held, 0), WAIT_TIMEOUT);
    child.write_line("end");
    EXPECT_EQ(child.read_line().value_or("nothing said"), "ended");
    EXPECT_EQ(WaitForSingleObject(held, 30000), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(held));
    CloseHandle(held);
    child.write_line("end");
    EXPECT_EQ(child.wait(), 0);
    name_is_free(L"kvn-owned-held-here");
  }
}

TEST(Semaphore, CountsMaximumAndPreviousCount) {
  HANDLE semaphore = CreateSemaphoreW(nullptr, 1, 2, nullptr);
  ASSERT_NE(semaphore, nullptr);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
  LONG previous = -1;
  ASSERT_TRUE(ReleaseSemaphore(semaphore, 2, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 1, &previous));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
  CloseHandle(semaphore);

  struct Case {
    LONG initial, maximum;
  };
  for (const Case& c : {Case{-1, 2}, Case{3, 2}, Case{0, 0}}) {
    EXPECT_EQ(CreateSemaphoreW(nullptr, c.initial, c.maximum, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

KVN_TEST_CHILD(release_named_semaphore) {
  HANDLE semaphore = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, L"kvn-semaphore");
  if (!semaphore) return 10;
  LONG previous = -1;
  if (!ReleaseSemaphore(semaphore, 1, &previous)) return 11;
  return previous == 0 ? 0 : 12;
}

TEST(Semaphore, NamedSemaphoreIsSharedWithAnotherProcess) {
  HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 5, L"kvn-semaphore");
  auto child = kvn::testing::child_process::start("release_named_semaphore");
  EXPECT_EQ(WaitForSingleObject(semaphore, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(child.wait(), 0);
  CloseHandle(semaphore);
}

}  // namespace
