/*
 * Drives an event router from the outside: handlers and monitors are registered, events are
 * broadcast, and the recorded calls, records, log text or dumps are compared with exact
 * expectations. Handler functions run on other threads than the broadcaster, so a test either
 * broadcasts with the synchronous parameter or waits for an event object that the handler sets.
 * Results shared between threads sit behind a mutex, in atomics, or are read only after such a
 * wait. A registration lasts as long as its cookie, so tests keep cookies in locals until their
 * checks are done. Timeouts on the waits turn a lost call into a failed check.
 */
#include "framework/event_routing/event_router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/tests/dump_recorder.h"
#include "framework/log/log_module.h"
#include "framework/log/tests/sink_capture.h"
#include "framework/serialization/data.h"
#include "framework/tasklib/tests/test_event.h"
#include "platform/exceptions/guarded.h"
#include "testing/child_process.h"

namespace kvn::event_routing::impl {
namespace {

using kvn::tasklib::testing::test_event;
namespace names = routing_parameter_names;

// Carries no data. The cumulative test only needs distinct objects whose addresses it can compare.
struct test_holder final : kvn::serialization::IDataHolder {
  kvn::serialization::IData* GetData() const override { return nullptr; }
};

// Builds the map that makes BroadcastEvent wait for its handlers, for at most limit_ms
// milliseconds. Tests in which the handler may not run pass a finite limit such as 5000.
RoutingParameters synchronous(std::int64_t limit_ms = -1) {
  RoutingParameters params;
  SetRoutingParameter(params, names::synchronous, limit_ms);
  return params;
}

// Handlers made by add() capture this. Cookies held in a test body are released before the fixture
// is destroyed, and releasing one waits for its running calls, so such a handler does not touch
// the list after it is gone.
class EventRouterTest : public ::testing::Test {
 protected:
  void record(const std::string& call) {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.push_back(call);
  }
  // Returns a copy made under the lock, so a check works on a snapshot while handlers may still be
  // adding entries.
  std::vector<std::string> recorded() {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.clear();
  }
  // A handler with a pre-check, both recording "<what>:<name>:<paths>".
  std::shared_ptr<kvn::tasklib::keep_registered> add(const std::string& path, const std::string& name) {
    // Without a queue the run parts of different handlers have no fixed order. The name is
    // captured by value because the functions outlive this call. The caller must keep the result:
    // dropping it unregisters the handler.
    return router->RegisterHandler(
        nullptr, path,
        [this, name](const std::string& paths, const DataHolderPtr&, const RoutingParameters&) {
          record("pre:" + name + ":" + paths);
          return true;
        },
        [this, name](const std::string& paths, const DataHolderPtr&, const RoutingParameters&) {
          record("run:" + name + ":" + paths);
        },
        name);
  }

  // Has to be owned by a shared_ptr, because RegisterHandler throws std::bad_weak_ptr on a router
  // without one.
  std::shared_ptr<EventRoutingImpl> router = EventRoutingImpl::Create();

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

TEST_F(EventRouterTest, HandlersAreReachedOnceEachFromTheDeepestLevel) {
  auto all = add("*", "all");
  auto below = add("a.b.*", "below");
  auto exact = add("a.b.c", "exact");

  router->BroadcastEvent("a.b.c", nullptr, synchronous(), nullptr);
  auto calls = recorded();
  // Three handlers with a pre-check and a run each give 6 entries, and the unlimited synchronous
  // wait means they are complete here.
  ASSERT_EQ(calls.size(), 6u);
  // Only the pre-checks have a fixed order, from the deepest pattern (a.b.c) to the shallowest
  // (*). The runs are separate tasks, so they are left out of the order check.
  std::vector<std::string> prechecks;
  for (const auto& c : calls)
    if (c.starts_with("pre:")) prechecks.push_back(c);
  EXPECT_EQ(prechecks, (std::vector<std::string>{"pre:exact:a.b.c", "pre:below:a.b.c", "pre:all:a.b.c"}));

  clear();
  // The pattern a.b.* needs a further part after a.b, so the path a.b itself reaches only the
  // handler of *.
  router->BroadcastEvent("a.b", nullptr, synchronous(), nullptr);
  EXPECT_EQ(recorded(), (std::vector<std::string>{"pre:all:a.b", "run:all:a.b"}));

  clear();
  // The list is split at semicolons and the empty element is dropped. A handler is called once
  // with the paths it matches, joined again: "exact" gets a.b.c alone, the other two get
  // a.b.c;a.b.d. That makes 6 entries, not one call per path.
  router->BroadcastEvent("a.b.c;;a.b.d", nullptr, synchronous(), nullptr);
  calls = recorded();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"pre:all:a.b.c;a.b.d", "pre:below:a.b.c;a.b.d", "pre:exact:a.b.c",
                                             "run:all:a.b.c;a.b.d", "run:below:a.b.c;a.b.d", "run:exact:a.b.c"}));

