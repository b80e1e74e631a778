// SHA-256 block transform with the SHA extensions (SHA256RNDS2, SHA256MSG1, SHA256MSG2).
#include <immintrin.h>

#include "framework/root/detail/sha256_rounds.h"
#include "framework/root/sha256_block.h"

namespace kvn::root {

__attribute__((target("sha,sse4.1"))) void sha256_block_shani(std::uint32_t state[8], const void* data,
                                                              std::size_t count) {
  auto p = static_cast<const unsigned char*>(data);
  const __m128i swap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  const auto* k = reinterpret_cast<const __m128i*>(detail::sha256_k);

  // The instructions keep the state as ABEF and CDGH.
  __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  abcd = _mm_shuffle_epi32(abcd, 0xB1);        // CDAB
  efgh = _mm_shuffle_epi32(efgh, 0x1B);        // EFGH
  __m128i abef = _mm_alignr_epi8(abcd, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, abcd, 0xF0);

  for (; count != 0; --count, p += 64) {
    const __m128i saved_abef = abef, saved_cdgh = cdgh;
    __m128i m[4];
    for (int i = 0; i < 4; ++i)
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), swap);
    // The schedule runs ahead of the rounds: the words of group g + 1 are finished and
    // those of group g + 3 begun while group g's rounds are in flight.
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      __m128i wk = _mm_add_epi32(m[g & 3], _mm_load_si128(k + g));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      wk = _mm_shuffle_epi32(wk, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
      if (g >= 3 && g <= 14) {
        __m128i& next = m[(g + 1) & 3];
        next = _mm_add_epi32(next, _mm_alignr_epi8(m[g & 3], m[(g - 1) & 3], 4));
        next = _mm_sha256msg2_epu32(next, m[g & 3]);
      }
      if (g >= 1 && g <= 12) m[(g + 3) & 3] = _mm_sha256msg1_epu32(m[(g + 3) & 3], m[g & 3]);
    }
    abef = _mm_add_epi32(abef, saved_abef);
    cdgh = _mm_add_epi32(cdgh, saved_cdgh);
  }

  // Back to ABCD and EFGH.
  abcd = _mm_shuffle_epi32(abef, 0x1B);        // FEBA
  efgh = _mm_shuffle_epi32(cdgh, 0xB1);        // DCHG
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(abcd, efgh, 0xF0));      // DCBA
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(efgh, abcd, 8));     // HGFE
}

}  // namespace kvn::root
