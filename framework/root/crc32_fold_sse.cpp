// Carry-less folding CRC-32 in the SSE encoding.
#define KVN_CRC32_FOLD_TARGET "pclmul,sse4.1"
#include "framework/root/detail/crc32_fold_body.h"

namespace kvn::root {

// Wraps the folding CRC-32 for the SSE encoding; crc32_pclmul supplies the program's constants and
// so matches crc32_routine. The target attribute must cover KVN_CRC32_FOLD_TARGET, because the
// always_inline body can't be inlined into a function lacking those features.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t crc32_fold_sse(const void* data, std::size_t length,
                                                                      std::uint32_t crc,
                                                                      const crc32_fold_constants& constants) {
  return detail::crc32_fold_body(data, length, crc, constants);
}

std::uint32_t crc32_pclmul(const void* data, std::size_t length, std::uint32_t crc) {
  return crc32_fold_sse(data, length, crc, crc32_constants());
}

}  // namespace kvn::root
