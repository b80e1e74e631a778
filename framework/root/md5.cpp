// MD5 block transform and stream.
#include "framework/root/md5.h"

#include <bit>
#include <cstring>

namespace kvn::root {
namespace {

// Copies through memcpy, so p needs no alignment. The bytes keep the host's order, which gives the
// little-endian words MD5 needs on a little-endian machine: 80 00 00 00 reads as 0x80.
inline std::uint32_t load_le(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// One MD5 step: a becomes b + rotl(a + f(b, c, d) + x + k, s), modulo 2^32. The arguments must be
// plain variables, since a is assigned and b is used twice. The calls pass the four variables in
// rotated order (a b c d, d a b c, c d a b, b c d a), so no values have to be moved between steps.
// The macro ends in its own semicolon.
#define KVN_MD5_STEP(f, a, b, c, d, x, k, s) \
  a += f(b, c, d) + (x) + (k);               \
  a = std::rotl(a, s) + b;

// Bitwise choice without a branch: where b has a 1 the result is d ^ c ^ d = c, where it has a 0
// the result is d.
inline std::uint32_t md5_f(std::uint32_t b, std::uint32_t c, std::uint32_t d) { return d ^ (b & (c ^ d)); }
// The same choice with d as the selector: b where d has a 1, c where it has a 0.
inline std::uint32_t md5_g(std::uint32_t b, std::uint32_t c, std::uint32_t d) { return c ^ (d & (b ^ c)); }
inline std::uint32_t md5_h(std::uint32_t b, std::uint32_t c, std::uint32_t d) { return b ^ c ^ d; }
inline std::uint32_t md5_i(std::uint32_t b, std::uint32_t c, std::uint32_t d) { return c ^ (b | ~d); }

}  // namespace

// Works on local copies of the state and carries them from block to block. A count of 0 reads
// nothing and leaves the state as it was.
void md5_block(std::uint32_t state[4], const void* data, std::size_t count) {
  auto p = static_cast<const unsigned char*>(data);
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; count != 0; --count, p += 64) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load_le(p + 4 * i);
    // Kept for the additions after the 64 steps, which add the block's starting state to its
    // result.
    const std::uint32_t aa = a, bb = b, cc = c, dd = d;

    // Each group of 16 steps reads every word of x once, in its own order. For step i of a group
    // the index is i, then (5i + 1) mod 16, then (3i + 5) mod 16, then 7i mod 16; the second group
    // therefore starts 1, 6, 11, 0.
    KVN_MD5_STEP(md5_f, a, b, c, d, x[0], 0xd76aa478, 7)
    KVN_MD5_STEP(md5_f, d, a, b, c, x[1], 0xe8c7b756, 12)
    KVN_MD5_STEP(md5_f, c, d, a, b, x[2], 0x242070db, 17)
    KVN_MD5_STEP(md5_f, b, c, d, a, x[3], 0xc1bdceee, 22)
    KVN_MD5_STEP(md5_f, a, b, c, d, x[4], 0xf57c0faf, 7)
    KVN_MD5_STEP(md5_f, d, a, b, c, x[5], 0x4787c62a, 12)
    KVN_MD5_STEP(md5_f, c, d, a, b, x[6], 0xa8304613, 17)
    KVN_MD5_STEP(md5_f, b, c, d, a, x[7], 0xfd469501, 22)
    KVN_MD5_STEP(md5_f, a, b, c, d, x[8], 0x698098d8, 7)
    KVN_MD5_STEP(md5_f, d, a, b, c, x[9], 0x8b44f7af, 12)
    KVN_MD5_STEP(md5_f, c, d, a, b, x[10], 0xffff5bb1, 17)
    KVN_MD5_STEP(md5_f, b, c, d, a, x[11], 0x895cd7be, 22)
    KVN_MD5_STEP(md5_f, a, b, c, d, x[12], 0x6b901122, 7)
    KVN_MD5_STEP(md5_f, d, a, b, c, x[13], 0xfd987193, 12)
    KVN_MD5_STEP(md5_f, c, d, a, b, x[14], 0xa679438e, 17)
    KVN_MD5_STEP(md5_f, b, c, d, a, x[15], 0x49b40821, 22)

