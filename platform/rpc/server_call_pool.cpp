// The elastic pool that runs server calls. Idle threads wait for the next call and end
// after a while without work. While the pool is small a call that finds no idle thread
// starts one at once; beyond that a watcher starts one when a call has waited a
// millisecond without being taken (every thread is blocked, for example in a nested
// call), so the pool grows while calls block but does not start a thread for each call
// that arrives while its predecessor is still running. Reading sockets is not a job of
// the pool (the I/O thread has a thread of its own), so a full pool never stops reading.
#include <deque>
#include <thread>

#include "platform/rpc/detail/server_internal.h"

namespace kvn::platform::rpc::detail {

namespace {

class call_pool {
 public:
  void submit(std::function<void()> work) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(work));
    ++submitted_;
    if (idle_ >= queue_.size()) {
      lock.unlock();
      cv_.notify_one();  // after unlocking, so that the woken thread does not block on the lock
      return;
    }
    if (threads_ < spare_threads()) {
      start_thread(lock);
      return;
    }
    if (!watcher_) {
      watcher_ = true;
      try {
        std::thread([this] { watch(); }).detach();
      } catch (const std::exception&) {
        watcher_ = false;
      }
    }
    watch_cv_.notify_one();
  }

 private:
  static constexpr std::size_t max_threads = 4096;
  static std::size_t spare_threads() {
    static const std::size_t n = std::max<std::size_t>(4, 2 * std::thread::hardware_concurrency());
    return n;
  }

  void start_thread(std::unique_lock<std::mutex>& lock) {
    if (threads_ >= max_threads) return;  // the queue waits for a thread that finishes
    ++threads_;
    lock.unlock();
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::exception&) {
      lock.lock();
      --threads_;
      return;
    }
    lock.lock();
  }

  void watch() {
    std::unique_lock lock(mu_);
    for (;;) {
      watch_cv_.wait(lock, [&] { return !queue_.empty(); });
      const std::uint64_t taken_before = taken_;
      watch_cv_.wait_for(lock, std::chrono::milliseconds(1));
      if (!queue_.empty() && taken_ == taken_before && idle_ < queue_.size()) start_thread(lock);
    }
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (queue_.empty()) {
        ++idle_;
        const bool woke = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !queue_.empty(); });
        --idle_;
        if (!woke && queue_.empty() && threads_ > spare_threads()) {
          --threads_;
          return;
        }
      }
      auto work = std::move(queue_.front());
      queue_.pop_front();
      ++taken_;
      lock.unlock();
      work();
      work = nullptr;
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable watch_cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
  std::uint64_t submitted_ = 0;
  std::uint64_t taken_ = 0;
  bool watcher_ = false;
};

call_pool& pool() {
  static auto* p = new call_pool;
  return *p;
}

}  // namespace

void submit_to_pool(std::function<void()> work) { pool().submit(std::move(work)); }

}  // namespace kvn::platform::rpc::detail
