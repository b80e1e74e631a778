/*
 * Tests how tasks and event handlers are run on the thread that owns a window, once the window's
 * procedure has been replaced by the dispatching one. A window_thread helper creates a window on a
 * thread of its own and pumps its messages; the test thread gets the dispatcher for that window
 * from the fixture's module, posts or sends work, and checks where and whether it ran. The helper
 * can hold back its message loop, which lets a test fix the order of posting, releasing and
 * running. The windows share one original procedure that records what reaches it in a global list;
 * that list is not cleared between tests, so they look at its tail or its growth.
 */
#include "framework/event_routing/window_dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/static_init.h"
#include "framework/event_routing/module.h"
#include "framework/log/log_module.h"
#include "framework/log/tests/sink_capture.h"
#include "platform/base/errors.h"
#include "platform/loader/module.h"
#include "platform/threads/thread.h"

namespace kvn::event_routing {
namespace {

constexpr UINT msg_call = WM_APP + 5;     // lParam: a std::function<void()>* to run
constexpr UINT msg_destroy = WM_APP + 6;  // destroys the window
constexpr LRESULT original_answer = 77;

struct seen_message {
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
};

// Window threads append to the list while the test thread reads it, so both sides take this lock.
std::mutex g_seen_lock;
std::vector<seen_message> g_seen;
// The procedure in force when a window last got WM_DESTROY; written on the window's thread and
// read by the test after joining it.
std::atomic<LONG_PTR> g_procedure_at_destroy{0};

// Returns a copy, so a test can index the messages without holding the lock while a window thread
// appends more.
std::vector<seen_message> seen() {
  std::lock_guard hold(g_seen_lock);
  return g_seen;
}

// The window's own procedure, which the dispatcher subclasses.
LRESULT original_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  {
    // The lock covers the recording alone. DestroyWindow below re-enters this procedure on the
    // same thread with WM_DESTROY, and a std::mutex still held would then be locked twice by one
    // thread.
    std::lock_guard hold(g_seen_lock);
    g_seen.push_back({message, wparam, lparam});
  }
  switch (message) {
    // The pointer stays valid because run() sends this message and waits for the answer, so its
    // function object is still alive here.
    case msg_call:
      (*reinterpret_cast<std::function<void()>*>(lparam))();
      return 0;
    case msg_destroy:
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      // Read while the window is being destroyed, to show whether the original procedure was
      // already back in place by then.
      g_procedure_at_destroy = GetWindowLongPtrW(window, GWLP_WNDPROC);
      // Ends the GetMessageW loop of the window's thread, without which joining that thread would
      // block.
      PostQuitMessage(0);
      return 0;
    // Creation needs the default answer: a window whose WM_NCCREATE is not answered with TRUE by
    // DefWindowProcW may not be created.
    case WM_NCCREATE:
    case WM_CREATE:
    case WM_NCDESTROY:
      return DefWindowProcW(window, message, wparam, lparam);
    default:
      // A recognisable value: a test that gets 77 back from a send knows that the message was
      // forwarded to this procedure, while the dispatcher's own answers in these tests are 0.
      return original_answer;
  }
}

HWND make_window() {
  constexpr const wchar_t* name = L"Kvn.Test.DispatchWindow";
  WNDCLASSEXW c{};
  c.cbSize = sizeof(c);
  // The class stays registered for the process, so only the first window registers it and later
  // ones find it.
  if (!GetClassInfoExW(GetModuleHandleW(nullptr), name, &c)) {
    c = {};
    c.cbSize = sizeof(c);
    c.lpfnWndProc = &original_procedure;
    c.hInstance = GetModuleHandleW(nullptr);
    c.lpszClassName = name;
    RegisterClassExW(&c);
  }
  // A message-only window is invisible and gets no broadcast messages, which keeps unrelated
  // traffic out of the recorded list.
  return CreateWindowExW(0, name, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
}

// A thread that owns one window and pumps its messages until WM_QUIT; with
// `hold_loop` the pumping starts only at release().
class window_thread {
 public:
  // The window is created on the new thread because a window's messages go to the thread that
  // created it. The constructor waits for the handle and thread id, so both are set before a test
  // can use them.
  explicit window_thread(bool hold_loop = false) {
    std::promise<std::pair<HWND, DWORD>> made;
    auto ready = made.get_future();
    thread_ = std::thread([this, &made] {
      HWND created = make_window();
      made.set_value({created, GetCurrentThreadId()});
      // While this waits, posted messages pile up in the queue and a send from another thread gets
      // no answer. run() must therefore not be called before release().
      gate_.get_future().wait();
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    });
    std::tie(window, thread_id) = ready.get();
    if (!hold_loop) release();
  }
  // Releases first, since a thread still held at the gate would never read the message that ends
  // it. After destroy_window() the thread is already joined and nothing is left to do. If the
  // window no longer exists, the post fails and WM_QUIT goes straight to the thread.
  ~window_thread() {
    release();
    if (!thread_.joinable()) return;
    if (!PostMessageW(window, msg_destroy, 0, 0)) PostThreadMessageW(thread_id, WM_QUIT, 0, 0);
    thread_.join();
  }

  void release() {
    // A promise can be set only once and throws on a second attempt; the exchange lets both a test
    // and the destructor call release().
    if (!released_.exchange(true)) gate_.set_value();
  }
  // Runs `f` on the window's thread (through the window's procedure).
  void run(std::function<void()> f) { SendMessageW(window, msg_call, 0, reinterpret_cast<LPARAM>(&f)); }
  // DestroyWindow works only on the thread that owns the window, so the call goes through run().
  // WM_DESTROY then ends the loop and the join returns; run() must not be used afterwards.
  void destroy_window() {
    run([this] { DestroyWindow(window); });
    thread_.join();
  }

  HWND window = nullptr;
  DWORD thread_id = 0;

 private:
  std::promise<void> gate_;
  std::atomic<bool> released_{false};
  std::thread thread_;
};

// Waits (bounded) until `done` is true.
bool wait_for(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class WindowDispatchTest : public ::testing::Test {
 protected:
  std::shared_ptr<impl::ThisModule> module = std::make_shared<impl::ThisModule>();
};

TEST_F(WindowDispatchTest, WindowMessageIsTheRegisteredIdOfItsNameAndSetBeforeMain) {
  EXPECT_NE(impl::WindowMessage, 0u);
  // Registering the same name again yields the same id, so the test can obtain the expected value
  // by itself; 0 would mean a failed registration.
  EXPECT_EQ(RegisterWindowMessageW(L"InWndProcHandlingManager-F11114B9-D845-458F-828D-30B1800AA4EA"),
            impl::WindowMessage);
  const auto slots = kvn::static_init::completed();
  EXPECT_NE(std::find(slots.begin(), slots.end(), kvn::static_init::order::event_router), slots.end());
}

TEST_F(WindowDispatchTest, OneDispatcherPerWindowAndTheProcedureIsReplacedOnce) {
  window_thread owner;
  std::shared_ptr<IInWndProcHandling> first;
  // The first request for the window is made from two threads at once, and both must get the same
  // dispatcher.
  auto other = std::async(std::launch::async, [&] { return module->GetInWndProcHandling(owner.window); });
  first = module->GetInWndProcHandling(owner.window);
  EXPECT_EQ(other.get(), first);
  EXPECT_EQ(module->GetInWndProcHandling(owner.window), first);
  EXPECT_EQ(GetWindowLongPtrW(owner.window, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(&impl::SubclassWindowProc));
  auto concrete = std::dynamic_pointer_cast<impl::InWndProcHandling>(first);
  ASSERT_TRUE(concrete);
  // A second replacement would have recorded SubclassWindowProc as the previous procedure, so
  // finding the original here shows there was just one.
  EXPECT_EQ(concrete->PreviousProcedure(), &original_procedure);
  EXPECT_NE(first->GetTaskQueue(), nullptr);
  kvn::CheckInterfaceVersion<IInWndProcHandling>(*first, 1);
}

TEST_F(WindowDispatchTest, PostedTasksRunInPostingOrderOnTheWindowThread) {
  window_thread owner;
  auto handling = module->GetInWndProcHandling(owner.window);
  std::mutex lock;
  std::vector<std::pair<int, DWORD>> runs;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(handling->PostTask(MakeWindowThreadTask("posted", [&, i] {
      std::lock_guard hold(lock);
      runs.emplace_back(i, GetCurrentThreadId());
    })));
  }
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard hold(lock);
    return runs.size() == 3;
  }));
  EXPECT_EQ(runs, (std::vector<std::pair<int, DWORD>>{{1, owner.thread_id}, {2, owner.thread_id}, {3, owner.thread_id}}));
}

