/*
 * Starts and stops the library by two counts: attaches set up the processor features, locks, brand
 * key and folder record, and acquisitions on top of them start the NT table, the global lock and
 * map, and the product folders. The first of a kind does the work and the last undoes it.
 * cmnos_acquire attaches by itself when nothing has, and the last release then detaches again.
 * common_lock guards the acquisition side and, by being non-null, marks the library as attached.
 */
#include "framework/root/library_start.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <new>

#include "framework/root/brand.h"
#include "framework/root/cpu_features.h"
#include "framework/root/generic_file.h"
#include "framework/root/nt_table.h"
#include "framework/root/os_info.h"
#include "framework/root/product_folders.h"
#include "framework/root/root_device.h"
#include "platform/base/errors.h"
#include "platform/system/environment.h"
#include "platform/system/heap.h"
#include "platform/sync/sync_critical_section.h"
#include "platform/system/system_time.h"

namespace kvn::root {
namespace {

struct library_state {
  std::int32_t attaches = 0;
  std::int32_t acquisitions = 0;
  std::uint32_t flags = 0;  // 1: the NT table was started by an acquisition; 2: the first acquisition attached
  CRITICAL_SECTION* common_lock = nullptr;
  CRITICAL_SECTION* second_lock = nullptr;
  std::unique_ptr<CLockCS> global_lock;
  std::unique_ptr<std::map<std::uintptr_t, std::uintptr_t>> global_map;
};

library_state& state() {
  // Never destroyed: the library is released and detached by exit code too.
  static library_state& s = *new library_state;
  return s;
}

CRITICAL_SECTION* new_section() {
  void* memory = HeapAlloc(GetProcessHeap(), 0, sizeof(CRITICAL_SECTION));
  if (!memory) return nullptr;
  auto* section = new (memory) CRITICAL_SECTION;
  InitializeCriticalSectionEx(section, 0, CRITICAL_SECTION_NO_DEBUG_INFO);
  return section;
}

// Nulls the caller's pointer, so a second call does nothing and a deleted common_lock reads as not
// attached.
void delete_section(CRITICAL_SECTION*& section) {
  if (!section) return;
  DeleteCriticalSection(section);
  HeapFree(GetProcessHeap(), 0, section);
  section = nullptr;
}

// Later calls just raise the count. A failure undoes the base start and the locks made so far and
// puts the count back to 0, so the next call runs the whole start again.
DWORD attach() {
  auto& s = state();
  if (s.attaches++ > 0) return 0;
  // The base attach: processor features and the hash functions they select.
  if (base_init(1) != 0) {
    s.attaches = 0;
    return 8;
  }
  read_system_info();
  wchar_t key[256];
  detect_brand(key, 256);
  s.common_lock = new_section();
  if (!s.common_lock) {
    s.attaches = 0;
    base_init(0);
    return 8;
  }
  s.second_lock = new_section();
  if (!detail::allocate_folder_record()) {
    delete_section(s.common_lock);
    delete_section(s.second_lock);
    s.attaches = 0;
    base_init(0);
    return 8;
  }
  product_folder_record& record = *product_folders();
  record.product_key.assign(key[0] ? key : default_product_key);
  set_file_window_settings(system_info().allocation_granularity);
  std::wstring windows;
  // Failure is tolerated: the attach still succeeds, without setting windows_directory.
  if (get_system_windows_directory(windows) == 0) {
    PathBuffer dir(windows);
    dir.append_component(nullptr);
    record.windows_directory.assign(dir.str());
  }
  return 0;
}

void detach() {
  auto& s = state();
  if (s.attaches <= 0) {
    s.attaches = 0;
    return;
  }
  if (--s.attaches > 0) return;
  while (s.acquisitions > 0) cmnos_release();
  detail::free_folder_record();
  delete_section(s.common_lock);
  detail::close_tracker_device();
  delete_section(s.second_lock);
  // Any NT table starts still outstanding end with the base detach.
  while (nt_table_start_count() > 0) nt_table_stop();
  base_init(0);
}

}  // namespace

CLockCS::CLockCS() : section_(new_section()) {}

CLockCS::~CLockCS() { delete_section(section_); }

DWORD CLockCS::lock() {
  if (!section_) return 160;
  EnterCriticalSection(section_);
  return 0;
}

DWORD CLockCS::unlock() {
  if (!section_) return 160;
  LeaveCriticalSection(section_);
  return 0;
}

std::int32_t cmnos_attach_count() { return state().attaches; }
std::int32_t cmnos_acquire_count() { return state().acquisitions; }

DWORD cmnos_init(std::uint32_t mode) {
  if (mode == 1) return attach();
  if (mode == 0) detach();
  return 0;
}

DWORD cmnos_acquire() {
  auto& s = state();
  if (!s.common_lock) {
    if (DWORD r = attach()) return r;
    s.flags |= 2;
  }
  EnterCriticalSection(s.common_lock);
  // Counted before the work, so the failure paths below can undo it through cmnos_release.
  if (s.acquisitions++ > 0) {
    LeaveCriticalSection(s.common_lock);
    return 0;
  }
  std::srand(GetTickCount());
  wchar_t root[260];
  DWORD n = ExpandEnvironmentStringsW(L"%SystemRoot%", root, 260);
  // The length includes the terminator, so 1 is an empty value and 0 a failure; an undefined
  // variable stays in the text with its percent sign. SystemRoot is then set from the folder
  // record.
  if (n <= 1 || root[0] == L'%') {
    product_folder_record* record = product_folders();
    std::wstring windows = record ? record->windows_directory.str() : std::wstring();
    if (!windows.empty() && windows.back() == L'\\') windows.pop_back();
    SetEnvironmentVariableW(L"SystemRoot", windows.c_str());
  }
  DWORD r = nt_table_start();
  if (r != 0) {
    // Left before cmnos_release, which may detach and delete this section.
    LeaveCriticalSection(s.common_lock);
    cmnos_release();
    return r;
  }
  // Set after a successful start, so a failed one is not followed by nt_table_stop in
  // cmnos_release.
  s.flags |= 1;
  s.global_lock.reset(new (std::nothrow) CLockCS);
  s.global_map.reset(new (std::nothrow) std::map<std::uintptr_t, std::uintptr_t>);
  if (!s.global_lock || !s.global_lock->valid() || !s.global_map) {
    LeaveCriticalSection(s.common_lock);
    cmnos_release();
    return 8;
  }
  if (product_folder_record* record = product_folders()) resolve_product_folders(*record);
  LeaveCriticalSection(s.common_lock);
  return 0;
}

DWORD cmnos_release() {
  auto& s = state();
  if (!s.common_lock) return 0;
  DWORD result = 0;
  // detach deletes common_lock, so it waits until the lock has been left.
  bool detach_after = false;
  EnterCriticalSection(s.common_lock);
  if (s.acquisitions > 0 && --s.acquisitions == 0) {
    s.global_lock.reset();
    s.global_map.reset();
    if (s.flags & 1) {
      s.flags &= ~1u;
      result = nt_table_stop();
    }
    if (s.flags & 2) {
      s.flags &= ~2u;
      detach_after = true;
    }
  }
  LeaveCriticalSection(s.common_lock);
  if (detach_after) detach();
  return result;
}

}  // namespace kvn::root
