/*
 * Runs the SHA-256 block functions that this processor supports and holds them to the published
 * digest of "abc" and to the generic function. The list of variants is filtered by the detected
 * feature bits, so a test doesn't execute instructions the processor lacks. A digest is taken by
 * putting the variant into a fresh context between initialisation and the first update. The last
 * test runs no hashing: it passes made-up feature words to the selection function.
 */
#include "framework/root/sha256_block.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "framework/root/cpu_features.h"
#include "framework/root/hash_core.h"

namespace kvn::root {
namespace {

struct variant {
  const char* name;
  sha256_block_function block;
  std::uint64_t needs;
};

// The variants this processor can run; the others are left out here.
std::vector<variant> runnable_variants() {
  const std::uint64_t here = detect_cpu_features().features;
  const variant all[] = {
      {"generic", sha256_block_generic, 0},
      {"ssse3", sha256_block_ssse3, cpu_bit::ssse3},
      {"avx", sha256_block_avx, cpu_bit::ssse3 | cpu_bit::avx},
      {"avx2", sha256_block_avx2, cpu_bit::avx | cpu_bit::avx2 | cpu_bit::bmi1 | cpu_bit::bmi2},
      {"shani", sha256_block_shani, cpu_bit::ssse3 | cpu_bit::sse41 | cpu_bit::sha},
  };
  std::vector<variant> result;
  for (const auto& v : all)
    if ((here & v.needs) == v.needs) result.push_back(v);
  return result;
}

std::array<unsigned char, 32> digest_with(sha256_block_function block, const void* data, std::size_t length) {
  sha256_context context{};
  sha256_init(&context);
  // Set after sha256_init, so that nothing init stores there replaces it, and before any data is
  // hashed.
  context.block = block;
  sha256_update(&context, data, length);
  std::array<unsigned char, 32> out{};
  sha256_finish(&context, out.data(), 0);
  return out;
}

TEST(Sha256Block, EveryVariantGivesTheStandardDigestOfAbc) {
  const std::array<unsigned char, 32> expected = {
      0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
      0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  for (const auto& v : runnable_variants()) {
    // One padded block straight through the block function.
    unsigned char block[64] = {'a', 'b', 'c', 0x80};
    // The padded block ends with the message length in bits, big-endian: 3 bytes are 24 bits,
    // which fit in the last byte.
    block[63] = 24;
    std::uint32_t state[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
    v.block(state, block, 1);
    std::array<unsigned char, 32> out{};
    // Writes each state word high byte first: byte 5 is state[1] >> 16.
    for (int i = 0; i < 32; ++i) out[i] = static_cast<unsigned char>(state[i / 4] >> (24 - 8 * (i % 4)));
    EXPECT_EQ(out, expected) << v.name;
    EXPECT_EQ(digest_with(v.block, "abc", 3), expected) << v.name;
  }
}

TEST(Sha256Block, EveryVariantAgreesWithTheGenericOneAtEveryLengthAndAlignment) {
  const auto variants = runnable_variants();
  std::vector<unsigned char> source(4096);
  std::uint32_t x = 77;
  for (auto& b : source) b = static_cast<unsigned char>((x = x * 1664525 + 1013904223) >> 24);
  // Room for up to 63 bytes skipped to reach the boundary, an offset of up to 15 and 4096 bytes of
  // data.
  std::vector<unsigned char> buffer(4096 + 64 + 16);
  // Rounds up to a multiple of 64, so `alignment` below is the true offset from a 64-byte
  // boundary.
  auto* base = reinterpret_cast<unsigned char*>((reinterpret_cast<std::uintptr_t>(buffer.data()) + 63) & ~std::uintptr_t{63});
  for (std::size_t length = 0; length <= 4096; ++length) {
    const auto expected = digest_with(sha256_block_generic, source.data(), length);
    for (unsigned alignment = 0; alignment < 16; ++alignment) {
      std::memcpy(base + alignment, source.data(), length);
      for (const auto& v : variants)
        ASSERT_EQ(digest_with(v.block, base + alignment, length), expected)
            << v.name << " length " << length << " alignment " << alignment;
    }
  }
}

TEST(Sha256Block, TransformChosenFromTheFeatureWord) {
  using namespace cpu_bit;
  // Feature words are given outright, so the expected choices are the same on every machine.
  struct {
    std::uint64_t word;
    sha256_block_function expected;
  } cases[] = {
      {0, sha256_block_generic},
      {sha | sse41, sha256_block_generic},  // never without SSSE3
      {ssse3, sha256_block_ssse3},
      {ssse3 | sse41 | sha | avx | avx2 | bmi2, sha256_block_shani},
      {ssse3 | avx | avx2 | bmi2, sha256_block_avx2},
      {ssse3 | avx | avx2 | bmi1, sha256_block_ssse3},  // AVX2 without BMI2, not a shift-double core
      {ssse3 | avx | avx2 | shrd_rotate, sha256_block_avx},
      {ssse3 | avx | shrd_rotate, sha256_block_avx},
      {ssse3 | shrd_rotate, sha256_block_ssse3},
  };
  for (const auto& c : cases) EXPECT_EQ(select_sha256_block(c.word), c.expected) << std::hex << c.word;
}

}  // namespace
}  // namespace kvn::root
