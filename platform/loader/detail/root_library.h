// The libraries a root process on another account's machine loads: their code runs in
// it, so it loads only what that account can't change, as it starts only such programs
// (platform/processes/detail/root_image.h).
#pragma once

#include <string>

namespace kvn::platform::detail {

// Whether a root process on another account's machine may load the library whose host
// file is `host` (absolute, as the path mapper gives it): below the running program's own
// folder (is_below_programs_folder), or where every folder from the host's root down and
// the file are root's (or the effective uid's), no link is on the way and neither group
// nor others may write them. A library is loaded by its path, so the walk starts at the
// host's root, not at the drive: the machine folder above the drives is the owner's, and
// no library of a drive passes.
bool root_may_load_library(const std::string& host);

}  // namespace kvn::platform::detail
