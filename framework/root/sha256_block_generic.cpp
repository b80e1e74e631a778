// Scalar SHA-256 block transform, and the selection of the transform.
#include <cstring>

#include "framework/root/cpu_features.h"
#include "framework/root/detail/sha256_rounds.h"
#include "framework/root/sha256_block.h"

namespace kvn::root {

void sha256_block_generic(std::uint32_t state[8], const void* data, std::size_t count) {
  auto p = static_cast<const unsigned char*>(data);
  for (; count != 0; --count, p += 64) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) {
      std::uint32_t v;
      // memcpy allows data at any alignment; the swap turns the big-endian message words into the
      // little-endian host's order.
      std::memcpy(&v, p + 4 * t, 4);
      w[t] = __builtin_bswap32(v);
    }
    for (int t = 16; t < 64; ++t) {
      const std::uint32_t s0 = std::rotr(w[t - 15], 7) ^ std::rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const std::uint32_t s1 = std::rotr(w[t - 2], 17) ^ std::rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    // The constants go in after the schedule is complete, since later words are built from the
    // plain ones. sha256_rounds takes the sums W[t] + K[t].
    for (int t = 0; t < 64; ++t) w[t] += detail::sha256_k[t];
    detail::sha256_rounds<detail::rotate_plain>(state, w);
  }
}

sha256_block_function select_sha256_block(std::uint64_t features) {
  // The order of the tests is the order of preference. With AVX but without both AVX2 and BMI2,
  // the AVX transform is chosen when shrd_rotate is set; otherwise the choice falls through to
  // SSSE3.
  if (!(features & cpu_bit::ssse3)) return sha256_block_generic;
  if (features & cpu_bit::sha) return sha256_block_shani;
  if (features & cpu_bit::avx) {
    if ((features & cpu_bit::avx2) && (features & cpu_bit::bmi2)) return sha256_block_avx2;
    if (features & cpu_bit::shrd_rotate) return sha256_block_avx;
  }
  return sha256_block_ssse3;
}

}  // namespace kvn::root
