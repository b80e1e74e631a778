/*
 * Keeps fixed-size pages by offset, in a slot table or a map, and sheds old ones once a byte limit
 * is passed. store looks a page up through find, allocates it if absent, copies the data in and
 * then calls trim when over the limit. The cache owns the pages' memory, and a null memory pointer
 * marks an absent page in either container.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "framework/root/generic_file.h"
#include "platform/system/system_info.h"

namespace kvn::root {

page_cache::~page_cache() {
  for (auto& p : slots) std::free(p.memory);
  for (auto& [offset, p] : by_offset) std::free(p.memory);
}

page_cache::page* page_cache::find(std::uint64_t offset) {
  if (use_slot_table) {
    std::uint64_t index = offset / page_size;
    if (index < slots.size() && slots[index].memory) return &slots[index];
    return nullptr;
  }
  auto it = by_offset.find(offset);
  return it == by_offset.end() || !it->second.memory ? nullptr : &it->second;
}

void page_cache::store(std::uint64_t offset, const std::uint8_t* data) {
  page* p = find(offset);
  if (!p) {
    auto* memory = static_cast<std::uint8_t*>(std::malloc(page_size));
    if (!memory) return;
    if (use_slot_table) {
      std::uint64_t index = offset / page_size;
      if (index >= slots.size()) slots.resize(index + 1);
      p = &slots[index];
    } else {
      p = &by_offset[offset];
    }
    p->memory = memory;
    ++pages_held;
  }
  std::memcpy(p->memory, data, page_size);
  p->last_use = clock;
  ++p->uses;
  // The limit is checked last because trim may free the page p points to; a zero limit means none.
  if (byte_limit && pages_held * page_size > byte_limit) trim();
}

void page_cache::trim() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  // With more than 96 MiB of physical and 64 MiB of virtual memory available, the limit grows by
  // 16 MiB and nothing is freed.
  if (GlobalMemoryStatusEx(&status) && status.ullAvailPhys > 0x6000000ull && status.ullAvailVirtual > 0x4000000ull) {
    byte_limit += 0x1000000ull;
    return;
  }
  struct entry {
    page* p;
    std::uint64_t uses;
  };
  std::vector<entry> held;
  if (use_slot_table) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (!slots[i].memory) continue;
      bool edge = i == 0 || i + 1 == slots.size();
      // The two extra uses for the first and last slot count only between pages of equal last_use.
      held.push_back({&slots[i], slots[i].uses + (edge ? 2 : 0)});
    }
  } else {
    for (auto& [offset, p] : by_offset) {
      if (p.memory) held.push_back({&p, p.uses});
    }
  }
  std::sort(held.begin(), held.end(), [](const entry& a, const entry& b) {
    return a.p->last_use != b.p->last_use ? a.p->last_use < b.p->last_use : a.uses < b.uses;
  });
  // Rounded down, so fewer than four held pages free nothing.
  std::size_t to_free = held.size() / 4;
  // A last_use above clock ranks as oldest, as after a counter wrap: with clock 5 and last uses 2,
  // 3, 5, 900, the one page freed is that of 900.
  std::size_t start = 0;
  while (start < held.size() && held[start].p->last_use <= clock) ++start;
  if (start == held.size()) start = 0;
  for (std::size_t k = 0; k < to_free; ++k) {
    page* p = held[(start + k) % held.size()].p;
    std::free(p->memory);
    *p = page{};
    --pages_held;
  }
  if (!use_slot_table) std::erase_if(by_offset, [](const auto& item) { return item.second.memory == nullptr; });
}

}  // namespace kvn::root
