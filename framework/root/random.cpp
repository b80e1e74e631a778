// The random generator with its byte-fed SHA-256, and the legacy thread naming.
#include "framework/root/random.h"

#include <x86intrin.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "framework/root/detail/sha256_rounds.h"
#include "platform/system/bcrypt_random.h"
#include "platform/exceptions/exception.h"
#include "platform/exceptions/guarded.h"

namespace kvn::root {
namespace {

// Shifts the byte into the word that the bit count selects, so bytes are packed big-endian: after
// 5 bytes length_low is 40 and the next goes to w[1]. Four shifts push out whatever the word held
// from the previous block. A full block of 512 bits is compressed at once.
void feed(sha256_bytes* context, unsigned char byte) {
  std::uint32_t& word = context->w[(context->length_low / 32) % 16];
  word = word << 8 | byte;
  context->length_low += 8;
  if (context->length_low == 0) ++context->length_high;
  if (context->length_low % 512 == 0) sha256_bytes_compress(context);
}

// Hashes the object's bytes in memory order, so T must be trivially copyable.
template <typename T>
void feed_value(sha256_bytes* context, T value) {
  unsigned char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  sha256_bytes_update(context, bytes, sizeof bytes);
}

// Held through a whole generate_random call, since each result depends on the pool left by the one
// before.
std::mutex g_generator_lock;

}  // namespace

void sha256_bytes_init(sha256_bytes* context) {
  static constexpr std::uint32_t h0[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                          0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
  context->length_low = context->length_high = 0;
  std::memcpy(context->h, h0, sizeof h0);
  std::memset(context->w, 0, sizeof context->w);
}

// Needs w[0] to w[15] complete. It expands them into w[16] to w[63], then adds the round constants
// up front so the rounds take one prepared word each.
void sha256_bytes_compress(sha256_bytes* context) {
  std::uint32_t* w = context->w;
  for (int t = 16; t < 64; ++t) {
    const std::uint32_t s0 = std::rotr(w[t - 15], 7) ^ std::rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const std::uint32_t s1 = std::rotr(w[t - 2], 17) ^ std::rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  std::uint32_t wk[64];
  for (int t = 0; t < 64; ++t) wk[t] = w[t] + detail::sha256_k[t];
  detail::sha256_rounds<detail::rotate_plain>(context->h, wk);
}

void sha256_bytes_update(sha256_bytes* context, const void* data, std::size_t length) {
  auto p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < length; ++i) feed(context, p[i]);
}

void sha256_bytes_final(sha256_bytes* context, unsigned char digest[32]) {
  // Saved first because feed also counts the padding, while the length field must hold the
  // message's own length.
  const std::uint32_t high = context->length_high, low = context->length_low;
  // 32 bytes are 256 bits: 0x80 makes 264 and 23 zero bytes reach 448. A 56-byte message has no
  // room left for the length, so the zeros run through the block's end, feed compresses it and
  // padding goes on in the next.
  feed(context, 0x80);
  while (context->length_low % 512 != 448) feed(context, 0);
  // The length is written straight into the last two words, past feed, so the final block must be
  // compressed by hand.
  context->w[14] = high;
  context->w[15] = low;
  sha256_bytes_compress(context);
  // Most significant byte first: digest[5] is h[1] shifted right by 16.
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<unsigned char>(context->h[i / 4] >> (24 - 8 * (i % 4)));
}

unsigned char* gather_entropy(unsigned char output[32]) {
  sha256_bytes context;
  sha256_bytes_init(&context);
  unsigned char seed[32];
  // The preferred-generator flag is what permits the null algorithm handle.
  if (BCryptGenRandom(nullptr, seed, sizeof seed, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == STATUS_SUCCESS) {
    sha256_bytes_update(&context, seed, sizeof seed);
    std::memset(seed, 0, sizeof seed);
  } else {
    feed_value(&context, std::chrono::system_clock::now().time_since_epoch().count());
    feed_value(&context, std::chrono::steady_clock::now().time_since_epoch().count());
    feed_value(&context, std::hash<std::thread::id>{}(std::this_thread::get_id()));
    feed_value(&context, __rdtsc());
  }
  sha256_bytes_final(&context, output);
  return output;
}

std::uint64_t generate_random() {
  std::lock_guard<std::mutex> lock(g_generator_lock);
  static unsigned char pool[32];
  // The comma expression ties seeding to the initialisation of a static, so it runs on the first
  // call only.
  static const bool seeded = (gather_entropy(pool), true);
  (void)seeded;
  sha256_bytes context;
  sha256_bytes_init(&context);
  // The new pool is the hash of 40 bytes, the old pool and the 8-byte counter, and its first 8
  // bytes become the result.
  sha256_bytes_update(&context, pool, sizeof pool);
  feed_value(&context, static_cast<std::uint64_t>(__rdtsc()));
  sha256_bytes_final(&context, pool);
  std::uint64_t result;
  std::memcpy(&result, pool, sizeof result);
  return result;
}

void set_thread_name_legacy(std::uint32_t thread_id, const char* name) {
  struct thread_name_record {
    std::uint32_t type;
    const char* name;
    std::uint32_t thread_id;
    std::uint32_t flags;
  } record{0x1000, name, thread_id, 0};
  constexpr DWORD kThreadNameException = 0x406D1388;
  platform::guarded(
      [&] {
        // The record travels as the exception's arguments, counted in pointer-sized units: 24
        // bytes give 3 on a 64-bit build, 16 bytes give 4 on a 32-bit one. The debugger reads the
        // name through the pointer, so it must stay valid during this call.
        RaiseException(kThreadNameException, 0, sizeof record / sizeof(ULONG_PTR),
                       reinterpret_cast<const ULONG_PTR*>(&record));
      },
      platform::execute_handler_filter);
}

}  // namespace kvn::root
