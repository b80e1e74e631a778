/*
 * Compares SHA-256 computed through the PadLock offload with the plain software result. Software
 * functions play the engine, hashing real blocks and counting them, so the tests see both the
 * digest and how much work was offloaded. sha256_init picks the block function and the offload
 * from the installed feature word and callbacks, so each test sets these first. They are
 * process-wide, and the fixture saves and restores them.
 */
#include "framework/root/hash_core.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/root/cpu_features.h"
#include "framework/root/padlock.h"

namespace kvn::root {
namespace {

std::vector<unsigned char> pattern(std::size_t n) {
  std::vector<unsigned char> d(n);
  // The product alone repeats every 256 bytes; the shifted term adds 1 every 512 bytes, so distant
  // stretches of the data differ.
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
  return d;
}

std::array<unsigned char, 32> digest(const std::vector<unsigned char>& data, std::size_t piece = 0) {
  sha256_context c{};
  sha256_init(&c);
  if (piece == 0) {
    sha256_update(&c, data.data(), data.size());
  } else {
    // A piece size such as 7 doesn't divide 64, so blocks have to be assembled across calls. The
    // last piece is cut to what is left.
    for (std::size_t at = 0; at < data.size(); at += piece) sha256_update(&c, data.data() + at, std::min(piece, data.size() - at));
  }
  std::array<unsigned char, 32> out{};
  sha256_finish(&c, out.data(), 0);
  return out;
}

// The expected digest: the same context code, but forced onto the generic block function with no
// offload. It never touches the engine's block counter.
std::array<unsigned char, 32> reference(const std::vector<unsigned char>& data) {
  sha256_context c{};
  sha256_init(&c);
  c.block = sha256_block_generic;
  if (c.offload != nullptr) {
    offload_release(c.offload, false);
    // Cleared after the release so that update and finish neither use it nor release it again.
    c.offload = nullptr;
  }
  sha256_update(&c, data.data(), data.size());
  std::array<unsigned char, 32> out{};
  sha256_finish(&c, out.data(), 0);
  return out;
}

// Installs a feature word, callbacks and a PadLock stand-in for one test.
class HashCore : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_word_ = installed_cpu_features();
    saved_callbacks_ = hash_callbacks;
    saved_engine_ = padlock_engine;
    hash_callbacks.allocate = std::malloc;
    hash_callbacks.release = std::free;
    engine_blocks_ = 0;
  }
  void TearDown() override {
    cpu_features.store(saved_word_);
    hash_callbacks = saved_callbacks_;
    padlock_engine = saved_engine_;
  }
  std::uint64_t saved_word_ = 0;
  hash_callback_table saved_callbacks_;
  padlock_engine_table saved_engine_;

 public:
  // Static because the engine functions and reserve are plain function pointers with no access to
  // the fixture object.
  static inline std::size_t engine_blocks_ = 0;
  static inline unsigned char* guard_ = nullptr;
};

// The engine's block mode: SHA-256 on the state area in place.
void software_sha256_blocks(const void* input, void* state, std::size_t blocks) {
  std::uint32_t h[8];
  // The state arrives as an untyped pointer; copying its 32 bytes into an array of words and back
  // avoids relying on its alignment.
  std::memcpy(h, state, 32);
  sha256_block_generic(h, input, blocks);
  std::memcpy(state, h, 32);
  HashCore::engine_blocks_ += blocks;
}

// Thrown in place of a page fault and caught by the test's call_slot, which turns it into a
// nonzero code.
struct guard_fault {};

// The engine's whole-message mode up to the guard page: every whole block updates the
// state area, and reading the byte on the guard page faults.
void software_sha256_message(const void* input, void* state, std::size_t bytes) {
  auto p = static_cast<const unsigned char*>(input);
  for (std::size_t b = 0; b < bytes / 64; ++b) software_sha256_blocks(p + 64 * b, state, 1);
  // Rounds the byte count down to whole blocks: 1089 bytes give 17 blocks, ending at 1088. If that
  // end is where the guard page begins, the next read would fault.
  if (p + bytes / 64 * 64 == HashCore::guard_) throw guard_fault{};
  ADD_FAILURE() << "the engine was not run up to the guard page";
}

void* reserve(std::size_t size) {
  void* base = std::aligned_alloc(4096, size);
  // The last 4096 bytes play the guard page. They aren't protected; the engine function compares
  // addresses instead.
  HashCore::guard_ = static_cast<unsigned char*>(base) + size - 4096;
  return base;
}

TEST_F(HashCore, NoOffloadWithoutPadlock) {
  cpu_features.store(cpu_bit::sse | cpu_bit::sse2 | cpu_bit::ssse3);
  sha256_context c{};
  sha256_init(&c);
  EXPECT_EQ(c.offload, nullptr);
  EXPECT_EQ(c.block, sha256_block_ssse3);
  sha256_finish(&c, nullptr, 0);
}

