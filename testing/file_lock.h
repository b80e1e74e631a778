// Locks a test process takes on a file, to hold up the layer's waits or to be named as
// their holder. A read lock and a flock need only a descriptor opened to read, as any
// account that may read the file has.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>

#include <string>

namespace kvn::testing {

// Takes on the file open at `fd` the lock `kind` names: "flock-ex" or "flock-sh" (the
// whole file), "posix-read" or "posix-write" (F_SETLK), "ofd-read" or "ofd-write" (the
// same as open-file-description locks), over `length` bytes from `start` (0: to the end
// of the file). A write lock needs a descriptor opened to write. Never waits: false, with
// errno, when it can't be had.
inline bool take_lock(int fd, const std::string& kind, off_t start = 0, off_t length = 0) {
  if (kind.rfind("flock", 0) == 0) return ::flock(fd, (kind == "flock-ex" ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
  struct flock lock {};
  lock.l_type = kind.ends_with("-write") ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return ::fcntl(fd, kind.rfind("ofd", 0) == 0 ? F_OFD_SETLK : F_SETLK, &lock) == 0;
}

}  // namespace kvn::testing
