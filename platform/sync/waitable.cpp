#include "platform/sync/waitable.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "platform/base/detail/fork_guard.h"

namespace kvn::platform {

namespace {

// A call blocked on handles: CloseHandle of one of them bumps `word` and records
// which one.
struct blocked_call {
  detail::futex_word word{0};
  std::atomic<bool> closed{false};
  HANDLE closed_handle = nullptr;
};

class blocked_calls {
 public:
  static blocked_calls& instance() {
    // Never destroyed: used from static destructors. Its lock is held briefly, and around
    // every fork (fork_guard.h); a child has none of the parent's blocked calls.
    static blocked_calls* calls = [] {
      auto* made = new blocked_calls();
      detail::guard_across_fork(
          detail::fork_rank::blocked_calls, [] { instance().lock_.lock(); }, [] { instance().lock_.unlock(); },
          [] {
            blocked_calls& in_child = instance();
            new (&in_child.lock_) std::mutex();
            // Started empty without freeing the parent's entries: a child handler allocates
            // and frees nothing.
            new (&in_child.by_handle_) std::unordered_multimap<HANDLE, blocked_call*>();
            in_child.registered_.store(0, std::memory_order_relaxed);
          });
      return made;
    }();
    return *calls;
  }

  void add(HANDLE handle, blocked_call* call) {
    std::lock_guard guard(lock_);
    by_handle_.emplace(handle, call);
    registered_.store(by_handle_.size(), std::memory_order_relaxed);
  }

  void remove(HANDLE handle, blocked_call* call) {
    std::lock_guard guard(lock_);
    auto [first, last] = by_handle_.equal_range(handle);
    for (auto it = first; it != last; ++it) {
      if (it->second == call) {
        by_handle_.erase(it);
        break;
      }
    }
    registered_.store(by_handle_.size(), std::memory_order_relaxed);
  }

  void closed(HANDLE handle) {
    // With no call registered, no lock is needed: a call registers before it
    // looks its handles up in the handle table, and the handle was removed from
    // the table before this, so a call that registers later finds the handle
    // gone (the lock of the handle's entry in the table orders the two, which
    // makes a registration made before the removal visible here).
    if (registered_.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard guard(lock_);
    auto [first, last] = by_handle_.equal_range(handle);
    for (auto it = first; it != last; ++it) {
      blocked_call* call = it->second;
      if (!call->closed.exchange(true)) call->closed_handle = handle;
      detail::notify_all(call->word);
    }
  }

 private:
  std::mutex lock_;
  std::unordered_multimap<HANDLE, blocked_call*> by_handle_;
  // The number of entries of by_handle_, readable without the lock.
  std::atomic<std::size_t> registered_{0};
};

// Registers a call on its handles for the duration of a wait.
class closed_handle_watch {
 public:
  closed_handle_watch(std::span<const HANDLE> handles) : handles_(handles) {
    for (HANDLE h : handles_) blocked_calls::instance().add(h, &call_);
  }
  ~closed_handle_watch() {
    for (HANDLE h : handles_) blocked_calls::instance().remove(h, &call_);
  }
  closed_handle_watch(const closed_handle_watch&) = delete;
  closed_handle_watch& operator=(const closed_handle_watch&) = delete;

  blocked_call& call() { return call_; }

