// The dump helper: a process never reads itself for a dump, so the calling process
// runs its own program again as a helper (marked by its first argument) that
// stops and reads the caller from outside and writes the dump, while the
// calling thread waits for it.
#pragma once

#include <cstdint>

#include "platform/base/win_types.h"

namespace kvn::platform::detail {

// Runs the helper when this process was started as one (never returns then).
// Called first thing in the layer's start-up, before any static object exists.
void run_dump_helper_if_asked(int argc, char** argv);

// Writes a dump of the calling process into `fd` through a helper. The exception
// and user-stream arguments are addresses in this process (0: none). Returns
// ERROR_SUCCESS or the helper's error; ERROR_TIMEOUT when it did not finish in
// time, ERROR_NOT_SUPPORTED when this program can't run one (the layer is in a shared
// object: detail::own_image_runs_helpers()). Async-signal-safe: no allocation, no
// locks; the helper starts on a stack of its own (detail::start_sharing_child).
DWORD dump_self_through_helper(int fd, DWORD type, std::uintptr_t exception_info, std::uintptr_t user_streams,
                               const char* machine_root);

}  // namespace kvn::platform::detail
