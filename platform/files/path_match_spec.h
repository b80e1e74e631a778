// PathMatchSpecW of the shell's path functions: whether a file name or path
// matches a wildcard specification.
// Differences from Windows: none known for the forms used ('*', '?', several
// specifications separated by ';').
#pragma once

#include "platform/base/win_types.h"

// TRUE when `file` matches one of the ';'-separated specifications of `spec`
// (leading blanks of each skipped): '*' matches any run of characters, '?' one
// character, letters compare without case; "*.*" matches every name.
BOOL PathMatchSpecW(LPCWSTR file, LPCWSTR spec);
