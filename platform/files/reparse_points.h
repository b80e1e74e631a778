// Reparse points: the machine's symbolic links opened as themselves
// (FILE_FLAG_OPEN_REPARSE_POINT) and their reparse data read with
// DeviceIoControl(FSCTL_GET_REPARSE_POINT).
// Differences from Windows: the only reparse points are host symbolic links. An
// absolute link to a folder reads as a junction (IO_REPARSE_TAG_MOUNT_POINT),
// any other link as a symbolic link (IO_REPARSE_TAG_SYMLINK, SYMLINK_FLAG_RELATIVE
// for relative targets); a link handle serves only the reparse data (other
// calls but GetFileInformationByHandle fail with ERROR_INVALID_HANDLE). Name offsets and lengths count
// sizeof(WCHAR) bytes per character, as wide sizes do throughout the process.
#pragma once

#include <string>

#include "platform/base/path_mapper.h"
#include "platform/base/win_types.h"

constexpr DWORD FSCTL_GET_REPARSE_POINT = 0x000900A8;
constexpr DWORD IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003;
constexpr DWORD IO_REPARSE_TAG_SYMLINK = 0xA000000C;
constexpr ULONG SYMLINK_FLAG_RELATIVE = 0x00000001;

// The common head of the reparse data, then the names at byte 16 (mount points)
// or 20 (symbolic links, after their Flags).
struct REPARSE_DATA_HEADER {
  DWORD ReparseTag;
  WORD ReparseDataLength;
  WORD Reserved;
  WORD SubstituteNameOffset;
  WORD SubstituteNameLength;
  WORD PrintNameOffset;
  WORD PrintNameLength;
};
static_assert(sizeof(REPARSE_DATA_HEADER) == 16);

namespace kvn::platform::detail {

// A handle to the symbolic link at `mapped` itself, or null when it is no link.
HANDLE open_reparse_point(const mapped_path& mapped);

struct file_metadata;
// The metadata of the link behind a handle from open_reparse_point: the reparse-point
// attribute (with the folder attribute for a link to a folder), the link's own
// times, index and link count. Returns an errno value: EBADF for another handle.
int reparse_point_metadata(HANDLE handle, file_metadata& out);

}  // namespace kvn::platform::detail

// FSCTL_GET_REPARSE_POINT on a handle opened with FILE_FLAG_OPEN_REPARSE_POINT:
// the link's reparse data; ERROR_NOT_A_REPARSE_POINT for other handles,
// ERROR_INSUFFICIENT_BUFFER when `out_size` is too small. Other control codes
// give ERROR_NOT_SUPPORTED. Handles of disks, ports and volumes answer the storage
// requests of platform/files/disk_devices.h.
BOOL DeviceIoControl(HANDLE device, DWORD control_code, LPVOID in_buffer, DWORD in_size, LPVOID out_buffer,
                     DWORD out_size, LPDWORD bytes_returned, LPOVERLAPPED overlapped);
