// The lines of one process's threads for a lock they take through one description (a
// gate's): first come, first served, each wait within its limit (wait_limit, gate_file.h:
// a waiter whose turn has not come while the process's threads keep passing the lock
// waits on, within the whole bound; one behind a holder that doesn't move gives up at its
// limit). They stand before the line between processes (fair_lock.h): a process's
// threads queue here first, and only the first of them waits in the gate's line, so a
// process holds one place there.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/files/detail/gate_file.h"
#include "platform/sync/detail/futex.h"

namespace kvn::platform::detail {

namespace fcfs_detail {
struct waiter;
// The queue of an in-process first-come-first-served lock: waiters on their own threads'
// stacks, linked under a short lock of its own.
class queue {
 public:
  constexpr queue() = default;
  void enter();
  void leave();
  void append(waiter& w);
  void remove(waiter& w);
  waiter* first() const { return first_; }
  // The first waiter of `key`, or null.
  waiter* first_of(std::uint32_t key) const;
  bool empty() const { return first_ == nullptr; }
  void renew();

 private:
  futex_word guard_{0};  // 0 free, 1 held, 2 held with sleepers
  waiter* first_ = nullptr;
  waiter* last_ = nullptr;
};
}  // namespace fcfs_detail

// The threads of one process in line for a lock they take through one description
// (a gate's): first come, first served, each wait within its limit. Each waiter is a
// node on its own stack, linked in the queue while it waits: one that gives up unlinks
// itself, so any number of waiters may give up. Takes nothing from the heap.
// Zero-initialised free; a child forked bare starts it afresh (renew), as the parent's
// waiters are not the child's.
class fcfs_lock {
 public:
  constexpr fcfs_lock() = default;
  fcfs_lock(const fcfs_lock&) = delete;
  fcfs_lock& operator=(const fcfs_lock&) = delete;
  // False when the wait ran out first (the lock then held by another: the turn is
  // handed from holder to waiter directly). The lock changes hands at each hand-over, and
  // while `beyond` (the count of takes of the lock the holder waits for beyond this
  // process: its gate's line) moves, looked at every 20 ms.
  bool lock_until(wait_limit& limit, const std::function<std::optional<std::uint32_t>()>& beyond = {});
  bool lock_until(gate_clock::time_point deadline) {
    wait_limit limit(deadline);
    return lock_until(limit);
  }
  // The same lock for threads that come back to it at once, call after call: a caller
  // takes it free ahead of the line until the line's first waiter has waited a few
  // milliseconds (then it asks for the lock to be handed to it), so the lock passes
  // between running threads instead of waiting for each woken waiter to be run; the
  // waiters keep their order among themselves, and each tries the lock once more at its
  // deadline (later while the lock keeps changing hands: each let-go is one). A lock is
  // taken and let go of in one of the two ways only.
  bool lock_ahead_until(gate_clock::time_point deadline);
  // Takes it so without waiting: when it is free and nobody asked for the hand-over.
  bool try_lock_ahead();
  void unlock_ahead();
  void unlock();
  // In a child forked bare, from its child handler: free, with nobody in line.
  void renew();

 private:
  fcfs_detail::queue queue_;
  bool owned_ = false;              // lock_until's form: held (under the queue's lock)
  futex_word held_{0};              // lock_ahead_until's form: 1 while held; the first waiter sleeps on it
  std::atomic<std::uint32_t> handover_{0};  // 1 once the line's first waiter asked for the hand-over
  std::atomic<std::uint32_t> waiting_{0};   // waiters in the queue (lock_ahead_until's form)
  std::atomic<std::int64_t> moved_ns_{0};   // when the lock last changed hands with waiters in line (steady ns)
};

// A first-come-first-served lock per key of one process's threads (the share gate's
// bytes): waiters for one key are served in the order they came, waiters for different
// keys never wait for each other. As fcfs_lock: nodes on the waiters' stacks, nothing
// from the heap, renewed empty in a bare-forked child.
class fcfs_keyed_lock {
 public:
  static constexpr std::uint32_t keys = 4096;
  constexpr fcfs_keyed_lock() = default;
  fcfs_keyed_lock(const fcfs_keyed_lock&) = delete;
  fcfs_keyed_lock& operator=(const fcfs_keyed_lock&) = delete;
  // As fcfs_lock's: the lock of a key changes hands at each hand-over of that key.
  bool lock_until(std::uint32_t key, wait_limit& limit,
                  const std::function<std::optional<std::uint32_t>()>& beyond = {});
  bool lock_until(std::uint32_t key, gate_clock::time_point deadline) {
    wait_limit limit(deadline);
    return lock_until(key, limit);
  }
  void unlock(std::uint32_t key);
  void renew();

 private:
  bool owned(std::uint32_t key) const { return (owned_[key / 32] >> (key % 32)) & 1; }
  void set_owned(std::uint32_t key, bool on);
  fcfs_detail::queue queue_;
  std::uint32_t owned_[keys / 32] = {};  // under the queue's lock
};

}  // namespace kvn::platform::detail
