// The scheduling a thread or a process starts with, and what an account may undo.
// "Normal" scheduling is what the process had when it started (its main thread's nice
// value, policy and I/O priority, read once before main): a program started under
// `nice -n 10` or an idle I/O class keeps them in every thread and child at normal.
#pragma once

namespace kvn::platform::detail {

// The process's normal scheduling, as read at its start.
struct normal_scheduling {
  int nice = 0;
  int policy = 0;          // with SCHED_RESET_ON_FORK when the process had it
  int policy_priority = 0; // the real-time priority of a real-time policy
  int io_priority = 0;     // an ioprio value: class and level
};

// Read on first use (by the layer's start-up, before main, on the main thread); the
// main thread's values, whichever thread asks first.
const normal_scheduling& process_normal_scheduling() noexcept;

// The nice value of Windows priority `offset_from_normal` steps of nice from normal
// (+5 for below normal): the normal nice value plus it, within -20..19.
int nice_from_normal(int offset_from_normal) noexcept;

// Whether the calling thread may lower a nice value back down to `nice`: it holds
// CAP_SYS_NICE, or the process's RLIMIT_NICE reaches that value.
bool may_lower_nice_to(int nice);

// Puts the calling thread at the process's normal scheduling, whatever it inherited
// from the thread that made it: the normal I/O priority, the normal policy (from a
// time-sharing one: a real-time policy given from outside stays) and the normal nice
// value where the account may lower its nice value to it (or it was below). Only
// system calls once process_normal_scheduling was read: safe between fork and exec.
void start_at_normal_scheduling() noexcept;

}  // namespace kvn::platform::detail
