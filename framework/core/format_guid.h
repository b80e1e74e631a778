// The 36-character lower-case text of a GUID, without braces.
#pragma once

#include <string>

#include "platform/base/win_types.h"

namespace kvn {

std::wstring format_guid(const GUID& guid);

}  // namespace kvn
