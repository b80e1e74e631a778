// The VIA/Zhaoxin PadLock engine instructions, one wrapper per instruction and mode.
// Each executes exactly one instruction; callers check the feature word first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvn::root {

void padlock_aes_ecb(const void* key_schedule, const void* control_word, const void* input, void* output,
                     std::size_t blocks);
void padlock_aes_cbc(const void* key_schedule, const void* control_word, const void* input, void* output,
                     std::size_t blocks, void* iv);
// Whole message: the engine pads and finishes; the state buffer is 16-byte aligned.
void padlock_sha1_message(const void* input, void* state, std::size_t bytes);
void padlock_sha256_message(const void* input, void* state, std::size_t bytes);
// Block mode: no padding.
void padlock_sha1_blocks(const void* input, void* state, std::size_t blocks);
void padlock_sha256_blocks(const void* input, void* state, std::size_t blocks);
void padlock_sha512_blocks(const void* input, void* state, std::size_t blocks);
// Returns the number of bytes stored (at most 8 with quality factor 1).
std::uint32_t padlock_xstore(void* output);

// The engine the self-tests and the hash offload drive: the wrappers above, or a
// stand-in installed by tests.
struct padlock_engine_table {
  void (*aes_ecb)(const void*, const void*, const void*, void*, std::size_t) = padlock_aes_ecb;
  void (*aes_cbc)(const void*, const void*, const void*, void*, std::size_t, void*) = padlock_aes_cbc;
  void (*sha1_message)(const void*, void*, std::size_t) = padlock_sha1_message;
  void (*sha256_message)(const void*, void*, std::size_t) = padlock_sha256_message;
  void (*sha1_blocks)(const void*, void*, std::size_t) = padlock_sha1_blocks;
  void (*sha256_blocks)(const void*, void*, std::size_t) = padlock_sha256_blocks;
  void (*sha512_blocks)(const void*, void*, std::size_t) = padlock_sha512_blocks;
  std::uint32_t (*xstore)(void*) = padlock_xstore;
};

extern padlock_engine_table padlock_engine;

}  // namespace kvn::root
