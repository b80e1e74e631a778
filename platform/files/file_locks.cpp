#include "platform/files/file_locks.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/files/detail/lock_census.h"
#include "platform/base/errors.h"
#include "platform/files/file_object.h"
#include "platform/files/files.h"
#include "platform/base/handle_table.h"
#include "platform/files/share_modes.h"

namespace kvn::platform {

namespace {

// The host range of a Windows range, clipped below the share-mode region;
// false when nothing of it remains.
bool host_range(std::uint64_t offset, std::uint64_t length, off_t& start, off_t& host_length) {
  const auto limit = static_cast<std::uint64_t>(share_lock_base);
  if (length == 0 || offset >= limit) return false;
  std::uint64_t end = offset + length;
  if (end < offset || end > limit) end = limit;
  start = static_cast<off_t>(offset);
  host_length = static_cast<off_t>(end - offset);
  return true;
}

int set_lock(int fd, short type, std::uint64_t offset, std::uint64_t length, bool wait) {
  off_t start, host_length;
  if (!host_range(offset, length, start, host_length)) return 0;
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = host_length;
  while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

std::uint64_t offset_of(const OVERLAPPED* overlapped) {
  return (static_cast<std::uint64_t>(overlapped->u.s.OffsetHigh) << 32) | overlapped->u.s.Offset;
}

}  // namespace

}  // namespace kvn::platform

using namespace kvn::platform;

BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD bytes_low, DWORD bytes_high, LPOVERLAPPED overlapped) {
  auto object = handle_table::instance().get_as<file_object>(file);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (reserved != 0 || !overlapped || (flags & ~(LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK)))
    return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if (object->is_directory()) return fail_with(ERROR_INVALID_FUNCTION, FALSE);
  if (!(object->access() & (FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA)))
    return fail_with(ERROR_ACCESS_DENIED, FALSE);
  std::uint64_t offset = offset_of(overlapped);
  std::uint64_t length = (static_cast<std::uint64_t>(bytes_high) << 32) | bytes_low;
  bool exclusive = flags & LOCKFILE_EXCLUSIVE_LOCK;
  // Counted before it exists, so that no transfer skips the check while it is held.
  detail::count_lock(object->lock_bucket());
  int e = set_lock(object->fd(), exclusive ? F_WRLCK : F_RDLCK, offset, length, !(flags & LOCKFILE_FAIL_IMMEDIATELY));
  if (e != 0) detail::uncount_lock(object->lock_bucket());
  if (e == EAGAIN || e == EACCES) return fail_with(ERROR_LOCK_VIOLATION, FALSE);
  if (e == EBADF) return fail_with(ERROR_ACCESS_DENIED, FALSE);
  if (e != 0) return fail_with(win32_error_from_errno(e), FALSE);
  {
    std::lock_guard guard(object->locks_mutex());
    object->locks().push_back({offset, length, exclusive});
  }
  overlapped->Internal = STATUS_SUCCESS_VALUE;
  overlapped->InternalHigh = 0;
  return TRUE;
}

BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD bytes_low, DWORD bytes_high, LPOVERLAPPED overlapped) {
  auto object = handle_table::instance().get_as<file_object>(file);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (reserved != 0 || !overlapped) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  std::uint64_t offset = offset_of(overlapped);
  std::uint64_t length = (static_cast<std::uint64_t>(bytes_high) << 32) | bytes_low;
  std::lock_guard guard(object->locks_mutex());
  auto& locks = object->locks();
  auto it = locks.begin();
  while (it != locks.end() && !(it->offset == offset && it->length == length)) ++it;
  if (it == locks.end()) return fail_with(ERROR_NOT_LOCKED, FALSE);
  locks.erase(it);
  set_lock(object->fd(), F_UNLCK, offset, length, false);
  detail::uncount_lock(object->lock_bucket());
  // Host locks of one handle merge; restore the other ranges this handle still holds.
  for (const auto& held : locks) {
    if (held.offset < offset + length && offset < held.offset + held.length)
      set_lock(object->fd(), held.exclusive ? F_WRLCK : F_RDLCK, held.offset, held.length, false);
  }
  return TRUE;
}
