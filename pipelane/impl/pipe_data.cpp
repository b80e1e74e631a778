/*
 * Backs message data blocks with malloc and free.
 */
#include "pipelane/impl/pipe_data.h"

#include <cstdlib>

namespace pipelane {

// malloc(0) may return null, so size 0 requests one byte.
BYTE* AllocateData(std::uint16_t size) { return static_cast<BYTE*>(std::malloc(size == 0 ? 1 : size)); }

void FreeData(void* data) { std::free(data); }

}  // namespace pipelane
