/*
 * Tests cancellation sources, the cookies that keep callbacks registered, the per-thread stack of
 * scopes and the container that releases cookies. Callbacks append to a list or raise a counter,
 * so the tests can compare order and number of calls after cancel() returns. Tests that push
 * scopes pop them again in reverse order, because the stack belongs to the thread and would
 * otherwise carry over into later tests.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "framework/tasklib/cancellation.h"
#include "framework/tasklib/cancellation_registration.h"
#include "framework/tasklib/keep_registered.h"
#include "framework/tasklib/this_task_cancellation.h"

namespace kvn::tasklib {
namespace {

class scope : public cancellation_base {};

TEST(Cancellation, SecondCancelRunsNoCallbackAgain) {
  scope s;
  int calls = 0;
  // The cookie has to be kept: releasing it unregisters the callback.
  auto cookie = register_cancellation_callback(&s, [&] { ++calls; });
  EXPECT_FALSE(s.is_canceled());
  // cancel() returns whether the source was cancelled before the call, so the first call gives
  // false and the second true.
  EXPECT_FALSE(s.cancel());
  EXPECT_TRUE(s.cancel());
  EXPECT_TRUE(s.is_canceled());
  EXPECT_EQ(calls, 1);
}

TEST(Cancellation, CallbacksRunInOrderAndRemovedOnesAreSkipped) {
  scope s;
  std::vector<int> order;
  // Declared ahead of the first callback, which captures it by reference and releases it while
  // cancel() is still going through the callbacks.
  std::shared_ptr<keep_registered> second;
  auto first = register_cancellation_callback(&s, [&] {
    order.push_back(1);
    second.reset();  // removes the next callback before it runs
  });
  second = register_cancellation_callback(&s, [&] { order.push_back(2); });
  auto third = register_cancellation_callback(&s, [&] { order.push_back(3); });
  s.cancel();
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

// Plain callbacks that record their label, to register one object several times.
struct recorder final : cancellation_callback {
  recorder(std::vector<int>& order, int label) : order(order), label(label) {}
  void on_canceled(cancellation_ifc*) override { order.push_back(label); }
  std::vector<int>& order;
  int label;
};

TEST(Cancellation, ManyCallbacksKeepOrderAndDuplicatesAndRemoveFirstMatchOnly) {
  scope s;
  std::vector<int> order;
  recorder a(order, 1), b(order, 2), c(order, 3), d(order, 4);
  // More entries than a state keeps inline; `a` twice, removed once.
  for (recorder* callback : {&a, &b, &a, &c, &d, &b}) s.add_cancellation_callback(callback);
  // Added as 1, 2, 1, 3, 4, 2. Removing a takes out only its first entry, leaving 2, 1, 3, 4, 2,
  // and removing c leaves 2, 1, 4, 2.
  s.remove_cancellation_callback(&a);
  s.remove_cancellation_callback(&c);
  s.remove_cancellation_callback(&c);  // absent now: nothing happens
  s.cancel();
  EXPECT_EQ(order, (std::vector<int>{2, 1, 4, 2}));
}

TEST(Cancellation, CookieReleasedInsideItsOwnCallbackDoesNotBlock) {
  scope s;
  std::shared_ptr<keep_registered> cookie;
  int calls = 0;
  cookie = register_cancellation_callback(&s, [&] {
    ++calls;
    // Releases the cookie on the thread that is running its callback; a release that waited for
    // that callback to finish would wait for itself.
    cookie.reset();
  });
  // Runs on another thread so that a deadlock fails the test instead of hanging it.
  std::thread canceller([&] { s.cancel(); });
  canceller.join();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(cookie);
}

TEST(Cancellation, ReleasedCookieUnregistersAndNullSourceGivesEmptyCookie) {
  scope s;
  int calls = 0;
  // The returned cookie is reset at once, so nothing is registered by the time of cancel().
  register_cancellation_callback(&s, [&] { ++calls; }).reset();
  s.cancel();
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(register_cancellation_callback(nullptr, [] {}));
}

TEST(Cancellation, ThrowingCallbackLeavesCancelAndStopsLaterCallbacks) {
  scope s;
  int later = 0;
  auto a = register_cancellation_callback(&s, [] { throw std::runtime_error("boom"); });
  auto b = register_cancellation_callback(&s, [&] { ++later; });
  EXPECT_THROW(s.cancel(), std::runtime_error);
  // The exception does not undo the cancellation: the source stays cancelled, and the second
  // cancel() returns true without running the throwing callback again.
  EXPECT_TRUE(s.is_canceled());
  EXPECT_EQ(later, 0);
  EXPECT_TRUE(s.cancel());
}

TEST(Cancellation, QueryInterfaceAnswersOwnIdentifiers) {
  scope s;
  EXPECT_EQ(s.query_interface(cancellation_ifc::id), static_cast<cancellation_ifc*>(&s));
  EXPECT_NE(s.query_interface(versioned_ifc::id), nullptr);
  // An interface the scope does not offer gives null rather than an exception.
  EXPECT_EQ(s.query_interface(sleep_ifc::id), nullptr);
}

TEST(ThisTaskCancellation, OutsideAnyRunnableEverythingIsHarmless) {
  auto& ttc = this_task_cancellation();
  EXPECT_FALSE(ttc.in_runnable());
  EXPECT_EQ(ttc.innermost(), nullptr);
  EXPECT_EQ(ttc.outermost(), nullptr);
  EXPECT_FALSE(ttc.is_canceled());
  EXPECT_FALSE(ttc.cancel_innermost());
  // Popping with nothing pushed must be tolerated.
  ttc.pop(nullptr);
  // sleep returns true when cancelled, so false here means that the time simply passed.
  EXPECT_FALSE(ttc.sleep(0));
}

TEST(ThisTaskCancellation, NestedScopesSeeOuterCancellation) {
  auto& ttc = this_task_cancellation();
  scope worker, task, inline_task;
  ttc.push(&worker);
  ttc.push(&task);
  ttc.push(&inline_task);
  EXPECT_EQ(ttc.outermost(), &worker);
  EXPECT_EQ(ttc.innermost(), &inline_task);
  auto* third = static_cast<this_task_cancellation_ifc_3*>(ttc.query_interface(this_task_cancellation_ifc_3::id));
  ASSERT_NE(third, nullptr);
  EXPECT_TRUE(third->contains(&task));

  bool other_thread_sees_scope = true;
  // The same ttc reference is used on the new thread, yet it reports that thread's own stack,
  // which is empty.
  std::thread([&] { other_thread_sees_scope = ttc.in_runnable(); }).join();
  EXPECT_FALSE(other_thread_sees_scope);

  EXPECT_FALSE(ttc.is_canceled());
  worker.cancel();
  // Only the outermost scope was cancelled; the two nested inside it have not been, but the thread
  // as a whole counts as cancelled.
  EXPECT_TRUE(ttc.is_canceled());
  EXPECT_TRUE(ttc.sleep(1000));  // cancelled: returns at once
  ttc.pop(&inline_task);
  ttc.pop(&task);
  ttc.pop(&worker);
  EXPECT_FALSE(ttc.in_runnable());
}

TEST(ThisTaskCancellation, CallbackOnAllScopesRunsOncePerScopeAndReleaseRemovesIt) {
  auto& ttc = this_task_cancellation();
  scope outer, inner;
  ttc.push(&outer);
  ttc.push(&inner);
  int calls = 0;
  // One cookie covers the callback on both scopes, so cancelling inner calls it once and leaves it
  // registered on outer.
  auto cookie = this_task::register_cancellation_callback_without_cancelation_check([&] { ++calls; });
  inner.cancel();
  EXPECT_EQ(calls, 1);
  // Takes the callback off outer too, which is why the next cancel leaves the count at 1.
  cookie.reset();
  outer.cancel();
  EXPECT_EQ(calls, 1);
  ttc.pop(&inner);
  ttc.pop(&outer);
}

TEST(Registrations, ClearsNewestFirstOutsideTheLockAndIgnoresNull) {
  auto list = std::make_shared<keep_registered_container>();
  std::vector<int> order;
  list->add(nullptr);
  list->add(make_reg_cookie([&] { order.push_back(1); }));
  // This cookie's release adds to the same list: it would deadlock under the lock.
  list->add(make_reg_cookie([&, raw = list.get()] {
    order.push_back(2);
    raw->add(make_reg_cookie([&] { order.push_back(3); }));
  }));
  list->clear();
  // The newest cookie records 2 and adds another; that one is now the newest, so 3 comes before 1.
  EXPECT_EQ(order, (std::vector<int>{2, 3, 1}));
  list->clear();
}

}  // namespace
}  // namespace kvn::tasklib
