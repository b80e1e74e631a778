#include "platform/files/file_object.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <new>

#include "platform/base/detail/fork_guard.h"
#include "platform/base/detail/forks_seen.h"

#include "platform/files/detail/lock_census.h"
#include "platform/base/beneath.h"
#include "platform/base/path_mapper.h"
#include "platform/base/errors.h"
#include "platform/sync/event.h"
#include "platform/files/files.h"

namespace kvn::platform {

// The process's live file objects, listed so that their locks mutexes are taken around a
// fork (fork_guard.h): before the handle table's shards, which a thread that holds one
// takes (a look-up of its handle).
struct live_files {
  std::mutex lock;
  file_object* newest = nullptr;

  static live_files& instance() {
    static live_files* files = [] {
      auto* made = new live_files;  // never destroyed: files may close from static destructors
      detail::guard_across_fork(detail::fork_rank::file_locks, &take_all, &release_all, &renew_all);
      return made;
    }();
    return *files;
  }
  void add(file_object* file) {
    std::lock_guard guard(lock);
    file->older_ = newest;
    if (newest != nullptr) newest->newer_ = file;
    newest = file;
  }
  void remove(file_object* file) {
    std::lock_guard guard(lock);
    if (file->older_ != nullptr) file->older_->newer_ = file->newer_;
    if (file->newer_ != nullptr) file->newer_->older_ = file->older_;
    if (newest == file) newest = file->older_;
  }
  static void take_all() {
    live_files& files = instance();
    files.lock.lock();
    for (file_object* file = files.newest; file != nullptr; file = file->older_) file->locks_mutex_.lock();
  }
  static void release_all() {
    live_files& files = instance();
    for (file_object* file = files.newest; file != nullptr; file = file->older_) file->locks_mutex_.unlock();
    files.lock.unlock();
  }
  static void renew_all() {
    live_files& files = instance();
    for (file_object* file = files.newest; file != nullptr; file = file->older_) {
      new (&file->locks_mutex_) std::mutex();
      new (&file->locks_changed_) std::condition_variable();
    }
    new (&files.lock) std::mutex();
  }
};

namespace {

constexpr ULONG_PTR status_end_of_file = 0xC0000011;

// An overlapped transfer that ended signals the caller's event, as a completed one does on Windows.
// The low bit of hEvent only asks to skip a completion port; it is not part of the handle.
void signal_completion(OVERLAPPED* overlapped) {
  auto value = reinterpret_cast<std::uintptr_t>(overlapped->hEvent) & ~std::uintptr_t{1};
  if (value) SetEvent(reinterpret_cast<HANDLE>(value));
}

// Deletes the entry that names the open file `fd` now, resolved beneath its drive
// and only while that entry is still this file, so a link swapped into the path
// can't make the delete act outside the drive or on another file.
void delete_open_file(int fd, const std::string& host_path, bool directory) {
  path_mapper& mapper = path_mapper::current();
  mapped_path mapped;
  if (mapper.map(mapper.to_windows(host_path), mapped) != ERROR_SUCCESS || !mapped.exists || mapped.read_only) return;
  drive_entry entry;
  struct stat own {}, named {};
  if (resolve_beneath(mapped, false, entry) != 0 || ::fstat(fd, &own) != 0 ||
      ::fstatat(entry.folder, entry.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || own.st_dev != named.st_dev ||
      own.st_ino != named.st_ino)
    return;
  ::unlinkat(entry.folder, entry.name.c_str(), directory ? AT_REMOVEDIR : 0);
}

std::uint64_t overlapped_offset(const OVERLAPPED* overlapped) {
  return (static_cast<std::uint64_t>(overlapped->u.s.OffsetHigh) << 32) | overlapped->u.s.Offset;
}

}  // namespace

file_object::file_object(int fd, DWORD access, DWORD flags, bool is_directory, share_reservation share)
    : fd_(fd),
      access_(access),
      flags_(flags),
      directory_(is_directory),
      share_(std::move(share)),
      lock_bucket_(is_directory ? detail::no_lock_bucket : detail::lock_bucket_of(fd)),
      forks_at_open_(detail::forks_seen()) {
  live_files::instance().add(this);
}

file_object::~file_object() {
  live_files::instance().remove(this);
  if (delete_on_close_) {
    std::string path = host_path();
    if (!path.empty()) delete_open_file(fd_, path, directory_);
  }
  // The share bytes and ranges are let go through the description itself, so that no
  // copy of it keeps them: a child that CreateProcessW is starting holds copies of every
  // descriptor until its exec. A child forked bare while this object lived keeps them
  // through its copy of the handle, as its own handle, until it closes it or ends.
  if (!locks_kept_past_close_.load(std::memory_order_relaxed) && forks_at_open_ == detail::forks_seen()) {
    share_.let_go(fd_);
    if (!locks_.empty()) {
      struct flock all {};
      all.l_type = F_UNLCK;
      all.l_whence = SEEK_SET;
      all.l_start = 0;
      all.l_len = share_lock_base;
      fcntl(fd_, F_OFD_SETLK, &all);
    }
  }
  ::close(fd_);
  // Closing the descriptor released the locks this handle still held.
  for (std::size_t i = 0; i < locks_.size(); ++i) detail::uncount_lock(lock_bucket_);
}

DWORD file_object::file_type() const {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 && S_ISCHR(st.st_mode) ? FILE_TYPE_CHAR : FILE_TYPE_DISK;
}

std::string file_object::host_path() const {
  char buffer[PATH_MAX];
  std::string self = "/proc/self/fd/" + std::to_string(fd_);
  ssize_t n = readlink(self.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  std::string path(buffer, static_cast<std::size_t>(n));
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    if (::access(path.c_str(), F_OK) != 0) return {};
  }
  return path;
}

DWORD file_object::check_range(std::uint64_t offset, std::uint64_t length, bool for_write) const {
  if (length == 0 || offset >= static_cast<std::uint64_t>(share_lock_base)) return ERROR_SUCCESS;
  if (!detail::locks_possible(lock_bucket_)) return ERROR_SUCCESS;
  std::uint64_t end = offset + length;
  if (end > static_cast<std::uint64_t>(share_lock_base) || end < offset) end = share_lock_base;
  struct flock lock {};
  lock.l_type = for_write ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(end - offset);
  if (fcntl(fd_, F_OFD_GETLK, &lock) != 0) return ERROR_SUCCESS;
  return lock.l_type == F_UNLCK ? ERROR_SUCCESS : ERROR_LOCK_VIOLATION;
}

// Where a transfer starts: the OVERLAPPED's offset when one is given, else the
// handle's file pointer.
DWORD file_object::transfer_offset(const OVERLAPPED* overlapped, std::uint64_t& offset) const {
  if (overlapped) {
    offset = overlapped_offset(overlapped);
    return ERROR_SUCCESS;
  }
  off_t current = lseek(fd_, 0, SEEK_CUR);
  if (current < 0) return win32_error_from_errno(errno);
  offset = static_cast<std::uint64_t>(current);
  return ERROR_SUCCESS;
}

DWORD file_object::read(void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped) {
  *transferred = 0;
  if (directory_) return ERROR_INVALID_FUNCTION;
  if (!(access_ & FILE_READ_DATA)) return ERROR_ACCESS_DENIED;
  std::uint64_t offset;
  if (DWORD code = transfer_offset(overlapped, offset); code != ERROR_SUCCESS) return code;
  if (DWORD code = check_range(offset, size, false); code != ERROR_SUCCESS) return code;
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd_, static_cast<char*>(buffer) + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return win32_error_from_errno(errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  *transferred = static_cast<DWORD>(done);
  if (!overlapped || !(flags_ & FILE_FLAG_OVERLAPPED)) lseek(fd_, static_cast<off_t>(offset + done), SEEK_SET);
  if (overlapped) {
    overlapped->InternalHigh = done;
    overlapped->Internal = done == 0 && size > 0 ? status_end_of_file : STATUS_SUCCESS_VALUE;
    signal_completion(overlapped);
    if (overlapped->Internal == status_end_of_file) return ERROR_HANDLE_EOF;
  }
  return ERROR_SUCCESS;
}

DWORD file_object::write(const void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped) {
  *transferred = 0;
  if (directory_) return ERROR_INVALID_FUNCTION;
  if (!(access_ & (FILE_WRITE_DATA | FILE_APPEND_DATA))) return ERROR_ACCESS_DENIED;
  const bool at_end = !(access_ & FILE_WRITE_DATA) ||
                (overlapped && overlapped->u.s.Offset == 0xFFFFFFFF && overlapped->u.s.OffsetHigh == 0xFFFFFFFF);
  if (at_end) return write_at_end(buffer, size, transferred, overlapped);
  std::uint64_t offset;
  if (DWORD code = transfer_offset(overlapped, offset); code != ERROR_SUCCESS) return code;
  if (DWORD code = check_range(offset, size, true); code != ERROR_SUCCESS) return code;
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd_, static_cast<const char*>(buffer) + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *transferred = static_cast<DWORD>(done);
      return win32_error_from_errno(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if ((flags_ & FILE_FLAG_WRITE_THROUGH) && fdatasync(fd_) != 0) return win32_error_from_errno(errno);
  *transferred = static_cast<DWORD>(done);
  if (!overlapped || !(flags_ & FILE_FLAG_OVERLAPPED)) lseek(fd_, static_cast<off_t>(offset + done), SEEK_SET);
  if (overlapped) {
    overlapped->Internal = STATUS_SUCCESS_VALUE;
    overlapped->InternalHigh = done;
    signal_completion(overlapped);
  }
  return ERROR_SUCCESS;
}

DWORD file_object::write_at_end(const void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped) {
  if (size > 0 && detail::locks_possible(lock_bucket_)) {
    // Another handle's lock on the bytes just past the end refuses the write. The
    // range is taken relative to the end, so the check costs one call.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_END;
    lock.l_start = 0;
    lock.l_len = static_cast<off_t>(size);
    if (fcntl(fd_, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK && lock.l_start < share_lock_base)
      return ERROR_LOCK_VIOLATION;
  }
  std::size_t done = 0;
  while (done < size) {
    // Finding the end and writing there are one step, so that appends of other
    // handles, threads and processes never overwrite each other, as on Windows. The
    // position follows the appended data.
    iovec piece{const_cast<char*>(static_cast<const char*>(buffer)) + done, size - done};
    ssize_t n = pwritev2(fd_, &piece, 1, -1, RWF_APPEND);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *transferred = static_cast<DWORD>(done);
      return win32_error_from_errno(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if ((flags_ & FILE_FLAG_WRITE_THROUGH) && fdatasync(fd_) != 0) return win32_error_from_errno(errno);
  *transferred = static_cast<DWORD>(done);
  if (overlapped) {
    overlapped->Internal = STATUS_SUCCESS_VALUE;
    overlapped->InternalHigh = done;
    signal_completion(overlapped);
  }
  return ERROR_SUCCESS;
}

DWORD file_object::flush() {
  if (!(access_ & (FILE_WRITE_DATA | FILE_APPEND_DATA))) return ERROR_ACCESS_DENIED;
  if (fsync(fd_) != 0) return win32_error_from_errno(errno);
  return ERROR_SUCCESS;
}

}  // namespace kvn::platform
