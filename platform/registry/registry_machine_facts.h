// The machine's own registry content: the operating system's version values
// (HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion, in both views), the
// program folders (HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion), the
// processors of the host (HKLM\HARDWARE\DESCRIPTION\System\CentralProcessor\<n>,
// from /proc/cpuinfo), the keys behind HKEY_CLASSES_ROOT and HKEY_CURRENT_CONFIG,
// and on a new machine the kernel's dump settings with Windows' defaults
// (HKLM\SYSTEM\CurrentControlSet\Control\CrashControl: DumpFile, MinidumpDir);
// plus the file operations pending until the next restart.
// Differences from Windows: the version values are those of one fixed Windows 10
// release; only the processor's name, vendor and clock come from the host.
#pragma once

#include <string_view>

#include "platform/base/win_types.h"

namespace kvn::platform {

class registry_store;

// Creates whatever of the machine's own content is missing; existing values are
// left as they are. Called on the store's first use in a process. The dump
// settings don't count in deciding whether content is missing, so a machine
// whose CrashControl key was deleted keeps it deleted.
void ensure_registry_machine_facts(registry_store& store);

// Appends one operation to PendingFileRenameOperations under
// HKLM\SYSTEM\CurrentControlSet\Control\Session Manager: the source as "\??\<path>",
// then the target as "\??\<path>" ("!\??\<path>" when an existing target is to be
// replaced), or an empty text when the source is to be deleted. Paths are full
// Windows paths. Returns the registry status (5 for a user who is not the
// machine's administrator).
LONG registry_add_pending_file_rename(std::wstring_view source, std::wstring_view target, bool replace_existing);

}  // namespace kvn::platform
