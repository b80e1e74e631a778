/*
 * Keeps a list of timed entries and hands their tasks to a task processor when they fall due. One
 * thread, started on demand, repeats run_due, which submits what is due, drops finished entries
 * and returns how long to sleep; adding an entry wakes it early. A single entry submits its task
 * once, while a repetitive one creates a new run per due time and completes the client's task when
 * the shared client data is released. The scheduler's lock guards the list, but entries are run
 * and cancelled outside it, since they call back into the scheduler.
 */
#include "framework/tasklib/task_scheduler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

#include "framework/core/finally_action.h"
#include "framework/tasklib/atomic_shared_ptr.h"
#include "framework/tasklib/cancellable_wait.h"
#include "framework/tasklib/canceled_exception.h"
#include "framework/tasklib/cancellation_registration.h"
#include "framework/tasklib/detail/task_log.h"
#include "framework/tasklib/ended_state_ifc.h"
#include "framework/tasklib/task_processor_ifc.h"
#include "framework/tasklib/this_task_cancellation.h"
#include "framework/tasklib/thread.h"
#include "framework/tasklib/unbiased_clock.h"
#include "platform/threads/thread.h"

namespace kvn::tasklib {
namespace {

constexpr const char* scheduler_source_id = "19723756";
// Serves both as a due time that does not come and as a wait without limit.
constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t failed_pass_pause_us = 10000000;

std::int64_t unbiased_ticks() { return unbiased_clock::ticks(); }

std::atomic<task_scheduler::sleep_hook> sleep_hook_of_tests{nullptr};

// The scheduler thread's sleep between passes, with the test hook around it.
void sleep_between_passes(const task_scheduler* scheduler, std::int64_t microseconds, bool failed_pass) {
  // Loaded once, so that both calls around one sleep reach the same hook even if it is replaced
  // meanwhile. A sleep that ends with an exception skips the second call.
  const task_scheduler::sleep_hook hook = sleep_hook_of_tests.load();
  if (hook != nullptr) hook(scheduler, true, microseconds, failed_pass);
  kvn::tasklib::sleep(microseconds);
  if (hook != nullptr) hook(scheduler, false, microseconds, failed_pass);
}

// Registers on `task` a callback that runs `action` when it is cancelled; a task
// that is already cancelled gets none.
template <typename F>
std::shared_ptr<keep_registered> on_task_cancelled(basic_task& task, F action) {
  try {
    return register_cancellation_callback(static_cast<cancellation_ifc*>(&task), std::move(action));
  } catch (const canceled_exception&) {
    return {};
  }
}

}  // namespace

// Single entries.

class task_scheduler::SingleTaskParams final : public TaskParams {
 public:
  SingleTaskParams(std::weak_ptr<task_scheduler> scheduler, std::shared_ptr<task_processor_ifc> processor,
                   std::shared_ptr<task_scheduling_params_base_ifc> when, std::shared_ptr<basic_task> task,
                   int no_spread)
      : TaskParams(std::move(scheduler), std::move(processor), no_spread), when_(std::move(when)), task_(task) {
    // The callback uses the entry's address only for the comparison in remove_entry and reaches
    // the scheduler through a weak reference, so it keeps neither of them alive.
    cookie_ = on_task_cancelled(*task, [owner = this->scheduler, self = this] {
      if (auto live = owner.lock()) live->remove_entry(self);
    });
  }

  std::shared_ptr<basic_task> get_task() override { return task_; }
  bool may_run() override { return true; }
  // A single entry has no next time: false makes run_due drop it from the list in the pass that
  // runs it.
  bool advance(bool) override { return false; }
  bool needs_recheck() override {
    auto when = when_.load();
    return when && when->needs_recheck();
  }
  std::int64_t due_in() override {
    auto when = when_.load();
    return when ? when->due_in() : never;
  }
  void cancel() override { task_->cancel(); }
  void run(bool) override {
    when_.store(nullptr);  // never due again
    // add_entry recorded the scheduler's thread as the task's running thread. That is cleared
    // before the submit, after which a worker may already be running the task.
    if (auto ended = task_->get_ended_state()) ended->set_running_thread(0, {});
    processor->submit(std::static_pointer_cast<task_ifc>(task_), false);
  }

