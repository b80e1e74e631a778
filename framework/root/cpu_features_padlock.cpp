// Detection of the PadLock engines of VIA/Zhaoxin processors with their self-tests.
#include <cstring>

#include "framework/root/cpu_features.h"
#include "framework/root/detail/cpu_padlock.h"
#include "framework/root/padlock.h"
#include "platform/exceptions/guarded.h"

namespace kvn::root {
namespace detail {
namespace {

// Finds which PadLock engines the processor reports, then runs the hash and AES engines on fixed
// data and keeps their bits only if the results match stored words. The host entry point calls a
// guarded wrapper around the real detection, so an exception that escapes it yields 0. The hash
// test goes first because its failure removes every PadLock bit and thereby skips the AES and
// random-number steps.
bool both(std::uint32_t reg, int low_bit) { return ((reg >> low_bit) & 3) == 3; }

std::uint32_t word(const unsigned char* buffer, int index) {
  std::uint32_t v;
  std::memcpy(&v, buffer + 4 * index, 4);
  return v;
}

// The known-answer test of the hash engine over the bytes 0 to 127.
std::uint64_t hash_engine_self_test(std::uint64_t bits) {
  using namespace cpu_bit;
  alignas(16) unsigned char message[128];
  alignas(16) unsigned char state[128];
  // The state starts as the same bytes 0 to 127, and SHA-256 carries on from what SHA-1 left in
  // it. The words compared afterwards therefore depend on both calls and on their order.
  for (int i = 0; i < 128; ++i) message[i] = state[i] = static_cast<unsigned char>(i);
  bool good;
  if (bits & padlock_hash_blocks) {
    padlock_engine.sha1_blocks(message, state, 1);
    padlock_engine.sha256_blocks(message, state, 1);
    good = word(state, 0) == 0xD94C26C6 && word(state, 3) == 0xDF4BE2F9 && word(state, 7) == 0x3D472E12;
  } else {
    padlock_engine.sha1_message(message, state, 128);
    padlock_engine.sha256_message(message, state, 128);
    good = word(state, 0) == 0x3BC155D6 && word(state, 3) == 0x0929FDA9 && word(state, 7) == 0x3050F33F;
  }
  // Zero tells the caller that the hash engine is unusable altogether; a failed SHA-512 test below
  // removes only its own bit.
  if (!good) return 0;
  if (bits & padlock_sha512) {
    std::memset(state, 0, sizeof state);
    // Starts false so that an exception in the guarded call counts as a wrong answer.
    bool sha512_good = false;
    platform::guarded(
        [&] {
          padlock_engine.sha512_blocks(message, state, 1);
          sha512_good = word(state, 0) == 0x202592A2 && word(state, 3) == 0xA43696DA &&
                        word(state, 7) == 0xB1A6455E && word(state, 14) == 0xD03425FC;
        },
        platform::execute_handler_filter);
    if (!sha512_good) bits &= ~padlock_sha512;
  }
  return bits;
}

}  // namespace

padlock_aes_test_data::padlock_aes_test_data() {
  // Fills 60 words, the size of an AES-256 schedule, with a fixed pattern, not a real key
  // expansion. The product wraps at 32 bits: for i = 1 it is 0x3C6EF372, and the XOR with 1 << 24
  // makes 0x3D6EF372.
  for (int i = 0; i < 60; ++i) key_schedule[i] = 0x9E3779B9u * static_cast<std::uint32_t>(i + 1) ^ (static_cast<std::uint32_t>(i) << 24);
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(0xA5 ^ (i * 17));
  for (int i = 0; i < 64; ++i) input[i] = static_cast<unsigned char>(i);
}

bool aes_engine_self_test() {
  padlock_aes_test_data data;
  alignas(16) unsigned char output[64] = {};
  alignas(16) const std::uint32_t aes128_encrypt = 0x08A;
  alignas(16) const std::uint32_t aes192_encrypt = 0x48C;
  alignas(16) const std::uint32_t aes256_decrypt = 0xA8E;
  padlock_engine.aes_ecb(data.key_schedule, &aes128_encrypt, data.input, output, 4);
  // Takes the output of the first step and overwrites three of the four input blocks, leaving
  // bytes 48 to 63 as they were. The CBC step then works on that mixture, so an error in an
  // earlier step carries through to the end.
  padlock_engine.aes_ecb(data.key_schedule, &aes192_encrypt, output, data.input, 3);
  padlock_engine.aes_cbc(data.key_schedule, &aes256_decrypt, data.input, output, 4, data.iv);
  const std::uint32_t* expected = padlock_aes_expected_words;
  // Words 0, 5, 10 and 15 lie in blocks 0, 1, 2 and 3, so each block is sampled once, at a
  // different word.
  return word(output, 0) == expected[0] && word(output, 5) == expected[1] && word(output, 10) == expected[2] &&
         word(output, 15) == expected[3];
}

std::uint64_t detect_padlock_unguarded(processor_access& cpu, std::uint32_t signature);

std::uint64_t detect_padlock(processor_access& cpu, std::uint32_t signature) {
  std::uint64_t result = 0;
  if (!platform::guarded([&] { result = detect_padlock_unguarded(cpu, signature); }, platform::execute_handler_filter))
    return 0;
  return result;
}

std::uint64_t detect_padlock_unguarded(processor_access& cpu, std::uint32_t signature) {
  using namespace cpu_bit;
  {
    cpuid_regs top, flags;
    if (!cpu.cpuid(0xC0000000, 0, top) || top.eax < 0xC0000001) return 0;
    if (!cpu.cpuid(0xC0000001, 0, flags)) return 0;
    const std::uint32_t edx = flags.edx;
    std::uint64_t bits = 0;
    // An engine counts only if two neighbouring flags are both set: EDX = 0x400 has bit 10 alone,
    // (0x400 >> 10) & 3 = 1, and the hash engine stays off.
    if (both(edx, 10)) {
      bits |= padlock_hash;
      // Accepts signatures 0x6F0 to 0x6FF, whatever the stepping, with no higher bits set.
      if ((signature | 0xF) == 0x6FF) bits |= padlock_hash_blocks;
    }
    if (both(edx, 6)) {
      bits |= padlock_aes;
      if (both(edx, 8)) bits |= padlock_aes2;
      if ((signature & 0xFFF) == 0x6F2) bits |= padlock_aes_6f2;
    }
    if (both(edx, 2)) bits |= padlock_rng;
    if (both(edx, 25) && (bits & padlock_hash_blocks)) bits |= padlock_sha512;

    if (bits & (padlock_hash | padlock_hash_blocks)) {
      const std::uint64_t tested = hash_engine_self_test(bits);
      if (tested == 0) bits &= ~padlock_all;
      else bits = tested;
    }
    if ((bits & padlock_aes) && !aes_engine_self_test()) bits &= ~(padlock_aes | padlock_aes2);
    if (bits & padlock_rng) {
      alignas(16) unsigned char scratch[64];
      // The bytes are discarded. Running the instruction is the test: if it raises, the guard in
      // the caller turns the whole result into 0.
      padlock_engine.xstore(scratch);
    }
    return bits;
  }
}

}  // namespace detail

std::uint64_t detect_padlock(std::uint32_t signature) {
  return detail::detect_padlock(host_processor(), signature);
}

}  // namespace kvn::root
