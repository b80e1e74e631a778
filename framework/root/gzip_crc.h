// The CRC-32 of the gzip trailer (RFC 1952): updates a stored checksum, 0 to start.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvn::root {

std::uint32_t gzip_crc32(std::uint32_t stored, const void* data, std::size_t length);

}  // namespace kvn::root
