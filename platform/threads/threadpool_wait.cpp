// Wait threads of the pool and the two wait interfaces over them.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/detail/fork_guard.h"
#include "platform/base/errors.h"
#include "platform/sync/event.h"
#include "platform/threads/threadpool.h"
#include "platform/sync/wait.h"
#include "platform/sync/waitable.h"
#include "platform/threads/detail/lifelong_thread.h"

namespace kvn::platform {

namespace {

constexpr std::size_t waits_per_thread = 63;

std::atomic<void (*)()> g_callback_start_hook{nullptr};
std::atomic<void (*)()> g_unregistered_hook{nullptr};
std::atomic<void (*)()> g_took_hook{nullptr};

class wait_thread;

// One watched object with its arming and its callbacks.
class pool_wait : public std::enable_shared_from_this<pool_wait> {
 public:
  // `callback` receives the wait's result: WAIT_OBJECT_0, WAIT_ABANDONED_0 or WAIT_TIMEOUT.
  pool_wait(std::function<void(DWORD)> callback, bool in_wait_thread)
      : callback_(std::move(callback)), in_wait_thread_(in_wait_thread) {}

  // Arms the wait on `object` until `until`; `repeat_ms` re-arms it after each firing
  // (nullopt: once). A null object disarms.
  void arm(std::shared_ptr<waitable> object, detail::deadline until, std::optional<DWORD> repeat_ms);
  void disarm();

  // Returns once what the wait thread's wait in flight took, if anything, is counted
  // queued: a wait for the callbacks then waits for its callback too.
  void settle_wait_in_flight();

  // Drops queued callbacks that have not started.
  void cancel_queued() {
    std::shared_ptr<event_object> completion;
    std::function<void()> release;
    {
      std::lock_guard guard(lock_);
      ++epoch_;
      queued_ = 0;
      idle_.notify_all();
      if (running_threads_.empty()) completion = std::move(completion_event_);
      release = take_release_if_idle_locked();
    }
    if (completion) completion->set();
    if (release) release();
  }

  // Disarms the wait for good: a later arm does nothing. `release` runs once no
  // callback is queued or running (at once when none is), on the thread that
  // closed or on the one whose callback was the last.
  void close(std::function<void()> release);

  // Waits until no callback is queued (unless `only_running`) or running, other than
  // one running on the calling thread.
  void wait_for_callbacks(bool only_running) {
    pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    std::unique_lock guard(lock_);
    idle_.wait(guard, [&] {
      std::size_t others = static_cast<std::size_t>(std::count_if(
          running_threads_.begin(), running_threads_.end(), [&](pid_t tid) { return tid != self; }));
      return others == 0 && (only_running || queued_ == 0);
    });
  }

  // Signals `event` once no callback is queued or runs (at once when none is).
  void signal_when_idle(std::shared_ptr<event_object> event) {
    {
      std::lock_guard guard(lock_);
      if (queued_ != 0 || !running_threads_.empty()) {
        completion_event_ = std::move(event);
        return;
      }
    }
    event->set();
  }

  bool callback_queued_or_running() {
    std::lock_guard guard(lock_);
    return queued_ != 0 || !running_threads_.empty();
  }

  // A callback counted queued, to be run or handed to the pool once the waits lock is
  // let go.
  struct queued_callback {
    std::shared_ptr<pool_wait> wait;
    std::uint64_t epoch;
    DWORD result;
    // Runs it on this thread (WT_EXECUTEINWAITTHREAD) or hands it to the pool.
    void start();
  };

  // Called by the wait thread under the waits lock when the wait fired in the arming
  // `arming`: counts its callback queued (into `out`) unless the wait is no longer in
  // that arming or its time has not run out. What a wait took from an object (a
  // count, a set state, a mutex) always reaches this in the arming it was taken in:
  // every arming change waits until the wait thread's wait has been recorded.
  void fire_locked(std::uint64_t arming, DWORD result, std::vector<queued_callback>& out);

