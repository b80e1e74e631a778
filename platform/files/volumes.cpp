/*
 * Answers the volume calls from a list that machine_volumes() rebuilds from the machine's drive
 * folders at each use, so a folder added or removed shows in the next lookup. Lookups walk that
 * list and compare a letter or a GUID path. An enumeration instead keeps the list it began with in
 * an object behind a handle, from the first call to the close. GetVolumePathNameW takes its answer
 * from the text of the full path and doesn't consult the list.
 */
#include "platform/files/volumes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "platform/base/case_fold.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/machine.h"
#include "platform/base/path_mapper.h"

namespace kvn::platform {
namespace {

// One number goes into both names, in hex in the GUID and in decimal in the device: L'C' gives 3
// in both, while L'Z' gives 26, so its GUID ends in 1a and its device is HarddiskVolume26. A
// letter must be a capital, since it is counted from L'A'.
volume make_volume(wchar_t letter) {
  const unsigned number = letter == 0 ? 1u : static_cast<unsigned>(letter - L'A' + 1);
  wchar_t guid[64];
  std::swprintf(guid, 64, L"\\\\?\\Volume{6b766e00-0000-4000-8000-%012x}\\", number);
  return volume{letter, guid, L"\\Device\\HarddiskVolume" + std::to_wstring(number)};
}

// The state behind a find handle: a list of volumes fixed at the start and a cursor into it, so
// drive folders that come or go during an enumeration neither shift nor repeat entries.
class volume_search final : public kernel_object {
 public:
  explicit volume_search(std::vector<volume> volumes) : volumes_(std::move(volumes)) {}
  object_kind kind() const override { return object_kind::other; }
  // The next volume's GUID path, or null after the last.
  const volume* next() { return index_ < volumes_.size() ? &volumes_[index_++] : nullptr; }
  // Undoes the latest next(), and may follow only a next() that returned a volume: at 0 the
  // unsigned index would wrap.
  void step_back() { --index_; }

