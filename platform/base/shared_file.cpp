#include "platform/base/detail/shared_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kvn::platform::detail {

int reserve_blocks(int fd, off_t offset, off_t length) {
  if (length <= 0) return 0;
  int rc;
  do rc = ::posix_fallocate(fd, offset, length);
  while (rc == EINTR);
  return rc;
}

bool own_single_file(const struct stat& st) { return st.st_uid == ::geteuid() && st.st_nlink == 1; }

}  // namespace kvn::platform::detail
