// The SHA-256 round constants and the scalar rounds shared by the block transforms.
#pragma once

#include <bit>
#include <cstdint>

namespace kvn::root::detail {

alignas(64) inline constexpr std::uint32_t sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Rotations with the plain rotate instructions (RORX where BMI2 is enabled).
struct rotate_plain {
  template <int N>
  static inline std::uint32_t right(std::uint32_t x) {
    return std::rotr(x, N);
  }
};

// Rotations with SHRD, which the Intel cores of the shift-double list run faster.
struct rotate_shrd {
  template <int N>
  static inline std::uint32_t right(std::uint32_t x) {
    asm("shrdl %1, %0, %0" : "+r"(x) : "i"(N) : "cc");
    return x;
  }
};

// The 64 rounds over a schedule that already holds W[t] + K[t], four words of each
// group of Stride words.
template <class Rotate, int Stride = 4>
__attribute__((always_inline)) inline void sha256_rounds(std::uint32_t state[8], const std::uint32_t* wk) {
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 64
  for (int t = 0; t < 64; ++t) {
    const std::uint32_t s1 =
        Rotate::template right<6>(e) ^ Rotate::template right<11>(e) ^ Rotate::template right<25>(e);
    const std::uint32_t ch = (e & f) ^ (~e & g);
    const std::uint32_t t1 = h + s1 + ch + wk[(t / 4) * Stride + t % 4];
    const std::uint32_t s0 =
        Rotate::template right<2>(a) ^ Rotate::template right<13>(a) ^ Rotate::template right<22>(a);
    const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + s0 + maj;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

}  // namespace kvn::root::detail
