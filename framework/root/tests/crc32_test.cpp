/*
 * Checks the table-driven and carry-less CRC-32 routines against a bitwise reference, then the
 * selector that picks one from a feature word. The routines take and return the raw register, so
 * the caller does the inversions, while crc32_update does them itself and can continue from a
 * stored checksum. Routines this processor lacks instructions for are filtered out before being
 * called.
 */
#include "framework/root/crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "framework/root/cpu_features.h"

namespace kvn::root {
namespace {

// Bit by bit, straight from the polynomial.
std::uint32_t reference_crc(const unsigned char* p, std::size_t n, std::uint32_t crc) {
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

struct routine_case {
  const char* name;
  crc32_routine routine;
  // All of these bits must be present; 0 lets the routine run on any processor.
  std::uint64_t needs;
};

std::vector<routine_case> runnable_routines() {
  // Detection of this processor decides which carry-less routines can run here.
  const std::uint64_t here = detect_cpu_features().features;
  std::vector<routine_case> all = {
      {"slice8", crc32_sliced8, 0},
      {"slice4", crc32_sliced4, 0},
      {"fold_sse", crc32_pclmul, cpu_bit::pclmulqdq},
      {"fold_avx", crc32_pclmul_avx, cpu_bit::pclmulqdq | cpu_bit::avx},
  };
  std::vector<routine_case> result;
  for (const auto& c : all)
    if ((here & c.needs) == c.needs) result.push_back(c);
  return result;
}

TEST(Crc32, EveryRoutineAgreesWithTheReferenceAtEveryLengthAndAlignment) {
  std::vector<unsigned char> data(4096 + 64);
  std::uint32_t x = 0x12345678;
  for (auto& b : data) b = static_cast<unsigned char>((x = x * 1103515245 + 12345) >> 16);
  // A 64-byte aligned base so that alignment k really is k.
  auto* base = reinterpret_cast<unsigned char*>((reinterpret_cast<std::uintptr_t>(data.data()) + 63) & ~std::uintptr_t{63});
  // With storage aligned to 16, rounding up skips at most 48 bytes, and 48 + 4096 + 16 = 4160 is
  // exactly the size of data. This separate copy stays unchanged while base is overwritten at each
  // alignment.
  std::vector<unsigned char> aligned(base, base + 4096 + 16);

  const auto routines = runnable_routines();
  // The two table routines need no feature, so fewer than two means the filter is broken.
  ASSERT_GE(routines.size(), 2u);
  for (std::size_t length = 0; length <= 4096; ++length) {
    const std::uint32_t start = static_cast<std::uint32_t>(length * 0x9E3779B9u);
    const std::uint32_t expected = reference_crc(aligned.data(), length, start);
    for (unsigned alignment = 0; alignment < 16; ++alignment) {
      unsigned char* at = base + alignment;
      std::memmove(at, aligned.data(), length);
      for (const auto& r : routines)
        ASSERT_EQ(r.routine(at, length, start), expected) << r.name << " length " << length << " alignment " << alignment;
    }
  }
}

TEST(Crc32, CheckValueOfTheStandardString) {
  for (const auto& r : runnable_routines())
    EXPECT_EQ(~r.routine("123456789", 9, ~0u), 0xCBF43926u) << r.name;
  EXPECT_EQ(crc32_update(0, "123456789", 9), 0xCBF43926u);
  // A stored value continues the checksum.
  EXPECT_EQ(crc32_update(crc32_update(0, "1234", 4), "56789", 5), 0xCBF43926u);
}

TEST(Crc32, RoutineChosenFromTheFeatureWord) {
  struct {
    std::uint64_t word;
    crc32_routine expected;
  } cases[] = {
      {0, crc32_sliced8},
      {cpu_bit::legacy, crc32_sliced4},
      {cpu_bit::pclmulqdq, crc32_pclmul},
      {cpu_bit::pclmulqdq | cpu_bit::legacy, crc32_pclmul},
      {cpu_bit::pclmulqdq | cpu_bit::avx, crc32_pclmul_avx},
      {cpu_bit::avx | cpu_bit::sse42, crc32_sliced8},
  };
  // Carry-less multiply outranks the legacy bit, and AVX without it still gives sliced8.
  for (const auto& c : cases) EXPECT_EQ(select_crc32(c.word), c.expected) << std::hex << c.word;
}

}  // namespace
}  // namespace kvn::root
