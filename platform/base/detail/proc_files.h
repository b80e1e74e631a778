// Reading the small text files of /proc (and sysfs) without exceptions: a process
// can end between the open and the read, which fails the read with ESRCH; the
// standard streams turn that into an exception, so these use plain reads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace kvn::platform::detail {

// The whole file (at most `limit` bytes), or nullopt when it can't be opened, a
// read fails or it is longer. Opened non-blocking, so a FIFO in a file's place
// never holds the call.
std::optional<std::string> read_small_file(const std::string& path, std::size_t limit = 1 << 20);
// /proc/<pid>/<leaf>; nullopt when the process is gone (or the file unreadable).
std::optional<std::string> read_proc_file(pid_t pid, const char* leaf);

}  // namespace kvn::platform::detail
