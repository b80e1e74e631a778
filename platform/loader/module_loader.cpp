// Module handles, symbol lookup and library loading over the dynamic loader.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/case_fold.h"
#include "platform/loader/detail/system_modules.h"
#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/loader/module.h"
#include "platform/base/path_mapper.h"
#include "platform/base/utf16.h"
#include "platform/base/no_magic_links.h"
#include "platform/base/owners_rights.h"
#include "platform/loader/detail/root_library.h"
#include "platform/security/machine_owner_identity.h"

namespace kvn::platform {

namespace {

using detail::find_system_module;
using detail::system_module_from_handle;
using detail::to_handle;

std::string loaded_file_name(HMODULE module);

// The base of the loaded object that contains `address`, or null.
HMODULE base_of(const void* address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fbase == nullptr) return nullptr;
  return static_cast<HMODULE>(info.dli_fbase);
}

HMODULE main_program() {
  static const HMODULE base = [] {
    HMODULE found = nullptr;
    void* self = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
    link_map* map = nullptr;
    if (self != nullptr && dlinfo(self, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) found = base_of(map->l_ld);
    if (self != nullptr) dlclose(self);
    return found;
  }();
  return base;
}

std::string file_name_of(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::wstring last_component(std::wstring_view name) {
  const auto sep = name.find_last_of(L"\\/");
  return std::wstring(sep == std::wstring_view::npos ? name : name.substr(sep + 1));
}

bool ends_with_folded(std::wstring_view text, std::wstring_view suffix) {
  return text.size() >= suffix.size() && equal_folded(text.substr(text.size() - suffix.size()), suffix);
}

// Windows adds ".dll" to a name without extension; a trailing '.' means "no extension".
std::wstring with_default_extension(std::wstring name) {
  if (!name.empty() && name.back() == L'.') {
    name.pop_back();
    return name;
  }
  if (name.find(L'.') == std::wstring::npos) name += L".dll";
  return name;
}

// The names a loaded object's file answers to.
std::vector<std::wstring> stems_of_file(const std::wstring& file) {
  std::vector<std::wstring> stems{file};
  const auto so = file.find(L".so");
  if (so != std::wstring::npos && (so + 3 == file.size() || file[so + 3] == L'.')) {
    std::wstring stem = file.substr(0, so);
    stems.push_back(stem);
    if (stem.size() > 3 && equal_folded(std::wstring_view(stem).substr(0, 3), L"lib")) stems.push_back(stem.substr(3));
  }
  return stems;
}

bool name_matches(const std::wstring& wanted, const std::wstring& file) {
  std::wstring wanted_stem = wanted;
  for (std::wstring_view ext : {L".dll", L".exe"})
    if (ends_with_folded(wanted, ext)) wanted_stem = wanted.substr(0, wanted.size() - ext.size());
  for (const std::wstring& stem : stems_of_file(file))
    if (equal_folded(stem, wanted) || equal_folded(stem, wanted_stem)) return true;
  return false;
}

struct loaded_object {
  std::string path;
  HMODULE base;
};

std::vector<loaded_object> loaded_objects() {
  std::vector<loaded_object> objects;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) -> int {
        auto* list = static_cast<std::vector<loaded_object>*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type != PT_LOAD) continue;
          const void* segment = reinterpret_cast<const void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
          list->push_back({info->dlpi_name != nullptr ? info->dlpi_name : "", base_of(segment)});
          break;
        }
        return 0;
      },
      &objects);
  for (loaded_object& o : objects)
    if (o.base == main_program() || o.path.empty()) o.path = module_host_path(o.base);
  return objects;
}

HMODULE find_loaded(const std::wstring& name) {
  const std::wstring wanted = with_default_extension(last_component(name));
  for (const loaded_object& object : loaded_objects()) {
    if (object.base == nullptr || object.path.empty()) continue;
    if (name_matches(wanted, from_utf8(file_name_of(object.path)))) return object.base;
  }
  return nullptr;
}