    KVN_MD5_STEP(md5_g, a, b, c, d, x[1], 0xf61e2562, 5)
    KVN_MD5_STEP(md5_g, d, a, b, c, x[6], 0xc040b340, 9)
    KVN_MD5_STEP(md5_g, c, d, a, b, x[11], 0x265e5a51, 14)
    KVN_MD5_STEP(md5_g, b, c, d, a, x[0], 0xe9b6c7aa, 20)
    KVN_MD5_STEP(md5_g, a, b, c, d, x[5], 0xd62f105d, 5)
    KVN_MD5_STEP(md5_g, d, a, b, c, x[10], 0x02441453, 9)
    KVN_MD5_STEP(md5_g, c, d, a, b, x[15], 0xd8a1e681, 14)
    KVN_MD5_STEP(md5_g, b, c, d, a, x[4], 0xe7d3fbc8, 20)
    KVN_MD5_STEP(md5_g, a, b, c, d, x[9], 0x21e1cde6, 5)
    KVN_MD5_STEP(md5_g, d, a, b, c, x[14], 0xc33707d6, 9)
    KVN_MD5_STEP(md5_g, c, d, a, b, x[3], 0xf4d50d87, 14)
    KVN_MD5_STEP(md5_g, b, c, d, a, x[8], 0x455a14ed, 20)
    KVN_MD5_STEP(md5_g, a, b, c, d, x[13], 0xa9e3e905, 5)
    KVN_MD5_STEP(md5_g, d, a, b, c, x[2], 0xfcefa3f8, 9)
    KVN_MD5_STEP(md5_g, c, d, a, b, x[7], 0x676f02d9, 14)
    KVN_MD5_STEP(md5_g, b, c, d, a, x[12], 0x8d2a4c8a, 20)

    KVN_MD5_STEP(md5_h, a, b, c, d, x[5], 0xfffa3942, 4)
    KVN_MD5_STEP(md5_h, d, a, b, c, x[8], 0x8771f681, 11)
    KVN_MD5_STEP(md5_h, c, d, a, b, x[11], 0x6d9d6122, 16)
    KVN_MD5_STEP(md5_h, b, c, d, a, x[14], 0xfde5380c, 23)
    KVN_MD5_STEP(md5_h, a, b, c, d, x[1], 0xa4beea44, 4)
    KVN_MD5_STEP(md5_h, d, a, b, c, x[4], 0x4bdecfa9, 11)
    KVN_MD5_STEP(md5_h, c, d, a, b, x[7], 0xf6bb4b60, 16)
    KVN_MD5_STEP(md5_h, b, c, d, a, x[10], 0xbebfbc70, 23)
    KVN_MD5_STEP(md5_h, a, b, c, d, x[13], 0x289b7ec6, 4)
    KVN_MD5_STEP(md5_h, d, a, b, c, x[0], 0xeaa127fa, 11)
    KVN_MD5_STEP(md5_h, c, d, a, b, x[3], 0xd4ef3085, 16)
    KVN_MD5_STEP(md5_h, b, c, d, a, x[6], 0x04881d05, 23)
    KVN_MD5_STEP(md5_h, a, b, c, d, x[9], 0xd9d4d039, 4)
    KVN_MD5_STEP(md5_h, d, a, b, c, x[12], 0xe6db99e5, 11)
    KVN_MD5_STEP(md5_h, c, d, a, b, x[15], 0x1fa27cf8, 16)
    KVN_MD5_STEP(md5_h, b, c, d, a, x[2], 0xc4ac5665, 23)

