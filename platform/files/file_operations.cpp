// The file functions that work on paths: attributes, folders, deletion, moves,
// the temporary folder and free space.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/files/detail/creation_mode.h"
#include "platform/files/detail/file_metadata.h"
#include "platform/files/detail/file_rename.h"
#include "platform/files/detail/name_lock.h"
#include "platform/base/detail/wide_buffer.h"
#include "platform/system/environment.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/system/known_folders.h"
#include "platform/base/machine.h"
#include "platform/base/beneath.h"
#include "platform/base/path_mapper.h"
#include "platform/base/case_fold.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_machine_facts.h"
#include "platform/registry/registry_store.h"
#include "platform/files/private_folder.h"
#include "platform/files/share_modes.h"
#include "platform/system/system_time.h"
#include "platform/base/utf16.h"
#include "platform/base/no_magic_links.h"
#include "platform/base/owners_rights.h"

namespace kvn::platform {

namespace {

constexpr const wchar_t* kSessionManagerKey = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const wchar_t* kPendingValue = L"PendingFileRenameOperations";

// "\??\C:\x" -> "C:\x"; a leading "!" (replace an existing target) is dropped too.
std::wstring strip_native_prefix(std::wstring text) {
  if (!text.empty() && text.front() == L'!') text.erase(0, 1);
  if (text.rfind(L"\\??\\", 0) == 0) text.erase(0, 4);
  return text;
}

// Maps a path that must name something existing: ERROR_SUCCESS, or the code
// Windows gives (ERROR_FILE_NOT_FOUND for an absent last component).
DWORD map_existing(LPCWSTR path, mapped_path& mapped) {
  if (!path) return ERROR_INVALID_PARAMETER;
  if (DWORD code = path_mapper::current().map(path, mapped); code != ERROR_SUCCESS) return code;
  // The mapper reports success for a path whose last component is absent and says so only in
  // `exists`. Callers that may create the name therefore call the mapper directly and not this
  // helper.
  return mapped.exists ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

}  // namespace

namespace detail {

namespace {

// Called by rename_mapped between mapping the target and checking it; null means no call. The
// release store pairs with the acquire load there, so the renaming thread sees whatever was
// written before the hook was set.
std::atomic<void (*)()> rename_hook{nullptr};

// lstat of a mapped path with the rights its place gives (owners_rights.h), through no
// /proc link: 0 when it was read, -1 when it was not (absent or unreadable), or the Win32
// code of a refusal (the identity not taken, a /proc link on the way, no openat2).
DWORD look_without_following(const mapped_path& mapped, struct stat& st, bool& read) {
  // Must stay alive across the look below, which relies on the rights it takes.
  const owners_rights rights(rights_path(mapped));
  if (rights.refused()) return ERROR_ACCESS_DENIED;
  // `read` is left untouched when the rights are refused above, so callers start it at false.
  read = stat_reached(mapped.reach, st, false) == 0;
  // Only a refusal becomes an error code. A plain failure, such as an absent file, returns
  // ERROR_SUCCESS with `read` false, and the caller decides what that means.
  if (!read && reached_refusal()) return win32_error_from_errno(reached_refusal());
  return ERROR_SUCCESS;
}

}  // namespace

void set_rename_mapped_hook_for_testing(void (*hook)()) { rename_hook.store(hook, std::memory_order_release); }

// Maps the target, settles what to do when it already exists, then renames beneath the drive.
// `replace` matters only when the target is a different file; a new spelling of the source's own
// name needs no permission to replace. `check_source_share` set to false skips the sharing check
// on the source, but not the one on a target about to be replaced.
DWORD rename_mapped(const mapped_path& source, std::wstring_view target, bool replace, bool check_source_share) {
  // Taken before the target is mapped and held until return, so the existence check and the rename
  // fall under one lock. CreateDirectoryW holds the same kind of lock around its own check and
  // creation.
  name_lock names;
  mapped_path to;
  if (DWORD code = path_mapper::current().map(target, to); code != ERROR_SUCCESS) return code;
  if (auto* hook = rename_hook.load(std::memory_order_acquire)) hook();
  if (source.read_only || to.read_only) return ERROR_ACCESS_DENIED;
  if (check_source_share && check_delete_shared(source.reach) != ERROR_SUCCESS) return ERROR_SHARING_VIOLATION;
  std::string destination_name;  // another spelling of the target's last name, when not empty
  if (to.exists) {
    // As root on another account's machine these looks are the owner's: a link swapped in
    // after the mapping leads them nowhere the owner could not look.
    struct stat from_st {}, to_st {};
    bool from_read = false, to_read = false;
    if (DWORD code = look_without_following(source, from_st, from_read); code != ERROR_SUCCESS) return code;
    if (DWORD code = look_without_following(to, to_st, to_read); code != ERROR_SUCCESS) return code;
    // Device and inode together identify a file. Both looks must have succeeded, since two
    // structures still zeroed would otherwise compare as the same file.
    bool same = from_read && to_read && from_st.st_dev == to_st.st_dev && from_st.st_ino == to_st.st_ino;
    if (same) {
      // The same file under another spelling: take the caller's spelling of the last name.
      std::wstring last = to.windows.substr(to.windows.rfind(L'\\') + 1);
      destination_name = to_utf8(last);
      // Compares the host path the caller's spelling would give with the source's. With both host
      // paths "/d/a.txt", asking for "a.txt" gives an equal path and there is nothing to do;
      // asking for "A.TXT" gives "/d/A.TXT", so the rename goes ahead.
      if (to.host.substr(0, to.host.rfind('/') + 1) + destination_name == source.host) return ERROR_SUCCESS;
    } else {
      if (!replace) return ERROR_ALREADY_EXISTS;
      // Even with `replace` set, a folder or a read-only file is not replaced.
      if (to.is_directory || is_read_only(to_st)) return ERROR_ACCESS_DENIED;
      if (check_delete_shared(to.reach) != ERROR_SUCCESS) return ERROR_SHARING_VIOLATION;
    }
  }
  if (int e = rename_beneath(source, to, destination_name); e != 0) {
    if (e == EXDEV) return ERROR_NOT_SAME_DEVICE;
    if (e == EINVAL) return ERROR_SHARING_VIOLATION;  // a folder into itself
    return win32_error_from_errno(e, true);
  }
  return ERROR_SUCCESS;
}

}  // namespace detail

// Reads the value, splits it at its NULs and pairs the strings up. A missing key or value, another
// value type or a failed read gives an empty list, not an error.
std::vector<pending_file_operation> pending_file_operations() {
  // Its three registry calls (and the machine facts, where this is the store's first
  // use) wait for other processes' locks within one limit in all.
  const registry_function_deadline deadline;
  std::vector<pending_file_operation> out;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return out;
  DWORD type = 0;
  DWORD size = 0;
  std::wstring data;
  // With no data buffer this call only fetches the type and the size in bytes.
  LONG status = RegQueryValueExW(key, kPendingValue, nullptr, &type, nullptr, &size);
  if (status == ERROR_SUCCESS && type == REG_MULTI_SZ && size > 0) {
    // The division rounds down, so the extra character keeps the buffer at least `size` bytes
    // long: with a 4-byte WCHAR, 10 bytes give 2 + 1 characters, or 12 bytes.
    data.resize(size / sizeof(WCHAR) + 1);
    status = RegQueryValueExW(key, kPendingValue, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &size);
    // Cuts off the spare character, or empties the text after a failure so that the split below
    // finds nothing.
    data.resize(status == ERROR_SUCCESS ? size / sizeof(WCHAR) : 0);
  }
  RegCloseKey(key);
  // Pairs of strings: source, then target (empty for a delete).
  std::vector<std::wstring> strings;
  // Empty strings are kept, because an empty target means a delete. The text "a\0b\0c\0\0\0"
  // splits into a, b, c and two empty strings; the odd empty one at the end is the list's
  // terminator and is dropped, leaving the pairs (a, b) and (c, empty).
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find(L'\0', start);
    if (end == std::wstring::npos) end = data.size();
    strings.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  while (!strings.empty() && strings.back().empty() && strings.size() % 2 == 1) strings.pop_back();
  // A last source without a target string is skipped. Since the "!" is stripped as well, the
  // result doesn't tell whether replacing was asked for.
  for (std::size_t i = 0; i + 1 < strings.size(); i += 2)
    out.push_back({strip_native_prefix(strings[i]), strip_native_prefix(strings[i + 1])});
  return out;
}

}  // namespace kvn::platform

using namespace kvn::platform;

DWORD GetFileAttributesW(LPCWSTR file_name) {
  mapped_path mapped;
  if (DWORD code = map_existing(file_name, mapped); code != ERROR_SUCCESS)
    return fail_with(code, INVALID_FILE_ATTRIBUTES);
  detail::file_metadata meta;
  if (int e = detail::read_metadata(mapped.reach, meta); e != 0)
    return fail_with(win32_error_from_errno(e), INVALID_FILE_ATTRIBUTES);
  return meta.attributes;
}

BOOL GetFileAttributesExW(LPCWSTR file_name, GET_FILEEX_INFO_LEVELS level, LPVOID information) {
  if (level != GetFileExInfoStandard || !information) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  mapped_path mapped;
  if (DWORD code = map_existing(file_name, mapped); code != ERROR_SUCCESS) return fail_with(code, FALSE);
  detail::file_metadata meta;
  if (int e = detail::read_metadata(mapped.reach, meta); e != 0) return fail_with(win32_error_from_errno(e), FALSE);
  auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(information);
  data->dwFileAttributes = meta.attributes;
  data->ftCreationTime = make_filetime(meta.creation);
  data->ftLastAccessTime = make_filetime(meta.last_access);
  data->ftLastWriteTime = make_filetime(meta.last_write);
  // The 64-bit size is split in two: 5 GiB, 0x140000000, gives a high part of 1 and a low part of
  // 0x40000000.
  data->nFileSizeHigh = static_cast<DWORD>(meta.size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(meta.size);
  return TRUE;
}

BOOL SetFileAttributesW(LPCWSTR file_name, DWORD attributes) {
  mapped_path mapped;
  if (DWORD code = map_existing(file_name, mapped); code != ERROR_SUCCESS) return fail_with(code, FALSE);
  if (mapped.read_only) return fail_with(ERROR_ACCESS_DENIED, FALSE);
  // Through a descriptor opened beneath the drive, so a link swapped in can't lead out.
  int fd = open_beneath(mapped, O_PATH, 0);
  if (fd < 0) return fail_with(win32_error_from_errno(errno), FALSE);
  // An O_PATH descriptor can't be used for calls such as fchmod, so the file is reached through
  // its /proc/self/fd name. That name holds only while the descriptor is open, so the close has to
  // come after.
  int e = detail::store_attributes("/proc/self/fd/" + std::to_string(fd), attributes);
  ::close(fd);
  if (e != 0) return fail_with(win32_error_from_errno(e), FALSE);
  return TRUE;
}

// Maps the path twice: first without the lock, for the early refusals and to recognise the profile
// folder, then under the lock for the answer that counts.
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES) {
  if (!path) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  path_mapper& mapper = path_mapper::current();
  mapped_path mapped;
  if (DWORD code = mapper.map(path, mapped); code != ERROR_SUCCESS) return fail_with(code, FALSE);
  if (mapped.exists) return fail_with(ERROR_ALREADY_EXISTS, FALSE);
  if (mapped.read_only) return fail_with(ERROR_ACCESS_DENIED, FALSE);
  if (equal_folded(mapped.windows, known_folder_path(known_folder::user_profile))) {
    // This account's own profile: 0700 (2700 in a set-group-ID C:\Users) whatever the
    // umask, as the machine's start makes it.
    bool made = false;
    if (DWORD code = ensure_private_folder(mapped.windows, &made); code != ERROR_SUCCESS)
      return fail_with(code == ERROR_INVALID_OWNER ? ERROR_ACCESS_DENIED : code, FALSE);
    // `made` stays false when the folder appeared after the check above, which is reported like
    // any other existing name.
    return made ? TRUE : fail_with(ERROR_ALREADY_EXISTS, FALSE);
  }
  detail::name_lock names;
  // The first mapping may be out of date by now. If another thread has just made "C:\a", this look
  // lets a call for "C:\A" fail with ERROR_ALREADY_EXISTS, where a case-sensitive host would
  // accept both names.
  if (DWORD code = mapper.map(path, mapped); code != ERROR_SUCCESS) return fail_with(code, FALSE);
  if (mapped.exists) return fail_with(ERROR_ALREADY_EXISTS, FALSE);
  if (mapped.read_only) return fail_with(ERROR_ACCESS_DENIED, FALSE);
  if (int e = mkdir_beneath(mapped, detail::drive_creation_mode(true)); e != 0) {
    // A program that doesn't take the name lock can still create the entry between the mapping and
    // this call.
    if (e == EEXIST) return fail_with(ERROR_ALREADY_EXISTS, FALSE);
    return fail_with(win32_error_from_errno(e, true), FALSE);
  }
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR path) {
  mapped_path mapped;
  if (DWORD code = map_existing(path, mapped); code != ERROR_SUCCESS) return fail_with(code, FALSE);
  if (!mapped.is_directory) return fail_with(ERROR_DIRECTORY, FALSE);
  // A drive root such as "C:\" is three characters long, so the length test keeps roots from being
  // removed.
  if (mapped.read_only || mapped.windows.size() <= 3) return fail_with(ERROR_ACCESS_DENIED, FALSE);
  if (int e = unlink_beneath(mapped, true); e != 0) {
    // POSIX lets rmdir report a folder that isn't empty with either code.
    if (e == ENOTEMPTY || e == EEXIST) return fail_with(ERROR_DIR_NOT_EMPTY, FALSE);
    return fail_with(win32_error_from_errno(e, true), FALSE);
  }
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR file_name) {
  mapped_path mapped;
  if (DWORD code = map_existing(file_name, mapped); code != ERROR_SUCCESS) return fail_with(code, FALSE);
  if (mapped.is_directory || mapped.read_only) return fail_with(ERROR_ACCESS_DENIED, FALSE);
  struct stat st {};
  // The refusal is tested first, so no look is made without the rights, and they are given up when
  // this statement ends. A symbolic link skips the read-only test, as the look doesn't follow it
  // and its mode isn't that of a file. If the look fails, the unlink below reports the error.
  if (const owners_rights rights(rights_path(mapped));
      rights.refused() || (stat_reached(mapped.reach, st, false) == 0 && !S_ISLNK(st.st_mode) && detail::is_read_only(st)))
    return fail_with(ERROR_ACCESS_DENIED, FALSE);
  if (check_delete_shared(mapped.reach) != ERROR_SUCCESS) return fail_with(ERROR_SHARING_VIOLATION, FALSE);
  if (int e = unlink_beneath(mapped, false); e != 0) return fail_with(win32_error_from_errno(e), FALSE);
  return TRUE;
}

// Either records the move in the registry for the next start or renames at once through
// rename_mapped. Flags that are known but unsupported are told apart from invalid ones by their
// error code.
BOOL MoveFileExW(LPCWSTR existing, LPCWSTR replacement, DWORD flags) {
  if (flags & (MOVEFILE_CREATE_HARDLINK | MOVEFILE_FAIL_IF_NOT_TRACKABLE)) return fail_with(ERROR_NOT_SUPPORTED, FALSE);
  if (flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_WRITE_THROUGH))
    return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if (!existing) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  path_mapper& mapper = path_mapper::current();

