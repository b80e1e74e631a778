/*
 * Tests the at-exit list's order, thresholds, failure handling and host registration. Fixture
 * tests run the list directly and compare what their nodes recorded. Host scenarios run as named
 * child processes whose printed lines the parent test compares in order, which also lets it see
 * nodes that run only at process exit. The remaining tests cover the separate exit list of the
 * main program, alone and together with the first one.
 */
#include "framework/core/at_exit_actions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/connectors.h"
#include "framework/core/main_exit_list.h"
#include "framework/core/tests/dump_recorder.h"
#include "platform/loader/module.h"
#include "testing/child_process.h"

namespace kvn::lifetime {
namespace {

using impl::at_exit_actions;

class AtExitActions : public ::testing::Test {
 protected:
  // The list outlives each test, while recording nodes capture the fixture by pointer. Draining to
  // 0 here runs any node a test left behind while its fixture still exists.
  void TearDown() override {
    at_exit_actions::run(0);
    impl::set_host_exit_registrar(nullptr);
  }

  // Adds a node that records its longevity (and a tag) when it runs.
  void add_recording(std::uint32_t longevity, int tag = 0) {
    at_exit_actions::add(create_at_exit_action_node(longevity, [this, longevity, tag] {
      std::lock_guard<std::mutex> hold(mutex_);
      ran_.push_back({longevity, tag});
    }));
  }

  // Returns a copy taken under the lock, so the comparison doesn't touch the live vector.
  std::vector<std::pair<std::uint32_t, int>> ran() {
    std::lock_guard<std::mutex> hold(mutex_);
    return ran_;
  }

  std::mutex mutex_;
  std::vector<std::pair<std::uint32_t, int>> ran_;
};

using Ran = std::vector<std::pair<std::uint32_t, int>>;

TEST_F(AtExitActions, RunsDownToTheThresholdHighestFirst) {
  add_recording(10);
  add_recording(200999);
  add_recording(301001);
  // 301001 and 200999 reach the threshold and run now; 10 stays queued until the run down to 0.
  at_exit_actions::run(100000);
  EXPECT_EQ(ran(), (Ran{{301001, 0}, {200999, 0}}));
  EXPECT_TRUE(at_exit_actions::exit_started.load());
  at_exit_actions::run(0);
  EXPECT_EQ(ran(), (Ran{{301001, 0}, {200999, 0}, {10, 0}}));
}

TEST_F(AtExitActions, EqualLongevitiesRunNewestFirst) {
  add_recording(500, 1);
  add_recording(500, 2);
  add_recording(400, 3);
  // Added after the 400 node, yet it runs first among the 500s: longevity decides before age, and
  // age only breaks ties.
  add_recording(500, 4);
  at_exit_actions::run(0);
  EXPECT_EQ(ran(), (Ran{{500, 4}, {500, 2}, {500, 1}, {400, 3}}));
}

TEST_F(AtExitActions, ThrowingActionRequestsADumpAndTheRunGoesOn) {
  kvn::testing::dump_recorder recorder;
  add_recording(100, 1);
  // Placed between 300 and 100, so the record of 100 proves that the run went on past the
  // exception.
  at_exit_actions::add(create_at_exit_action_node(200, [] { throw std::runtime_error("broken"); }));
  add_recording(300, 3);
  at_exit_actions::run(0);
  EXPECT_EQ(ran(), (Ran{{300, 3}, {100, 1}}));
  auto dumps = recorder.dumps();
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].code, 0xCEDE0303u);
  EXPECT_EQ(dumps[0].message, "Atexit action throws exception!");
  EXPECT_NE(dumps[0].parameters[3], 0u);
}

TEST_F(AtExitActions, ActionsMayAddNodesThatRunInTheSameRun) {
  // The node of 1000 adds both others while run(100) is already under way, so the run must notice
  // new nodes before it ends.
  at_exit_actions::add(create_at_exit_action_node(1000, [this] {
    add_recording(900, 1);   // above the threshold: runs now
    add_recording(50, 2);    // below: stays
  }));
  at_exit_actions::run(100);
  EXPECT_EQ(ran(), (Ran{{900, 1}}));
  at_exit_actions::run(0);
  EXPECT_EQ(ran(), (Ran{{900, 1}, {50, 2}}));
}

