// The scheduling a thread or a process starts with, and what an account may undo.
#pragma once

namespace kvn::platform::detail {

// Whether the calling thread may lower a nice value back down to `nice`: it holds
// CAP_SYS_NICE, or the process's RLIMIT_NICE reaches that value.
bool may_lower_nice_to(int nice);

// Puts the calling thread at normal scheduling, whatever it inherited from the thread
// that made it: the normal time-sharing policy (from the batch or idle one), no I/O
// class, and nice 0 where the account may lower its nice value to 0 (or it was below).
// Only system calls: safe between fork and exec.
void start_at_normal_scheduling() noexcept;

}  // namespace kvn::platform::detail