  // The paths are only made absolute here, not mapped, so neither the source nor the target has to
  // exist yet.
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
    if (flags & MOVEFILE_COPY_ALLOWED) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
    std::wstring source, target;
    if (DWORD code = mapper.full_path(existing, source); code != ERROR_SUCCESS) return fail_with(code, FALSE);
    // A null or empty replacement leaves `target` empty, which pending_file_operations gives back
    // as a delete.
    if (replacement && *replacement) {
      if (DWORD code = mapper.full_path(replacement, target); code != ERROR_SUCCESS) return fail_with(code, FALSE);
    }
    LONG status = registry_add_pending_file_rename(source, target, flags & MOVEFILE_REPLACE_EXISTING);
    if (status != ERROR_SUCCESS) return fail_with(static_cast<DWORD>(status), FALSE);
    return TRUE;
  }

  // Only a delayed move gives a missing target a meaning; an immediate one needs a name.
  if (!replacement) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  mapped_path source;
  if (DWORD code = map_existing(existing, source); code != ERROR_SUCCESS) return fail_with(code, FALSE);
  DWORD code = detail::rename_mapped(source, replacement, flags & MOVEFILE_REPLACE_EXISTING, true);
  return code == ERROR_SUCCESS ? TRUE : fail_with(code, FALSE);
}

