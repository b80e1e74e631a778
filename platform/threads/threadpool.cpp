#include "platform/threads/threadpool.h"
#include "platform/base/detail/fork_guard.h"
#include "platform/threads/detail/lifelong_thread.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kvn::platform {

namespace {

// A worker waiting for work, on its own stack: submit hands it work directly.
struct idle_worker {
  std::condition_variable wake;
  std::function<void()> work;
  bool handed = false;
};

struct pool_state {
  std::mutex lock;
  std::deque<std::function<void()>> queue;  // work no worker has taken yet
  // The workers waiting for work, the one idle last at the back: it is handed the next
  // work, so that under a light load the same few workers run it and the others leave.
  std::vector<idle_worker*> idle;
  unsigned workers = 0;  // running, idle ones included
};

// Never destroyed: workers may run to the process's end, and nothing at exit waits for
// them (a callback blocked at exit holds nothing up). A child forked without exec has
// none of the workers, and a thread of the parent (a wait thread queueing a callback)
// may have held the lock at the fork: the child starts a queue of its own, with no
// worker (the parent's is kept reachable).
constinit detail::made_anew_in_child<pool_state> g_state;
[[maybe_unused]] const bool g_state_afresh_in_child = (detail::start_afresh_in_child([] { g_state.forget(); }), true);

pool_state& state() { return g_state.get(); }

std::atomic<std::int64_t> g_idle_timeout_ms_for_testing{0};

std::chrono::milliseconds worker_idle_time() {
  const std::int64_t ms = g_idle_timeout_ms_for_testing.load(std::memory_order_relaxed);
  return ms > 0 ? std::chrono::milliseconds(ms) : thread_pool::idle_timeout;
}

}  // namespace

thread_pool& thread_pool::instance() {
  // Stateless, made before the program runs: no thread is ever making it at a fork.
  static constinit thread_pool pool;
  return pool;
}

void thread_pool::submit(std::function<void()> work) {
  pool_state& s = state();
  std::unique_lock guard(s.lock);
  if (!s.idle.empty()) {
    idle_worker* const worker = s.idle.back();
    s.idle.pop_back();
    worker->work = std::move(work);
    worker->handed = true;
    // Under the lock: the worker's record lives until it has taken the work.
    worker->wake.notify_one();
    return;
  }
  s.queue.push_back(std::move(work));
  if (s.workers >= max_workers) return;  // taken by the first worker that finishes
  ++s.workers;
  guard.unlock();
  try {
    detail::start_lifelong_thread([this] { worker(); });
  } catch (const std::system_error&) {
    // No thread now (the account's thread limit, memory): the work stays queued for a
    // running worker.
    guard.lock();
    --s.workers;
  }
}

void thread_pool::worker() {
  pool_state& s = state();
  idle_worker self;
  std::unique_lock guard(s.lock);
  for (;;) {
    std::function<void()> work;
    if (!s.queue.empty()) {
      work = std::move(s.queue.front());
      s.queue.pop_front();
    } else {
      s.idle.push_back(&self);
      const auto leave_at = std::chrono::steady_clock::now() + worker_idle_time();
      if (!self.wake.wait_until(guard, leave_at, [&] { return self.handed; })) {
        // Nothing handed by then: submit finds it no more.
        s.idle.erase(std::find(s.idle.begin(), s.idle.end(), &self));
        --s.workers;
        return;
      }
      work = std::move(self.work);
      self.work = nullptr;
      self.handed = false;
    }
    guard.unlock();
    work();
    work = nullptr;
    guard.lock();
  }
}

void detail::set_pool_idle_timeout_for_testing(std::chrono::milliseconds timeout) {
  g_idle_timeout_ms_for_testing.store(timeout.count(), std::memory_order_relaxed);
}

unsigned detail::pool_workers_for_testing() {
  pool_state& s = state();
  std::lock_guard guard(s.lock);
  return s.workers;
}

}  // namespace kvn::platform
