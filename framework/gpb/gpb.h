// The program's protobuf messages (generated at build time from the .proto files
// of this folder) and the library's shutdown at exit.
#pragma once

#include "framework/gpb/submit/queued_submit.pb.h"
#include "framework/gpb/vw/vw_backend.pb.h"
#include "framework/gpb/winqual/winqual_metadata.pb.h"

namespace kvn::gpb {

// Longevity of the at-exit action that shuts the protobuf library down.
inline constexpr unsigned protobuf_shutdown_longevity = 10;

// Whether the shutdown action has been registered (it is, at static
// initialization of every image that links the messages).
bool protobuf_shutdown_registered() noexcept;

}  // namespace kvn::gpb
