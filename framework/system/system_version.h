// Whether the running Windows is at least a given version.
#pragma once

#include <cstdint>

namespace kvn::systools {

// True when the system is at least major.minor (service pack 0 or later). Never throws.
bool is_windows_version_or_greater(std::uint16_t major, std::uint16_t minor);

}  // namespace kvn::systools
