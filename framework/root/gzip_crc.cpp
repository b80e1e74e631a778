#include "framework/root/gzip_crc.h"

#include <zlib.h>

namespace kvn::root {

std::uint32_t gzip_crc32(std::uint32_t stored, const void* data, std::size_t length) {
  if (length == 0) return stored;
  return static_cast<std::uint32_t>(crc32_z(stored, static_cast<const Bytef*>(data), length));
}

}  // namespace kvn::root
