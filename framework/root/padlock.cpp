// PadLock instructions, emitted as bytes so that no assembler support is needed.
// The key schedule and control word of the AES engine sit in EBX and EDX, the IV in EAX.
#include "framework/root/padlock.h"

namespace kvn::root {

padlock_engine_table padlock_engine;

void padlock_aes_ecb(const void* key_schedule, const void* control_word, const void* input, void* output,
                     std::size_t blocks) {
  asm volatile(".byte 0xf3, 0x0f, 0xa7, 0xc8"  // rep xcryptecb
               : "+S"(input), "+D"(output), "+c"(blocks)
               : "b"(key_schedule), "d"(control_word)
               : "memory", "cc");
}

void padlock_aes_cbc(const void* key_schedule, const void* control_word, const void* input, void* output,
                     std::size_t blocks, void* iv) {
  asm volatile(".byte 0xf3, 0x0f, 0xa7, 0xd0"  // rep xcryptcbc
               : "+S"(input), "+D"(output), "+c"(blocks), "+a"(iv)
               : "b"(key_schedule), "d"(control_word)
               : "memory", "cc");
}

void padlock_sha1_message(const void* input, void* state, std::size_t bytes) {
  std::size_t done = 0;
  asm volatile(".byte 0xf3, 0x0f, 0xa6, 0xc8"  // rep xsha1
               : "+S"(input), "+D"(state), "+c"(bytes), "+a"(done)
               :
               : "memory", "cc");
}

void padlock_sha256_message(const void* input, void* state, std::size_t bytes) {
  std::size_t done = 0;
  asm volatile(".byte 0xf3, 0x0f, 0xa6, 0xd0"  // rep xsha256
               : "+S"(input), "+D"(state), "+c"(bytes), "+a"(done)
               :
               : "memory", "cc");
}

// Block mode is selected with EAX = -1 and ECX counting blocks.
void padlock_sha1_blocks(const void* input, void* state, std::size_t blocks) {
  std::size_t mode = ~std::size_t{0};
  asm volatile(".byte 0xf3, 0x0f, 0xa6, 0xc8"
               : "+S"(input), "+D"(state), "+c"(blocks), "+a"(mode)
               :
               : "memory", "cc");
}

void padlock_sha256_blocks(const void* input, void* state, std::size_t blocks) {
  std::size_t mode = ~std::size_t{0};
  asm volatile(".byte 0xf3, 0x0f, 0xa6, 0xd0"
               : "+S"(input), "+D"(state), "+c"(blocks), "+a"(mode)
               :
               : "memory", "cc");
}

void padlock_sha512_blocks(const void* input, void* state, std::size_t blocks) {
  std::size_t mode = ~std::size_t{0};
  asm volatile(".byte 0xf3, 0x0f, 0xa6, 0xe0"  // rep xsha512
               : "+S"(input), "+D"(state), "+c"(blocks), "+a"(mode)
               :
               : "memory", "cc");
}

std::uint32_t padlock_xstore(void* output) {
  std::uint32_t status;
  asm volatile(".byte 0x0f, 0xa7, 0xc0"  // xstore
               : "=a"(status), "+D"(output)
               : "d"(1)
               : "memory", "cc");
  return status & 0x1F;
}

}  // namespace kvn::root
