#include "platform/files/detail/fcfs_lock.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "platform/files/detail/lock_waits.h"

namespace kvn::platform::detail {

namespace {

// How long the first waiter of lock_ahead_until's line waits, once its turn came, before
// it asks for the hand-over: some milliseconds, so that a lock passed between running
// threads is not held up for each woken waiter to be run.
constexpr auto handover_pause = std::chrono::milliseconds(10);

timespec monotonic(gate_clock::time_point at) {
  const auto since = at.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  return timespec{static_cast<time_t>(seconds.count()),
                  static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())};
}

// Futex calls on words of this process only.
void wait_private(futex_word& word, std::uint32_t expected, gate_clock::time_point deadline) {
  const timespec until = monotonic(deadline);
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, expected, &until, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}
void wake_private(futex_word& word, int count) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace

namespace fcfs_detail {

struct waiter {
  waiter* previous = nullptr;
  waiter* next = nullptr;
  std::uint32_t key = 0;
  futex_word granted{0};  // 1 once the turn came (the lock handed to it, or first in line)
  std::atomic<std::int64_t> moved_ns{0};  // fcfs_keyed_lock: when its key's lock last changed hands (steady ns)
};

void queue::enter() {
  std::uint32_t state = 0;
  if (guard_.compare_exchange_strong(state, 1, std::memory_order_acquire)) return;
  for (int spin = 0; spin < 64; ++spin) {
    state = 0;
    if (guard_.compare_exchange_weak(state, 1, std::memory_order_acquire)) return;
    if (spin > 8) ::sched_yield();
  }
  state = guard_.exchange(2, std::memory_order_acquire);
  while (state != 0) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&guard_), FUTEX_WAIT_PRIVATE, 2u, nullptr, nullptr, 0);
    state = guard_.exchange(2, std::memory_order_acquire);
  }
}

void queue::leave() {
  if (guard_.exchange(0, std::memory_order_release) == 2) wake_private(guard_, 1);
}

void queue::append(waiter& w) {
  w.previous = last_;
  w.next = nullptr;
  if (last_ != nullptr) last_->next = &w;
  else first_ = &w;
  last_ = &w;
}

void queue::remove(waiter& w) {
  if (w.previous != nullptr) w.previous->next = w.next;
  else first_ = w.next;
  if (w.next != nullptr) w.next->previous = w.previous;
  else last_ = w.previous;
  w.previous = w.next = nullptr;
}

waiter* queue::first_of(std::uint32_t key) const {
  for (waiter* w = first_; w != nullptr; w = w->next)
    if (w->key == key) return w;
  return nullptr;
}

void queue::renew() {
  guard_.store(0, std::memory_order_relaxed);
  first_ = last_ = nullptr;
}

namespace {

std::int64_t steady_ns(gate_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}
gate_clock::time_point steady_at(std::int64_t ns) {
  return gate_clock::time_point(std::chrono::duration_cast<gate_clock::duration>(std::chrono::nanoseconds(ns)));
}

// How often a waiter looks at the count of takes beyond its process.
constexpr auto beyond_look = std::chrono::milliseconds(20);

// Waits until the waiter's turn came or its wait ran out: it looks whether the lock
// changed hands meanwhile (`moved_ns`; `beyond`, as lock_until's), and waits on when it
// did. A waiter whose turn did not come leaves the queue. True when its turn came.
bool wait_for_turn(queue& q, waiter& me, wait_limit& limit, const std::atomic<std::int64_t>& moved_ns,
                   const std::function<std::optional<std::uint32_t>()>& beyond = {}) {
  // The count beyond, as a number that none (no line) never equals.
  const auto count_beyond = [&]() -> std::uint64_t {
    const std::optional<std::uint32_t> counted = beyond ? beyond() : std::nullopt;
    return counted ? *counted : std::uint64_t{1} << 32;
  };
  std::uint64_t seen = count_beyond();
  for (;;) {
    if (me.granted.load(std::memory_order_acquire) != 0) return true;
    const auto now = gate_clock::now();
    limit.moved(steady_at(moved_ns.load(std::memory_order_relaxed)));
    if (beyond) {
      if (const std::uint64_t counted = count_beyond(); counted != seen) {
        seen = counted;
        limit.moved(now);
      }
    }
    const auto until = limit.until();
    if (now >= until) break;
    wait_private(me.granted, 0, beyond ? std::min(until, now + beyond_look) : until);
  }
  q.enter();
  const bool granted = me.granted.load(std::memory_order_acquire) != 0;
  if (!granted) q.remove(me);
  q.leave();
  return granted;
}

// Hands the turn to `w` (taken out of the queue, under its lock); woken after the lock
// is left. Its node may be gone by the wake (its thread saw the word and returned): a
// wake of a word of this process's own touches no memory.
void grant(waiter* w) { w->granted.store(1, std::memory_order_release); }

}  // namespace

}  // namespace fcfs_detail

using fcfs_detail::steady_at;
using fcfs_detail::steady_ns;
using fcfs_detail::waiter;

