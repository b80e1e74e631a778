// Running calls of handlers and monitors, and the releases that wait for them.
//
// A caller holds the handler's own lock shared for the whole call and marks the
// call as running on its thread; releasing the handler's cookie takes that lock
// exclusively, so it waits until no call of the handler is running. Two
// handlers that release each other's cookies would then wait for each other
// for good (and so would a ring of more). So the release returns at once, as a
// release from inside the handler's own call does, when a running call of the
// handler is itself waiting, directly or through a chain of such waits, for a
// call that the releasing thread is running. Every other release waits.
#pragma once

#include "framework/core/recursive_shared_mutex.h"

namespace kvn::event_routing::impl {

// Marks a call of the handler whose lock is `handler` as running on this thread
// for its scope. Made once the lock is held shared, before the call.
class running_call {
 public:
  explicit running_call(const kvn::threading::recursive_shared_mutex& handler);
  ~running_call();
  running_call(const running_call&) = delete;
  running_call& operator=(const running_call&) = delete;
};

// Waits until no call of the handler whose lock is `handler` is running (takes
// the lock exclusively), then runs `drop` while the lock is held. Runs `drop`
// at once without waiting when this thread holds the lock shared (the release
// comes from inside a call of the handler), or when waiting would close a ring
// of waits back to this thread (see above).
template <typename Drop>
void ReleaseAfterRunningCalls(kvn::threading::recursive_shared_mutex& handler, Drop&& drop);

namespace detail {
// Whether this thread must wait for the running calls of `handler`; when it
// must, it is recorded as waiting for them until release_wait_done.
bool begin_release_wait(const kvn::threading::recursive_shared_mutex& handler);
void release_wait_done() noexcept;
}  // namespace detail

template <typename Drop>
void ReleaseAfterRunningCalls(kvn::threading::recursive_shared_mutex& handler, Drop&& drop) {
  if (handler.is_locked_shared_by_this_thread() || !detail::begin_release_wait(handler)) {
    drop();
    return;
  }
  struct done {
    ~done() { detail::release_wait_done(); }
  } waiting_ends;
  kvn::threading::recursive_write_guard running_calls_done(handler);
  drop();
}

namespace testing {
// Called on a releasing thread just before it waits for running calls.
void set_release_wait_hook(void (*hook)());
}  // namespace testing

}  // namespace kvn::event_routing::impl
