// The product's registry sub-key, its folders and the folders and files derived
// from them. The functions named "current" (and the other functions without
// arguments that return a constant reference) describe the running product and
// are computed once per process; a computation that throws runs again at the
// next call. The others compute on every call.
#pragma once

#include <string>

#include "framework/instkit/product_identity.h"
#include "framework/system/registry_key.h"

namespace kvn::product_info {

// "SOFTWARE\<company>\<product name>" below HKEY_LOCAL_MACHINE (or the installer
// framework's answer). Throws kvn::exceptions::error 87 for a product id without
// '-', kvn::exceptions::fatal 192 when there is no company or product name.
std::wstring get_product_registry_subkey(const std::wstring& product_id, const std::wstring& module_id);
const std::wstring& get_current_product_registry_subkey();
// The current sub-key followed by "\properties".
const std::wstring& get_current_product_properties_key();
// "SOFTWARE\<company>" of the running brand.
const std::wstring& get_company_registry_key();
// "<capitalized long prefix>PersistentStorage": the key below HKEY_CLASSES_ROOT
// that the product keeps across installations.
const std::wstring& get_persistent_storage_name();
// The running product's data folder (with a fallback; never reports a missing value).
const std::wstring& get_current_product_data_dir();
// The running product's program folder; throws kvn::exceptions::error 192
// "Unable to determine program folder of product '<id>'!" when none is recorded.
const std::wstring& get_current_product_program_dir();
// The common application data folder joined with the running company.
std::wstring get_company_common_data_dir();
const std::wstring& get_persistent_data_dir();
const std::wstring& get_subscriptions_dir();
// <folder>\log and <folder>\settings\proxy.ini.
std::wstring get_log_dir(const std::wstring& folder);
std::wstring get_proxy_ini_path(const std::wstring& folder);
// "HKEY_LOCAL_MACHINE\<properties key>" when the product's "UseRegistry" is set,
// else the current data folder.
const std::wstring& get_default_settings_store_path();
// registry::get_string into `out`; false (out unchanged) on any std::exception.
bool try_get_string(const registry::key_vessel& key, std::wstring_view name, std::wstring& out);

namespace detail {
// The registry product name of a type and brand; empty when there is none.
std::wstring registry_product_name(ProductType type, BrandId brand);
// The uncached computations behind the current folders.
std::wstring compute_product_data_dir(const ProductIdentity& identity);
std::wstring compute_product_program_dir(const ProductIdentity& identity);
}  // namespace detail

}  // namespace kvn::product_info
