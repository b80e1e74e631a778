// CRC-32 of the gzip format (reflected polynomial 0xEDB88320) with its table-driven
// and carry-less-multiplication routines. The routines neither invert on entry nor on
// exit: pass the complement of the stored checksum and complement the result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kvn::root {

// Eight tables of 256 entries; table 0 is the bytewise table, table k advances
// table k-1 by one more byte.
using crc32_slicing_table = std::array<std::array<std::uint32_t, 256>, 8>;

// The folding constants, each pair stored as {low 64 bits, high 64 bits}.
struct crc32_fold_constants {
  std::uint64_t fold4[2];
  std::uint64_t fold1[2];
  std::uint64_t reduce[2];
  const crc32_slicing_table* table;
};

const crc32_slicing_table& crc32_table();
const crc32_fold_constants& crc32_constants();

std::uint32_t crc32_slice8(const void* data, std::size_t length, std::uint32_t crc,
                           const crc32_slicing_table& table);
std::uint32_t crc32_slice4(const void* data, std::size_t length, std::uint32_t crc,
                           const crc32_slicing_table& table);
// Need PCLMULQDQ and SSE4.1 (and AVX for the second).
std::uint32_t crc32_fold_sse(const void* data, std::size_t length, std::uint32_t crc,
                             const crc32_fold_constants& constants);
std::uint32_t crc32_fold_avx(const void* data, std::size_t length, std::uint32_t crc,
                             const crc32_fold_constants& constants);
std::uint32_t crc32_pclmul(const void* data, std::size_t length, std::uint32_t crc);
std::uint32_t crc32_pclmul_avx(const void* data, std::size_t length, std::uint32_t crc);

// The slicing routines over the program's table.
std::uint32_t crc32_sliced8(const void* data, std::size_t length, std::uint32_t crc);
std::uint32_t crc32_sliced4(const void* data, std::size_t length, std::uint32_t crc);

using crc32_routine = std::uint32_t (*)(const void* data, std::size_t length, std::uint32_t crc);

// The routine the processor-feature word selects (folding with PCLMULQDQ, AVX-encoded
// when AVX is there; else slicing by 4 on legacy processors, slicing by 8 otherwise).
crc32_routine select_crc32(std::uint64_t features);

// Updates a stored checksum (0 starts a new one) with the routine of the installed
// processor-feature word.
std::uint32_t crc32_update(std::uint32_t stored, const void* data, std::size_t length);

}  // namespace kvn::root
