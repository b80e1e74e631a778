#include "platform/dbghelp/dump_file.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "platform/base/beneath.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/machine.h"
#include "platform/base/path_mapper.h"
#include "platform/files/file_object.h"
#include "platform/files/files.h"
#include "platform/files/share_modes.h"
#include "platform/files/detail/private_creation.h"
#include "platform/security/machine_owner_identity.h"

namespace kvn::platform {

namespace {

bool thread_acts_as_root() { return ::setfsuid(static_cast<uid_t>(-1)) == 0; }

// Resolves the dump file `path` beneath its drive with the identity of the machine
// folder's owner (the thread's own on root's machine): the folder that holds it and its
// name there; whether an entry is at that name already.
DWORD resolve_as_owner(LPCWSTR path, drive_entry& out, bool& exists) try {
  std::optional<thread_file_identity> as_owner;
  if (machine::current().owner_uid() != 0) {
    as_owner.emplace(machine_owner_identity());
    if (!as_owner->taken()) return ERROR_ACCESS_DENIED;
  }
  mapped_path mapped;
  if (const DWORD code = path_mapper::current().map(path, mapped); code != ERROR_SUCCESS) return code;
  if (mapped.read_only || (mapped.exists && mapped.is_directory)) return ERROR_ACCESS_DENIED;
  exists = mapped.exists;
  if (const int error = resolve_beneath(mapped, false, out); error != 0)
    return error == EXDEV ? ERROR_ACCESS_DENIED : win32_error_from_errno(error, true);
  return ERROR_SUCCESS;
} catch (const machine_unusable& unusable) {
  // An account the machine folder's owner did not open the machine to writes no dump there.
  return answer_unusable(unusable);
}

DWORD handle_access(DWORD access) {
  if (access & GENERIC_READ) access |= FILE_GENERIC_READ;
  if (access & GENERIC_WRITE) access |= FILE_GENERIC_WRITE;
  if (access & GENERIC_ALL) access |= FILE_ALL_ACCESS;
  return access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// A dump file made by a thread that is not root's (a process of another account, the
// dump service writing as its caller): CreateFileW's file, its own and 0600 from its
// creation on. A file already at the name is taken only when it is the thread's own; it
// is made 0600 before it is truncated.
HANDLE create_own_dump_file(LPCWSTR path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  const bool truncates = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
  const DWORD open_as = disposition == CREATE_ALWAYS ? OPEN_ALWAYS : disposition == TRUNCATE_EXISTING ? OPEN_EXISTING
                                                                                                      : disposition;
  HANDLE file = INVALID_HANDLE_VALUE;
  {
    const detail::private_creation private_files;
    file = CreateFileW(path, access, share, nullptr, open_as, flags, nullptr);
  }
  if (file == INVALID_HANDLE_VALUE) return file;
  const DWORD opened = GetLastError();
  const auto object = handle_table::instance().get_as<file_object>(file);
  struct stat st {};
  if (!object || ::fstat(object->fd(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) ||
      ((st.st_mode & 07777) != 0600 && ::fchmod(object->fd(), 0600) != 0)) {
    CloseHandle(file);
    return fail_with(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  }
  if (truncates && opened == ERROR_ALREADY_EXISTS && ::ftruncate(object->fd(), 0) != 0) {
    const int error = errno;
    CloseHandle(file);
    return fail_with(win32_error_from_errno(error), INVALID_HANDLE_VALUE);
  }
  SetLastError(opened);
  return file;
}

}  // namespace

HANDLE create_dump_file(LPCWSTR path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  if (!thread_acts_as_root()) return create_own_dump_file(path, access, share, disposition, flags);
  if (path == nullptr) return fail_with(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  drive_entry place;
  bool exists = false;
  if (const DWORD code = resolve_as_owner(path, place, exists); code != ERROR_SUCCESS)
    return fail_with(code, INVALID_HANDLE_VALUE);
  if (exists) return fail_with(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
  // Root's again: the file is root's, made new in the folder the owner's walk found.
  const int fd = ::openat(place.folder, place.name.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    return fail_with(error == EEXIST ? ERROR_FILE_EXISTS : win32_error_from_errno(error, true), INVALID_HANDLE_VALUE);
  }
  // 0600 whatever the umask.
  if (::fchmod(fd, 0600) != 0) {
    const int error = errno;
    ::unlinkat(place.folder, place.name.c_str(), 0);
    ::close(fd);
    return fail_with(win32_error_from_errno(error, true), INVALID_HANDLE_VALUE);
  }
  const DWORD handle_rights = handle_access(access);
  share_reservation reservation;
  if (const DWORD code = reservation.acquire(fd, true, handle_rights, share); code != ERROR_SUCCESS) {
    ::unlinkat(place.folder, place.name.c_str(), 0);
    ::close(fd);
    return fail_with(code, INVALID_HANDLE_VALUE);
  }
  auto object = std::make_shared<file_object>(fd, handle_rights, flags & ~FILE_FLAG_DELETE_ON_CLOSE, false,
                                              std::move(reservation));
  HANDLE handle = handle_table::instance().insert(object);
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL discard_dump_file(HANDLE file, LPCWSTR path) {
  if (!thread_acts_as_root()) {
    CloseHandle(file);
    return DeleteFileW(path);
  }
  const auto object = handle_table::instance().get_as<file_object>(file);
  CloseHandle(file);
  if (!object || path == nullptr) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  drive_entry place;
  bool exists = false;
  if (const DWORD code = resolve_as_owner(path, place, exists); code != ERROR_SUCCESS) return fail_with(code, FALSE);
  struct stat named {};
  struct stat made {};
  if (::fstatat(place.folder, place.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstat(object->fd(), &made) != 0 || named.st_dev != made.st_dev || named.st_ino != made.st_ino)
    return fail_with(ERROR_FILE_NOT_FOUND, FALSE);
  if (::unlinkat(place.folder, place.name.c_str(), 0) != 0) return fail_with(win32_error_from_errno(errno, true), FALSE);
  return TRUE;
}

}  // namespace kvn::platform
