#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "diagnostics/registration.h"
#include "diagnostics/test_stopper.h"

namespace {

using kvn::net_diag::test_stopper;
using kvn::types::reg_holder;
using kvn::types::registrator_intf;

TEST(RegHolder, FiresInRegistrationOrderAndSkipsReleasedTokens) {
  reg_holder<void> holder;
  std::vector<int> calls;
  auto first = holder.register_impl([&] { calls.push_back(1); }, {});
  auto second = holder.register_impl([&] { calls.push_back(2); }, {});
  auto third = holder.register_impl([&] { calls.push_back(3); }, {});
  second.reset();
  EXPECT_EQ(holder.size_for_testing(), 3u) << "a released entry stays until the next registration";
  holder.call_all();
  EXPECT_EQ(calls, (std::vector<int>{1, 3}));
  auto fourth = holder.register_impl([&] { calls.push_back(4); }, {});
  EXPECT_EQ(holder.size_for_testing(), 3u) << "the next registration purges the released entry";
}

TEST(RegHolder, OnUnregisterRunsOnceWhenTheTokenGoes) {
  reg_holder<void> holder;
  int unregistered = 0;
  auto token = holder.register_impl([] {}, [&] { ++unregistered; });
  token->unregister();
  EXPECT_EQ(unregistered, 1);
  token->unregister();
  token.reset();
  EXPECT_EQ(unregistered, 1) << "unregistering twice has no further effect";
}

TEST(RegHolder, CallbacksRegisteredDuringAPassWaitForTheNextOne) {
  reg_holder<void> holder;
  int late_calls = 0;
  std::unique_ptr<kvn::types::registration_token> late;
  auto token = holder.register_impl(
      [&] {
        if (!late) late = holder.register_impl([&] { ++late_calls; }, {});
      },
      {});
  holder.call_all();
  EXPECT_EQ(late_calls, 0);
  holder.call_all();
  EXPECT_EQ(late_calls, 1);
}

TEST(RegHolder, ACallbackMayUnregisterItselfAndAnotherDuringThePass) {
  reg_holder<void> holder;
  std::unique_ptr<kvn::types::registration_token> own, other;
  int other_calls = 0;
  bool own_called = false;
  own = holder.register_impl(
      [&] {
        own_called = true;
        own.reset();
        other->unregister();
      },
      {});
  other = holder.register_impl([&] { ++other_calls; }, {});
  holder.call_all();
  EXPECT_TRUE(own_called);
  EXPECT_EQ(other_calls, 0);
}

TEST(RegHolder, AnEmptyCallbackThrowsBadFunctionCall) {
  reg_holder<void> holder;
  auto token = holder.register_impl(std::function<void()>(), {});
  EXPECT_THROW(holder.call_all(), std::bad_function_call);
}

TEST(RegHolder, UnregisterWaitsForARunningCallback) {
  reg_holder<void> holder;
  std::atomic<bool> entered{false}, release{false}, finished{false};
  auto token = holder.register_impl(
      [&] {
        entered = true;
        while (!release) std::this_thread::yield();
        finished = true;
      },
      {});
  std::thread firing([&] { holder.call_all(); });
  while (!entered) std::this_thread::yield();
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
  });
  token->unregister();
  EXPECT_TRUE(finished) << "unregister returned while its callback was still running";
  firing.join();
  releaser.join();
}

TEST(TestStopper, DestructionCallsEachHeldRegistrationOnce) {
  int held = 0, released = 0;
  std::shared_ptr<registrator_intf> kept;
  {
    test_stopper stopper;
    kept = stopper.register_callback([&] { ++held; });
    auto gone = stopper.register_callback([&] { ++released; });
    gone.reset();
  }
  EXPECT_EQ(held, 1);
  EXPECT_EQ(released, 0) << "a token released before the destruction is never called";
  kept.reset();  // the token outlives its stopper and is still released safely
  EXPECT_EQ(held, 1);
}

TEST(TestStopper, RegisteringOnAStoppedStopperCallsAtOnceAndReturnsALiveToken) {
  test_stopper stopper;
  stopper.stop();
  EXPECT_TRUE(stopper.stopped());
  int calls = 0;
  auto token = stopper.register_callback([&] { ++calls; });
  ASSERT_TRUE(token);
  EXPECT_EQ(calls, 1);
  token.reset();
  EXPECT_EQ(calls, 1) << "releasing the token calls nothing";
}

TEST(TestStopper, StopCallsOnceAndTheDestructionDoesNotCallAgain) {
  int calls = 0;
  std::shared_ptr<registrator_intf> token;
  {
    test_stopper stopper;
    EXPECT_FALSE(stopper.stopped());
    token = stopper.register_callback([&] { ++calls; });
    stopper.stop();
    EXPECT_EQ(calls, 1);
    stopper.stop();
    EXPECT_EQ(calls, 1);
  }
  EXPECT_EQ(calls, 1);
}

TEST(TestStopper, ACallbackRunsWithoutStopperLocksHeld) {
  // A callback that registers another one must not deadlock, whether it runs at
  // registration or in the firing pass.
  test_stopper stopper;
  std::shared_ptr<registrator_intf> inner;
  int inner_calls = 0;
  auto outer = stopper.register_callback([&] { inner = stopper.register_callback([&] { ++inner_calls; }); });
  stopper.stop();
  EXPECT_EQ(inner_calls, 1) << "registered on a stopped stopper: called at once";
}

TEST(TestStopper, EveryRegistrationRacingAStopIsCalledExactlyOnce) {
  for (int round = 0; round < 200; ++round) {
    std::optional<test_stopper> stopper(std::in_place);
    constexpr int kCount = 8;
    std::atomic<int> calls[kCount] = {};
    std::vector<std::shared_ptr<registrator_intf>> tokens(kCount);
    std::atomic<bool> go{false};
    std::thread registering([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kCount; ++i) tokens[i] = stopper->register_callback([&calls, i] { ++calls[i]; });
    });
    go = true;
    stopper->stop();
    registering.join();
    stopper.reset();
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(calls[i].load(), 1) << "round " << round << " callback " << i;
  }
}

}  // namespace
