// A write to a pipe whose reader may have gone.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kvn::platform::detail {

// Writes like write(2), but a pipe without readers fails with EPIPE instead of raising
// SIGPIPE: the signal is blocked on this thread for the write and a pending one consumed.
ssize_t write_without_sigpipe(int fd, const void* data, std::size_t size);

}  // namespace kvn::platform::detail
