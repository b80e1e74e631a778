// Virtual memory over mmap/mprotect.
#include "platform/system/memory.h"
#include "platform/loader/detail/system_modules.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/errors.h"

namespace kvn::platform {

namespace {

constexpr std::uintptr_t granularity = 65536;
constexpr std::uintptr_t highest_user_address = 0x7FFFFFFEFFFF;

std::uintptr_t page_size() {
  static const auto size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}
std::uintptr_t round_down(std::uintptr_t v, std::uintptr_t to) { return v & ~(to - 1); }
std::uintptr_t round_up(std::uintptr_t v, std::uintptr_t to) { return (v + to - 1) & ~(to - 1); }

// The Linux protection of a page protection; false for values that are not one protection.
bool to_prot(DWORD protect, int& prot) {
  switch (protect & 0xFF) {
    case PAGE_NOACCESS: prot = PROT_NONE; return true;
    case PAGE_READONLY: prot = PROT_READ; return true;
    case PAGE_READWRITE:
    case PAGE_WRITECOPY: prot = PROT_READ | PROT_WRITE; return true;
    case PAGE_EXECUTE: prot = PROT_EXEC; return true;
    case PAGE_EXECUTE_READ: prot = PROT_READ | PROT_EXEC; return true;
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY: prot = PROT_READ | PROT_WRITE | PROT_EXEC; return true;
    default: return false;
  }
}

DWORD from_perms(const std::string& perms) {
  const bool r = perms.size() > 0 && perms[0] == 'r';
  const bool w = perms.size() > 1 && perms[1] == 'w';
  const bool x = perms.size() > 2 && perms[2] == 'x';
  if (x) return w ? PAGE_EXECUTE_READWRITE : (r ? PAGE_EXECUTE_READ : PAGE_EXECUTE);
  if (w) return PAGE_READWRITE;
  return r ? PAGE_READONLY : PAGE_NOACCESS;
}

// A reservation made by VirtualAlloc: per page, 0 (reserved) or the committed protection.
struct reservation {
  std::uintptr_t size;
  DWORD allocation_protect;
  std::vector<DWORD> pages;
};

class address_space {
 public:
  std::mutex lock;
  std::map<std::uintptr_t, reservation> reservations;

  // The reservation holding an address, or null.
  std::pair<const std::uintptr_t, reservation>* find(std::uintptr_t address) {
    auto it = reservations.upper_bound(address);
    if (it == reservations.begin()) return nullptr;
    --it;
    if (address >= it->first + it->second.size) return nullptr;
    return &*it;
  }
};

address_space& space() {
  static address_space* s = new address_space;
  return *s;
}

struct host_mapping {
  std::uintptr_t start;
  std::uintptr_t end;
  std::string perms;
  std::string path;
};

std::vector<host_mapping> host_mappings() {
  std::vector<host_mapping> maps;
  std::ifstream in("/proc/self/maps");
  std::string line;
  while (std::getline(in, line)) {
    host_mapping m;
    unsigned long start = 0, end = 0;
    char perms[8] = {};
    int consumed = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s %n", &start, &end, perms, &consumed) < 3) continue;
    m.start = start;
    m.end = end;
    m.perms = perms;
    if (consumed > 0 && static_cast<std::size_t>(consumed) < line.size()) m.path = line.substr(static_cast<std::size_t>(consumed));
    maps.push_back(std::move(m));
  }
  return maps;
}

// The protection of a host page (for memory the layer did not allocate); false when unmapped.
bool host_protection(std::uintptr_t address, DWORD& protect) {
  for (const host_mapping& m : host_mappings())
    if (address >= m.start && address < m.end) {
      protect = from_perms(m.perms);
      return true;
    }
  return false;
}

void describe_reservation(std::uintptr_t base, const reservation& r, std::uintptr_t address,
                          MEMORY_BASIC_INFORMATION& info) {
  const std::uintptr_t page = page_size();
  std::size_t index = (address - base) / page;
  const DWORD state = r.pages[index];
  std::size_t end = index;
  while (end < r.pages.size() && r.pages[end] == state) ++end;
  info.BaseAddress = reinterpret_cast<PVOID>(base + index * page);
  info.AllocationBase = reinterpret_cast<PVOID>(base);
  info.AllocationProtect = r.allocation_protect;
  info.RegionSize = (end - index) * page;
  info.State = state == 0 ? MEM_RESERVE : MEM_COMMIT;
  info.Protect = state;
  info.Type = MEM_PRIVATE;
}

void describe_host(std::uintptr_t address, MEMORY_BASIC_INFORMATION& info) {
  const std::uintptr_t page = round_down(address, page_size());
  std::uintptr_t next_start = highest_user_address + 1;
  for (const host_mapping& m : host_mappings()) {
    if (m.end <= page) continue;
    if (m.start > page) {
      next_start = std::min(next_start, m.start);
      continue;
    }
    info.BaseAddress = reinterpret_cast<PVOID>(page);
    info.RegionSize = m.end - page;
    info.State = MEM_COMMIT;
    info.Protect = from_perms(m.perms);
    info.AllocationProtect = info.Protect;
    Dl_info dl{};
    if (dladdr(reinterpret_cast<void*>(address), &dl) != 0 && dl.dli_fbase != nullptr) {
      info.AllocationBase = dl.dli_fbase;
      info.Type = MEM_IMAGE;
    } else {
      info.AllocationBase = reinterpret_cast<PVOID>(m.start);
      info.Type = (!m.path.empty() && m.path.front() == '/') ? MEM_MAPPED : MEM_PRIVATE;
    }
    return;
  }
  info.BaseAddress = reinterpret_cast<PVOID>(page);
  info.AllocationBase = nullptr;
  info.RegionSize = next_start - page;
  info.State = MEM_FREE;
  info.Protect = PAGE_NOACCESS;
  info.Type = 0;
}

}  // namespace

}  // namespace kvn::platform

