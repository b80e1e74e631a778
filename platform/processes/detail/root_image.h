// The images a root process starts on a machine that another account owns. That
// account administers the machine: it may replace any program of its drives, link a
// tool's place to any host program, and write the settings that name programs and
// their arguments. So a root process there starts only what the owner can't change:
// (a) the build's tools program itself when the image is one of the machine's system-tool
// places (started from that file directly, whatever the owner left at the place; argv[0]
// still names the tool), (b) an image below the running program's own folder, which root
// chose when it started the program, and (c) any other image only where the drive folder,
// every folder below it and the file are root's (or the effective uid's), no link is on
// the way and neither group nor others may write any of them. Anything else is refused
// with ERROR_ACCESS_DENIED. The same holds for the libraries such a process loads, whose
// code runs in it (platform/loader/detail/root_library.h).
#pragma once

#include <string>
#include <string_view>

#include "platform/base/win_types.h"

namespace kvn::platform::detail {

// Opens (O_RDONLY, close-on-exec) the image that a root process on another account's
// machine starts for the full Windows path `image`: a descriptor in `fd`, or an error
// (ERROR_ACCESS_DENIED for an image the owner controls, ERROR_FILE_NOT_FOUND, ...).
DWORD open_image_root_may_start(const std::wstring& image, int& fd);

// Opens (O_RDONLY, close-on-exec) the file `below` (a path under it) from the host folder
// `start` ("" for the host's root) down, every step without following a link, each folder
// and the file only root's (or the effective uid's) to change: a descriptor in `fd`, or
// ERROR_ACCESS_DENIED / ERROR_FILE_NOT_FOUND.
DWORD open_root_only_image(const std::string& start, std::string_view below, int& fd);

}  // namespace kvn::platform::detail
