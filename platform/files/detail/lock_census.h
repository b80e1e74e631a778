// A machine-wide count of the byte-range locks (LockFileEx) held on files, kept
// per file identity in buckets that every process of the machine shares, so that a
// read or write can skip asking the host for conflicting locks when no lock can
// exist on its file. Counts only err upwards (a process that dies holding locks
// leaves its counts, and files may share a bucket), which costs a host query but
// never misses a lock.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/base/win_types.h"

namespace kvn::platform {
class machine;
}

namespace kvn::platform::detail {

// Makes the machine's table in its objects/ folder `objects_fd` when it is absent (the
// owner's or root's first use of the machine), as open as the machine folder; one made
// while the machine was closed becomes as open as it is now. Errors are left to the
// first lock, which tries again.
void make_lock_table(const machine& used, int objects_fd);

// The bucket of the file `fd` names; no_lock_bucket when it can't be told.
std::uint32_t lock_bucket_of(int fd);
inline constexpr std::uint32_t no_lock_bucket = ~std::uint32_t{0};

// Count a lock before taking it and uncount it after it is gone. count_lock answers
// ERROR_SUCCESS, or the error to refuse the lock with when this process can't have
// the machine's table while other processes may count in it (ERROR_DISK_FULL on a
// full disk): a lock not counted there would be missed by their reads and writes.
// A table cut short or found short is used by no process: every query then says
// locks are possible and a lock is taken without a count.
DWORD count_lock(std::uint32_t bucket);
void uncount_lock(std::uint32_t bucket);

// False only when no handle of the machine can hold a lock on a file of the bucket.
bool locks_possible(std::uint32_t bucket);

}  // namespace kvn::platform::detail
