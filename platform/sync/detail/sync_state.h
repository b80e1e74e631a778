// The state of an event, mutex or semaphore: in process memory for an unnamed
// object, in the shared payload of its named record (platform/sync/named_objects.h) for
// a named one, so that one implementation serves both. A robust process-shared
// lock guards the fields; `change` is the futex word that waiters sleep on.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/base/detail/shared_file.h"
#include "platform/base/errors.h"
#include "platform/sync/detail/futex.h"
#include "platform/sync/named_objects.h"
#include "platform/sync/waitable.h"

namespace kvn::platform::detail {

struct sync_state {
  pthread_mutex_t lock;
  futex_word change;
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
  // The number of waits sleeping (or about to sleep) on `change`; a change with
  // none to wake skips the wake-up system call.
  futex_word sleepers;
};
static_assert(sizeof(sync_state) <= named_record::payload_size);

// Initialises the lock and zeroes the rest (process-shared either way).
void init_sync_state(sync_state& state);

// The storage of a state: a named record, or process memory.
struct sync_storage {
  std::shared_ptr<void> owner;
  sync_state* state = nullptr;
  // The record file's device and inode (a named state only), by which the holder of
  // the lock is told from a thread that does not map the record.
  bool named = false;
  file_identity record{};
};

// Holds the state's lock; a lock left by a process that died is taken over. The lock
// of a named state lives in a file that every holding process writes, so it is looked
// at before it is trusted (platform/base/detail/shared_file.h): a type word not as
// made, a lock word naming no thread, or a live thread that does not map the record,
// is damage, and the guard does not hold the lock (damaged()). With `until`, the guard
// gives up once that has passed while a live holder keeps the lock, not before one
// turn of 100 ms; without, it waits while the holder lives.
class sync_state_guard {
 public:
  explicit sync_state_guard(const sync_storage& storage, const deadline& until = std::nullopt);
  ~sync_state_guard();
  sync_state_guard(const sync_state_guard&) = delete;
  sync_state_guard& operator=(const sync_state_guard&) = delete;

  bool held() const { return outcome_ == shared_lock_outcome::held; }
  bool damaged() const { return outcome_ == shared_lock_outcome::damaged; }
  // The error of a call on a damaged state.
  static constexpr DWORD damaged_error = ERROR_INVALID_HANDLE;

 private:
  sync_state& state_;
  bool named_;
  shared_lock_outcome outcome_;
};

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
  const futex_word& change_word() const override { return storage_.state->change; }
  futex_word* sleeper_count() const override { return &storage_.state->sleepers; }
  sync_state& state() const { return *storage_.state; }
  const sync_storage& storage() const { return storage_; }
  // A named object's record may be cut short by another process while a waiter
  // sleeps on its word, and no wake reaches that waiter any more: it looks again
  // once a second (the look then finds the record damaged and the wait fails).
  int recheck_interval_ms() const override { return storage_.named ? named_recheck_ms : -1; }
  static constexpr int named_recheck_ms = 1000;

 private:
  sync_storage storage_;
};

}  // namespace kvn::platform::detail
