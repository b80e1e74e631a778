#include "platform/sync/event.h"

#include "platform/base/errors.h"

namespace kvn::platform {

using detail::word_of;

waitable::acquire_result event_object::look(object_look& look) {
  detail::sync_state& s = state();
  auto signalled = word_of(s.signalled);
  std::uint32_t seen = signalled.load(std::memory_order_seq_cst);
  for (;;) {
    // Any nonzero value is set (a word no call writes is taken for what it means).
    if (seen == 0) break;
    if (word_of(s.manual_reset).load(std::memory_order_relaxed) != 0) break;
    // An auto-reset event: taken by the one wait whose exchange of the value it read
    // for 0 succeeds.
    if (signalled.compare_exchange_weak(seen, 0, std::memory_order_seq_cst)) break;
  }
  if (storage().damaged()) {
    look.error = detail::damaged_error;
    return acquire_result::failed;
  }
  return seen != 0 ? acquire_result::acquired : acquire_result::not_signalled;
}

bool event_object::set() {
  detail::sync_state& s = state();
  word_of(s.signalled).store(1, std::memory_order_seq_cst);
  if (storage().damaged()) return false;
  notify();
  return true;
}

bool event_object::reset() {
  word_of(state().signalled).store(0, std::memory_order_seq_cst);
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

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
  return kvn::platform::open_event(name, kvn::platform::named_disposition::open_or_create, manual_reset,
                                   initial_state);
}

HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD) {
  if (flags & ~(CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET))
    return kvn::platform::fail_with(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
  return CreateEventW(attributes, (flags & CREATE_EVENT_MANUAL_RESET) != 0, (flags & CREATE_EVENT_INITIAL_SET) != 0,
                      name);
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) {
  using namespace kvn::platform;
  if (name == nullptr) return fail_with(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
  HANDLE handle = open_event(name, named_disposition::open_existing, false, false);
  if (handle) SetLastError(ERROR_SUCCESS);
  return handle;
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
