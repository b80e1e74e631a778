// The system's thread-description functions, resolved by name from
// "Kernel32.dll" before the main function; null where the system lacks them,
// and then threads keep their descriptions.
#pragma once

#include <string>

#include "platform/base/win_types.h"

namespace kvn::tasklib::detail {

using set_thread_description_function = HRESULT (*)(HANDLE thread, PCWSTR description);
using get_thread_description_function = HRESULT (*)(HANDLE thread, PWSTR* description);

extern set_thread_description_function set_thread_description_fn;
extern get_thread_description_function get_thread_description_fn;

// The current thread's description; empty when it has none or the function is
// missing or fails.
std::wstring current_thread_description();
// Sets the current thread's description when the function exists.
void set_current_thread_description(const std::wstring& description);

}  // namespace kvn::tasklib::detail
