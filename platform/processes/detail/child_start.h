// How CreateProcessW starts a child, for tests.
#pragma once

namespace kvn::platform::detail {

// The next child CreateProcessW starts calls `hook(argument)` once it has set up its
// streams and folder, before it waits at a suspended child's gate and before its exec.
// A child that is not suspended shares the caller's memory there while the calling
// thread waits: the hook may make system calls only (no allocation, no lock).
void hold_next_child_before_exec_for_testing(void (*hook)(void*), void* argument);

}  // namespace kvn::platform::detail