// Two threads share the list: one runs it while the other pushes. A lost node would leave the
// counter below 2 * 5000 = 10000 and a repeated one would raise it above.
TEST_F(AtExitActions, NodesPushedDuringARunAreNeitherLostNorRunTwice) {
  constexpr int kNodes = 5000;
  std::atomic<int> runs{0};
  std::atomic<bool> go{false};
  // Gives the first run enough work to overlap with the pushing thread.
  for (int i = 0; i < kNodes; ++i)
    at_exit_actions::add(create_at_exit_action_node(1000, [&runs] { ++runs; }));
  std::thread pusher([&] {
    while (!go) std::this_thread::yield();
    // The longevities cycle through 1000, 1001 and 1002, all at or above the threshold, so new
    // nodes land both at and above the level of the queued ones.
    for (int i = 0; i < kNodes; ++i)
      at_exit_actions::add(create_at_exit_action_node(1000 + static_cast<std::uint32_t>(i % 3), [&runs] { ++runs; }));
  });
  go = true;
  at_exit_actions::run(1000);
  pusher.join();
  // After the join nothing more can arrive, so this run collects whatever the first one missed.
  at_exit_actions::run(1000);
  EXPECT_EQ(runs.load(), 2 * kNodes);
}

// Host registrations are process-wide and permanent, so their scenarios run in
// child processes of their own, which report what they observe line by line.
std::vector<unsigned> g_priorities;
std::vector<std::function<void()>> g_callbacks;
int g_cookies_alive = 0;

// Stands in for the host: it keeps the callback for the test to call by hand. The returned
// cookie's deleter lowers `g_cookies_alive`, which shows when the list lets go of its
// registration.
std::shared_ptr<void> fake_registrar(std::function<void()> callback, unsigned priority) {
  g_priorities.push_back(priority);
  g_callbacks.push_back(std::move(callback));
  ++g_cookies_alive;
  return std::shared_ptr<void>(new int(0), [](void* p) {
    --g_cookies_alive;
    delete static_cast<int*>(p);
  });
}

std::shared_ptr<void> throwing_registrar(std::function<void()>, unsigned) { throw std::runtime_error("no export"); }

std::string join(const std::vector<std::uint32_t>& values) {
  std::string text;
  for (unsigned v : values) text += (text.empty() ? "" : ",") + std::to_string(v);
  return text;
}

// Captures the longevity by value only, so the node can still run at process exit, after the
// scenario's function has returned.
void add_reporting(std::uint32_t longevity) {
  at_exit_actions::add(create_at_exit_action_node(longevity, [longevity] {
    kvn::testing::child_say("ran " + std::to_string(longevity));
  }));
}

// Four nodes give two registrations: both nodes of 201006 share priority 1006 (201006 - 200000),
// 250000 gets 50000, and 10 gets none.
KVN_TEST_CHILD(host_levels) {
  impl::set_host_exit_registrar(&fake_registrar);
  add_reporting(201006);
  add_reporting(201006);
  add_reporting(250000);
  add_reporting(10);
  kvn::testing::child_say("priorities " + join(g_priorities));
  // This callback was registered for 201006 but runs 250000: a call takes the highest level still
  // waiting, whichever callback the host uses. Both cookies stay alive until the second call has
  // run the last registered level.
  g_callbacks.at(0)();  // the host calls back once per level, highest first
  kvn::testing::child_say("cookies " + std::to_string(g_cookies_alive));
  g_callbacks.at(1)();
  kvn::testing::child_say("cookies " + std::to_string(g_cookies_alive));
  g_callbacks.at(0)();  // nothing left
  kvn::testing::child_say("done");
  return 0;
}

TEST(AtExitHost, LevelsAreRegisteredOnceAndRunInPriorityOrder) {
  auto child = kvn::testing::child_process::start("host_levels");
  const char* expected[] = {"priorities 1006,50000", "ran 250000", "cookies 2", "ran 201006", "ran 201006",
                            "cookies 0", "done", "ran 10"};  // the last at process exit
  for (const char* line : expected) EXPECT_EQ(child.read_line().value_or("<none>"), line);
  EXPECT_EQ(child.wait(), 0);
}

// Without an argument the level stays unregistered and its node waits for process exit; with one,
// a working registrar is installed before another node is added.
KVN_TEST_CHILD(failed_level) {
  impl::set_host_exit_registrar(&throwing_registrar);
  add_reporting(301001);
  kvn::testing::child_say("failed " + join(at_exit_actions::failed_longevities()));
  if (argc > 1) {  // a later registration succeeds: the failed level is retried
    impl::set_host_exit_registrar(&fake_registrar);
    // Longevity 20 asks for no registration of its own; adding it is what triggers the retry, so
    // the only priority recorded is 301001 - 200000 = 101001.
    add_reporting(20);
    kvn::testing::child_say("failed " + join(at_exit_actions::failed_longevities()) + " priorities " +
                            join(g_priorities));
  }
  return 0;
}

