// The interface guard's template body (included by property_dispatcher.h).
#pragma once

#include <exception>

#include "framework/core/exceptions.h"
#include "framework/log/log_location.h"

namespace kvn::settings {

// Runs an interface operation and turns its outcome into an integer code: the work's own result, a
// framework exception's code, or -1 for another std::exception, with each caught failure logged
// together with text.
template <typename F>
std::int32_t PropertyOperationGuard(const char* text, F&& work) {
  try {
    return static_cast<std::int32_t>(work());
  } catch (const kvn::exceptions::detail::base& e) {
    LogPropertyOperationError(kvn::log::make_location("settings", "06071DF0", 15), e, text);
    return e.code();
  } catch (const std::exception& e) {
    LogPropertyOperationError(kvn::log::make_location("settings", "06071DF0", 20), e, text);
    return -1;
  }
}

}  // namespace kvn::settings
