// The machine's volumes and their names: every drive folder of the machine
// (drive_c/, ...) and Z: (the host's root) is a volume with a GUID path
// ("\\?\Volume{...}\") and an NT device ("\Device\HarddiskVolume<n>", n the
// letter's place in the alphabet), and one more volume without a drive letter
// (the system-reserved partition, \Device\HarddiskVolume1) that holds no files.
// Differences from Windows: volumes can't be mounted in folders; QueryDosDeviceW
// answers drive letters and volume names only (no list of all devices). A volume
// is opened as a device by its GUID path without the trailing backslash
// (platform/files/disk_devices.h).
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"

namespace kvn::platform {

struct volume {
  wchar_t letter;          // L'C', or 0 for the volume without a drive letter
  std::wstring guid_path;  // \\?\Volume{...}\ (with the trailing backslash)
  std::wstring device;     // \Device\HarddiskVolume<n>
};

// The volumes of the machine, the one without a letter first, then by letter.
std::vector<volume> machine_volumes();

// The status of the machine's folder of drive `letter` (A-Y: drive_a/ ...), taken from
// the machine folder's descriptor without following a link: false when it is absent,
// a link or not a folder (a drive the path mapper would not resolve beneath either).
bool drive_folder_status(wchar_t letter, struct stat& status);

// The NT device form of a full Windows drive path ("C:\x" ->
// "\Device\HarddiskVolume3\x"); empty when the path has no drive of the machine.
std::wstring device_path_of(std::wstring_view windows_path);

}  // namespace kvn::platform

// Volume enumeration: the first volume's GUID path; INVALID_HANDLE_VALUE with
// ERROR_FILENAME_EXCED_RANGE when `length` is too small for it.
HANDLE FindFirstVolumeW(LPWSTR volume_name, DWORD length);
// The next volume; FALSE with ERROR_NO_MORE_FILES after the last.
BOOL FindNextVolumeW(HANDLE find, LPWSTR volume_name, DWORD length);
BOOL FindVolumeClose(HANDLE find);
// The NT device of a drive ("C:") or volume ("Volume{...}") as a list ending in two
// NULs; returns the characters stored, 0 with ERROR_FILE_NOT_FOUND for an unknown
// name or ERROR_INSUFFICIENT_BUFFER when `max` is too small.
DWORD QueryDosDeviceW(LPCWSTR device_name, LPWSTR target_path, DWORD max);
// The drive roots ("C:\") of a volume given by its GUID path (with the trailing
// backslash) as a list ending in two NULs; an empty list for the volume without a
// letter. FALSE with ERROR_MORE_DATA (and the length needed) when `length` is too
// small, ERROR_INVALID_NAME for a malformed name, ERROR_FILE_NOT_FOUND for an
// unknown volume.
BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volume_name, LPWSTR volume_path_names, DWORD length,
                                      PDWORD return_length);

// The root of the volume that holds a path (made full first): "C:\" for
// "C:\Windows\System32", "\\server\share\" for a UNC path, a volume's GUID
// path for a path below it; the path need not exist. FALSE with
// ERROR_FILENAME_EXCED_RANGE when `buffer_length` (characters) is too small,
// ERROR_INVALID_NAME for a path on no volume.
BOOL GetVolumePathNameW(LPCWSTR file_name, LPWSTR volume_path_name, DWORD buffer_length);
// The GUID path ("\\?\Volume{...}\") of the volume mounted at a drive root
// ("C:\") or named by its GUID path; the mount point must end with a backslash
// (else ERROR_INVALID_PARAMETER). A folder below a root is no mount point
// (ERROR_NOT_A_REPARSE_POINT); an unknown drive gives ERROR_FILE_NOT_FOUND;
// ERROR_FILENAME_EXCED_RANGE when `length` is too small.
BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mount_point, LPWSTR volume_name, DWORD length);