// A system DLL by bare name, or by a path in the system folder.
const detail::system_module* system_module_for(std::wstring_view name) {
  const auto sep = name.find_last_of(L"\\/");
  if (sep != std::wstring_view::npos) {
    const std::wstring_view folder = name.substr(0, sep);
    if (!ends_with_folded(folder, L"\\system32") && !ends_with_folded(folder, L"\\syswow64")) return nullptr;
  }
  return find_system_module(with_default_extension(last_component(name)));
}

// References taken through LoadLibrary and GetModuleHandleExW: one loader handle each.
class module_references {
 public:
  void add(HMODULE module, void* handle) {
    std::lock_guard lock(lock_);
    handles_[module].push_back(handle);
  }
  // Drops one reference: true when there was one.
  bool release(HMODULE module) {
    void* handle = nullptr;
    {
      std::lock_guard lock(lock_);
      auto it = handles_.find(module);
      if (it == handles_.end() || it->second.empty()) return false;
      handle = it->second.back();
      it->second.pop_back();
      if (it->second.empty()) handles_.erase(it);
    }
    dlclose(handle);
    return true;
  }

 private:
  std::mutex lock_;
  std::map<HMODULE, std::vector<void*>> handles_;
};

module_references& references() {
  static module_references* instance = new module_references;
  return *instance;
}

std::mutex g_directories_lock;

// The folder SetDllDirectoryW set. Built once and never destroyed: a library loaded
// at exit (an exit action, an exit handler) still searches it.
std::string& dll_directory() {
  static std::string& directory = *new std::string();
  return directory;
}
DWORD g_default_directories = 0;

// Adds a loader reference to a loaded object (pin: never unloaded).
bool add_reference(HMODULE module, bool pin) {
  if (module == main_program()) return true;
  const std::string path = loaded_file_name(module);
  if (path.empty()) return false;
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD | (pin ? RTLD_NODELETE : 0));
  if (handle == nullptr) return false;
  if (pin)
    dlclose(handle);  // RTLD_NODELETE keeps it for good
  else
    references().add(module, handle);
  return true;
}

bool is_file(const std::string& host) {
  struct stat st {};
  return stat_reached(host, st, true) == 0 && S_ISREG(st.st_mode);
}

std::string program_folder() {
  const std::string exe = module_host_path(main_program());
  const auto slash = exe.find_last_of('/');
  return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

// The host file a library name stands for, or empty.
std::string resolve_library(const std::wstring& name) {
  if (!name.empty() && name.front() == L'/') return to_utf8(name);
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    mapped_path mapped;
    if (path_mapper::current().map(name, mapped) != ERROR_SUCCESS || !mapped.exists || mapped.is_directory) return {};
    // Through the held machine folder for a drive's library: what is loaded is in the
    // folder the process holds, whatever its name leads to now.
    return mapped.reach;
  }
  std::vector<std::string> folders{program_folder()};
  {
    std::lock_guard lock(g_directories_lock);
    if (!dll_directory().empty()) folders.push_back(dll_directory());
  }
  const std::wstring file = with_default_extension(name);
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    // The folder is listed with the rights its place gives (owners_rights.h).
    const owners_rights rights(folder);
    if (rights.refused()) continue;
    const std::string found = find_folded_entry_reached(folder, file);
    if (!found.empty() && is_file(folder + "/" + found)) return folder + "/" + found;
  }
  return {};
}

}  // namespace

