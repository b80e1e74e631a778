// The CPU context of a calling frame: what the system's capture and virtual
// unwind give on Windows. Differences from Windows: frames are unwound with the
// call-frame information the compiler emits (there is no function table to look
// up); the unwound registers are Rip, Rsp and the callee-saved Rbx, Rbp and
// R12-R15, every other register keeps the value captured in this call.
#pragma once

#include "platform/exceptions/exception.h"

namespace kvn::platform {

// Fills `context` with the registers of the frame `frames` calls above the caller
// of this function (0: the caller itself, as it will be when this call returns).
// Stops early at a frame without unwind information. Returns the number of frames
// unwound.
int capture_caller_context(CONTEXT& context, int frames);

}  // namespace kvn::platform