TEST_F(WindowDispatchTest, HandlerRegisteredForTheWindowThreadRunsThereAndNowhereElse) {
  window_thread owner;
  auto handling = module->GetInWndProcHandling(owner.window);
  auto router = module->GetEventRouting();
  std::mutex lock;
  std::vector<DWORD> threads;
  auto cookie = RegisterWindowThreadHandler(
      handling, *router, "window.update",
      [&](const std::string& path, const DataHolderPtr&, const RoutingParameters&) {
        EXPECT_EQ(path, "window.update");
        std::lock_guard hold(lock);
        threads.push_back(GetCurrentThreadId());
      },
      "window handler");
  auto count = [&] {
    std::lock_guard hold(lock);
    return threads.size();
  };
  // Five events come from the test thread and five from a temporary one. Neither is the window's
  // thread, yet all ten calls must run on it.
  for (int i = 0; i < 5; ++i) router->BroadcastEvent("window.update", nullptr, {}, nullptr);
  std::thread([&] {
    for (int i = 0; i < 5; ++i) router->BroadcastEvent("window.update", nullptr, {}, nullptr);
  }).join();
  ASSERT_TRUE(wait_for([&] { return count() == 10; })) << count();
  EXPECT_EQ(std::count(threads.begin(), threads.end(), owner.thread_id), 10);

  // Released: later events reach nothing.
  cookie.reset();
  router->BroadcastEvent("window.update", nullptr, {}, nullptr);
  EXPECT_TRUE(handling->PostTask(MakeWindowThreadTask("marker", [] {})));
  owner.run([] {});
  // Sent messages are handled ahead of posted ones, so the empty run() alone does not prove the
  // queue was drained; the pause gives a stray call time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count(), 10u);
}

