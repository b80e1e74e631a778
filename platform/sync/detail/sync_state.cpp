#include "platform/sync/detail/sync_state.h"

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

// Whether every word of a state is one its calls leave: checked when the last holder
// of a named state's lock ended inside its section.
bool sound(const sync_state& s) {
  const bool owned = s.owner_tid != 0;
  return s.manual_reset <= 1 && s.signalled <= 1 && s.count >= 0 && s.count <= s.maximum && s.abandoned <= 1 &&
         owned == (s.owner_pid != 0) && owned == (s.recursion != 0);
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
    // Process memory: only this process's threads hold the lock, for a few stores.
    if (!until) {
      storage.local->lock();
    } else if (!storage.local->try_lock_until(std::chrono::steady_clock::time_point(
                   std::chrono::seconds(until->tv_sec) + std::chrono::nanoseconds(until->tv_nsec)))) {
      return;
    }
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
  if (outcome_ == shared_lock_outcome::failed) outcome_ = shared_lock_outcome::damaged;
  if (outcome_ == shared_lock_outcome::held && died_inside && !sound(*storage.state)) {
    // Left for the next holder to find again.
    unlock_file_byte(storage.record, false);
    outcome_ = shared_lock_outcome::damaged;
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
  result.storage.state = static_cast<sync_state*>(record.payload());
  result.storage.local = &record.local_lock();
  result.storage.record = {record.lock_descriptor(), named_record::lock_byte, &result.storage.state->lock,
                           &record.cut_mark()};
  result.storage.owner = std::move(opened.record);
  return result;
}

}  // namespace kvn::platform::detail
