/*
 * Tests waits that also listen for cancellation: the answers of wait_any_cancellable on a thread
 * with no scope, and a sleep that a cancelled scope breaks off.
 */
#include <gtest/gtest.h>

#include <vector>

#include "framework/core/handle_wrappers.h"
#include "framework/tasklib/cancellable_wait.h"
#include "framework/tasklib/canceled_exception.h"
#include "framework/tasklib/cancellation.h"
#include "framework/tasklib/this_task_cancellation.h"
#include "platform/sync/event.h"

namespace kvn::tasklib {
namespace {

TEST(CancellableWait, OutsideTaskThreadsThePlainWaitAnswers) {
  // Both events are manual-reset, so a wait that succeeds does not clear them.
  kvn::wrappers::win_handle a(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  kvn::wrappers::win_handle b(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const std::vector<HANDLE> handles{a.get(), b.get()};
  // The answer is -1 on timeout, the index of the signalled handle (1 for b), or -3 when the wait
  // itself fails.
  EXPECT_EQ(wait_any_cancellable(0, handles), -1);
  SetEvent(b.get());
  EXPECT_EQ(wait_any_cancellable(0, handles), 1);
  const std::vector<HANDLE> bad{reinterpret_cast<HANDLE>(0x7ff12344)};
  EXPECT_EQ(wait_any_cancellable(0, bad), -3);
}

TEST(CancellableWait, SleepThrowsWhenTheCurrentScopeIsCancelled) {
  class scope : public cancellation_base {} s;
  auto& ttc = this_task_cancellation();
  ttc.push(&s);
  EXPECT_NO_THROW(kvn::tasklib::sleep(0));
  s.cancel();
  // The infinite timeout means that only the cancellation can end this sleep.
  EXPECT_THROW(kvn::tasklib::sleep(kvn::threading::universal_timeout::infinite()), canceled_exception);
  // The scope was pushed by address, so it has to be popped before it goes out of scope.
  ttc.pop(&s);
}

}  // namespace
}  // namespace kvn::tasklib
