// Table-driven CRC-32: the slicing table and the slicing-by-8 and slicing-by-4 routines.
#include <cstring>

#include "framework/root/cpu_features.h"
#include "framework/root/crc32.h"

namespace kvn::root {
namespace {

// Computes the gzip CRC-32 by table lookups and picks the routine for a given processor-feature
// word. The tables and folding constants are built at compile time, so no caller depends on
// start-up order. Each slicing routine aligns the pointer, takes 8 bytes a round and leaves the
// rest to finish_tail. crc32_update adds the complements around whichever routine select_crc32
// returns.
constexpr crc32_slicing_table make_table() {
  crc32_slicing_table t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // One step per bit, low bit first: i = 128 shifts down to 1 in seven steps and the eighth
    // gives 0xEDB88320.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][i] = c;
  }
  // t[k][i] is the effect of byte i followed by k zero bytes, so a round can look up its bytes
  // separately and XOR the results.
  for (int k = 1; k < 8; ++k)
    for (int i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}

constexpr crc32_slicing_table kTable = make_table();
static_assert(kTable[0][1] == 0x77073096u);

// The table travels with the constants because the folding body needs it for the unaligned head,
// the tail and the last reduction.
constexpr crc32_fold_constants kConstants{
    {0x1C6E41596ull, 0x154442BD4ull},
    {0x0CCAA009Eull, 0x1751997D0ull},
    {0x1DB710640ull, 0x163CD6124ull},
    &kTable,
};

inline std::uint32_t load_le32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline std::uint32_t step4(std::uint32_t crc, std::uint32_t word, const crc32_slicing_table& t) {
  crc ^= word;
  // The lowest byte came first in memory and has three bytes after it, so it takes table 3; the
  // top byte takes table 0.
  return t[3][crc & 0xFF] ^ t[2][(crc >> 8) & 0xFF] ^ t[1][(crc >> 16) & 0xFF] ^ t[0][crc >> 24];
}

// The last bytes of a run: 4-byte steps while at least 4 remain, then single bytes.
// Byte steps until `p` is 4-byte aligned; advances `p` and `length`.
inline std::uint32_t align_to_word(std::uint32_t crc, const unsigned char*& p, std::size_t& length,
                                   const crc32_slicing_table& t) {
  while (length != 0 && (reinterpret_cast<std::uintptr_t>(p) & 3) != 0) {
    crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    --length;
  }
  return crc;
}

std::uint32_t finish_tail(std::uint32_t crc, const unsigned char* p, std::size_t length,
                          const crc32_slicing_table& t) {
  while (length >= 4) {
    crc = step4(crc, load_le32(p), t);
    p += 4;
    length -= 4;
  }
  while (length != 0) {
    crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    --length;
  }
  return crc;
}

}  // namespace

const crc32_slicing_table& crc32_table() { return kTable; }
const crc32_fold_constants& crc32_constants() { return kConstants; }

std::uint32_t crc32_slice8(const void* data, std::size_t length, std::uint32_t crc,
                           const crc32_slicing_table& t) {
  auto p = static_cast<const unsigned char*>(data);
  crc = align_to_word(crc, p, length, t);
  if (length > 15) {
    // Stop while 4 to 11 bytes remain for the 4-byte steps.
    while (length >= 12) {
      // Only the first word absorbs the running value, which is 32 bits wide. With 20 bytes, two
      // rounds leave 4.
      std::uint32_t one = load_le32(p) ^ crc;
      std::uint32_t two = load_le32(p + 4);
      crc = t[7][one & 0xFF] ^ t[6][(one >> 8) & 0xFF] ^ t[5][(one >> 16) & 0xFF] ^ t[4][one >> 24] ^
            t[3][two & 0xFF] ^ t[2][(two >> 8) & 0xFF] ^ t[1][(two >> 16) & 0xFF] ^ t[0][two >> 24];
      p += 8;
      length -= 8;
    }
  }
  return finish_tail(crc, p, length, t);
}

std::uint32_t crc32_slice4(const void* data, std::size_t length, std::uint32_t crc,
                           const crc32_slicing_table& t) {
  auto p = static_cast<const unsigned char*>(data);
  crc = align_to_word(crc, p, length, t);
  if (length > 15) {
    while (length >= 12) {
      crc = step4(crc, load_le32(p), t);
      crc = step4(crc, load_le32(p + 4), t);
      p += 8;
      length -= 8;
    }
  }
  return finish_tail(crc, p, length, t);
}

crc32_routine select_crc32(std::uint64_t features) {
  // AVX counts only together with PCLMULQDQ; AVX alone still ends in slicing.
  if (features & cpu_bit::pclmulqdq) return (features & cpu_bit::avx) ? crc32_pclmul_avx : crc32_pclmul;
  return (features & cpu_bit::legacy) ? crc32_sliced4 : crc32_sliced8;
}

std::uint32_t crc32_sliced8(const void* data, std::size_t length, std::uint32_t crc) {
  return crc32_slice8(data, length, crc, kTable);
}

std::uint32_t crc32_sliced4(const void* data, std::size_t length, std::uint32_t crc) {
  return crc32_slice4(data, length, crc, kTable);
}

std::uint32_t crc32_update(std::uint32_t stored, const void* data, std::size_t length) {
  // The inner complement undoes the final one of the previous call, so a message can be fed in
  // pieces; a stored 0 enters as 0xFFFFFFFF.
  return ~select_crc32(installed_cpu_features())(data, length, ~stored);
}

}  // namespace kvn::root