TEST_F(WindowDispatchTest, ReleasedWindowThreadHandlerDoesNotRunItsAlreadyPostedCalls) {
  window_thread owner(true);  // the window's thread does not pump yet
  auto handling = module->GetInWndProcHandling(owner.window);
  auto router = module->GetEventRouting();
  std::atomic<int> calls{0};
  auto cookie = RegisterWindowThreadHandler(
      handling, *router, "window.late",
      [&](const std::string&, const DataHolderPtr&, const RoutingParameters&) { ++calls; }, "late handler");
  RoutingParameters synchronous;
  SetRoutingParameter(synchronous, routing_parameter_names::synchronous, std::int64_t{10000});  // waits up to 10 s
  router->BroadcastEvent("window.late", nullptr, synchronous, nullptr);  // posted to the window now
  cookie.reset();
  // The handler's call was queued before this marker and tasks run in posting order, so once the
  // marker has run, the call's turn has passed.
  std::atomic<bool> marker{false};
  EXPECT_TRUE(handling->PostTask(MakeWindowThreadTask("marker", [&] { marker = true; })));
  owner.release();
  ASSERT_TRUE(wait_for([&] { return marker.load(); }));
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(WindowDispatchTest, WindowThreadHandlerReleasedFromInsideItsOwnCallDoesNotDeadlock) {
  window_thread owner;
  auto handling = module->GetInWndProcHandling(owner.window);
  auto router = module->GetEventRouting();
  std::atomic<int> calls{0};
  std::shared_ptr<kvn::tasklib::keep_registered> cookie;
  std::mutex cookie_lock;
  {
    // Held until the cookie is assigned, so a handler that starts early on the window's thread
    // waits here instead of finding an empty cookie.
    std::lock_guard hold(cookie_lock);
    cookie = RegisterWindowThreadHandler(
        handling, *router, "window.self",
        [&](const std::string&, const DataHolderPtr&, const RoutingParameters&) {
          ++calls;
          std::shared_ptr<kvn::tasklib::keep_registered> mine;
          {
            std::lock_guard hold(cookie_lock);
            mine = std::move(cookie);
          }
          // Releases the registration from within its own call and outside the lock. A release
          // that waited for running calls to finish would wait for itself here.
          mine.reset();
        },
        "self-releasing handler");
  }
  router->BroadcastEvent("window.self", nullptr, {}, nullptr);
  ASSERT_TRUE(wait_for([&] { return calls.load() == 1; }));
  std::atomic<bool> marker{false};
  // Shows that the window's thread still runs tasks after the release.
  EXPECT_TRUE(handling->PostTask(MakeWindowThreadTask("marker", [&] { marker = true; })));
  ASSERT_TRUE(wait_for([&] { return marker.load(); }));
  router->BroadcastEvent("window.self", nullptr, {}, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(WindowDispatchTest, MessageWithAnotherKeyGoesToThePreviousProcedureUntouched) {
  window_thread owner;
  auto handling = module->GetInWndProcHandling(owner.window);
  // Flipping the lowest bit gives a key that is sure to differ from the real one.
  const WPARAM wrong_key = static_cast<WPARAM>(impl::MessageKey ^ 0x1);
  EXPECT_EQ(SendMessageW(owner.window, impl::WindowMessage, wrong_key, 1234), original_answer);
  // The reverse case: the right key under another message id must be forwarded too.
  EXPECT_EQ(SendMessageW(owner.window, WM_USER + 9, static_cast<WPARAM>(impl::MessageKey), 0), original_answer);
  const auto messages = seen();
  ASSERT_GE(messages.size(), 2u);
  // Both sends have returned, so their records are the last two: the wrong-key message, then
  // WM_USER + 9. Earlier entries come from window creation or other tests.
  const seen_message& forwarded = messages[messages.size() - 2];
  EXPECT_EQ(forwarded.message, impl::WindowMessage);
  EXPECT_EQ(forwarded.wparam, wrong_key);
  EXPECT_EQ(forwarded.lparam, 1234);
  EXPECT_EQ(messages.back().message, WM_USER + 9u);
}

class WindowDispatchLogTest : public WindowDispatchTest {
 protected:
  WindowDispatchLogTest() { kvn::log::SetConsoleOutput(stream_.get(), 0); }
  // Detaches the log in the destructor body, before the member stream it points to is destroyed.
  ~WindowDispatchLogTest() override { kvn::log::SetConsoleOutput(nullptr, 0); }
  std::string logged() const { return stream_.text(); }

 private:
  kvn::log::testing::captured_stream stream_;
};

TEST_F(WindowDispatchLogTest, RightKeyWithoutASentTaskRunsNothingAndIsLogged) {
  window_thread owner;
  auto handling = module->GetInWndProcHandling(owner.window);
  const std::size_t before = seen().size();
  std::atomic<int> runs{0};
  // A task of this process whose address a forged message carries: still not run.
  auto task = MakeWindowThreadTask("never", [&] { ++runs; });
  const WPARAM key = static_cast<WPARAM>(impl::MessageKey);
  // The answer is 0 and not 77, so a message with the right key is consumed even when no task
  // belongs to it.
  EXPECT_EQ(SendMessageW(owner.window, impl::WindowMessage, key, 987654), 0);
  EXPECT_EQ(SendMessageW(owner.window, impl::WindowMessage, key, reinterpret_cast<LPARAM>(task.get())), 0);
  EXPECT_TRUE(PostMessageW(owner.window, impl::WindowMessage, key, reinterpret_cast<LPARAM>(task.get())));
  owner.run([] {});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(seen().size(), before + 1);  // only the helper's own call reached the window's procedure
  EXPECT_NE(logged().find("no task 987654 was sent to window"), std::string::npos) << logged();
}

TEST_F(WindowDispatchTest, SentTaskRunsOnTheWindowThreadBeforeTheSendReturns) {
  window_thread owner;
  auto handling = module->GetInWndProcHandling(owner.window);
  DWORD ran_on = 0;
  auto task = MakeWindowThreadTask("sent", [&] { ran_on = GetCurrentThreadId(); });
  // The send returns after the task has run, so ran_on needs no lock or atomic.
  EXPECT_EQ(handling->SendTask(*task), 0);
  EXPECT_EQ(ran_on, owner.thread_id);

  // On the window's own thread the send is a direct call.
  bool direct = false;
  owner.run([&] {
    auto inner = MakeWindowThreadTask("inner", [&] { direct = GetCurrentThreadId() == owner.thread_id; });
    handling->SendTask(*inner);
  });
  EXPECT_TRUE(direct);

  // A local object that no shared_ptr owns: std::bad_weak_ptr is what shared_from_this throws for
  // one, so SendTask needs a shared task although it takes a reference.
  struct plain_task final : kvn::tasklib::runnable {
    plain_task() : runnable(kvn::tasklib::runnable_kind_task, nullptr, "plain") {}
    void body() override {}
  } unowned;
  EXPECT_THROW(handling->SendTask(unowned), std::bad_weak_ptr);
}

TEST_F(WindowDispatchTest, SendThatTimesOutNeverRunsTheTaskLater) {
  window_thread owner(/*hold_loop=*/true);
  auto handling = module->GetInWndProcHandling(owner.window);
  std::atomic<int> sent_runs{0};
  auto task = MakeWindowThreadTask("late", [&] { ++sent_runs; });
  const DWORD previous = kvn::platform::set_send_message_bound(50);
  // SendTask returns 0 on success as well, so the last error tells a timeout apart; clearing it
  // first rules out a stale value.
  SetLastError(0);
  EXPECT_EQ(handling->SendTask(*task), 0);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  // The bound outlasts this test unless it is put back.
  kvn::platform::set_send_message_bound(previous);

  std::promise<void> posted_ran;
  handling->PostTask(MakeWindowThreadTask("after", [&] { posted_ran.set_value(); }));
  owner.release();
  ASSERT_EQ(posted_ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  owner.run([] {});
  EXPECT_EQ(sent_runs.load(), 0);
}

TEST_F(WindowDispatchTest, DestroyingTheWindowRestoresItsProcedureAndEndsItsDispatch) {
  window_thread owner;
  auto handling = module->GetInWndProcHandling(owner.window);
  // Shared with the callback, which may run as late as the release of the dispatcher.
  auto stored_released = std::make_shared<std::atomic<bool>>(false);
  auto kept = handling->StoreHandlerCookie(kvn::tasklib::make_reg_cookie([stored_released] { *stored_released = true; }));
  std::weak_ptr<IInWndProcHandling> watch = handling;
  HWND window = owner.window;

  owner.destroy_window();
  EXPECT_EQ(g_procedure_at_destroy.load(), reinterpret_cast<LONG_PTR>(&original_procedure));
  EXPECT_EQ(impl::InWndProcHandlingManager::Global()->Find(window), nullptr);
  EXPECT_FALSE(stored_released->load());  // this test still holds the dispatcher

  // Posted after the end: it stays queued and is dropped with the dispatcher, unrun.
  std::atomic<int> runs{0};
  auto dropped = MakeWindowThreadTask("dropped", [&] { ++runs; });
  std::weak_ptr<kvn::tasklib::runnable> dropped_watch = dropped;
  // The refused task is still kept by the dispatcher, so dropped_watch expires only when the last
  // reference to the dispatcher goes.
  EXPECT_FALSE(handling->PostTask(std::move(dropped)));
  handling.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(stored_released->load());
  EXPECT_TRUE(dropped_watch.expired());
  EXPECT_EQ(runs.load(), 0);
  kept.reset();  // the dispatcher is gone: nothing happens

  window_thread next;
  EXPECT_NE(module->GetInWndProcHandling(next.window), nullptr);
  EXPECT_NE(impl::InWndProcHandlingManager::Global()->Find(next.window), nullptr);
}

TEST_F(WindowDispatchTest, ReleasingTheStoreCookieDropsTheStoredCookieAtOnce) {
  window_thread owner;
  auto handling = module->GetInWndProcHandling(owner.window);
  std::atomic<int> released{0};
  // The amounts 1 and 10 tell which cookie was released. Resetting second gives 10, dropping the
  // dispatcher adds 1 for 11, and resetting first afterwards must leave 11, as its stored cookie
  // is already gone.
  auto first = handling->StoreHandlerCookie(kvn::tasklib::make_reg_cookie([&] { released += 1; }));
  auto second = handling->StoreHandlerCookie(kvn::tasklib::make_reg_cookie([&] { released += 10; }));
  EXPECT_EQ(released.load(), 0);
  second.reset();
  EXPECT_EQ(released.load(), 10);
  owner.destroy_window();
  handling.reset();
  EXPECT_EQ(released.load(), 11);
  first.reset();
  EXPECT_EQ(released.load(), 11);
}

}  // namespace
}  // namespace kvn::event_routing
