// Locks a process takes on a file it opened only to read, as any account that may read
// the file can: the waits of the file's writers must end at their limits whatever such a
// lock does, and their lines must name its holder.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>

#include <string>

namespace kvn::testing {

// Takes on the file open at `fd` (read-only is enough) the lock `kind` names: "flock"
// (LOCK_EX), "posix" (a read lock, F_SETLK) or "ofd" (the same as an open-file-description
// lock), over `length` bytes from `start` (0: to the end of the file; flock takes the
// whole file). Never waits: false, with errno, when it can't be had.
inline bool take_read_lock(int fd, const std::string& kind, off_t start = 0, off_t length = 0) {
  if (kind == "flock") return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return ::fcntl(fd, kind == "ofd" ? F_OFD_SETLK : F_SETLK, &lock) == 0;
}

}  // namespace kvn::testing