using kvn::platform::fail_with;

LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocation_type, DWORD protect) {
  using namespace kvn::platform;
  if (size == 0) return fail_with(ERROR_INVALID_PARAMETER, LPVOID{nullptr});
  if ((allocation_type & MEM_LARGE_PAGES) != 0 || (protect & PAGE_GUARD) != 0)
    return fail_with(ERROR_NOT_SUPPORTED, LPVOID{nullptr});
  const DWORD kind = allocation_type & (MEM_COMMIT | MEM_RESERVE | MEM_RESET);
  if (kind == 0 || ((kind & MEM_RESET) != 0 && kind != MEM_RESET)) return fail_with(ERROR_INVALID_PARAMETER, LPVOID{nullptr});
  int prot = 0;
  if (!to_prot(protect, prot)) return fail_with(ERROR_INVALID_PARAMETER, LPVOID{nullptr});
  const std::uintptr_t page = page_size();
  auto& s = space();
  std::lock_guard lock(s.lock);
  const auto wanted = reinterpret_cast<std::uintptr_t>(address);

  if (kind == MEM_RESET || (kind == MEM_COMMIT && address != nullptr && s.find(wanted) != nullptr)) {
    // Commit (or reset) pages inside an existing reservation.
    auto* entry = s.find(wanted);
    if (entry == nullptr) return fail_with(ERROR_INVALID_ADDRESS, LPVOID{nullptr});
    const std::uintptr_t first = round_down(wanted, page);
    const std::uintptr_t last = round_up(wanted + size, page);
    if (last > entry->first + entry->second.size) return fail_with(ERROR_INVALID_ADDRESS, LPVOID{nullptr});
    if (kind == MEM_RESET) {
      madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
      return reinterpret_cast<LPVOID>(first);
    }
    if (mprotect(reinterpret_cast<void*>(first), last - first, prot) != 0)
      return fail_with(ERROR_NOT_ENOUGH_MEMORY, LPVOID{nullptr});
    for (std::uintptr_t p = first; p < last; p += page) {
      DWORD& state = entry->second.pages[(p - entry->first) / page];
      state = protect & 0xFF;
    }
    return reinterpret_cast<LPVOID>(first);
  }

  // A new reservation, committed at once with MEM_COMMIT.
  const std::uintptr_t base = round_down(wanted, granularity);
  const std::uintptr_t length = round_up(wanted + size, page) - base;
  if (base != 0 && wanted + size > kvn::platform::highest_user_address)
    return fail_with(ERROR_INVALID_ADDRESS, LPVOID{nullptr});
  const bool commit = (kind & MEM_COMMIT) != 0;
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  if (base != 0) flags |= MAP_FIXED_NOREPLACE;
  // Without an address, over-allocate to place the reservation on the 64 KiB grid.
  const std::uintptr_t map_length = base != 0 ? length : length + granularity;
  void* mapped = mmap(reinterpret_cast<void*>(base), map_length, commit ? prot : PROT_NONE, flags, -1, 0);
  if (mapped == MAP_FAILED)
    return fail_with(base != 0 ? ERROR_INVALID_ADDRESS : ERROR_NOT_ENOUGH_MEMORY, LPVOID{nullptr});
  auto start = reinterpret_cast<std::uintptr_t>(mapped);
  if (base != 0 && start != base) {
    munmap(mapped, map_length);
    return fail_with(ERROR_INVALID_ADDRESS, LPVOID{nullptr});
  }
  if (base == 0) {
    const std::uintptr_t aligned = round_up(start, granularity);
    if (aligned > start) munmap(mapped, aligned - start);
    const std::uintptr_t tail = start + map_length - (aligned + length);
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + length), tail);
    start = aligned;
  }
  reservation r;
  r.size = length;
  r.allocation_protect = protect & 0xFF;
  r.pages.assign(length / page, commit ? (protect & 0xFF) : 0);
  s.reservations[start] = std::move(r);
  return reinterpret_cast<LPVOID>(start);
}

