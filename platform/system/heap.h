// Heaps: GetProcessHeap, HeapCreate/HeapDestroy, HeapAlloc/HeapReAlloc/HeapFree/HeapSize,
// LocalAlloc/LocalFree and GlobalAlloc/GlobalFree over the C heap. Each block carries
// a small header with its size and heap; a private heap keeps its blocks listed, so
// HeapDestroy frees them all.
// Differences from Windows: moveable Local/Global memory is fixed memory (the
// pointer is its own handle); heap options other than HEAP_NO_SERIALIZE,
// HEAP_GENERATE_EXCEPTIONS and HEAP_ZERO_MEMORY are ignored; the maximum size of a
// growable heap is not enforced.
#pragma once

#include "platform/base/win_types.h"

constexpr DWORD HEAP_NO_SERIALIZE = 0x00000001;
constexpr DWORD HEAP_GENERATE_EXCEPTIONS = 0x00000004;
constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008;
constexpr DWORD HEAP_REALLOC_IN_PLACE_ONLY = 0x00000010;

constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_MOVEABLE = 0x0002;
constexpr UINT LMEM_ZEROINIT = 0x0040;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;
constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;

using HLOCAL = void*;
using HGLOBAL = void*;

HANDLE GetProcessHeap();
// A private heap, or null with ERROR_NOT_ENOUGH_MEMORY.
HANDLE HeapCreate(DWORD options, SIZE_T initial_size, SIZE_T maximum_size);
// Frees a private heap and every block in it; FALSE with ERROR_INVALID_HANDLE for the process heap.
BOOL HeapDestroy(HANDLE heap);
// Null on failure (ERROR_NOT_ENOUGH_MEMORY; raises STATUS_NO_MEMORY with HEAP_GENERATE_EXCEPTIONS).
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
LPVOID HeapReAlloc(HANDLE heap, DWORD flags, LPVOID memory, SIZE_T bytes);
// TRUE also for a null block; FALSE with ERROR_INVALID_PARAMETER for a block of another heap.
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID memory);
// The requested size of a block; (SIZE_T)-1 for a block of another heap.
SIZE_T HeapSize(HANDLE heap, DWORD flags, LPCVOID memory);

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Null on success; the block itself on failure.
HLOCAL LocalFree(HLOCAL memory);
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
HGLOBAL GlobalFree(HGLOBAL memory);
