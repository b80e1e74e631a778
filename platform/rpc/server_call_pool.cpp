// The elastic pool that runs server calls. Idle threads wait for the next call and end
// after a while without work. While the pool is small a call that finds no idle thread
// starts one at once; beyond that a watcher starts one when a call has waited a
// millisecond without being taken (every thread is blocked, for example in a nested
// call), so the pool grows while calls block but does not start a thread for each call
// that arrives while its predecessor is still running. Reading sockets is not a job of
// the pool (the I/O thread has a thread of its own), so a full pool never stops reading.
//
// Jobs wait in one lane per client process; the server's own jobs (the rundowns of a
// closed connection's context handles) have a lane of their own, as process 0. A free
// thread serves first the lanes that had no job running when their jobs came, then the
// others in turn, one job each; and a job of a lane with nothing running or waiting gets
// a thread at once. So a process with many calls blocked in routines, waiting while the
// pool grows, never delays the call of a process that has none running.
#include <pthread.h>

#include <deque>
#include <thread>
#include <unordered_map>

#include "platform/rpc/detail/server_internal.h"

namespace kvn::platform::rpc::detail {

namespace {

class call_pool {
 public:
  void submit(std::function<void()> work, pid_t process) {
    std::unique_lock lock(mu_);
    if (lanes_.size() >= prune_at_) prune();
    lane& l = lanes_[process];
    l.jobs.push_back(std::move(work));
    ++queued_;
    const bool alone = !l.listed && l.running == 0;  // nothing of this lane runs or waits
    if (!l.listed) {
      l.listed = true;
      (l.running == 0 ? first_ : turns_).push_back(process);
    }
    if (idle_ >= queued_) {
      lock.unlock();
      cv_.notify_one();  // after unlocking, so that the woken thread does not block on the lock
      return;
    }
    if (threads_ < spare_threads() || alone) {
      start_thread(lock, &call_pool::run_thread);
      return;
    }
    if (!watcher_) {
      watcher_ = true;
      if (!start_detached(&call_pool::watch_thread)) watcher_ = false;
    }
    watch_cv_.notify_one();
  }

 private:
  struct lane {
    std::deque<std::function<void()>> jobs;
    std::size_t running = 0;
    bool listed = false;  // on first_ or turns_ (it has jobs waiting)
  };

  static constexpr std::size_t max_threads = 4096;
  static std::size_t spare_threads() {
    static const std::size_t n = std::max<std::size_t>(4, 2 * std::thread::hardware_concurrency());
    return n;
  }

  // Threads are started without a heap record of their own (the pool, which is never
  // freed, is their argument): a thread started while the process ends and not yet
  // running leaves nothing that looks lost.
  bool start_detached(void* (*routine)(void*)) {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool started = ::pthread_create(&thread, &attr, routine, this) == 0;
    ::pthread_attr_destroy(&attr);
    return started;
  }

  void start_thread(std::unique_lock<std::mutex>& lock, void* (*routine)(void*)) {
    if (threads_ >= max_threads) return;  // the queue waits for a thread that finishes
    ++threads_;
    lock.unlock();
    const bool started = start_detached(routine);
    lock.lock();
    if (!started) --threads_;
  }

  static void* run_thread(void* self) {
    static_cast<call_pool*>(self)->run();
    return nullptr;
  }
  static void* watch_thread(void* self) {
    static_cast<call_pool*>(self)->watch();
    return nullptr;
  }

  // Drops the lanes with nothing running or waiting (under mu_), so that lanes of ended
  // processes do not pile up; a lane is kept meanwhile, so that a process's calls made
  // one after the other do not make and free one each time.
  void prune() {
    std::erase_if(lanes_, [](const auto& entry) { return entry.second.running == 0 && !entry.second.listed; });
    prune_at_ = std::max<std::size_t>(64, 2 * lanes_.size());
  }

  void watch() {
    std::unique_lock lock(mu_);
    for (;;) {
      watch_cv_.wait(lock, [&] { return queued_ != 0; });
      const std::uint64_t taken_before = taken_;
      watch_cv_.wait_for(lock, std::chrono::milliseconds(1));
      if (queued_ != 0 && taken_ == taken_before && idle_ < queued_) start_thread(lock, &call_pool::run_thread);
    }
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (queued_ == 0) {
        ++idle_;
        const bool woke = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return queued_ != 0; });
        --idle_;
        if (!woke && queued_ == 0 && threads_ > spare_threads()) {
          --threads_;
          return;
        }
      }
      auto& order = first_.empty() ? turns_ : first_;
      const pid_t process = order.front();
      order.pop_front();
      // The lane stays (and its node with it) while a job of it runs.
      lane& l = lanes_[process];
      auto work = std::move(l.jobs.front());
      l.jobs.pop_front();
      --queued_;
      ++taken_;
      ++l.running;
      if (l.jobs.empty()) l.listed = false;
      else turns_.push_back(process);
      lock.unlock();
      work();
      work = nullptr;
      lock.lock();
      --l.running;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable watch_cv_;
  std::unordered_map<pid_t, lane> lanes_;
  std::deque<pid_t> first_;  // lanes that had nothing running when their jobs came
  std::deque<pid_t> turns_;  // the other lanes with jobs waiting, in turn
  std::size_t queued_ = 0;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
  std::size_t prune_at_ = 64;
  std::uint64_t taken_ = 0;
  bool watcher_ = false;
};

call_pool& pool() {
  static auto* p = new call_pool;
  return *p;
}

}  // namespace

void submit_to_pool(std::function<void()> work, pid_t process) { pool().submit(std::move(work), process); }

}  // namespace kvn::platform::rpc::detail
