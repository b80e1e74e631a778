#include "framework/root/gzip_crc.h"

#include "framework/root/crc32.h"

namespace kvn::root {

// The processor-specific routine selected by the installed feature word.
std::uint32_t gzip_crc32(std::uint32_t stored, const void* data, std::size_t length) {
  if (length == 0) return stored;
  return crc32_update(stored, data, length);
}

}  // namespace kvn::root