  clear();
  // Both strings hold no path once empty elements are dropped, so not even the handler of * is
  // called.
  for (const char* nothing : {"", ";;"}) router->BroadcastEvent(nothing, nullptr, synchronous(), nullptr);
  EXPECT_TRUE(recorded().empty());

  EXPECT_EQ(router->EnumerateHandlers(),
            (std::vector<std::pair<std::string, std::string>>{{"*", "all"}, {"a.b.*", "below"}, {"a.b.c", "exact"}}));
  // Dropping the cookie takes the handler out of the listing by the time reset() returns.
  below.reset();
  EXPECT_EQ(router->EnumerateHandlers().size(), 2u);
}

TEST_F(EventRouterTest, PreCheckVetoesAndPreCheckOnlyHandlers) {
  auto vetoed = router->RegisterHandler(
      nullptr, "e", [](auto&&...) { return false; }, [this](auto&&...) { record("vetoed ran"); }, "vetoed");
  // The handler function may be null when there is a pre-check; the registration then does its
  // work in the pre-check alone.
  auto check_only = router->RegisterHandler(
      nullptr, "e",
      [this](auto&&...) {
        record("check only");
        return true;
      },
      nullptr, "check_only");
  router->BroadcastEvent("e", nullptr, synchronous(), nullptr);
  // The missing "vetoed ran" shows that a pre-check returning false stops its own handler, while
  // the other handler of the same path is still served.
  EXPECT_EQ(recorded(), (std::vector<std::string>{"check only"}));
}

