#include "platform/sync/event.h"

#include <atomic>

#include "platform/base/errors.h"

namespace kvn::platform {

using detail::word_of;

namespace {

// A manual-reset event's `signalled` word: the flag in bit 0, and its count of
// SetEvents in the bits above.
constexpr std::uint32_t manual_set_flag = 1;
constexpr std::uint32_t manual_one_set = 2;

std::atomic<void (*)(event_object&)> set_hook{nullptr};

}  // namespace

void detail::set_event_set_hook_for_testing(void (*hook)(event_object& event)) {
  set_hook.store(hook, std::memory_order_release);
}

waitable::acquire_result event_object::look(object_look& look) {
  detail::sync_state& s = state();
  bool released = false;
  if (word_of(s.manual_reset).load(std::memory_order_relaxed) != 0) {
    // A wait is released by the flag, or by a SetEvent made since its previous look
    // (which a ResetEvent may have undone since). The flag and the count of SetEvents
    // are one word, which a SetEvent changes by one atomic operation and a look reads
    // by one load: a look that the flag releases notes a count that holds that
    // SetEvent, so no later look is released by it again, and a look that finds the
    // flag unset finds in the count every SetEvent made since its previous look. A
    // word no call writes is taken for what it means: its low bit is the flag, the
    // rest the count.
    const std::uint32_t word = word_of(s.signalled).load(std::memory_order_seq_cst);
    const std::uint32_t sets = word & ~manual_set_flag;
    released = (word & manual_set_flag) != 0 || (look.has_note && sets != look.noted);
    look.noted = sets;
    look.has_note = true;
  } else {
    released = take(look.sleep_mark >= 0);
  }
  if (storage().damaged()) {
    look.error = detail::damaged_error;
    return acquire_result::failed;
  }
  return released ? acquire_result::acquired : acquire_result::not_signalled;
}

bool event_object::look_takes_nothing() const {
  return word_of(state().manual_reset).load(std::memory_order_relaxed) != 0;
}

bool event_object::take(bool marked) {
  detail::sync_state& s = state();
  // A grant is owed to the waits that sleep on the event: only a marked wait takes one,
  // by compare-and-swap.
  auto grants = word_of(s.grants);
  std::uint32_t owed = grants.load(std::memory_order_seq_cst);
  if (marked) {
    while (owed != 0)
      if (grants.compare_exchange_weak(owed, owed - 1, std::memory_order_seq_cst)) return true;
  } else if (owed != 0) {
    // Owed to no one when no sleeper is marked (a word no call writes, or a leaving
    // sleeper's settling not yet made): the event is set.
    detail::settle_grants(storage());
  }
  // The set state: taken by the one wait whose exchange of the value it read for 0
  // succeeds.
  auto signalled = word_of(s.signalled);
  std::uint32_t seen = signalled.load(std::memory_order_seq_cst);
  while (seen != 0)
    if (signalled.compare_exchange_weak(seen, 0, std::memory_order_seq_cst)) return true;
  return false;
}

void event_object::end_sleep(int mark) {
  sync_object::end_sleep(mark);
  // The last sleeper to leave turns the grants nobody took into the set state.
  if (word_of(state().manual_reset).load(std::memory_order_relaxed) == 0) detail::settle_grants(storage());
}

bool event_object::set() {
  detail::sync_state& s = state();
  auto signalled = word_of(s.signalled);
  const bool manual = word_of(s.manual_reset).load(std::memory_order_relaxed) != 0;
  bool granted = false;
  if (manual) {
    // Sets the flag and counts the SetEvent in one exchange (look()).
    std::uint32_t seen = signalled.load(std::memory_order_relaxed);
    while (!signalled.compare_exchange_weak(seen, (seen | manual_set_flag) + manual_one_set,
                                            std::memory_order_seq_cst)) {
    }
  } else {
    signalled.store(1, std::memory_order_seq_cst);
    // An auto-reset event with waits asleep on it releases one of them: the set becomes
    // a grant that one of them takes, and the event is unset again, so that a ResetEvent
    // or a wait that follows takes nothing from them. The set state is stored first: a
    // wait that marks itself after the marks are read here looks after that, and finds
    // it.
    if (detail::has_sleepers(storage())) {
      std::uint32_t seen = signalled.load(std::memory_order_seq_cst);
      while (seen != 0 && !signalled.compare_exchange_weak(seen, 0, std::memory_order_seq_cst)) {
      }
      if (seen != 0) {
        word_of(s.grants).fetch_add(1, std::memory_order_seq_cst);
        granted = true;
      }
    }
  }
  if (auto* hook = set_hook.load(std::memory_order_acquire)) hook(*this);
  if (storage().damaged()) return false;
  notify();
  // The sleepers may all have left meanwhile, their waits ended otherwise.
  if (granted) detail::settle_grants(storage());
  return true;
}

bool event_object::reset() {
  detail::sync_state& s = state();
  // A manual-reset event keeps its count of SetEvents.
  if (word_of(s.manual_reset).load(std::memory_order_relaxed) != 0)
    word_of(s.signalled).fetch_and(~manual_set_flag, std::memory_order_seq_cst);
  else
    word_of(s.signalled).store(0, std::memory_order_seq_cst);
  return !storage().damaged();
}

std::shared_ptr<event_object> event_from_handle(HANDLE handle) {
  return handle_table::instance().get_as<event_object>(handle);
}

namespace {

HANDLE open_event(LPCWSTR name, named_disposition how, bool manual_reset, bool initial_state) {
  auto opened = detail::open_sync_state(name, named_kind::event, how, [&](detail::sync_state& s) {
    s.manual_reset = manual_reset ? 1 : 0;
    s.signalled = initial_state ? 1 : 0;
  });
  if (opened.error) return fail_with(opened.error, HANDLE{nullptr});
  HANDLE handle = handle_table::instance().insert(std::make_shared<event_object>(std::move(opened.storage)));
  SetLastError(opened.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

}  // namespace

}  // namespace kvn::platform

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
  return kvn::platform::inheritable_as_asked(
      kvn::platform::open_event(name, kvn::platform::named_disposition::open_or_create, manual_reset, initial_state),
      attributes);
}

HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD) {
  if (flags & ~(CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET))
    return kvn::platform::fail_with(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
  return CreateEventW(attributes, (flags & CREATE_EVENT_MANUAL_RESET) != 0, (flags & CREATE_EVENT_INITIAL_SET) != 0,
                      name);
}

HANDLE OpenEventW(DWORD, BOOL inherit_handle, LPCWSTR name) {
  using namespace kvn::platform;
  if (name == nullptr) return fail_with(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
  HANDLE handle = open_event(name, named_disposition::open_existing, false, false);
  if (handle) SetLastError(ERROR_SUCCESS);
  return inheritable_as_asked(handle, inherit_handle);
}

BOOL SetEvent(HANDLE event) {
  auto object = kvn::platform::event_from_handle(event);
  if (!object) return kvn::platform::fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (!object->set()) return kvn::platform::fail_with(kvn::platform::detail::damaged_error, FALSE);
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto object = kvn::platform::event_from_handle(event);
  if (!object) return kvn::platform::fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (!object->reset()) return kvn::platform::fail_with(kvn::platform::detail::damaged_error, FALSE);
  return TRUE;
}