 private:
  atomic_shared_ptr<task_scheduling_params_base_ifc> when_;
  std::shared_ptr<basic_task> task_;
  // Declared last and so destroyed first: the registration goes while the task is still held.
  std::shared_ptr<keep_registered> cookie_;
};

// Repetitive entries.

class task_scheduler::RepetitiveTaskParams final : public TaskParams,
                                                   public std::enable_shared_from_this<RepetitiveTaskParams> {
 public:
  // One run of the procedure, submitted to the entry's processor.
  class Task final : public basic_task {
   public:
    // The run owns its entry, while the entry refers to the run weakly. An entry that has left the
    // list thus lives on, with its client data, until its last run is gone.
    Task(const std::string& name, std::shared_ptr<RepetitiveTaskParams> params)
        : basic_task(name, this_module_base()), params_(std::move(params)) {}

    // Cuts a run that has not started off from its entry: body then finds no entry and returns
    // without calling the procedure.
    void detach() { params_.store(nullptr); }

    void on_start() override {
      basic_task::on_start();
      auto params = params_.load();
      if (!params) return;
      {
        // Set under the entry's lock, under which cancel() chooses between cancelling a started
        // run and detaching one still queued.
        kvn::threading::critical_section_lock guard(params->lock_);
        params->started_.store(true);
      }
      // The procedure sees the client task's cancellation.
      if (auto data = params->client_data_.load()) {
        // Kept in a member, so that on_end pops the very object pushed here even when the entry
        // has lost its client data by then.
        client_scope_ = data->client_task;
        this_task_cancellation().push(static_cast<cancellation_ifc*>(client_scope_.get()));
      }
    }

    void on_end(const std::shared_ptr<runnable>& self) override {
      if (client_scope_) {
        this_task_cancellation().pop(static_cast<cancellation_ifc*>(client_scope_.get()));
        client_scope_.reset();
      }
      basic_task::on_end(self);
    }

    void body() override {
      auto params = params_.load();
      if (!params) return;
      auto data = params->client_data_.load();
      if (data) {
        const auto start = take_statistics_sample();
        bool ok = false;
        {
          // The destructor adds the run's times when the block is left, so a procedure that throws
          // is counted too. The totals are copied under the lock and published to the client task
          // after its release.
          struct account {
            RepetitiveTaskClientData& data;
            statistics_sample start;
            ~account() {
              kvn::exceptions::run_finally_action([this] {
                const auto end = take_statistics_sample();
                run_statistics statistics;
                {
                  kvn::threading::critical_section_lock guard(data.lock);
                  data.statistics.runs += 1;
                  data.statistics.kernel_time += end.kernel_time - start.kernel_time;
                  data.statistics.user_time += end.user_time - start.user_time;
                  data.statistics.elapsed += end.steady_ns - start.steady_ns;
                  statistics = data.statistics;
                }
                data.client_task->set_statistics(statistics);
              });
            }
          } accounting{*data, start};
          ok = (*data->procedure)();
        }
        if (!ok) {
          // False from the procedure ends the repetition. running_ stays set and unregister marks
          // the entry, so may_run refuses further runs.
          data->state->repeating.store(0);
          params->unregister();
        } else {
          bool last;
          {
            // Clears the way for the next run before this task object is gone. With current_run_
            // still set, run() would take the finished procedure for one in progress and skip a
            // due time.
            kvn::threading::critical_section_lock guard(params->lock_);
            params->running_.store(false);
            params->started_.store(false);
            params->current_run_.reset();
            last = params->last_run_;
          }
          // When the schedule asks for it, the scheduler makes a new pass now rather than sleeping
          // on with a wait computed before the run ended.
          if (data->when->wake_scheduler_after_run())
            if (auto scheduler = params->scheduler.lock()) scheduler->wake_thread();
          if (last) params->unregister();
        }
      }
      // cancel() merely requests cancellation of a started run. This turns the request into an
      // exception even when the procedure returned normally, for after_body to pass on.
      if (is_canceled()) throw canceled_exception();
    }

    void after_body() override {
      const std::exception_ptr failure = stored_exception();
      if (!failure) return;
      if (auto params = params_.load()) {
        // Stored while this run still holds the client data, and thus before the data's destructor
        // completes the client task.
        if (auto data = params->client_data_.load()) *data->state->exception = failure;
        params->unregister();
      }
    }

   private:
    atomic_shared_ptr<RepetitiveTaskParams> params_;
    std::shared_ptr<basic_task> client_scope_;
  };

  // name_ is declared before client_data_, so the name is read from `data` before `data` is moved
  // away. Reordering the members would break this.
  RepetitiveTaskParams(std::weak_ptr<task_scheduler> scheduler, std::shared_ptr<task_processor_ifc> processor,
                       int no_spread, std::shared_ptr<RepetitiveTaskClientData> data)
      : TaskParams(std::move(scheduler), std::move(processor), no_spread),
        name_(data->client_task->get_name()),
        client_data_(std::move(data)) {}

  // Registers the client task's cancellation; called once the entry is owned.
  void register_cancellation() {
    auto data = client_data_.load();
    std::weak_ptr<RepetitiveTaskParams> weak = weak_from_this();
    // The registration belongs to the client data, which this entry owns. An owning capture would
    // close a cycle and hold back the release that completes the client task.
    data->cancellation_registrations.add(on_task_cancelled(*data->client_task, [weak] {
      if (auto entry = weak.lock()) entry->cancel();
    }));
  }

  std::shared_ptr<basic_task> get_task() override {
    auto data = client_data_.load();
    return data ? data->client_task : nullptr;
  }

  bool may_run() override {
    {
      kvn::threading::critical_section_lock guard(lock_);
      // run_due advances the schedule even when this returns false, so a due time reached during a
      // run is passed over, not saved up.
      if (unregistered_ || running_.load()) return false;
    }
    auto data = client_data_.load();
    return data && !data->client_task->is_canceled() && !data->client_task->is_ended();
  }

  bool advance(bool will_run) override {
    auto data = client_data_.load();
    if (!data || !data->when->advance(will_run)) return false;
    if (data->client_task->is_canceled()) return false;
    kvn::threading::critical_section_lock guard(lock_);
    // Catches an entry that was unregistered while its schedule was being advanced. False takes
    // the entry off the list.
    return !unregistered_;
  }

  bool needs_recheck() override {
    auto data = client_data_.load();
    return data && data->when->needs_recheck();
  }

  std::int64_t due_in() override {
    auto data = client_data_.load();
    return data ? data->when->due_in() : never;
  }

  void run(bool keep) override {
    std::shared_ptr<Task> created;
    bool end_now = false;
    {
      kvn::threading::critical_section_lock guard(lock_);
      if (unregistered_) return;
      const bool previous_last = last_run_;
      // Written before the check below, so that a run still in progress can read it at its end and
      // unregister the entry.
      last_run_ = !keep;
      // An overdue run is skipped while the previous one is still going.
      if (current_run_.lock()) return;
      if (previous_last) {
        end_now = true;
      } else {
        created = std::make_shared<Task>(name_, shared_from_this());
        if (created->is_canceled()) {
          end_now = true;
          created.reset();
        } else {
          // Both are set before the submit, because the processor may start and even finish the
          // run before submit returns. Setting them afterwards could mark a finished run as going.
          current_run_ = created;
          running_.store(true);
        }
      }
    }
    if (end_now) {
      unregister();
      return;
    }
    processor->submit(std::static_pointer_cast<task_ifc>(created), false);
  }

  // There are two outcomes. A run that has started keeps the client data and is cancelled, and its
  // end leads to the client task's completion. A run still queued is detached so that it does
  // nothing, and the client data is released here with canceled_exception as the result.
  void cancel() override {
    unregister();
    std::shared_ptr<RepetitiveTaskClientData> released;
    std::shared_ptr<Task> started_run;
    {
      kvn::threading::critical_section_lock guard(lock_);
      unregistered_ = true;
      if (auto current = current_run_.lock()) {
        if (started_.load()) {
          // Its end finishes the work.
          started_run = std::move(current);
        } else {
          current->detach();
        }
      }
      // The exchange gives the data to one caller, so a second cancellation finds none and does
      // nothing more.
      if (!started_run) released = client_data_.exchange(nullptr);
    }
    // Everything below runs without the entry's lock: a concurrent cancellation
    // of the client task holds the client's cancellation lock while its callback
    // waits for the entry's lock, and clearing the registrations needs that
    // cancellation lock.
    if (started_run) {
      started_run->cancel();
      return;
    }
    if (released) {
      *released->state->exception = std::make_exception_ptr(canceled_exception());
      released->cancellation_registrations.clear();
    }
    // The client task is completed when the last holder lets go.
    released.reset();
  }

  void unregister() {
    {
      kvn::threading::critical_section_lock guard(lock_);
      unregistered_ = true;
    }
    // The entry's lock is released before remove_entry takes the scheduler's. The list may hold
    // the last reference, and cancel() goes on using the entry afterwards, so callers must hold
    // one of their own.
    if (auto live = scheduler.lock()) live->remove_entry(this);
  }

 private:
  std::string name_;
  atomic_shared_ptr<RepetitiveTaskClientData> client_data_;
  bool last_run_ = false;
  std::weak_ptr<Task> current_run_;
  std::atomic<bool> running_{false};
  std::atomic<bool> started_{false};
  bool unregistered_ = false;
  kvn::threading::critical_section lock_;
};

// Runs when the last holder, be it the entry or a run, lets go, and completes the client task.
// set_ended comes last, so that whoever waits for the end finds the statistics in place.
RepetitiveTaskClientData::~RepetitiveTaskClientData() {
  kvn::exceptions::run_finally_action([this] {
    cancellation_registrations.clear();
    if (!client_task) return;
    if (processor) client_task->set_processor(processor);
    client_task->run(false);
    client_task->set_statistics(statistics);
    if (auto ended = client_task->get_ended_state()) ended->set_ended();
  });
}

// Scheduler.

task_scheduler::task_scheduler(clock_function clock)
    : clock_(clock != nullptr ? clock : &unbiased_ticks), random_engine_(std::random_device{}()) {}

task_scheduler::~task_scheduler() {
  try {
    shutdown();
  } catch (const std::exception&) {
    detail::report_exception(detail::log_tag_tasks, scheduler_source_id, 587, "kvn::tasklib::task_scheduler::~task_scheduler",
                             std::current_exception());
  }
}

std::shared_ptr<thread> task_scheduler::current_thread() const {
  // This guard, not lock_, protects scheduler_thread_, here and in GetSchedulerThread.
  impl::shared_ptr_atomic_lock::guard guard;
  return scheduler_thread_;
}

void task_scheduler::schedule(const std::shared_ptr<basic_task>& task,
                              const std::shared_ptr<task_processor_ifc>& processor,
                              const std::shared_ptr<task_scheduling_params_base_ifc>& when, int no_spread) {
  // Throws std::bad_weak_ptr unless a shared pointer owns the scheduler, as one from
  // make_task_scheduler does.
  auto self = shared_from_this();
  auto entry = std::make_shared<SingleTaskParams>(self, processor, when, task, no_spread);
  add_entry(entry, task);
}

void task_scheduler::schedule_repetitive(const std::shared_ptr<basic_task>& client_task,
                                         const std::shared_ptr<repetition_state>& state,
                                         const std::shared_ptr<repetition_procedure>& procedure,
                                         const std::shared_ptr<task_processor_ifc>& processor,
                                         const std::shared_ptr<task_scheduling_params_base_ifc>& when,
                                         int no_spread) {
  auto self = shared_from_this();
  auto data = std::make_shared<RepetitiveTaskClientData>();
  data->client_task = client_task;
  data->when = when;
  data->procedure = procedure;
  data->state = state;
  data->processor = processor;
  auto entry = std::make_shared<RepetitiveTaskParams>(self, processor, no_spread, std::move(data));
  entry->register_cancellation();
  add_entry(entry, client_task);
}

void task_scheduler::add_entry(const std::shared_ptr<TaskParams>& entry, const std::shared_ptr<basic_task>& task) {
  if (!entry->get_task()) return;
  bool closed;
  {
    kvn::threading::critical_section_lock guard(lock_);
    // A task cancelled earlier may have had its callback run with nothing in the list to remove.
    // Dropping a repetitive entry here releases its client data, which completes the client task.
    if (task->is_canceled()) return;
    // Read in the same lock section that adds the entry. shutdown sets closed_ before it empties
    // the list, so an entry that comes too late is cancelled below and one that came in time is
    // cancelled there.
    closed = closed_;
    if (!closed) entries_.push_back(entry);
  }
  if (closed) {
    entry->cancel();
    return;
  }
  auto worker = GetSchedulerThread();
  if (!worker) {
    entry->cancel();
    return;
  }
  if (auto ended = task->get_ended_state()) ended->set_running_thread(worker->thread_id(), worker->handle());
  // The thread may be asleep on a wait computed without this entry, possibly one without limit.
  worker->wake();
}

// Returns the running thread, or starts one when there is none or it has ended. Once closed, it
// starts nothing and may return null or an ended thread. Null also stands for a failed start, on
// which add_entry cancels its entry.
std::shared_ptr<thread> task_scheduler::GetSchedulerThread() {
  try {
    auto loaded = current_thread();
    if (loaded && !loaded->is_ended()) return loaded;
    if (is_closed()) return loaded;
    std::weak_ptr<task_scheduler> weak = weak_from_this();
    const task_scheduler* self = this;  // for the test hook: an identity, never followed
    auto created = thread::create("task_scheduler_impl", [weak, self] {
      for (;;) {
        try {
          std::int64_t wait;
          {
            // The strong reference ends with this block, before the sleep, so a sleeping thread
            // does not keep the scheduler alive. If it was the last one, the scheduler is
            // destroyed on this thread.
            auto scheduler = weak.lock();
            if (!scheduler) return;
            wait = scheduler->run_due();
          }
          // An entry can still be due after its schedule was advanced, for instance when several
          // times were missed. Sleeping 1 ms keeps the loop from spinning on it.
          if (wait != never && wait < 1) wait = 1000;
          sleep_between_passes(self, wait, false);
        } catch (const std::exception&) {
          detail::report_exception(detail::log_tag_tasklib, scheduler_source_id, 811,
                                   "kvn::tasklib::task_scheduler::run", std::current_exception());
          sleep_between_passes(self, failed_pass_pause_us, true);
        }
      }
    });
    created->start(0);
    std::shared_ptr<thread> winner;
    {
      impl::shared_ptr_atomic_lock::guard guard;
      // Two callers may each have started a thread. The one that still finds the pointer it loaded
      // installs its own; the other cancels its thread, waits for it to end and returns the
      // installed one.
      if (scheduler_thread_ == loaded) {
        scheduler_thread_ = created;
        winner = created;
      } else {
        winner = scheduler_thread_;
      }
    }
    if (winner != created) {
      created->cancel();
      created->wait(never);
    }
    return winner;
  } catch (const std::exception&) {
    detail::write_log_tagged(detail::log_tag_tasklib, 7, scheduler_source_id, 828,
                             "kvn::tasklib::task_scheduler::GetSchedulerThread", std::current_exception());
    return nullptr;
  }
}

// Gives the time until the entry is due, moved to a random point while a spread is on. Dividing by
// 10 turns clock ticks into microseconds. With start 1000, window 600, end 1600 and now 1100, an
// entry due in 5 falls before the end, 50 away; a draw of 0.5 gives target 1300 and the result
// max(5, 20) = 20. An entry due at the end or later keeps its time. Each call that gets as far as
// the draw makes a new one.
std::int64_t task_scheduler::due_time(TaskParams& entry) {
  const std::int64_t t = entry.due_in();
  if (t == never || entry.no_spread != 0) return t;
  std::int64_t start, end, window;
  {
    kvn::threading::critical_section_lock guard(lock_);
    start = spread_start_;
    end = spread_end_;
    window = spread_window_;
  }
  const std::int64_t now = clock_();
  if (t >= (end - now) / 10) return t;
  const double r = random_fraction_(random_engine_);
  const double offset = r * static_cast<double>(window);
  // The constant is 2^63, the first double too large for the cast below, which would then be
  // undefined.
  if (window == never || offset >= 9223372036854775808.0) return never;
  const std::int64_t target = add_saturated(start, static_cast<std::int64_t>(offset));
  if (target == never) return never;
  return std::max(t, (target - now) / 10);
}

std::int64_t task_scheduler::run_due() {
  std::vector<std::shared_ptr<TaskParams>> copy;
  std::int64_t recheck_interval;
  {
    kvn::threading::critical_section_lock guard(lock_);
    // The copy lets entries be queried without the lock. It also keeps them alive for the whole
    // pass, so a raw pointer in `finished` cannot come to mean a newer entry at the same address.
    copy = entries_;
    recheck_interval = recheck_interval_;
  }
  std::int64_t wait = never;
  bool recheck = false;
  std::vector<std::pair<std::shared_ptr<TaskParams>, bool>> run_list;
  std::vector<const TaskParams*> finished;
  for (const auto& entry : copy) {
    // An entry that throws canceled_exception is passed over and adds nothing to the wait. Another
    // standard exception ends the pass and reaches the thread's loop, which reports it and pauses
    // for ten seconds.
    try {
      if (!entry->get_task()) {
        finished.push_back(entry.get());
        continue;
      }
      std::int64_t t = due_time(*entry);
      if (t < 1) {
        const bool may = entry->may_run();
        // The order matters: may_run settles whether this due time is used, advance moves the
        // schedule on, and the second due_time below is taken from the new state.
        const bool keep = entry->advance(may);
        if (may) run_list.emplace_back(entry, keep);
        if (!keep) {
          finished.push_back(entry.get());
          continue;
        }
        t = due_time(*entry);
      }
      if (entry->needs_recheck()) recheck = true;
      if (t != never && t < wait) wait = t;
    } catch (const canceled_exception&) {
    }
  }
  // Entries that need rechecking cap the sleep: with the next due time 60000000 away and an
  // interval of 5000000, the pass returns 5000000.
  if (recheck && recheck_interval < wait) wait = recheck_interval;
  if (!finished.empty()) {
    kvn::threading::critical_section_lock guard(lock_);
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const std::shared_ptr<TaskParams>& held) {
                                    return std::find(finished.begin(), finished.end(), held.get()) != finished.end();
                                  }),
                   entries_.end());
  }
  for (const auto& [entry, keep] : run_list) {
    // A run that can't be handed over leaves an entry that may have left the
    // list already: cancel it, so that nobody waits for it in vain.
    bool failed = false;
    try {
      entry->run(keep);
    } catch (const canceled_exception&) {
      failed = true;
    } catch (const std::exception&) {
      detail::report_exception(detail::log_tag_tasklib, scheduler_source_id, 811, "kvn::tasklib::task_scheduler::run",
                               std::current_exception());
      failed = true;
    }
    if (failed) {
      remove_entry(entry.get());
      try {
        entry->cancel();
      } catch (const canceled_exception&) {
      } catch (const std::exception&) {
        detail::report_exception(detail::log_tag_tasklib, scheduler_source_id, 811,
                                 "kvn::tasklib::task_scheduler::run", std::current_exception());
      }
    }
  }
  return wait;
}