TEST_F(EventRouterTest, SynchronousWaitsUpToItsLimitOnAnotherThread) {
  test_event release;
  std::atomic<bool> finished{false};
  std::atomic<std::thread::id> ran_on;
  auto cookie = router->RegisterHandler(
      nullptr, "slow", nullptr,
      [&](auto&&...) {
        ran_on = std::this_thread::get_id();
        // The handler stays here until the test lets it go, which makes "still running" a state
        // the test controls. The 10 seconds only bound a failing run.
        release.wait(10000);
        finished = true;
      },
      "slow");

  // -1 (all low bits set) waits without limit.
  std::thread releaser([&] {
    // Gives the broadcast time to be really waiting. If it returned without waiting, finished
    // would still be false at the check below.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release.set();
  });
  router->BroadcastEvent("slow", nullptr, synchronous(-1), nullptr);
  EXPECT_TRUE(finished.load());
  EXPECT_NE(ran_on.load(), std::this_thread::get_id());
  releaser.join();

  // 0 and a short limit return while the handler is still running.
  for (std::int64_t limit : {0, 50}) {
    SCOPED_TRACE(limit);
    // The event stays set from the round before. Without the reset the handler would run straight
    // through, and finished could already be true at the check.
    ResetEvent(release.handle);
    finished = false;
    router->BroadcastEvent("slow", nullptr, synchronous(limit), nullptr);
    // The handler cannot have passed release.wait yet, so false is the expected value however
    // quickly the broadcast came back.
    EXPECT_FALSE(finished.load());
    release.set();
    // Polls for at most 1000 times 10 ms, about 10 seconds. The call must be over before the next
    // round resets the event and the flag it uses.
    for (int i = 0; i < 1000 && !finished.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(finished.load());
  }
}

TEST_F(EventRouterTest, HandlersOfOneQueueNeverOverlapAndKeepPushOrder) {
  // Both handlers get this same queue, so the rule under test covers calls of different handlers
  // and not just repeated calls of one.
  auto queue = router->CreateTaskQueue();
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> done{0};
  test_event all_done;
  constexpr int events = 30;
  auto make_handler = [&](const std::string& name) {
    return [&, name](const std::string&, const DataHolderPtr&, const RoutingParameters& params) {
      // fetch_add returns the count before the call, so anything but 0 means another handler body
      // is between its two counter updates at this moment.
      if (inside.fetch_add(1) != 0) overlapped = true;
      // Stretches each call so that two overlapping ones would be likely to meet in the counter.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      record(name + std::to_string(params.at("n").numValue));
      inside.fetch_sub(1);
      // The old count plus one equals 60 only in the last of the 2 * 30 calls, so the event is set
      // once, after everything has been recorded.
      if (done.fetch_add(1) + 1 == 2 * events) all_done.set();
    };
  };
  auto first = router->RegisterHandler(queue, "q", nullptr, make_handler("A"), "A");
  auto second = router->RegisterHandler(queue, "q", nullptr, make_handler("B"), "B");
  std::vector<std::string> expected;
  for (int i = 0; i < events; ++i) {
    RoutingParameters params;
    SetRoutingParameter(params, "n", std::int64_t{i});
    // No synchronous parameter here: the broadcasts return without waiting and the calls pile up
    // in the queue. Each event adds A before B, the order of registration, which gives A0, B0, A1,
    // B1 and so on.
    router->BroadcastEvent("q", nullptr, params, nullptr);
    expected.push_back("A" + std::to_string(i));
    expected.push_back("B" + std::to_string(i));
  }
  ASSERT_TRUE(all_done.wait(20000));
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(recorded(), expected);
}

TEST_F(EventRouterTest, ReleasingACookieWaitsForRunningCallsExceptItsOwn) {
  // Released inside its own call: returns at once, and the handler is gone.
  auto self_releasing = std::make_shared<std::shared_ptr<kvn::tasklib::keep_registered>>();
  *self_releasing = router->RegisterHandler(
      nullptr, "self", nullptr,
      [this, self_releasing](auto&&...) {
        // Empties the slot that holds this handler's own cookie. Waiting for running calls here
        // would mean waiting for itself; the entry recorded on the next line shows that reset()
        // came back.
        self_releasing->reset();
        record("released");
      },
      "self");
  router->BroadcastEvent("self", nullptr, synchronous(10000), nullptr);
  EXPECT_EQ(recorded(), (std::vector<std::string>{"released"}));
  EXPECT_TRUE(router->EnumerateHandlers().empty());

  // Released on another thread: blocks until the call has returned.
  test_event entered, release;
  std::atomic<bool> returned{false};
  auto cookie = router->RegisterHandler(
      nullptr, "busy", nullptr,
      [&](auto&&...) {
        entered.set();
        release.wait(10000);
        returned = true;
      },
      "busy");
  // Empty parameters, so the broadcast does not wait and the test can go on while the handler is
  // held in release.wait.
  router->BroadcastEvent("busy", nullptr, {}, nullptr);
  // The cookie may be released only once the call is running; before that there would be no call
  // for the release to wait for.
  ASSERT_TRUE(entered.wait(10000));
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    cookie.reset();
    released = true;
  });
  // Time for the other thread to get into cookie.reset(). The flag set after it must then still be
  // false.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(released.load());
  release.set();
  releaser.join();
  // No extra wait is needed: the join follows the return of reset(), and reset() returns only
  // after the handler has.
  EXPECT_TRUE(returned.load());
}

