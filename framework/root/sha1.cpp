// SHA-1 stream and compression.
#include "framework/root/sha1.h"

#include <bit>

namespace kvn::root {
namespace {

// The 80-step compression of 16 big-endian words.
inline void compress(std::uint32_t h[5], std::uint32_t w[16]) {
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  // As a parameter w is a pointer, so the copy capture shares the caller's 16 words, which are
  // overwritten as a ring. For t = 16 the indexes are 13, 8, 2 and 0, that is W[t-3], W[t-8],
  // W[t-14] and W[t-16]; the result replaces W[0], which has had its last use.
  auto schedule = [w](int t) {
    std::uint32_t v = std::rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
    w[t & 15] = v;
    return v;
  };
  // f arrives by value, computed from b, c and d before the body shifts them. temp must be taken
  // before e and a are overwritten.
  auto round = [&](std::uint32_t f, std::uint32_t k, std::uint32_t x) {
    std::uint32_t temp = std::rotl(a, 5) + f + e + k + x;
    e = d;
    d = c;
    c = std::rotl(b, 30);
    b = a;
    a = temp;
  };
#pragma GCC unroll 16
  // The expression takes c where a bit of b is 1 and d where it is 0.
  for (int t = 0; t < 16; ++t) round(d ^ (b & (c ^ d)), 0x5A827999, w[t]);
#pragma GCC unroll 4
  for (int t = 16; t < 20; ++t) round(d ^ (b & (c ^ d)), 0x5A827999, schedule(t));
#pragma GCC unroll 20
  for (int t = 20; t < 40; ++t) round(b ^ c ^ d, 0x6ED9EBA1, schedule(t));
#pragma GCC unroll 20
  // A majority vote: a result bit is 1 when at least two of b, c and d have it.
  for (int t = 40; t < 60; ++t) round((b & c) | (d & (b | c)), 0x8F1BBCDC, schedule(t));
#pragma GCC unroll 20
  for (int t = 60; t < 80; ++t) round(b ^ c ^ d, 0xCA62C1D6, schedule(t));
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

inline void add_bits(sha1_context* context, std::uint32_t bits) {
  context->length_low += bits;
  // An unsigned sum below its addend has wrapped: 0xFFFFFFF8 + 8 gives 0, so the high word goes up
  // by one.
  if (context->length_low < bits) ++context->length_high;
}

}  // namespace

// block needs no clearing, because slots from index on are written before they are compressed.
void sha1_init(sha1_context* context) {
  context->h[0] = 0x67452301;
  context->h[1] = 0xEFCDAB89;
  context->h[2] = 0x98BADCFE;
  context->h[3] = 0x10325476;
  context->h[4] = 0xC3D2E1F0;
  context->length_low = context->length_high = 0;
  context->index = 0;
}

void sha1_transform(sha1_context* context) {
  std::uint32_t w[16];
  for (int i = 0; i < 16; ++i) {
    const std::uint32_t* s = context->block + 4 * i;
    w[i] = (s[0] & 0xFF) << 24 | (s[1] & 0xFF) << 16 | (s[2] & 0xFF) << 8 | (s[3] & 0xFF);
  }
  compress(context->h, w);
  context->index = 0;
}

void sha1_update(sha1_context* context, const void* data, std::size_t length) {
  auto p = static_cast<const unsigned char*>(data);
  while (length != 0) {
    // The direct path needs an empty block, or bytes would be compressed out of order. With index
    // 10 and 200 bytes, 54 fill the slots, two blocks go directly and 18 stay in slots.
    if (context->index == 0 && length >= 64) {
      // A whole block straight from the data gives the same state as 64 slot stores.
      std::uint32_t w[16];
      for (int i = 0; i < 16; ++i)
        w[i] = std::uint32_t{p[4 * i]} << 24 | std::uint32_t{p[4 * i + 1]} << 16 |
               std::uint32_t{p[4 * i + 2]} << 8 | p[4 * i + 3];
      compress(context->h, w);
      add_bits(context, 512);
      p += 64;
      length -= 64;
      continue;
    }
    context->block[context->index++] = *p++;
    add_bits(context, 8);
    --length;
    if (context->index == 64) sha1_transform(context);
  }
}

void sha1_final(unsigned char digest[20], sha1_context* context) {
  const std::uint32_t high = context->length_high, low = context->length_low;
  // The 0x80 byte and the length take nine slots, so from index 56 on a second block is needed. At
  // 60, 0x80 goes to slot 60 and zeros to 61 to 63; the transform resets index, and zeros then
  // fill slots 0 to 55. Padding bypasses sha1_update, so the length stays that of the message.
  if (context->index >= 56) {
    context->block[context->index++] = 0x80;
    while (context->index < 64) context->block[context->index++] = 0;
    sha1_transform(context);
    while (context->index < 56) context->block[context->index++] = 0;
  } else {
    context->block[context->index++] = 0x80;
    while (context->index < 56) context->block[context->index++] = 0;
  }
  for (int i = 0; i < 4; ++i) {
    context->block[56 + i] = (high >> (24 - 8 * i)) & 0xFF;
    context->block[60 + i] = (low >> (24 - 8 * i)) & 0xFF;
  }
  sha1_transform(context);
  // Digest bytes are big-endian: i = 5 takes h[1] >> 16. The state has absorbed the padding, so
  // the context needs sha1_init before another message.
  for (int i = 0; i < 20; ++i) digest[i] = static_cast<unsigned char>(context->h[i / 4] >> (24 - 8 * (i % 4)));
}

}  // namespace kvn::root
