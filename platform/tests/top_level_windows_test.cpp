// Top-level windows: shown ones are their thread's active window and the foreground
// window, message-only ones never; a window hangs when its thread stops pumping for
// 5 s (moved by a test clock, never waited); SendMessageCallbackW's answer comes back
// through the sender's queue.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/loader/module.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"
#include "platform/threads/thread.h"
#include "platform/ui/gui_thread_info.h"
#include "platform/ui/messages.h"
#include "platform/ui/window.h"

namespace {

constexpr UINT msg_add = WM_APP + 1;  // returns wParam + lParam

LRESULT procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == msg_add) return static_cast<LRESULT>(wparam) + lparam;
  return DefWindowProcW(window, message, wparam, lparam);
}

constexpr const wchar_t* class_name = L"Kvn.Test.TopLevelWindow";

HWND make(HWND parent, DWORD style = 0) {
  WNDCLASSEXW found{};
  found.cbSize = sizeof(found);
  if (!GetClassInfoExW(GetModuleHandleW(nullptr), class_name, &found)) {
    WNDCLASSEXW c{};
    c.cbSize = sizeof(c);
    c.lpfnWndProc = &procedure;
    c.hInstance = GetModuleHandleW(nullptr);
    c.lpszClassName = class_name;
    RegisterClassExW(&c);
  }
  return CreateWindowExW(0, class_name, L"", style, 0, 0, 100, 100, parent, nullptr, GetModuleHandleW(nullptr),
                         nullptr);
}

HWND active_of(DWORD thread_id) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  EXPECT_TRUE(GetGUIThreadInfo(thread_id, &info));
  EXPECT_EQ(info.hwndFocus, info.hwndActive);
  return info.hwndActive;
}

std::atomic<DWORD> g_tick{1000};
DWORD test_clock() { return g_tick.load(); }

// The test clock for the whole test; the system's again at its end.
struct clock_override {
  clock_override() { kvn::platform::set_message_clock_for_testing(&test_clock); }
  ~clock_override() { kvn::platform::set_message_clock_for_testing(nullptr); }
};

// A thread with a shown top-level window (and a message-only one) that pumps its
// messages, or, with `pump` false, stops looking at its queue until released.
class gui_thread {
 public:
  explicit gui_thread(bool pump) : release_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    std::promise<void> made;
    auto ready = made.get_future();
    thread_ = std::thread([this, pump, &made] {
      window = make(nullptr, WS_VISIBLE | WS_OVERLAPPEDWINDOW);
      message_only = make(HWND_MESSAGE);
      thread_id = GetCurrentThreadId();
      made.set_value();
      if (!pump) WaitForSingleObject(release_, 60000);
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
      DestroyWindow(message_only);
      DestroyWindow(window);
    });
    ready.get();
  }
  ~gui_thread() {
    SetEvent(release_);
    PostThreadMessageW(thread_id, WM_QUIT, 0, 0);
    thread_.join();
    CloseHandle(release_);
  }
  void release() { SetEvent(release_); }

  HWND window = nullptr;
  HWND message_only = nullptr;
  DWORD thread_id = 0;

 private:
  HANDLE release_;
  std::thread thread_;
};

TEST(TopLevelWindows, AShownTopLevelWindowIsActiveAndAMessageOnlyWindowNever) {
  EXPECT_EQ(make(make(HWND_MESSAGE)), nullptr);  // no child windows
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

  const HWND message_only = make(HWND_MESSAGE);
  ASSERT_NE(message_only, nullptr);
  EXPECT_FALSE(ShowWindow(message_only, SW_SHOW));
  EXPECT_FALSE(IsWindowVisible(message_only));
  EXPECT_EQ(active_of(GetCurrentThreadId()), nullptr);

  const HWND hidden = make(nullptr);
  ASSERT_NE(hidden, nullptr);
  EXPECT_FALSE(IsWindowVisible(hidden));
  EXPECT_EQ(active_of(GetCurrentThreadId()), nullptr);
  EXPECT_FALSE(ShowWindow(hidden, SW_SHOW));  // was hidden
  EXPECT_TRUE(IsWindowVisible(hidden));
  EXPECT_EQ(active_of(GetCurrentThreadId()), hidden);
  EXPECT_EQ(GetActiveWindow(), hidden);
  EXPECT_EQ(GetForegroundWindow(), hidden);

  // Shown without activation: visible, the active window stays.
  const HWND quiet = make(nullptr);
  EXPECT_FALSE(ShowWindow(quiet, SW_SHOWNA));
  EXPECT_TRUE(IsWindowVisible(quiet));
  EXPECT_EQ(GetActiveWindow(), hidden);

  // WS_VISIBLE shows and activates at creation.
  const HWND shown = make(nullptr, WS_VISIBLE);
  EXPECT_EQ(GetActiveWindow(), shown);
  EXPECT_TRUE(ShowWindow(shown, SW_HIDE));
  EXPECT_EQ(GetActiveWindow(), nullptr);
  EXPECT_EQ(GetForegroundWindow(), nullptr);
  EXPECT_FALSE(ShowWindow(reinterpret_cast<HWND>(0x7FFF0), SW_SHOW));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);

  // Another thread sees this one's active window; a destroyed one is no longer active.
  ShowWindow(shown, SW_SHOWNORMAL);
  const DWORD self = GetCurrentThreadId();
  HWND seen = nullptr;
  HWND foreground = nullptr;
  std::thread([&] {
    seen = active_of(self);
    foreground = active_of(0);
  }).join();
  EXPECT_EQ(seen, shown);
  EXPECT_EQ(foreground, shown);
  EXPECT_TRUE(DestroyWindow(shown));
  EXPECT_EQ(active_of(self), nullptr);
  for (HWND w : {message_only, hidden, quiet}) DestroyWindow(w);
}