TEST_F(EventRouterTest, HandlerReleasingTheLastReferenceToItsRouterDoesNotBlock) {
  // The cookie is the router's only owner: releasing it inside the handler
  // destroys the router on one of the router's own tasks.
  for (const bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "on a queue" : "without a queue");
    // A router of its own instead of the fixture's, because it has to be destroyed while the
    // handler is running. The weak pointer observes that without keeping it alive.
    auto owner = EventRoutingImpl::Create();
    std::weak_ptr<EventRoutingImpl> watch = owner;
    test_event go, done;
    auto self_releasing = std::make_shared<std::shared_ptr<kvn::tasklib::keep_registered>>();
    *self_releasing = owner->RegisterHandler(
        queued ? owner->CreateTaskQueue() : nullptr, "last", nullptr,
        [self_releasing, &go, &done](auto&&...) {
          // Holds the handler until the test has dropped its own reference; otherwise the release
          // below would not be the last one.
          go.wait(10000);
          self_releasing->reset();
          done.set();
        },
        "last");
    owner->BroadcastEvent("last", nullptr, {}, nullptr);
    owner.reset();
    go.set();
    ASSERT_TRUE(done.wait(10000));
    // done is set after the handler's reset() returned, so the router must be gone by now and not
    // at some later time.
    EXPECT_TRUE(watch.expired());
  }
}

TEST_F(EventRouterTest, CumulativeCallsBecomeOneEventWithTheLastDataAndTheCount) {
  std::atomic<int> calls{0};
  // Plain variables are enough: the handler writes them before it sets delivered, and the test
  // reads them after a successful wait for it.
  std::int64_t count = 0, value = 0;
  DataHolderPtr seen;
  test_event delivered;
  auto cookie = router->RegisterHandler(
      nullptr, "cumulative", nullptr,
      [&](const std::string&, const DataHolderPtr& data, const RoutingParameters& params) {
        count = params.at(names::cumulative_event_count).numValue;
        value = params.at("v").numValue;
        seen = data;
        ++calls;
        delivered.set();
      },
      "counter");
  std::vector<DataHolderPtr> holders;
  for (int i = 1; i <= 3; ++i) {
    holders.push_back(std::make_shared<test_holder>());
    RoutingParameters params;
    SetRoutingParameter(params, "v", std::int64_t{i});
    // The three calls follow each other while the first one's event is still pending, so they are
    // merged into it.
    router->BroadcastCumulativeEvent(300000, "cumulative", holders.back(), params, nullptr);
  }
  ASSERT_TRUE(delivered.wait(10000));
  // Leaves time for a wrong second delivery to arrive before the calls are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.load(), 1);
  // The count covers the three merged calls, while the value 3 and the holder come from the last
  // of them (i = 3).
  EXPECT_EQ(count, 3);
  EXPECT_EQ(value, 3);
  EXPECT_EQ(seen, holders.back());

  // A later call starts a new cycle.
  ResetEvent(delivered.handle);
  router->BroadcastCumulativeEvent(1000, "cumulative", nullptr, {{"v", {7, ""}}}, nullptr);
  ASSERT_TRUE(delivered.wait(10000));
  EXPECT_EQ(calls.load(), 2);
  // Counting starts again with the new cycle: 1, not 4.
  EXPECT_EQ(count, 1);
}

