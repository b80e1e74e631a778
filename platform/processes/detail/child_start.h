// How CreateProcessW starts a child, for tests.
#pragma once

namespace kvn::platform::detail {

// The next child CreateProcessW starts calls `hook(argument)` once it has set up its
// streams and folder, just before its exec (a suspended child's, of the gate program).
// The child shares the caller's memory there, on a stack of its own, while
// the calling thread waits: the hook makes system calls only (no allocation, no lock)
// and is not instrumented by the sanitizers (KVN_CHILD_CODE, sharing_child.h).
void hold_next_child_before_exec_for_testing(void (*hook)(void*), void* argument);

}  // namespace kvn::platform::detail
