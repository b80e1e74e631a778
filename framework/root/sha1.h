// SHA-1, byte-oriented: every message byte is held in its own 32-bit slot of the block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvn::root {

struct sha1_context {
  std::uint32_t h[5];
  std::uint32_t length_low;   // message length in bits
  std::uint32_t length_high;
  std::uint32_t block[64];    // one message byte per slot
  std::int32_t index;         // next free slot
};

void sha1_init(sha1_context* context);
void sha1_update(sha1_context* context, const void* data, std::size_t length);
// Compresses the 64 slots into H0 to H4; the index becomes 0.
void sha1_transform(sha1_context* context);
// Pads the message and writes the 20-byte digest.
void sha1_final(unsigned char digest[20], sha1_context* context);

}  // namespace kvn::root