TEST(TopLevelWindows, AWindowHangsWhenItsThreadStopsPumpingForFiveSeconds) {
  clock_override clock;
  gui_thread pumping(true);
  gui_thread stopped(false);
  EXPECT_EQ(active_of(pumping.thread_id), pumping.window);
  EXPECT_EQ(active_of(stopped.thread_id), stopped.window);
  // The send returns once the pumping thread ran it inside GetMessageW, where it waits.
  EXPECT_EQ(SendMessageW(pumping.window, msg_add, 2, 3), 5);

  g_tick += 4999;
  EXPECT_FALSE(IsHungAppWindow(stopped.window));
  g_tick += 1;
  EXPECT_TRUE(IsHungAppWindow(stopped.window));
  EXPECT_FALSE(IsHungAppWindow(stopped.message_only));  // never a top-level window
  EXPECT_FALSE(IsHungAppWindow(pumping.window));        // waits for input
  g_tick += 60000;
  EXPECT_FALSE(IsHungAppWindow(pumping.window));

  // Pumping again: the thread answers and no longer hangs.
  stopped.release();
  EXPECT_EQ(SendMessageW(stopped.window, msg_add, 1, 1), 2);
  EXPECT_FALSE(IsHungAppWindow(stopped.window));
}

struct callback_seen {
  DWORD thread_id = 0;
  HWND window = nullptr;
  UINT message = 0;
  ULONG_PTR data = 0;
  LRESULT result = 0;
  int calls = 0;
};
thread_local callback_seen* t_seen = nullptr;

void record_callback(HWND window, UINT message, ULONG_PTR data, LRESULT result) {
  t_seen->thread_id = GetCurrentThreadId();
  t_seen->window = window;
  t_seen->message = message;
  t_seen->data = data;
  t_seen->result = result;
  ++t_seen->calls;
}

TEST(TopLevelWindows, SendMessageCallbackAnswersThroughTheSendersQueue) {
  // Start from an empty queue: tests before this one ran on the same thread.
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
  callback_seen seen;
  t_seen = &seen;
  // The own window: procedure and callback at once.
  const HWND own = make(nullptr);
  ASSERT_TRUE(SendMessageCallbackW(own, msg_add, 4, 5, &record_callback, 77));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.result, 9);
  EXPECT_EQ(seen.data, 77u);
  DestroyWindow(own);

  // Another thread's window: the callback waits for this thread to look at its queue.
  seen = {};
  gui_thread other(false);
  ASSERT_TRUE(SendMessageCallbackW(other.window, msg_add, 20, 22, &record_callback, 5));
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(seen.calls, 0);  // not run: the other thread doesn't pump yet
  other.release();
  EXPECT_EQ(SendMessageW(other.window, msg_add, 0, 0), 0);  // it has run the first message by now
  EXPECT_EQ(seen.calls, 0);                                // and the answer waits in this queue
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.thread_id, GetCurrentThreadId());
  EXPECT_EQ(seen.window, other.window);
  EXPECT_EQ(seen.message, msg_add);
  EXPECT_EQ(seen.data, 5u);
  EXPECT_EQ(seen.result, 42);
  EXPECT_FALSE(SendMessageCallbackW(reinterpret_cast<HWND>(0x7FFF0), WM_NULL, 0, 0, &record_callback, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  t_seen = nullptr;
}

}  // namespace
