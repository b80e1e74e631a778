// The shell query behind kvn::files::get_known_folder, replaceable so that tests
// can make the shell fail and reach the fallbacks.
#pragma once

#include "platform/system/known_folders.h"

namespace kvn::files::detail {

using folder_path_query = HRESULT (*)(HWND, int, HANDLE, DWORD, LPWSTR);
folder_path_query& known_folder_query();

}  // namespace kvn::files::detail
