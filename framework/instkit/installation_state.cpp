// Loading the installation state: the process-wide cache, the read from the
// registry and the setup file, and the restore from the registry backup.
#include "framework/instkit/installation_state.h"

#include <cstdint>
#include <optional>

#include "framework/core/critical_section.h"
#include "framework/core/exceptions.h"
#include "framework/core/file_functions.h"
#include "framework/instkit/install_folders.h"
#include "framework/instkit/product_paths.h"
#include "framework/system/files.h"
#include "framework/system/registry.h"
#include "platform/files/files.h"
#include "platform/system/system_time.h"

namespace kvn::instkit {

namespace {

// The last good state, the setup file's last-write time seen with it and the
// path last compared; touched only under `lock`. Built once and never destroyed:
// backend requests made at exit read the state through it.
struct state_cache_t {
  threading::critical_section lock;
  std::optional<State> cached;
  FILETIME last_write_time{};
  std::wstring ini_path;
};

state_cache_t& state_cache() {
  static state_cache_t& cache = *new state_cache_t();
  return cache;
}

bool setup_is_sound(const SetupIni& setup) {
  if (setup.edition < 1 || setup.product_id.empty()) return false;
  const auto program = setup.parts.find(L"program");
  if (program == setup.parts.end() || program->second.groups.empty()) return false;
  return !program->second.current.name.empty() && program->second.current.version != 0xFFFFFFFFu;
}

// Writes the installer's backup over the setup file and parses it again. Only
// a file written whole counts: a short write fails the restore.
bool restore_setup_file(SetupIni& setup, const std::wstring& ini_path) {
  const std::wstring& subkey = product_info::get_current_product_registry_subkey();
  const registry::key_handle key =
      registry::open_key(registry::key_vessel(HKEY_LOCAL_MACHINE, subkey, 0, 0), KEY_QUERY_VALUE);
  const registry::raw_bytes backup = registry::query_raw_value<registry::raw_bytes>(key.get(), L"SetupIniBackup");
  if (backup.type != REG_BINARY) throw registry::exceptions::bad_type_queried(L"SetupIniBackup", REG_BINARY, backup.type);
  files::set_file_content(ini_path, backup.data.data(), backup.data.size());
  return setup.Load();
}

}  // namespace

bool State::Load(State& state) {
  state_cache_t& cache = state_cache();
  threading::critical_section_lock hold(cache.lock);
  if (cache.cached) {
    cache.ini_path = files::combine_path(cache.cached->setup_folder, L"setup.ini");
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    if (!GetFileAttributesExW(cache.ini_path.c_str(), GetFileExInfoStandard, &attributes)) {
      state = *cache.cached;
      return true;
    }
    const LONG order = CompareFileTime(&attributes.ftLastWriteTime, &cache.last_write_time);
    cache.last_write_time = attributes.ftLastWriteTime;
    if (order <= 0) {
      state = *cache.cached;
      return true;
    }
  }
  const bool read = Read(state);
  if (!read) {
    cache.last_write_time = FILETIME{};
  } else if (cache.cached) {
    *cache.cached = state;
  } else {
    cache.cached.emplace(state);
  }
  return read;
}

bool State::Read(State& state) {
  if (!FindInstallFolders(state.program_folder, state.data_folder, state.setup_folder, state.szb_program_folder))
    return false;
  state.instkit_dll_path = files::join_path(state.setup_folder, L"Instkit.dll");
  state.instkit_exe_path = files::join_path(state.setup_folder, L"instkit.exe");
  const std::wstring ini_path = files::join_path(state.setup_folder, L"setup.ini");

  state.setup.SetFolder(state.setup_folder);
  bool ok = state.setup.Load();
  if (!ok || !setup_is_sound(state.setup)) {
    try {
      ok = restore_setup_file(state.setup, ini_path);
    } catch (const exceptions::detail::base&) {
      ok = false;
    }
  }
  if (ok)
    state.new_installer_path = files::join_path(
        files::join_path(state.setup_folder, state.setup.new_installer.directory), state.setup.new_installer.launcher);
  return ok;
}

}  // namespace kvn::instkit
