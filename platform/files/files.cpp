// CreateFileW and the functions on file handles.
#include "platform/files/files.h"
#include "platform/files/reparse_points.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/files/detail/file_metadata.h"
#include "platform/files/detail/file_rename.h"
#include "platform/files/detail/name_lock.h"
#include "platform/files/detail/creation_mode.h"
#include "platform/files/detail/private_creation.h"
#include "platform/base/detail/wide_buffer.h"
#include "platform/files/device_namespace.h"
#include "platform/files/disk_devices.h"
#include "platform/base/errors.h"
#include "platform/files/file_object.h"
#include "platform/base/handle_table.h"
#include "platform/base/beneath.h"
#include "platform/base/no_magic_links.h"
#include "platform/base/owners_rights.h"
#include "platform/base/case_fold.h"
#include "platform/base/machine.h"
#include "platform/base/path_mapper.h"
#include "platform/system/system_time.h"

namespace kvn::platform {

namespace {

// Turns the generic rights into the file rights they stand for and strips the generic bits, so
// later tests such as `access & modifying_rights` need to look at specific bits only.
// MAXIMUM_ALLOWED widens to FILE_ALL_ACCESS just as GENERIC_ALL does; create_file still has the
// unexpanded value at hand to tell the two apart.
DWORD expand_access(DWORD access) {
  if (access & GENERIC_READ) access |= FILE_GENERIC_READ;
  if (access & GENERIC_WRITE) access |= FILE_GENERIC_WRITE;
  if (access & GENERIC_EXECUTE) access |= FILE_GENERIC_EXECUTE;
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= FILE_ALL_ACCESS;
  return access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
}

// The mask create_file checks its flags against: a bit outside it fails the open with
// ERROR_NOT_SUPPORTED instead of being ignored.
constexpr DWORD supported_flags = FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING |
                                  FILE_FLAG_RANDOM_ACCESS | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_DELETE_ON_CLOSE |
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT |
                                  FILE_FLAG_OPEN_NO_RECALL | 0x000F0000 /* security quality-of-service bits */ |
                                  0xFFFF /* attributes */;

// A device path in its "\\.\" spelling, or empty when `name` is not one.
std::wstring device_spelling(std::wstring_view name) {
  // The prefix takes four characters, so the tests of p[0] to p[3] below stay inside the string.
  if (name.size() < 4) return {};
  std::wstring p(name);
  // Slashes count as backslashes, so "//./NUL" is recognised as "\\.\NUL".
  for (auto& c : p)
    if (c == L'/') c = L'\\';
  // "\\?\C:\dir\file" passes this test too and comes back as "\\.\C:\dir\file". A non-empty answer
  // therefore doesn't prove that a device is meant; create_file goes on to the path mapper when no
  // device matches.
  if (p[0] != L'\\' || p[1] != L'\\' || (p[2] != L'.' && p[2] != L'?') || p[3] != L'\\') return {};
  p[2] = L'.';
  return p;
}

// Rights that change a file, its attributes or its times: never granted outside the machine.
constexpr DWORD modifying_rights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | DELETE | WRITE_DAC | WRITE_OWNER;

// The shared pointer keeps the object alive while the caller works with its descriptor, even if
// the handle is closed on another thread meanwhile. Callers answer an empty result with
// ERROR_INVALID_HANDLE, except GetFileInformationByHandle, which first tries the handle as a link.
std::shared_ptr<file_object> file_from(HANDLE handle) { return handle_table::instance().get_as<file_object>(handle); }

// Opens a folder that is already there. create_file comes here either straight after mapping the
// name or from inside its creation loop, when the second look under the name lock finds a folder.
// The share mode isn't passed on: the object gets an empty reservation.
HANDLE open_directory(const mapped_path& mapped, DWORD access, DWORD disposition, DWORD flags) {
  // As on Windows, a folder opens only for a caller that asks for backup semantics.
  if (!(flags & FILE_FLAG_BACKUP_SEMANTICS)) return fail_with(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  if (disposition == CREATE_NEW) return fail_with(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
  if (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)
    return fail_with(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  // create_file has tested the rights against its first mapping only. The mapping may be a newer
  // one when the call comes from the creation loop, so read_only is tested here as well.
  if ((flags & FILE_FLAG_DELETE_ON_CLOSE) && mapped.read_only)
    return fail_with(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  bool outside = false;
  // O_DIRECTORY makes the open fail if something other than a folder has taken the name since it
  // was mapped.
  int fd = open_beneath(mapped, O_RDONLY | O_DIRECTORY, 0, &outside);
  if (fd < 0) return fail_with(win32_error_from_errno(errno, true), INVALID_HANDLE_VALUE);
  if (outside && (access & modifying_rights)) {
    // A link that leads out of the drive took the folder's place meanwhile.
    ::close(fd);
    return fail_with(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  }
  auto object = std::make_shared<file_object>(fd, access, flags, true, share_reservation{});
  object->set_delete_on_close(flags & FILE_FLAG_DELETE_ON_CLOSE);
  HANDLE handle = handle_table::instance().insert(object);
  // OPEN_ALWAYS succeeds with ERROR_ALREADY_EXISTS, which is how a Windows caller learns that
  // nothing was created.
  SetLastError(disposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

// Opens an existing file with the widest mode the host allows, so that the
// handle can carry shared and exclusive range locks; the handle's access is
// enforced by file_object. Opens resolve beneath the drive; `outside` tells that
// the file was reached out of it (read-only).
int open_existing(const mapped_path& mapped, bool read_only, bool wants_read, bool wants_write, bool& readable,
                  bool& outside) {
  if (!read_only) {
    int fd = open_beneath(mapped, O_RDWR, 0, &outside);
    if (fd >= 0) {
      readable = true;
      return fd;
    }
    // Only refusals that a narrower mode may avoid go on to the second try: missing permission, a
    // program being executed (ETXTBSY) or a read-only file system. With other errors errno is left
    // for the caller, which treats ENOENT as a reason to look at the name again.
    if (errno != EACCES && errno != ETXTBSY && errno != EROFS && errno != EPERM) return -1;
  }
  // The second try asks for no more than the caller needs. An open for attributes alone wants
  // neither reading nor writing and uses O_RDONLY here.
  int mode = wants_write ? (wants_read ? O_RDWR : O_WRONLY) : O_RDONLY;
  int fd = open_beneath(mapped, mode, 0, &outside);
  if (fd >= 0) {
    // A write-only descriptor can't carry a shared range lock, so the caller hands `readable` on
    // to the share reservation.
    readable = mode != O_WRONLY;
    return fd;
  }
  // An open for attributes alone can still succeed on a file whose contents this account may not
  // read: O_PATH needs no permission on the file itself and gives a descriptor that fstat accepts
  // but read and write refuse.
  if (!wants_read && !wants_write && (errno == EACCES || errno == EPERM)) {
    readable = false;
    return open_beneath(mapped, O_PATH, 0, &outside);
  }
  return -1;
}

// The null device: opens succeed, writes are discarded, reads give end of file.
HANDLE open_null_device(DWORD access, DWORD flags) {
  // Opened for both directions whatever was asked; the requested access is kept in the object.
  // Delete-on-close is taken out of the flags so that the handle carries no request to remove the
  // host's null device.
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail_with(win32_error_from_errno(errno), INVALID_HANDLE_VALUE);
  auto object = std::make_shared<file_object>(fd, access, flags & ~FILE_FLAG_DELETE_ON_CLOSE, false,
                                              share_reservation{});
  HANDLE handle = handle_table::instance().insert(object);
  SetLastError(ERROR_SUCCESS);
  return handle;
}

}  // namespace

}  // namespace kvn::platform

using namespace kvn::platform;

namespace {

// Tries the name as a device first, then maps it to a host path and opens a link, a folder or a
// file. For a file the order matters: find or create it, reserve the sharing, and only then
// truncate, so that a sharing conflict leaves the old contents alone. The last error is set on
// success too.
HANDLE create_file(LPCWSTR file_name, DWORD desired_access, DWORD share_mode, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE template_file) {
  if (!file_name) return fail_with(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  if (template_file) return fail_with(ERROR_NOT_SUPPORTED, INVALID_HANDLE_VALUE);
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING)
    return fail_with(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  if (flags & ~supported_flags) return fail_with(ERROR_NOT_SUPPORTED, INVALID_HANDLE_VALUE);
  if (share_mode & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE))
    return fail_with(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);

  path_mapper& mapper = path_mapper::current();
  // The name is resolved to a full path only when it isn't spelled as a device. An error from
  // full_path is passed over here, because mapper.map below gets the same name and reports its
  // own.
  std::wstring device = device_spelling(file_name);
  if (std::wstring full; device.empty() && mapper.full_path(file_name, full) == ERROR_SUCCESS &&
                         full.rfind(L"\\\\.\\", 0) == 0)
    device = full;  // a reserved device name in some folder
  if (!device.empty()) try {
    // Has to come before find_device_namespace, so that the lookup can see what is registered
    // here.
    detail::register_disk_devices();
    if (equal_folded(device, L"\\\\.\\NUL")) return open_null_device(expand_access(desired_access), flags);
    // Exactly "\\.\C:" has six characters, with the letter at index 4 and the colon at index 5.
    // "\\.\C:\" has seven and doesn't count as the volume here.
    if (device.size() == 6 && device[5] == L':' &&
        ((device[4] >= L'A' && device[4] <= L'Z') || (device[4] >= L'a' && device[4] <= L'z')))
      return detail::open_drive_volume(device[4], device_open_request{desired_access, share_mode, security,
                                                                      disposition, flags});
    // The opener receives the access as the caller wrote it, unexpanded. Without a match the name
    // goes on to the path mapper like an ordinary path.
    if (auto match = find_device_namespace(device))
      return match->opener(match->name, device_open_request{desired_access, share_mode, security, disposition, flags});
  } catch (const machine_unusable& unusable) {
    // A device of the machine (its volumes, disks, pipes) for an account the machine refuses.
    return fail_with(answer_unusable(unusable), INVALID_HANDLE_VALUE);
  }

  mapped_path mapped;
  if (DWORD code = mapper.map(file_name, mapped); code != ERROR_SUCCESS) return fail_with(code, INVALID_HANDLE_VALUE);

  DWORD access = expand_access(desired_access);
  // Counted before the read-only test, so delete-on-close needs the same right as an explicit
  // deletion.
  if (flags & FILE_FLAG_DELETE_ON_CLOSE) access |= DELETE;
  // Nothing outside the machine is ever changed, its attributes and times included.
  if (mapped.read_only && (access & modifying_rights)) {
    // MAXIMUM_ALLOWED asks for whatever can be had: it was expanded to full access and now merely
    // loses the modifying rights. A plain GENERIC_WRITE is refused instead, and delete-on-close is
    // refused even together with MAXIMUM_ALLOWED.
    if (!(desired_access & MAXIMUM_ALLOWED) || (flags & FILE_FLAG_DELETE_ON_CLOSE))
      return fail_with(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    access &= ~modifying_rights;
  }
  // Executing counts as reading, since the host's open has no mode of its own for it. Both values
  // stay false for an open that wants only attributes or DELETE, which lets open_existing fall
  // back to O_PATH.
  const bool wants_read = access & (FILE_READ_DATA | FILE_EXECUTE);
  const bool wants_write = access & (FILE_WRITE_DATA | FILE_APPEND_DATA);

  // A null answer means that the ordinary open goes on; INVALID_HANDLE_VALUE isn't null, so a
  // failure is returned to the caller from here.
  if ((flags & FILE_FLAG_OPEN_REPARSE_POINT) && !(flags & FILE_FLAG_DELETE_ON_CLOSE) && mapped.exists)
    if (HANDLE link = detail::open_reparse_point(mapped)) return link;
  if (mapped.exists && mapped.is_directory) return open_directory(mapped, access, disposition, flags);
  // A trailing backslash names a folder, and folders have been dealt with above. The length test
  // leaves out a bare root such as "C:\", which has three characters.
  if (mapped.windows.size() > 3 && mapped.windows.back() == L'\\')
    return fail_with(mapped.exists ? ERROR_INVALID_NAME : ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);

  int fd = -1;
  bool created = false;
  bool readable = false;
  // Other processes can create or remove the name between the look and the open. A pass that finds
  // its assumption outdated corrects mapped.exists and goes round again: EEXIST leads to the
  // opening half, ENOENT to the creating half. Eight passes bound the contest.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    if (!mapped.exists) {
      if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)
        return fail_with(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
      if (mapped.read_only) return fail_with(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
      // Held until this pass leaves the block, so the second look and the creation happen under
      // one lock. A `continue` releases it before the next pass.
      detail::name_lock names;
      if (DWORD code = names.error(); code != ERROR_SUCCESS) return fail_with(code, INVALID_HANDLE_VALUE);
      // Look again under the lock: another process may have created a spelling meanwhile.
      if (DWORD code = mapper.map(file_name, mapped); code != ERROR_SUCCESS)
        return fail_with(code, INVALID_HANDLE_VALUE);
      if (mapped.exists) {
        if (mapped.is_directory) return open_directory(mapped, access, disposition, flags);
        continue;
      }
      const mode_t mode = detail::drive_creation_mode(false, flags & FILE_ATTRIBUTE_READONLY);
      // O_EXCL turns a name that appeared in spite of the lock into EEXIST instead of opening a
      // stranger's file as a new one. O_RDWR works even with mode 0444, because the mode of a new
      // file doesn't bind the descriptor that creates it.
      fd = open_beneath(mapped, O_CREAT | O_EXCL | O_RDWR, mode);
      if (fd < 0) {
        if (errno == EEXIST) {
          mapped.exists = true;
          continue;
        }
        return fail_with(win32_error_from_errno(errno, true), INVALID_HANDLE_VALUE);
      }
      created = true;
      readable = true;
      // NORMAL says nothing and READONLY already lies in the mode, so neither is a reason to store
      // attributes, and nor is ARCHIVE alone. HIDDEN with READONLY (0x2 and 0x1) leaves 0x2 here
      // and stores 0x23, ARCHIVE (0x20) included.
      DWORD attributes = flags & 0xFFFF & ~(FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_READONLY);
      if (attributes & ~FILE_ATTRIBUTE_ARCHIVE)
        detail::store_attributes("/proc/self/fd/" + std::to_string(fd),
                                 attributes | FILE_ATTRIBUTE_ARCHIVE | (flags & FILE_ATTRIBUTE_READONLY));
      break;
    }
    if (disposition == CREATE_NEW) return fail_with(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
    struct stat st {};
    // The rights object lives to the end of the whole if/else, so the stat in the second branch
    // runs while it is in force.
    if (const owners_rights rights(rights_path(mapped)); rights.refused()) {
      return fail_with(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    } else if (stat_reached(mapped.reach, st, true) != 0) {
      mapped.exists = false;  // removed meanwhile
      continue;
    }
    // CREATE_ALWAYS and TRUNCATE_EXISTING empty the file, so they count as changes even when the
    // requested access is only for reading.
    bool modifies = wants_write || disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING ||
                    (flags & FILE_FLAG_DELETE_ON_CLOSE);
    if (modifies && (mapped.read_only || detail::is_read_only(st)))
      return fail_with(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    // TRUNCATE_EXISTING demands the right to write data; CREATE_ALWAYS gets by without it.
    if (disposition == TRUNCATE_EXISTING && !(access & FILE_WRITE_DATA))
      return fail_with(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    bool outside = false;
    fd = open_existing(mapped, mapped.read_only || detail::is_read_only(st), wants_read, wants_write, readable,
                       outside);
    if (fd >= 0 && outside && !mapped.read_only && (access & modifying_rights)) {
      // A link that leads out of the drive took the file's place meanwhile.
      ::close(fd);
      return fail_with(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    }
    // ENOENT here means that the name vanished after the stat. The next pass then creates the file
    // or fails with ERROR_FILE_NOT_FOUND, as the disposition says.
    if (fd < 0) {
      if (errno == ENOENT) {
        mapped.exists = false;
        continue;
      }
      return fail_with(win32_error_from_errno(errno), INVALID_HANDLE_VALUE);
    }
  }
  if (fd < 0) return fail_with(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);  // the name kept changing under us

  share_reservation share;
  // On a conflict, a file created by this very call is removed again, so that a failed open leaves
  // no empty file behind. A file that was there before is only closed.
  if (DWORD code = share.acquire(fd, readable, access, share_mode, rights_path(mapped)); code != ERROR_SUCCESS) {
    if (created) unlink_beneath(mapped, false);
    ::close(fd);
    return fail_with(code, INVALID_HANDLE_VALUE);
  }
  // A file just created is empty already and skips this.
  if (!created && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)) {
    if (ftruncate(fd, 0) != 0) {
      // Saved first, because close may change errno.
      int e = errno;
      ::close(fd);
      return fail_with(win32_error_from_errno(e), INVALID_HANDLE_VALUE);
    }
  }
  // The reservation moves into the object together with the descriptor; from here on there is no
  // close on the way out.
  auto object = std::make_shared<file_object>(fd, access, flags, false, std::move(share));
  object->set_delete_on_close(flags & FILE_FLAG_DELETE_ON_CLOSE);
  HANDLE handle = handle_table::instance().insert(object);
  SetLastError(!created && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                        : ERROR_SUCCESS);
  return handle;
}

}  // namespace

// Every kind of handle it opens (a file, a folder, a device, a pipe's client end) takes
// the inheritance its attributes ask for.
HANDLE CreateFileW(LPCWSTR file_name, DWORD desired_access, DWORD share_mode, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE template_file) {
  return inheritable_as_asked(
      create_file(file_name, desired_access, share_mode, security, disposition, flags, template_file), security);
}

// Works out the target in full before moving, so a refused request leaves the position as it was.
// With a size of 100, FILE_END and -10 give 90, while -101 gives ERROR_NEGATIVE_SEEK. A target
// past the end is allowed and doesn't enlarge the file by itself.
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER new_position, DWORD move_method) {
  auto object = file_from(file);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  std::int64_t base;
  switch (move_method) {
    case FILE_BEGIN: base = 0; break;
    // A failed lseek yields -1, which the test of `base` after the switch turns into an error
    // while errno still holds the reason.
    case FILE_CURRENT: base = lseek(object->fd(), 0, SEEK_CUR); break;
    case FILE_END: {
      struct stat st {};
      if (fstat(object->fd(), &st) != 0) return fail_with(win32_error_from_errno(errno), FALSE);
      base = st.st_size;
      break;
    }
    default: return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  }
  if (base < 0) return fail_with(win32_error_from_errno(errno), FALSE);
  std::int64_t target;
  // Checked because signed overflow is undefined in C++; a sum beyond 64 bits is refused as a bad
  // parameter.
  if (__builtin_add_overflow(base, distance.QuadPart, &target)) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if (target < 0) return fail_with(ERROR_NEGATIVE_SEEK, FALSE);
  if (lseek(object->fd(), target, SEEK_SET) < 0) return fail_with(win32_error_from_errno(errno), FALSE);
  if (new_position) new_position->QuadPart = target;
  return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distance_high, DWORD move_method) {
  LARGE_INTEGER move;
  // With a high part the two halves form one 64-bit number, and the low one must pass through
  // DWORD or its sign would spill into the high half. High -1 and low -10 (0xFFFFFFF6) give
  // 0xFFFFFFFFFFFFFFF6, which is -10. Without a high part the distance is a signed 32-bit number.
  move.QuadPart = distance_high ? static_cast<LONGLONG>((static_cast<std::uint64_t>(static_cast<DWORD>(*distance_high)) << 32) |
                                                        static_cast<DWORD>(distance))
                                : distance;
  LARGE_INTEGER position;
  if (!SetFilePointerEx(file, move, &position, move_method)) return INVALID_SET_FILE_POINTER;
  if (distance_high) {
    *distance_high = position.u.HighPart;
  } else if (position.QuadPart > 0xFFFFFFFFLL) {
    return fail_with(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
  }
  // A low part of 0xFFFFFFFF is a valid position and equals INVALID_SET_FILE_POINTER. The caller
  // can tell them apart only by the last error, so success has to clear it.
  SetLastError(ERROR_SUCCESS);
  return position.u.LowPart;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  auto object = file_from(file);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (!size) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  struct stat st {};
  if (fstat(object->fd(), &st) != 0) return fail_with(win32_error_from_errno(errno), FALSE);
  // A folder has a size of its own on the host; it is reported as 0.
  size->QuadPart = S_ISDIR(st.st_mode) ? 0 : st.st_size;
  return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD size_high) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return INVALID_FILE_SIZE;
  if (size_high) *size_high = static_cast<DWORD>(size.u.HighPart);
  // As in SetFilePointer, a low part equal to INVALID_FILE_SIZE is told from a failure by the
  // cleared last error.
  SetLastError(ERROR_SUCCESS);
  return size.u.LowPart;
}

// Makes the current position the end of the file, so callers move the pointer first. Moving to
// 4096 and calling this gives 4096 bytes: a longer file is cut, a shorter one grows with zeros.
BOOL SetEndOfFile(HANDLE file) {
  auto object = file_from(file);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  // The handle's own access has to be asked, since open_existing may have opened the descriptor
  // for writing although the caller wanted only to read.
  if (!(object->access() & FILE_WRITE_DATA) || object->is_directory()) return fail_with(ERROR_ACCESS_DENIED, FALSE);
  off_t position = lseek(object->fd(), 0, SEEK_CUR);
  if (position < 0 || ftruncate(object->fd(), position) != 0) return fail_with(win32_error_from_errno(errno), FALSE);
  return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
  auto object = file_from(file);
  detail::file_metadata meta;
  if (!object) {
    // A handle to a link itself answers with the link's own information.
    if (int e = detail::reparse_point_metadata(file, meta); e != 0)
      return fail_with(e == EBADF ? ERROR_INVALID_HANDLE : win32_error_from_errno(e), FALSE);
  }
  // Tested after the handle, so a bad handle is reported as such even when the pointer is null
  // too.
  if (!information) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if (object) {
    if (int e = detail::read_metadata(object->fd(), meta); e != 0) return fail_with(win32_error_from_errno(e), FALSE);
  }
  information->dwFileAttributes = meta.attributes;
  information->ftCreationTime = make_filetime(meta.creation);
  information->ftLastAccessTime = make_filetime(meta.last_access);
  information->ftLastWriteTime = make_filetime(meta.last_write);
  information->dwVolumeSerialNumber = meta.volume;
  // 64-bit values are split into two DWORDs: a size of 0x100000005 gives high 1 and low 5. The
  // file index below is split the same way.
  information->nFileSizeHigh = static_cast<DWORD>(meta.size >> 32);
  information->nFileSizeLow = static_cast<DWORD>(meta.size);
  information->nNumberOfLinks = static_cast<DWORD>(meta.links);
  information->nFileIndexHigh = static_cast<DWORD>(meta.index >> 32);
  information->nFileIndexLow = static_cast<DWORD>(meta.index);
  return TRUE;
}

// Reads the metadata once and fills only the times whose pointers aren't null.
BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME last_access, LPFILETIME last_write) {
  auto object = file_from(file);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  detail::file_metadata meta;
  if (int e = detail::read_metadata(object->fd(), meta); e != 0) return fail_with(win32_error_from_errno(e), FALSE);
  if (creation) *creation = make_filetime(meta.creation);
  if (last_access) *last_access = make_filetime(meta.last_access);
  if (last_write) *last_write = make_filetime(meta.last_write);
  return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* last_access, const FILETIME* last_write) {
  auto object = file_from(file);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (!(object->access() & FILE_WRITE_ATTRIBUTES)) return fail_with(ERROR_ACCESS_DENIED, FALSE);
  // A null pointer, zero, or all ones leaves a time unchanged.
  auto given = [](const FILETIME* t) {
    return t && filetime_value(*t) != 0 && filetime_value(*t) != 0xFFFFFFFFFFFFFFFFULL;
  };
  // This path leads to the open file itself, so the times land on the right file even after a
  // rename. utimensat gets no AT_SYMLINK_NOFOLLOW, because it must follow the link in /proc.
  std::string self = "/proc/self/fd/" + std::to_string(object->fd());
  struct timespec times[2];
  // utimensat expects the access time first and the modification time second.
  const FILETIME* sources[2] = {last_access, last_write};
  for (int i = 0; i < 2; ++i) {
    if (given(sources[i])) {
      std::int64_t seconds, nanoseconds;
      unix_from_filetime(filetime_value(*sources[i]), seconds, nanoseconds);
      times[i].tv_sec = seconds;
      times[i].tv_nsec = nanoseconds;
    } else {
      times[i].tv_sec = 0;
      // UTIME_OMIT keeps this time as it is, and tv_sec is ignored with it.
      times[i].tv_nsec = UTIME_OMIT;
    }
  }
  if ((given(last_access) || given(last_write)) && utimensat(AT_FDCWD, self.c_str(), times, 0) != 0)
    return fail_with(win32_error_from_errno(errno), FALSE);
  // utimensat has no place for a creation time, so it goes through a separate store.
  if (given(creation)) {
    if (int e = detail::store_creation_time(self, filetime_value(*creation)); e != 0)
      return fail_with(win32_error_from_errno(e), FALSE);
  }
  return TRUE;
}

// Renames at once through the file's current path, or sets or clears the delete-on-close mark,
// which acts only later. Both need DELETE access on the handle; other classes answer
// ERROR_NOT_SUPPORTED.
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS info_class, LPVOID information,
                                DWORD buffer_size) {
  auto object = file_from(file);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (!information) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  switch (info_class) {
    case FileRenameInfo:
    case FileRenameInfoEx: {
      // The fixed part must fit before FileNameLength may be read; only then can the length of the
      // name be checked against the buffer.
      if (buffer_size < offsetof(FILE_RENAME_INFO, FileName)) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
      auto* info = static_cast<FILE_RENAME_INFO*>(information);
      if (info->RootDirectory) return fail_with(ERROR_NOT_SUPPORTED, FALSE);
      // The length is in bytes without a terminator. WCHAR is wchar_t here, four bytes on Linux,
      // so "ab" has length 8 and a length of 6 is refused.
      if (info->FileNameLength % sizeof(WCHAR) != 0 ||
          buffer_size < offsetof(FILE_RENAME_INFO, FileName) + info->FileNameLength)
        return fail_with(ERROR_INVALID_PARAMETER, FALSE);
      if (!(object->access() & DELETE)) return fail_with(ERROR_ACCESS_DENIED, FALSE);
      // The two classes read the same union differently: a flag on its own for FileRenameInfo, a
      // bit set for FileRenameInfoEx.
      bool replace = info_class == FileRenameInfo ? info->u.ReplaceIfExists != 0
                                                  : (info->u.Flags & FILE_RENAME_FLAG_REPLACE_IF_EXISTS) != 0;
      std::wstring target(info->FileName, info->FileNameLength / sizeof(WCHAR));
      // The source is where the descriptor's file lies now, not the name it was opened by, so a
      // second rename through the same handle starts from the new place.
      std::string source = object->host_path();
      if (source.empty()) return fail_with(ERROR_FILE_NOT_FOUND, FALSE);
      path_mapper& mapper = path_mapper::current();
      mapped_path source_mapped;
      std::wstring source_windows = mapper.to_windows(source);
      if (DWORD code = mapper.map(source_windows, source_mapped); code != ERROR_SUCCESS) return fail_with(code, FALSE);
      // The name must still be this file: a deleted one's host name ("<name> (deleted)")
      // may be another file's. Deleted on Windows means delete-pending, which refuses (5).
      struct stat own {}, named {};
      // Lives until the end of the case, so it covers the stat of the source and the rename as
      // well.
      const owners_rights rights(rights_path(source_mapped));
      if (rights.refused() || ::fstat(object->fd(), &own) != 0 || stat_reached(source_mapped.reach, named, false) != 0 ||
          own.st_dev != named.st_dev || own.st_ino != named.st_ino)
        return fail_with(ERROR_ACCESS_DENIED, FALSE);
      // For "C:\a\b.txt" the last backslash is at index 4, so the first five characters "C:\a\"
      // are kept and "c.txt" becomes "C:\a\c.txt".
      if (target.find_first_of(L"\\/:") == std::wstring::npos) {
        // A bare name renames within the file's folder.
        target = source_windows.substr(0, source_windows.rfind(L'\\') + 1) + target;
      }
      DWORD code = detail::rename_mapped(source_mapped, target, replace, false);
      return code == ERROR_SUCCESS ? TRUE : fail_with(code, FALSE);
    }
    case FileDispositionInfo: {
      if (buffer_size < sizeof(FILE_DISPOSITION_INFO)) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
      bool remove = static_cast<FILE_DISPOSITION_INFO*>(information)->DeleteFile != 0;
      if (!(object->access() & DELETE)) return fail_with(ERROR_ACCESS_DENIED, FALSE);
      // The conditions below apply only to setting the mark; clearing it needs no more than DELETE
      // access.
      if (remove) {
        std::string path = object->host_path();
        mapped_path mapped;
        if (path.empty()) return fail_with(ERROR_FILE_NOT_FOUND, FALSE);
        if (path_mapper::current().map(path_mapper::current().to_windows(path), mapped) != ERROR_SUCCESS ||
            mapped.read_only)
          return fail_with(ERROR_ACCESS_DENIED, FALSE);
        struct stat st {};
        if (fstat(object->fd(), &st) == 0 && detail::is_read_only(st)) return fail_with(ERROR_ACCESS_DENIED, FALSE);
        if (object->is_directory()) {
          // A folder that still holds entries cannot be deleted.
          if (DIR* dir = fdopendir(::dup(object->fd()))) {
            bool empty = true;
            // The duplicate made for fdopendir, which closedir will close, shares its read
            // position with the object's descriptor. Without the rewind, a folder already listed
            // through that descriptor could look empty.
            rewinddir(dir);
            while (dirent* entry = readdir(dir)) {
              if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) empty = false;
            }
            closedir(dir);
            if (!empty) return fail_with(ERROR_DIR_NOT_EMPTY, FALSE);
          }
        }
      }
      object->set_delete_on_close(remove);
      return TRUE;
    }
    default: return fail_with(ERROR_NOT_SUPPORTED, FALSE);
  }
}

DWORD GetFinalPathNameByHandleW(HANDLE file, LPWSTR path, DWORD path_size, DWORD flags) {
  auto object = file_from(file);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, DWORD{0});
  // The low three bits choose the volume form. FILE_NAME_OPENED is accepted but changes nothing,
  // as the path always comes from the descriptor.
  if (flags & ~(FILE_NAME_OPENED | 0x7)) return fail_with(ERROR_INVALID_PARAMETER, DWORD{0});
  DWORD volume = flags & 0x7;
  if (volume != VOLUME_NAME_DOS && volume != VOLUME_NAME_NONE) return fail_with(ERROR_NOT_SUPPORTED, DWORD{0});
  std::string host = object->host_path();
  if (host.empty()) return fail_with(ERROR_FILE_NOT_FOUND, DWORD{0});
  std::wstring windows = path_mapper::current().to_windows(host);
  // "C:\a\b" becomes "\\?\C:\a\b" in the DOS form; without a volume the first two characters, the
  // letter and the colon, are dropped, which leaves "\a\b".
  std::wstring result = volume == VOLUME_NAME_DOS ? L"\\\\?\\" + windows : windows.substr(2);
  return detail::copy_out_or_size(result, path, path_size);
}

namespace kvn::platform::detail {

namespace {
// Kept for each thread, so a private creation on one thread doesn't change the mode of files that
// others create at the same time.
thread_local bool t_private_creation = false;
}  // namespace

// Remembers the earlier value instead of clearing the flag at the end, so scopes can nest: leaving
// an inner one keeps the flag set for the outer. A scope has to end on the thread that began it,
// because the flag belongs to the thread.
private_creation::private_creation() : previous_(t_private_creation) { t_private_creation = true; }
private_creation::~private_creation() { t_private_creation = previous_; }
bool private_creation::active() { return t_private_creation; }

// Takes the group's and others' permissions off an open regular file. It works on the descriptor
// throughout, so a rename meanwhile can't redirect the change.
DWORD keep_file_private(HANDLE file) {
  const auto object = handle_table::instance().get_as<file_object>(file);
  struct stat st {};
  if (!object || object->fd() < 0 || ::fstat(object->fd(), &st) != 0 || !S_ISREG(st.st_mode))
    return ERROR_INVALID_HANDLE;
  // -1 is no valid id, so this call changes nothing and just returns the current file-system user
  // id, which is the one the host checks for file access.
  const auto self = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
  // The file must belong to that user; root may also handle files owned by the machine.
  if (st.st_uid != self && !(self == 0 && machine::current().owned_by_machine(st))) return ERROR_INVALID_OWNER;
  // Already private files are left untouched. Mode 0644 has 044 in these bits, so it goes on and
  // becomes 0600; the mask 07700 keeps the owner's and the special bits.
  if ((st.st_mode & 077) == 0) return ERROR_SUCCESS;
  if (::fchmod(object->fd(), st.st_mode & 07700) != 0) return win32_error_from_errno(errno);
  return ERROR_SUCCESS;
}

// Private creation narrows files only: 0644 becomes 0600 and the read-only 0444 becomes 0400.
// Folders get 0755 either way.
mode_t drive_creation_mode(bool directory, bool read_only) {
  if (directory) return 0755;
  const mode_t mode = read_only ? 0444 : 0644;
  return private_creation::active() ? mode & 0600 : mode;
}

}  // namespace kvn::platform::detail