TEST_F(HashCore, BlockModeOffloadGivesTheSameDigest) {
  cpu_features.store(cpu_bit::padlock_hash | cpu_bit::padlock_hash_blocks);
  padlock_engine.sha256_blocks = software_sha256_blocks;
  for (std::size_t length : {0, 1, 63, 64, 65, 1000, 5000}) {
    const auto data = pattern(length);
    engine_blocks_ = 0;
    EXPECT_EQ(digest(data), reference(data)) << length;
    // Padding adds a marker byte and an 8-byte length: 0 bytes make 1 block, while 63 and 64 make
    // 2. This is checked before the next digest raises the counter.
    EXPECT_EQ(engine_blocks_, (length + 8) / 64 + 1) << length;  // every block, padding included
    EXPECT_EQ(digest(data, 7), reference(data)) << length;
  }
}

TEST_F(HashCore, WholeMessageOffloadRunsToTheGuardPage) {
  cpu_features.store(cpu_bit::padlock_hash);
  padlock_engine.sha256_message = software_sha256_message;
  hash_callbacks.page_size = 4096;
  hash_callbacks.reserve_pages = reserve;
  // Nothing to commit, since the allocated memory is usable from the start.
  hash_callbacks.commit_pages = [](void*, std::size_t) { return true; };
  hash_callbacks.release_pages = [](void* base, std::size_t) { std::free(base); };
  hash_callbacks.call_slot = [](void (*function)(void*), void* argument) -> std::uint32_t {
    try {
      function(argument);
      return 0;
    } catch (const guard_fault&) {
      return 42003;
    }
  };
  struct {
    std::size_t length;
    // Data goes through in runs of 16384 bytes, or 256 blocks. After one run, a remainder of 1100
    // gives 17 more blocks and leaves 12 bytes to software. 50000 is three runs plus 848, too
    // short to offload; 51024 leaves 1872, which gives 29 blocks.
    std::size_t engine_blocks;  // whole blocks the engine hashes; remainders of 1023 bytes or less are software
  } cases[] = {{100, 0}, {1023, 0}, {1088, 17}, {16384, 256}, {16384 + 1000, 256}, {16384 + 1100, 256 + 17}, {50000, 768}, {50000 + 1024, 768 + 29}};
  for (const auto& c : cases) {
    const auto data = pattern(c.length);
    engine_blocks_ = 0;
    EXPECT_EQ(digest(data), reference(data)) << c.length;
    EXPECT_EQ(engine_blocks_, c.engine_blocks) << c.length;
  }
  // Without a guarded call there is no bounce area and the software does everything.
  hash_callbacks.call_slot = nullptr;
  sha256_context plain{};
  sha256_init(&plain);
  EXPECT_EQ(plain.offload, nullptr);
  sha256_finish(&plain, nullptr, 0);
}

TEST_F(HashCore, FinishFlags) {
  const auto abc = std::vector<unsigned char>{'a', 'b', 'c'};
  const auto expected = reference(abc);
  sha256_context c{};
  sha256_init(&c);
  std::array<unsigned char, 32> out{};

  // 2: the digest, then a fresh message on the same context.
  sha256_update(&c, "xyz", 3);
  sha256_finish(&c, out.data(), sha256_restart);
  // Matches the digest of abc alone only if the restart dropped xyz.
  sha256_update(&c, abc.data(), 3);
  sha256_finish(&c, out.data(), sha256_keep);
  EXPECT_EQ(out, expected);
  // sha256_keep leaves the context in use, whereas flag 0 below clears its block pointer.
  EXPECT_NE(c.block, nullptr);

  // 0 without output: released without computing anything.
  sha256_init(&c);
  sha256_update(&c, abc.data(), 3);
  // Hashing the padding would change these words, so equality afterwards shows that no block was
  // processed.
  std::uint32_t h_before[8];
  std::memcpy(h_before, c.h, sizeof h_before);
  sha256_finish(&c, nullptr, 0);
  EXPECT_EQ(c.block, nullptr);
  EXPECT_EQ(std::memcmp(h_before, c.h, sizeof h_before), 0);

  // 8: the released context is zeroed.
  sha256_init(&c);
  sha256_update(&c, abc.data(), 3);
  sha256_finish(&c, out.data(), sha256_wipe);
  EXPECT_EQ(out, expected);
  const sha256_context zero{};
  EXPECT_EQ(std::memcmp(&c, &zero, sizeof c), 0);

  sha256_finish(nullptr, out.data(), 0);  // a null context does nothing
}

}  // namespace
}  // namespace kvn::root
