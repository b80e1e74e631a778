// Where the installer framework (Halcyne) keeps a brand's data and program
// folders and a product's INI file, and the product folders and registry
// sub-key it records there. Nothing is cached: the framework may change its
// files and keys at any time.
#pragma once

#include <string>
#include <string_view>

#include "framework/instkit/product_identity.h"

namespace kvn::product_info {

// "SYSTEM\Software\<company>\Halcyne" (brand 0: the running brand's company).
std::wstring get_halcyne_registry_key(BrandId brand);
// "Software\<company>".
std::wstring get_halcyne_company_software_key(BrandId brand);
// The framework folders of a brand: "OverrideDataFolder" / "OverrideProgramFolder"
// when the value can be read (even empty), else the common application data /
// common program files folder joined with the company and "Halcyne". A known
// folder that can't be found throws kvn::exceptions::error.
std::wstring get_product_halcyne_data_dir(BrandId brand);
std::wstring get_product_halcyne_program_dir(BrandId brand);
// The framework program folder of the product's brand joined with the product
// id; an empty product id throws kvn::exceptions::error -1.
std::wstring get_product_halcyne_common_files_dir(const std::wstring& product_id);
// <folder>\<product id>\halcyne.ini
std::wstring get_halcyne_ini_path(const std::wstring& folder, const std::wstring& product_id);

// Values of the product's framework INI file (missing file, section or value:
// the default).
std::wstring get_halcyne_company_install_path(const std::wstring& product_id);
std::wstring get_halcyne_product_dir_value(const std::wstring& product_id);
std::wstring get_halcyne_program_data_dir_value(const std::wstring& product_id);
std::wstring get_halcyne_data_dir_value(const std::wstring& product_id, const std::wstring& module_id);

// The folders and sub-key the framework records for a product; empty when it
// records none.
std::wstring get_halcyne_product_program_folder(const std::wstring& product_id);
std::wstring get_halcyne_product_data_folder(const std::wstring& product_id, const std::wstring& module_id);
std::wstring get_halcyne_product_registry_subkey(const std::wstring& product_id, const std::wstring& module_id);

namespace detail {
// The brand of a product id without throwing: the text before the first '-'
// (all of it without one); brand 0 and an empty id give the running brand.
BrandId framework_brand_of(std::wstring_view product_id);
}  // namespace detail

}  // namespace kvn::product_info
