/*
 * Maps files or pagefile memory and keeps the mapping handle behind a view, so that the view can
 * later be moved or closed with it. map_file puts the handle in a view_record when the caller asks
 * for one, otherwise in a registry keyed by the view's address; remap_view and unmap_view look in
 * the record first, then in the registry. These three take the registry lock around their lookups
 * and changes. The registry has to be created first: without it, a view with no record can't be
 * found again.
 */
#include "framework/root/mapped_views.h"

#include <cstring>
#include <map>
#include <memory>
#include <new>

#include "framework/root/file_io.h"
#include "platform/base/errors.h"
#include "framework/root/nt_table.h"
#include "framework/root/os_info.h"
#include "platform/system/file_mapping.h"
#include "platform/files/files.h"
#include "platform/base/handle_table.h"
#include "platform/system/memory.h"
#include "platform/processes/waitable_process.h"

namespace kvn::root {
namespace {

// An image section whose pages may not run as code.
constexpr DWORD kSecImageNoExecute = 0x11000000;

// One view handed out several times: unmap_view counts uses down and unmaps it at 0.
struct shared_view {
  HANDLE mapping;
  std::uint32_t uses;
};

struct registries {
  std::map<std::uintptr_t, HANDLE> views;
  std::map<std::uintptr_t, shared_view> shared_views;
};

std::unique_ptr<registries>& registry_slot() {
  // Never destroyed: views are unmapped by exit code too.
  static std::unique_ptr<registries>& r = *new std::unique_ptr<registries>;
  return r;
}

struct access_choice {
  DWORD view_access;
  DWORD protection;
};

// Write access outranks copy, and flags with none of the three kinds fall back to read-only. The
// two values belong together: the protection is set on the mapping and has to permit the view
// access.
access_choice choose_access(std::uint32_t flags) {
  bool execute = flags & map_execute;
  std::uint32_t kind = flags & (map_read | map_copy | map_read_write);
  if (kind & map_read_write) {
    return execute ? access_choice{FILE_MAP_ALL_ACCESS | FILE_MAP_EXECUTE, PAGE_EXECUTE_READWRITE}
                   : access_choice{FILE_MAP_ALL_ACCESS, PAGE_READWRITE};
  }
  if (kind == (map_read | map_copy)) {
    return execute ? access_choice{FILE_MAP_READ | FILE_MAP_COPY | FILE_MAP_EXECUTE, PAGE_EXECUTE_WRITECOPY}
                   : access_choice{FILE_MAP_READ | FILE_MAP_COPY, PAGE_WRITECOPY};
  }
  if (kind == map_copy) {
    return execute ? access_choice{FILE_MAP_COPY | FILE_MAP_EXECUTE, PAGE_EXECUTE_WRITECOPY}
                   : access_choice{FILE_MAP_COPY, PAGE_WRITECOPY};
  }
  return execute ? access_choice{FILE_MAP_READ | FILE_MAP_EXECUTE, PAGE_EXECUTE_READ}
                 : access_choice{FILE_MAP_READ, PAGE_READONLY};
}

// Offset 0x100010000 splits into 1 and 0x10000. Windows wants the offset to be a multiple of the
// allocation granularity, and size 0 maps through to the end of the mapping.
void* map_view(HANDLE mapping, DWORD access, std::uint64_t offset, std::uint64_t size) {
  return MapViewOfFile(mapping, access, static_cast<DWORD>(offset >> 32), static_cast<DWORD>(offset & 0xFFFFFFFF),
                       static_cast<SIZE_T>(size));
}

}  // namespace

bool view_registries_create() {
  registry_slot().reset(new (std::nothrow) registries);
  return registry_slot() != nullptr;
}

void view_registries_free() {
  // Entries still there are dropped without unmapping.
  registry_slot().reset();
}

DWORD map_file(handle_record* record, std::uint32_t flags, void** view, std::uint64_t size, std::uint64_t offset,
               view_record** out_record) {
  if (flags == 0 || !view) return 87;
  *view = nullptr;
  view_record* vr = nullptr;
  if (out_record) {
    vr = new (std::nothrow) view_record;
    if (!vr) return 8;
  }
  access_choice access = choose_access(flags);
  DWORD protection = access.protection;
  if (flags & map_image) {
    protection |= ((flags & map_execute) || !os_at_least(15)) ? SEC_IMAGE : kSecImageNoExecute;
  }
  bool pagefile = !record || !record->handle || record->handle == INVALID_HANDLE_VALUE;
  // 0 lets the mapping take the file's current size. Pagefile memory has no such size, so there
  // size must not be 0.
  std::uint64_t maximum = 0;
  if (pagefile || (flags & map_size_is_maximum)) {
    maximum = size;
  } else if (flags & map_read_write) {
    std::uint64_t file_size = get_file_size(record);
    // A writable view past the end of the file grows it: a 0x5000-byte file mapped from 0 for
    // 0x8000 bytes gets a maximum of 0x8000. If the size can't be read, the maximum stays 0.
    if (file_size != ~std::uint64_t{0} && file_size < offset + size) maximum = offset + size;
  }
  // Default security: the mapping is reachable only through this process's handle.
  HANDLE mapping = CreateFileMappingW(pagefile ? INVALID_HANDLE_VALUE : record->handle, nullptr, protection,
                                      static_cast<DWORD>(maximum >> 32), static_cast<DWORD>(maximum & 0xFFFFFFFF),
                                      nullptr);
  if (!mapping) {
    DWORD error = GetLastError();
    delete vr;
    return error;
  }
  bool whole = size == 0 && !(flags & map_image);
  void* address = map_view(mapping, access.view_access, offset, whole ? 0 : size);
  if (!address) {
    DWORD error = GetLastError();
    CloseHandle(mapping);
    delete vr;
    return error;
  }
  *view = address;
  if (flags & map_close_mapping) {
    // The view keeps the section alive without the handle. With no record it then gets no registry
    // entry either, so remap_view and unmap_view return 87 for it.
    CloseHandle(mapping);
    mapping = nullptr;
  }
  if (vr) {
    vr->maximum_size = maximum;
    vr->mapping = mapping;
    *out_record = vr;
  } else if (mapping) {
    lock_view_registries();
    if (registry_slot()) registry_slot()->views[reinterpret_cast<std::uintptr_t>(address)] = mapping;
    unlock_view_registries();
  }
  return 0;
}

// Moves a view to another range of the same mapping. Without keep_old the handle passes to the new
// view; with it the handle is duplicated, so the two views can be closed separately.
DWORD remap_view(void* old_view, std::uint32_t flags, void** view, std::uint64_t size, std::uint64_t offset,
                 bool keep_old, view_record** record) {
  if (!view || (flags & map_close_mapping)) return 87;
  *view = nullptr;
  HANDLE mapping = nullptr;
  if (record && *record) {
    mapping = (*record)->mapping;
  } else {
    lock_view_registries();
    if (registry_slot()) {
      auto it = registry_slot()->views.find(reinterpret_cast<std::uintptr_t>(old_view));
      if (it != registry_slot()->views.end()) mapping = it->second;
    }
    unlock_view_registries();
    if (!mapping) return 87;
  }
  HANDLE use = mapping;
  if (keep_old) {
    if (!DuplicateHandle(GetCurrentProcess(), mapping, GetCurrentProcess(), &use, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      return GetLastError();
    }
  }
  // The protection was fixed when the mapping was created, so access beyond it fails in map_view.
  DWORD access = choose_access(flags).view_access;
  void* address = map_view(use, access, offset, size);
  DWORD error = address ? 0 : GetLastError();
  if (!address && error == 8 && !keep_old && old_view) {
    // Out of address space: let the old view go first, then try once more.
    if (record && *record) {
      UnmapViewOfFile(old_view);
    } else {
      lock_view_registries();
      // Erased before the unmapping, because another thread could be given the same address and
      // would lose its new entry.
      if (registry_slot()) registry_slot()->views.erase(reinterpret_cast<std::uintptr_t>(old_view));
      unlock_view_registries();
      UnmapViewOfFile(old_view);
    }
    // Keeps the steps below from releasing the old view twice. If the second try fails as well,
    // the old view is gone and the caller's view pointer stays null.
    old_view = nullptr;
    address = map_view(use, access, offset, size);
    error = address ? 0 : GetLastError();
    // With its entry erased, nothing else holds this handle; a record would still hold it.
    if (!address && !(record && *record)) CloseHandle(use);
  }
  if (!address) {
    if (keep_old) CloseHandle(use);
    return error;
  }
  *view = address;
  if (!(record && *record)) {
    lock_view_registries();
    if (registry_slot()) {
      if (!keep_old && old_view) registry_slot()->views.erase(reinterpret_cast<std::uintptr_t>(old_view));
      registry_slot()->views[reinterpret_cast<std::uintptr_t>(address)] = use;
    }
    unlock_view_registries();
    if (!keep_old && old_view) UnmapViewOfFile(old_view);
    return 0;
  }
  if (!keep_old) {
    if (old_view) UnmapViewOfFile(old_view);
    return 0;
  }
  // The caller's pointer is replaced by the new record, so the caller needs its own copy of the
  // old one to unmap the old view. The duplicated handle is owned even when the original was not.
  auto* duplicate = new (std::nothrow) view_record{(*record)->maximum_size, use, 0};
  if (!duplicate) {
    UnmapViewOfFile(address);
    CloseHandle(use);
    *view = nullptr;
    return 8;
  }
  *record = duplicate;
  return 0;
}

// The second argument is ignored. A failed unmapping is reported, but the record or registry entry
// is gone by then and an owned handle is still closed. With a record, a null view just releases
// the mapping.
DWORD unmap_view(void* view, void*, view_record** record) {
  HANDLE mapping = nullptr;
  bool owned = true;
  if (record && *record) {
    mapping = (*record)->mapping;
    owned = !(*record)->not_owned;
    delete *record;
    *record = nullptr;
  } else {
    bool found = false;
    lock_view_registries();
    if (registry_slot()) {
      auto& r = *registry_slot();
      auto it = r.views.find(reinterpret_cast<std::uintptr_t>(view));
      if (it != r.views.end()) {
        mapping = it->second;
        r.views.erase(it);
        found = true;
      } else {
        auto shared = r.shared_views.find(reinterpret_cast<std::uintptr_t>(view));
        if (shared != r.shared_views.end()) {
          found = true;
          if (--shared->second.uses > 0) {
            unlock_view_registries();
            return 0;
          }
          mapping = shared->second.mapping;
          r.shared_views.erase(shared);
        }
      }
    }
    unlock_view_registries();
    if (!found) return 87;
  }
  DWORD result = 0;
  if (view && !UnmapViewOfFile(view)) result = GetLastError();
  if (mapping && owned) CloseHandle(mapping);
  return result;
}

view_record* request_proxy_section(handle_record* record) {
  if (!record || !(record->flags & handle_opened_through_proxy) || !nt().NtDeviceIoControlFile) return nullptr;
  // Zeroed so that a short reply reads as a null handle or clear flags.
  std::uint8_t reply[16] = {};
  io_status_block io{};
  NTSTATUS status = nt().NtDeviceIoControlFile(record->handle, nullptr, nullptr, nullptr, &io, 0x9AB1005C, nullptr, 0,
                                               reply, sizeof reply);
  if (status < 0) return nullptr;
  HANDLE section;
  std::memcpy(&section, reply, sizeof section);
  if (!section) return nullptr;
  auto* vr = new (std::nothrow) view_record;
  if (!vr) return nullptr;
  vr->mapping = section;
  std::uint64_t reply_flags;
  std::memcpy(&reply_flags, reply + 8, 8);
  // Ownership needs a reply of at least 12 bytes with bit 0 of the flags set; an 8-byte reply
  // leaves the handle borrowed, and unmap_view won't close it.
  vr->not_owned = (io.information < 12 || !(reply_flags & 1)) ? 1 : 0;
  return vr;
}

}  // namespace kvn::root
