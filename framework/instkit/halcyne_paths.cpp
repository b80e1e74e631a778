// The installer framework's folders, INI file and the product locations it records.
#include "framework/instkit/halcyne_paths.h"

#include "framework/core/exceptions.h"
#include "framework/core/file_functions.h"
#include "framework/system/files.h"
#include "framework/system/ini_file.h"
#include "framework/system/registry.h"
#include "platform/system/known_folders.h"

namespace kvn::product_info {

namespace detail {

BrandId framework_brand_of(std::wstring_view product_id) {
  const BrandId brand = parse_brand_id(product_id.substr(0, product_id.find(L'-')));
  return brand != brand_none ? brand : get_product_identity().brand_id;
}

}  // namespace detail

namespace {

std::wstring company_of(BrandId brand) {
  return brand == brand_none ? get_product_identity().company : get_company_name(brand);
}

std::wstring framework_folder(std::wstring_view base, BrandId brand) {
  return files::join_path(files::join_path(base, company_of(brand)), L"Halcyne");
}

std::wstring ini_path_of(const std::wstring& product_id) {
  return get_halcyne_ini_path(get_product_halcyne_data_dir(detail::framework_brand_of(product_id)), product_id);
}

std::wstring ini_text(const std::wstring& product_id, std::wstring_view section, std::wstring_view key,
                      std::wstring_view default_value = {}) {
  return ini::read_string(ini_path_of(product_id), section, key, default_value);
}

}  // namespace

std::wstring get_halcyne_registry_key(BrandId brand) { return L"SYSTEM\\Software\\" + company_of(brand) + L"\\Halcyne"; }

std::wstring get_halcyne_company_software_key(BrandId brand) { return L"Software\\" + company_of(brand); }

std::wstring get_product_halcyne_data_dir(BrandId brand) {
  try {
    return registry::get_string(registry::key_vessel(HKEY_LOCAL_MACHINE, get_halcyne_registry_key(brand)),
                                L"OverrideDataFolder");
  } catch (const registry::exceptions::registry_error&) {
    return framework_folder(files::get_known_folder(CSIDL_COMMON_APPDATA), brand);
  }
}

std::wstring get_product_halcyne_program_dir(BrandId brand) {
  try {
    return registry::get_string(registry::key_vessel(HKEY_LOCAL_MACHINE, get_halcyne_registry_key(brand)),
                                L"OverrideProgramFolder");
  } catch (const std::exception&) {
    return framework_folder(files::get_common_program_files_directory(), brand);
  }
}

std::wstring get_product_halcyne_common_files_dir(const std::wstring& product_id) {
  if (product_id.empty()) throw exceptions::error(-1, "Empty product id for get_product_halcyne_common_files_dir.");
  return files::join_path(get_product_halcyne_program_dir(detail::framework_brand_of(product_id)), product_id);
}

std::wstring get_halcyne_ini_path(const std::wstring& folder, const std::wstring& product_id) {
  return files::join_path(files::join_path(folder, product_id), L"halcyne.ini");
}

std::wstring get_halcyne_company_install_path(const std::wstring& product_id) {
  const std::wstring fallback = files::join_path(files::get_program_files_directory(),
                                                 company_of(detail::framework_brand_of(product_id)));
  return ini_text(product_id, product_id, L"company-install-path", fallback);
}

std::wstring get_halcyne_product_dir_value(const std::wstring& product_id) {
  return ini_text(product_id, product_id, L"product-dir");
}

std::wstring get_halcyne_program_data_dir_value(const std::wstring& product_id) {
  return ini_text(product_id, product_id, L"program-data-dir");
}

std::wstring get_halcyne_data_dir_value(const std::wstring& product_id, const std::wstring& module_id) {
  return ini_text(product_id, module_id, L"data-dir");
}

std::wstring get_halcyne_product_program_folder(const std::wstring& product_id) {
  const std::wstring folder = get_halcyne_product_dir_value(product_id);
  if (folder.empty()) return {};
  return files::join_path(get_halcyne_company_install_path(product_id), folder);
}

std::wstring get_halcyne_product_data_folder(const std::wstring& product_id, const std::wstring& module_id) {
  const std::wstring base =
      files::join_path(files::get_known_folder(CSIDL_COMMON_APPDATA), get_product_identity().company);
  if (!module_id.empty()) {
    const std::wstring data_dir = get_halcyne_data_dir_value(product_id, module_id);
    if (!data_dir.empty()) return files::join_path(base, data_dir);
  }
  std::wstring folder = get_halcyne_program_data_dir_value(product_id);
  if (folder.empty()) folder = get_halcyne_product_dir_value(product_id);
  if (folder.empty()) return {};
  return files::join_path(base, folder);
}

std::wstring get_halcyne_product_registry_subkey(const std::wstring& product_id, const std::wstring& module_id) {
  const std::wstring value = module_id.empty() ? ini_text(product_id, product_id, L"product-reg-key")
                                               : ini_text(product_id, module_id, L"reg-key");
  if (value.empty()) return {};
  return get_halcyne_company_software_key(detail::framework_brand_of(product_id)) + L"\\" + value;
}

}  // namespace kvn::product_info
