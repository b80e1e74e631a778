/*
 * Checks the locks, condition variables, one-time initialisation and interlocked operations by
 * what a second thread sees. A hold is tested with a Try call from a short-lived thread that is
 * joined at once, so the outcome doesn't depend on timing. The critical section and the SRW lock
 * then go through the same contention loop, which shows a lost increment as a total that is too
 * low. Each test keeps its lock in its own frame and joins the threads that use it before it
 * returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/sync/sync_condition_variable.h"
#include "platform/sync/sync_critical_section.h"
#include "platform/sync/sync_init_once.h"
#include "platform/sync/sync_srwlock.h"
#include "platform/base/interlocked.h"
#include "platform/threads/thread.h"

namespace {

// Increments a plain counter under `lock`/`unlock` from several threads: a lock
// that lets two threads in loses increments.
template <typename Lock, typename Unlock>
long hammer(Lock lock, Unlock unlock) {
  // Plain on purpose: only the caller's lock orders the accesses. The threads hold references to
  // this local and to both callables, so they are joined before the return.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        lock();
        // Read and write are separate steps: two threads let in together could both see 41 and
        // both store 42, losing one increment.
        long seen = counter;
        counter = seen + 1;
        unlock();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return counter;
}

TEST(CriticalSection, RecursiveOwnedAndExclusive) {
  CRITICAL_SECTION section;
  ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&section, 4000));
  // Two enters by the same thread give a count of 2, so two leaves are needed before another
  // thread can get in.
  EnterCriticalSection(&section);
  EnterCriticalSection(&section);
  EXPECT_EQ(section.RecursionCount, 2);
  // The field holds the owner's thread id widened to a handle's size, not an open handle.
  EXPECT_EQ(section.OwningThread, reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(GetCurrentThreadId())));
  EXPECT_TRUE(kvn::platform::critical_section_held_by_caller(&section));
  // The probe needs another thread, because the owner's own try would succeed as one more
  // recursive entry.
  std::thread([&] {
    EXPECT_FALSE(TryEnterCriticalSection(&section));
    EXPECT_FALSE(kvn::platform::critical_section_held_by_caller(&section));
  }).join();
  LeaveCriticalSection(&section);
  std::thread([&] { EXPECT_FALSE(TryEnterCriticalSection(&section)); }).join();  // still held once
  LeaveCriticalSection(&section);
  // The section is free now; the thread leaves it again so that the loop below starts with it
  // unheld.
  std::thread([&] {
    ASSERT_TRUE(TryEnterCriticalSection(&section));
    LeaveCriticalSection(&section);
  }).join();

  // 4 threads of 20000 rounds each make 80000 when no increment is lost.
  EXPECT_EQ(hammer([&] { EnterCriticalSection(&section); }, [&] { LeaveCriticalSection(&section); }), 80000);
  DeleteCriticalSection(&section);
}

TEST(SrwLock, PointerSizedZeroInitialisedSharedAndExclusive) {
  static_assert(sizeof(SRWLOCK) == sizeof(void*));
  SRWLOCK lock = SRWLOCK_INIT;
  AcquireSRWLockShared(&lock);
  std::thread([&] {
    EXPECT_TRUE(TryAcquireSRWLockShared(&lock));  // readers share
    EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
    // This thread gives back its own shared hold; if it stayed, the exclusive acquire further down
    // would wait forever.
    ReleaseSRWLockShared(&lock);
  }).join();
  ReleaseSRWLockShared(&lock);

  AcquireSRWLockExclusive(&lock);
  std::thread([&] {
    EXPECT_FALSE(TryAcquireSRWLockShared(&lock));
    EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
  }).join();
  ReleaseSRWLockExclusive(&lock);
  // With the last hold gone the word is null again, as SRWLOCK_INIT left it.
  EXPECT_EQ(lock.Ptr, nullptr);

  EXPECT_EQ(hammer([&] { AcquireSRWLockExclusive(&lock); }, [&] { ReleaseSRWLockExclusive(&lock); }), 80000);
}

TEST(SrwLock, WriterWaitingForReadersGetsInOnceTheyLeave) {
  SRWLOCK lock = SRWLOCK_INIT;
  AcquireSRWLockShared(&lock);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    AcquireSRWLockExclusive(&lock);
    written = true;
    ReleaseSRWLockExclusive(&lock);
  });
  // True at any timing: the writer either hasn't reached its acquire yet or is blocked there by
  // the shared hold.
  EXPECT_FALSE(written.load());
  ReleaseSRWLockShared(&lock);
  writer.join();
  EXPECT_TRUE(written.load());
}

TEST(ConditionVariable, WakesASleeperAndTimesOut) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  CONDITION_VARIABLE ready = CONDITION_VARIABLE_INIT;
  bool flag = false;
  std::thread producer([&] {
    EnterCriticalSection(&section);
    // Set under the section that the sleeper holds while it tests the flag, so the change can't
    // fall between that test and the sleep and its wake be missed.
    flag = true;
    LeaveCriticalSection(&section);
    WakeAllConditionVariable(&ready);
  });
  // If the producer ran first, the flag is already set and the loop never sleeps. Otherwise the
  // sleep gives up the section and takes it back before returning, and the loop tests the flag
  // again after each wake.
  EnterCriticalSection(&section);
  while (!flag) ASSERT_TRUE(SleepConditionVariableCS(&ready, &section, INFINITE) || GetLastError() == ERROR_TIMEOUT);
  LeaveCriticalSection(&section);
  producer.join();

  // The producer has been joined, so nobody wakes the variable any more and the 20 ms sleep has to
  // run out.
  SRWLOCK lock = SRWLOCK_INIT;
  AcquireSRWLockShared(&lock);
  EXPECT_FALSE(SleepConditionVariableSRW(&ready, &lock, 20, CONDITION_VARIABLE_LOCKMODE_SHARED));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));  // the shared hold came back
  ReleaseSRWLockShared(&lock);
}

TEST(InitOnce, OneInitialiserOthersWaitAndSeeTheContext) {
  INIT_ONCE once = INIT_ONCE_STATIC_INIT;
  // Static, because the initialiser must capture nothing to convert to a plain callback pointer.
  // The count outlives the test, hence the reset below.
  static std::atomic<int> runs;
  static int value = 0;
  runs = 0;
  auto init = [](PINIT_ONCE, PVOID, PVOID* context) -> BOOL {
    ++runs;
    // Keeps the initialisation under way for a while, so that other threads are likely to arrive
    // in the middle of it and have to wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    *context = &value;
    return TRUE;
  };
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      LPVOID context = nullptr;
      // Counts a thread only if its call succeeded and it got the context, whether it ran the
      // initialiser or waited for it.
      if (InitOnceExecuteOnce(&once, init, nullptr, &context) && context == &value) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(good.load(), 8);

  // Begin/Complete, with a failed first attempt that lets the next caller retry.
  INIT_ONCE manual = INIT_ONCE_STATIC_INIT;
  BOOL pending = FALSE;
  ASSERT_TRUE(InitOnceBeginInitialize(&manual, 0, &pending, nullptr));
  EXPECT_TRUE(pending);
  // A failed completion puts the object back to its starting state, so the next begin is told
  // again that the work is pending.
  ASSERT_TRUE(InitOnceComplete(&manual, INIT_ONCE_INIT_FAILED, nullptr));
  ASSERT_TRUE(InitOnceBeginInitialize(&manual, 0, &pending, nullptr));
  EXPECT_TRUE(pending);
  // 0x1001 has its lowest bit set and is refused. The attempt stays open, so the completion with
  // an aligned address below still succeeds.
  EXPECT_FALSE(InitOnceComplete(&manual, 0, reinterpret_cast<LPVOID>(0x1001)));  // low bits are reserved
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(InitOnceComplete(&manual, 0, &value));
  LPVOID context = nullptr;
  // Check-only never starts an initialisation: it succeeds here because one is complete, and hands
  // out the stored context.
  ASSERT_TRUE(InitOnceBeginInitialize(&manual, INIT_ONCE_CHECK_ONLY, &pending, &context));
  EXPECT_FALSE(pending);
  EXPECT_EQ(context, &value);
}

TEST(Interlocked, ReturnValuesFollowTheWindowsConvention) {
  LONG value = 5;
  // Increment and decrement return the new value, while the exchange family returns the old one.
  // The value goes 5, 6, 5, 9, 12 and, after the one compare that matches, 1.
  EXPECT_EQ(InterlockedIncrement(&value), 6);
  EXPECT_EQ(InterlockedDecrement(&value), 5);
  EXPECT_EQ(InterlockedExchange(&value, 9), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&value, 3), 9);
  EXPECT_EQ(InterlockedCompareExchange(&value, 1, 7), 12);  // no match: unchanged
  EXPECT_EQ(InterlockedCompareExchange(&value, 1, 12), 12);
  EXPECT_EQ(value, 1);
  // Past 32 bits, so a result cut to a LONG would show.
  LONG64 big = 1LL << 40;
  EXPECT_EQ(InterlockedIncrement64(&big), (1LL << 40) + 1);
  int a = 0, b = 0;
  PVOID slot = &a;
  // The new value comes before the comparand: the slot holds &a, which matches, so &b goes in and
  // the old &a comes back.
  EXPECT_EQ(InterlockedCompareExchangePointer(&slot, &b, &a), &a);
  EXPECT_EQ(slot, &b);
}

}  // namespace