// Compares addresses and does not follow `entry`; one that is no longer in the list is ignored.
void task_scheduler::remove_entry(const TaskParams* entry) {
  kvn::threading::critical_section_lock guard(lock_);
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const std::shared_ptr<TaskParams>& held) { return held.get() == entry; }),
                 entries_.end());
}

void task_scheduler::unschedule(const std::shared_ptr<task_ifc>& task) {
  std::vector<std::shared_ptr<TaskParams>> removed;  // released after the lock
  kvn::threading::critical_section_lock guard(lock_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto held = (*it)->get_task();
    // Both sides are compared as task_ifc pointers, and the loop goes on after a match, so every
    // entry of the task is removed. Nothing is cancelled: a single entry's task is just dropped,
    // while releasing the last client data of a repetitive one completes its client task.
    if (held && static_cast<task_ifc*>(held.get()) == task.get()) {
      removed.push_back(std::move(*it));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void task_scheduler::close() {
  {
    kvn::threading::critical_section_lock guard(lock_);
    closed_ = true;
  }
  // The thread is cancelled but the entries stay in the list; shutdown takes them out and cancels
  // them.
  if (auto worker = current_thread()) worker->cancel();
}

bool task_scheduler::is_closed() {
  kvn::threading::critical_section_lock guard(lock_);
  return closed_;
}

void task_scheduler::shutdown() {
  close();
  std::vector<std::shared_ptr<TaskParams>> taken;
  {
    kvn::threading::critical_section_lock guard(lock_);
    taken.swap(entries_);
  }
  for (const auto& entry : taken) {
    try {
      entry->cancel();
    } catch (const canceled_exception&) {
    }
  }
  // Looked up again, because a caller that passed the closed check before close() may have
  // installed its thread after close() looked for one.
  if (auto worker = current_thread()) {
    worker->cancel();
    // The scheduler may be destroyed on its own thread, which can't wait for itself.
    if (worker->thread_id() != GetCurrentThreadId()) worker->wait(never);
  }
}

void task_scheduler::start_spread() {
  const std::int64_t now = clock_();
  kvn::threading::critical_section_lock guard(lock_);
  spread_start_ = add_saturated(now, spread_delay_);
  spread_end_ = add_saturated(spread_start_, spread_window_);
}

void task_scheduler::set_spread_delay(std::int64_t microseconds) {
  kvn::threading::critical_section_lock guard(lock_);
  // Read by start_spread alone, so a spread already begun keeps its start.
  spread_delay_ = microseconds;
}

std::int64_t task_scheduler::get_spread_delay() {
  kvn::threading::critical_section_lock guard(lock_);
  return spread_delay_;
}

void task_scheduler::set_spread_window(std::int64_t microseconds) {
  kvn::threading::critical_section_lock guard(lock_);
  spread_window_ = microseconds;
}

std::int64_t task_scheduler::get_spread_window() {
  kvn::threading::critical_section_lock guard(lock_);
  return spread_window_;
}

void task_scheduler::set_recheck_interval(std::int64_t microseconds) {
  {
    kvn::threading::critical_section_lock guard(lock_);
    recheck_interval_ = microseconds;
  }
  // Ends a sleep that was computed with the old interval. Unlike wake_thread, this does not start
  // a thread when there is none.
  if (auto worker = current_thread()) worker->wake();
}

std::int64_t task_scheduler::get_recheck_interval() {
  kvn::threading::critical_section_lock guard(lock_);
  return recheck_interval_;
}

void task_scheduler::set_sleep_hook(sleep_hook hook) noexcept { sleep_hook_of_tests.store(hook); }

void task_scheduler::wake_thread() {
  if (auto worker = GetSchedulerThread()) worker->wake();
}

namespace detail {
std::shared_ptr<task_scheduler_ifc> make_task_scheduler(task_scheduler::clock_function clock) {
  return std::make_shared<task_scheduler>(clock);
}
}  // namespace detail

}  // namespace kvn::tasklib
