// A manual-reset event for tests that step threads through a scenario.
#pragma once

#include "platform/sync/event.h"
#include "platform/base/handle_table.h"
#include "platform/sync/wait.h"

namespace kvn::tasklib::testing {

struct test_event {
  test_event() : handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~test_event() { CloseHandle(handle); }
  test_event(const test_event&) = delete;
  test_event& operator=(const test_event&) = delete;

  void set() { SetEvent(handle); }
  // True when the event was set within `milliseconds`.
  bool wait(DWORD milliseconds = INFINITE) { return WaitForSingleObject(handle, milliseconds) == WAIT_OBJECT_0; }

  HANDLE handle;
};

}  // namespace kvn::tasklib::testing
