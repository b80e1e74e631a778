// The root library's random generator: a 32-byte hash-chained pool, seeded once per
// process from the system's random-number generator and chained forward by every call
// with the processor's time-stamp counter.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvn::root {

// A SHA-256 fed one byte at a time, independent of the hash core.
struct sha256_bytes {
  std::uint32_t length_low;   // message length in bits
  std::uint32_t length_high;
  std::uint32_t h[8];
  std::uint32_t w[64];        // the first 16 words receive the message bytes
};

void sha256_bytes_init(sha256_bytes* context);
// Compresses the 16 filled words into H.
void sha256_bytes_compress(sha256_bytes* context);
void sha256_bytes_update(sha256_bytes* context, const void* data, std::size_t length);
// Pads, compresses and writes the 32-byte digest.
void sha256_bytes_final(sha256_bytes* context, unsigned char digest[32]);

// Fills output with the SHA-256 of 32 bytes of the system's random-number generator
// and returns it. Should the generator fail, the current time, ids and the time-stamp
// counter are hashed instead.
unsigned char* gather_entropy(unsigned char output[32]);

// An unpredictable 64-bit number; any thread, any time after static initialisation.
// Never fails.
std::uint64_t generate_random();

// Names a thread for an attached debugger; without a debugger nothing happens.
void set_thread_name_legacy(std::uint32_t thread_id, const char* name);

}  // namespace kvn::root
