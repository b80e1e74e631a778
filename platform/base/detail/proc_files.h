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
// The same for the entry `name` of the folder `dirfd` (O_PATH will do), opened without
// following a link and read only when it is a regular file: nullopt with errno ENOENT
// when there is no such entry, ELOOP for a link, EINVAL for anything not a regular file,
// EFBIG when longer than `limit`, or the error of the open or read.
std::optional<std::string> read_small_file_at(int dirfd, const std::string& name, std::size_t limit = 1 << 20);
// /proc/<pid>/<leaf>; nullopt when the process is gone (or the file unreadable).
std::optional<std::string> read_proc_file(pid_t pid, const char* leaf);

}  // namespace kvn::platform::detail
