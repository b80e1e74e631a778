/*
 * Checks that the byte-fed SHA-256 gives correct digests and that random values and gathered
 * entropy do not repeat. The digest is compared with a known answer and then with the separate
 * hash core over many lengths. The remaining tests look only for repetition, not for statistical
 * quality.
 */
#include "framework/root/random.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

#include "framework/root/hash_core.h"
#include "framework/root/sha256_block.h"

namespace kvn::root {
namespace {

std::array<unsigned char, 32> bytes_digest(const void* data, std::size_t length) {
  sha256_bytes context;
  sha256_bytes_init(&context);
  sha256_bytes_update(&context, data, length);
  std::array<unsigned char, 32> out{};
  sha256_bytes_final(&context, out.data());
  return out;
}

TEST(Random, ByteFedSha256IsTheStandardDigest) {
  const std::array<unsigned char, 32> abc = {
      0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
      0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(bytes_digest("abc", 3), abc);

  // Lengths around the padding boundaries, the 40 bytes of pool and counter among them.
  std::vector<unsigned char> data(200);
  // The step 7 is odd, so all 200 bytes differ modulo 256 and a skipped or swapped byte changes
  // the digest.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
  // Padding needs one marker byte and eight length bytes: 55 + 1 + 8 fills one block exactly,
  // while 56 needs a second.
  for (std::size_t length : {0, 40, 55, 56, 63, 64, 65, 128, 200}) {
    sha256_context core{};
    sha256_init(&core);
    // Set after sha256_init, so that the initialisation cannot replace it.
    core.block = sha256_block_generic;
    sha256_update(&core, data.data(), length);
    std::array<unsigned char, 32> expected{};
    sha256_finish(&core, expected.data(), 0);
    EXPECT_EQ(bytes_digest(data.data(), length), expected) << length;
  }
}

TEST(Random, ConsecutiveValuesDifferAlsoAcrossThreads) {
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<std::uint64_t>> values(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&values, t] {
      // Each thread appends only to its own inner vector and the outer one keeps its size, so no
      // lock is needed.
      for (int i = 0; i < kEach; ++i) values[t].push_back(generate_random());
    });
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (const auto& v : values) all.insert(v.begin(), v.end());
  // A set drops duplicates, so one repeated value among the 16000 makes it smaller.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(Random, EntropyDiffersBetweenGatherings) {
  unsigned char a[32], b[32];
  gather_entropy(a);
  gather_entropy(b);
  EXPECT_NE(std::vector<unsigned char>(a, a + 32), std::vector<unsigned char>(b, b + 32));
}

TEST(Random, LegacyThreadNameWithoutDebuggerReturns) {
  // 0xFFFFFFFF stands for the calling thread. The test passes by getting to the next line, so
  // nothing may escape from the call.
  set_thread_name_legacy(0xFFFFFFFF, "worker");
  SUCCEED();
}

}  // namespace
}  // namespace kvn::root
