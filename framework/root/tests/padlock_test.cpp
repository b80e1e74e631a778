/*
 * Checks how detect_padlock turns the Centaur CPUID bits and the processor signature into feature
 * bits, and how it withdraws them when a self-test fails. No such processor is needed:
 * centaur_leaves supplies the CPUID answers and fake functions in padlock_engine replace the
 * engine's operations. The fakes take their orders from g_engine, so a test sets a flag there and
 * runs the detection again. The fixture installs the fakes before each test and puts the old table
 * back afterwards.
 */
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cstring>
#include <map>
#include <stdexcept>

#include "framework/root/cpu_features.h"
#include "framework/root/detail/cpu_padlock.h"
#include "framework/root/padlock.h"

namespace kvn::root {
namespace {

using namespace cpu_bit;

// A processor with Centaur leaves of the test's choosing.
class centaur_leaves final : public processor_access {
 public:
  // Highest Centaur leaf reported. The default just reaches the feature leaf; 0xC0000000 puts that
  // leaf out of reach even when edx is set.
  std::uint32_t top = 0xC0000001;
  std::uint32_t edx = 0;
  bool cpuid(std::uint32_t leaf, std::uint32_t, cpuid_regs& out) override {
    // Clearing first makes other leaves read as zeros, while the call still reports success.
    out = {};
    if (leaf == 0xC0000000) out.eax = top;
    if (leaf == 0xC0000001) out.edx = edx;
    return true;
  }
  // The remaining answers are fixed, so results vary only with top, edx and the signature.
  bool read_xcr0(std::uint64_t&) override { return false; }
  probe_outcome probe(cpu_probe) override { return probe_outcome::passed; }
  bool try_rdrand() override { return true; }
  bool try_rdseed() override { return true; }
  std::uint64_t padlock(std::uint32_t) override { return 0; }
};

// Stand-in engine: the hash operations leave the answers of a correct engine (or wrong
// ones when asked), the AES operations run the cipher with the processor's AES
// instructions, XSTORE stores eight bytes.
struct engine_behaviour {
  // Read by both SHA-256 fakes, so one flag spoils the block form and the message form together.
  bool hash_correct = true;
  bool sha512_correct = true;
  bool sha512_throws = false;
  // Only the ECB fake looks at this; the CBC fake keeps giving right answers.
  bool aes_correct = true;
  int xstores = 0;
};
// The fakes are plain functions with no object to keep state in, so they share this one.
engine_behaviour g_engine;

void put_words(void* state, std::initializer_list<std::pair<int, std::uint32_t>> words) {
  // Only the listed words are written, at four bytes per index, so index 7 lands at byte 28. The
  // rest of the state keeps what the caller put there.
  for (auto [index, value] : words) std::memcpy(static_cast<unsigned char*>(state) + 4 * index, &value, 4);
}

// Leaves the state untouched. The hash bits are still expected, so these tests do not depend on a
// SHA-1 result.
void fake_sha1(const void*, void*, std::size_t) {}
void fake_sha256_blocks(const void*, void* state, std::size_t) {
  // Three words of the digest are enough for the self-test to pass. The wrong answer differs in
  // word 7 alone, so a check that stopped at words 0 and 3 would miss it.
  put_words(state, {{0, 0xD94C26C6}, {3, 0xDF4BE2F9}, {7, g_engine.hash_correct ? 0x3D472E12u : 0u}});
}
void fake_sha256_message(const void*, void* state, std::size_t) {
  put_words(state, {{0, 0x3BC155D6}, {3, 0x0929FDA9}, {7, g_engine.hash_correct ? 0x3050F33Fu : 0u}});
}
void fake_sha512(const void*, void* state, std::size_t) {
  if (g_engine.sha512_throws) throw std::runtime_error("engine fault");
  // Indices count 32-bit halves of 64-bit words: 14 is the low half of the eighth word and 7 the
  // high half of the fourth. The throw above comes before anything is stored.
  put_words(state, {{0, 0x202592A2}, {3, 0xA43696DA}, {7, 0xB1A6455E}, {14, g_engine.sha512_correct ? 0xD03425FCu : 1u}});
}

// The control word's rounds field and direction bit pick the cipher; the key schedule
// is used as given.
__attribute__((target("aes,sse4.1"))) void model_block(const std::uint32_t* schedule, std::uint32_t control,
                                                         const unsigned char* in, unsigned char* out) {
  // A control word of 0x20A, for example, gives 10 rounds from the low four bits and decryption
  // from bit 9.
  const int rounds = static_cast<int>(control & 0xF);
  const bool decrypt = (control >> 9) & 1;
  // The cast comes before the addition, so r steps over whole 16-byte round keys. The load is the
  // unaligned kind because a pointer to 32-bit words promises no 16-byte alignment.
  auto key = [schedule](int r) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(schedule) + r); };
  __m128i s = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), key(0));
  // The schedule needs rounds + 1 keys, 11 for ten rounds. For decryption they must already be in
  // decryption order with the middle keys transformed, as the AES instructions expect.
  for (int r = 1; r < rounds; ++r) s = decrypt ? _mm_aesdec_si128(s, key(r)) : _mm_aesenc_si128(s, key(r));
  s = decrypt ? _mm_aesdeclast_si128(s, key(rounds)) : _mm_aesenclast_si128(s, key(rounds));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), s);
}

