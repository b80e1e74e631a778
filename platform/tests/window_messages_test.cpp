/*
 * Exercises window creation, posting, sending, subclassing and destruction, on one thread and
 * between threads. Every window uses test_procedure, which logs each call in g_seen before acting
 * on it; the tests then read the log through seen() to check which messages ran, in what order and
 * on which thread. window_thread supplies a window owned by another thread, whose loop can be held
 * back to keep sends waiting. The log is never cleared, so tests pick out their records by window
 * or by position.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/loader/module.h"
#include "platform/processes/waitable_process.h"
#include "platform/threads/thread.h"
#include "platform/ui/messages.h"
#include "platform/ui/window.h"

namespace {

// Messages the test procedure understands.
constexpr UINT msg_reply = WM_APP + 1;         // returns wParam + lParam
// The window in wParam may belong to the thread that is waiting for this very message, which makes
// the send nested.
constexpr UINT msg_send_back = WM_APP + 2;     // sends msg_reply(20, 1) to the window in wParam, returns that + 1
constexpr UINT msg_destroy_self = WM_APP + 3;  // destroys the window
// lParam carries a handshake pointer, so the handshake must stay alive until the procedure has
// finished with it.
constexpr UINT msg_wait_then_destroy = WM_APP + 4;  // waits for the handshake in lParam, then destroys the window
constexpr UINT msg_throw = WM_APP + 5;              // throws std::runtime_error

// One logged call. lparam is kept as a raw value; a pointer in it may be dead once the call has
// returned.
struct seen_message {
  DWORD thread_id;
  HWND window;
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
};

// The owner is inside msg_wait_then_destroy; the test is about to send.
struct handshake {
  std::atomic<bool> entered{false};
  std::atomic<bool> sending{false};
};

// Atomic because WM_NCCREATE runs on whichever thread creates the window.
std::atomic<void*> g_create_param{nullptr};
std::mutex g_seen_lock;
// Guarded by g_seen_lock, since owner threads append while the test thread reads.
std::vector<seen_message> g_seen;

// Returns a copy taken under the lock, so a caller can walk it while other threads go on logging.
std::vector<seen_message> seen() {
  std::lock_guard hold(g_seen_lock);
  return g_seen;
}

std::vector<UINT> seen_ids(HWND window) {
  std::vector<UINT> ids;
  for (const seen_message& m : seen())
    if (m.window == window) ids.push_back(m.message);
  return ids;
}

// Records every message; GWLP_USERDATA 1 ends the thread's message loop on WM_DESTROY.
LRESULT test_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  {
    // The lock is dropped before the switch. DestroyWindow and SendMessageW below can re-enter
    // this procedure on the same thread, and locking the non-recursive mutex twice would hang.
    std::lock_guard hold(g_seen_lock);
    g_seen.push_back({GetCurrentThreadId(), window, message, wparam, lparam});
  }
  switch (message) {
    case WM_NCCREATE:
      g_create_param = reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams;
      return DefWindowProcW(window, message, wparam, lparam);
    case WM_CREATE: {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      // A creation parameter of -1 asks for a failed creation; any other value lets the window be
      // made.
      return create->lpCreateParams == reinterpret_cast<void*>(-1) ? -1 : 0;
    }
    case WM_DESTROY:
      // Only windows marked by window_thread end a loop. Without the mark, destroying a window on
      // the test thread would leave a quit behind for a later GetMessageW or PeekMessageW there.
      if (GetWindowLongPtrW(window, GWLP_USERDATA) == 1) PostQuitMessage(7);
      return 0;
    case msg_reply:
      return static_cast<LRESULT>(wparam) + lparam;
    case msg_send_back:
      // msg_reply yields 20 + 1 = 21, so a completed round trip returns 22.
      return SendMessageW(reinterpret_cast<HWND>(wparam), msg_reply, 20, 1) + 1;
    case msg_destroy_self:
      DestroyWindow(window);
      return 0;
    case msg_throw:
      throw std::runtime_error("procedure failed");
    case msg_wait_then_destroy: {
      auto* steps = reinterpret_cast<handshake*>(lparam);
      steps->entered = true;
      while (!steps->sending.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // The test sets `sending` just before it calls SendMessageW; the pause gives that call time
      // to queue its message before the window goes.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      DestroyWindow(window);
      return 0;
    }
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

constexpr const wchar_t* class_name = L"Kvn.Test.MessageWindow";

// Safe to call repeatedly: the lookup returns early once the class exists, and the class stays
// registered between tests. A failed ASSERT leaves only this function, so make_window would still
// go on to its create call.
void register_test_class() {
  WNDCLASSEXW found{};
  found.cbSize = sizeof(found);
  if (GetClassInfoExW(GetModuleHandleW(nullptr), class_name, &found)) return;
  WNDCLASSEXW c{};
  c.cbSize = sizeof(c);
  c.lpfnWndProc = &test_procedure;
  // Room for two pointer-sized values in a 64-bit process, at offsets 0 and 8. The subclassing
  // test uses both.
  c.cbWndExtra = 16;
  c.hInstance = GetModuleHandleW(nullptr);
  c.lpszClassName = class_name;
  ASSERT_NE(RegisterClassExW(&c), 0);
}

// Makes a message-only window owned by the calling thread, so a window for another thread must be
// made on that thread.
HWND make_window(void* param = nullptr) {
  register_test_class();
  return CreateWindowExW(0, class_name, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), param);
}

// A thread that owns one window and runs a message loop until WM_QUIT. With
// `hold_loop` the loop starts only after release().
class window_thread {
 public:
  // Returns only after the new thread has made its window, because ready.get() waits for the pair.
  // Tests can therefore use `window` and `thread_id` at once, even while the loop is held.
  explicit window_thread(bool hold_loop = false) {
    // Opening the gate before the thread starts is fine: the promise keeps the value until
    // gate_.get_future().get() asks for it.
    if (!hold_loop) release();
    std::promise<std::pair<HWND, DWORD>> made;
    auto ready = made.get_future();
    thread_ = std::thread([this, &made] {
      HWND window = make_window();
      // This mark makes WM_DESTROY post the quit that ends the loop below.
      SetWindowLongPtrW(window, GWLP_USERDATA, 1);
      made.set_value({window, GetCurrentThreadId()});
      // With false the thread ends while it still owns the window, and exit_code_ stays -1.
      if (!gate_.get_future().get()) return;  // ends without pumping
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
      // GetMessageW returned 0 for WM_QUIT, whose wParam is the exit code: 7 after the window was
      // destroyed, 0 after stop().
      exit_code_ = static_cast<int>(msg.wParam);
    });
    std::tie(window, thread_id) = ready.get();
  }
  // Destroying a std::thread that is still joinable terminates the program, so stop() has to join
  // first.
  ~window_thread() { stop(); }

  // The first call decides whether the thread pumps. Later calls do nothing, as a second set_value
  // on the promise would throw. released_ is a plain bool, so call this from one thread only.
  void release(bool pump = true) {
    if (!released_) {
      released_ = true;
      gate_.set_value(pump);
    }
  }
  // Opens the gate first, otherwise a held thread would never reach its loop and the join would
  // wait forever. After an earlier join() there is nothing left to do.
  void stop() {
    release();
    if (!thread_.joinable()) return;
    PostThreadMessageW(thread_id, WM_QUIT, 0, 0);
    thread_.join();
  }
  // For tests in which the thread ends by itself. Read exit_code() only after this or stop(),
  // since the join is what makes the other thread's write visible.
  void join() { thread_.join(); }
  int exit_code() const { return exit_code_; }

  HWND window = nullptr;
  DWORD thread_id = 0;

 private:
  // Carries the `pump` choice from release() to the waiting thread.
  std::promise<bool> gate_;
  bool released_ = false;
  std::thread thread_;
  int exit_code_ = -1;
};

TEST(WindowMessages, RegisteredMessageIdsAreOnePerNameInTheRegisteredRange) {
  const UINT first = RegisterWindowMessageW(L"Kvn.Test.Message-One");
  const UINT second = RegisterWindowMessageW(L"Kvn.Test.Message-Two");
  EXPECT_GE(first, 0xC000u);
  EXPECT_LE(first, 0xFFFFu);
  EXPECT_GE(second, 0xC000u);
  EXPECT_NE(first, second);
  // Names match without regard to case, so another spelling gives the same id, also from another
  // thread below.
  EXPECT_EQ(RegisterWindowMessageW(L"KVN.TEST.MESSAGE-ONE"), first);
  UINT from_thread = 0;
  std::thread([&] { from_thread = RegisterWindowMessageW(L"kvn.test.message-two"); }).join();
  EXPECT_EQ(from_thread, second);

  for (LPCWSTR bad : {static_cast<LPCWSTR>(nullptr), L""}) {
    SetLastError(0);
    EXPECT_EQ(RegisterWindowMessageW(bad), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST(WindowMessages, CreationRefusesWhatItCannotMakeAndSendsTheCreationMessages) {
  register_test_class();
  struct Case {
    LPCWSTR class_name;
    HWND parent;
    DWORD error;
  };
  // Each row has one bad argument: an unknown parent, an unregistered class, or a null class name.
  const Case cases[] = {
      {class_name, reinterpret_cast<HWND>(0x7FFF0), ERROR_INVALID_WINDOW_HANDLE},
      {L"Kvn.Test.NoSuchClass", HWND_MESSAGE, ERROR_CANNOT_FIND_WND_CLASS},
      {nullptr, HWND_MESSAGE, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(CreateWindowExW(0, c.class_name, L"", 0, 0, 0, 0, 0, c.parent, nullptr, GetModuleHandleW(nullptr),
                              nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), c.error) << c.error;
  }

  // Only the address matters: it should travel through CreateWindowExW to lpCreateParams and be
  // stored in g_create_param.
  int marker = 0;
  HWND window = make_window(&marker);
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(IsWindow(window));
  EXPECT_EQ(seen_ids(window), (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));
  EXPECT_EQ(g_create_param.load(), &marker);
  DWORD process = 0;
  EXPECT_EQ(GetWindowThreadProcessId(window, &process), GetCurrentThreadId());
  EXPECT_EQ(process, GetCurrentProcessId());
  EXPECT_TRUE(DestroyWindow(window));

  // -1 from WM_CREATE: no window, and the half-made one was destroyed.
  const std::size_t before = seen().size();
  EXPECT_EQ(make_window(reinterpret_cast<void*>(-1)), nullptr);
  std::vector<UINT> ids;
  // The failed creation returns no handle to filter by, so this takes the records added since
  // `before`.
  for (std::size_t i = before; i < seen().size(); ++i) ids.push_back(seen()[i].message);
  EXPECT_EQ(ids, (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
  EXPECT_FALSE(IsWindow(seen().back().window));
}

TEST(WindowMessages, PostedMessagesRunInOrderOnTheOwnerThread) {
  window_thread owner;
  for (WPARAM i = 1; i <= 3; ++i) ASSERT_TRUE(PostMessageW(owner.window, msg_reply, i, 0));
  // Queued behind the three replies. Its DestroyWindow leads to WM_DESTROY, which posts quit code
  // 7 and ends the loop.
  ASSERT_TRUE(PostMessageW(owner.window, msg_destroy_self, 0, 0));
  // Waits for the loop to end, so the log is complete for this window before it is read.
  owner.join();
  EXPECT_EQ(owner.exit_code(), 7);
  std::vector<WPARAM> order;
  for (const seen_message& m : seen()) {
    if (m.window != owner.window || m.message != msg_reply) continue;
    EXPECT_EQ(m.thread_id, owner.thread_id);
    order.push_back(m.wparam);
  }
  EXPECT_EQ(order, (std::vector<WPARAM>{1, 2, 3}));
  EXPECT_EQ(seen_ids(owner.window).back(), WM_NCDESTROY);
}

TEST(WindowMessages, GetAndPeekHonourTheFiltersAndQuitComesAfterThePostedMessages) {
  HWND a = make_window();
  HWND b = make_window();
  ASSERT_TRUE(PostMessageW(a, WM_USER + 1, 1, 0));
  ASSERT_TRUE(PostMessageW(b, WM_USER + 2, 2, 0));
  ASSERT_TRUE(PostMessageW(nullptr, WM_USER + 3, 3, 0));  // a thread message
  ASSERT_TRUE(PostMessageW(a, WM_USER + 4, 4, 0));

  MSG msg{};
  // PM_NOREMOVE leaves message 1 in place; it is still there after the filtered calls below have
  // taken 2, 3 and 4.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(msg.wParam, 1u);
  ASSERT_TRUE(PeekMessageW(&msg, b, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 2u);
  EXPECT_FALSE(PeekMessageW(&msg, b, 0, 0, PM_REMOVE));
  // A window filter of -1 selects thread messages only, so it passes over 1 and 4 and takes 3.
  ASSERT_TRUE(PeekMessageW(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 3u);
  EXPECT_EQ(msg.hwnd, nullptr);
  // The range from WM_USER + 4 to WM_USER + 9 skips message 1, which is older but has the id
  // WM_USER + 1.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER + 4, WM_USER + 9, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 4u);

  // Called before message 6 is posted, yet the quit comes out last: it is held back until the
  // posted messages, 1 and 6, are gone.
  PostQuitMessage(5);
  ASSERT_TRUE(PostMessageW(a, WM_USER + 6, 6, 0));
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.wParam, 1u);
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.wParam, 6u);
  EXPECT_EQ(GetMessageW(&msg, b, WM_USER, WM_USER), FALSE);  // quit, whatever the filters
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 5u);
  // The quit is delivered once; taking it leaves the queue empty.
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));

  SetLastError(0);
  // An invalid window filter gives -1, not 0, which is why the loop in window_thread tests for >
  // 0.
  EXPECT_EQ(GetMessageW(&msg, reinterpret_cast<HWND>(0x1234), 0, 0), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(PostThreadMessageW(0xFFFFFFF0u, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  DestroyWindow(a);
  DestroyWindow(b);
}

TEST(WindowMessages, SendRunsTheProcedureOnTheOwnerThread) {
  HWND own = make_window();
  // On the owner thread: a direct call, no message loop needed.
  EXPECT_EQ(SendMessageW(own, msg_reply, 5, 6), 11);
  EXPECT_EQ(seen().back().thread_id, GetCurrentThreadId());

  // Its loop runs from the start, so sends to it are answered.
  window_thread other;
  EXPECT_EQ(SendMessageW(other.window, msg_reply, 30, 3), 33);
  EXPECT_EQ(seen().back().thread_id, other.thread_id);
  DWORD_PTR result = 0;
  // The return value reports only success; the procedure's answer, 1 + 1 = 2, arrives through
  // `result`.
  EXPECT_TRUE(SendMessageTimeoutW(other.window, msg_reply, 1, 1, SMTO_NORMAL, 5000, &result));
  EXPECT_EQ(result, 2u);

  // The owner sends back to this thread's window while this thread waits in
  // SendMessageW: the waiting thread runs it.
  EXPECT_EQ(SendMessageW(other.window, msg_send_back, reinterpret_cast<WPARAM>(own), 0), 22);
  bool back_on_this_thread = false;
  // The wparam of 20 singles out the nested message from the direct send of 5 and 6 to the same
  // window.
  for (const seen_message& m : seen())
    if (m.window == own && m.message == msg_reply && m.wparam == 20) back_on_this_thread = m.thread_id == GetCurrentThreadId();
  EXPECT_TRUE(back_on_this_thread);

  // SMTO_BLOCK: the waiting thread runs nothing sent to it, so the same round trip
  // times out; destroying the window then releases the owner's send to it.
  DWORD_PTR blocked = 0;
  SetLastError(0);
  EXPECT_EQ(SendMessageTimeoutW(other.window, msg_send_back, reinterpret_cast<WPARAM>(own), 0, SMTO_BLOCK, 100,
                                &blocked),
            0);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  DestroyWindow(own);
  // An answer here shows that the owner has left its nested send and is pumping again.
  EXPECT_EQ(SendMessageW(other.window, msg_reply, 4, 4), 8);
}

TEST(WindowMessages, SendThatTimesOutIsWithdrawnAndNeverRuns) {
  // The owner does not pump yet, so both sends below must run out of time. Their wparams, 100 and
  // 200, tell them apart from the later 300 in the log.
  window_thread owner(/*hold_loop=*/true);
  SetLastError(0);
  DWORD_PTR result = 99;
  EXPECT_EQ(SendMessageTimeoutW(owner.window, msg_reply, 100, 0, SMTO_NORMAL, 50, &result), 0);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);

  // SendMessageW has no timeout argument, so the bound is what makes it give up here. It is put
  // back before the 300 send, which should wait normally.
  const DWORD previous = kvn::platform::set_send_message_bound(50);
  SetLastError(0);
  EXPECT_EQ(SendMessageW(owner.window, msg_reply, 200, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  kvn::platform::set_send_message_bound(previous);

  owner.release();
  // Once this returns, the owner has been taking sent messages, so a leftover 100 or 200 would
  // show in the log checked below.
  EXPECT_EQ(SendMessageW(owner.window, msg_reply, 300, 0), 300);
  for (const seen_message& m : seen())
    if (m.window == owner.window && m.message == msg_reply) {
      EXPECT_EQ(m.wparam, 300u);
    }

  // The owner is pumping by now, so the refusal comes from the flag value and not from a timeout.
  EXPECT_EQ(SendMessageTimeoutW(owner.window, msg_reply, 0, 0, 0x0008, 50, &result), 0);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

// Two sends overlap. The sender thread waits on a receiver that does not pump, and the test thread
// sends msg_throw to the sender's window. The exception unwinds the waiting SendMessageW, and
// message 500 must then never reach the receiver.
TEST(WindowMessages, SendEndedByTheExceptionOfANestedMessageIsWithdrawn) {
  window_thread receiver(/*hold_loop=*/true);
  std::promise<HWND> made;
  auto ready = made.get_future();
  std::atomic<bool> threw{false};
  std::thread sender([&] {
    HWND own = make_window();
    made.set_value(own);
    try {
      SendMessageW(receiver.window, msg_reply, 500, 0);  // waits: the receiver does not pump yet
    } catch (const std::runtime_error&) {
      threw = true;
    }
    // Done on the sender thread because only the owner may destroy a window.
    DestroyWindow(own);
  });
  const HWND own = ready.get();
  // No pause is needed before this: the sender runs a message sent to it only while it waits, so
  // an early send stays pending until then.
  SendMessageW(own, msg_throw, 0, 0);  // runs inside the sender's wait and ends its send
  sender.join();
  EXPECT_TRUE(threw);

  // Only now can the receiver take messages. A 500 that had not been withdrawn would be logged
  // beside the 600.
  receiver.release();
  EXPECT_EQ(SendMessageW(receiver.window, msg_reply, 600, 0), 600);
  for (const seen_message& m : seen())
    if (m.window == receiver.window && m.message == msg_reply) {
      EXPECT_EQ(m.wparam, 600u);
    }
}

TEST(WindowMessages, DestroyWindowSendsTheDestructionMessagesAndDropsTheQueue) {
  HWND window = make_window();
  ASSERT_TRUE(PostMessageW(window, WM_USER, 1, 0));
  ASSERT_TRUE(PostMessageW(window, WM_USER, 2, 0));

  // This thread does not own the window, so destroying it is refused and the window stays usable
  // for the owner's call below.
  std::thread([&] {
    SetLastError(0);
    EXPECT_FALSE(DestroyWindow(window));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }).join();

  ASSERT_TRUE(DestroyWindow(window));
  const std::vector<UINT> ids = seen_ids(window);
  ASSERT_GE(ids.size(), 2u);
  // Only the last two ids are compared, since creation messages for the window come before them.
  EXPECT_EQ(ids[ids.size() - 2], WM_DESTROY);
  EXPECT_EQ(ids.back(), WM_NCDESTROY);
  MSG msg{};
  // Both posted messages went with the window, so nothing is left on this thread.
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));

  struct Case {
    const char* call;
    bool ok;
  };
  SetLastError(0);
  // The calls run from top to bottom while the table is built. The error checked after the loop is
  // thus the one they left behind. A send that did reach the procedure would return 1 + 1 = 2 and
  // count as ok.
  const Case after[] = {
      {"IsWindow", IsWindow(window) != FALSE},
      {"PostMessageW", PostMessageW(window, WM_USER, 0, 0) != FALSE},
      {"SendMessageW", SendMessageW(window, msg_reply, 1, 1) != 0},
      {"DestroyWindow", DestroyWindow(window) != FALSE},
      {"SetWindowLongPtrW", SetWindowLongPtrW(window, GWLP_USERDATA, 1) != 0},
  };
  for (const Case& c : after) EXPECT_FALSE(c.ok) << c.call;
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST(WindowMessages, WaitingSendersAreReleasedWhenTheWindowOrItsThreadGoes) {
  {
    window_thread owner;
    // Destroyed before `owner`, being declared after it, so the join at the end of this block must
    // come first: the procedure reads this object from the other thread.
    handshake steps;
    ASSERT_TRUE(PostMessageW(owner.window, msg_wait_then_destroy, 0, reinterpret_cast<LPARAM>(&steps)));
    while (!steps.entered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    steps.sending = true;  // sent now, the message waits behind the running procedure
    SetLastError(0);
    EXPECT_EQ(SendMessageW(owner.window, msg_reply, 1, 1), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    owner.join();
  }
  {
    window_thread owner(/*hold_loop=*/true);
    // The last error belongs to a thread, so the lambda reads it right after the send and hands it
    // back with the result.
    auto sender = std::async(std::launch::async, [&] {
      SetLastError(0);
      const LRESULT result = SendMessageW(owner.window, msg_reply, 1, 1);
      return std::make_pair(result, GetLastError());
    });
    // Gives the async thread time to be waiting in SendMessageW before the owner ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    owner.release(/*pump=*/false);  // the thread ends without ever taking the message
    owner.join();
    EXPECT_EQ(sender.get(), std::make_pair(LRESULT{0}, ERROR_INVALID_WINDOW_HANDLE));
    // Nobody called DestroyWindow; the window went when its thread ended.
    EXPECT_FALSE(IsWindow(owner.window));
  }
}

// Forwards to the procedure stored in the window's extra bytes at offset 0. For msg_reply it
// changes both the input and the answer, so a test can tell that the message passed through here
// and reached the old procedure.
LRESULT subclass_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto previous = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(window, 0));
  if (message == msg_reply) return CallWindowProcW(previous, window, message, wparam * 10, lparam) + 1000;
  return CallWindowProcW(previous, window, message, wparam, lparam);
}

TEST(WindowMessages, SubclassingReplacesTheProcedureAndCallWindowProcForwards) {
  HWND window = make_window();
  std::thread([&] {  // subclassing from another thread of the process is allowed
    // The call returns the value it replaces, here the old procedure, which the next call stores
    // where subclass_procedure looks for it. Until then a message would find no procedure to
    // forward to.
    const LONG_PTR previous = SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&subclass_procedure));
    EXPECT_EQ(previous, reinterpret_cast<LONG_PTR>(&test_procedure));
    SetWindowLongPtrW(window, 0, previous);
  }).join();
  // 2 becomes 20 on the way in, 20 + 3 = 23 comes back, and 1000 is added: 1023.
  EXPECT_EQ(SendMessageW(window, msg_reply, 2, 3), 1023);
  EXPECT_EQ(seen().back().wparam, 20u);

  EXPECT_EQ(SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&test_procedure)),
            reinterpret_cast<LONG_PTR>(&subclass_procedure));
  // With the original procedure back, the answer is plain 2 + 3 = 5.
  EXPECT_EQ(SendMessageW(window, msg_reply, 2, 3), 5);
  EXPECT_EQ(CallWindowProcW(nullptr, window, msg_reply, 2, 3), 0);

  struct Case {
    int index;
    LONG_PTR value;
    DWORD error;
  };
  // The window has 16 extra bytes. An 8-byte value at offset 8 ends exactly at 16 and fits, while
  // one at offset 9 would end at 17. A null procedure is refused too.
  const Case cases[] = {
      {GWLP_USERDATA, 77, 0}, {8, 88, 0}, {9, 1, ERROR_INVALID_INDEX}, {-2, 1, ERROR_INVALID_INDEX},
      {GWLP_WNDPROC, 0, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // The return value is the previous one and may well be 0 on success, so only the last error
    // tells success from failure.
    SetLastError(0);
    SetWindowLongPtrW(window, c.index, c.value);
    EXPECT_EQ(GetLastError(), c.error) << c.index;
    if (c.error == 0) {
      EXPECT_EQ(GetWindowLongPtrW(window, c.index), c.value) << c.index;
    }
  }
  DestroyWindow(window);
}

TEST(WindowMessages, AFullQueueRefusesFurtherPosts) {
  HWND window = make_window();
  // The queue takes 10000 posted messages; the next post is refused with ERROR_NOT_ENOUGH_QUOTA.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(PostMessageW(window, WM_USER, 0, 0)) << i;
  SetLastError(0);
  EXPECT_FALSE(PostMessageW(window, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
  // Dropping the window's messages frees the queue, so the thread message posted next is accepted
  // again.
  DestroyWindow(window);
  EXPECT_TRUE(PostMessageW(nullptr, WM_USER, 0, 0));  // the window's messages went with it
  // The thread message is the only one left (and the thread's queue is left empty).
  MSG msg{};
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, nullptr);
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER));
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
}

}  // namespace