BOOL VirtualProtect(LPVOID address, SIZE_T size, DWORD new_protect, PDWORD old_protect) {
  using namespace kvn::platform;
  if (old_protect == nullptr || size == 0) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if ((new_protect & PAGE_GUARD) != 0) return fail_with(ERROR_NOT_SUPPORTED, FALSE);
  int prot = 0;
  if (!to_prot(new_protect, prot)) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  const std::uintptr_t page = page_size();
  const auto wanted = reinterpret_cast<std::uintptr_t>(address);
  const std::uintptr_t first = round_down(wanted, page);
  const std::uintptr_t last = round_up(wanted + size, page);
  auto& s = space();
  std::lock_guard lock(s.lock);
  if (auto* entry = s.find(wanted)) {
    if (last > entry->first + entry->second.size) return fail_with(ERROR_INVALID_ADDRESS, FALSE);
    for (std::uintptr_t p = first; p < last; p += page)
      if (entry->second.pages[(p - entry->first) / page] == 0) return fail_with(ERROR_INVALID_ADDRESS, FALSE);
    if (mprotect(reinterpret_cast<void*>(first), last - first, prot) != 0) {
      set_last_error_from_errno(errno);
      return FALSE;
    }
    *old_protect = entry->second.pages[(first - entry->first) / page];
    for (std::uintptr_t p = first; p < last; p += page) entry->second.pages[(p - entry->first) / page] = new_protect & 0xFF;
    return TRUE;
  }
  DWORD previous = 0;
  if (!host_protection(first, previous)) return fail_with(ERROR_INVALID_ADDRESS, FALSE);
  // The layer's own functions (what the system DLLs export) are the system's code:
  // a program can't patch them.
  if (detail::overlaps_system_export(wanted, wanted + size)) return fail_with(ERROR_ACCESS_DENIED, FALSE);
  if (mprotect(reinterpret_cast<void*>(first), last - first, prot) != 0)
    return fail_with(ERROR_INVALID_ADDRESS, FALSE);
  *old_protect = previous;
  return TRUE;
}

BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD free_type) {
  using namespace kvn::platform;
  if (address == nullptr || (free_type != MEM_RELEASE && free_type != MEM_DECOMMIT))
    return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  const auto wanted = reinterpret_cast<std::uintptr_t>(address);
  const std::uintptr_t page = page_size();
  auto& s = space();
  std::lock_guard lock(s.lock);
  auto* entry = s.find(wanted);
  if (entry == nullptr) return fail_with(ERROR_INVALID_ADDRESS, FALSE);
  if (free_type == MEM_RELEASE) {
    if (size != 0 || entry->first != wanted) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
    munmap(address, entry->second.size);
    s.reservations.erase(entry->first);
    return TRUE;
  }
  const std::uintptr_t first = round_down(wanted, page);
  const std::uintptr_t last = size == 0 ? entry->first + entry->second.size : round_up(wanted + size, page);
  if (last > entry->first + entry->second.size) return fail_with(ERROR_INVALID_ADDRESS, FALSE);
  // Give the pages back and make them inaccessible again.
  mmap(reinterpret_cast<void*>(first), last - first, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
       -1, 0);
  for (std::uintptr_t p = first; p < last; p += page) entry->second.pages[(p - entry->first) / page] = 0;
  return TRUE;
}

SIZE_T VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION buffer, SIZE_T length) {
  using namespace kvn::platform;
  const auto wanted = reinterpret_cast<std::uintptr_t>(address);
  if (buffer == nullptr || length < sizeof(MEMORY_BASIC_INFORMATION) || wanted > highest_user_address)
    return fail_with(ERROR_INVALID_PARAMETER, SIZE_T{0});
  std::memset(buffer, 0, sizeof(*buffer));
  {
    auto& s = space();
    std::lock_guard lock(s.lock);
    if (auto* entry = s.find(wanted)) {
      describe_reservation(entry->first, entry->second, wanted, *buffer);
      return sizeof(MEMORY_BASIC_INFORMATION);
    }
  }
  describe_host(wanted, *buffer);
  return sizeof(MEMORY_BASIC_INFORMATION);
}
