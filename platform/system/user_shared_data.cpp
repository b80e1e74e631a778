// The shared user-data page.
#include "platform/system/user_shared_data.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "platform/system/system_info.h"

namespace kvn::platform {

namespace {

constexpr std::size_t page_size = 4096;
alignas(page_size) BYTE g_local_copy[page_size];
const BYTE* g_page = g_local_copy;
std::once_flag g_map_once;
bool g_mapped = false;

template <typename T>
void put(BYTE* page, std::size_t offset, T value) {
  std::memcpy(page + offset, &value, sizeof(value));
}

void fill(BYTE* page) {
  namespace off = user_shared_data_offset;
  const os_facts& facts = machine_os_facts();
  put<ULONG>(page, off::nt_build_number, facts.build);
  put<ULONG>(page, off::nt_product_type, facts.product_type);
  put<BYTE>(page, off::product_type_is_valid, 1);
  put<USHORT>(page, off::native_processor_architecture, native_processor_architecture());
  put<ULONG>(page, off::nt_major_version, facts.major);
  put<ULONG>(page, off::nt_minor_version, facts.minor);
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  put<ULONG>(page, off::active_processor_count, static_cast<ULONG>(processors > 0 ? processors : 1));
}

}  // namespace

bool map_user_shared_data() {
  std::call_once(g_map_once, [] {
    fill(g_local_copy);
    void* page = mmap(reinterpret_cast<void*>(user_shared_data_address), page_size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (page == MAP_FAILED) return;
    if (page != reinterpret_cast<void*>(user_shared_data_address)) {
      // A kernel without MAP_FIXED_NOREPLACE treats the address as a hint only.
      munmap(page, page_size);
      return;
    }
    std::memcpy(page, g_local_copy, page_size);
    mprotect(page, page_size, PROT_READ);
    g_page = static_cast<const BYTE*>(page);
    g_mapped = true;
  });
  return g_mapped;
}

const BYTE* user_shared_data() { return g_page; }

}  // namespace kvn::platform