 private:
  std::vector<volume> volumes_;
  std::size_t index_ = 0;
};

// `length` counts characters and must leave room for the terminator; on failure the buffer is left
// untouched.
bool copy_name(const std::wstring& name, LPWSTR buffer, DWORD length) {
  if (buffer == nullptr || length < name.size() + 1) return false;
  std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  return true;
}

// Copies `entries` as a list of strings ending in an extra NUL.
BOOL copy_list(const std::vector<std::wstring>& entries, LPWSTR buffer, DWORD length, DWORD& needed) {
  std::wstring list;
  for (const std::wstring& entry : entries) {
    list += entry;
    list += L'\0';
  }
  list += L'\0';
  // Set before the size test, so that a caller can report it after a failure too. The single entry
  // "C:\" needs 5: three characters, its own NUL and the closing one. An empty list needs 1.
  needed = static_cast<DWORD>(list.size());
  if (buffer == nullptr || length < needed) return FALSE;
  std::memcpy(buffer, list.data(), list.size() * sizeof(WCHAR));
  return TRUE;
}

}  // namespace

bool drive_folder_status(wchar_t letter, struct stat& status) {
  if (letter < L'A' || letter >= L'Z') return false;
  // Through the held descriptor: a machine folder renamed or replaced by a link since the
  // machine started changes nothing.
  const std::string name = std::string("drive_") + static_cast<char>('a' + (letter - L'A'));
  // A drive folder another account made is not the machine's drive.
  const machine& current = machine::current();
  // The order matters: `status` can be read only once fstatat has succeeded. With
  // AT_SYMLINK_NOFOLLOW a link reports itself, so S_ISDIR turns it away even when it points at a
  // folder.
  return ::fstatat(AT_FDCWD, current.held_path(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(status.st_mode) && current.owned_by_machine(status);
}

// The result has at least two entries, since the volume without a letter and Z: are added with no
// check. A machine with only drive_c gives the letterless volume, C and Z, in that order.
std::vector<volume> machine_volumes() {
  std::vector<volume> volumes{make_volume(0)};
  for (wchar_t letter = L'A'; letter < L'Z'; ++letter) {
    struct stat info{};
    if (drive_folder_status(letter, info)) volumes.push_back(make_volume(letter));
  }
  volumes.push_back(make_volume(L'Z'));
  return volumes;
}

// Takes plain drive paths in either case: "c:\x" gives \Device\HarddiskVolume3\x, while "\\?\C:\x"
// has no colon in second place and gives an empty string. Nothing here catches machine_unusable,
// so it passes on to the caller.
std::wstring device_path_of(std::wstring_view windows_path) {
  if (windows_path.size() < 2 || windows_path[1] != L':') return {};
  const wchar_t letter = static_cast<wchar_t>(std::towupper(windows_path[0]));
  for (const volume& v : machine_volumes())
    if (v.letter != 0 && v.letter == letter) return v.device + std::wstring(windows_path.substr(2));
  return {};
}

}  // namespace kvn::platform

using kvn::platform::handle_table;

// The volumes are the machine's drive folders: an account the machine folder's owner did
// not open the machine to gets ERROR_ACCESS_DENIED from each call that lists them.

HANDLE FindFirstVolumeW(LPWSTR volume_name, DWORD length) try {
  auto search = std::make_shared<kvn::platform::volume_search>(kvn::platform::machine_volumes());
  const kvn::platform::volume* first = search->next();
  if (first == nullptr) return kvn::platform::fail_with(ERROR_NO_MORE_FILES, INVALID_HANDLE_VALUE);
  if (!kvn::platform::copy_name(first->guid_path, volume_name, length))
    return kvn::platform::fail_with(ERROR_FILENAME_EXCED_RANGE, INVALID_HANDLE_VALUE);
  return handle_table::instance().insert(std::move(search));
} catch (const kvn::platform::machine_unusable& unusable) {
  return kvn::platform::fail_with(kvn::platform::answer_unusable(unusable), INVALID_HANDLE_VALUE);
}

BOOL FindNextVolumeW(HANDLE find, LPWSTR volume_name, DWORD length) {
  auto search = handle_table::instance().get_as<kvn::platform::volume_search>(find);
  if (!search) return kvn::platform::fail_with(ERROR_INVALID_HANDLE, FALSE);
  const kvn::platform::volume* next = search->next();
  if (next == nullptr) return kvn::platform::fail_with(ERROR_NO_MORE_FILES, FALSE);
  if (!kvn::platform::copy_name(next->guid_path, volume_name, length)) {
    // The volume wasn't delivered, so the next call, perhaps with a larger buffer, must offer it
    // again instead of skipping it.
    search->step_back();
    return kvn::platform::fail_with(ERROR_FILENAME_EXCED_RANGE, FALSE);
  }
  return TRUE;
}

BOOL FindVolumeClose(HANDLE find) {
  // The type is checked first, so that a handle to another kind of object is refused here and not
  // closed.
  if (!handle_table::instance().get_as<kvn::platform::volume_search>(find))
    return kvn::platform::fail_with(ERROR_INVALID_HANDLE, FALSE);
  return CloseHandle(find);
}

DWORD QueryDosDeviceW(LPCWSTR device_name, LPWSTR target_path, DWORD max) try {
  using namespace kvn::platform;
  if (device_name == nullptr) return fail_with(ERROR_NOT_SUPPORTED, DWORD{0});
  const std::wstring_view name(device_name);
  for (const volume& v : machine_volumes()) {
    const std::wstring_view guid_name = std::wstring_view(v.guid_path).substr(4, v.guid_path.size() - 5);
    const bool drive = v.letter != 0 && name.size() == 2 && name[1] == L':' &&
                       static_cast<wchar_t>(std::towupper(name[0])) == v.letter;
    if (!drive && !equal_folded(name, guid_name)) continue;
    DWORD needed = 0;
    if (!copy_list({v.device}, target_path, max, needed)) return fail_with(ERROR_INSUFFICIENT_BUFFER, DWORD{0});
    return needed;
  }
  return fail_with(ERROR_FILE_NOT_FOUND, DWORD{0});
} catch (const kvn::platform::machine_unusable& unusable) {
  return kvn::platform::fail_with(kvn::platform::answer_unusable(unusable), DWORD{0});
}

BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volume_name, LPWSTR volume_path_names, DWORD length,
                                      PDWORD return_length) try {
  using namespace kvn::platform;
  if (volume_name == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  const std::wstring_view name(volume_name);
  if (name.size() < 5 || name.substr(0, 4) != L"\\\\?\\" || name.back() != L'\\')
    return fail_with(ERROR_INVALID_NAME, FALSE);
  for (const volume& v : machine_volumes()) {
    if (!equal_folded(name, v.guid_path)) continue;
    std::vector<std::wstring> roots;
    if (v.letter != 0) roots.push_back(std::wstring(1, v.letter) + L":\\");
    DWORD needed = 0;
    const BOOL copied = copy_list(roots, volume_path_names, length, needed);
    // Written on success and on ERROR_MORE_DATA alike, so a first call with a null buffer learns
    // the size to allocate.
    if (return_length != nullptr) *return_length = needed;
    if (!copied) return fail_with(ERROR_MORE_DATA, FALSE);
    return TRUE;
  }
  return fail_with(ERROR_FILE_NOT_FOUND, FALSE);
} catch (const kvn::platform::machine_unusable& unusable) {
  return kvn::platform::fail_with(kvn::platform::answer_unusable(unusable), FALSE);
}

namespace kvn::platform {
namespace {

// The root of the volume that holds a full Windows path: "X:\", "\\?\X:\",
// "\\server\share\", or a volume's GUID path; empty when there is none.
std::wstring volume_root_of(const std::wstring& full) {
  std::wstring_view rest(full);
  std::wstring prefix;
  if (rest.substr(0, 4) == L"\\\\?\\" || rest.substr(0, 4) == L"\\\\.\\") {
    const std::wstring_view guid = L"Volume{";
    if (rest.size() >= 4 + guid.size() && equal_folded(rest.substr(4, guid.size()), guid)) {
      // The root ends right after the brace and its backslash, so a GUID path without that
      // backslash has no root.
      const auto close = rest.find(L"}\\", 4);
      return close == std::wstring_view::npos ? std::wstring() : std::wstring(rest.substr(0, close + 2));
    }
    const std::wstring_view unc = L"UNC\\";
    if (rest.size() >= 8 && equal_folded(rest.substr(4, unc.size()), unc)) {
      prefix = std::wstring(rest.substr(0, 8));
      rest.remove_prefix(8);
      const auto server_end = rest.find(L'\\');
      if (server_end == std::wstring_view::npos) return {};
      // With no backslash after the share, share_end is npos and substr takes all that is left:
      // \\?\UNC\server\share and \\?\UNC\server\share\x both give \\?\UNC\server\share\.
      const auto share_end = rest.find(L'\\', server_end + 1);
      return prefix + std::wstring(rest.substr(0, share_end)) + L"\\";
    }
    prefix = std::wstring(rest.substr(0, 4));
    rest.remove_prefix(4);
  }
  if (rest.size() >= 2 && rest[1] == L':') return prefix + std::wstring(rest.substr(0, 2)) + L"\\";
  if (prefix.empty() && rest.substr(0, 2) == L"\\\\") {
    const auto server_end = rest.find(L'\\', 2);
    if (server_end == std::wstring_view::npos) return {};
    const auto share_end = rest.find(L'\\', server_end + 1);
    return std::wstring(rest.substr(0, share_end)) + L"\\";
  }
  return {};
}

}  // namespace
}  // namespace kvn::platform

BOOL GetVolumePathNameW(LPCWSTR file_name, LPWSTR volume_path_name, DWORD buffer_length) {
  using namespace kvn::platform;
  if (file_name == nullptr || volume_path_name == nullptr || *file_name == L'\0')
    return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  std::wstring full;
  if (DWORD code = path_mapper::current().full_path(file_name, full); code != ERROR_SUCCESS)
    return fail_with(code, FALSE);
  const std::wstring root = volume_root_of(full);
  if (root.empty()) return fail_with(ERROR_INVALID_NAME, FALSE);
  if (!copy_name(root, volume_path_name, buffer_length)) return fail_with(ERROR_FILENAME_EXCED_RANGE, FALSE);
  return TRUE;
}

BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mount_point, LPWSTR volume_name, DWORD length) try {
  using namespace kvn::platform;
  if (mount_point == nullptr || volume_name == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  std::wstring_view name(mount_point);
  if (name.empty() || name.back() != L'\\') return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  for (const volume& v : machine_volumes()) {
    if (equal_folded(name, v.guid_path)) {
      if (!copy_name(v.guid_path, volume_name, length)) return fail_with(ERROR_FILENAME_EXCED_RANGE, FALSE);
      return TRUE;
    }
  }
  std::wstring_view drive = name;
  if (drive.substr(0, 4) == L"\\\\?\\" || drive.substr(0, 4) == L"\\\\.\\") drive.remove_prefix(4);
  if (drive.size() < 3 || drive[1] != L':' || drive[2] != L'\\') return fail_with(ERROR_INVALID_NAME, FALSE);
  const wchar_t letter = static_cast<wchar_t>(std::towupper(drive[0]));
  for (const volume& v : machine_volumes()) {
    // The drive is looked up before the folder test, so a folder on C: answers
    // ERROR_NOT_A_REPARSE_POINT, but one on a drive the machine lacks answers
    // ERROR_FILE_NOT_FOUND.
    if (v.letter == 0 || v.letter != letter) continue;
    // Volumes are mounted at drive roots only: a folder is no mount point.
    if (drive.size() > 3) return fail_with(ERROR_NOT_A_REPARSE_POINT, FALSE);
    if (!copy_name(v.guid_path, volume_name, length)) return fail_with(ERROR_FILENAME_EXCED_RANGE, FALSE);
    return TRUE;
  }
  return fail_with(ERROR_FILE_NOT_FOUND, FALSE);
} catch (const kvn::platform::machine_unusable& unusable) {
  return kvn::platform::fail_with(kvn::platform::answer_unusable(unusable), FALSE);
}
