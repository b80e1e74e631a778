// The state of an event, mutex or semaphore: in process memory for an unnamed
// object, in the shared payload of its named record (platform/sync/named_objects.h) for
// a named one, so that one implementation serves both. `change` is the futex word
// that waiters sleep on. Every call reads and changes the state by atomic operations
// on its words alone (std::atomic_ref on the plain words): no lock is taken, so a
// process that is preempted, stopped or killed in the middle of a call holds up no
// other process's wait or signal, and what it left is a state the calls themselves
// leave (a killed mutex owner's word names a thread that is gone). A word that no call
// writes (another process of the account wrote it) is taken for what it means: an
// auto-reset event's nonzero `signalled` is set, a manual-reset event's is set when its
// low bit is, a `count` outside [0, maximum] is clamped, an owner word naming no live
// thread is a gone owner. A record cut short under the mapping, and a semaphore's
// maximum below 1, are damage: the calls answer ERROR_INVALID_HANDLE.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/base/errors.h"
#include "platform/sync/detail/futex.h"
#include "platform/sync/named_objects.h"
#include "platform/sync/waitable.h"

namespace kvn::platform::detail {

// The owner word of a thread (a mutex's owner, a named object's sleeper): the thread's
// id (gettid) in the low 32 bits and the low 32 bits of that thread's own start time
// (field 22 of /proc/<tid>/stat, in clock ticks since boot) in the high ones, so that
// a thread id given out again is not taken for the thread. For a mutex, 0 is free and
// `abandoned` names no thread (thread id 0).
namespace mutex_owner_word {
inline constexpr std::uint64_t free = 0;
inline constexpr std::uint64_t abandoned = std::uint64_t{1} << 32;
inline constexpr std::uint64_t make(std::uint32_t tid, std::uint64_t start_time) {
  return tid | (start_time << 32);
}
inline constexpr std::uint32_t tid_of(std::uint64_t word) { return static_cast<std::uint32_t>(word); }
inline constexpr std::uint32_t start_of(std::uint64_t word) { return static_cast<std::uint32_t>(word >> 32); }
}  // namespace mutex_owner_word

// The words a named object's sleepers mark themselves in: 64 entries per word of
// sync_state::asleep.
inline constexpr std::size_t sleeper_mark_words = 3;
inline constexpr std::size_t sleeper_entries = 64 * sleeper_mark_words;

struct sync_state {
  futex_word change;
  // An unnamed object's count of the waits sleeping (or about to sleep) on `change`:
  // a change with none to wake skips the wake-up system call. A named object's
  // sleepers hold entries of its sleeper table instead (below); this word is unused.
  futex_word sleepers;
  // Event: an auto-reset event's `signalled` nonzero is set. A manual-reset event's
  // holds its flag in bit 0 (set) and its count of SetEvents in the bits above, which
  // SetEvent changes together by one atomic operation (event_object::look).
  std::uint32_t manual_reset;
  std::uint32_t signalled;
  // Semaphore: `count` and `maximum`. An auto-reset event keeps its grants in the
  // word of `count`: a SetEvent that finds sleepers leaves the event unset and adds a
  // grant instead, which one marked wait takes (event_object, platform/sync/event.h).
  union {
    std::int32_t count;
    std::uint32_t grants;
  };
  std::int32_t maximum;
  // Mutex: the owner word (mutex_owner_word above) and the owner's acquisitions,
  // which only the thread the word names changes.
  std::uint64_t owner;
  std::uint32_t recursion;
  std::uint32_t spare;
  // A named object's sleepers: bit b of word w is set while entry 64w+b of the sleeper
  // table holds a thread that sleeps (or is about to sleep) on `change`. Only the
  // thread an entry names sets or clears the entry's bit; a change with no bit set
  // skips the wake-up system call.
  std::uint64_t asleep[sleeper_mark_words];
};
static_assert(sizeof(sync_state) == 64 && sizeof(sync_state) <= named_record::payload_size);
static_assert(offsetof(sync_state, owner) % 8 == 0 && offsetof(sync_state, asleep) % 8 == 0);
static_assert(offsetof(sync_state, grants) == offsetof(sync_state, count));

// A named object's sleeper table, in its record's payload right after the state. An
// entry is 0 (free) or the owner word of the thread that holds it: the thread took it
// from 0 by compare-and-swap (or from the word of a thread it found gone), and gives it
// back, its bit cleared first. A sleeper holds one entry per object it sleeps on. A
// thread that dies holding one leaves its word there until a call finds it gone (by
// thread id and start time, as a mutex's gone owner is found) and takes the entry.
struct sleeper_table {
  std::uint64_t entry[sleeper_entries];
};
static_assert(sizeof(sync_state) + sizeof(sleeper_table) <= named_record::payload_size);

// Every word of the state and the table is viewed as atomic, and shared between
// processes: only types whose atomic operations take no lock.
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::int32_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);

// A view of a state's plain word as an atomic one.
template <typename T>
std::atomic_ref<T> word_of(T& word) {
  return std::atomic_ref<T>(word);
}