void fake_aes_ecb(const void* key, const void* control, const void* in, void* out, std::size_t blocks) {
  std::uint32_t cw;
  std::memcpy(&cw, control, 4);
  for (std::size_t b = 0; b < blocks; ++b)
    model_block(static_cast<const std::uint32_t*>(key), cw, static_cast<const unsigned char*>(in) + 16 * b,
                static_cast<unsigned char*>(out) + 16 * b);
  // One flipped bit in the first block is enough to make the comparison fail.
  if (!g_engine.aes_correct) static_cast<unsigned char*>(out)[0] ^= 1;
}

void fake_aes_cbc(const void* key, const void* control, const void* in, void* out, std::size_t blocks, void* iv) {
  std::uint32_t cw;
  std::memcpy(&cw, control, 4);
  unsigned char previous[16];
  std::memcpy(previous, iv, 16);
  for (std::size_t b = 0; b < blocks; ++b) {
    unsigned char cipher[16], plain[16];
    // The ciphertext is copied before the output is written, so both may share a buffer. It is
    // also needed again as the chaining value of the next block.
    std::memcpy(cipher, static_cast<const unsigned char*>(in) + 16 * b, 16);
    model_block(static_cast<const std::uint32_t*>(key), cw, cipher, plain);
    // The XOR follows the cipher, which is the order of CBC decryption. The first block uses the
    // initialisation vector.
    for (int i = 0; i < 16; ++i) static_cast<unsigned char*>(out)[16 * b + i] = plain[i] ^ previous[i];
    std::memcpy(previous, cipher, 16);
  }
}

std::uint32_t fake_xstore(void*) {
  ++g_engine.xstores;
  // Reports eight bytes but leaves the caller's buffer alone.
  return 8;
}

class Padlock : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table is shared by the whole process and is copied by value. TearDown also runs after a
    // failed or skipped test, so the fakes do not stay behind.
    saved_ = padlock_engine;
    padlock_engine.sha1_blocks = fake_sha1;
    padlock_engine.sha1_message = fake_sha1;
    padlock_engine.sha256_blocks = fake_sha256_blocks;
    padlock_engine.sha256_message = fake_sha256_message;
    padlock_engine.sha512_blocks = fake_sha512;
    padlock_engine.aes_ecb = fake_aes_ecb;
    padlock_engine.aes_cbc = fake_aes_cbc;
    padlock_engine.xstore = fake_xstore;
    // Flags and the call count from an earlier test would otherwise carry over.
    g_engine = {};
  }
  void TearDown() override { padlock_engine = saved_; }
  padlock_engine_table saved_;
};

std::uint32_t edx_bits(std::initializer_list<int> pairs) {
  std::uint32_t v = 0;
  // Each feature takes two neighbouring bits, so 10 gives 0xC00 and {2, 6} gives 0xCC.
  for (int low : pairs) v |= 3u << low;
  return v;
}

