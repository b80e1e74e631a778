// The library's runtime heap for message data blocks.
#pragma once

#include <cstdint>

#include "platform/base/win_types.h"

namespace pipelane {

// A block of `size` bytes (a valid block also for 0); null when memory is exhausted.
BYTE* AllocateData(std::uint16_t size);
void FreeData(void* data);

}  // namespace pipelane