  // State the wait thread reads under the waits lock.
  std::shared_ptr<waitable> object;
  detail::deadline until;
  std::optional<DWORD> repeat_ms;
  std::uint64_t arming = 0;  // changes with every arm/disarm
  // The wait's place in the order of firing: taken anew at every arm and at every
  // firing of a repeating wait (the lowest fires first).
  std::uint64_t turn = 0;
  // The arming that its first look found released: the wait fires in its turn without
  // looking again (a manual-reset event, which a look takes nothing from).
  std::uint64_t released_arming = 0;
  bool armed = false;
  // The object answered that its shared state is damaged: it can never be signalled,
  // so the wait thread no longer waits on it and only its time-out can end the wait.
  bool damaged = false;
  // Closed by its owner: never armed again.
  bool closed = false;
  wait_thread* thread = nullptr;
  // What the wait thread keeps of its look at the object from one wait to the next,
  // for the arming `look_arming`.
  object_look look;
  std::uint64_t look_arming = 0;

 private:
  // Under the waits lock: an arming change (arm, disarm, close) waits first until the
  // wait thread's wait in flight, if any, has counted what it took queued.
  void wait_for_wait_in_flight(std::unique_lock<std::mutex>& waits);
  void run(std::uint64_t epoch, DWORD result);
  // Under lock_: the closing release, once the wait is closed and no callback is
  // queued or running.
  std::function<void()> take_release_if_idle_locked() {
    if (!release_ || queued_ != 0 || !running_threads_.empty()) return nullptr;
    return std::move(release_);
  }

  std::function<void(DWORD)> callback_;
  bool in_wait_thread_;

  std::mutex lock_;
  std::condition_variable idle_;
  std::uint64_t epoch_ = 0;
  std::size_t queued_ = 0;
  std::vector<pid_t> running_threads_;
  std::shared_ptr<event_object> completion_event_;
  std::function<void()> release_;  // set by close while callbacks are outstanding
};

// The wait threads of this process and the lock of every wait's state, made at the first
// use, never destroyed (the threads run to the end). A child forked without exec has none
// of the threads: it starts them afresh, with a lock of its own (a wait thread of the
// parent's may have held it at the fork); the parent's are kept reachable.
class wait_thread;
struct wait_threads_state {
  std::mutex lock;
  std::vector<wait_thread*> threads;  // under lock
  std::uint64_t turns = 0;            // under lock: the last turn given to a wait
  // Notified (under lock) whenever a wait thread's wait has ended and what it took is
  // counted queued.
  std::condition_variable wait_recorded;
  // Notified (under lock) when the last caller that ended a wait thread's wait has the
  // lock back to make its change.
  std::condition_variable changes_made;
};

constinit detail::made_anew_in_child<wait_threads_state> g_wait_threads;
[[maybe_unused]] const bool g_wait_threads_afresh_in_child =
    (detail::start_afresh_in_child([] { g_wait_threads.forget(); }), true);

wait_threads_state& wait_threads_now() { return g_wait_threads.get(); }

std::mutex& waits_lock() { return wait_threads_now().lock; }

// Under waits_lock: the next place in the order of firing.
std::uint64_t next_turn() { return ++wait_threads_now().turns; }

class wait_thread {
 public:
  wait_thread() { detail::start_lifelong_thread([this] { run(); }); }

  // Under waits_lock.
  bool has_room() const { return waits_.size() < waits_per_thread; }
  void add(const std::shared_ptr<pool_wait>& wait) { waits_.push_back(wait); }
  void changed() { detail::notify_all(control_); }

