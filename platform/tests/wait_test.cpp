#include "platform/sync/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "platform/sync/semaphore.h"
#include "platform/threads/thread.h"
#include "platform/processes/waitable_process.h"
#include "testing/child_process.h"

namespace {

struct scoped_handle {
  HANDLE h;
  explicit scoped_handle(HANDLE value) : h(value) {}
  ~scoped_handle() {
    if (h) CloseHandle(h);
  }
  scoped_handle(const scoped_handle&) = delete;
  scoped_handle& operator=(const scoped_handle&) = delete;
};

TEST(Events, AutoResetReleasesOneWaitManualResetStaysSet) {
  scoped_handle automatic(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  scoped_handle manual(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_NE(automatic.h, nullptr);
  ASSERT_NE(manual.h, nullptr);

  EXPECT_EQ(WaitForSingleObject(automatic.h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic.h, 0), WAIT_TIMEOUT);  // the wait reset it

  EXPECT_EQ(WaitForSingleObject(manual.h, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(manual.h));
  EXPECT_EQ(WaitForSingleObject(manual.h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual.h, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(manual.h));
  EXPECT_EQ(WaitForSingleObject(manual.h, 0), WAIT_TIMEOUT);
}

TEST(Events, SetEventWakesABlockedWaiter) {
  scoped_handle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::atomic<DWORD> result{0xDEAD};
  std::thread waiter([&] { result = WaitForSingleObject(event.h, INFINITE); });
  ASSERT_TRUE(SetEvent(event.h));
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
}

// SetEvent skips the wake-up when no wait sleeps on the event: a waiter that is
// just going to sleep must still be released. Two threads hand a turn back and
// forth many times; a lost wake-up shows as a wait that times out.
TEST(Events, ManyHandOversLoseNoWakeUp) {
  scoped_handle ping(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  scoped_handle pong(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  constexpr int rounds = 20000;
  std::atomic<int> lost{0};
  std::thread other([&] {
    for (int i = 0; i < rounds; ++i) {
      if (WaitForSingleObject(ping.h, 10000) != WAIT_OBJECT_0) ++lost;
      SetEvent(pong.h);
    }
  });
  for (int i = 0; i < rounds; ++i) {
    SetEvent(ping.h);
    if (WaitForSingleObject(pong.h, 10000) != WAIT_OBJECT_0) ++lost;
  }
  other.join();
  EXPECT_EQ(lost.load(), 0);
}

TEST(Events, AutoResetEventReleasesExactlyOneOfTwoWaiters) {
  scoped_handle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::atomic<int> released{0};
  auto wait = [&] {
    if (WaitForSingleObject(event.h, 300) == WAIT_OBJECT_0) ++released;
  };
  std::thread a(wait), b(wait);
  SetEvent(event.h);
  a.join();
  b.join();
  EXPECT_EQ(released.load(), 1);
}

TEST(Events, BadHandlesFail) {
  // Far past any handle a test process is given (handles count up from 0x100 in steps of
  // 4): a smaller value may be a live handle of an earlier test of the run.
  const HANDLE bad = reinterpret_cast<HANDLE>(0x7ff12344);
  SetLastError(0);
  EXPECT_FALSE(SetEvent(bad));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(bad, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(CreateEventExW(nullptr, nullptr, 0x100, EVENT_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Each typed call takes handles of its own kind only: a handle of any other kind
// gives ERROR_INVALID_HANDLE.
TEST(Events, TypedCallsTakeHandlesOfTheirOwnKindOnly) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE mutex = CreateMutexW(nullptr, TRUE, nullptr);  // owned: one ReleaseMutex succeeds
  HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 10, nullptr);
  HANDLE thread = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  struct typed_call {
    const char* name;
    HANDLE own;
    bool (*run)(HANDLE);
  };
  const typed_call calls[] = {
      {"SetEvent", event, [](HANDLE h) { return SetEvent(h) != FALSE; }},
      {"ResetEvent", event, [](HANDLE h) { return ResetEvent(h) != FALSE; }},
      {"ReleaseMutex", mutex, [](HANDLE h) { return ReleaseMutex(h) != FALSE; }},
      {"ReleaseSemaphore", semaphore, [](HANDLE h) { return ReleaseSemaphore(h, 1, nullptr) != FALSE; }},
      {"GetThreadId", thread, [](HANDLE h) { return GetThreadId(h) == GetCurrentThreadId(); }},
  };
  for (const typed_call& call : calls) {
    for (HANDLE handle : {event, mutex, semaphore, thread}) {
      SetLastError(0);
      const bool succeeded = call.run(handle);
      if (handle == call.own) {
        EXPECT_TRUE(succeeded) << call.name;
      } else {
        EXPECT_FALSE(succeeded) << call.name << " on " << handle;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << call.name << " on " << handle;
      }
    }
  }
  for (HANDLE h : {event, mutex, semaphore, thread}) CloseHandle(h);
}

// A wait of 0 on a signalled unnamed object while another thread takes the object's
// state lock call after call (for a few stores each time): every poll finds it
// signalled, for a time-out that has passed already still looks at the state once.
// The other thread's call answers the same each time: SetEvent on a manual-reset
// event set for good; a wait of 0 on a mutex the polling thread owns; a release of a
// semaphore at its maximum past it (298; the poller takes one and gives it back).
TEST(ZeroWaits, ASignalledUnnamedObjectAnswersSignalledWhileAnotherThreadTakesItsLock) {
  constexpr int kPolls = 200'000;
  struct Row {
    const char* what;
    HANDLE (*make)();
    // The other thread's call: whether it answered as it must.
    bool (*contend)(HANDLE);
    // The poller's step after a wait that succeeded.
    bool (*after_poll)(HANDLE);
    // Made owned by the poller (given back at the end).
    bool owned = false;
  };
  const Row rows[] = {
      {"a manual-reset event under SetEvent", [] { return CreateEventW(nullptr, TRUE, TRUE, nullptr); },
       [](HANDLE h) { return SetEvent(h) != FALSE; }, [](HANDLE) { return true; }},
      {"a mutex the poller owns under another thread's waits",
       [] { return CreateMutexW(nullptr, TRUE, nullptr); },
       [](HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_TIMEOUT; },
       [](HANDLE h) { return ReleaseMutex(h) != FALSE; }, true},
      {"a semaphore at its maximum under releases past it",
       [] { return CreateSemaphoreW(nullptr, 2, 2, nullptr); },
       [](HANDLE h) { return !ReleaseSemaphore(h, 2, nullptr) && GetLastError() == ERROR_TOO_MANY_POSTS; },
       [](HANDLE h) { return ReleaseSemaphore(h, 1, nullptr) != FALSE; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    scoped_handle object(row.make());
    ASSERT_NE(object.h, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<long> contended{0}, contender_wrong{0};
    std::latch contending(1);
    std::thread contender([&] {
      for (bool first = true; !stop.load(std::memory_order_relaxed); first = false) {
        if (!row.contend(object.h)) ++contender_wrong;
        ++contended;
        if (first) contending.count_down();
      }
    });
    contending.wait();
    int timeouts = 0, other = 0, steps_failed = 0;
    for (int i = 0; i < kPolls; ++i) {
      const DWORD waited = WaitForSingleObject(object.h, 0);
      if (waited == WAIT_TIMEOUT)
        ++timeouts;
      else if (waited != WAIT_OBJECT_0)
        ++other;
      else if (!row.after_poll(object.h))
        ++steps_failed;
    }
    stop = true;
    contender.join();
    EXPECT_EQ(timeouts, 0) << "of " << kPolls << " polls, " << contended.load() << " calls of the other thread";
    EXPECT_EQ(other, 0);
    EXPECT_EQ(steps_failed, 0);
    EXPECT_EQ(contender_wrong.load(), 0);
    if (row.owned) {
      EXPECT_TRUE(ReleaseMutex(object.h));
    }
  }
}

DWORD return_after_event(LPVOID parameter) {
  WaitForSingleObject(static_cast<HANDLE>(parameter), INFINITE);
  return 42;
}

TEST(WaitForMultipleObjects, WaitAnyGivesTheLowestSignalledIndexAndThreadEndSignals) {
  scoped_handle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  scoped_handle other(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  DWORD id = 0;
  scoped_handle thread(CreateThread(nullptr, 0, &return_after_event, go.h, 0, &id));
  ASSERT_NE(thread.h, nullptr);
  EXPECT_NE(id, 0u);

  HANDLE handles[] = {other.h, thread.h};
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_TIMEOUT);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread.h, &code));
  EXPECT_EQ(code, STILL_ACTIVE);

  SetEvent(go.h);
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  ASSERT_TRUE(GetExitCodeThread(thread.h, &code));
  EXPECT_EQ(code, 42u);

  // Both signalled: the lower index wins.
  SetEvent(other.h);
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, INFINITE), WAIT_OBJECT_0);
  HANDLE reversed[] = {thread.h, other.h};
  EXPECT_EQ(WaitForMultipleObjects(2, reversed, FALSE, INFINITE), WAIT_OBJECT_0);
}

TEST(WaitForMultipleObjects, ArgumentErrors) {
  scoped_handle event(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  std::vector<HANDLE> many(65, event.h);
  struct Case {
    const char* what;
    DWORD count;
    BOOL wait_all;
    DWORD error;
  };
  const Case cases[] = {
      {"no handles", 0, FALSE, ERROR_INVALID_PARAMETER},
      {"65 handles", 65, FALSE, ERROR_INVALID_PARAMETER},
      {"wait-all", 2, TRUE, ERROR_NOT_SUPPORTED},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, many.data(), c.wait_all, 0), WAIT_FAILED) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  EXPECT_EQ(WaitForMultipleObjects(64, many.data(), FALSE, 0), WAIT_OBJECT_0);
}

TEST(WaitForMultipleObjects, TimeoutElapses) {
  scoped_handle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(event.h, 50), WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST(WaitForMultipleObjects, CloseHandleWakesAWaiterWithInvalidHandle) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE blocker = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<DWORD> result{0xDEAD}, error{0};
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    HANDLE handles[] = {blocker, event};
    waiting = true;
    result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    error = GetLastError();
  });
  while (!waiting) std::this_thread::yield();
  // Closing either before or during the wait must end it.
  ASSERT_TRUE(CloseHandle(event));
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_FAILED);
  EXPECT_EQ(error.load(), ERROR_INVALID_HANDLE);
  CloseHandle(blocker);
}

TEST(WaitForMultipleObjects, PseudoHandlesOfTheCurrentThreadAndProcessAreNotSignalled) {
  HANDLE handles[] = {GetCurrentThread(), GetCurrentProcess()};
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_TIMEOUT);
}

TEST(NamedEvents, CreateOpenAndAlreadyExists) {
  scoped_handle first(CreateEventW(nullptr, TRUE, FALSE, L"Global\\kvn-test-event"));
  ASSERT_NE(first.h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // "Local\" and no prefix name the same object.
  scoped_handle second(CreateEventW(nullptr, FALSE, TRUE, L"Local\\kvn-test-event"));
  ASSERT_NE(second.h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  scoped_handle third(OpenEventW(EVENT_ALL_ACCESS, FALSE, L"kvn-test-event"));
  ASSERT_NE(third.h, nullptr);

  EXPECT_EQ(WaitForSingleObject(third.h, 0), WAIT_TIMEOUT);  // the creator's initial state
  SetEvent(second.h);
  EXPECT_EQ(WaitForSingleObject(first.h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(third.h, 0), WAIT_OBJECT_0);  // manual-reset, as created

  // Names are case-sensitive.
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, L"KVN-TEST-EVENT"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(NamedEvents, NameIsFreeAgainOnceEveryHandleIsClosed) {
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, L"kvn-short-lived");
  ASSERT_NE(event, nullptr);
  CloseHandle(event);
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, L"kvn-short-lived"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  scoped_handle again(CreateEventW(nullptr, TRUE, FALSE, L"kvn-short-lived"));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(again.h, 0), WAIT_TIMEOUT);
}

TEST(NamedEvents, BadNames) {
  struct Case {
    const wchar_t* name;
    DWORD error;
  };
  const Case cases[] = {
      {L"Global\\dir\\name", ERROR_PATH_NOT_FOUND},
      {L"Global\\", ERROR_INVALID_NAME},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, c.name), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

KVN_TEST_CHILD(set_named_event) {
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Global\\kvn-cross-process");
  if (!event) return 10;
  kvn::testing::child_say("opened");
  if (!kvn::testing::child_hear()) return 11;
  return SetEvent(event) ? 0 : 12;
}

TEST(NamedEvents, SetInOneProcessReleasesAWaiterInAnother) {
  scoped_handle event(CreateEventW(nullptr, FALSE, FALSE, L"Global\\kvn-cross-process"));
  auto child = kvn::testing::child_process::start("set_named_event");
  ASSERT_EQ(child.read_line(), "opened");
  std::atomic<DWORD> result{0xDEAD};
  std::thread waiter([&] { result = WaitForSingleObject(event.h, 30000); });
  child.write_line("set");
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
