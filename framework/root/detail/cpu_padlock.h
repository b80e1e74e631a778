// PadLock detection over a given processor and the engine table of padlock.h.
#pragma once

#include <cstdint>

#include "framework/root/cpu_features.h"

namespace kvn::root::detail {

// The inputs of the AES-engine self-test, built at run time.
struct padlock_aes_test_data {
  padlock_aes_test_data();
  alignas(16) std::uint32_t key_schedule[60];
  alignas(16) unsigned char iv[16];
  alignas(16) unsigned char input[64];
};

// Words 0, 5, 10 and 15 of the output of a correct engine.
inline constexpr std::uint32_t padlock_aes_expected_words[4] = {0x67438F47, 0xB2132B0B, 0x72A0D687, 0xC0F8934D};

// AES-128 ECB encryption of the input, AES-192 ECB encryption of three blocks back into
// the input, AES-256 CBC decryption into the output; true when the output matches.
bool aes_engine_self_test();

std::uint64_t detect_padlock(processor_access& cpu, std::uint32_t signature);

}  // namespace kvn::root::detail
