// The state of an event, mutex or semaphore: in process memory for an unnamed
// object, in the shared payload of its named record (platform/sync/named_objects.h) for
// a named one, so that one implementation serves both. `change` is the futex word
// that waiters sleep on. The state holds plain words only: the calls on a named
// state are serialised between processes by the record's own lock (a lock of the
// kernel on one byte of the record file, detail/shared_file.h), and between the
// threads of a process by a lock in process memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/base/detail/shared_file.h"
#include "platform/base/errors.h"
#include "platform/sync/detail/futex.h"
#include "platform/sync/named_objects.h"
#include "platform/sync/waitable.h"

namespace kvn::platform::detail {

struct sync_state {
  futex_word change;
  // The number of waits sleeping (or about to sleep) on `change`; a change with
  // none to wake skips the wake-up system call.
  futex_word sleepers;
  // Event.
  std::uint32_t manual_reset;
  std::uint32_t signalled;
  // Semaphore.
  std::int32_t count;
  std::int32_t maximum;
  // Mutex: the owner's process, thread and process start time (so that a reused
  // process id is not taken for the owner), and the owner's acquisitions.
  std::int32_t owner_pid;
  std::int32_t owner_tid;
  std::uint64_t owner_start_time;
  std::uint32_t recursion;
  std::uint32_t abandoned;
  // The words of the record's lock (a named state only).
  file_lock_words lock;
  std::uint32_t reserved;
};
static_assert(sizeof(sync_state) == 64 && sizeof(sync_state) <= named_record::payload_size);

// Zeroes a state.
void init_sync_state(sync_state& state);

// The storage of a state: a named record, or process memory.
struct sync_storage {
  std::shared_ptr<void> owner;
  sync_state* state = nullptr;
  // A named state's kind: what a state left half changed is rebuilt to.
  named_kind kind = named_kind::event;
  // What serialises the threads of this process on the state: the record's (one per
  // open of the record, as the kernel's lock is one per open file description), or
  // the unnamed state's own.
  std::timed_mutex* local = nullptr;
  // A named state's record lock (fd -1 for an unnamed state).
  file_byte_lock record;
  bool named() const { return record.fd >= 0; }
};

// Holds the state's lock. An unnamed state's: a lock in process memory whose holders
// only store a few words, taken whatever the caller's time-out says (so a wait with no
// time left still looks at the state once). A named state's: its threads' lock in
// process memory, then the record's lock. A call (SetEvent, ReleaseMutex...) waits for
// them up to `until`, or 30 s without one. A wait's look (the object_look form) waits
// for them as long as their holders let go in turn, whatever its deadline (a busy lock
// never makes a signalled object look unsignalled), up to 30 s; once a whole turn of
// 100 ms passes in which no holder let go (the record's release count unchanged: one
// holder kept the lock throughout, a stopped process or a thread of this process
// waiting for one), it gives up and sets the object aside in `look`, to be looked at
// again within a turn. A state left half changed by a holder that ended inside its
// section (a word out of its range) is rebuilt (an event's flags and a semaphore's
// count clamped into range, a mutex abandoned). The record cut short under this
// process, and a state whose words don't tell what it was (a semaphore's maximum
// below 1), are damage: the guard does not hold the lock (damaged()), and the record
// stays marked for the next holder.
class sync_state_guard {
 public:
  explicit sync_state_guard(const sync_storage& storage, const deadline& until = std::nullopt);
  sync_state_guard(const sync_storage& storage, object_look& look);
  ~sync_state_guard();
  sync_state_guard(const sync_state_guard&) = delete;
  sync_state_guard& operator=(const sync_state_guard&) = delete;

  bool held() const { return outcome_ == shared_lock_outcome::held; }
  bool damaged() const { return outcome_ == shared_lock_outcome::damaged; }
  // The error of a call on a damaged state.
  static constexpr DWORD damaged_error = ERROR_INVALID_HANDLE;
  // How soon a wait looks again at an object it set aside.
  static constexpr int set_aside_recheck_ms = 100;

 private:
  // With the lock in process memory held: the record's lock taken (outcome_), the
  // state checked and rebuilt; the lock in process memory let go unless held.
  void finish_taking(bool died_inside);

  const sync_storage& storage_;
  shared_lock_outcome outcome_;
};

// For tests: `hook` runs in a thread that has just taken a named state's lock, once
// the state is sound, before the call looks at it or changes it (a test's dying
// holder writes a half change there and ends); null for none.
void set_sync_section_hook_for_testing(void (*hook)(sync_state& state));

struct sync_open_result {
  sync_storage storage;
  DWORD error = 0;
  bool existed = false;
};

// Creates an unnamed state (name null or empty) or opens/creates the named one;
// `init` fills a new state after init_sync_state.
sync_open_result open_sync_state(LPCWSTR name, named_kind kind, named_disposition how,
                                 const std::function<void(sync_state&)>& init);

// The base of events, mutexes and semaphores.
class sync_object : public waitable {
 public:
  explicit sync_object(sync_storage storage) : storage_(std::move(storage)) {}
  acquire_result try_acquire(const deadline& until) final {
    object_look one;
    one.until = until;
    return look(one);
  }
  const futex_word& change_word() const override { return storage_.state->change; }
  futex_word* sleeper_count() const override { return &storage_.state->sleepers; }
  sync_state& state() const { return *storage_.state; }
  const sync_storage& storage() const { return storage_; }
  // A named object's record may be cut short by another process while a waiter
  // sleeps on its word, and no wake reaches that waiter any more: it looks again
  // once a second (the look then finds the record damaged and the wait fails).
  int recheck_interval_ms() const override { return storage_.named() ? named_recheck_ms : -1; }
  static constexpr int named_recheck_ms = 1000;

 private:
  sync_storage storage_;
};

}  // namespace kvn::platform::detail
