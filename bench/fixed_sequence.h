// A small pseudo-random sequence for benchmarks: xorshift64*, the same numbers for the
// same seed, so that runs can be compared.
#pragma once

#include <cstdint>

namespace kvn::bench {

struct generator {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 2685821657736338717ull;
  }
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>((next() >> 32) % n); }
};

}  // namespace kvn::bench
