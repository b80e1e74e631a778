#include "platform/files/file_locks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/detail/lock_census.h"
#include "platform/base/errors.h"
#include "platform/files/file_object.h"
#include "platform/files/files.h"
#include "platform/base/handle_table.h"
#include "platform/files/share_modes.h"

namespace kvn::platform {

namespace {

// Host locks of one descriptor merge and convert one another, so the host state of
// a handle's region is derived from the handle's own list of ranges: bytes under
// one of its exclusive ranges hold a write lock, bytes under shared ranges only a
// read lock, other bytes none. Every change of the list and of the host locks
// happens under the object's locks mutex; waits happen without it.

using range_lock = file_object::range_lock;

// The end of a range, saturated at 2^64 - 1.
std::uint64_t end_of(std::uint64_t offset, std::uint64_t length) {
  const std::uint64_t end = offset + length;
  return end < offset ? std::numeric_limits<std::uint64_t>::max() : end;
}

bool overlaps(std::uint64_t offset, std::uint64_t length, const range_lock& held) {
  if (length == 0 || held.length == 0) return false;
  return offset < end_of(held.offset, held.length) && held.offset < end_of(offset, length);
}

// Sets one host lock on [start, end) of Windows offsets, clipped below the
// share-mode region; 0 or the errno.
int set_host(int fd, int command, short type, std::uint64_t start, std::uint64_t end) {
  const auto limit = static_cast<std::uint64_t>(share_lock_base);
  end = std::min(end, limit);
  if (start >= end) return 0;
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(start);
  lock.l_len = static_cast<off_t>(end - start);
  while (fcntl(fd, command, &lock) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The host lock type that the handle's list asks for on the bytes of [start, end)
// (a piece that no range boundary splits).
short wanted_type(const std::vector<range_lock>& locks, std::uint64_t start, std::uint64_t end) {
  short type = F_UNLCK;
  for (const range_lock& held : locks) {
    if (!overlaps(start, end - start, held)) continue;
    if (held.exclusive) return F_WRLCK;
    type = F_RDLCK;
  }
  return type;
}

// The boundaries of the handle's ranges inside [start, end), with both ends.
std::vector<std::uint64_t> pieces(const std::vector<range_lock>& locks, std::uint64_t start, std::uint64_t end) {
  std::vector<std::uint64_t> points{start, end};
  for (const range_lock& held : locks) {
    if (held.length == 0) continue;
    for (std::uint64_t p : {held.offset, end_of(held.offset, held.length)})
      if (p > start && p < end) points.push_back(p);
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

// Makes the host locks of [offset, offset + length) what the list says. Only ever
// releases or downgrades host locks, so it never waits and never fails.
void sync_host(int fd, const std::vector<range_lock>& locks, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return;
  const auto points = pieces(locks, offset, end_of(offset, length));
  for (std::size_t i = 0; i + 1 < points.size(); ++i)
    set_host(fd, F_OFD_SETLK, wanted_type(locks, points[i], points[i + 1]), points[i], points[i + 1]);
}

// One attempt to take the host locks of a new range without waiting. A shared
// range takes read locks on the bytes that none of the handle's exclusive ranges
// covers (those stay write-locked); an exclusive range, which overlaps none of the
// handle's ranges, takes a write lock. On a conflict nothing changed, `blocked`
// holds the bytes that conflicted and the errno is returned.
int try_host(int fd, const std::vector<range_lock>& locks, const range_lock& wanted, std::uint64_t& blocked_start,
             std::uint64_t& blocked_end) {
  const std::uint64_t end = end_of(wanted.offset, wanted.length);
  if (wanted.length == 0) return 0;
  if (wanted.exclusive) {
    blocked_start = wanted.offset;
    blocked_end = end;
    return set_host(fd, F_OFD_SETLK, F_WRLCK, wanted.offset, end);
  }
  const auto points = pieces(locks, wanted.offset, end);
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    if (wanted_type(locks, points[i], points[i + 1]) == F_WRLCK) continue;
    if (int e = set_host(fd, F_OFD_SETLK, F_RDLCK, points[i], points[i + 1]); e != 0) {
      sync_host(fd, locks, wanted.offset, wanted.length);  // undo the pieces taken so far
      blocked_start = points[i];
      blocked_end = points[i + 1];
      return e;
    }
  }
  return 0;
}

// Waits until another description's lock no longer conflicts with `type` on
// [start, end): takes the lock on a description of its own and drops it again, so
// the handle's own locks are never touched while the locks mutex is not held.
// The lock is tried again after growing pauses (1 ms up to 10 ms) rather than
// waited for in the kernel, so that a close of the handle ends the wait:
// `still_open` tells, and ECANCELED is returned once it says no.
int wait_until_free(int fd, short type, std::uint64_t start, std::uint64_t end,
                    const std::function<bool()>& still_open) {
  const int mode = fcntl(fd, F_GETFL);
  if (mode < 0) return errno;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int probe = ::open(self.c_str(), (mode & O_ACCMODE) | O_CLOEXEC);
  if (probe < 0) {
    // The file can't be opened again (its permissions changed since): look again
    // after a moment instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 0;
  }
  int e = 0;
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(10))) {
    e = set_host(probe, F_OFD_SETLK, type, start, end);
    if (e != EAGAIN && e != EACCES) break;
    if (!still_open()) {
      e = ECANCELED;
      break;
    }
    std::this_thread::sleep_for(pause);
  }
  // Let go of before the close: a child forked meanwhile would hold it through its copy of
  // the description.
  if (e == 0) set_host(probe, F_OFD_SETLK, F_UNLCK, start, end);
  ::close(probe);
  return e;
}

DWORD error_of(int e) {
  if (e == EAGAIN || e == EACCES) return ERROR_LOCK_VIOLATION;
  if (e == EBADF) return ERROR_ACCESS_DENIED;
  return win32_error_from_errno(e);
}

std::uint64_t offset_of(const OVERLAPPED* overlapped) {
  return (static_cast<std::uint64_t>(overlapped->u.s.OffsetHigh) << 32) | overlapped->u.s.Offset;
}

// Takes a range for the handle: ERROR_SUCCESS once it is in the list and its host
// locks are held.
DWORD lock_range(HANDLE handle, file_object& object, const range_lock& wanted, bool wait) {
  std::unique_lock guard(object.locks_mutex());
  auto& locks = object.locks();
  for (;;) {
    // An exclusive range never overlaps another range of the same handle, shared or
    // exclusive: it waits for the handle's own range to go, as for any other owner's.
    if (wanted.exclusive) {
      auto own = [&] {
        return std::any_of(locks.begin(), locks.end(),
                           [&](const range_lock& held) { return overlaps(wanted.offset, wanted.length, held); });
      };
      while (own()) {
        if (!wait) return ERROR_LOCK_VIOLATION;
        // A close of the handle the call came through ends the wait.
        if (handle_table::instance().get(handle).get() != &object) return ERROR_OPERATION_ABORTED;
        object.locks_changed().wait(guard);
      }
    }
    std::uint64_t blocked_start = 0, blocked_end = 0;
    const int e = try_host(object.fd(), locks, wanted, blocked_start, blocked_end);
    if (e == 0) {
      locks.push_back(wanted);
      return ERROR_SUCCESS;
    }
    if (!wait || (e != EAGAIN && e != EACCES)) return error_of(e);
    guard.unlock();
    const int waited = wait_until_free(object.fd(), wanted.exclusive ? F_WRLCK : F_RDLCK, blocked_start, blocked_end,
                                       [&] { return handle_table::instance().get(handle).get() == &object; });
    guard.lock();
    if (waited == ECANCELED) return ERROR_OPERATION_ABORTED;
    if (waited != 0 && waited != EINTR) return error_of(waited);
  }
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
  const range_lock wanted{offset_of(overlapped), (static_cast<std::uint64_t>(bytes_high) << 32) | bytes_low,
                          (flags & LOCKFILE_EXCLUSIVE_LOCK) != 0};
  // Counted before it exists, so that no transfer skips the check while it is held.
  if (const DWORD refused = detail::count_lock(object->lock_bucket()); refused != ERROR_SUCCESS)
    return fail_with(refused, FALSE);
  const DWORD code = lock_range(file, *object, wanted, !(flags & LOCKFILE_FAIL_IMMEDIATELY));
  if (code != ERROR_SUCCESS) {
    detail::uncount_lock(object->lock_bucket());
    return fail_with(code, FALSE);
  }
  overlapped->Internal = STATUS_SUCCESS_VALUE;
  overlapped->InternalHigh = 0;
  return TRUE;
}

BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD bytes_low, DWORD bytes_high, LPOVERLAPPED overlapped) {
  auto object = handle_table::instance().get_as<file_object>(file);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (reserved != 0 || !overlapped) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  const std::uint64_t offset = offset_of(overlapped);
  const std::uint64_t length = (static_cast<std::uint64_t>(bytes_high) << 32) | bytes_low;
  {
    std::lock_guard guard(object->locks_mutex());
    auto& locks = object->locks();
    // Of a shared and an exclusive lock on the same range, the exclusive one goes first.
    auto match = [&](bool exclusive) {
      return std::find_if(locks.begin(), locks.end(), [&](const range_lock& held) {
        return held.offset == offset && held.length == length && held.exclusive == exclusive;
      });
    };
    auto it = match(true);
    if (it == locks.end()) it = match(false);
    if (it == locks.end()) return fail_with(ERROR_NOT_LOCKED, FALSE);
    locks.erase(it);
    sync_host(object->fd(), locks, offset, length);
    object->locks_changed().notify_all();
  }
  detail::uncount_lock(object->lock_bucket());
  return TRUE;
}
