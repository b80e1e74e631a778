// The kernel object behind a file or folder handle: a host descriptor, the
// handle's access, its share reservation and byte-range locks, and its
// delete-on-close state.
// Differences from Windows: overlapped transfers complete in the call (the
// OVERLAPPED fields are set and hEvent is signalled before it returns).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files/io_object.h"
#include "platform/files/share_modes.h"

namespace kvn::platform {

class file_object final : public io_object {
 public:
  // Takes ownership of `fd`. `access` is the expanded access mask of the handle.
  file_object(int fd, DWORD access, DWORD flags, bool is_directory, share_reservation share);
  ~file_object() override;

  object_kind kind() const override { return directory_ ? object_kind::directory : object_kind::file; }
  DWORD read(void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped) override;
  DWORD write(const void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped) override;
  DWORD flush() override;
  // FILE_TYPE_CHAR for a character device (the null device), else FILE_TYPE_DISK.
  DWORD file_type() const override;

  int fd() const { return fd_; }
  // The file's bucket in the machine's count of byte-range locks (platform/files/detail/lock_census.h).
  std::uint32_t lock_bucket() const { return lock_bucket_; }
  DWORD access() const { return access_; }
  DWORD flags() const { return flags_; }
  bool is_directory() const { return directory_; }

  // The host path the descriptor names now (it follows renames); empty once deleted.
  std::string host_path() const;

  // A child holds this object's description after its exec (its standard stream): the
  // object's last close then leaves the locks to the kernel, which drops them with the
  // description's last descriptor, as the child's own handle's. A mapping made from the
  // file is no such holder: the handle's locks go at its close whatever maps the file.
  void keep_locks_past_close() { locks_kept_past_close_.store(true, std::memory_order_relaxed); }

  void set_delete_on_close(bool value) { delete_on_close_ = value; }
  bool delete_on_close() const { return delete_on_close_; }

  // Byte-range locks held through this handle (LockFileEx/UnlockFileEx).
  struct range_lock {
    std::uint64_t offset;
    std::uint64_t length;
    bool exclusive;
  };
  std::mutex& locks_mutex() { return locks_mutex_; }
  std::vector<range_lock>& locks() { return locks_; }
  // Signalled (under locks_mutex) when a range is unlocked or a handle of this
  // object closes, so that a lock waiting for this handle's own range can go on.
  std::condition_variable& locks_changed() { return locks_changed_; }
  void on_handle_closed(HANDLE) override {
    end_directory_changes();
    std::lock_guard guard(locks_mutex_);
    locks_changed_.notify_all();
  }

 private:
  // Where a transfer starts: the OVERLAPPED's offset, else the file pointer.
  DWORD transfer_offset(const OVERLAPPED* overlapped, std::uint64_t& offset) const;
  // Ends a pending ReadDirectoryChangesW of this handle (directory_changes.cpp).
  void end_directory_changes();
  // Writes at the end of the file (append-only handles, or an OVERLAPPED offset of
  // all ones).
  DWORD write_at_end(const void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped);
  // ERROR_LOCK_VIOLATION when another handle's lock covers part of the range.
  DWORD check_range(std::uint64_t offset, std::uint64_t length, bool for_write) const;

  int fd_;
  DWORD access_;
  DWORD flags_;
  bool directory_;
  share_reservation share_;
  std::uint32_t lock_bucket_;
  std::atomic<bool> delete_on_close_{false};
  std::atomic<bool> locks_kept_past_close_{false};
  std::uint64_t forks_at_open_;  // detail::forks_seen() when made
  std::mutex locks_mutex_;
  std::vector<range_lock> locks_;
  std::condition_variable locks_changed_;
  // The process's live file objects (file_object.cpp): their locks mutexes are held
  // briefly, and around every fork, where the child starts them afresh with their
  // conditions (waiters of the parent's are not the child's).
  file_object* older_ = nullptr;
  file_object* newer_ = nullptr;
  friend struct live_files;
};

}  // namespace kvn::platform
