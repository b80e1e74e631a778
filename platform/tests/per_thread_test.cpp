// Per-thread state that code running late on a thread still uses: the thread's own
// thread-local destructors, later key destructors, and for the main thread the exit
// handlers, which run after its thread-local objects are gone.
#include "platform/base/detail/per_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/base/handle_table.h"
#include "platform/security/token.h"
#include "platform/sync/mutex.h"
#include "platform/sync/wait.h"
#include "platform/threads/thread.h"
#include "platform/ui/messages.h"
#include "platform/ui/window.h"
#include "testing/child_process.h"

namespace {

using kvn::platform::detail::per_thread;
using namespace std::chrono_literals;

std::atomic<int> counted_made{0};
std::atomic<int> counted_gone{0};
std::atomic<int> seen_during_thread_end{-1};
std::atomic<bool> ended_before_earlier_locals{false};

struct counted {
  counted() { ++counted_made; }
  ~counted() { ++counted_gone; }
  int value = 0;
};

// Uses the thread's object from its own thread-local destructor.
struct late_user {
  ~late_user() { seen_during_thread_end = per_thread<counted>::get().value; }
};

TEST(PerThread, GivenBackAfterTheThreadsLocalsAndAgainWhenTakenAfterThat) {
  static pthread_key_t late_key;
  seen_during_thread_end = -1;
  // The object's own key exists before the late one.
  std::thread([] { per_thread<counted>::get(); }).join();
  ASSERT_EQ(pthread_key_create(&late_key, [](void* round) {
              per_thread<counted>::get().value = 5;
              // A second round, after the per-thread object was given back in the first.
              if (round == reinterpret_cast<void*>(1)) pthread_setspecific(late_key, reinterpret_cast<void*>(2));
            }),
            0);
  const int made_before = counted_made.load();
  const int gone_before = counted_gone.load();
  std::thread([] {
    thread_local late_user user;
    per_thread<counted>::get().value = 3;
    pthread_setspecific(late_key, reinterpret_cast<void*>(1));
  }).join();
  pthread_key_delete(late_key);
  EXPECT_EQ(seen_during_thread_end.load(), 3);  // the same object, still there
  EXPECT_GE(counted_made.load() - made_before, 2);  // taken again after it was given back
  EXPECT_EQ(counted_made.load() - made_before, counted_gone.load() - gone_before);  // every one given back
}

struct with_end {
  bool ended = false;
  void thread_ends() { ended = true; }
};

// Made before the thread's object, so it ends after the thread's end hook ran.
struct earlier_local {
  ~earlier_local() { ended_before_earlier_locals = per_thread<with_end>::get().ended; }
};

TEST(PerThread, ThreadEndRunsAmongTheThreadsLocalsAndTheObjectStays) {
  ended_before_earlier_locals = false;
  std::thread([] {
    thread_local earlier_local earlier;
    per_thread<with_end>::get();
  }).join();
  EXPECT_TRUE(ended_before_earlier_locals.load());
}

// A program whose main thread left state in the platform when main returned, and
// whose exit handler uses that state again (argv[1]: which state). The handler
// ends the process with a code of its own when a call fails; the build's
// sanitizers end it with another code when the handler touches freed memory.
HANDLE g_mutex = nullptr;

void use_mutex_at_exit() {
  if (WaitForSingleObject(g_mutex, 0) != WAIT_OBJECT_0 || !ReleaseMutex(g_mutex)) std::_Exit(21);
}

void use_token_at_exit() {
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) std::_Exit(22);
  CloseHandle(token);
  if (!RevertToSelf()) std::_Exit(23);
}

void use_queue_at_exit() {
  if (!PostThreadMessageW(GetCurrentThreadId(), WM_APP + 1, 0, 0)) std::_Exit(24);
  MSG msg{};
  if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) || msg.message != WM_APP + 1) std::_Exit(25);
}

KVN_TEST_CHILD(main_thread_state_at_exit) {
  const std::string what = argv[1];
  if (what == "mutex") {
    // The thread owns one mutex and has taken and released another.
    HANDLE held = CreateMutexW(nullptr, TRUE, nullptr);
    g_mutex = CreateMutexW(nullptr, FALSE, nullptr);
    if (held == nullptr || g_mutex == nullptr || WaitForSingleObject(g_mutex, 0) != WAIT_OBJECT_0 ||
        !ReleaseMutex(g_mutex))
      return 11;
    std::atexit(&use_mutex_at_exit);
  } else if (what == "token") {
    if (!ImpersonateSelf(SecurityImpersonation)) return 12;
    std::atexit(&use_token_at_exit);
  } else if (what == "queue") {
    MSG msg{};
    if (!PostThreadMessageW(GetCurrentThreadId(), WM_APP, 0, 0) || !PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
      return 13;
    std::atexit(&use_queue_at_exit);
  } else {
    return 14;
  }
  return 0;
}

TEST(PerThreadAtExit, ExitHandlersUseTheMainThreadsStateAfterItsLocalsAreGone) {
  for (const char* what : {"mutex", "token", "queue"}) {
    SCOPED_TRACE(what);
    auto child = kvn::testing::child_process::start("main_thread_state_at_exit", {what});
    EXPECT_EQ(child.wait_for(60s), std::optional<int>(0));
  }
}

}  // namespace
