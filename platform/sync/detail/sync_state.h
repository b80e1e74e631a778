// The state of an event, mutex or semaphore: in process memory for an unnamed
// object, in the shared payload of its named record (platform/sync/named_objects.h) for
// a named one, so that one implementation serves both. A robust process-shared
// lock guards the fields; `change` is the futex word that waiters sleep on.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <memory>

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

// Holds the state's lock; a lock left by a process that died is taken over.
class sync_state_guard {
 public:
  explicit sync_state_guard(sync_state& state);
  ~sync_state_guard();
  sync_state_guard(const sync_state_guard&) = delete;
  sync_state_guard& operator=(const sync_state_guard&) = delete;

 private:
  sync_state& state_;
};

// The storage of a state: a named record, or process memory.
struct sync_storage {
  std::shared_ptr<void> owner;
  sync_state* state = nullptr;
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

 private:
  sync_storage storage_;
};

}  // namespace kvn::platform::detail
