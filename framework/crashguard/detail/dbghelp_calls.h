// The live kernel dump request.
#pragma once

#include "platform/base/ntstatus.h"
#include "platform/base/win_types.h"
#include "platform/exceptions/exception.h"

namespace kvn::crashguard::detail {

// The live dump control record (64 bytes).
struct live_dump_control {
  ULONG version = 0;
  ULONG bug_check_code = 0;
  ULONG_PTR bug_check_parameters[4] = {};
  HANDLE file = nullptr;
  HANDLE cancel_event = nullptr;
  ULONG flags = 0;
  ULONG add_pages_control = 0;
};
static_assert(sizeof(live_dump_control) == 64);

// NtSystemDebugControl with the live kernel dump command (37).
NTSTATUS live_kernel_dump(live_dump_control& control);

}  // namespace kvn::crashguard::detail