namespace {

// The name the dynamic loader knows a loaded object by: for a library of a drive, its path
// through the held machine folder ("/proc/self/fd/<held>/drive_c/...").
std::string loaded_file_name(HMODULE module) {
  if (module == nullptr || system_module_from_handle(module) != nullptr) return {};
  if (module == main_program()) {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  Dl_info info{};
  if (dladdr(module, &info) == 0 || info.dli_fbase != static_cast<void*>(module) || info.dli_fname == nullptr)
    return {};
  return info.dli_fname;
}

// The host path below the machine folder as it was named when the machine started for
// a path through its held descriptor; `path` itself otherwise.
std::string named_below_machine(std::string path, bool& through_held) {
  through_held = false;
  if (path.rfind("/proc/self/fd/", 0) != 0) return path;
  const machine& current = machine::current();  // taken already: the library was loaded through it
  const std::string held = current.held_path() + "/";
  if (path.compare(0, held.size(), held) != 0) return path;
  through_held = true;
  return current.canonical_root() + "/" + path.substr(held.size());
}

}  // namespace

std::string module_host_path(HMODULE module) {
  bool through_held = false;
  return named_below_machine(loaded_file_name(module), through_held);
}

bool is_system_module(HMODULE module) { return system_module_from_handle(module) != nullptr; }

std::wstring module_windows_path(HMODULE module) {
  if (const auto* system = system_module_from_handle(module)) return std::wstring(L"C:\\Windows\\System32\\") + system->name;
  bool through_held = false;
  const std::string host = named_below_machine(loaded_file_name(module), through_held);
  if (host.empty()) return {};
  // A library of a drive, loaded through the held machine folder, is named below the
  // machine folder as it was when the machine started, not looked up by that name again.
  if (through_held) return path_mapper::current().to_windows(host);
  std::error_code ignored;
  const std::filesystem::path canonical = std::filesystem::canonical(host, ignored);
  return path_mapper::current().to_windows(canonical.empty() ? host : canonical.string());
}

}  // namespace kvn::platform

using kvn::platform::fail_with;

HMODULE GetModuleHandleW(LPCWSTR module_name) {
  using namespace kvn::platform;
  if (module_name == nullptr) return main_program();
  if (const auto* system = system_module_for(module_name)) return detail::to_handle(system);
  if (HMODULE found = find_loaded(module_name)) return found;
  return fail_with(ERROR_MOD_NOT_FOUND, HMODULE{nullptr});
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR module_name, HMODULE* module) {
  using namespace kvn::platform;
  constexpr DWORD known = GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
  if (module == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  *module = nullptr;
  if ((flags & ~known) != 0 ||
      ((flags & GET_MODULE_HANDLE_EX_FLAG_PIN) != 0 && (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) != 0))
    return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  HMODULE found = nullptr;
  if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0) {
    const void* address = module_name;
    found = base_of(address);
    if (found == nullptr) return fail_with(ERROR_MOD_NOT_FOUND, FALSE);
  } else {
    found = GetModuleHandleW(module_name);
    if (found == nullptr) return FALSE;
  }
  if (!is_system_module(found) && (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) == 0 &&
      !add_reference(found, (flags & GET_MODULE_HANDLE_EX_FLAG_PIN) != 0))
    return fail_with(ERROR_MOD_NOT_FOUND, FALSE);
  *module = found;
  return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR proc_name) {
  using namespace kvn::platform;
  if (reinterpret_cast<std::uintptr_t>(proc_name) < 0x10000) {
    // By ordinal: only the system DLLs' pseudo modules number their exports.
    const auto* system = system_module_from_handle(module);
    const auto ordinal = static_cast<WORD>(reinterpret_cast<std::uintptr_t>(proc_name));
    if (system != nullptr)
      if (FARPROC f = detail::find_system_export(*system, ordinal)) return f;
    return fail_with(ERROR_PROC_NOT_FOUND, FARPROC{nullptr});
  }
  if (module == nullptr) module = main_program();
  if (const auto* system = system_module_from_handle(module)) {
    if (FARPROC f = detail::find_system_export(*system, proc_name)) return f;
    return fail_with(ERROR_PROC_NOT_FOUND, FARPROC{nullptr});
  }
  void* handle = nullptr;
  if (module == main_program()) {
    handle = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
  } else {
    const std::string path = loaded_file_name(module);
    if (path.empty()) return fail_with(ERROR_MOD_NOT_FOUND, FARPROC{nullptr});
    handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  }
  if (handle == nullptr) return fail_with(ERROR_MOD_NOT_FOUND, FARPROC{nullptr});
  void* symbol = dlsym(handle, proc_name);
  dlclose(handle);
  // dlsym also searches the module's dependencies: keep only the module's own symbols.
  if (symbol == nullptr || base_of(symbol) != module) return fail_with(ERROR_PROC_NOT_FOUND, FARPROC{nullptr});
  return reinterpret_cast<FARPROC>(symbol);
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR file_name, DWORD size) {
  using namespace kvn::platform;
  std::wstring wide;
  if (module == nullptr || module == main_program()) {
    wide = path_mapper::current().to_windows(module_host_path(main_program()));
  } else {
    wide = module_windows_path(module);
  }
  if (wide.empty()) return fail_with(ERROR_MOD_NOT_FOUND, DWORD{0});
  const std::string narrow = to_utf8(wide);
  if (file_name == nullptr || size == 0) return fail_with(ERROR_INSUFFICIENT_BUFFER, DWORD{0});
  if (narrow.size() >= size) {
    std::memcpy(file_name, narrow.data(), size - 1);
    file_name[size - 1] = 0;
    return fail_with(ERROR_INSUFFICIENT_BUFFER, size);
  }
  std::memcpy(file_name, narrow.c_str(), narrow.size() + 1);
  return static_cast<DWORD>(narrow.size());
}

