// The installation folder lookup over the candidate registry keys.
#include "framework/instkit/install_folders.h"

#include <vector>

#include "framework/core/file_functions.h"
#include "framework/instkit/product_identity.h"
#include "framework/instkit/product_paths.h"
#include "framework/system/registry.h"

namespace kvn::instkit {

namespace {

// Every candidate is read in these views: the installer is a 32-bit program.
constexpr REGSAM install_folder_views[] = {KEY_WOW64_32KEY};

constexpr std::wstring_view former_company_key = L"Software\\Venmark Software\\Korvane";

}  // namespace

bool FindInstallFolders(std::wstring& program_folder, std::wstring& data_folder, std::wstring& setup_folder,
                        std::wstring& szb_program_folder) {
  const product_info::ProductIdentity& identity = product_info::get_product_identity();
  std::wstring product_subkey = product_info::get_current_product_registry_subkey();
  // Without a recorded sub-key, the one of the brand's main product is used. If that is empty too,
  // no product key is tried.
  if (product_subkey.empty())
    product_subkey = product_info::get_product_registry_subkey(
        product_info::make_product_id(identity.brand_id, product_info::product_main), identity.module_id);

  // The candidates hold views, so product_subkey must stay alive and unchanged while the list is
  // in use. The order is the priority: the first key that yields its folders wins.
  std::vector<InstallFolderKey> candidates;
  if (!product_subkey.empty()) candidates.push_back({product_subkey, L"ProgramFolder", L"DataFolder"});
  if (identity.brand_id == product_info::brand_korvane) {
    candidates.push_back({former_company_key, L"ProgramFolder", L"DataFolder"});
    candidates.push_back({L"Software\\Venmark Software\\Korvane\\5.0", L"ProgramFolder", L"DataFolder"});
    // This key has no data value. When it wins, data_folder keeps what the caller passed in or
    // what an abandoned candidate left there.
    candidates.push_back({L"Software\\Venmark Software\\Korvane\\4.0", L"Korvane4ProgramFolder", L""});
  }

  for (const REGSAM view : install_folder_views) {
    for (const InstallFolderKey& candidate : candidates) {
      try {
        const registry::key_handle key = registry::open_key(
            registry::key_vessel(HKEY_LOCAL_MACHINE, candidate.subkey, 0, 0), KEY_QUERY_VALUE | view);
        const registry::key_vessel opened(key.get());
        // A registry error here or at the data folder abandons the candidate, so both values are
        // required where they are named.
        program_folder = registry::get_string(opened, candidate.program_value);
        if (!candidate.data_value.empty()) data_folder = registry::get_string(opened, candidate.data_value);
        std::wstring recorded_setup_folder;
        // The setup folder is optional: with the program folder "C:\P" and no such value it
        // becomes "C:\P\setup".
        if (product_info::try_get_string(opened, L"SetupFolder", recorded_setup_folder))
          setup_folder = recorded_setup_folder;
        else
          setup_folder = files::join_path(program_folder, L"setup");
        // The result is ignored on purpose of the return below: a key without this value still
        // counts as found.
        product_info::try_get_string(opened, L"SZBProgramFolder", szb_program_folder);
        return true;
      } catch (const registry::exceptions::registry_error&) {
        // This candidate is abandoned; the next one is tried.
      }
    }
  }
  return false;
}

}  // namespace kvn::instkit
