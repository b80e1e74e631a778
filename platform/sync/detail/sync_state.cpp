#include "platform/sync/detail/sync_state.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "platform/base/errors.h"

namespace kvn::platform::detail {

namespace {

// How long a call without a time-out of its own (SetEvent, ReleaseMutex...) waits for
// another holder of a named state's lock.
constexpr std::uint32_t kLockLimitMs = 30'000;
constexpr long kFirstTurnNs = 100'000'000;

// Whether every word of a state that its kind's calls read is one those calls leave:
// checked when the last holder of a named state's lock ended inside its section.
bool sound(const sync_state& s, named_kind kind) {
  switch (kind) {
    case named_kind::event: return s.manual_reset <= 1 && s.signalled <= 1;
    case named_kind::semaphore: return s.maximum >= 1 && s.count >= 0 && s.count <= s.maximum;
    case named_kind::mutex: {
      const bool owned = s.owner_tid != 0;
      return s.abandoned <= 1 && owned == (s.owner_pid != 0) && owned == (s.recursion != 0);
    }
    case named_kind::file_mapping: break;
  }
  return false;
}

// Makes a state that a holder left half changed sound again: an event's flags and a
// semaphore's count clamped into range; a mutex abandoned, for only its owner (or the
// thread about to become it) changes its owner words, and that holder is gone. False
// when the words don't tell what the state was (a semaphore's maximum below 1, which
// no call changes).
bool rebuild(sync_state& s, named_kind kind) {
  switch (kind) {
    case named_kind::event:
      s.manual_reset = s.manual_reset != 0 ? 1 : 0;
      s.signalled = s.signalled != 0 ? 1 : 0;
      return true;
    case named_kind::semaphore:
      if (s.maximum < 1) return false;
      s.count = std::clamp(s.count, 0, s.maximum);
      return true;
    case named_kind::mutex:
      s.owner_pid = 0;
      s.owner_tid = 0;
      s.owner_start_time = 0;
      s.recursion = 0;
      s.abandoned = 1;
      return true;
    case named_kind::file_mapping: break;
  }
  return false;
}

std::atomic<void (*)(sync_state&)> section_hook{nullptr};

struct unnamed_state {
  sync_state state;
  std::timed_mutex local;
};

}  // namespace

void init_sync_state(sync_state& state) {
  std::memset(static_cast<void*>(&state), 0, sizeof(state));
  new (&state.change) futex_word(0);
  new (&state.sleepers) futex_word(0);
  new (&state.lock) file_lock_words{};
}

void set_sync_section_hook_for_testing(void (*hook)(sync_state& state)) { section_hook.store(hook); }

sync_state_guard::sync_state_guard(const sync_storage& storage, const deadline& until)
    : storage_(storage), outcome_(shared_lock_outcome::timed_out) {
  if (!storage.named()) {
    // Process memory: only this process's threads hold the lock, each for a few
    // stores, so it is waited for whatever `until` says: a wait whose time-out has
    // passed already still looks at the state once.
    storage.local->lock();
    outcome_ = shared_lock_outcome::held;
    return;
  }
  // At least one turn, and a bound without `until`.
  timespec give_up = *deadline_after_ms(kLockLimitMs);
  if (until) {
    give_up = *until;
    const timespec first_turn = *deadline_after_ms(kFirstTurnNs / 1'000'000);
    if (give_up.tv_sec < first_turn.tv_sec || (give_up.tv_sec == first_turn.tv_sec && give_up.tv_nsec < first_turn.tv_nsec))
      give_up = first_turn;
  }
  // steady_clock is CLOCK_MONOTONIC.
  if (!storage.local->try_lock_until(std::chrono::steady_clock::time_point(std::chrono::seconds(give_up.tv_sec) +
                                                                           std::chrono::nanoseconds(give_up.tv_nsec))))
    return;
  bool died_inside = false;
  outcome_ = lock_file_byte(storage.record, give_up, died_inside);
  finish_taking(died_inside);
}

sync_state_guard::sync_state_guard(const sync_storage& storage, object_look& look)
    : storage_(storage), outcome_(shared_lock_outcome::timed_out) {
  if (!storage.named()) {
    storage.local->lock();
    outcome_ = shared_lock_outcome::held;
    return;
  }
  // Set aside by the last look, with no holder having let go since: the holder still
  // keeps the lock, or ended (which frees it without a release), so one try tells.
  const bool only_try =
      look.set_aside && storage.record.words->unlocks.load(std::memory_order_acquire) == look.releases_seen;
  lock_stall_watch watch = start_stall_watch(storage.record, only_try ? 0 : kLockLimitMs);
  // The threads of this process that hold the lock in process memory go on to the
  // record's lock and let it go, which the release count shows; one that keeps it
  // through a turn waits for a stuck holder of the record.
  bool local_held = storage.local->try_lock();
  while (!local_held && !stalled(storage.record, watch)) {
    const timespec until = std::min(watch.turn_end, watch.limit, [](const timespec& a, const timespec& b) {
      return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
    });
    local_held = storage.local->try_lock_until(std::chrono::steady_clock::time_point(
        std::chrono::seconds(until.tv_sec) + std::chrono::nanoseconds(until.tv_nsec)));
  }
  if (local_held) {
    bool died_inside = false;
    outcome_ = lock_file_byte_unless_stalled(storage.record, watch, died_inside);
    finish_taking(died_inside);
  }
  if (outcome_ == shared_lock_outcome::timed_out) {
    look.set_aside = true;
    look.releases_seen = watch.releases_seen;
    look.recheck_ms = set_aside_recheck_ms;
  } else {
    look.set_aside = false;
  }
}

void sync_state_guard::finish_taking(bool died_inside) {
  const sync_storage& storage = storage_;
  if (outcome_ == shared_lock_outcome::failed) outcome_ = shared_lock_outcome::damaged;
  if (outcome_ == shared_lock_outcome::held && died_inside && !sound(*storage.state, storage.kind)) {
    if (rebuild(*storage.state, storage.kind)) {
      // Waiters look at the rebuilt state now rather than at their next turn.
      notify_sleepers(storage.state->change, storage.state->sleepers);
    } else {
      // Left for the next holder to find again.
      unlock_file_byte(storage.record, false);
      outcome_ = shared_lock_outcome::damaged;
    }
  }
  if (outcome_ != shared_lock_outcome::held) {
    storage.local->unlock();
    return;
  }
  if (auto* hook = section_hook.load(std::memory_order_relaxed)) hook(*storage.state);
}

sync_state_guard::~sync_state_guard() {
  if (!held()) return;
  if (storage_.named()) unlock_file_byte(storage_.record);
  storage_.local->unlock();
}

sync_open_result open_sync_state(LPCWSTR name, named_kind kind, named_disposition how,
                                 const std::function<void(sync_state&)>& init) {
  sync_open_result result;
  if (name == nullptr || *name == L'\0') {
    auto unnamed = std::make_shared<unnamed_state>();
    init_sync_state(unnamed->state);
    init(unnamed->state);
    result.storage.state = &unnamed->state;
    result.storage.local = &unnamed->local;
    result.storage.owner = std::move(unnamed);
    return result;
  }
  named_open_result opened = open_named_record(name, kind, how, [&](void* payload) {
    auto* state = static_cast<sync_state*>(payload);
    init_sync_state(*state);
    init(*state);
  });
  if (!opened.record) {
    result.error = opened.error;
    return result;
  }
  result.existed = opened.existed;
  named_record& record = *opened.record;
  result.storage.kind = kind;
  result.storage.state = static_cast<sync_state*>(record.payload());
  result.storage.local = &record.local_lock();
  result.storage.record = {record.lock_descriptor(), named_record::lock_byte, &result.storage.state->lock,
                           &record.cut_mark()};
  result.storage.owner = std::move(opened.record);
  return result;
}

}  // namespace kvn::platform::detail
