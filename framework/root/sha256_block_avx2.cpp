// SHA-256 block transform scheduling two blocks at once in the halves of 256-bit
// registers; the rounds use RORX and ANDN.
#include <immintrin.h>

#include "framework/root/detail/sha256_rounds.h"
#include "framework/root/sha256_block.h"

// The helpers carry the same target as the entry function, which lets them be inlined there even
// when the rest of the build does not enable AVX2.
#define KVN_AVX2_TARGET "avx2,bmi,bmi2"
#define KVN_AVX2_FN static inline __attribute__((always_inline, target(KVN_AVX2_TARGET)))

namespace kvn::root {
namespace {

KVN_AVX2_FN __m256i ror32(__m256i x, int n) {
  return _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - n));
}

// Expects a word repeated in both halves of a 64-bit lane, so a 64-bit right shift leaves the
// 32-bit rotation in the low half. The high half is of no use and is dropped by the caller's
// shuffles.
KVN_AVX2_FN __m256i sigma1_pair(__m256i dup) {
  return _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(dup, 17), _mm256_srli_epi64(dup, 19)),
                          _mm256_srli_epi32(dup, 10));
}

// Per 128-bit half, x0 to x3 hold W[t-16] to W[t-1] and the result is W[t] to W[t+3]. The
// alignments pick out W[t-15] to W[t-12] and W[t-7] to W[t-4].
KVN_AVX2_FN __m256i next_words(__m256i x0, __m256i x1, __m256i x2, __m256i x3) {
  const __m256i to_low = _mm256_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 8,
                                          9, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i to_high = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 8, 9, 10, 11, -1, -1, -1,
                                           -1, -1, -1, -1, -1, 0, 1, 2, 3, 8, 9, 10, 11);
  const __m256i w15 = _mm256_alignr_epi8(x1, x0, 4);
  const __m256i w7 = _mm256_alignr_epi8(x3, x2, 4);
  const __m256i s0 =
      _mm256_xor_si256(_mm256_xor_si256(ror32(w15, 7), ror32(w15, 18)), _mm256_srli_epi32(w15, 3));
  __m256i x = _mm256_add_epi32(_mm256_add_epi32(x0, s0), w7);
  // W[t+2] and W[t+3] depend on W[t] and W[t+1], so sigma1 is added in two steps. 0xFA doubles the
  // last two words of x3 to finish the low pair; 0x50 then doubles that finished pair for the high
  // one.
  x = _mm256_add_epi32(x, _mm256_shuffle_epi8(sigma1_pair(_mm256_shuffle_epi32(x3, 0xFA)), to_low));
  x = _mm256_add_epi32(x, _mm256_shuffle_epi8(sigma1_pair(_mm256_shuffle_epi32(x, 0x50)), to_high));
  return x;
}

// Fills wk with W[t] + K[t] of two blocks: in each group of eight words the first
// four belong to block a, the last four to block b.
KVN_AVX2_FN void schedule_pair(const unsigned char* a, const unsigned char* b, std::uint32_t* wk) {
  const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6,
                                        5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  __m256i x[4];
  for (int i = 0; i < 4; ++i) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16 * i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * i));
    x[i] = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), swap);
  }
#pragma GCC unroll 16
  for (int g = 0; g < 16; ++g) {
    // x is a ring of four groups with the oldest at g & 3: g = 5 reads x[1], x[2], x[3], x[0] and
    // overwrites x[1].
    if (g >= 4) x[g & 3] = next_words(x[g & 3], x[(g + 1) & 3], x[(g + 2) & 3], x[(g + 3) & 3]);
    const __m256i k = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(detail::sha256_k + 4 * g)));
    // The aligned store needs wk on a 32-byte boundary with room for 128 words.
    _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 8 * g), _mm256_add_epi32(x[g & 3], k));
  }
}

}  // namespace

__attribute__((target(KVN_AVX2_TARGET))) void sha256_block_avx2(std::uint32_t state[8], const void* data,
                                                                std::size_t count) {
  auto p = static_cast<const unsigned char*>(data);
  alignas(32) std::uint32_t wk[128];
  for (; count >= 2; count -= 2, p += 128) {
    schedule_pair(p, p + 64, wk);
    // The schedules do not depend on the state, but the rounds do: the first block must be
    // finished before the second starts at wk + 4. The stride of 8 skips the other block's words.
    detail::sha256_rounds<detail::rotate_plain, 8>(state, wk);
    detail::sha256_rounds<detail::rotate_plain, 8>(state, wk + 4);
  }
  if (count != 0) {
    // The final odd block is scheduled with itself in the other half.
    schedule_pair(p, p, wk);
    detail::sha256_rounds<detail::rotate_plain, 8>(state, wk);
  }
}

}  // namespace kvn::root
