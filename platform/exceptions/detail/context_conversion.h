// Conversions between the kernel's signal context and the x64 CONTEXT record.
// Both are async-signal-safe (plain copies).
#pragma once

#include <ucontext.h>

#include "platform/exceptions/exception.h"

namespace kvn::platform::detail {

// Fills `out` (control, integer, segment and floating-point state) from a signal's context.
void context_from_ucontext(const ucontext_t& in, CONTEXT& out);
// Writes the registers of `in` back into a signal's context, so that returning
// from the handler resumes with them.
void ucontext_from_context(const CONTEXT& in, ucontext_t& out);

}  // namespace kvn::platform::detail
