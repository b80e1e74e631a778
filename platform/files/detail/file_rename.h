// Renaming a mapped file or folder to a Windows path, shared by MoveFileExW and
// SetFileInformationByHandle.
#pragma once

#include <string_view>

#include "platform/base/path_mapper.h"
#include "platform/base/win_types.h"

namespace kvn::platform::detail {

// Renames `source` (which exists) to `target`. An existing target is replaced
// only with `replace` and when it is a file that is neither read-only nor held
// without FILE_SHARE_DELETE; a target that names the source itself in another
// spelling changes the spelling. `check_source_share` also refuses a source held
// without FILE_SHARE_DELETE. Whether the target is the source is looked at with the
// rights of each path's place (owners_rights.h) and through no /proc link
// (no_magic_links.h), as the rename itself resolves them: such a link met on the way
// answers 5 (50 without openat2). Returns ERROR_SUCCESS or the Win32 code.
DWORD rename_mapped(const mapped_path& source, std::wstring_view target, bool replace, bool check_source_share);

// Test hook: called by rename_mapped once the target is mapped and before anything looks
// at it again, on the renaming thread; nullptr removes it.
void set_rename_mapped_hook_for_testing(void (*hook)());

}  // namespace kvn::platform::detail
