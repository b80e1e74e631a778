// SHA-256 block transform with the message schedule in SSSE3 registers.
#define KVN_SHA256_TARGET "ssse3"
#include "framework/root/detail/sha256_schedule128.h"
#include "framework/root/sha256_block.h"

namespace kvn::root {

__attribute__((target("ssse3"))) void sha256_block_ssse3(std::uint32_t state[8], const void* data,
                                                         std::size_t count) {
  auto p = static_cast<const unsigned char*>(data);
  alignas(16) std::uint32_t wk[64];
  for (; count != 0; --count, p += 64) {
    detail::schedule_block(p, wk);
    detail::sha256_rounds<detail::rotate_plain>(state, wk);
  }
}

}  // namespace kvn::root
