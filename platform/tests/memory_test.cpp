// Virtual memory and heaps.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/base/errors.h"
#include "platform/system/heap.h"
#include "platform/system/memory.h"
#include "platform/loader/module.h"

namespace {

// Exercises the Windows-style memory calls at two levels: page ranges that are reserved,
// committed, protected and released, and blocks taken from heaps. The page tests query the state
// after a change instead of trusting the return value alone, and one of them rewrites the machine
// code of a running function. Refused calls are paired with GetLastError directly afterwards,
// because a later call may replace the code. Tests that allocate also release, since the process
// heap is shared by the whole program.
TEST(VirtualMemoryTest, ReserveCommitProtectDecommitRelease) {
  constexpr SIZE_T size = 256 * 1024;
  auto* base = static_cast<BYTE*>(VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(base) % 65536, 0u);
  MEMORY_BASIC_INFORMATION info{};
  ASSERT_EQ(VirtualQuery(base, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.State, MEM_RESERVE);
  EXPECT_EQ(info.AllocationBase, base);
  EXPECT_EQ(info.RegionSize, size);

  // Offset 8192 is the third 4 KiB page, so the committed page has reserved pages on both sides
  // and the queries must tell the pieces apart.
  BYTE* page = base + 8192;
  ASSERT_EQ(VirtualAlloc(page, 4096, MEM_COMMIT, PAGE_READWRITE), page);
  page[10] = 0x5A;
  // Asking 100 bytes into the page must still report the page's start. The region ends after 4096
  // bytes because the next page has another state.
  ASSERT_EQ(VirtualQuery(page + 100, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.BaseAddress, page);
  EXPECT_EQ(info.State, MEM_COMMIT);
  EXPECT_EQ(info.Protect, PAGE_READWRITE);
  EXPECT_EQ(info.RegionSize, 4096u);
  EXPECT_EQ(info.AllocationBase, base);

  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(page, 4096, PAGE_READONLY, &old));
  EXPECT_EQ(old, PAGE_READWRITE);
  VirtualQuery(page, &info, sizeof(info));
  EXPECT_EQ(info.Protect, PAGE_READONLY);
  EXPECT_EQ(page[10], 0x5A);
  EXPECT_FALSE(VirtualProtect(base, 4096, PAGE_READWRITE, &old)) << "reserved pages can't be protected";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);

  ASSERT_TRUE(VirtualFree(page, 4096, MEM_DECOMMIT));
  VirtualQuery(page, &info, sizeof(info));
  EXPECT_EQ(info.State, MEM_RESERVE);
  EXPECT_FALSE(VirtualFree(page, 0, MEM_RELEASE)) << "release needs the base";
  ASSERT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
  // The first release gave up the whole range, so the same base no longer names an allocation.
  EXPECT_FALSE(VirtualFree(base, 0, MEM_RELEASE));
}

TEST(VirtualMemoryTest, CommitAtOnceIsZeroedAndWritable) {
  auto* p = static_cast<BYTE*>(VirtualAlloc(nullptr, 10000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(p, nullptr);
  // Steps of 997 sample offsets 0 to 9970, which touches each of the three pages that 10000 bytes
  // need.
  for (int i = 0; i < 10000; i += 997) EXPECT_EQ(p[i], 0);
  std::memset(p, 1, 10000);
  EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
  EXPECT_EQ(VirtualAlloc(nullptr, 0, MEM_COMMIT, PAGE_READWRITE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// It must stay out of line so that there is one real body to patch. Unpatched, 5 gives 5 * 3 + 1 =
// 16.
__attribute__((noinline)) int patch_target(int x) { return x * 3 + 1; }

TEST(VirtualMemoryTest, CodeOfTheProgramCanBePatchedAndRestored) {
  auto* code = reinterpret_cast<BYTE*>(&patch_target);
  MEMORY_BASIC_INFORMATION info{};
  ASSERT_EQ(VirtualQuery(code, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.Type, MEM_IMAGE);
  EXPECT_EQ(info.AllocationBase, GetModuleHandleW(nullptr));
  EXPECT_EQ(info.Protect, PAGE_EXECUTE_READ);

  // The volatile pointer forces a real call each time; otherwise the compiler could work out 16 in
  // advance and never run the patched bytes.
  int (*volatile call)(int) = &patch_target;
  BYTE saved[8];
  DWORD old = 0;
  // The bytes stay executable while writable, because the patched function is called before the
  // old protection returns.
  ASSERT_TRUE(VirtualProtect(code, 8, PAGE_EXECUTE_READWRITE, &old));
  EXPECT_EQ(old, PAGE_EXECUTE_READ);
  std::memcpy(saved, code, 8);
  const BYTE return_zero[8] = {0x48, 0x31, 0xC0, 0xC3, 0x90, 0x90, 0x90, 0x90};
  std::memcpy(code, return_zero, 8);
  EXPECT_EQ(call(5), 0);
  std::memcpy(code, saved, 8);
  // VirtualProtect needs somewhere to store the previous protection even when the caller has no
  // use for it.
  DWORD ignored = 0;
  EXPECT_TRUE(VirtualProtect(code, 8, old, &ignored));
  EXPECT_EQ(call(5), 16);
}

TEST(HeapTest, ZeroingSizesAndReallocation) {
  const HANDLE heap = GetProcessHeap();
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(GetProcessHeap(), heap);
  auto* p = static_cast<BYTE*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 100));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0);
  EXPECT_EQ(HeapSize(heap, 0, p), 100u);
  std::memset(p, 0xAB, 100);
  // A refused reallocation leaves the old block valid, and the next call depends on that.
  EXPECT_EQ(HeapReAlloc(heap, HEAP_REALLOC_IN_PLACE_ONLY, p, 200), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  // Only the added part is zeroed: bytes 0 to 99 keep 0xAB and bytes 100 to 299 read 0, so the
  // checks sit on both edges.
  p = static_cast<BYTE*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, p, 300));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(HeapSize(heap, 0, p), 300u);
  EXPECT_EQ(p[99], 0xAB);
  EXPECT_EQ(p[100], 0);
  EXPECT_EQ(p[299], 0);
  EXPECT_TRUE(HeapFree(heap, 0, p));
  EXPECT_TRUE(HeapFree(heap, 0, nullptr));
}

TEST(HeapTest, PrivateHeapOwnsItsBlocks) {
  const HANDLE heap = HeapCreate(0, 0, 0);
  ASSERT_NE(heap, nullptr);
  void* a = HeapAlloc(heap, 0, 10);
  void* b = HeapAlloc(heap, 0, 20);
  void* c = HeapAlloc(heap, 0, 30);
  ASSERT_TRUE(a && b && c);
  // The refusal must leave b untouched, since its own heap frees it next.
  EXPECT_FALSE(HeapFree(GetProcessHeap(), 0, b)) << "a block of another heap";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(HeapFree(heap, 0, b));
  // The remaining blocks go with the heap (the leak checker would report them otherwise).
  EXPECT_TRUE(HeapDestroy(heap));
  EXPECT_FALSE(HeapDestroy(GetProcessHeap()));
}

TEST(HeapTest, LocalAndGlobalMemory) {
  auto* local = static_cast<BYTE*>(LocalAlloc(LPTR, 64));
  ASSERT_NE(local, nullptr);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(local[i], 0);
  // Null means success here; on failure LocalFree hands the same handle back.
  EXPECT_EQ(LocalFree(local), nullptr);
  EXPECT_EQ(LocalFree(nullptr), nullptr);
  HGLOBAL global = GlobalAlloc(GMEM_FIXED, 16);
  ASSERT_NE(global, nullptr);
  std::memset(global, 1, 16);
  EXPECT_EQ(GlobalFree(global), nullptr);
}

}  // namespace
