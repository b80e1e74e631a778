// The whole-message offload with the real page callbacks and guarded call: the
// stand-in engine reads every byte it is given, so the byte on the guard page faults
// and the guarded call absorbs the fault.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "framework/root/cpu_features.h"
#include "framework/root/hash_core.h"
#include "framework/root/padlock.h"

namespace kvn::root {
namespace {

std::size_t g_engine_blocks = 0;

void reading_sha256_message(const void* input, void* state, std::size_t bytes) {
  auto p = static_cast<const volatile unsigned char*>(input);
  unsigned char block[64];
  for (std::size_t at = 0; at < bytes; ++at) {
    block[at % 64] = p[at];  // the byte after the last whole block lies on the guard page
    if (at % 64 == 63) {
      std::uint32_t h[8];
      std::memcpy(h, state, 32);
      sha256_block_generic(h, block, 1);
      std::memcpy(state, h, 32);
      ++g_engine_blocks;
    }
  }
  ADD_FAILURE() << "the guard page did not fault";
}

std::array<unsigned char, 32> digest(const std::vector<unsigned char>& data, bool offload) {
  sha256_context c{};
  sha256_init(&c);
  if (!offload && c.offload != nullptr) {
    offload_release(c.offload, false);
    c.offload = nullptr;
  }
  sha256_update(&c, data.data(), data.size());
  std::array<unsigned char, 32> out{};
  sha256_finish(&c, out.data(), sha256_wipe);
  return out;
}

TEST(HashCoreGuardPage, WholeMessageOffloadStopsAtTheGuardPage) {
  hash_reinit(true);
  const std::uint64_t saved_word = installed_cpu_features();
  const padlock_engine_table saved_engine = padlock_engine;
  cpu_features.store(cpu_bit::padlock_hash);
  padlock_engine.sha256_message = reading_sha256_message;

  sha256_context probe{};
  sha256_init(&probe);
  ASSERT_NE(probe.offload, nullptr);
  EXPECT_NE(probe.offload->bounce_base, nullptr);
  EXPECT_EQ(probe.offload->guard_page, probe.offload->bounce_base + 16384);
  sha256_finish(&probe, nullptr, 0);

  for (std::size_t length : {2000, 16384, 40000}) {
    std::vector<unsigned char> data(length);
    for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<unsigned char>(i * 13 + 1);
    g_engine_blocks = 0;
    const auto offloaded = digest(data, true);
    EXPECT_GT(g_engine_blocks, 0u) << length;
    EXPECT_EQ(offloaded, digest(data, false)) << length;
  }
  padlock_engine = saved_engine;
  cpu_features.store(saved_word);
}

}  // namespace
}  // namespace kvn::root