HMODULE LoadLibraryW(LPCWSTR file_name) { return LoadLibraryExW(file_name, nullptr, 0); }

HMODULE LoadLibraryExW(LPCWSTR file_name, HANDLE file, DWORD flags) {
  using namespace kvn::platform;
  if (file_name == nullptr || *file_name == 0 || file != nullptr)
    return fail_with(ERROR_INVALID_PARAMETER, HMODULE{nullptr});
  if ((flags & (LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE |
                DONT_RESOLVE_DLL_REFERENCES)) != 0)
    return fail_with(ERROR_NOT_SUPPORTED, HMODULE{nullptr});
  const std::wstring name = file_name;
  if (const auto* system = system_module_for(name)) return detail::to_handle(system);
  const bool has_folder = name.find_first_of(L"\\/:") != std::wstring::npos;
  if (!has_folder) {
    if (HMODULE loaded = find_loaded(name)) {
      if (!add_reference(loaded, false)) return fail_with(ERROR_MOD_NOT_FOUND, HMODULE{nullptr});
      return loaded;
    }
  }
  const std::string host = resolve_library(name);
  if (host.empty()) return fail_with(ERROR_MOD_NOT_FOUND, HMODULE{nullptr});
  // Its code runs in this process: a root process on another account's machine loads
  // only what that account can't change (root_image.h).
  if (root_on_another_accounts_machine() && !detail::root_may_load_library(host))
    return fail_with(ERROR_ACCESS_DENIED, HMODULE{nullptr});
  // The library is looked at and read with the rights its place gives (owners_rights.h).
  const owners_rights rights(host);
  if (rights.refused()) return fail_with(ERROR_ACCESS_DENIED, HMODULE{nullptr});
  if (!is_file(host)) return fail_with(ERROR_MOD_NOT_FOUND, HMODULE{nullptr});
  void* handle = dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail_with(ERROR_BAD_EXE_FORMAT, HMODULE{nullptr});
  link_map* map = nullptr;
  HMODULE base = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) base = base_of(map->l_ld);
  if (base == nullptr) {
    dlclose(handle);
    return fail_with(ERROR_BAD_EXE_FORMAT, HMODULE{nullptr});
  }
  references().add(base, handle);
  return base;
}

BOOL FreeLibrary(HMODULE module) {
  using namespace kvn::platform;
  if (module == nullptr) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (is_system_module(module) || references().release(module)) return TRUE;
  // Modules the program was linked with stay loaded, as pinned ones do.
  if (module == main_program() || base_of(module) == module) return TRUE;
  return fail_with(ERROR_MOD_NOT_FOUND, FALSE);
}

BOOL SetDllDirectoryW(LPCWSTR path) {
  using namespace kvn::platform;
  std::string host;
  if (path != nullptr && *path != 0) {
    mapped_path mapped;
    if (path_mapper::current().map(path, mapped) != ERROR_SUCCESS || !mapped.exists || !mapped.is_directory)
      return fail_with(ERROR_PATH_NOT_FOUND, FALSE);
    host = mapped.reach;
  }
  std::lock_guard lock(g_directories_lock);
  dll_directory() = host;
  return TRUE;
}

BOOL SetDefaultDllDirectories(DWORD directory_flags) {
  using namespace kvn::platform;
  constexpr DWORD allowed = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                            LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
  if (directory_flags == 0 || (directory_flags & ~allowed) != 0) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  std::lock_guard lock(g_directories_lock);
  g_default_directories = directory_flags;
  return TRUE;
}