TEST_F(Padlock, BitsFromTheCentaurLeavesAndTheSignature) {
  if (!(detect_cpu_features().features & aesni)) GTEST_SKIP() << "the AES stand-in needs AES-NI";
  // The signature matters as much as the bits: the pair at 10 gives only padlock_hash with 0x6A9,
  // but the block mode too with 0x6F0. A signature without any pair gives nothing.
  struct {
    std::uint32_t edx;
    std::uint32_t signature;
    std::uint64_t expected;
  } cases[] = {
      {0, 0x6F2, 0},
      {edx_bits({10}), 0x6A9, padlock_hash},
      {edx_bits({10}), 0x6F0, padlock_hash | padlock_hash_blocks},
      {edx_bits({10, 25}), 0x6F0, padlock_hash | padlock_hash_blocks | padlock_sha512},
      {edx_bits({10, 25}), 0x6A9, padlock_hash},  // SHA-512 needs the block mode
      {edx_bits({6}), 0x6A9, padlock_aes},
      {edx_bits({6, 8}), 0x6F2, padlock_aes | padlock_aes2 | padlock_aes_6f2},
      {edx_bits({2}), 0x6A9, padlock_rng},
      {edx_bits({2, 6, 10}), 0x6F8, padlock_rng | padlock_aes | padlock_hash | padlock_hash_blocks},
      {1u << 10 | 1u << 6 | 1u << 2, 0x6F0, 0},  // one bit of each pair is not enough
  };
  for (const auto& c : cases) {
    centaur_leaves cpu;
    cpu.edx = c.edx;
    EXPECT_EQ(detail::detect_padlock(cpu, c.signature), c.expected) << std::hex << c.edx << " " << c.signature;
  }
  centaur_leaves without;
  // The feature leaf lies above the highest one reported, so its bits must not count.
  without.top = 0xC0000000;
  without.edx = edx_bits({2, 6, 10});
  EXPECT_EQ(detail::detect_padlock(without, 0x6F0), 0u);
}

TEST_F(Padlock, SelfTests) {
  if (!(detect_cpu_features().features & aesni)) GTEST_SKIP() << "the AES stand-in needs AES-NI";
  centaur_leaves cpu;
  cpu.edx = edx_bits({2, 6, 8, 10, 25});
  const std::uint64_t all = padlock_rng | padlock_aes | padlock_aes2 | padlock_hash | padlock_hash_blocks | padlock_sha512;
  // This clean run comes first, so that each later loss can be put down to the one flag changed.
  EXPECT_EQ(detail::detect_padlock(cpu, 0x6F0), all);
  EXPECT_EQ(g_engine.xstores, 1);

  g_engine.sha512_correct = false;  // clears only the SHA-512 bit
  EXPECT_EQ(detail::detect_padlock(cpu, 0x6F0), all & ~padlock_sha512);
  // Without this reset the faults would add up and a lost bit could come from the earlier one.
  g_engine = {};
  g_engine.sha512_throws = true;
  EXPECT_EQ(detail::detect_padlock(cpu, 0x6F0), all & ~padlock_sha512);
  g_engine = {};
  g_engine.aes_correct = false;  // clears the AES engine bits
  EXPECT_EQ(detail::detect_padlock(cpu, 0x6F0), all & ~(padlock_aes | padlock_aes2));
  g_engine = {};
  g_engine.hash_correct = false;  // clears every PadLock bit
  EXPECT_EQ(detail::detect_padlock(cpu, 0x6F0), 0u);
  // Repeated with a signature that has no block mode, so the failure must be noticed with and
  // without it.
  EXPECT_EQ(detail::detect_padlock(cpu, 0x6A9), 0u);
}

TEST_F(Padlock, EngineFaultOutsideTheSha512PartGivesNothing) {
  // Signature 0x6A9 has no block mode, so the message form is the one to break. Unlike a throw
  // from SHA-512, this also costs the random number bit, although its pair is set. No AES pair is
  // set, so AES-NI is not needed.
  padlock_engine.sha256_message = [](const void*, void*, std::size_t) { throw std::runtime_error("illegal"); };
  centaur_leaves cpu;
  cpu.edx = edx_bits({2, 10});
  EXPECT_EQ(detail::detect_padlock(cpu, 0x6A9), 0u);
}

}  // namespace
}  // namespace kvn::root