TEST(AtExitHost, FailedRegistrationIsRetriedAndTheNodeRunsAtExit) {
  auto without = kvn::testing::child_process::start("failed_level");
  EXPECT_EQ(without.read_line().value_or("<none>"), "failed 301001");
  EXPECT_EQ(without.read_line().value_or("<none>"), "ran 301001");  // the final run at process exit
  EXPECT_EQ(without.wait(), 0);

  auto retried = kvn::testing::child_process::start("failed_level", {"retry"});
  EXPECT_EQ(retried.read_line().value_or("<none>"), "failed 301001");
  // The two spaces enclose an empty list: no level is failed any more.
  EXPECT_EQ(retried.read_line().value_or("<none>"), "failed  priorities 101001");
  EXPECT_EQ(retried.read_line().value_or("<none>"), "ran 301001");
  EXPECT_EQ(retried.read_line().value_or("<none>"), "ran 20");
  EXPECT_EQ(retried.wait(), 0);
}

// The threshold is inclusive: 100000 runs at unload, while 99999 stays for the drain in TearDown.
TEST_F(AtExitActions, DllUnloadRunsDownTo100000) {
  add_recording(100000, 1);
  add_recording(99999, 2);
  on_korvane_dll_unload();
  EXPECT_EQ(ran(), (Ran{{100000, 1}}));
}

TEST(MainExitList, RunsNewestFirstAndSurvivesFailures) {
  kvn::testing::dump_recorder recorder;
  std::vector<int> order;
  using kvn::main::impl::at_exit_action_node;
  // These actions hold `order` by reference, so they have to run before the test returns.
  at_exit_action_node::push([&] { order.push_back(1); });
  at_exit_action_node::push([] { throw std::logic_error("failed"); });
  at_exit_action_node::push([&] { order.push_back(3); });
  at_exit_action_node::run_all();
  // The list also holds the framework's own final run, which ran too.
  EXPECT_EQ(order, (std::vector<int>{3, 1}));
  auto dumps = recorder.dumps();
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].code, 0xCEDE0703u);
  EXPECT_EQ(dumps[0].message,
            "kvn::main::impl::at_exit_action_node::action_failed_exception::action_failed_exception: atexit action "
            "throws exception!");
  // A second pass adds nothing, so the nodes, the throwing one included, were consumed by the
  // first.
  at_exit_action_node::run_all();
  EXPECT_EQ(order.size(), 2u);
}

// A main program's exit as the host of the product modules does it, with the real
// exit connector and on-exit store: its main returns, its own exit list runs (the
// store first, which calls each level's callback and the other modules' callbacks by
// priority, then the list's run down to 0), and only then the C runtime's exit.
KVN_TEST_CHILD(host_ordered_exit) {
  // The first two longevities become host priorities 1006 and 500, leaving room for the other
  // module's 700 between them. 150000 and 10 are not registered and wait for the list's own run
  // down to 0.
  add_reporting(201006);
  add_reporting(200500);
  add_reporting(150000);
  add_reporting(10);
  // Finds the module that contains this code from a function's address; the flag leaves its
  // reference count unchanged, so there is no handle to release.
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&add_reporting), &self);
  // Another module's callback, between the two levels.
  auto other = kvn::storage::register_on_exit_callback([] { kvn::testing::child_say("other module 700"); }, self, 700);
  // The exit code 1 reaches the parent's check of wait().
  if (!other) return 1;
  kvn::testing::child_say("registered " + join(at_exit_actions::registered_longevities()) + " failed " +
                          join(at_exit_actions::failed_longevities()));
  kvn::testing::child_say("main returns");
  kvn::main::impl::at_exit_action_node::run_all();  // what the program does after main
  kvn::testing::child_say("exit list done");
  return 0;
}

TEST(AtExitHost, TheMainProgramsExitListRunsTheLevelsInHostOrder) {
  auto child = kvn::testing::child_process::start("host_ordered_exit");
  // The empty text after "failed" means that both levels registered successfully.
  const char* expected[] = {"registered 201006,200500 failed ",
                            "main returns",
                            "ran 201006",
                            "other module 700",
                            "ran 200500",
                            "ran 150000",
                            "ran 10",
                            "exit list done"};
  for (const char* line : expected) EXPECT_EQ(child.read_line().value_or("<none>"), line);
  EXPECT_EQ(child.read_line().value_or("<none>"), "<none>");  // nothing is left for the C runtime's exit
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace kvn::lifetime
