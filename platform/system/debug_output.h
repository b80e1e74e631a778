// Debugger output: OutputDebugStringA/W deliver their text to the listeners of the
// in-process debugger-output sink (tests and diagnostics subscribe to it).
// Differences from Windows: no other process sees the text; without listeners it
// is dropped, as on Windows without a debugger.
#pragma once

#include <functional>
#include <string_view>

#include "platform/base/win_types.h"

void OutputDebugStringA(LPCSTR text);
void OutputDebugStringW(LPCWSTR text);

namespace kvn::platform {

using debug_output_listener = std::function<void(std::string_view text)>;

// Adds a listener (called with UTF-8 text on the calling thread); returns its id.
int add_debug_output_listener(debug_output_listener listener);
void remove_debug_output_listener(int id);

}  // namespace kvn::platform
