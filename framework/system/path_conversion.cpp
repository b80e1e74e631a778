#include "framework/system/path_conversion.h"

#include <vector>

#include "framework/core/exceptions.h"
#include "framework/core/handle_wrappers.h"
#include "framework/core/nocase.h"
#include "framework/core/string_edit.h"
#include "framework/system/files.h"
#include "platform/base/errors.h"
#include "platform/files/volumes.h"
#include "platform/system/known_folders.h"

namespace kvn::files {
namespace {

bool starts_with_nocase(const std::wstring& text, std::wstring_view prefix) {
  return strings::icompare_n(text, prefix, prefix.size(), strings::classic_locale()) == 0;
}

// Every occurrence of `find`, compared without case as the prefix test does,
// replaced by `put`.
std::wstring replace_all_nocase(const std::wstring& text, std::wstring_view find, std::wstring_view put) {
  std::wstring result;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text.size() - at >= find.size() &&
        strings::icompare_n(std::wstring_view(text).substr(at), find, find.size(), strings::classic_locale()) == 0) {
      result += put;
      at += find.size();
    } else {
      result += text[at++];
    }
  }
  return result;
}

// A volume search handle must be closed with FindVolumeClose, not CloseHandle, and its failure
// value is INVALID_HANDLE_VALUE, not null.
struct volume_search_traits {
  static HANDLE invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(HANDLE handle) noexcept { FindVolumeClose(handle); }
};
using volume_search = wrappers::basic_handle<HANDLE, volume_search_traits>;

}  // namespace

std::wstring nt_path_to_dos_path(const std::wstring& nt_path) {
  if (nt_path.empty()) throw exceptions::error(static_cast<int>(ERROR_INVALID_PARAMETER));
  for (const std::wstring_view prefix : {std::wstring_view(L"\\Device\\LanmanRedirector\\"),
                                         std::wstring_view(L"\\Device\\Mup\\")}) {
    if (starts_with_nocase(nt_path, prefix)) return replace_all_nocase(nt_path, prefix, L"\\\\");
  }
  if (starts_with_nocase(nt_path, L"\\SystemRoot\\"))
    return replace_all_nocase(nt_path, L"\\SystemRoot\\", get_known_folder(CSIDL_WINDOWS) + L"\\");
  if (nt_path == L"WSL Process") return nt_path;
  return volume_guid_path_to_dos_path(nt_path_to_volume_guid_path(nt_path));
}

std::wstring nt_path_to_volume_guid_path(const std::wstring& nt_path) {
  wchar_t name[64];
  const volume_search search(FindFirstVolumeW(name, 64));
  if (!search.valid())
    throw exceptions::error(static_cast<int>(GetLastError()), L"Unable to enumerate volumes!");
  do {
    std::wstring volume(name);
    if (!volume.empty() && volume.back() == L'\\') volume.pop_back();
    // QueryDosDeviceW wants the bare device name, so "\\?\Volume{...}\" is cut at both ends to
    // "Volume{...}".
    const std::wstring dos_name = volume.rfind(L"\\\\?\\", 0) == 0 ? volume.substr(4) : volume;
    wchar_t target[260];
    // In a do-while loop `continue` still runs the condition, so a volume that can't be resolved
    // is skipped and the search moves on.
    if (QueryDosDeviceW(dos_name.c_str(), target, 260) == 0) continue;
    // The closing backslash keeps \Device\HarddiskVolume1 from matching a path on
    // \Device\HarddiskVolume10.
    const std::wstring device = std::wstring(target) + L"\\";
    if (strings::icompare_n(nt_path, device, device.size(), strings::classic_locale()) == 0)
      return replace_all_nocase(nt_path, device, volume + L"\\");
  } while (FindNextVolumeW(search.get(), name, 64));
  const DWORD error = GetLastError();
  throw exceptions::error(static_cast<int>(error == ERROR_NO_MORE_FILES ? ERROR_PATH_NOT_FOUND : error),
                          L"Unable to convert NT path '{}' to a volume GUID path!", nt_path);
}

std::wstring volume_guid_path_to_dos_path(const std::wstring& guid_path) {
  const std::size_t separator = guid_path.size() > 4 ? guid_path.find(L'\\', 4) : std::wstring::npos;
  const std::wstring volume = separator == std::wstring::npos ? guid_path : guid_path.substr(0, separator + 1);
  DWORD needed = 0;
  // Called without a buffer just to learn the size; should `needed` stay 0, the vector still gets
  // one element.
  GetVolumePathNamesForVolumeNameW(volume.c_str(), nullptr, 0, &needed);
  std::vector<wchar_t> names(std::max<DWORD>(needed, 1));
  if (!GetVolumePathNamesForVolumeNameW(volume.c_str(), names.data(), static_cast<DWORD>(names.size()), &needed))
    throw exceptions::error(static_cast<int>(GetLastError()), L"Unable to retrieve volume paths for volume '{}'!",
                            volume);
  // The buffer holds a list of null-terminated paths, so building a string from its start takes
  // the first one. A volume mounted nowhere gives an empty list, and the GUID path is returned
  // unchanged.
  const std::wstring first_mount(names.data());
  if (first_mount.empty()) return guid_path;
  std::wstring path = guid_path;
  replace_all(path, volume, first_mount);
  return path;
}

}  // namespace kvn::files
