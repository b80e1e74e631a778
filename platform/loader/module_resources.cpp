// The resource image of a loaded module: the note that kvn_version_resource
// embeds, found through the object's PT_NOTE segments.
#include "platform/loader/module_resources.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>

#include "platform/base/errors.h"
#include "platform/loader/module.h"

namespace kvn::platform {

namespace {

const BYTE* no_image(DWORD error) { return fail_with(error, static_cast<const BYTE*>(nullptr)); }

constexpr std::size_t smallest_image = 64;  // a DOS header

std::size_t align_up(std::size_t value, std::size_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

// The descriptor of our note within one PT_NOTE segment, or null.
const BYTE* find_note(const BYTE* segment, std::size_t size, std::size_t alignment) {
  std::size_t at = 0;
  while (size - at >= 12) {
    std::uint32_t name_size = 0;
    std::uint32_t desc_size = 0;
    std::uint32_t type = 0;
    std::memcpy(&name_size, segment + at, 4);
    std::memcpy(&desc_size, segment + at + 4, 4);
    std::memcpy(&type, segment + at + 8, 4);
    const std::size_t name = at + 12;
    if (size - name < name_size) return nullptr;
    const std::size_t desc = align_up(name + name_size, alignment);
    if (desc > size || size - desc < desc_size) return nullptr;
    if (type == resource_note_type && name_size == sizeof resource_note_name &&
        std::memcmp(segment + name, resource_note_name, sizeof resource_note_name) == 0 &&
        desc_size >= smallest_image && segment[desc] == 'M' && segment[desc + 1] == 'Z')
      return segment + desc;
    at = align_up(desc + desc_size, alignment);
  }
  return nullptr;
}

struct search {
  HMODULE module;
  bool found_module = false;
  const BYTE* image = nullptr;
};

// The base of a loaded object as module handles give it: the start of the mapping
// that holds its first loadable segment.
HMODULE base_of_object(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type != PT_LOAD) continue;
    Dl_info found{};
    const void* segment = reinterpret_cast<const void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    if (dladdr(segment, &found) == 0) return nullptr;
    return static_cast<HMODULE>(found.dli_fbase);
  }
  return nullptr;
}

}  // namespace

const BYTE* module_resource_image(HMODULE module) {
  if (module == nullptr) module = GetModuleHandleW(nullptr);
  if (module != nullptr && is_system_module(module)) return no_image(ERROR_RESOURCE_DATA_NOT_FOUND);
  search wanted{module};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) -> int {
        auto* s = static_cast<search*>(data);
        if (s->module == nullptr || base_of_object(info) != s->module) return 0;
        s->found_module = true;
        for (int i = 0; i < info->dlpi_phnum && s->image == nullptr; ++i) {
          const ElfW(Phdr)& header = info->dlpi_phdr[i];
          if (header.p_type != PT_NOTE) continue;
          const auto* segment = reinterpret_cast<const BYTE*>(info->dlpi_addr + header.p_vaddr);
          s->image = find_note(segment, header.p_memsz, header.p_align == 8 ? 8 : 4);
        }
        return 1;
      },
      &wanted);
  if (!wanted.found_module) return no_image(ERROR_MOD_NOT_FOUND);
  if (wanted.image == nullptr) return no_image(ERROR_RESOURCE_DATA_NOT_FOUND);
  return wanted.image;
}

}  // namespace kvn::platform