  // Under waits_lock: the thread is waiting on its waits' objects.
  bool waiting() const { return waiting_; }
  // Under waits_lock (held by `waits`, let go meanwhile): ends the thread's wait and
  // returns once its outcome is recorded. A wait thread's wait never blocks but on
  // futex words (a look at an object never blocks), which the change wakes, so this
  // is brief. The thread begins no new wait until the caller has the lock back (and
  // so makes its change before the thread's next look): a caller that got the lock
  // back only after the thread would find it waiting again, end that wait too, and so
  // on for as long as the processor runs the thread first.
  void end_wait_and_await_record(std::unique_lock<std::mutex>& waits) {
    const std::uint64_t wait = waits_begun_;
    ++changers_;
    changed();
    wait_threads_now().wait_recorded.wait(waits, [&] { return !waiting_ || waits_begun_ != wait; });
    if (--changers_ == 0) wait_threads_now().changes_made.notify_all();
  }

 private:
  void run() {
    // What one pass waits on, kept in this thread's object (which the list of wait
    // threads holds for the process's life) rather than on its stack: the leak checker
    // at exit finds it there even where it does not read a lifelong thread's stack.
    auto& [watched, armings, released, objects, owners, looks] = pass_;
    for (;;) {
      std::uint32_t seen;
      detail::deadline earliest;
      // The index in `watched` of the oldest wait released at its first look, if any.
      std::size_t oldest_released = std::size_t(-1);
      watched.clear();
      armings.clear();
      released.clear();
      objects.clear();
      owners.clear();
      looks.clear();
      {
        std::unique_lock guard(waits_lock());
        // An arming change that ended the last wait is made first.
        wait_threads_now().changes_made.wait(guard, [&] { return changers_ == 0; });
        seen = control_.load(std::memory_order_acquire);
        // Disarmed waits leave this thread.
        std::erase_if(waits_, [](const std::shared_ptr<pool_wait>& w) {
          if (w->armed) return false;
          w->thread = nullptr;
          return true;
        });
        // The order of firing: the wait armed or fired longest ago first. wait_for_any
        // answers the first object it finds signalled, so the objects are given in
        // that order, and a wait that fired, or was armed anew, goes last: a wait
        // registered again from its own callback, or one whose object stays signalled
        // (a manual-reset event left set, an ended thread), hides no other.
        order_.resize(waits_.size());
        for (std::size_t k = 0; k < order_.size(); ++k) order_[k] = k;
        std::sort(order_.begin(), order_.end(),
                  [&](std::size_t a, std::size_t b) { return waits_[a]->turn < waits_[b]->turn; });
        // The order of the looks: a wait armed since this thread's last look is looked
        // at first, before any callback this pass runs, where its look takes nothing
        // (a manual-reset event): the count of SetEvents it notes is what its later
        // SetEvents are told by. A release that first look finds waits for the wait's
        // turn. An object whose look takes (an auto-reset event, a semaphore, a mutex)
        // notes nothing: its first look is made in the order of firing.
        for (const std::size_t k : order_) {
          pool_wait& w = *waits_[k];
          if (w.look_arming == w.arming || w.damaged || !w.object->look_takes_nothing()) continue;
          object_look look{};
          look.until = w.until;
          look.sleep_mark = waitable::unmarked;
          const waitable::acquire_result result = w.object->look(look);
          look.looked = false;
          w.look = look;
          w.look_arming = w.arming;
          if (result == waitable::acquire_result::failed) w.damaged = true;
          if (result == waitable::acquire_result::acquired) w.released_arming = w.arming;
        }
        // Looked at by wait_for_any: the waits before the oldest one released already
        // (none of them may fire after it), every one when none is.
        bool looking = true;
        for (const std::size_t k : order_) {
          const std::shared_ptr<pool_wait>& w = waits_[k];
          const bool was_released = w->released_arming == w->arming;
          if (was_released && looking) {
            oldest_released = watched.size();
            looking = false;
          }
          if (looking && !w->damaged) {
            objects.push_back(w->object);
            owners.push_back(watched.size());
            looks.push_back(w->look_arming == w->arming ? w->look : object_look{});
            looks.back().looked = false;
          }
          watched.push_back(w);
          armings.push_back(w->arming);
          released.push_back(was_released ? 1 : 0);
          if (w->until && (!earliest || detail::ms_until(w->until) < detail::ms_until(earliest))) earliest = w->until;
        }
        // From here until its outcome is recorded, every arming change of a watched
        // wait waits for this wait (wait_for_wait_in_flight).
        waiting_ = true;
        ++waits_begun_;
      }
      const bool has_released = oldest_released != std::size_t(-1);
      if (objects.empty() && !has_released) {
        // Nothing to wait on but the time-outs of damaged objects' waits, if any.
        const bool timed_out = !detail::futex_wait(control_, seen, earliest);
        {
          std::lock_guard guard(waits_lock());
          if (timed_out)
            for (std::size_t i = 0; i < watched.size(); ++i)
              watched[i]->fire_locked(armings[i], WAIT_TIMEOUT, fired);
          end_wait_locked();
        }
        start_fired();
        continue;
      }
      wait_outcome outcome{wait_outcome::kind::timeout, 0};
      if (!objects.empty()) {
        wait_request request;
        request.objects = objects;
        request.looks = looks;
        // With a wait released already, one look at each older wait's object.
        request.until = has_released ? detail::deadline_after_ms(0) : earliest;
        request.interrupt_word = &control_;
        request.interrupt_expected = seen;
        outcome = wait_for_any(request);
      }
      const bool signalled =
          outcome.what == wait_outcome::kind::signalled || outcome.what == wait_outcome::kind::abandoned;
      if (signalled)
        if (auto* hook = g_took_hook.load(std::memory_order_acquire)) hook();
      // None of the older waits signalled: the oldest released one fires.
      const bool released_fires = has_released && outcome.what == wait_outcome::kind::timeout;
      const std::size_t fired_wait =
          signalled ? owners[outcome.index] : released_fires ? oldest_released : watched.size();
      {
        // Under the waits lock. No watched wait's arming changed since the wait began
        // (each change waits for this record).
        std::lock_guard guard(waits_lock());
        for (std::size_t i = 0; i < objects.size(); ++i) {
          pool_wait& w = *watched[owners[i]];
          // One not looked at (after the object that answered, or by a wait ended before
          // its first look) keeps what it had: a first look of its arming is still to
          // come.
          if (!looks[i].looked) continue;
          w.look = looks[i];
          w.look_arming = w.arming;
        }
        // What the wait took is counted queued before this lock is let go: no arming
        // change came between the wait's start and here (each waits for this record).
        switch (outcome.what) {
          case wait_outcome::kind::signalled:
            watched[fired_wait]->fire_locked(armings[fired_wait], WAIT_OBJECT_0, fired);
            break;
          case wait_outcome::kind::abandoned:
            watched[fired_wait]->fire_locked(armings[fired_wait], WAIT_ABANDONED_0, fired);
            break;
          case wait_outcome::kind::timeout:
            if (released_fires) {
              // Released at a look that takes nothing (a manual-reset event).
              watched[fired_wait]->fire_locked(armings[fired_wait], WAIT_OBJECT_0, fired);
              break;
            }
            for (std::size_t i = 0; i < watched.size(); ++i)
              watched[i]->fire_locked(armings[i], WAIT_TIMEOUT, fired);
            break;
          case wait_outcome::kind::failed: {
            // A named object whose shared state is damaged: no wait on it can end but by
            // its time-out, so this thread stops waiting on it (waiting again would fail
            // at once, again and again) and keeps its deadline.
            pool_wait& w = *watched[owners[outcome.index]];
            if (w.armed && w.arming == armings[owners[outcome.index]]) w.damaged = true;
            break;
          }
          case wait_outcome::kind::handle_closed:
          case wait_outcome::kind::interrupted: break;
        }
        // wait_for_any looks at the deadline only when nothing is signalled: the
        // time-outs that came meanwhile fire now, whatever else it answered (a wait
        // whose time has not run out is let be). A wait released already fires as
        // signalled, in its turn.
        if ((outcome.what != wait_outcome::kind::timeout || released_fires) && earliest &&
            detail::deadline_passed(earliest))
          for (std::size_t i = 0; i < watched.size(); ++i)
            if (i != fired_wait && !released[i]) watched[i]->fire_locked(armings[i], WAIT_TIMEOUT, fired);
        end_wait_locked();
      }
      start_fired();
    }
  }

