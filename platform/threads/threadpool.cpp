#include "platform/threads/threadpool.h"
#include "platform/base/detail/fork_guard.h"
#include "platform/threads/detail/lifelong_thread.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kvn::platform {

namespace {

struct pool_state {
  std::mutex lock;
  std::condition_variable work_ready;
  std::deque<std::function<void()>> queue;
  unsigned workers = 0;
  unsigned idle = 0;
};

// Never destroyed: workers run to the process's end. A child forked without exec has none
// of the workers, and a thread of the parent (a wait thread queueing a callback) may have
// held the lock at the fork: the child starts a queue of its own, with no worker (the
// parent's is kept reachable).
constinit detail::made_anew_in_child<pool_state> g_state;
[[maybe_unused]] const bool g_state_afresh_in_child = (detail::start_afresh_in_child([] { g_state.forget(); }), true);

pool_state& state() { return g_state.get(); }

}  // namespace

thread_pool& thread_pool::instance() {
  // Stateless, made before the program runs: no thread is ever making it at a fork.
  static constinit thread_pool pool;
  return pool;
}

void thread_pool::submit(std::function<void()> work) {
  pool_state& s = state();
  bool start_worker = false;
  {
    std::lock_guard guard(s.lock);
    s.queue.push_back(std::move(work));
    if (s.idle < s.queue.size() && s.workers < max_workers) {
      ++s.workers;
      start_worker = true;
    }
  }
  if (start_worker) {
    detail::start_lifelong_thread([this] { worker(); });
  } else {
    s.work_ready.notify_one();
  }
}

void thread_pool::worker() {
  pool_state& s = state();
  std::unique_lock guard(s.lock);
  for (;;) {
    ++s.idle;
    s.work_ready.wait(guard, [&] { return !s.queue.empty(); });
    --s.idle;
    std::function<void()> work = std::move(s.queue.front());
    s.queue.pop_front();
    guard.unlock();
    work();
    work = nullptr;
    guard.lock();
  }
}

}  // namespace kvn::platform
