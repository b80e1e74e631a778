// Virtual memory: VirtualAlloc, VirtualProtect, VirtualFree and VirtualQuery over
// mmap/mprotect, with the layer's own record of reservations and committed pages.
// Differences from Windows: PAGE_GUARD and MEM_PHYSICAL/MEM_LARGE_PAGES fail with
// ERROR_NOT_SUPPORTED; memory the layer did not allocate (code, stacks, the C
// heap) is described from /proc/self/maps: the allocation base of a loaded
// module's pages is the module handle (MEM_IMAGE), of other mappings the mapping's start.
#pragma once

#include "platform/base/win_types.h"

constexpr DWORD MEM_COMMIT = 0x00001000;
constexpr DWORD MEM_RESERVE = 0x00002000;
constexpr DWORD MEM_DECOMMIT = 0x00004000;
constexpr DWORD MEM_RELEASE = 0x00008000;
constexpr DWORD MEM_FREE = 0x00010000;
constexpr DWORD MEM_PRIVATE = 0x00020000;
constexpr DWORD MEM_MAPPED = 0x00040000;
constexpr DWORD MEM_RESET = 0x00080000;
constexpr DWORD MEM_TOP_DOWN = 0x00100000;
constexpr DWORD MEM_LARGE_PAGES = 0x20000000;
constexpr DWORD MEM_IMAGE = 0x01000000;

constexpr DWORD PAGE_NOACCESS = 0x01;
constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD PAGE_WRITECOPY = 0x08;
constexpr DWORD PAGE_EXECUTE = 0x10;
constexpr DWORD PAGE_EXECUTE_READ = 0x20;
constexpr DWORD PAGE_EXECUTE_READWRITE = 0x40;
constexpr DWORD PAGE_EXECUTE_WRITECOPY = 0x80;
constexpr DWORD PAGE_GUARD = 0x100;
constexpr DWORD PAGE_NOCACHE = 0x200;
constexpr DWORD PAGE_WRITECOMBINE = 0x400;

struct MEMORY_BASIC_INFORMATION {
  PVOID BaseAddress;
  PVOID AllocationBase;
  DWORD AllocationProtect;
  WORD PartitionId;
  SIZE_T RegionSize;
  DWORD State;
  DWORD Protect;
  DWORD Type;
};
static_assert(sizeof(MEMORY_BASIC_INFORMATION) == 48);
using PMEMORY_BASIC_INFORMATION = MEMORY_BASIC_INFORMATION*;

// Reserves and/or commits pages; null with ERROR_INVALID_PARAMETER,
// ERROR_INVALID_ADDRESS (address taken or not reserved) or ERROR_NOT_ENOUGH_MEMORY.
LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocation_type, DWORD protect);
// Changes the protection of committed pages (or of any mapped pages the layer did
// not allocate); FALSE with ERROR_INVALID_PARAMETER or ERROR_INVALID_ADDRESS, and
// ERROR_ACCESS_DENIED for a range that holds code of a function the system DLLs
// export (the layer's own code, which no program may patch).
BOOL VirtualProtect(LPVOID address, SIZE_T size, DWORD new_protect, PDWORD old_protect);
// Decommits pages or releases a whole reservation (size 0, the base address).
BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD free_type);
// Describes the region around an address; 0 with ERROR_INVALID_PARAMETER above the user range.
SIZE_T VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION buffer, SIZE_T length);