  // Under waits_lock: the wait's outcome is recorded.
  void end_wait_locked() {
    waiting_ = false;
    wait_threads_now().wait_recorded.notify_all();
  }

  // Runs or hands on the callbacks the last wait queued, outside the waits lock.
  void start_fired() {
    for (pool_wait::queued_callback& callback : fired) callback.start();
    fired.clear();
  }

  struct pass_state {
    std::vector<std::shared_ptr<pool_wait>> watched;
    std::vector<std::uint64_t> armings;
    std::vector<char> released;       // each watched wait's release at its first look
    std::vector<std::shared_ptr<waitable>> objects;
    std::vector<std::size_t> owners;  // the index in `watched` of each object's wait
    std::vector<object_look> looks;   // the look at each object, kept across waits
  };
  pass_state pass_;  // this thread's only
  std::vector<pool_wait::queued_callback> fired;  // this thread's only
  detail::futex_word control_{0};
  // Under waits_lock: the thread is between the choice of what it waits on and the
  // record of what that wait took; the count of such waits begun.
  bool waiting_ = false;
  std::uint64_t waits_begun_ = 0;
  // Under waits_lock: callers that ended a wait and wait for the lock to make their change.
  int changers_ = 0;
  std::vector<std::shared_ptr<pool_wait>> waits_;  // under waits_lock
  std::vector<std::size_t> order_;  // under waits_lock: the order of firing of one pass
};

std::vector<wait_thread*>& wait_threads() { return wait_threads_now().threads; }

void pool_wait::wait_for_wait_in_flight(std::unique_lock<std::mutex>& waits) {
  // Until the thread is found not waiting with the lock held: the change made under
  // this hold is then seen by its next wait, and no wait of the old arming is left.
  while (thread && thread->waiting()) thread->end_wait_and_await_record(waits);
}

void pool_wait::settle_wait_in_flight() {
  std::unique_lock guard(waits_lock());
  wait_for_wait_in_flight(guard);
}

void pool_wait::arm(std::shared_ptr<waitable> new_object, detail::deadline new_until, std::optional<DWORD> repeat) {
  if (!new_object) {
    disarm();
    return;
  }
  std::unique_lock guard(waits_lock());
  wait_for_wait_in_flight(guard);
  if (closed) return;
  object = std::move(new_object);
  until = new_until;
  repeat_ms = repeat;
  ++arming;
  turn = next_turn();
  armed = true;
  damaged = false;
  if (!thread) {
    auto& threads = wait_threads();
    auto it = std::find_if(threads.begin(), threads.end(), [](wait_thread* t) { return t->has_room(); });
    if (it == threads.end()) {
      threads.push_back(new wait_thread());
      it = threads.end() - 1;
    }
    thread = *it;
    thread->add(shared_from_this());
  }
  thread->changed();
}

void pool_wait::disarm() {
  std::unique_lock guard(waits_lock());
  wait_for_wait_in_flight(guard);
  ++arming;
  armed = false;
  if (thread) thread->changed();
}

void pool_wait::close(std::function<void()> release) {
  {
    // Under the waits lock, as a firing counts its callback queued: a callback of
    // what the wait took is counted before this, so the release waits for it.
    std::unique_lock waits(waits_lock());
    wait_for_wait_in_flight(waits);
    ++arming;
    armed = false;
    closed = true;
    if (thread) thread->changed();
    std::lock_guard guard(lock_);
    if (queued_ != 0 || !running_threads_.empty()) {
      release_ = std::move(release);
      return;
    }
  }
  release();
}

void pool_wait::fire_locked(std::uint64_t fired_arming, DWORD result, std::vector<queued_callback>& out) {
  if (!armed || arming != fired_arming) return;  // disarmed or armed anew meanwhile
  if (result == WAIT_TIMEOUT && !detail::deadline_passed(until)) return;
  released_arming = 0;
  if (repeat_ms) {
    until = detail::deadline_after_ms(*repeat_ms);
    turn = next_turn();
  } else {
    armed = false;
    ++arming;
  }
  // Counted before the waits lock is let go, so that an unregister or a close sees it.
  std::lock_guard callbacks(lock_);
  ++queued_;
  out.push_back({shared_from_this(), epoch_, result});
}

void pool_wait::queued_callback::start() {
  if (wait->in_wait_thread_) {
    wait->run(epoch, result);
  } else {
    thread_pool::instance().submit([self = std::move(wait), epoch = epoch, result = result] { self->run(epoch, result); });
  }
}

void pool_wait::run(std::uint64_t epoch, DWORD result) {
  pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  // The closing release may drop the last other reference to this wait.
  const std::shared_ptr<pool_wait> keep = shared_from_this();
  if (auto* hook = g_callback_start_hook.load(std::memory_order_acquire)) hook();
  {
    std::lock_guard guard(lock_);
    if (epoch != epoch_) return;  // cancelled while queued
    --queued_;
    running_threads_.push_back(self);
  }
  callback_(result);
  std::shared_ptr<event_object> completion;
  std::function<void()> release;
  {
    std::lock_guard guard(lock_);
    running_threads_.erase(std::find(running_threads_.begin(), running_threads_.end(), self));
    if (running_threads_.empty() && queued_ == 0) completion = std::move(completion_event_);
    idle_.notify_all();
    release = take_release_if_idle_locked();
  }
  if (completion) completion->set();
  if (release) release();
}

// The handle RegisterWaitForSingleObject gives out.
class wait_registration final : public kernel_object {
 public:
  explicit wait_registration(std::shared_ptr<pool_wait> wait) : wait_(std::move(wait)) {}
  object_kind kind() const override { return object_kind::wait_registration; }
  pool_wait& wait() { return *wait_; }

