// SHA-256 block transforms for the instruction-set levels, and their selection from the
// processor-feature word. All compute the same state; the choice only changes speed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvn::root {

// Each transforms count (at least 1) consecutive 64-byte blocks into H0 to H7.
using sha256_block_function = void (*)(std::uint32_t state[8], const void* data, std::size_t count);

void sha256_block_generic(std::uint32_t state[8], const void* data, std::size_t count);
// Needs SSSE3.
void sha256_block_ssse3(std::uint32_t state[8], const void* data, std::size_t count);
// Needs SSSE3 and AVX.
void sha256_block_avx(std::uint32_t state[8], const void* data, std::size_t count);
// Needs AVX2, BMI1 and BMI2.
void sha256_block_avx2(std::uint32_t state[8], const void* data, std::size_t count);
// Needs SSSE3, SSE4.1 and the SHA extensions.
void sha256_block_shani(std::uint32_t state[8], const void* data, std::size_t count);

sha256_block_function select_sha256_block(std::uint64_t features);

}  // namespace kvn::root
