// Events: auto-reset and manual-reset, unnamed (process memory) or named (shared
// between the processes of the machine, platform/sync/named_objects.h).
// A SetEvent releases the waits asleep on the event at that moment, whatever follows it
// (a ResetEvent, another wait): every one of a manual-reset event's, and one of an
// auto-reset event's, which then stays unset.
// Differences from Windows: PulseEvent is not offered; access masks are not checked. The
// release an auto-reset event's SetEvent owes its sleeping waits goes to the first of
// the waits marked as its sleepers to look at it, which may be one that began to sleep
// after the SetEvent (the waits asleep before then sleep on); and a wait on several
// objects takes it only when it looks, so one released by two auto-reset events at
// once answers the lowest index, and the other event is set again as it ends (on
// Windows the first SetEvent satisfies it, and the second event stays set). A sleeper
// stopped (SIGSTOP) is owed its release as on Windows; one killed asleep gives it back
// to the event's set state once a signal finds its thread gone.
#pragma once

#include <memory>

#include "platform/sync/detail/sync_state.h"
#include "platform/base/win_types.h"

constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD EVENT_ALL_ACCESS = 0x1F0003;
constexpr DWORD CREATE_EVENT_MANUAL_RESET = 0x1;
constexpr DWORD CREATE_EVENT_INITIAL_SET = 0x2;

namespace kvn::platform {

class event_object final : public detail::sync_object {
 public:
  using sync_object::sync_object;
  object_kind kind() const override { return object_kind::event; }
  acquire_result look(object_look& look) override;
  bool look_takes_nothing() const override;
  void end_sleep(int mark) override;

  // Signals the event: every wait on a manual-reset event then sleeping is released,
  // and one of those on an auto-reset event (which stays unset when there is one),
  // whatever follows. The way other parts of the layer signal an event they hold (for
  // example a registry change notification). False (nothing changed) when the shared
  // state of a named event is damaged; so for reset().
  bool set();
  bool reset();

 private:
  // An auto-reset event's look: takes a grant (only a wait marked as a sleeper does)
  // or the set state.
  bool take(bool marked);
};

// The event a handle names, or null (last error untouched).
std::shared_ptr<event_object> event_from_handle(HANDLE handle);

namespace detail {
// Test hook: called by every SetEvent on its event once the event's state is changed,
// before its waits are woken (null: none).
void set_event_set_hook_for_testing(void (*hook)(event_object& event));
}  // namespace detail

}  // namespace kvn::platform

// Creates or opens an event; an existing name sets ERROR_ALREADY_EXISTS and opens
// it (the flags are then ignored). Returns null and sets the last error on failure.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state, LPCWSTR name);
HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD desired_access);
// Opens an existing named event: null with ERROR_FILE_NOT_FOUND when absent.
HANDLE OpenEventW(DWORD desired_access, BOOL inherit_handle, LPCWSTR name);
// FALSE with ERROR_INVALID_HANDLE for a handle that is not an event.
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