 private:
  std::span<const HANDLE> handles_;
  blocked_call call_;
};

bool is_pseudo(HANDLE h) { return h == current_process_pseudo_handle() || h == current_thread_pseudo_handle(); }

}  // namespace

void wake_waiters_on_closed_handle(HANDLE handle) { blocked_calls::instance().closed(handle); }

wait_outcome wait_for_any(const wait_request& request) {
  const auto& objects = request.objects;
  closed_handle_watch watch(request.handles);
  blocked_call& call = watch.call();

  // A handle closed between its look-up and the registration above would never
  // wake this call: check that every real handle still names its object.
  for (std::size_t i = 0; i < request.handles.size(); ++i) {
    HANDLE h = request.handles[i];
    if (!is_pseudo(h) && handle_table::instance().get(h) == nullptr) return {wait_outcome::kind::handle_closed, i};
  }

  // The wait's own looks: on the stack for the usual few objects.
  std::array<object_look, 4> few_looks;
  std::vector<object_look> many_looks;
  std::span<object_look> looks = request.looks;
  if (looks.size() != objects.size()) {
    if (objects.size() <= few_looks.size()) {
      looks = std::span<object_look>(few_looks.data(), objects.size());
    } else {
      many_looks.resize(objects.size());
      looks = many_looks;
    }
  }
  for (auto& look : looks) {
    look.until = request.until;
    look.sleep_mark = waitable::unmarked;
  }

  // The wait's sleeper marks, held from before its first sleep until it returns.
  struct sleep_marks {
    std::span<const std::shared_ptr<waitable>> objects;
    std::span<object_look> looks;
    // Marks the wait on each object that keeps marks and has none for it yet: true
    // when one was marked just now, which the wait then looks at again before it
    // sleeps (a change that read the marks before this one saw no sleeper and made
    // no wake-up call, but is seen by a look made after the mark; the fence orders the
    // mark before the looks' reads, as a change's bump is ordered before its read of
    // the marks).
    bool mark() {
      bool marked = false;
      for (std::size_t i = 0; i < objects.size(); ++i) {
        if (looks[i].sleep_mark != waitable::unmarked) continue;
        looks[i].sleep_mark = objects[i]->begin_sleep();
        marked = marked || looks[i].sleep_mark >= 0;
      }
      std::atomic_thread_fence(std::memory_order_seq_cst);
      return marked;
    }
    bool any_unmarked() const {
      return std::any_of(looks.begin(), looks.end(),
                         [](const object_look& look) { return look.sleep_mark == waitable::unmarked; });
    }
    ~sleep_marks() {
      for (std::size_t i = 0; i < objects.size(); ++i) {
        if (looks[i].sleep_mark >= 0) objects[i]->end_sleep(looks[i].sleep_mark);
        looks[i].sleep_mark = waitable::unmarked;
      }
    }
  } sleeping{objects, looks};

  std::vector<detail::futex_watch> words;
  words.reserve(objects.size() + 2);
  for (;;) {
    words.clear();
    // Read every word before looking at the states, so that a change made after
    // the look leaves a word different from what the sleep expects.
    std::uint32_t call_seen = call.word.load(std::memory_order_acquire);
    words.push_back({&call.word, call_seen});
    if (request.interrupt_word) words.push_back({request.interrupt_word, request.interrupt_expected});
    for (const auto& object : objects) {
      const detail::futex_word& word = object->change_word();
      words.push_back({&word, word.load(std::memory_order_acquire)});
    }

    if (call.closed.load(std::memory_order_acquire)) {
      auto it = std::find(request.handles.begin(), request.handles.end(), call.closed_handle);
      return {wait_outcome::kind::handle_closed, static_cast<std::size_t>(it - request.handles.begin())};
    }
    if (request.interrupt_word &&
        request.interrupt_word->load(std::memory_order_acquire) != request.interrupt_expected)
      return {wait_outcome::kind::interrupted, 0};

    int recheck = -1;
    for (std::size_t i = 0; i < objects.size(); ++i) {
      looks[i].recheck_ms = -1;
      looks[i].error = 0;
      looks[i].looked = true;
      switch (objects[i]->look(looks[i])) {
        case waitable::acquire_result::acquired: return {wait_outcome::kind::signalled, i};
        case waitable::acquire_result::abandoned: return {wait_outcome::kind::abandoned, i};
        case waitable::acquire_result::failed: return {wait_outcome::kind::failed, i, looks[i].error};
        case waitable::acquire_result::not_signalled: break;
      }
      int interval = objects[i]->recheck_interval_ms();
      if (looks[i].recheck_ms >= 0 && (interval < 0 || looks[i].recheck_ms < interval)) interval = looks[i].recheck_ms;
      if (interval >= 0 && (recheck < 0 || interval < recheck)) recheck = interval;
    }

    if (detail::deadline_passed(request.until)) return {wait_outcome::kind::timeout, 0};

    if (sleeping.mark()) continue;
    // A sleeper an object could not mark may miss that object's wake: it looks again soon.
    if (sleeping.any_unmarked() && (recheck < 0 || recheck > waitable::unmarked_sleep_ms))
      recheck = waitable::unmarked_sleep_ms;

    detail::deadline sleep_until = request.until;
    if (recheck >= 0) {
      detail::deadline recheck_at = detail::deadline_after_ms(static_cast<std::uint32_t>(recheck));
      if (!sleep_until || detail::ms_until(recheck_at) < detail::ms_until(sleep_until)) sleep_until = recheck_at;
    }
    detail::futex_wait_any(words, sleep_until);
  }
}

}  // namespace kvn::platform