bool fcfs_lock::lock_until(wait_limit& limit, const std::function<std::optional<std::uint32_t>()>& beyond) {
  waiter me;
  queue_.enter();
  // Nobody waits while the lock is free: the turn goes from holder to waiter directly.
  if (!owned_) {
    owned_ = true;
    queue_.leave();
    return true;
  }
  queue_.append(me);
  queue_.leave();
  const noted_lock_wait noted;
  return fcfs_detail::wait_for_turn(queue_, me, limit, moved_ns_, beyond);
}

void fcfs_lock::unlock() {
  queue_.enter();
  waiter* next = queue_.first();
  if (next != nullptr) {
    moved_ns_.store(steady_ns(gate_clock::now()), std::memory_order_relaxed);
    queue_.remove(*next);
    fcfs_detail::grant(next);
  } else {
    owned_ = false;
  }
  queue_.leave();
  if (next != nullptr) wake_private(next->granted, 1);
}

bool fcfs_lock::lock_ahead_until(gate_clock::time_point deadline) {
  std::uint32_t free = 0;
  if (handover_.load() == 0 && held_.compare_exchange_strong(free, 1)) return true;
  const noted_lock_wait noted;
  wait_limit limit(deadline);
  waiter me;
  queue_.enter();
  queue_.append(me);
  waiting_.fetch_add(1);
  if (queue_.first() == &me) fcfs_detail::grant(&me);
  queue_.leave();
  // The first in the line takes the lock as it is let go of: the rest wait for their turn
  // to be first, and at their deadline try once.
  if (!fcfs_detail::wait_for_turn(queue_, me, limit, moved_ns_)) {
    waiting_.fetch_sub(1);
    free = 0;
    return held_.compare_exchange_strong(free, 1);
  }
  const auto first_since = gate_clock::now();
  bool had = false;
  for (;;) {
    free = 0;
    if (held_.compare_exchange_strong(free, 1)) {
      had = true;
      break;
    }
    const auto now = gate_clock::now();
    limit.moved(steady_at(moved_ns_.load(std::memory_order_relaxed)));
    const auto until = limit.until();
    if (now >= until) break;
    // Once it has waited the pause, it asks that nobody comes ahead of it any more.
    auto look = until;
    if (now - first_since >= handover_pause) handover_.store(1);
    else look = std::min(until, first_since + handover_pause);
    wait_private(held_, 1, look);
  }
  handover_.store(0);
  queue_.enter();
  queue_.remove(me);
  waiting_.fetch_sub(1);
  waiter* next = queue_.first();
  if (next != nullptr) fcfs_detail::grant(next);
  queue_.leave();
  if (next != nullptr) wake_private(next->granted, 1);
  return had;
}

bool fcfs_lock::try_lock_ahead() {
  std::uint32_t free = 0;
  return handover_.load() == 0 && held_.compare_exchange_strong(free, 1);
}

void fcfs_lock::unlock_ahead() {
  held_.store(0);
  // The line's first waiter sleeps on the word; nobody does while the line is empty.
  if (waiting_.load() != 0) {
    moved_ns_.store(steady_ns(gate_clock::now()), std::memory_order_relaxed);
    wake_private(held_, 1);
  }
}

void fcfs_lock::renew() {
  queue_.renew();
  owned_ = false;
  held_.store(0, std::memory_order_relaxed);
  handover_.store(0, std::memory_order_relaxed);
  waiting_.store(0, std::memory_order_relaxed);
  moved_ns_.store(0, std::memory_order_relaxed);
}

void fcfs_keyed_lock::set_owned(std::uint32_t key, bool on) {
  if (on) owned_[key / 32] |= 1u << (key % 32);
  else owned_[key / 32] &= ~(1u << (key % 32));
}

bool fcfs_keyed_lock::lock_until(std::uint32_t key, wait_limit& limit,
                                 const std::function<std::optional<std::uint32_t>()>& beyond) {
  key %= keys;
  waiter me;
  me.key = key;
  queue_.enter();
  if (!owned(key)) {
    set_owned(key, true);
    queue_.leave();
    return true;
  }
  queue_.append(me);
  queue_.leave();
  const noted_lock_wait noted;
  return fcfs_detail::wait_for_turn(queue_, me, limit, me.moved_ns, beyond);
}

void fcfs_keyed_lock::unlock(std::uint32_t key) {
  key %= keys;
  queue_.enter();
  waiter* next = queue_.first_of(key);
  if (next != nullptr) {
    queue_.remove(*next);
    fcfs_detail::grant(next);
    // The lock of the key changed hands for the waiters of the key still in line.
    const std::int64_t now = steady_ns(gate_clock::now());
    for (waiter* w = queue_.first(); w != nullptr; w = w->next)
      if (w->key == key) w->moved_ns.store(now, std::memory_order_relaxed);
  } else {
    set_owned(key, false);
  }
  queue_.leave();
  if (next != nullptr) wake_private(next->granted, 1);
}

void fcfs_keyed_lock::renew() {
  queue_.renew();
  for (auto& word : owned_) word = 0;
}

}  // namespace kvn::platform::detail
