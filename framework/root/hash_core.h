// The SHA-256 hash core: a streaming context over the selected block transform, which
// can hand whole blocks to the PadLock hash engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/root/sha256_block.h"

namespace kvn::root {

// Whole blocks given to the PadLock hash engine. In block mode the engine hashes in
// place; otherwise it only hashes whole messages and the blocks go through a bounce
// area that ends at an inaccessible guard page.
struct offload_context {
  unsigned char* state;        // 16-byte aligned, at least 128 bytes
  unsigned char* data_start;   // null in block mode
  unsigned char* bounce_base;  // null in block mode
  unsigned char* guard_page;
  std::uint32_t chunk_size;
  std::uint32_t reservation_size;
  std::uint32_t block_size;
  std::uint32_t state_size;
};

struct sha256_context {
  std::uint32_t h[8];
  unsigned char buffer[256];  // SHA-256 uses the first 64 bytes
  std::uint64_t bit_length;
  std::uint32_t buffered;
  offload_context* offload;
  sha256_block_function block;  // null once released
};

// sha256_finish flags.
inline constexpr std::uint32_t sha256_keep = 1;     // pad (if no output) and keep the context
inline constexpr std::uint32_t sha256_restart = 2;  // start a new message
inline constexpr std::uint32_t sha256_wipe = 8;     // zero what is released

void sha256_init(sha256_context* context);
void sha256_update(sha256_context* context, const void* data, std::size_t length);
// Writes the 32-byte digest when output is not null; flags as above. Without flags 1
// and 2 the context is released and must be initialised again before further use.
void sha256_finish(sha256_context* context, unsigned char* output, std::uint32_t flags);

void sha256_compress_buffer(sha256_context* context);
void sha256_pad(sha256_context* context);

// Null when the callbacks are missing or the bounce area can't be set up.
offload_context* offload_create(std::uint32_t block_size, std::uint32_t state_size);
void offload_release(offload_context* offload, bool wipe);
// Returns the number of bytes consumed (0 when it served none).
std::size_t offload_blocks(offload_context* offload, void* hash_state, const void* data, std::size_t count);

}  // namespace kvn::root
