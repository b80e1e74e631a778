// The image that CreateProcessW runs, and the command line a child receives.
// Differences from Windows: the PATH entries are those of the layer's environment
// that name Windows folders; App Paths registrations are not consulted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"

namespace kvn::platform {

// CreateProcessW's search when the application name is null: the first token of
// the command line (the text between its quotes when it starts with one; else each
// run up to a blank, growing over the following blanks: "C:\Program Files\x y"
// tries "C:\Program", "C:\Program Files\x", "C:\Program Files\x y"), ".exe" added
// when the name has no extension; a name without a folder is looked for in the
// program's folder, the current folder, System32, System, the Windows folder and
// the PATH folders. ERROR_SUCCESS with the full Windows path of the first existing
// file, or ERROR_FILE_NOT_FOUND (ERROR_PATH_NOT_FOUND for an empty command line).
DWORD find_image_for_command_line(std::wstring_view command_line, std::wstring& image);

// The full Windows path of an application name given to CreateProcessW: completed
// against the current folder, no search, no extension added. ERROR_ACCESS_DENIED
// when it names a folder, ERROR_FILE_NOT_FOUND when nothing is there.
DWORD find_image_for_application_name(std::wstring_view application_name, std::wstring& image);

// The arguments a program's runtime makes of a command line: the first token ends
// at the closing quote or a blank, taken literally; the others follow the rules of
// backslashes before quotes (2n backslashes and a quote: n backslashes and a quote
// that toggles quoting; 2n+1: n backslashes and a literal quote) and "" inside quotes
// is a literal quote.
std::vector<std::wstring> split_command_line(std::wstring_view command_line);

}  // namespace kvn::platform
