// A folder private to the program's account, for temporary files at a fixed name
// that other accounts could otherwise create first, and for the account's profile.
// Differences from Windows: the account is the process's user; privacy is the host
// folder's owner and mode 0700.
#pragma once

#include <string_view>

#include "platform/base/win_types.h"

namespace kvn::platform {

// Creates the folder (mode 0700 whatever the umask, 2700 in a set-group-ID folder) or
// accepts an existing one that is a real folder (not a link) owned by this process's
// user, taking group and other access away. Made with the rights with which the process
// reaches the drive (owners_rights.h: root on another account's machine makes the
// owner's folder). `made`, when given, tells whether this call made it.
// ERROR_SUCCESS; ERROR_INVALID_OWNER for a folder of another owner; ERROR_DIRECTORY
// for a link or a file in its place; else the mapping's or the system's code.
DWORD ensure_private_folder(std::wstring_view windows_path, bool* made = nullptr);

}  // namespace kvn::platform
