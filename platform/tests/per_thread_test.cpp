// Per-thread state that code running late on a thread still uses: the thread's own
// thread-local destructors, later key destructors, and for the thread that ends the
// process the exit handlers, which run after its thread-local objects are gone.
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
#include "platform/sync/event.h"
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

// The thread's handle while the thread gives back its per-thread objects: not yet
// signalled, so a waiter on the handle finds every such object's end done.
HANDLE g_own_handle = nullptr;
std::atomic<DWORD> handle_at_give_back{0xFFFF};

struct checks_own_handle {
  ~checks_own_handle() { handle_at_give_back = WaitForSingleObject(g_own_handle, 0); }
};

TEST(PerThread, GivenBackBeforeTheThreadsHandleIsSignalled) {
  handle_at_give_back = 0xFFFF;
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        g_own_handle = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
        per_thread<checks_own_handle>::get();
        return 0;
      },
      nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
  EXPECT_EQ(handle_at_give_back.load(), WAIT_TIMEOUT);
  CloseHandle(g_own_handle);
  CloseHandle(thread);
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

// The thread that ends the process (argv[1]: "main returns", or "worker calls exit")
// owns a named and an unnamed mutex, has a message in its queue and a handle to
// itself; its exit handler says what it finds: its handle still unsignalled and its
// exit code STILL_ACTIVE, its message, and per mutex what another thread's zero wait
// answers, then its own release, then that thread's wait, which acquires it.
HANDLE g_exit_mutexes[2] = {};
HANDLE g_exit_thread = nullptr;

void say_what_the_ending_thread_owns() {
  std::string said = "handle " + std::to_string(WaitForSingleObject(g_exit_thread, 0));
  DWORD code = 0;
  GetExitCodeThread(g_exit_thread, &code);
  said += " code " + std::to_string(code);
  MSG msg{};
  said += " message " + std::string(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) && msg.message == WM_APP + 7
                                        ? "kept"
                                        : "gone");
  for (HANDLE mutex : g_exit_mutexes) {
    HANDLE polled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD zero = 0, waited = 0;
    std::thread other([&] {
      zero = WaitForSingleObject(mutex, 0);
      SetEvent(polled);
      waited = WaitForSingleObject(mutex, 60000);
      if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) ReleaseMutex(mutex);
    });
    WaitForSingleObject(polled, 60000);
    const DWORD released = ReleaseMutex(mutex) ? 0 : GetLastError();
    other.join();
    CloseHandle(polled);
    said += " | " + std::to_string(zero) + " " + std::to_string(released) + " " + std::to_string(waited);
  }
  kvn::testing::child_say(said);
}

// Makes what the calling thread owns and registers the exit handler; false on failure.
bool own_state_and_register() {
  g_exit_mutexes[0] = CreateMutexW(nullptr, TRUE, L"ending-thread-owns-this");
  g_exit_mutexes[1] = CreateMutexW(nullptr, TRUE, nullptr);
  g_exit_thread = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, GetCurrentThreadId());
  MSG msg{};
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // makes the thread's queue
  if (g_exit_mutexes[0] == nullptr || g_exit_mutexes[1] == nullptr || g_exit_thread == nullptr ||
      !PostThreadMessageW(GetCurrentThreadId(), WM_APP + 7, 0, 0))
    return false;
  std::atexit(&say_what_the_ending_thread_owns);
  return true;
}

KVN_TEST_CHILD(ending_thread_state_at_exit) {
  const std::string form = argv[1];
  if (form == "main returns") return own_state_and_register() ? 0 : 11;
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE worker = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        if (!own_state_and_register()) std::_Exit(12);
        std::exit(0);
      },
      nullptr, 0, nullptr);
  // The worker's exit ends the process while this thread waits.
  if (worker == nullptr) return 13;
  WaitForSingleObject(never, 60000);
  return 14;
}

// The thread that ends the process keeps what it owns while the exit handlers run, as
// a live thread: another thread's wait on its mutex waits for it and acquires the
// mutex when it releases it, its release succeeds, its message is still queued and
// its handle unsignalled.
TEST(PerThreadAtExit, TheThreadThatEndsTheProcessKeepsWhatItOwnsThroughTheExitHandlers) {
  const std::string each_mutex = " | 258 0 0";
  for (const char* form : {"main returns", "worker calls exit"}) {
    SCOPED_TRACE(form);
    auto child = kvn::testing::child_process::start("ending_thread_state_at_exit", {form});
    EXPECT_EQ(child.read_line(60s), "handle 258 code 259 message kept" + each_mutex + each_mutex);
    EXPECT_EQ(child.wait_for(60s), std::optional<int>(0));
  }
}

}  // namespace
