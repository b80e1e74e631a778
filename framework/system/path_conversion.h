// NT device paths (as the system reports mapped images) turned into drive-letter
// or UNC paths.
#pragma once

#include <string>

namespace kvn::files {

// "\Device\Mup\..." and "\Device\LanmanRedirector\..." become UNC paths,
// "\SystemRoot\..." the Windows folder, "WSL Process" stays, anything else goes
// through the volume GUID path to the volume's drive. Throws
// kvn::exceptions::error: 87 for an empty path, 3 when no volume holds it.
std::wstring nt_path_to_dos_path(const std::wstring& nt_path);
// "\Device\HarddiskVolume3\x" -> "\\?\Volume{...}\x"; throws kvn::exceptions::error
// "Unable to convert NT path '<path>' to a volume GUID path!" (3 when no volume
// matches) or "Unable to enumerate volumes!".
std::wstring nt_path_to_volume_guid_path(const std::wstring& nt_path);
// "\\?\Volume{...}\x" -> "C:\x"; a volume without a drive keeps its GUID path.
// Throws kvn::exceptions::error "Unable to retrieve volume paths for volume '<volume>'!".
std::wstring volume_guid_path_to_dos_path(const std::wstring& guid_path);

}  // namespace kvn::files
