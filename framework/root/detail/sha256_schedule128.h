// The SHA-256 message schedule four words at a time in 128-bit registers, compiled once
// per encoding: the including file defines KVN_SHA256_TARGET (the target attribute text).
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "framework/root/detail/sha256_rounds.h"

namespace kvn::root::detail {
namespace {

#define KVN_SCHED_FN static inline __attribute__((always_inline, target(KVN_SHA256_TARGET)))

KVN_SCHED_FN __m128i ror32(__m128i x, int n) { return _mm_or_si128(_mm_srli_epi32(x, n), _mm_slli_epi32(x, 32 - n)); }

// sigma1 of the words in dwords 0 and 2 of a register holding [x, x, y, y].
KVN_SCHED_FN __m128i sigma1_pair(__m128i dup) {
  return _mm_xor_si128(_mm_xor_si128(_mm_srli_epi64(dup, 17), _mm_srli_epi64(dup, 19)), _mm_srli_epi32(dup, 10));
}

// W[t..t+3] from x0..x3 = W[t-16..t-1].
KVN_SCHED_FN __m128i next_words(__m128i x0, __m128i x1, __m128i x2, __m128i x3) {
  const __m128i to_low = _mm_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i to_high = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 8, 9, 10, 11);
  const __m128i w15 = _mm_alignr_epi8(x1, x0, 4);
  const __m128i w7 = _mm_alignr_epi8(x3, x2, 4);
  const __m128i s0 = _mm_xor_si128(_mm_xor_si128(ror32(w15, 7), ror32(w15, 18)), _mm_srli_epi32(w15, 3));
  __m128i x = _mm_add_epi32(_mm_add_epi32(x0, s0), w7);
  x = _mm_add_epi32(x, _mm_shuffle_epi8(sigma1_pair(_mm_shuffle_epi32(x3, 0xFA)), to_low));
  x = _mm_add_epi32(x, _mm_shuffle_epi8(sigma1_pair(_mm_shuffle_epi32(x, 0x50)), to_high));
  return x;
}

// Fills wk with W[t] + K[t] of one 64-byte block.
KVN_SCHED_FN void schedule_block(const unsigned char* p, std::uint32_t* wk) {
  const __m128i swap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  __m128i x[4];
  for (int i = 0; i < 4; ++i)
    x[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), swap);
#pragma GCC unroll 16
  for (int g = 0; g < 16; ++g) {
    if (g >= 4) x[g & 3] = next_words(x[g & 3], x[(g + 1) & 3], x[(g + 2) & 3], x[(g + 3) & 3]);
    _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * g),
                    _mm_add_epi32(x[g & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_k + 4 * g))));
  }
}

#undef KVN_SCHED_FN

}  // namespace
}  // namespace kvn::root::detail