// The calling thread's owner word, read once per thread (and again in a child after
// fork, whose thread is another), or the Win32 error of the read of its start time.
struct own_word_result {
  std::uint64_t word = 0;
  DWORD error = 0;
};
own_word_result own_owner_word();
// The calling thread's word when it was read already in this process; nullopt else
// (a thread that never read it owns no mutex).
std::optional<std::uint64_t> known_own_owner_word();

// Whether the thread an owner word names is gone: /proc/<tid>/stat does not exist, its
// state is Z or X, or its start time is not the word's. nullopt when that can't be
// told (the read failed otherwise: EMFILE, ENOMEM...): the owner is taken for live.
std::optional<bool> owner_gone(std::uint64_t word);

// Zeroes a state.
void init_sync_state(sync_state& state);

// What a process last found of a named object's marks after a wake that woke nobody:
// the marks and the words in their entries (a fingerprint) were all held by live
// threads (stopped ones, or ones about to sleep), so a change that finds the same
// marks before `until_ns` does not read their threads' /proc files again. Marks that
// differ (a sleeper that came and died since) are looked at at once.
struct sleeper_memo {
  std::atomic<std::uint64_t> fingerprint{0};
  std::atomic<std::int64_t> until_ns{0};
  // Until when a sleeper that found no free entry does not look for gone holders
  // again (the last look freed none).
  std::atomic<std::int64_t> full_until_ns{0};
};

// The storage of a state: a named record, or process memory.
struct sync_storage {
  std::shared_ptr<void> owner;
  sync_state* state = nullptr;
  // A named state's sleeper table, and what this process found of it (null for an
  // unnamed state).
  sleeper_table* sleepers = nullptr;
  sleeper_memo* memo = nullptr;
  // A named state's kind.
  named_kind kind = named_kind::event;
  // A named state's mapping's cut mark (null for an unnamed state): set once the
  // record was cut short under the mapping, whose pages then read as zeros.
  const std::atomic<bool>* cut = nullptr;
  bool named() const { return cut != nullptr; }
  // Whether the record was cut: checked after each operation on the state.
  bool damaged() const { return cut != nullptr && cut->load(std::memory_order_acquire); }
};

// The error of a call on a damaged state.
inline constexpr DWORD damaged_error = ERROR_INVALID_HANDLE;

struct sync_open_result {
  sync_storage storage;
  DWORD error = 0;
  bool existed = false;
};

// Creates an unnamed state (name null or empty) or opens/creates the named one;
// `init` fills a new state after init_sync_state.
sync_open_result open_sync_state(LPCWSTR name, named_kind kind, named_disposition how,
                                 const std::function<void(sync_state&)>& init);

// Marks the calling thread as a sleeper on the state's `change` (waitable::begin_sleep):
// an unnamed state's count is raised (mark 0); a named one's sleeper gets an entry of
// the table and its bit, or waitable::unmarked when every entry is held by a live
// thread (or its own word can't be read).
int mark_sleeper(const sync_storage& storage);
// Removes the mark mark_sleeper gave. A named entry that no longer names the calling
// thread (another process of the account wrote over it) is left as it is.
void unmark_sleeper(const sync_storage& storage, int mark);

// Whether a sleeper is marked on the state (a named state's marks, an unnamed one's
// count), read after a fence.
bool has_sleepers(const sync_storage& storage);

// Turns an auto-reset event's grants that no sleeper is left to take (their waits ended
// otherwise, or their threads were found gone) into the event's set state, so that no
// SetEvent is lost; nothing while a sleeper is marked.
void settle_grants(const sync_storage& storage);

// Tells the state's waiters that it changed: bumps `change`, and makes the wake-up
// system call only when a sleeper is counted (unnamed) or marked (named). A wake of a
// named object that woke nobody while marks are set looks at the threads the marked
// entries name, and takes back (bit and entry) those found gone by thread id and start
// time: so a sleeper that died asleep costs one wake-up call, and never a missed wake
// to one that lives. An auto-reset event's grants that the sleepers taken back leave to
// nobody are settled (settle_grants).
void notify_state(const sync_storage& storage);

// Test hook: with false, a wait on a named object no longer looks again without a wake
// (once a second on every named object, and every 100 ms on a mutex that a live thread
// of another process owns), so that a lost wake shows as a hang. True again restores it.
void set_named_looks_again_for_testing(bool enabled);
bool named_looks_again();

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
  int begin_sleep() override { return mark_sleeper(storage_); }
  void end_sleep(int mark) override { unmark_sleeper(storage_, mark); }
  sync_state& state() const { return *storage_.state; }
  const sync_storage& storage() const { return storage_; }
  // A named object's record may be cut short by another process while a waiter
  // sleeps on its word, and no wake reaches that waiter any more (nor one whose mark
  // another process wrote over): it looks again once a second (the look then finds the
  // record damaged and the wait fails).
  int recheck_interval_ms() const override {
    return storage_.named() && named_looks_again() ? named_recheck_ms : -1;
  }
  static constexpr int named_recheck_ms = 1000;

 protected:
  // Tells the state's waiters that it changed (notify_state).
  void notify() const { notify_state(storage_); }

 private:
  sync_storage storage_;
};

}  // namespace kvn::platform::detail