// Without flags a different existing target fails with ERROR_ALREADY_EXISTS, but changing only the
// spelling of a file's own name still works.
BOOL MoveFileW(LPCWSTR existing, LPCWSTR replacement) { return MoveFileExW(existing, replacement, 0); }

// Takes the first of the three variables that is set, not empty and resolves to a full path, else
// the Windows folder. The folder isn't checked for existence.
DWORD GetTempPathW(DWORD buffer_length, LPWSTR buffer) try {
  std::wstring path;
  for (const wchar_t* name : {L"TMP", L"TEMP", L"USERPROFILE"}) {
    if (auto value = environment::current().get(name); value && !value->empty()) {
      if (path_mapper::current().full_path(*value, path) == ERROR_SUCCESS) break;
      // A failed attempt must leave nothing behind, since an empty `path` is what selects the
      // fallback after the loop.
      path.clear();
    }
  }
  if (path.empty()) path = known_folder_path(known_folder::windows);
  if (path.back() != L'\\') path += L'\\';
  return detail::copy_out_or_size(path, buffer, buffer_length);
} catch (const machine_unusable& unusable) {
  // The machine's environment names the folder: an account the machine refuses has none.
  return fail_with(answer_unusable(unusable), DWORD{0});
}

BOOL GetDiskFreeSpaceExW(LPCWSTR directory, PULARGE_INTEGER free_to_caller, PULARGE_INTEGER total,
                         PULARGE_INTEGER total_free) {
  std::wstring where = directory ? std::wstring(directory) : path_mapper::current().current_directory();
  mapped_path mapped;
  if (DWORD code = path_mapper::current().map(where, mapped); code != ERROR_SUCCESS) return fail_with(code, FALSE);
  // Checked here and not through map_existing, which would answer ERROR_FILE_NOT_FOUND.
  if (!mapped.exists) return fail_with(ERROR_PATH_NOT_FOUND, FALSE);
  if (!mapped.is_directory) return fail_with(ERROR_DIRECTORY, FALSE);
  struct statvfs vfs {};
  const owners_rights rights(rights_path(mapped));
  if (rights.refused()) return fail_with(ERROR_ACCESS_DENIED, FALSE);
  if (statvfs_reached(mapped.reach, vfs) != 0) return fail_with(win32_error_from_errno(errno, true), FALSE);
  // f_bavail leaves out blocks reserved for privileged users, while f_bfree counts them. With
  // 4096-byte units, 950 available and 1000 free blocks give the caller 3,891,200 bytes and a
  // total free of 4,096,000. The cast makes the product 64-bit, and null outputs are skipped.
  if (free_to_caller) free_to_caller->QuadPart = static_cast<ULONGLONG>(vfs.f_bavail) * vfs.f_frsize;
  if (total) total->QuadPart = static_cast<ULONGLONG>(vfs.f_blocks) * vfs.f_frsize;
  if (total_free) total_free->QuadPart = static_cast<ULONGLONG>(vfs.f_bfree) * vfs.f_frsize;
  return TRUE;
}
