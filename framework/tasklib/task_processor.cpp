/*
 * Runs queued tasks on a pool of worker threads whose size and idle behaviour a policy decides.
 * submit puts a task into a heap and then wakes an idle worker, starts a new one or leaves the
 * task to the busy ones; each worker loops through take_task, runs what it gets and sleeps when
 * the queue is empty. lock_ guards the queue, the worker lists and the closed flag, whereas the
 * starting and taking counters are atomics that also change outside it. A watchdog check made
 * during submit steps in when queued tasks stop moving. Shutdown closes the processor, cancels
 * what is queued and can wait for the workers.
 */
#include "framework/tasklib/task_processor.h"

#include <fmt/core.h>

#include <algorithm>
#include <limits>

#include "framework/core/dump_request.h"
#include "framework/core/srw_guards.h"
#include "framework/tasklib/cancellable_wait.h"
#include "framework/tasklib/cancellation.h"
#include "framework/tasklib/cpu_idle_share.h"
#include "framework/tasklib/detail/task_log.h"
#include "framework/tasklib/ended_state_ifc.h"
#include "framework/tasklib/performance_logger_ifc.h"
#include "framework/tasklib/synchronous_wait.h"
#include "framework/tasklib/task_ifc.h"
#include "framework/tasklib/unbiased_clock.h"
#include "platform/base/errors.h"
#include "platform/sync/event.h"
#include "platform/system/system_time.h"
#include "platform/threads/thread.h"

