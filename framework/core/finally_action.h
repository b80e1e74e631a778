// Runs a scope-exit action that must not throw. A failure inside it (a C++
// exception or a structured exception) requests a dump with reason 3, the
// message "Exception encountered in 'finally' action that should be noexcept" and
// the failure's exception pointers, and is then swallowed.
#pragma once

#include "framework/core/dump_request.h"
#include "platform/exceptions/guarded.h"

namespace kvn::exceptions {

inline constexpr const char* finally_failure_message =
    "Exception encountered in 'finally' action that should be noexcept";

template <typename Action>
void run_finally_action(Action&& action) noexcept {
  kvn::platform::guarded([&] { action(); },
                         [](EXCEPTION_POINTERS* pointers) -> LONG {
                           request_dump_with_context(dump_reason_standard, finally_failure_message, pointers, nullptr);
                           return EXCEPTION_EXECUTE_HANDLER;
                         });
}

}  // namespace kvn::exceptions