    KVN_MD5_STEP(md5_i, a, b, c, d, x[0], 0xf4292244, 6)
    KVN_MD5_STEP(md5_i, d, a, b, c, x[7], 0x432aff97, 10)
    KVN_MD5_STEP(md5_i, c, d, a, b, x[14], 0xab9423a7, 15)
    KVN_MD5_STEP(md5_i, b, c, d, a, x[5], 0xfc93a039, 21)
    KVN_MD5_STEP(md5_i, a, b, c, d, x[12], 0x655b59c3, 6)
    KVN_MD5_STEP(md5_i, d, a, b, c, x[3], 0x8f0ccc92, 10)
    KVN_MD5_STEP(md5_i, c, d, a, b, x[10], 0xffeff47d, 15)
    KVN_MD5_STEP(md5_i, b, c, d, a, x[1], 0x85845dd1, 21)
    KVN_MD5_STEP(md5_i, a, b, c, d, x[8], 0x6fa87e4f, 6)
    KVN_MD5_STEP(md5_i, d, a, b, c, x[15], 0xfe2ce6e0, 10)
    KVN_MD5_STEP(md5_i, c, d, a, b, x[6], 0xa3014314, 15)
    KVN_MD5_STEP(md5_i, b, c, d, a, x[13], 0x4e0811a1, 21)
    KVN_MD5_STEP(md5_i, a, b, c, d, x[4], 0xf7537e82, 6)
    KVN_MD5_STEP(md5_i, d, a, b, c, x[11], 0xbd3af235, 10)
    KVN_MD5_STEP(md5_i, c, d, a, b, x[2], 0x2ad7d2bb, 15)
    KVN_MD5_STEP(md5_i, b, c, d, a, x[9], 0xeb86d391, 21)

    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef KVN_MD5_STEP

// The buffer is left unset: with a zero count md5_update treats none of its bytes as message data.
void md5_init(md5_context* context) {
  context->state[0] = 0x67452301;
  context->state[1] = 0xEFCDAB89;
  context->state[2] = 0x98BADCFE;
  context->state[3] = 0x10325476;
  context->count[0] = context->count[1] = 0;
}

// Between calls the buffer holds only the unfinished block, 0 to 63 bytes, and its fill level is
// derived from the bit count instead of being stored. New input first completes that block, then
// whole blocks are transformed straight from the input, and the rest is kept for the next call.
void md5_update(md5_context* context, const void* data, std::size_t length) {
  auto input = static_cast<const unsigned char*>(data);
  // Must be read before the count grows. After 70 bytes the count is 560 bits; 560 >> 3 is 70, and
  // 70 & 0x3F leaves 6 bytes in the buffer.
  std::size_t buffered = (context->count[0] >> 3) & 0x3F;
  const auto bits_low = static_cast<std::uint32_t>(length << 3);
  context->count[0] += bits_low;
  // An unsigned sum smaller than its addend has wrapped: 0xFFFFFFF8 + 0x10 gives 8, so one is
  // carried into the high word.
  if (context->count[0] < bits_low) ++context->count[1];
  // Adds the bits that length << 3 loses above bit 31: a length of 0x20000000 adds 0 to the low
  // word and 1 here.
  context->count[1] += static_cast<std::uint32_t>(length >> 29);

  const std::size_t space = 64 - buffered;
  // Strictly less, so input that exactly fills the buffer is transformed now and a full buffer
  // never waits. The inner test keeps memcpy away from a possibly null pointer when length is 0.
  if (length < space) {
    if (length != 0) std::memcpy(context->buffer + buffered, input, length);
    return;
  }
  std::size_t used = 0;
  if (buffered != 0) {
    std::memcpy(context->buffer + buffered, input, space);
    md5_block(context->state, context->buffer, 1);
    used = space;
  }
  const std::size_t blocks = (length - used) / 64;
  if (blocks != 0) {
    md5_block(context->state, input + used, blocks);
    used += blocks * 64;
  }
  // The tail is under 64 bytes and goes to the start of the buffer, whose earlier content has been
  // transformed by now.
  if (length != used) std::memcpy(context->buffer, input + used, length - used);
}

void md5_final(unsigned char digest[16], md5_context* context) {
  unsigned char length_bytes[8];
  // The length has to be captured before padding, because md5_update counts the padding bytes too.
  // Low word first, each word from its lowest byte up.
  for (int i = 0; i < 4; ++i) {
    length_bytes[i] = static_cast<unsigned char>(context->count[0] >> (8 * i));
    length_bytes[4 + i] = static_cast<unsigned char>(context->count[1] >> (8 * i));
  }
  static constexpr unsigned char padding[64] = {0x80};
  const std::size_t buffered = (context->count[0] >> 3) & 0x3F;
  // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes. With 3 bytes buffered it adds
  // 53 (3 + 53 + 8 = 64); with 60 it adds 60 and runs into a second block (60 + 60 + 8 = 128). The
  // result is 1 to 64, so the 0x80 byte is always written and the padding array is long enough.
  const std::size_t pad = buffered < 56 ? 56 - buffered : 120 - buffered;
  md5_update(context, padding, pad);
  // These 8 bytes complete the block, so this call runs the last transform and the state is final
  // afterwards.
  md5_update(context, length_bytes, 8);
  // Each state word is written lowest byte first: 0x67452301 would give 01 23 45 67.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<unsigned char>(context->state[i] >> (8 * j));
}

}  // namespace kvn::root
