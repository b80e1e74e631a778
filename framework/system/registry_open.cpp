// Opening, creating and testing registry keys.
#include <stdexcept>

#include "framework/system/registry.h"
#include "platform/base/errors.h"

namespace kvn::registry {

namespace detail {

// Opens, creates and probes keys, and holds the call table used for some registry functions. The
// table is one shared object built on first use and handed out by mutable reference, so a changed
// entry affects later calls made through it. open_key returns a handle that knows whether to close
// itself, whereas open_subkey, create_key and open_local_machine_key return a bare HKEY that the
// caller must close.
registry_calls& calls() {
  static registry_calls table;
  return table;
}

}  // namespace detail

key_handle open_key(const key_vessel& vessel, REGSAM access) {
  const key_path* path = vessel.path();
  // An already open key is passed on as not owned and `access` is ignored, so the caller's handle
  // must already carry the rights needed.
  if (path == nullptr) return key_handle(std::get<0>(vessel).get(), false);
  HKEY opened = nullptr;
  const LONG status = RegOpenKeyExW(path->root, path->sub_key.c_str(), path->options, access | path->access, &opened);
  throw_registry_error(status, {L"Cannot open registry key", path, {}});
  return key_handle(opened, true);
}

HKEY open_subkey(const key_path& path) {
  HKEY opened = nullptr;
  const LONG status = RegOpenKeyExW(path.root, path.sub_key.c_str(), path.options, path.access, &opened);
  throw_registry_error(status, {L"Cannot open registry key", &path, {}});
  return opened;
}

HKEY create_key(const key_path& path) {
  auto create = detail::calls().create_key;
  HKEY created = nullptr;
  LONG status = create(path.root, path.sub_key.c_str(), 0, nullptr, path.options, path.access | KEY_CREATE_SUB_KEY,
                       nullptr, &created, nullptr);
  // The second try asks for backup or restore access, which depends on the caller's privileges
  // instead of the key's access list. If it fails too, its status is the one reported.
  if (status == ERROR_ACCESS_DENIED)
    status = create(path.root, path.sub_key.c_str(), 0, nullptr, path.options | REG_OPTION_BACKUP_RESTORE,
                    path.access | KEY_CREATE_SUB_KEY, nullptr, &created, nullptr);
  throw_registry_error(status, {L"Cannot create registry key", &path, {}});
  return created;
}

bool key_exists(const key_vessel& vessel) {
  const key_path* path = vessel.path();
  if (path == nullptr) {
    return RegQueryInfoKeyW(std::get<0>(vessel).get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr) == 0;
  }
  HKEY opened = nullptr;
  // Only the view bits of the path's access are kept, so a path meant for writing can still be
  // found by a caller who may only read. Any failure, denied access included, counts as not
  // existing.
  const LONG status = RegOpenKeyExW(path->root, path->sub_key.c_str(), path->options,
                                    (path->access & KEY_WOW64_RES) | KEY_QUERY_VALUE, &opened);
  if (status != 0) return false;
  close_key(opened);
  return true;
}

HKEY open_local_machine_key(std::wstring_view sub_key) {
  return open_subkey(key_path(HKEY_LOCAL_MACHINE, sub_key, KEY_READ | KEY_WOW64_64KEY, 0));
}

}  // namespace kvn::registry
