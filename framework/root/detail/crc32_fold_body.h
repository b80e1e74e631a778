// The carry-less folding CRC-32, compiled once per instruction encoding: the including
// file defines KVN_CRC32_FOLD_TARGET (the target attribute text) first.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "framework/root/crc32.h"

namespace kvn::root::detail {
namespace {

#define KVN_FOLD_FN static inline __attribute__((always_inline, target(KVN_CRC32_FOLD_TARGET)))

// Each lane becomes its low half times the constant's high half XOR its high half times
// the constant's low half, XOR the next 16 bytes of that lane.
KVN_FOLD_FN __m128i fold_lane(__m128i lane, __m128i constant, __m128i next) {
  __m128i lo = _mm_clmulepi64_si128(lane, constant, 0x10);
  __m128i hi = _mm_clmulepi64_si128(lane, constant, 0x01);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

KVN_FOLD_FN __m128i load(const unsigned char* at) { return _mm_load_si128(reinterpret_cast<const __m128i*>(at)); }

KVN_FOLD_FN std::uint32_t crc32_fold_body(const void* data, std::size_t length, std::uint32_t crc,
                                         const crc32_fold_constants& k) {
  auto p = static_cast<const unsigned char*>(data);
  const crc32_slicing_table& t = *k.table;
  std::size_t head = (0 - reinterpret_cast<std::uintptr_t>(p)) & 15;
  if (length < head + 32) return crc32_slice4(p, length, crc, t);
  if (head != 0) {
    crc = crc32_slice4(p, head, crc, t);
    p += head;
    length -= head;
  }
  const __m128i one = _mm_set_epi64x(static_cast<long long>(k.fold1[1]), static_cast<long long>(k.fold1[0]));

  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  if (length >= 128) {
    const __m128i four = _mm_set_epi64x(static_cast<long long>(k.fold4[1]), static_cast<long long>(k.fold4[0]));
    __m128i x1 = load(p + 16);
    __m128i x2 = load(p + 32);
    __m128i x3 = load(p + 48);
    p += 64;
    length -= 64;
    while (length >= 64) {
      x0 = fold_lane(x0, four, load(p));
      x1 = fold_lane(x1, four, load(p + 16));
      x2 = fold_lane(x2, four, load(p + 32));
      x3 = fold_lane(x3, four, load(p + 48));
      p += 64;
      length -= 64;
    }
    x0 = fold_lane(x0, one, x1);
    x0 = fold_lane(x0, one, x2);
    x0 = fold_lane(x0, one, x3);
  } else {
    p += 16;
    length -= 16;
  }
  while (length >= 16) {
    x0 = fold_lane(x0, one, load(p));
    p += 16;
    length -= 16;
  }

  // 128 to 64 bits: twice, the low 32 bits times the reduction constant into the rest.
  const __m128i reduce = _mm_set_epi64x(static_cast<long long>(k.reduce[1]), static_cast<long long>(k.reduce[0]));
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
  x0 = _mm_xor_si128(_mm_srli_si128(x0, 4), _mm_clmulepi64_si128(_mm_and_si128(x0, low32), reduce, 0x10));
  x0 = _mm_xor_si128(_mm_srli_si128(x0, 4), _mm_clmulepi64_si128(_mm_and_si128(x0, low32), reduce, 0x10));
  auto rest = static_cast<std::uint64_t>(_mm_cvtsi128_si64(x0));

  auto lookup = [&t](std::uint32_t v) {
    return t[3][v & 0xFF] ^ t[2][(v >> 8) & 0xFF] ^ t[1][(v >> 16) & 0xFF] ^ t[0][v >> 24];
  };
  crc = lookup(static_cast<std::uint32_t>(rest)) ^ static_cast<std::uint32_t>(rest >> 32);
  crc = lookup(crc);
  return length != 0 ? crc32_slice4(p, length, crc, t) : crc;
}

#undef KVN_FOLD_FN

}  // namespace
}  // namespace kvn::root::detail
