// `kvn::tasklib::task_processor`: a named pool of worker threads that runs tasks
// from a priority queue. The pool grows on demand within its thread policy's
// limits, idle workers retire after the policy's idle timeout, submitters are
// slowed while more than 16384 tasks wait, and a watchdog notices a pool that no
// longer makes progress (it requests a dump and starts an extra worker).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/core/critical_section.h"
#include "framework/core/handle_wrappers.h"
#include "framework/tasklib/atomic_shared_ptr.h"
#include "framework/tasklib/task_processor_ifc.h"
#include "framework/tasklib/task_processor_thread_policy_ifc.h"
#include "framework/tasklib/thread.h"

namespace kvn::tasklib {

class task_processor : public task_processor_ifc, public std::enable_shared_from_this<task_processor> {
 public:
  // The current time in 100 ns ticks of the unbiased clock.
  using clock_function = std::int64_t (*)();

  // A worker: a task-library thread named after its processor.
  class task_processor_thread : public thread {
   public:
    // Throws kvn::WrongIfcVersion when `policy` is not of interface version 8.
    task_processor_thread(task_processor* processor, std::shared_ptr<task_processor_thread_policy_ifc> policy,
                          const std::string& name);
    ~task_processor_thread() override;

    // Not owning: the processor waits for its workers before it goes.
    const task_processor* processor() const noexcept { return processor_; }

    void body() override;
    // Leaves the processor's lists.
    void after_body() override;

   private:
    task_processor* processor_;
    std::weak_ptr<task_processor> processor_ref_;
    std::shared_ptr<task_processor_thread_policy_ifc> policy_;
  };

  // An empty `name` gives "task_processor".
  task_processor(std::shared_ptr<task_processor_thread_policy_ifc> policy, const std::string& name,
                 clock_function clock = nullptr);
  // Closes and shuts down, then cancels every worker and waits for all of them.
  ~task_processor() override;

  int GetInterfaceVersion() const noexcept override { return interface_version; }
  void submit(const std::shared_ptr<task_ifc>& task, bool urgent) override;
  void execute(const std::shared_ptr<task_ifc>& task, bool signal_ended) override;
  bool remove(const std::shared_ptr<task_ifc>& task) override;
  void close() override;
  bool is_closed() override;
  void shutdown() override;
  bool shutdown_and_wait(kvn::threading::universal_timeout timeout) override;
  bool stop_threads_and_wait(kvn::threading::universal_timeout timeout) override;
  void reset_watchdog() override;
  std::shared_ptr<performance_logger_ifc> get_performance_logger(
      const std::function<std::shared_ptr<performance_logger_ifc>()>& factory) override;

  const std::string& name() const noexcept { return name_; }
  // Workers sleeping until a task arrives.
  std::size_t idle_worker_count();

 private:
  friend class synchronous_wait_scope;
  struct queue_entry {
    std::shared_ptr<task_ifc> task;
    // Leaving order in one word: bit 63 is clear for urgent entries, the low
    // bits are the submission sequence, so that urgent entries leave first and
    // entries of equal urgency in submission order.
    std::uint64_t order;
    std::int64_t enqueued_at;
    static constexpr std::uint64_t not_urgent = std::uint64_t{1} << 63;
  };
  // Heap order: true when `a` leaves after `b`.
  struct leaves_later {
    bool operator()(const queue_entry& a, const queue_entry& b) const noexcept { return a.order > b.order; }
  };
  enum class enqueue_result { queued, start_worker, cancel_task };

  std::int64_t now() const noexcept { return clock_(); }
  enqueue_result enqueue(const std::shared_ptr<task_ifc>& task, bool urgent);
  std::shared_ptr<task_ifc> take_task(task_processor_thread& worker, std::int64_t idle_us);
  std::shared_ptr<task_processor_thread> create_worker();
  void add_worker(const std::shared_ptr<task_processor_thread>& worker);
  void remove_worker(task_processor_thread& worker);
  // Passes `name` to the performance logger when `report` (the caller saw one
  // installed before it read the name), then resets the worker's wake event.
  void notify_task_finished(task_processor_thread* worker, const std::string& name, bool report);
  void stop_idle_workers();
  // Cancels (when `cancel`) and waits for the workers of this processor other
  // than the calling thread; false when the time ran out or a wait failed.
  bool wait_for_workers(kvn::threading::universal_timeout timeout, bool cancel);
  // The watchdog, with the lock held: whether to start an extra worker.
  bool CheckProcessorState_NoLock();
  // Publishes the new length and signals the not-full event when the queue shrank
  // from above the limit to it.
  void after_pop(std::size_t size_before);
  // A worker of this processor begins and ends a synchronous wait
  // (synchronous_wait.h).
  void begin_synchronous_wait();
  void end_synchronous_wait() noexcept;

  clock_function clock_;
  bool closed_ = false;
  // Calls of stop_threads_and_wait in progress.
  int stopping_threads_ = 0;
  kvn::threading::critical_section lock_;
  std::vector<queue_entry> queue_;
  // The queue's length, written under `lock_` whenever it changes; submit reads
  // it without the lock for its back-pressure check.
  std::atomic<std::size_t> queue_length_{0};
  // Submission sequence of the queue entries (below 2^63).
  std::uint64_t next_sequence_ = 0;
  kvn::wrappers::win_handle not_full_event_;
  std::shared_ptr<task_processor_thread_policy_ifc> policy_;
  std::vector<DWORD> idle_thread_ids_;
  std::vector<std::shared_ptr<task_processor_thread>> threads_;
  std::atomic<std::int32_t> starting_threads_{0};
  std::atomic<std::int32_t> threads_taking_{0};
  // Workers inside a synchronous_wait_scope: not counted against the policy's
  // maximum.
  std::size_t waiting_workers_ = 0;
  std::string name_;
  std::int64_t grace_start_;
  std::int64_t last_forced_start_;
  std::int64_t last_extraction_ = 0;
  atomic_shared_ptr<performance_logger_ifc> performance_logger_;
  std::atomic<bool> has_performance_logger_{false};
  std::once_flag performance_logger_once_;
};

namespace detail {
// A processor of the task library, owned by a shared pointer.
std::shared_ptr<task_processor_ifc> make_task_processor(std::shared_ptr<task_processor_thread_policy_ifc> policy,
                                                        const std::string& name,
                                                        task_processor::clock_function clock = nullptr);
}  // namespace detail

}  // namespace kvn::tasklib
