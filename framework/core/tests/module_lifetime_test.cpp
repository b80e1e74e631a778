/*
 * Covers the registry that runs destruction callbacks by priority and keeps track of modules, and
 * the counters of live objects. Fixture tests each get a registry of their own instead of the
 * process-wide one, so callbacks from one test can't run in another. The callbacks append their
 * names to `order`, which thus records what ran and in which sequence. A cookie stands for one
 * registration, and its id becomes 0 once it is released.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/core/fatal.h"
#include "framework/core/module_exportable.h"
#include "framework/core/module_lifetime.h"
#include "framework/core/tests/dump_recorder.h"

namespace {

using kvn::mi::destruction_callback_cookie;

struct lifetime_fixture : ::testing::Test {
  std::shared_ptr<kvn::mi::IModuleLifetime> registry = std::make_shared<kvn::mi::ModuleLifetimeLib>();
  std::vector<std::string> order;
  // The callback keeps the bare name pointer until it runs, so pass string literals.
  destruction_callback_cookie add(const char* name, int priority) {
    return registry->RegisterDestructionCallback([this, name] { order.push_back(name); }, nullptr, priority);
  }
};

TEST_F(lifetime_fixture, CallbacksRunFromHighestPriorityNewestFirstAmongEquals) {
  auto a = add("first 5", 5), b = add("9", 9), c = add("second 5", 5);
  // Ids start at 1, which leaves 0 free to mark a released cookie.
  EXPECT_EQ(a.id, 1);
  registry->RunDestructionCallbacks();
  EXPECT_EQ(order, (std::vector<std::string>{"9", "second 5", "first 5"}));
  // The registry no longer holds the destruction list: releasing only empties.
  registry->UnregisterDestructionCallback(a);
  b.reset();
  EXPECT_EQ(b.id, 0);
  EXPECT_EQ(order.size(), 3u);
}

TEST_F(lifetime_fixture, ReleasedCallbackIsDroppedUncalledAndSecondReleaseDoesNothing) {
  auto a = add("a", 1);
  registry->UnregisterDestructionCallback(a);
  EXPECT_EQ(a.id, 0);
  registry->UnregisterDestructionCallback(a);
  registry->RunDestructionCallbacks();
  EXPECT_TRUE(order.empty());
}

TEST_F(lifetime_fixture, RunOnReleaseRunsEverythingAheadOfTheReleasedCallback) {
  auto a = add("a", 30), b = add("b", 20), c = add("c", 10), d = add("d", 0);
  registry->SetRunCallbacksOnRelease();
  // Releasing c (10) first runs a (30) and b (20), then c itself. d (0) ranks below c and waits
  // for the full run.
  registry->UnregisterDestructionCallback(c);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_NE(c.id, 0);
  registry->UnregisterDestructionCallback(a);  // found among the done ones
  EXPECT_EQ(a.id, 0);
  registry->RunDestructionCallbacks();
  EXPECT_EQ(order.back(), "d");
}

TEST_F(lifetime_fixture, CallbackMayReleaseAnAlreadyRunCookie) {
  destruction_callback_cookie first = add("first", 9);
  // This callback enters the registry again during the run, so the registry must allow that.
  // "first" has priority 9 and has already run by then.
  registry->RegisterDestructionCallback([&] { registry->UnregisterDestructionCallback(first); }, nullptr, 1);
  EXPECT_NO_THROW(registry->RunDestructionCallbacks());
  EXPECT_EQ(first.id, 0);
}

TEST_F(lifetime_fixture, UnknownCookieIsAnError) {
  auto a = add("a", 1);
  // The copy keeps its id when the original is zeroed. Releasing an id the registry no longer
  // knows throws, whereas a zeroed cookie is ignored.
  auto stray = a;
  registry->UnregisterDestructionCallback(a);
  try {
    registry->UnregisterDestructionCallback(stray);
    FAIL();
  } catch (const kvn::exceptions::error& e) {
    EXPECT_STREQ(e.what(), "Callback not found");
  }
}

struct plain_module : kvn::mi::IModule {};

TEST_F(lifetime_fixture, ModulesAreRegisteredOnce) {
  // Must exist before the fatal error is raised, so that the dump it causes is counted here.
  kvn::testing::dump_recorder dumps;
  plain_module module;
  registry->RegisterModule(&module);
  EXPECT_TRUE(registry->IsModuleRegistered(&module));
  EXPECT_FALSE(registry->IsModuleInUse(&module, &module));
  try {
    registry->RegisterModule(&module);
    FAIL();
  } catch (const kvn::exceptions::fatal& e) {
    EXPECT_STREQ(e.what(), "Module is being registered for the second time");
  }
  EXPECT_EQ(dumps.dumps().size(), 1u);
}

TEST_F(lifetime_fixture, AcquireModuleCallsTheFunction) {
  auto made = std::make_shared<plain_module>();
  EXPECT_EQ(registry->AcquireModule([&] { return std::static_pointer_cast<kvn::mi::IModule>(made); }), made);
  EXPECT_THROW(registry->AcquireModule({}), std::bad_function_call);
}

TEST(module_lifetime_lib, OneRegistryPerProcess) {
  EXPECT_EQ(kvn::mi::GetModuleLifetimeLib(), kvn::mi::GetModuleLifetimeLib());
}

TEST(live_object_counters, HalvesCountWithoutCarry) {
  auto before = kvn::mi::detail::ObjectCounters();
  {
    plain_module module;
    auto during = kvn::mi::detail::ObjectCounters();
    // One object adds 1 to each 32-bit half: 2^32 + 1 is 0x100000001.
    EXPECT_EQ(during - before, 0x100000001ull);
  }
  EXPECT_EQ(kvn::mi::detail::ObjectCounters(), before);
  // Adding 0xFFFFFFFF to a 32-bit half takes 1 away from it, and the next call adds it back. A
  // plain 64-bit sum would come out 2^32 too high, with a carry in the upper half.
  kvn::mi::detail::UpdateObjectCounters(0xFFFFFFFFull);  // low half wraps below zero
  kvn::mi::detail::UpdateObjectCounters(1);
  EXPECT_EQ(kvn::mi::detail::ObjectCounters(), before);
}

}  // namespace
