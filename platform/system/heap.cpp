// Heaps over the C heap.
#include "platform/system/heap.h"

#include <cstdlib>
#include <new>
#include <cstring>
#include <mutex>

#include "platform/base/errors.h"
#include "platform/exceptions/exception.h"
#include "platform/base/ntstatus.h"

namespace kvn::platform {

namespace {

struct heap;

// Precedes every block; 32 bytes keep the block 16-byte aligned.
struct alignas(16) block_header {
  heap* owner;
  // The bytes the caller asked for, without the header.
  SIZE_T size;
  block_header* prev;
  block_header* next;
};
static_assert(sizeof(block_header) == 32);

constexpr std::uint64_t heap_magic = 0x4B564E4845415021ULL;

// The process heap and private heaps share this type, but only a private heap chains its blocks,
// so that HeapDestroy can free those still allocated. The lock guards the chain, not the contents
// of blocks.
struct heap {
  std::uint64_t magic = heap_magic;
  bool is_process_heap = false;
  DWORD options = 0;
  std::mutex lock;
  block_header* blocks = nullptr;  // private heaps only

  void link(block_header* b) {
    if (is_process_heap) return;
    std::lock_guard guard(lock);
    b->prev = nullptr;
    b->next = blocks;
    if (blocks != nullptr) blocks->prev = b;
    blocks = b;
  }
  // Must run while the header is still valid, before the block is freed or moved. A null prev
  // marks the head, so the list start moves on instead of a neighbour.
  void unlink(block_header* b) {
    if (is_process_heap) return;
    std::lock_guard guard(lock);
    if (b->prev != nullptr) b->prev->next = b->next; else blocks = b->next;
    if (b->next != nullptr) b->next->prev = b->prev;
  }
};

// Allocated once and never deleted, so blocks can still be freed while static objects are
// destroyed at exit.
heap& process_heap() {
  static heap* h = [] {
    auto* p = new heap;
    p->is_process_heap = true;
    return p;
  }();
  return *h;
}

heap* heap_of(HANDLE handle) {
  auto* h = reinterpret_cast<heap*>(handle);
  if (h == nullptr || h->magic != heap_magic) return nullptr;
  return h;
}

// Steps back one header: a block at 0x1020 has its header at 0x1000. The pointer must be the exact
// start of a block made by allocate or HeapReAlloc.
block_header* header_of(LPCVOID memory) {
  return const_cast<block_header*>(static_cast<const block_header*>(memory) - 1);
}

// Callers pass the call's flags merged with the heap's options, so either can ask for the
// exception.
LPVOID fail_allocation(DWORD flags) {
  if ((flags & HEAP_GENERATE_EXCEPTIONS) != 0)
    RaiseException(static_cast<DWORD>(STATUS_NO_MEMORY), 0, 0, nullptr);
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

LPVOID allocate(heap& h, DWORD flags, SIZE_T bytes) {
  // The limit keeps the addition of the header size below from wrapping round to a tiny
  // allocation.
  if (bytes > (SIZE_MAX >> 1)) return fail_allocation(flags | h.options);
  void* raw = (flags & HEAP_ZERO_MEMORY) != 0 ? std::calloc(1, sizeof(block_header) + bytes)
                                              : std::malloc(sizeof(block_header) + bytes);
  if (raw == nullptr) return fail_allocation(flags | h.options);
  auto* b = static_cast<block_header*>(raw);
  b->owner = &h;
  b->size = bytes;
  h.link(b);
  // A request for 0 bytes still gets a non-null pointer, as the header is allocated regardless.
  return b + 1;
}

}  // namespace

}  // namespace kvn::platform

using namespace kvn::platform;

HANDLE GetProcessHeap() { return reinterpret_cast<HANDLE>(&process_heap()); }

HANDLE HeapCreate(DWORD options, SIZE_T, SIZE_T) {
  auto* h = new (std::nothrow) heap;
  if (h == nullptr) return fail_with(ERROR_NOT_ENOUGH_MEMORY, HANDLE{nullptr});
  h->options = options & HEAP_GENERATE_EXCEPTIONS;
  return reinterpret_cast<HANDLE>(h);
}

// The list is walked without the lock, so no other thread may be using the heap. Each next pointer
// is read before its block is freed.
BOOL HeapDestroy(HANDLE handle) {
  heap* h = heap_of(handle);
  if (h == nullptr || h->is_process_heap) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  block_header* b = h->blocks;
  while (b != nullptr) {
    block_header* next = b->next;
    std::free(b);
    b = next;
  }
  h->magic = 0;
  delete h;
  return TRUE;
}

LPVOID HeapAlloc(HANDLE handle, DWORD flags, SIZE_T bytes) {
  heap* h = heap_of(handle);
  if (h == nullptr) return fail_with(ERROR_INVALID_HANDLE, LPVOID{nullptr});
  return allocate(*h, flags, bytes);
}

LPVOID HeapReAlloc(HANDLE handle, DWORD flags, LPVOID memory, SIZE_T bytes) {
  heap* h = heap_of(handle);
  if (h == nullptr) return fail_with(ERROR_INVALID_HANDLE, LPVOID{nullptr});
  if (memory == nullptr) return fail_with(ERROR_INVALID_PARAMETER, LPVOID{nullptr});
  block_header* old = header_of(memory);
  if (old->owner != h) return fail_with(ERROR_INVALID_PARAMETER, LPVOID{nullptr});
  const SIZE_T old_size = old->size;
  // Shrinking in place only lowers the recorded size: after 100 to 40, an in-place request for 60
  // fails.
  if ((flags & HEAP_REALLOC_IN_PLACE_ONLY) != 0) {
    if (bytes > old_size) return fail_allocation(flags | h->options);
    old->size = bytes;
    return memory;
  }
  if (bytes > (SIZE_MAX >> 1)) return fail_allocation(flags | h->options);
  // realloc may move the header, which would leave the neighbours pointing at freed memory. On
  // failure the old block stays valid and is linked again.
  h->unlink(old);
  void* raw = std::realloc(old, sizeof(block_header) + bytes);
  if (raw == nullptr) {
    h->link(old);
    return fail_allocation(flags | h->options);
  }
  auto* b = static_cast<block_header*>(raw);
  b->size = bytes;
  h->link(b);
  // Only the grown tail is cleared: from 10 to 25 bytes, bytes 10 to 24 become zero.
  if ((flags & HEAP_ZERO_MEMORY) != 0 && bytes > old_size)
    std::memset(reinterpret_cast<BYTE*>(b + 1) + old_size, 0, bytes - old_size);
  return b + 1;
}

BOOL HeapFree(HANDLE handle, DWORD, LPVOID memory) {
  heap* h = heap_of(handle);
  if (h == nullptr) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (memory == nullptr) return TRUE;
  block_header* b = header_of(memory);
  if (b->owner != h) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  h->unlink(b);
  b->owner = nullptr;
  std::free(b);
  return TRUE;
}

// Failure is the largest SIZE_T, since 0 is a valid block size.
SIZE_T HeapSize(HANDLE handle, DWORD, LPCVOID memory) {
  heap* h = heap_of(handle);
  if (h == nullptr || memory == nullptr || header_of(memory)->owner != h)
    return fail_with(ERROR_INVALID_PARAMETER, static_cast<SIZE_T>(-1));
  return header_of(memory)->size;
}

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  return static_cast<HLOCAL>(allocate(process_heap(), (flags & LMEM_ZEROINIT) != 0 ? HEAP_ZERO_MEMORY : 0, bytes));
}

// Returns null on success and the unchanged handle on failure.
HLOCAL LocalFree(HLOCAL memory) {
  if (memory == nullptr) return nullptr;
  return HeapFree(GetProcessHeap(), 0, memory) ? nullptr : memory;
}

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  return static_cast<HGLOBAL>(allocate(process_heap(), (flags & GMEM_ZEROINIT) != 0 ? HEAP_ZERO_MEMORY : 0, bytes));
}

HGLOBAL GlobalFree(HGLOBAL memory) { return LocalFree(memory); }
