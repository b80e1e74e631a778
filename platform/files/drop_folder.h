// A folder that every account may add files to, while only the owner of an entry may
// rename or delete it: the host form of a Windows folder whose descriptor lets users
// add files but neither change nor delete the files of others (each file's creator
// owns it).
// Differences from Windows: the rule is the host folder's mode 01777 (the sticky bit);
// what others may do with a file's content is that file's own mode.
#pragma once

#include <string_view>

#include "platform/base/win_types.h"

namespace kvn::platform {

// Creates the folder with that rule. ERROR_SUCCESS; ERROR_ALREADY_EXISTS for a name
// that exists (left as it is); else CreateDirectoryW's code, or the system's when the
// rule can't be set (the new folder is then removed again).
DWORD create_drop_folder(std::wstring_view windows_path);

}  // namespace kvn::platform
