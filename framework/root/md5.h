// MD5: the block transform and the stream over it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvn::root {

struct md5_context {
  std::uint32_t state[4];  // A, B, C, D
  std::uint32_t count[2];  // message length in bits, low word then high word
  unsigned char buffer[64];
};

// Transforms count (at least 1) consecutive 64-byte blocks into the state.
void md5_block(std::uint32_t state[4], const void* data, std::size_t count);

// Sets the initial state and a zero length.
void md5_init(md5_context* context);
void md5_update(md5_context* context, const void* data, std::size_t length);
// Pads the message, writes the 16-byte digest and leaves the context finished.
void md5_final(unsigned char digest[16], md5_context* context);

}  // namespace kvn::root
