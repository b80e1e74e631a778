// SHA-256 hash core and the PadLock offload.
#include "framework/root/hash_core.h"

#include <algorithm>
#include <cstring>

#include "framework/root/cpu_features.h"
#include "framework/root/padlock.h"

namespace kvn::root {
namespace {

constexpr std::uint32_t kH0[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// Least size of the bounce area; offload_create rounds it up to whole pages, so 64 KiB pages give
// 65536 bytes.
constexpr std::size_t kBounceArea = 16384;
// In bounce mode a tail up to this size is left to the software transform: 960 bytes stay behind,
// 1024 go to the engine.
constexpr std::size_t kSoftwareRemainder = 1023;
constexpr std::size_t kStateRoom = 128;

// Leaves offload and block alone, so a restarted message reuses the engine record and the chosen
// transform.
void reset_message(sha256_context* context) {
  std::memcpy(context->h, kH0, sizeof kH0);
  std::memset(context->buffer, 0, sizeof context->buffer);
  context->bit_length = 0;
  context->buffered = 0;
}

struct engine_call {
  void (*message)(const void*, void*, std::size_t);
  const unsigned char* input;
  unsigned char* state;
  std::size_t bytes;
};

void run_engine(void* argument) {
  auto* call = static_cast<engine_call*>(argument);
  call->message(call->input, call->state, call->bytes);
}

}  // namespace

void sha256_init(sha256_context* context) {
  reset_message(context);
  context->offload = nullptr;
  const std::uint64_t features = installed_cpu_features();
  // When offload_create fails, offload stays null and the software block function does all the
  // work.
  if (features & (cpu_bit::padlock_hash | cpu_bit::padlock_hash_blocks)) context->offload = offload_create(64, 32);
  context->block = select_sha256_block(features);
}

// Clears buffered first, so both exits leave the buffer empty. In bounce mode one 64-byte block is
// below the engine's threshold: offload_blocks returns 0 with the state unchanged and the software
// transform runs.
void sha256_compress_buffer(sha256_context* context) {
  context->buffered = 0;
  if (context->offload && offload_blocks(context->offload, context->h, context->buffer, 1) != 0) return;
  context->block(context->h, context->buffer, 1);
}

// With 20 bytes buffered, 200 new bytes go three ways: 44 fill the buffer and compress it, 128 are
// hashed straight from the input as two blocks, and the last 28 wait in the buffer.
void sha256_update(sha256_context* context, const void* data, std::size_t length) {
  auto p = static_cast<const unsigned char*>(data);
  context->bit_length += static_cast<std::uint64_t>(length) * 8;
  while (length != 0) {
    if (context->buffered != 0 || length < 64) {
      const std::size_t take = std::min<std::size_t>(length, 64 - context->buffered);
      std::memcpy(context->buffer + context->buffered, p, take);
      context->buffered += static_cast<std::uint32_t>(take);
      p += take;
      length -= take;
      if (context->buffered == 64) sha256_compress_buffer(context);
      continue;
    }
    const std::size_t blocks = length / 64;
    if (context->offload) {
      // The engine may take less than it was offered. With a 16384-byte chunk, 17024 bytes lose
      // 16384 here; the next turn offers 640, gets 0 and falls through to the software transform.
      const std::size_t consumed = offload_blocks(context->offload, context->h, p, blocks);
      if (consumed != 0) {
        p += consumed;
        length -= consumed;
        continue;
      }
    }
    context->block(context->h, p, blocks);
    p += blocks * 64;
    length -= blocks * 64;
  }
}

// Relies on sha256_update never leaving a full buffer, so there is room for the 0x80 byte.
// Afterwards h holds the finished digest, so the context needs a restart before it takes another
// message.
void sha256_pad(sha256_context* context) {
  context->buffer[context->buffered++] = 0x80;
  // The length needs the last 8 bytes of a block. A 55-byte message reaches 56 and fits in one
  // block; a 56-byte one reaches 57 and spills into a second.
  if (context->buffered > 56) {
    std::memset(context->buffer + context->buffered, 0, 64 - context->buffered);
    sha256_compress_buffer(context);
  }
  std::memset(context->buffer + context->buffered, 0, 56 - context->buffered);
  for (int i = 0; i < 8; ++i) context->buffer[56 + i] = static_cast<unsigned char>(context->bit_length >> (56 - 8 * i));
  sha256_compress_buffer(context);
}

// Restart outranks keep and wipe: it returns with the engine record still attached. With neither
// output nor sha256_keep the padding is skipped, as no digest is wanted.
void sha256_finish(sha256_context* context, unsigned char* output, std::uint32_t flags) {
  if (context == nullptr) return;
  if (output != nullptr || (flags & sha256_keep)) {
    sha256_pad(context);
    if (output != nullptr)
      for (int i = 0; i < 32; ++i) output[i] = static_cast<unsigned char>(context->h[i / 4] >> (24 - 8 * (i % 4)));
  }
  if (flags & sha256_restart) {
    reset_message(context);
    return;
  }
  if (flags & sha256_keep) return;
  if (context->offload != nullptr) {
    offload_release(context->offload, (flags & sha256_wipe) != 0);
    context->offload = nullptr;
  }
  context->block = nullptr;
  if (flags & sha256_wipe) std::memset(static_cast<void*>(context), 0, sizeof *context);
}

offload_context* offload_create(std::uint32_t block_size, std::uint32_t state_size) {
  const hash_callback_table& cb = hash_callbacks;
  if (cb.allocate == nullptr || cb.release == nullptr) return nullptr;
  const std::size_t record_size = sizeof(offload_context) + 15 + kStateRoom;
  void* memory = cb.allocate(record_size);
  if (memory == nullptr) return nullptr;
  // The zeroed bounce_base marks block mode for offload_blocks and offload_release until a bounce
  // area is attached.
  std::memset(memory, 0, record_size);
  auto* record = static_cast<offload_context*>(memory);
  // Rounds up to a 16-byte boundary, using the 15 spare bytes in record_size. A record ending at
  // 0x1008 gives 0x1017, masked to 0x1010.
  auto state_at = reinterpret_cast<std::uintptr_t>(memory) + sizeof(offload_context) + 15;
  record->state = reinterpret_cast<unsigned char*>(state_at & ~std::uintptr_t{15});
  record->block_size = block_size;
  record->state_size = state_size;
  if (installed_cpu_features() & cpu_bit::padlock_hash_blocks) {
    record->chunk_size = block_size;
    return record;
  }
  const std::size_t page = cb.page_size;
  if (page <= 16ull * block_size || cb.reserve_pages == nullptr || cb.commit_pages == nullptr ||
      cb.release_pages == nullptr || cb.call_slot == nullptr) {
    cb.release(record);
    return nullptr;
  }
  const std::size_t area = (kBounceArea + page - 1) / page * page;
  // One page more than is committed below: the last page stays reserved without access, and
  // touching it faults.
  auto* base = static_cast<unsigned char*>(cb.reserve_pages(area + page));
  if (base == nullptr) {
    cb.release(record);
    return nullptr;
  }
  if (!cb.commit_pages(base, area)) {
    cb.release_pages(base, area + page);
    cb.release(record);
    return nullptr;
  }
  record->bounce_base = base;
  record->guard_page = base + area;
  record->data_start = base + area % block_size;
  // A whole number of blocks, so data_start plus chunk_size lands on guard_page.
  record->chunk_size = static_cast<std::uint32_t>(area - area % block_size);
  record->reservation_size = static_cast<std::uint32_t>(area + page);
  return record;
}

void offload_release(offload_context* offload, bool wipe) {
  const hash_callback_table& cb = hash_callbacks;
  if (offload->bounce_base != nullptr) {
    if (wipe) std::memset(offload->bounce_base, 0, offload->guard_page - offload->bounce_base);
    cb.release_pages(offload->bounce_base, offload->reservation_size);
  }
  if (wipe) std::memset(static_cast<void*>(offload), 0, sizeof *offload);
  cb.release(offload);
}

// Works on an aligned copy of the state. Block mode consumes all of count; bounce mode takes full
// chunks, then a large enough tail, and leaves the rest to the caller. A state size it can't serve
// returns 0 before hash_state is touched.
std::size_t offload_blocks(offload_context* offload, void* hash_state, const void* data, std::size_t count) {
  const auto* input = static_cast<const unsigned char*>(data);
  std::memcpy(offload->state, hash_state, offload->state_size);
  std::size_t consumed = 0;
  if (offload->bounce_base == nullptr) {
    switch (offload->state_size) {
      case 32: padlock_engine.sha256_blocks(input, offload->state, count); break;
      case 20: padlock_engine.sha1_blocks(input, offload->state, count); break;
      case 64: padlock_engine.sha512_blocks(input, offload->state, count); break;
      default: return 0;
    }
    consumed = count * offload->block_size;
  } else {
    if (offload->state_size != 32 && offload->state_size != 20) return 0;
    engine_call call{offload->state_size == 32 ? padlock_engine.sha256_message : padlock_engine.sha1_message,
                     nullptr, offload->state, 0};
    // The engine finishes every message it is given; asked for one byte more than the
    // copy, it faults on the guard page with the state of the last whole block saved.
    auto run_to_guard = [&](std::size_t bytes) {
      // The copy ends right at the guard page, so the extra byte in call.bytes is the first one
      // there. call_slot has to absorb the fault, because the work goes on after it returns.
      unsigned char* at = offload->guard_page - bytes;
      std::memcpy(at, input + consumed, bytes);
      call.input = at;
      call.bytes = bytes + 1;
      hash_callbacks.call_slot(run_engine, &call);
      consumed += bytes;
    };
    std::size_t total = count * offload->block_size;
    while (total - consumed >= offload->chunk_size) run_to_guard(offload->chunk_size);
    const std::size_t rest = total - consumed;
    if (rest > kSoftwareRemainder) run_to_guard(rest / offload->block_size * offload->block_size);
  }
  std::memcpy(hash_state, offload->state, offload->state_size);
  return consumed;
}

}  // namespace kvn::root