TEST_F(EventRouterTest, PendingCumulativeEventOfAGoneRouterIsNeverDelivered) {
  std::atomic<int> calls{0};
  auto cookie = router->RegisterHandler(nullptr, "late", nullptr, [&](auto&&...) { ++calls; }, "late");
  router->BroadcastCumulativeEvent(100000, "late", nullptr, {}, nullptr);
  std::weak_ptr<EventRoutingImpl> watch = router;
  // The cookie can own the router as well, so both references have to go before the weak pointer
  // can expire.
  cookie.reset();
  router.reset();
  EXPECT_TRUE(watch.expired());  // the pending task does not keep the router
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(EventRouterTest, RouterWithAFarCumulativeEventIsDestroyedAtOnce) {
  // The pending task is cancelled with the router's container; its wait does not
  // last until the task's (here never coming) run time.
  for (const kvn::threading::universal_timeout delay :
       {kvn::threading::universal_timeout(3600000000), kvn::threading::universal_timeout::infinite()}) {
    auto owner = EventRoutingImpl::Create();
    owner->BroadcastCumulativeEvent(delay, "far", nullptr, {}, nullptr);
    test_event destroyed;
    // Destruction runs on its own thread, so a destructor that waits for the pending task shows as
    // a timed-out wait in the test thread.
    std::thread destroyer([&] {
      owner.reset();
      destroyed.set();
    });
    EXPECT_TRUE(destroyed.wait(10000));
    destroyer.join();
  }
}

TEST_F(EventRouterTest, StoppedRouterCancelsItsLaterTasks) {
  std::atomic<int> calls{0};
  auto cookie = router->RegisterHandler(nullptr, "x", nullptr, [&](auto&&...) { ++calls; }, "x");
  EXPECT_TRUE(router->StopBackgroundTask());
  // The broadcast is still accepted after the stop, but its task is cancelled. The limit of 5000
  // ms bounds the wait for a handler that will not run.
  router->BroadcastEvent("x", nullptr, synchronous(5000), nullptr);
  EXPECT_EQ(calls.load(), 0);
}

TEST(EventRouterRegistration, RouterWithoutSharedOwnerKeepsNoHandler) {
  // A plain local object has no shared_ptr owner. The empty listing after the first throw shows
  // that a failed registration leaves no entry behind.
  EventRoutingImpl unowned;
  EXPECT_THROW(unowned.RegisterHandler(nullptr, "a", nullptr, [](auto&&...) {}, "a"), std::bad_weak_ptr);
  EXPECT_TRUE(unowned.EnumerateHandlers().empty());
  // A star is refused in the middle of a pattern. The different exception type shows that the path
  // is checked before the missing owner is noticed.
  EXPECT_THROW(unowned.RegisterHandler(nullptr, "a.*.b", nullptr, [](auto&&...) {}, "a"), kvn::exceptions::error);
}

// Sends the log to a captured stream for the length of a test. The base class owns the router and
// is destroyed after this class has detached the stream, so a test that wants the destruction
// report must reset the router itself.
class EventRouterLogTest : public EventRouterTest {
 protected:
  EventRouterLogTest() { kvn::log::SetConsoleOutput(stream_.get(), 0); }
  // Runs before stream_ is destroyed, so the log no longer points at the stream when it goes.
  ~EventRouterLogTest() override { kvn::log::SetConsoleOutput(nullptr, 0); }
  // The log text with the indentation of continuation lines removed.
  std::string logged() const {
    std::string text = stream_.text();
    // Removes the spaces that directly follow a newline: in "a\n   b" the newline is at 1, so 3
    // characters from index 2 go and "a\nb" is left. Tabs and the spaces after them stay, which
    // the column checks rely on.
    for (std::size_t at = text.find("\n "); at != std::string::npos; at = text.find("\n ", at))
      text.erase(at + 1, text.find_first_not_of(' ', at + 1) - (at + 1));
    return text;
  }

 private:
  kvn::log::testing::captured_stream stream_;
};

TEST_F(EventRouterLogTest, StatisticsAreReportedAtTheThousandthEventAndAtDestruction) {
  // The indexes 0 to 998 give 500 times "even" and 499 times "odd"; the single broadcast below
  // brings both to 500 and the total to 1000. No handler is registered, yet the events count.
  for (int i = 0; i < 999; ++i) router->BroadcastEvent(i % 2 == 0 ? "even" : "odd", nullptr, {}, nullptr);
  EXPECT_EQ(logged().find("Event routing statistic"), std::string::npos);
  router->BroadcastEvent("odd", nullptr, {}, nullptr);
  const std::string report = logged();
  EXPECT_NE(report.find("Event routing statistic (in last 0 minutes):"), std::string::npos) << report;
  EXPECT_NE(report.find("\tTotal event count: 1000\n\tPath count: 2\n\tTop 2 paths:\n\t\t   500  even\n\t\t   500  odd"),
            std::string::npos)
      << report;

  // A list is counted as one path under its full text. The total of 2 in the second report shows
  // that counting restarted after the first one.
  router->BroadcastEvent("a;b", nullptr, {}, nullptr);
  router->BroadcastEvent("a;b", nullptr, {}, nullptr);
  router.reset();
  EXPECT_NE(logged().find("\tTotal event count: 2\n\tPath count: 1\n\tTop 1 paths:\n\t\t     2  a;b"),
            std::string::npos);
}

TEST_F(EventRouterLogTest, ThrowingPreCheckRequestsOneDumpPerKeyFromTheThrowingFrame) {
  KVN_TEST_IN_OWN_PROCESS();  // a key is reported once per process
  kvn::testing::dump_recorder dumps;
  // Overwritten by each throw, so after the loop it holds the address from the third broadcast.
  // Both dumps are compared with it, which relies on the broadcasts being made at the same stack
  // depth.
  std::atomic<std::uintptr_t> thrower_frame{0};
  std::atomic<int> handler_calls{0};
  auto cookie = router->RegisterHandler(
      nullptr, "p.*",
      [&](const std::string&, const DataHolderPtr&, const RoutingParameters&) -> bool {
        // Its address marks the stack frame of the pre-check; volatile keeps the variable in
        // memory.
        volatile int local = 0;
        thrower_frame = reinterpret_cast<std::uintptr_t>(&local);
        throw std::runtime_error("pre-check failed");
      },
      [&](auto&&...) { ++handler_calls; }, "checker");

  for (const char* path : {"p.x", "p.x", "p.y"}) router->BroadcastEvent(path, nullptr, synchronous(5000), nullptr);

  // A pre-check that throws counts as a refusal: its handler is not called.
  EXPECT_EQ(handler_calls.load(), 0);
  const auto recorded_dumps = dumps.dumps();
  ASSERT_EQ(recorded_dumps.size(), 2u);  // keys "p.x*checker" and "p.y*checker"
  for (const auto& dump : recorded_dumps) {
    // The mask leaves bits 8 to 15 out of the comparison; the rest must be the dump request code
    // combined with 3.
    EXPECT_EQ(dump.code & 0xFFFF00FF, kvn::exceptions::dump_request_code | 3);
    EXPECT_EQ(dump.message, "checker");
    ASSERT_TRUE(dump.has_pointers);
    EXPECT_EQ(dump.record_code, EXCEPTION_CPP_THROW);
    // The context is the thrower's: its stack pointer lies just below the
    // pre-check's local variable, not in a frame the exception unwound to.
    EXPECT_LE(dump.context_rsp, thrower_frame.load());
    // The difference is unsigned: a stack pointer above the local variable would wrap to a huge
    // number and fail here too.
    EXPECT_LT(thrower_frame.load() - dump.context_rsp, 4096u);
  }
  const std::string log = logged();
  // The level is 1 because the pattern p.* has one fixed part before the star.
  EXPECT_NE(log.find("Synchronous part of handler for p.x, level=1, description=checker throws exception!"),
            std::string::npos)
      << log;
}

TEST_F(EventRouterLogTest, PreCheckThrowRaisedInsideTheStandardLibraryIsSeenToo) {
  KVN_TEST_IN_OWN_PROCESS();  // a key is reported once per process
  kvn::testing::dump_recorder dumps;
  auto cookie = router->RegisterHandler(
      nullptr, "lib",
      [](const std::string&, const DataHolderPtr&, const RoutingParameters&) -> bool {
        std::vector<int> empty;
        // The throw statement lies in library code, so the dump cannot depend on how the
        // pre-check's own source throws.
        return empty.at(3) == 0;  // std::out_of_range is thrown by the library itself
      },
      [](auto&&...) {}, "library thrower");
  router->BroadcastEvent("lib", nullptr, synchronous(5000), nullptr);
  const auto recorded_dumps = dumps.dumps();
  ASSERT_EQ(recorded_dumps.size(), 1u);
  EXPECT_EQ(recorded_dumps[0].message, "library thrower");
  EXPECT_EQ(recorded_dumps[0].record_code, EXCEPTION_CPP_THROW);
}

TEST_F(EventRouterLogTest, StructuredExceptionOfAPreCheckGoesOnWithoutAPreCheckDump) {
  // A raised exception is not a thrown exception object: it is not the
  // pre-check's failure, it goes on to the region that takes it; the final
  // monitor call and the statistics still see the event.
  kvn::testing::dump_recorder dumps;
  std::atomic<int> handler_calls{0}, final_monitor_calls{0};
  auto monitor = router->RegisterMonitorHandler(
      [&](const std::string& path, const DataHolderPtr&, const RoutingParameters&,
          const monitor::event_handling_info_2& record) {
        // A record without handlerInfo describes the whole broadcast, so the records of the single
        // handler parts are not counted.
        if (path == "raise" && !record.handlerInfo) ++final_monitor_calls;
      });
  auto cookie = router->RegisterHandler(
      nullptr, "raise",
      [](const std::string&, const DataHolderPtr&, const RoutingParameters&) -> bool {
        RaiseException(0xE0000042, EXCEPTION_NONCONTINUABLE, 0, nullptr);
        return true;
      },
      [&](auto&&...) { ++handler_calls; }, "raiser");
  DWORD taken = 0;
  // The pre-check runs on the broadcasting thread, so its exception leaves BroadcastEvent and
  // reaches this region. guarded then returns false and hands over the code.
  const bool completed = kvn::platform::guarded(
      [&] { router->BroadcastEvent("raise", nullptr, synchronous(5000), nullptr); },
      kvn::platform::execute_handler_filter, [&](DWORD code) { taken = code; });
  EXPECT_FALSE(completed);
  EXPECT_EQ(taken, 0xE0000042u);
  EXPECT_EQ(handler_calls.load(), 0);
  EXPECT_TRUE(dumps.dumps().empty());
  EXPECT_EQ(final_monitor_calls.load(), 1);
  // Both cookies go first, since either may hold the router; the reset after them then destroys it
  // and writes the final statistics while the log is still captured.
  monitor.reset();
  cookie.reset();
  router.reset();
  EXPECT_NE(logged().find("\tTotal event count: 1\n\tPath count: 1\n\tTop 1 paths:\n\t\t     1  raise"),
            std::string::npos)
      << logged();
}

TEST_F(EventRouterTest, MonitorsSeeTheBroadcastAndEachHandlerPart) {
  std::mutex lock;
  std::vector<std::string> order;
  std::vector<monitor::event_handling_info_2> records;
  std::vector<RoutingParameters> seen_params;
  auto monitor_named = [&](const std::string& name) {
    return [&, name](const std::string& path, const DataHolderPtr&, const RoutingParameters& params,
                     const monitor::event_handling_info_2& record) {
      std::lock_guard<std::mutex> hold(lock);
      // Entries look like "Sync: deep:C" or "whole:B". The last character is the monitor's name,
      // which the check below cuts off again.
      order.push_back((record.handlerInfo ? record.handlerInfo->description : std::string("whole")) + ":" + name);
      if (name == "C") {
        // Only one monitor stores records, so each one is kept once although two monitors see it.
        records.push_back(record);
        if (!record.handlerInfo) seen_params.push_back(params);
        (void)path;
      }
    };
  };
  auto a = router->RegisterMonitorHandler(monitor_named("A"));
  auto b = router->RegisterMonitorHandler(monitor_named("B"));
  auto c = router->RegisterMonitorHandler(monitor_named("C"));
  // Monitor A is gone before the first event, so its letter must appear nowhere. The other two are
  // called latest registered first.
  a.reset();
  auto deep = add("m.n.o", "deep");
  auto root = add("*", "root");

  RoutingParameters params = synchronous();
  router->BroadcastEvent("m.n.o", nullptr, params, nullptr);
  {
    std::lock_guard<std::mutex> hold(lock);
    // Four part records (two pre-checks, two calls) and the broadcast's, each to C
    // then B (handler tasks may run concurrently, so compare per record).
    ASSERT_EQ(order.size(), 10u);
    for (const char* key : {"Sync: deep", "Sync: root", "Async: deep", "Async: root", "whole"}) {
      std::vector<std::string> calls;
      for (const auto& o : order)
        if (o.starts_with(std::string(key) + ":")) calls.push_back(o.substr(o.size() - 1));
      EXPECT_EQ(calls, (std::vector<std::string>{"C", "B"})) << key;
    }
    // The broadcast's own record comes after those of its parts, so it is the last one.
    const auto& whole = records.back();
    EXPECT_FALSE(whole.handlerInfo);
    ASSERT_EQ(whole.handlers.size(), 2u);
    EXPECT_EQ(whole.handlers[0].pathLevel, 3);
    EXPECT_EQ(whole.handlers[0].description, "deep");
    EXPECT_EQ(whole.handlers[1].pathLevel, 0);
    EXPECT_FALSE(std::isnan(whole.durationSec));
    std::vector<std::string> parts;
    // Stops before the last record, which has no handlerInfo to read.
    for (std::size_t i = 0; i + 1 < records.size(); ++i) parts.push_back(records[i].handlerInfo->description);
    std::sort(parts.begin(), parts.end());
    EXPECT_EQ(parts, (std::vector<std::string>{"Async: deep", "Async: root", "Sync: deep", "Sync: root"}));
    ASSERT_EQ(seen_params.size(), 1u);
    // Only a lower bound is checked, as the exact number may depend on broadcasts made before this
    // one.
    EXPECT_GE(seen_params[0].at(names::monitoring_message_id).numValue, 1);
    EXPECT_TRUE(seen_params[0].contains(names::monitoring_message_pid));
    // Emptied so that the next broadcast's parameters are the only entry.
    seen_params.clear();
  }
  EXPECT_FALSE(params.contains(names::monitoring_message_id));  // the sender's map is not changed

  // An id already present stays, and no process id is added.
  SetRoutingParameter(params, names::monitoring_message_id, std::int64_t{77});
  // The handler of * is reached by this path too, but its part records do not add to seen_params,
  // so one entry is expected.
  router->BroadcastEvent("none", nullptr, params, nullptr);
  {
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_EQ(seen_params.size(), 1u);
    EXPECT_EQ(seen_params[0].at(names::monitoring_message_id).numValue, 77);
    EXPECT_FALSE(seen_params[0].contains(names::monitoring_message_pid));
  }
}

TEST_F(EventRouterTest, WithoutMonitorsNoIdsAreAdded) {
  RoutingParameters seen;
  auto cookie = router->RegisterHandler(
      nullptr, "plain", nullptr, [&](const std::string&, const DataHolderPtr&, const RoutingParameters& p) { seen = p; },
      "plain");
  router->BroadcastEvent("plain", nullptr, synchronous(), nullptr);
  // Equality of the whole maps: the handler gets exactly what the sender passed, with no
  // monitoring entry added.
  EXPECT_EQ(seen, synchronous());
}


// Each handler call broadcasts the next level synchronously without a limit
// from its own worker of the global task processor; the waiting workers don't
// use up the processor's threads. Says the deepest level reached.
KVN_TEST_CHILD(nested_synchronous_broadcasts) {
  constexpr std::int64_t levels = 100;
  auto router = EventRoutingImpl::Create();
  std::atomic<std::int64_t> deepest{0};
  // A raw pointer, because a shared_ptr inside the handler would let the router keep itself alive.
  // It stays valid: the outermost broadcast returns only after the nested ones.
  EventRoutingImpl* sender = router.get();
  auto cookie = router->RegisterHandler(
      nullptr, "nested", nullptr,
      [&deepest, sender](const std::string&, const DataHolderPtr&, const RoutingParameters& params) {
        const std::int64_t level = params.at("level").numValue;
        // Load and store are two steps, but calls do not race here: a level writes its number
        // before it starts the next one.
        deepest = std::max(deepest.load(), level);
        if (level == levels) return;
        RoutingParameters next = synchronous();
        SetRoutingParameter(next, "level", level + 1);
        sender->BroadcastEvent("nested", nullptr, next, nullptr);
      },
      "nested");
  RoutingParameters first = synchronous();
  SetRoutingParameter(first, "level", std::int64_t{1});
  router->BroadcastEvent("nested", nullptr, first, nullptr);
  kvn::testing::child_say("deepest " + std::to_string(deepest.load()));
  return 0;
}

TEST(EventRouterNesting, HundredNestedSynchronousBroadcastsComplete) {
  auto child = kvn::testing::child_process::start("nested_synchronous_broadcasts");
  // Runs in a child process, so broadcasts that block each other end in a timed-out read and not
  // in a hanging test program.
  EXPECT_EQ(child.read_line(std::chrono::seconds(60)), "deepest 100");
  EXPECT_EQ(child.wait_for(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace kvn::event_routing::impl
