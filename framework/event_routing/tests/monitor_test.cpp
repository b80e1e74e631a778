/*
 * Checks the order in which monitors are called, what a snapshot of the list keeps, and when
 * releasing a registration cookie blocks. Registering returns a shared cookie, and dropping it
 * removes the monitor. Calls run over a snapshot from GetMonitors, so list changes do not alter
 * its entries.
 */
#include "framework/event_routing/monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "framework/tasklib/tests/test_event.h"

namespace kvn::event_routing {
namespace {

using kvn::tasklib::testing::test_event;
using Monitors = MonitorHandlers<void(int)>;

TEST(MonitorHandlers, RemovalMovesTheLastMonitorIntoTheGap) {
  auto list = std::make_shared<Monitors>();
  std::vector<std::string> order;
  auto a = list->RegisterMonitorHandler([&](int) { order.push_back("A"); });
  auto b = list->RegisterMonitorHandler([&](int) { order.push_back("B"); });
  auto c = list->RegisterMonitorHandler([&](int) { order.push_back("C"); });
  const auto before = list->GetMonitors();
  a.reset();
  Monitors::CallMonitors(list->GetMonitors(), 1);
  // Dropping A puts the last entry, C, into slot 0, which gives C, B.
  EXPECT_EQ(order, (std::vector<std::string>{"C", "B"}));
  // A snapshot taken earlier holds A only weakly.
  order.clear();
  Monitors::CallMonitors(before, 1);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "C"}));
  // A monitor registered after the snapshot is not in it.
  auto d = list->RegisterMonitorHandler([&](int) { order.push_back("D"); });
  order.clear();
  Monitors::CallMonitors(before, 1);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "C"}));
  // A cookie outliving its list does nothing.
  list.reset();
  d.reset();
}

TEST(MonitorHandlers, UnownedListRefusesRegistration) {
  Monitors unowned;
  // std::bad_weak_ptr tells that registration needs a list already owned by a shared_ptr, as the
  // other tests have.
  EXPECT_THROW(unowned.RegisterMonitorHandler([](int) {}), std::bad_weak_ptr);
  EXPECT_TRUE(unowned.GetMonitors().empty());
}

TEST(MonitorHandlers, ReleaseWaitsForRunningCallsExceptFromInside) {
  auto list = std::make_shared<Monitors>();
  std::shared_ptr<kvn::tasklib::keep_registered> own;
  // The lambda drops its own cookie during the call. Waiting for running calls here would be
  // waiting for itself, a deadlock.
  own = list->RegisterMonitorHandler([&](int) { own.reset(); });
  Monitors::CallMonitors(list->GetMonitors(), 1);  // returns: released from inside
  EXPECT_TRUE(list->GetMonitors().empty());

  test_event entered, release;
  auto busy = list->RegisterMonitorHandler([&](int) {
    entered.set();
    release.wait(10000);
  });
  std::thread caller([&] { Monitors::CallMonitors(list->GetMonitors(), 1); });
  ASSERT_TRUE(entered.wait(10000));
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    busy.reset();
    released = true;
  });
  // Gives the releaser time to return too early; it must still be blocked while the monitor runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(released.load());
  release.set();
  releaser.join();
  caller.join();
  EXPECT_TRUE(released.load());
}

}  // namespace
}  // namespace kvn::event_routing
