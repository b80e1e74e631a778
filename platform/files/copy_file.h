// CopyFileW: a file's data, attributes and last-write time copied to a new or
// existing file.
// Differences from Windows: alternate data streams and security descriptors are
// not copied (the machine keeps neither).
#pragma once

#include "platform/base/win_types.h"

// Copies `existing` to `new_name`. With `fail_if_exists` the target is created
// exclusively (ERROR_FILE_EXISTS when a file of that name exists, whatever
// happens meanwhile); otherwise an existing target is overwritten (a read-only or
// hidden one is refused with ERROR_ACCESS_DENIED). A copy that fails half way is
// removed. FALSE with the last error on failure.
BOOL CopyFileW(LPCWSTR existing, LPCWSTR new_name, BOOL fail_if_exists);
