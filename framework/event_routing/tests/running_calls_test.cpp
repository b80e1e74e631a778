#include "framework/event_routing/running_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/event_routing/event_router.h"
#include "framework/tasklib/tests/test_event.h"
#include "testing/child_process.h"

namespace kvn::event_routing::impl {
namespace {

using kvn::tasklib::testing::test_event;

// Handlers "ring.0" to "ring.<n-1>" run at the same time; then each releases the
// cookie of the next one. Says "released" once every handler has done so and
// then leaves main, so that the process's exit waits for the task threads.
KVN_TEST_CHILD(ring_of_releases) {
  const int n = std::stoi(argv[1]);
  struct ring {
    explicit ring(int size) : cookies(size), size(size) {}
    std::vector<std::shared_ptr<kvn::tasklib::keep_registered>> cookies;
    const int size;
    std::atomic<int> running{0};
    std::atomic<int> released{0};
    test_event all_running;
    test_event all_released;
  };
  auto state = std::make_shared<ring>(n);
  auto router = EventRoutingImpl::Create();
  std::string paths;
  for (int i = 0; i < n; ++i) {
    const std::string path = "ring." + std::to_string(i);
    paths += (i == 0 ? "" : ";") + path;
    // The handlers hold the ring, which holds their cookies: releasing the
    // cookies breaks the cycle.
    state->cookies[i] = router->RegisterHandler(
        nullptr, path, nullptr,
        [state, i](auto&&...) {
          if (++state->running == state->size) state->all_running.set();
          if (!state->all_running.wait(20000)) return;
          state->cookies[(i + 1) % state->size].reset();
          if (++state->released == state->size) state->all_released.set();
        },
        path);
  }
  router->BroadcastEvent(paths, nullptr, {}, nullptr);
  kvn::testing::child_say(state->all_released.wait(20000) ? "released" : "stuck");
  return 0;
}

TEST(RunningCalls, HandlersReleasingEachOthersCookiesInARingFinishAndTheProcessExits) {
  for (const char* size : {"2", "3"}) {
    SCOPED_TRACE(std::string("ring of ") + size);
    auto child = kvn::testing::child_process::start("ring_of_releases", {size});
    EXPECT_EQ(child.read_line(std::chrono::seconds(40)), "released");
    EXPECT_EQ(child.wait_for(std::chrono::seconds(40)), 0);
  }
}

// Set by the hook at the first and the second release that waits.
test_event* release_waits[2] = {nullptr, nullptr};
std::atomic<int> release_wait_count{0};

void count_release_wait() {
  const int seen = release_wait_count++;
  if (seen < 2) release_waits[seen]->set();
}

// A chain of waits that does not lead back to the releasing thread: the
// release still waits for the running call.
TEST(RunningCalls, ReleaseWaitsWhenTheChainOfWaitsEndsElsewhere) {
  test_event c_running, c_go, first_wait, second_wait;
  release_waits[0] = &first_wait;
  release_waits[1] = &second_wait;
  release_wait_count = 0;
  testing::set_release_wait_hook(&count_release_wait);
  std::mutex lock;
  std::vector<std::string> order;
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> hold(lock);
    order.push_back(what);
  };
  auto router = EventRoutingImpl::Create();
  std::shared_ptr<kvn::tasklib::keep_registered> a, b, c;
  c = router->RegisterHandler(
      nullptr, "c", nullptr,
      [&](auto&&...) {
        c_running.set();
        c_go.wait(20000);
        note("c returns");
      },
      "c");
  // b waits for c's call, which waits for nothing.
  b = router->RegisterHandler(
      nullptr, "b", nullptr,
      [&](auto&&...) {
        c_running.wait(20000);
        c.reset();
        note("b released c");
      },
      "b");
  // a releases b once b waits: b's call waits for c, not for a.
  a = router->RegisterHandler(
      nullptr, "a", nullptr,
      [&](auto&&...) {
        first_wait.wait(20000);
        b.reset();
        note("a released b");
      },
      "a");
  router->BroadcastEvent("c;b;a", nullptr, {}, nullptr);
  // Both releases wait before c's call is let go.
  EXPECT_TRUE(second_wait.wait(20000));
  c_go.set();
  a.reset();  // waits for a's call
  testing::set_release_wait_hook(nullptr);
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(order, (std::vector<std::string>{"c returns", "b released c", "a released b"}));
}

}  // namespace
}  // namespace kvn::event_routing::impl