namespace kvn::tasklib {
namespace {

constexpr const char* processor_source_id = "7D0F6A01";
// A soft limit: submit waits while the queue is longer than this, but queues the task anyway once
// the wait is over.
constexpr std::size_t queue_limit = 16384;
constexpr std::int64_t back_pressure_wait_us = 1000000;
constexpr std::int64_t watchdog_grace_ticks = 1800000000;        // 180 s
constexpr std::int64_t forced_start_interval_ticks = 600000000;  // 60 s
constexpr std::int64_t refused_worker_wait_us = 5000000;
// Below this idle share the processors are already saturated and one more thread would not help,
// so the watchdog holds back.
constexpr double saturated_idle_share = 0.05;

// Once per process, shared by every processor.
std::atomic<bool> no_thread_reported{false};
std::atomic<bool> idle_not_extracting_reported{false};
std::atomic<bool> busy_or_stale_reported{false};

std::int64_t unbiased_ticks() { return unbiased_clock::ticks(); }

// The processor whose worker the calling thread is, if any.
thread_local const task_processor* worker_of = nullptr;

void cancel_task(task_ifc& task) {
  if (cancellation_ifc* cancellation = get_cancellation(task)) cancellation->cancel();
}

bool is_task_cancelled(task_ifc& task) {
  cancellation_ifc* cancellation = get_cancellation(task);
  return cancellation != nullptr && cancellation->is_canceled();
}

void request_watchdog_dump(const std::string& name, const char* reason) {
  const std::string message = fmt::format("task_processor ({}): {}.", name, reason);
  kvn::exceptions::request_dump(kvn::exceptions::dump_reason_standard, message.c_str());
}

}  // namespace

// Worker.

task_processor::task_processor_thread::task_processor_thread(
    task_processor* processor, std::shared_ptr<task_processor_thread_policy_ifc> policy, const std::string& name)
    : thread(name), processor_(processor), processor_ref_(processor->weak_from_this()), policy_(std::move(policy)) {
  // The general check is followed by one for an exact match: a policy with any other version is
  // refused with an exception before the thread is started.
  kvn::CheckInterfaceVersion(static_cast<const kvn::InterfaceBase&>(*policy_));
  if (policy_->GetInterfaceVersion() != task_processor_thread_policy_ifc::interface_version)
    kvn::mi::detail::throw_wrong_version("kvn::tasklib::task_processor_thread_policy_ifc",
                                         task_processor_thread_policy_ifc::interface_version,
                                         policy_->GetInterfaceVersion(), *policy_);
}

task_processor::task_processor_thread::~task_processor_thread() = default;

void task_processor::task_processor_thread::body() {
  worker_of = processor_;
  std::int64_t idle_start = 0;
  bool idle_start_set = false;
  int current_priority = GetThreadPriority(GetCurrentThread());
  for (;;) {
    DWORD idle_wait_ms;
    {
      // Held while the processor is used, so that it can't go away under the
      // worker; when the last owner let go meanwhile, it is destroyed here, on
      // this thread, and the worker ends.
      std::shared_ptr<task_processor> processor = processor_ref_.lock();
      // A failed lock means that no owner is left, so there is no queue to serve any more.
      if (!processor) return;
      // The start of the idle period survives several sleeps, so idle_us keeps growing until a
      // task resets it; the policy's retirement decision relies on that sum.
      if (!idle_start_set) {
        idle_start = processor->now();
        idle_start_set = true;
      }
      const std::int64_t idle_us = std::max<std::int64_t>((processor->now() - idle_start) / 10, 0);
      std::shared_ptr<task_ifc> task = processor->take_task(*this, idle_us);
      if (!task) {
        idle_wait_ms = policy_->get_idle_wait(idle_us).to_milliseconds();
      } else {
        const int run_priority = policy_->get_run_priority();
        if (run_priority != current_priority) SetThreadPriority(GetCurrentThread(), run_priority);
        // The run doesn't signal the end itself; that is put off until the priority is restored
        // and this thread has given up its reference to the task.
        task->run(false);
        // The name goes only to the processor's performance logger: without one
        // it is not read (reading copies it under the task's lock).
        const bool report = processor->has_performance_logger_.load(std::memory_order_acquire);
        const std::string finished_name = report ? task->get_name() : std::string();
        // Back to the idle priority, also when the task changed the priority
        // itself; reading the priority costs no system call, setting it does.
        current_priority = policy_->get_idle_priority();
        if (GetThreadPriority(GetCurrentThread()) != current_priority)
          SetThreadPriority(GetCurrentThread(), current_priority);
        std::shared_ptr<ended_state_ifc> ended = task->get_ended_state();
        // Dropping the reference before set_ended means that whoever is woken by the end doesn't
        // find the worker still holding the task. The state was fetched beforehand because the
        // task may be destroyed here.
        task.reset();
        if (ended) ended->set_ended();
        idle_start = processor->now();
        processor->notify_task_finished(this, finished_name, report);
        // Goes straight back to the queue without sleeping, so a busy worker needs no wake to find
        // the next task.
        continue;
      }
    }
    // Sleeps outside the block above, thus without a reference to the processor. A sleeping worker
    // would otherwise keep its processor alive for ever.
    if (sleep(idle_wait_ms)) return;
  }
}

// Covers workers that end without having retired in take_task. Removing one that is already gone
// changes nothing, and with the processor gone there is no list to correct.
void task_processor::task_processor_thread::after_body() {
  auto processor = processor_ref_.lock();
  if (!processor) return;
  kvn::threading::critical_section_lock guard(processor->lock_);
  processor->remove_worker(*this);
}

// Processor.

task_processor::task_processor(std::shared_ptr<task_processor_thread_policy_ifc> policy, const std::string& name,
                               clock_function clock)
    : clock_(clock != nullptr ? clock : &unbiased_ticks),
      not_full_event_(CreateEventW(nullptr, TRUE, TRUE, nullptr)),
      policy_(std::move(policy)),
      name_(name.empty() ? "task_processor" : name),
      grace_start_(clock_()),
      last_forced_start_(clock_()) {
  // The event starts signalled and is reset by hand, so submitters pass freely until enqueue finds
  // the queue over its limit.
  if (!not_full_event_) throw kvn::exceptions::error(static_cast<int>(GetLastError()), "Cannot create event");
}

task_processor::~task_processor() {
  try {
    {
      kvn::threading::critical_section_lock guard(lock_);
      // Closing first makes a concurrent enqueue hand its task back for cancelling while the
      // destructor drains the queue.
      closed_ = true;
    }
    shutdown();
    stop_idle_workers();
    // Workers use members of this object, so the wait has no limit. It skips the calling thread,
    // because a worker that held the last reference runs this destructor itself.
    wait_for_workers(kvn::threading::universal_timeout::infinite(), true);
  } catch (const std::exception&) {
    detail::report_exception(detail::log_tag_tasks, processor_source_id, 170, "kvn::tasklib::task_processor::~task_processor",
                             std::current_exception());
  }
}

// Waits for room if need be, queues the task and then acts on enqueue's verdict after the lock is
// released. A closed processor doesn't throw; it cancels the task.
void task_processor::submit(const std::shared_ptr<task_ifc>& task, bool urgent) {
  // The length as the last change under the lock left it: as current as a read
  // under the lock, which is stale once the lock is let go, without meeting a
  // worker on the lock for every submit.
  const std::size_t length = queue_length_.load(std::memory_order_relaxed);
  if (length > queue_limit) {
    const HANDLE not_full = not_full_event_.get();
    // The result doesn't matter: after at most one second the task is queued even if the queue is
    // still too long, so submitters are slowed down but never stuck here.
    wait_any_cancellable(back_pressure_wait_us, std::span<const HANDLE>(&not_full, 1));
  }
  enqueue_result result;
  {
    kvn::threading::critical_section_lock guard(lock_);
    result = enqueue(task, urgent);
  }
  if (result == enqueue_result::cancel_task) {
    cancel_task(*task);
    return;
  }
  if (result != enqueue_result::start_worker) return;
  // Counts the coming worker before it exists, so that parallel submits see it in the total and
  // don't start too many. add_worker takes the count back, or the handler below does when creation
  // fails.
  ++starting_threads_;
  try {
    add_worker(create_worker());
  } catch (const std::exception&) {
    detail::report_exception(detail::log_tag_tasks, processor_source_id, 196, "kvn::tasklib::task_processor::submit",
                             std::current_exception());
    --starting_threads_;
    // No new worker could be started for this task, so it is cancelled instead of being left to
    // wait. It may still be in the queue.
    cancel_task(*task);
  }
}

// Called with lock_ held. It binds and queues the task and returns what the caller must do once
// the lock is released, since cancelling and starting threads are not done under it.
task_processor::enqueue_result task_processor::enqueue(const std::shared_ptr<task_ifc>& task, bool urgent) {
  if (closed_) return enqueue_result::cancel_task;
  task->set_processor(shared_from_this());
  // A task cancelled beforehand is bound but never enters the queue; "queued" merely tells the
  // caller that nothing is left to do.
  if (is_task_cancelled(*task)) return enqueue_result::queued;
  const bool was_empty = queue_.empty();
  // The mask keeps the counter from setting the flag bit by itself, so the bit is set for
  // non-urgent tasks alone. Both kinds draw from one counter, which preserves the order of
  // submission within each kind.
  const std::uint64_t sequence = next_sequence_++ & ~queue_entry::not_urgent;
  queue_.push_back(queue_entry{task, urgent ? sequence : sequence | queue_entry::not_urgent, now()});
  std::push_heap(queue_.begin(), queue_.end(), leaves_later{});
  queue_length_.store(queue_.size(), std::memory_order_relaxed);
  if (queue_.size() > queue_limit) ResetEvent(not_full_event_.get());
  while (!idle_thread_ids_.empty()) {
    const DWORD idle = idle_thread_ids_.back();
    // The id is taken off the list at once, so the next submit wakes a different worker. Ids whose
    // thread is no longer found are dropped on the way.
    idle_thread_ids_.pop_back();
    if (auto worker = thread::class_data().find_thread(idle)) {
      worker->wake();
      return enqueue_result::queued;
    }
  }
  // Urgent tasks that found no idle worker get a new one without asking the policy, even beyond
  // its maximum.
  if (urgent) return enqueue_result::start_worker;
  // Workers waiting in a synchronous wait don't count (synchronous_wait_scope).
  const std::size_t all = static_cast<std::size_t>(starting_threads_.load()) + threads_.size();
  // With 4 workers of which 3 wait synchronously, the policy is asked about 1. The comparison
  // keeps the unsigned subtraction from wrapping around.
  const std::size_t total = all > waiting_workers_ ? all - waiting_workers_ : 0;
  if (policy_->may_add_thread(total)) return enqueue_result::start_worker;
  // The watchdog is consulted only when older tasks were already waiting; a task that found the
  // queue empty can't show that the pool is stuck.
  if (!was_empty && CheckProcessorState_NoLock()) return enqueue_result::start_worker;
  return enqueue_result::queued;
}

void task_processor::after_pop(std::size_t size_before) {
  queue_length_.store(queue_.size(), std::memory_order_relaxed);
  // Signals only when the limit is crossed downwards, as from 16385 to 16384 entries, which spares
  // a system call on every other removal.
  if (size_before > queue_limit && queue_.size() <= queue_limit) SetEvent(not_full_event_.get());
}

// Returns the next task that nobody else has started. With an empty queue it returns null and
// either retires the worker or lists it as idle, under the same lock hold, so an enqueue can't
// fall between the look at the queue and the listing.
std::shared_ptr<task_ifc> task_processor::take_task(task_processor_thread& worker, std::int64_t idle_us) {
  const DWORD worker_id = worker.thread_id();
  // Counted before the lock is requested, so that others can tell a worker queueing for the lock
  // from one that sleeps. The guard takes the count back if acquiring the lock throws.
  ++threads_taking_;
  bool taking = true;
  struct taking_guard {
    std::atomic<std::int32_t>& counter;
    bool& taking;
    ~taking_guard() {
      if (taking) --counter;
    }
  } guard_taking{threads_taking_, taking};
  kvn::threading::critical_section_lock guard(lock_);
  idle_thread_ids_.erase(std::remove(idle_thread_ids_.begin(), idle_thread_ids_.end(), worker_id),
                         idle_thread_ids_.end());
  --threads_taking_;
  taking = false;

  while (!queue_.empty()) {
    const std::size_t before = queue_.size();
    std::pop_heap(queue_.begin(), queue_.end(), leaves_later{});
    std::shared_ptr<task_ifc> task = std::move(queue_.back().task);
    queue_.pop_back();
    after_pop(before);
    // An inline run may have claimed the task while it was queued. mark_once gives true to one
    // side only, so the loser just moves on to the next entry.
    if (!task->mark_once()) continue;  // started elsewhere
    if (auto ended = task->get_ended_state()) ended->set_running_thread(worker_id, worker.handle());
    policy_->on_task_taken(this, &worker);
    last_extraction_ = now();
    return task;
  }

  const std::size_t total = static_cast<std::size_t>(starting_threads_.load()) + threads_.size();
  // Workers on their way to the lock are not idle; the count never goes below 0.
  const std::int64_t idle_count = static_cast<std::int64_t>(idle_thread_ids_.size()) - threads_taking_.load() + 1;
  if (closed_ || stopping_threads_ > 0 ||
      policy_->should_retire(this, &worker, idle_us, total,
                                        static_cast<std::size_t>(std::max<std::int64_t>(idle_count, 0)))) {
    // The worker leaves the list here and not when its thread ends, so that a submit in between no
    // longer counts on it.
    worker.cancel();
    remove_worker(worker);
  } else {
    idle_thread_ids_.push_back(worker_id);
  }
  // Zero stands for "found the queue empty" and switches off the watchdog's busy test, which would
  // otherwise measure from an extraction before the pause.
  last_extraction_ = 0;
  return nullptr;
}

std::shared_ptr<task_processor::task_processor_thread> task_processor::create_worker() {
  auto worker = std::make_shared<task_processor_thread>(this, policy_, name_);
  worker->start(policy_->get_start_priority());
  return worker;
}

// Moves a worker from the starting count to threads_ in one lock hold, so it is neither missed nor
// counted twice by those who add the two up under the lock.
void task_processor::add_worker(const std::shared_ptr<task_processor_thread>& worker) {
  bool refused = false;
  {
    kvn::threading::critical_section_lock guard(lock_);
    if (closed_) {
      worker->cancel();
      refused = true;
    }
    // The thread is already running and may have retired in take_task before this point. Listing
    // it then would leave a dead worker in the total.
    if (!worker->is_canceled()) threads_.push_back(worker);
    --starting_threads_;
  }
  // Waits after the lock is released, because the refused worker needs lock_ in take_task and
  // after_body to finish.
  if (refused) worker->wait(refused_worker_wait_us);
}

// Needs lock_ held. It compares addresses and tolerates a worker that is in neither list, since
// retirement and after_body can both remove the same one.
void task_processor::remove_worker(task_processor_thread& worker) {
  const DWORD id = worker.thread_id();
  idle_thread_ids_.erase(std::remove(idle_thread_ids_.begin(), idle_thread_ids_.end(), id), idle_thread_ids_.end());
  threads_.erase(std::remove_if(threads_.begin(), threads_.end(),
                                [&](const std::shared_ptr<task_processor_thread>& held) { return held.get() == &worker; }),
                 threads_.end());
}

void task_processor::notify_task_finished(task_processor_thread* worker, const std::string& name, bool report) {
  if (report)
    if (auto logger = performance_logger_.load()) logger->task_finished(name.c_str());
  // A wake that arrived during the task is obsolete: the worker looks at the queue again before it
  // sleeps.
  if (worker != nullptr) worker->reset_wake();
}

// Runs the task on the calling thread and leaves queue_ and the workers alone. Binding comes
// first, so a task that belongs to another processor throws before it runs.
void task_processor::execute(const std::shared_ptr<task_ifc>& task, bool signal_ended) {
  task->set_processor(shared_from_this());
  task->run(signal_ended);
}

// True means that the task was still queued and no worker will take it; false means that it was
// already taken or never queued.
bool task_processor::remove(const std::shared_ptr<task_ifc>& task) {
  kvn::threading::critical_section_lock guard(lock_);
  auto found = std::find_if(queue_.begin(), queue_.end(), [&](const queue_entry& entry) { return entry.task == task; });
  if (found == queue_.end()) return false;
  const std::size_t before = queue_.size();
  *found = std::move(queue_.back());
  queue_.pop_back();
  // The last entry was moved into the gap, which can break the heap order anywhere, so the heap is
  // rebuilt.
  std::make_heap(queue_.begin(), queue_.end(), leaves_later{});
  after_pop(before);
  return true;
}

void task_processor::close() {
  kvn::threading::critical_section_lock guard(lock_);
  closed_ = true;
}

bool task_processor::is_closed() {
  kvn::threading::critical_section_lock guard(lock_);
  return closed_;
}

// Can be called repeatedly: a later call finds an empty queue. It doesn't wait, and tasks already
// taken by a worker go on running.
void task_processor::shutdown() {
  std::vector<queue_entry> queued;
  std::vector<std::shared_ptr<task_processor_thread>> workers;
  {
    kvn::threading::critical_section_lock guard(lock_);
    closed_ = true;
    queued.swap(queue_);
    queue_length_.store(0, std::memory_order_relaxed);
    workers = threads_;
    // The queue is empty now, so submitters held back by its length are released at once; enqueue
    // then refuses their tasks.
    SetEvent(not_full_event_.get());
  }
  for (const auto& worker : workers) worker->cancel();
  while (!queued.empty()) {
    std::pop_heap(queued.begin(), queued.end(), leaves_later{});
    std::shared_ptr<task_ifc> task = std::move(queued.back().task);
    queued.pop_back();
    // The entries were swapped out under the lock, so cancelling them, in the order in which they
    // would have run, doesn't hold up workers or submitters.
    cancel_task(*task);
  }
  notify_task_finished(nullptr, std::string(), has_performance_logger_.load(std::memory_order_acquire));
}

bool task_processor::shutdown_and_wait(kvn::threading::universal_timeout timeout) {
  shutdown();
  // Workers may still be running tasks they took before the shutdown.
  return wait_for_workers(timeout, false);
}

bool task_processor::stop_threads_and_wait(kvn::threading::universal_timeout timeout) {
  // A worker still busy now would otherwise go idle afterwards and never end:
  // while this waits, workers that find the queue empty retire.
  {
    kvn::threading::critical_section_lock guard(lock_);
    // A counter and not a flag, so that overlapping calls don't end each other's stop. The
    // processor stays open, and workers keep taking tasks until the queue is empty.
    ++stopping_threads_;
  }
  stop_idle_workers();
  const bool stopped = wait_for_workers(timeout, false);
  kvn::threading::critical_section_lock guard(lock_);
  --stopping_threads_;
  return stopped;
}

void task_processor::stop_idle_workers() {
  kvn::threading::critical_section_lock guard(lock_);
  for (DWORD id : idle_thread_ids_) {
    auto worker = thread::class_data().find_thread(id);
    if (!worker) continue;
    worker->cancel();
    // A cancelled worker no longer counts towards the policy's maximum: a task
    // submitted before it has left must start another worker, or nobody takes it.
    threads_.erase(std::remove_if(threads_.begin(), threads_.end(),
                                  [&](const std::shared_ptr<task_processor_thread>& held) {
                                    return static_cast<thread*>(held.get()) == worker.get();
                                  }),
                   threads_.end());
  }
  // All listed workers are cancelled or gone, so a later enqueue must not pick one of these ids to
  // wake.
  idle_thread_ids_.clear();
}

// Looks through the process's thread records, not threads_, because retired and cancelled workers
// have left that list while their threads may still run. After each wait it scans afresh, and it
// returns true once no worker of this processor is pending.
bool task_processor::wait_for_workers(kvn::threading::universal_timeout timeout, bool cancel) {
  if (kvn::threading::dll_shutdown_in_progress()) return true;
  const DWORD self = GetCurrentThreadId();
  const bool unlimited = timeout.is_infinite();
  // count() is in microseconds, so 1500 becomes 1 ms and a negative timeout becomes 0. With 0 the
  // call still succeeds if every worker has already ended.
  const std::int64_t timeout_ms = unlimited ? 0 : std::max<std::int64_t>(timeout.count(), 0) / 1000;
  const DWORD start = GetTickCount();
  try {
    for (;;) {
      std::shared_ptr<ended_state_ifc> pending;
      for (const auto& [id, record] : thread::class_data().snapshot()) {
        if (id == self) continue;
        auto running = record.object.lock();
        auto* worker = dynamic_cast<task_processor_thread*>(running.get());
        if (worker == nullptr || worker->processor() != this) continue;
        if (cancel) worker->cancel();
        if (record.ended_state && !record.ended_state->is_ended()) {
          pending = record.ended_state;
          break;
        }
      }
      if (!pending) return true;
      std::int64_t left = kvn::threading::universal_timeout::infinite_value;
      if (!unlimited) {
        // The subtraction is done modulo 2^32: from 4294967290 to 10 it yields 16 ms.
        const std::int64_t spent = static_cast<DWORD>(GetTickCount() - start);  // tolerates the wrap-around
        if (spent >= timeout_ms) return false;
        left = (timeout_ms - spent) * 1000;
      }
      if (!pending->wait(left)) return false;
    }
  } catch (const std::exception&) {
    detail::report_exception(detail::log_tag_tasks, processor_source_id, 170, "kvn::tasklib::task_processor::wait_for_workers",
                             std::current_exception());
    return false;
  }
}

// Departure from the plain pool rules, under which every worker counts towards
// the policy's maximum and only the watchdog adds one beyond it (at most once a
// minute): a worker waiting for tasks it handed to this processor is not
// counted, and when tasks are queued and no worker is idle, one is started at
// once, beyond the maximum if need be, as the watchdog's forced
// worker is. Otherwise nested synchronous deliveries hold every worker in such
// a wait, and the tasks they wait for stay queued for good.
void task_processor::begin_synchronous_wait() {
  bool start = false;
  {
    kvn::threading::critical_section_lock guard(lock_);
    // Raised before the test below and kept until end_synchronous_wait, so later submits also see
    // the place as free.
    ++waiting_workers_;
    // Workers still counted as starting may already be running (the waiting
    // worker itself among them): only an idle worker is sure to come.
    start = !closed_ && idle_thread_ids_.empty() && !queue_.empty();
    if (start) ++starting_threads_;
  }
  if (!start) return;
  try {
    add_worker(create_worker());
  } catch (const std::exception&) {
    detail::report_exception(detail::log_tag_tasks, processor_source_id, 196,
                             "kvn::tasklib::task_processor::begin_synchronous_wait", std::current_exception());
    // A failure to start is only reported: the waiting caller goes on to its wait, and the count
    // must not keep a worker that never came.
    --starting_threads_;
  }
}

void task_processor::end_synchronous_wait() noexcept {
  kvn::threading::critical_section_lock guard(lock_);
  --waiting_workers_;
}

synchronous_wait_scope::synchronous_wait_scope(const std::shared_ptr<task_processor_ifc>& processor) {
  auto concrete = std::dynamic_pointer_cast<task_processor>(processor);
  // A thread that is no worker of this processor occupies none of its places. processor_ then
  // stays empty and the destructor does nothing.
  if (!concrete || worker_of != concrete.get()) return;
  concrete->begin_synchronous_wait();
  processor_ = std::move(concrete);
}

synchronous_wait_scope::~synchronous_wait_scope() {
  if (processor_) processor_->end_synchronous_wait();
}

std::size_t task_processor::idle_worker_count() {
  kvn::threading::critical_section_lock guard(lock_);
  return idle_thread_ids_.size();
}

void task_processor::reset_watchdog() {
  kvn::threading::critical_section_lock guard(lock_);
  // Restarts the grace period, so the watchdog stays quiet for the next 180 s.
  grace_start_ = now();
}

std::shared_ptr<performance_logger_ifc> task_processor::get_performance_logger(
    const std::function<std::shared_ptr<performance_logger_ifc>()>& factory) {
  // The factory of the first successful call decides for good, even if it yields null; later
  // factories are ignored. If it throws, the next call tries again.
  std::call_once(performance_logger_once_, [&] {
    auto created = factory ? factory() : nullptr;
    const bool present = created != nullptr;
    performance_logger_.store(std::move(created));
    // Stored after the logger and with release order, so a worker that reads true with acquire
    // order also finds the logger in place.
    has_performance_logger_.store(present, std::memory_order_release);
  });
  return performance_logger_.load();
}

// Must be called with lock_ held. It returns true when a worker should be started regardless of
// the policy's maximum, and wakes listed idle workers itself when they fail to fetch tasks.
bool task_processor::CheckProcessorState_NoLock() {
  // The check runs on every submit that finds the queue busy and the pool full:
  // its trace lines are only made when they are written.
  const bool trace = detail::log_enabled(0);
  if (trace)
    detail::write_log(0, processor_source_id, 348, fmt::format("Check task processor state started for {}", name_));
  bool start_worker = false;
  const std::int64_t current = now();
  // Dividing by 10 turns 1800000000 ticks into 180000000 microseconds, the unit in which the
  // policy's limits are passed below as well.
  if (closed_ || queue_.empty() || current <= add_saturated(grace_start_, watchdog_grace_ticks / 10)) return false;
  try {
    if (current_cpu_idle_share() < saturated_idle_share) return false;
    const queue_entry& top = queue_.front();
    // Measured from the later of the last extraction and the arrival of the top task. With a limit
    // of 60 s, an extraction at 100 s and an arrival at 130 s, the pool counts as busy after 190
    // s.
    const bool busy =
        last_extraction_ != 0 &&
        add_saturated(std::max(last_extraction_, top.enqueued_at), policy_->get_busy_limit().count()) < current;
    // Catches a top task that has waited too long even though other tasks are still being taken.
    const bool stale = add_saturated(top.enqueued_at, policy_->get_task_wait_limit().count()) < current;
    if (busy || stale) {
      if (threads_.empty() && starting_threads_.load() == 0) {
        if (!no_thread_reported.exchange(true))
          request_watchdog_dump(name_, "no processor thread is created and running");
        // Nobody is there to take the task, so this case doesn't wait for the forced start
        // interval.
        start_worker = true;
      } else if (static_cast<std::size_t>(std::max(threads_taking_.load(), 0)) < idle_thread_ids_.size()) {
        if (!idle_not_extracting_reported.exchange(true))
          request_watchdog_dump(name_, "waiting threads do not extract tasks");
        for (DWORD id : idle_thread_ids_)
          if (auto worker = thread::class_data().find_thread(id)) worker->wake();
        // Each woken worker lists itself again if it finds nothing to do; keeping the ids would
        // make enqueue pick workers that are already awake.
        idle_thread_ids_.clear();
      } else if (starting_threads_.load() == 0) {
        if (!busy_or_stale_reported.exchange(true))
          request_watchdog_dump(name_, busy ? "all threads are busy for long time" : "task not processed for long time");
        // Limits forced workers to one per 60 s, so a pool blocked for long grows slowly instead
        // of with every submit.
        if (add_saturated(last_forced_start_, forced_start_interval_ticks / 10) <= current) {
          last_forced_start_ = current;
          start_worker = true;
        }
      }
    }
  } catch (const std::exception&) {
    detail::report_exception(detail::log_tag_tasks, processor_source_id, 408,
                             "kvn::tasklib::task_processor::CheckProcessorState_NoLock", std::current_exception());
  }
  if (trace) detail::write_log(0, processor_source_id, 410, "Check task processor state ended");
  return start_worker;
}

namespace detail {
std::shared_ptr<task_processor_ifc> make_task_processor(std::shared_ptr<task_processor_thread_policy_ifc> policy,
                                                        const std::string& name,
                                                        task_processor::clock_function clock) {
  // Shared ownership is required: enqueue and execute call shared_from_this, and workers hold a
  // weak reference to the processor.
  return std::make_shared<task_processor>(std::move(policy), name, clock);
}
}  // namespace detail

}  // namespace kvn::tasklib
