// Share modes between the layer's file handles in every process of the machine.
// Each handle with data access holds shared open-file-description locks on
// bytes far beyond any real data: one byte per access it has (read, write,
// delete) and one per access it refuses to share. An open tests the bytes that
// conflict with it under a machine-wide gate, then takes its own; the handle's last
// close lets go of them (file_object.cpp), and the kernel drops them when its process dies.
// A writable file mapping holds one more byte while it or a view of it lives
// (section_hold), which refuses an open that doesn't share write.
// Differences from Windows: handles that carry only attribute access take no part.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/win_types.h"

namespace kvn::platform {

// First byte of the region used for share modes; byte-range locks of callers
// are clipped below it.
constexpr std::int64_t share_lock_base = 0x7FFFFFFF00000000LL;

class share_reservation {
 public:
  share_reservation() = default;
  share_reservation(share_reservation&& other) noexcept;
  share_reservation& operator=(share_reservation&& other) noexcept;
  ~share_reservation();

  // Reserves `access` (FILE_READ_DATA/FILE_EXECUTE, FILE_WRITE_DATA/FILE_APPEND_DATA,
  // DELETE) and the refusal of what `share` leaves out, for the open file `fd`.
  // `fd_readable` tells whether fd was opened for reading; otherwise a reading
  // descriptor of the same file is kept for the locks. Returns ERROR_SUCCESS or
  // ERROR_SHARING_VIOLATION, also when the machine's share gate or one of the file's
  // share bytes is held by another process beyond the gate wait (a few seconds,
  // detail/gate_file.h); ERROR_ACCESS_DENIED when the gate file is a link or not a
  // regular file. `rights_host` is the host path whose rights (owners_rights.h) `fd` was
  // opened with, empty for the process's own: the reading descriptor is reopened with the
  // same identity, so a file that identity can't read carries no lock (as any unreadable
  // file carries none).
  DWORD acquire(int fd, bool fd_readable, DWORD access, DWORD share, const std::string& rights_host = {});

  // Lets go of the bytes this reservation took, through the descriptor that holds them
  // (`fd`, the one it was acquired for, or its own reading one): unlocked, they are free
  // for every copy of the description, such as a child's that has not reached its exec.
  void let_go(int fd);

 private:
  int own_fd_ = -1;
  bool held_ = false;  // some share byte may be locked
};

// What a writable mapping of a file keeps of it once the file's handles are closed: an
// open that doesn't share write answers ERROR_SHARING_VIOLATION while the mapping or a
// view of it lives, as beside a writable section on Windows; nothing else (the handle's
// share access and ranges went at its close). The byte is held through a description of
// its own, so that each mapping holds and lets go on its own, and is unlocked when the
// mapping goes, so that no copy of the description (a starting child's) keeps it.
class section_hold {
 public:
  section_hold() = default;
  section_hold(const section_hold&) = delete;
  section_hold& operator=(const section_hold&) = delete;
  ~section_hold();

  // Takes the hold on the file open as `fd` (a mapping's descriptor, open for reading);
  // a file that can't be opened again for reading keeps no hold (false).
  bool take(int fd);
  // Unlocks the byte; a child forked bare since the hold was taken keeps it, as its
  // mapping's, through its copy (`keep_for_fork`), which closing lets go of.
  void let_go(bool keep_for_fork);

 private:
  int fd_ = -1;
};

// Whether an open handle anywhere in the machine refuses to share delete access
// to the file at `host_path` (a deletion or rename must then fail): returns
// ERROR_SUCCESS, or ERROR_SHARING_VIOLATION (also when the share gate is held beyond
// the gate wait) or ERROR_ACCESS_DENIED (a refused gate file) when it must fail.
DWORD check_delete_shared(const std::string& host_path);

}  // namespace kvn::platform
