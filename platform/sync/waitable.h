// The waitable interface that every kernel object a wait can name implements
// (events, mutexes, semaphores, threads, processes, and any object another part of
// the layer adds), and the one wait engine behind WaitForSingleObject,
// WaitForMultipleObjects and the thread pool's waits.
//
// How to make an object waitable: derive from `waitable`, keep a futex word
// (`detail::futex_word`, in shared memory when the object is shared between
// processes), call `detail::notify_all(word)` after every change that may let a
// wait succeed, and answer `try_acquire` from the current state.
// Differences from Windows: wait-all is not offered; there are no APCs, so an
// alertable wait never returns WAIT_IO_COMPLETION.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "platform/sync/detail/futex.h"
#include "platform/base/handle_table.h"

namespace kvn::platform {

// One wait's look at one of its objects, kept by the wait from pass to pass (and by
// the pool's wait thread from wait to wait of one arming).
struct object_look {
  // The wait's own deadline.
  detail::deadline until;
  // Filled by the look: the longest the wait may sleep before looking again (as
  // recheck_interval_ms), or -1.
  int recheck_ms = -1;
  // Filled by a look that answers `failed`: the Win32 error the wait fails with.
  DWORD error = 0;
  // The wait engine's sleeper mark on the object (waitable::begin_sleep), held from the
  // wait's first sleep until it returns, so that every look after that first sleep is
  // made marked; `waitable::unmarked` (-2) while the wait holds none.
  int sleep_mark = -2;
  // What the object notes of its state at a look, for its next look of the same wait:
  // a manual-reset event's count of SetEvents.
  std::uint32_t noted = 0;
  bool has_note = false;
  // Set by wait_for_any when it looks at the object.
  bool looked = false;
};

class waitable : public kernel_object {
 public:
  // `failed`: the object's shared state is damaged; the wait fails.
  enum class acquire_result { not_signalled, acquired, abandoned, failed };

  // The word that changes (and is woken) whenever a wait on this object may now
  // succeed. Waiters read it before `try_acquire` and sleep while it is unchanged.
  virtual const detail::futex_word& change_word() const = 0;

  // Satisfies one wait if the object is signalled: an auto-reset event is reset, a
  // semaphore's count drops by one, a mutex becomes owned by the calling thread
  // (`abandoned` when its previous owner ended without releasing it). `until` is the
  // wait's own deadline. A look never blocks: an object whose state is shared with
  // other processes is read and taken by atomic operations on its words.
  virtual acquire_result try_acquire(const detail::deadline& until) = 0;

  // The wait engine's form of try_acquire, which may tell the wait when to look again
  // and why it failed (`look.recheck_ms`, `look.error`).
  virtual acquire_result look(object_look& look) { return try_acquire(look.until); }

  // True when a look takes nothing from the object (it reads the state and notes what
  // it read, as a manual-reset event's look does), so that a wait may look before it
  // acts on what it saw: the pool's wait thread makes a new wait's first look so.
  virtual bool look_takes_nothing() const { return false; }

  // The longest a blocked waiter may sleep before calling `try_acquire` again, for
  // state changes that no wake-up reports (the death of a mutex owner in another
  // process); a negative value means wake-ups report every change.
  virtual int recheck_interval_ms() const { return -1; }

  // Marks the calling thread as a sleeper on `change_word`, before the wait engine's
  // first sleep on it, so that a change with no sleeper may skip the wake-up system
  // call; the engine then looks at the object again, marked, before it sleeps, and holds
  // the mark through every later look and sleep until the wait returns, when
  // end_sleep(mark) removes it. So a change that finds no mark is seen by the wait's
  // next look. Returns the mark (0 or more); `always_woken` when every change wakes the
  // word (nothing to remove); `unmarked` when the object skips wake-ups but has no mark
  // for this sleeper, which then sleeps at most unmarked_sleep_ms between looks (and
  // asks for a mark again before each sleep).
  static constexpr int always_woken = -1;
  static constexpr int unmarked = -2;
  static constexpr int unmarked_sleep_ms = 10;
  virtual int begin_sleep() { return always_woken; }
  virtual void end_sleep(int mark) { (void)mark; }
};

// The waitable object a handle names: the current thread or process for the pseudo
// handles, null for an unknown handle or an object that can't be waited on.
std::shared_ptr<waitable> waitable_from_handle(HANDLE handle);

struct wait_outcome {
  enum class kind { signalled, abandoned, timeout, handle_closed, interrupted, failed };
  kind what;
  std::size_t index;  // the object that satisfied the wait, or the closed handle
  DWORD error = 0;    // `failed`: the error its look gave (0: the object's state is damaged)
};

struct wait_request {
  std::span<const std::shared_ptr<waitable>> objects;
  // The handles the objects were named by (same order), so that closing one of
  // them ends the wait with `handle_closed`; empty for internal waits.
  std::span<const HANDLE> handles;
  detail::deadline until;
  // Optional: what the caller keeps of each object from one wait to the next (same
  // order as `objects`); empty: the wait keeps its own.
  std::span<object_look> looks;
  // Optional extra word: the wait ends with `interrupted` once it differs from
  // `interrupt_expected` (used by the thread pool to re-read its registrations).
  const detail::futex_word* interrupt_word = nullptr;
  std::uint32_t interrupt_expected = 0;
};

// Waits until the lowest-indexed object that can be acquired is acquired, the deadline
// passes, a handle is closed or the interrupt word changes; `failed` (its index) for an
// object whose shared state is damaged or whose look failed.
wait_outcome wait_for_any(const wait_request& request);

// Tells calls blocked on `handle` that it was closed (called by CloseHandle).
void wake_waiters_on_closed_handle(HANDLE handle);

}  // namespace kvn::platform
