// For MiniDumpWriteDump: the threads of a debuggee that the calling thread holds
// stopped at a debug event (the dump writer reads them in place instead of
// seizing them, which the kernel refuses to a process's own tracer).
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

namespace kvn::platform::detail {

// The stopped threads of `pid` when the calling thread debugs it and holds it at
// an exception event; nullopt otherwise.
std::optional<std::vector<pid_t>> threads_held_by_debugger(pid_t pid);

}  // namespace kvn::platform::detail
