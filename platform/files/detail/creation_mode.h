// The mode with which the layer makes a file or folder below a drive.
#pragma once

#include <sys/types.h>

namespace kvn::platform::detail {

// CreateFileW's, _wfopen_s's and CreateDirectoryW's creation mode, which the umask then
// narrows: files 0644 (0444 read-only), folders 0755, so that no other account writes,
// renames into or hard-links for writing what the owner's programs make below the drive,
// whatever the umask (the close of a machine narrows nothing below its drive folders). In a
// private_creation scope a file is at most 0600 (0400).
mode_t drive_creation_mode(bool directory, bool read_only = false);

}  // namespace kvn::platform::detail
