#include "platform/threads/threadpool.h"
#include "platform/threads/detail/lifelong_thread.h"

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

pool_state& state() {
  static pool_state* s = new pool_state();  // never destroyed: workers run to the process's end
  return *s;
}

}  // namespace

thread_pool& thread_pool::instance() {
  static thread_pool* pool = new thread_pool();
  return *pool;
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
