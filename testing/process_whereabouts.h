// Where a process is now, for the message of a test whose child did not answer within its
// bound: whether it waited for something (and for what), or had too little CPU to get
// there, and the step of its own code it was at.
#pragma once

#include <sys/types.h>

#include <string>

namespace kvn::testing {

// Lines on process `pid`, read from /proc (a process of another account: as root): its
// age; for each thread, its state, the CPU time it had and the time it waited for a CPU,
// its wait channel, the system call it is in and its kernel stack; what its descriptors
// lead to; then each thread's own stack, where gdb is installed (bounded to 30 s). What
// can't be read is left out; a process that has ended gives one line that says so.
std::string process_whereabouts(pid_t pid);

}  // namespace kvn::testing