 private:
  std::shared_ptr<pool_wait> wait_;
};

}  // namespace

void detail::set_wait_callback_start_hook_for_testing(void (*hook)()) {
  g_callback_start_hook.store(hook, std::memory_order_release);
}

void detail::set_wait_unregistered_hook_for_testing(void (*hook)()) {
  g_unregistered_hook.store(hook, std::memory_order_release);
}

void detail::set_wait_took_hook_for_testing(void (*hook)()) { g_took_hook.store(hook, std::memory_order_release); }

}  // namespace kvn::platform

struct TP_WAIT {
  std::shared_ptr<kvn::platform::pool_wait> wait;
};

using namespace kvn::platform;

BOOL RegisterWaitForSingleObject(PHANDLE new_wait_object, HANDLE object, WAITORTIMERCALLBACK callback, PVOID context,
                                 ULONG milliseconds, ULONG flags) {
  if (new_wait_object == nullptr || callback == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  auto target = waitable_from_handle(object);
  if (!target) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  auto wait = std::make_shared<pool_wait>(
      [callback, context](DWORD result) { callback(context, result == WAIT_TIMEOUT ? TRUE : FALSE); },
      (flags & WT_EXECUTEINWAITTHREAD) != 0);
  std::optional<DWORD> repeat;
  if (!(flags & WT_EXECUTEONLYONCE)) repeat = milliseconds;
  *new_wait_object = handle_table::instance().insert(std::make_shared<wait_registration>(wait));
  wait->arm(std::move(target), detail::deadline_after_ms(milliseconds), repeat);
  return TRUE;
}

BOOL UnregisterWaitEx(HANDLE wait_handle, HANDLE completion_event) {
  auto registration = handle_table::instance().get_as<wait_registration>(wait_handle);
  if (!registration) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  std::shared_ptr<event_object> event;
  if (completion_event != nullptr && completion_event != INVALID_HANDLE_VALUE) {
    event = event_from_handle(completion_event);
    if (!event) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  }
  handle_table::instance().remove(wait_handle);
  pool_wait& wait = registration->wait();
  // A callback queued already runs: its wait may have taken from the object (an
  // auto-reset event's set state, a semaphore's count), which only the callback
  // accounts for. Once disarmed, no callback is queued any more.
  wait.disarm();
  if (auto* hook = g_unregistered_hook.load(std::memory_order_acquire)) hook();
  if (completion_event == INVALID_HANDLE_VALUE) {
    wait.wait_for_callbacks(false);
    return TRUE;
  }
  if (event) {
    wait.signal_when_idle(std::move(event));
    return TRUE;
  }
  if (wait.callback_queued_or_running()) return fail_with(ERROR_IO_PENDING, FALSE);
  return TRUE;
}

BOOL UnregisterWait(HANDLE wait_handle) { return UnregisterWaitEx(wait_handle, nullptr); }

PTP_WAIT CreateThreadpoolWait(PTP_WAIT_CALLBACK callback, PVOID context, PTP_CALLBACK_ENVIRON) {
  if (callback == nullptr) return fail_with(ERROR_INVALID_PARAMETER, PTP_WAIT{nullptr});
  auto* wait = new TP_WAIT;
  wait->wait = std::make_shared<pool_wait>(
      [callback, context, wait](DWORD result) { callback(nullptr, context, wait, result); }, false);
  return wait;
}

void SetThreadpoolWait(PTP_WAIT wait, HANDLE object, PFILETIME timeout) {
  if (wait == nullptr) return;
  if (object == nullptr) {
    wait->wait->disarm();
    return;
  }
  auto target = waitable_from_handle(object);
  if (!target) {
    wait->wait->disarm();
    return;
  }
  detail::deadline until;
  if (timeout) {
    auto value = static_cast<std::int64_t>((static_cast<std::uint64_t>(timeout->dwHighDateTime) << 32) |
                                           timeout->dwLowDateTime);
    std::int64_t relative_100ns = value;
    if (value > 0) {  // an absolute system time: the distance from now
      timespec now{};
      clock_gettime(CLOCK_REALTIME, &now);
      std::int64_t now_filetime = (static_cast<std::int64_t>(now.tv_sec) + 11644473600LL) * 10000000LL + now.tv_nsec / 100;
      relative_100ns = now_filetime - value;  // negative while in the future
    }
    std::int64_t ms = relative_100ns >= 0 ? 0 : (-relative_100ns + 9999) / 10000;
    until = detail::deadline_after_ms(ms >= 0xFFFFFFFFLL ? 0xFFFFFFFEu : static_cast<DWORD>(ms));
  }
  wait->wait->arm(std::move(target), until, std::nullopt);
}

void WaitForThreadpoolWaitCallbacks(PTP_WAIT wait, BOOL cancel_pending) {
  if (wait == nullptr) return;
  wait->wait->settle_wait_in_flight();
  if (cancel_pending) wait->wait->cancel_queued();
  wait->wait->wait_for_callbacks(false);
}

// The wait is freed once its last queued or running callback has returned: such a
// callback receives the wait and may still set it, which does nothing once closed.
void CloseThreadpoolWait(PTP_WAIT wait) {
  if (wait == nullptr) return;
  const std::shared_ptr<pool_wait> record = wait->wait;  // may outlive `wait` in close
  record->close([wait] { delete wait; });
}
