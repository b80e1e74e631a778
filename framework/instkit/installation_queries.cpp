// The installation queries over the installer framework's layout or the setup
// installer's installation state.
#include "framework/instkit/installation_queries.h"

#include "framework/instkit/halcyne_paths.h"
#include "framework/instkit/halcyne_state.h"
#include "framework/instkit/installation_state.h"
#include "framework/instkit/product_identity.h"
#include "framework/instkit/product_paths.h"
#include "framework/system/files.h"
#include "framework/system/hardware_id.h"
#include "framework/system/registry.h"
#include "platform/files/files.h"

namespace kvn::instkit {

namespace {

bool is_existing_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Only the presence of the marker file counts; its content is not read.
bool marker_in(const std::wstring& folder, std::wstring_view name) {
  return is_existing_file(files::combine_path(folder, name));
}

std::uint32_t packed(const files::file_version& version) {
  return pack_program_version(version.major, version.minor, version.build);
}

}  // namespace

std::uint32_t pack_program_version(std::uint16_t major, std::uint16_t minor, std::uint16_t build) {
  // Version 18.5.3931 packs to 0x12050F5B. The build keeps all its 16 bits, so packed values sort
  // like versions while major and minor stay below 256; a major of 300 would wrap to 44.
  return (static_cast<std::uint32_t>(major & 0xFF) << 24) | (static_cast<std::uint32_t>(minor & 0xFF) << 16) | build;
}

bool IsPartInstalled(const std::wstring& part_name) {
  const product_info::ProductIdentity& identity = product_info::get_product_identity();
  if (identity.halcyne_enabled) {
    // This one part is looked up under the brand's definitions product, because the groups entry
    // is read from the INI file and section of the id passed on. Every other part belongs to the
    // running product.
    const std::wstring& product_id = part_name == L"zav_defs_boot" ? get_zav_product_id() : identity.product_id;
    return is_halcyne_part_installed(product_id, part_name);
  }
  State state;
  if (!State::Load(state)) return false;
  return state.setup.IsGroupSelected(part_name);
}

bool GetProgramVersion(std::uint32_t* version, std::uint32_t* running) {
  const product_info::ProductIdentity& identity = product_info::get_product_identity();
  if (identity.halcyne_enabled) {
    // A document that can't be read packs to 0 here, not to the 0xFFFFFFFF that the other branch
    // uses for no version.
    if (version)
      *version = packed(get_product_info_version(
          get_product_info_path(product_info::get_product_halcyne_common_files_dir(identity.product_id))));
    if (running) *running = packed(get_halcyne_running_version(identity.product_id));
    return true;
  }
  // Assigned before the load, so a failed load leaves the no-version mark and not the caller's old
  // value.
  if (version) *version = 0xFFFFFFFFu;
  State state;
  if (!State::Load(state)) return false;
  if (version) {
    const auto program = state.setup.parts.find(L"program");
    if (program != state.setup.parts.end()) *version = program->second.current.version;
  }
  if (running) {
    // The running version comes from the registry and not from the setup file. The number is
    // handed on as stored, without packing.
    std::uint32_t value = 0;
    const registry::key_vessel volatile_key(HKEY_LOCAL_MACHINE,
                                            product_info::get_current_product_registry_subkey() + L"\\Volatile", 0, 0);
    *running = registry::try_get_dword(volatile_key, L"RunningVersion", value) ? value : 0xFFFFFFFFu;
  }
  return true;
}

bool GetInstallationInfo(InstallationInfo& info) {
  // Only some fields are reset. Others, such as the program folder and the cookie, are written on
  // success alone, so a reused record would keep old text after a failure.
  info.edition = -1;
  info.real_edition = -1;
  info.subedition.clear();
  info.reboot_pending = false;
  info.snx_reboot_pending = false;
  info.fw_reboot_pending = false;
  info.delayed_installation_needed = false;
  // Set ahead of both branches, so it is filled even when the installation state can't be loaded.
  info.hardware_id = systools::hardware_id_text();

  const product_info::ProductIdentity& identity = product_info::get_product_identity();
  if (identity.halcyne_enabled) {
    const std::wstring& product_id = identity.product_id;
    info.program_folder = product_info::get_halcyne_product_program_folder(product_id);
    // The empty name selects the default value of the product's volatile key.
    info.reboot_pending = is_halcyne_reboot_pending(product_id, L"");
    info.guid = get_halcyne_install_guid(product_id);
    info.cookie = get_halcyne_cookie(product_id);
    info.edition = get_halcyne_edition(product_id);
    // The INI file is asked for one edition only, so both fields carry it.
    info.real_edition = info.edition;
    info.subedition = get_halcyne_sub_edition(product_id);
    info.persistent_guid = L"persistentGuid";
    info.setup_folder = info.program_folder;
    info.psh = get_halcyne_psh(product_id);
    info.gacid = get_halcyne_gacid(product_id);
    // The swap with an empty vector also releases the storage, which clear() need not do.
    std::vector<std::int32_t>().swap(info.previous_editions);
    return true;
  }

  State state;
  bool result = State::Load(state);
  std::wstring persistent_folder;
  try {
    persistent_folder = product_info::get_persistent_data_dir();
  } catch (const std::exception&) {
    // This failure overrides a successful load: the block below is skipped and the folders and
    // editions stay unfilled.
    result = false;
  }
  // Taken even after a failed load, since the state then still holds what was read before the read
  // gave up.
  info.persistent_guid = state.setup.persistent_guid;
  // Decides only when the result is false; otherwise the setup folder's marker replaces it below.
  info.reboot_pending = marker_in(persistent_folder, L"Reboot.txt");
  if (result) {
    const SetupIni& setup = state.setup;
    info.program_folder = state.program_folder;
    info.setup_folder = state.setup_folder;
    info.guid = setup.guid;
    info.cookie = setup.cookie;
    info.psh = setup.psh;
    info.gacid = setup.ga_cid;
    info.previous_editions = setup.previous_editions;
    info.edition = setup.edition;
    // A real edition of -1 stands for none recorded: edition 7 with -1 gives 7 in both fields.
    info.real_edition = setup.real_edition != -1 ? setup.real_edition : setup.edition;
    info.subedition = setup.subedition;
    info.reboot_pending = marker_in(state.setup_folder, L"Reboot.txt");
    info.snx_reboot_pending = marker_in(state.setup_folder, L"SnxReboot.txt");
    info.fw_reboot_pending = marker_in(state.setup_folder, L"FwReboot.txt");
    info.delayed_installation_needed = setup.delayed_installation.is_needed;
  }
  return result;
}

}  // namespace kvn::instkit
