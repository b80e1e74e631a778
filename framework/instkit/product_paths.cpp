// The product's registry sub-key and folders.
#include "framework/instkit/product_paths.h"

#include "framework/core/exceptions.h"
#include "framework/core/fatal.h"
#include "framework/core/file_functions.h"
#include "framework/instkit/halcyne_paths.h"
#include "framework/system/files.h"
#include "framework/system/registry.h"
#include "platform/system/known_folders.h"

namespace kvn::product_info {

namespace detail {

// Works out where a product keeps its registry values and files. Product and brand numbers parsed
// from a product id select a name, and company plus name form the registry sub-key, unless the
// installer framework supplies one. The compute functions look up the data and program folders
// afresh on every call. The getters for the running product keep their first result in
// function-local statics and build on one another, so the first use of one fills in those below
// it. An empty name here means that the pair has no product, which the sub-key function turns into
// a fatal error.
std::wstring registry_product_name(ProductType type, BrandId brand) {
  switch (type) {
    case 0:
      return get_brand_short_name();
    case 2:
      // Each branch of the inner switch returns, its default included, so control can't fall
      // through into the next product type. A brand added here has to return as well.
      switch (brand) {
        case 1: return L"Tunnelor";
        case 2: return L"Veilpath";
        case 3: return L"Zirkon! Pro VPN";
        case 5:
        case 6: return L"VPN";
        default: return {};
      }
    case 5:
      switch (brand) {
        case 1: return L"Brisken";
        case 2: return L"BrisKen";
        case 5: return L"Tidyfen";
        case 6: return L"Toolmere";
        default: return {};
      }
    case 10: return L"Voltmoor";
    case 11: return L"Leakwarden";
    case 12:
      if (brand == 1 || brand == 2) return L"Trailmask";
      if (brand == 4) return L"Quillet";
      return {};
    case 13: return L"Gearmend";
    case 15:
    case 21: return L"Dustwick";
    case 19: return L"Gathwell";
    default: return {};
  }
}

}  // namespace detail

namespace {

// The value from the process's own view, then the 64-bit view, then the 32-bit one.
bool read_in_any_view(const std::wstring& sub_key, const wchar_t* name, std::wstring& out) {
  // The first view that yields the value wins, so a value in the process's own view hides one in
  // the explicit views. A failed read of whatever kind just moves on to the next view.
  for (REGSAM view : {REGSAM{0}, REGSAM{KEY_WOW64_64KEY}, REGSAM{KEY_WOW64_32KEY}})
    if (try_get_string(registry::key_vessel(HKEY_LOCAL_MACHINE, sub_key, view), name, out)) return true;
  return false;
}

}  // namespace

bool try_get_string(const registry::key_vessel& key, std::wstring_view name, std::wstring& out) {
  try {
    // The assignment happens only after get_string has returned, which is what keeps `out` intact
    // when it throws.
    out = registry::get_string(key, name);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Parses the id first, so a malformed id throws before a key is looked up. The framework's own
// product is answered by brand alone; other products get the framework's key if it is enabled and
// has one, else the key built from company and product name.
std::wstring get_product_registry_subkey(const std::wstring& product_id, const std::wstring& module_id) {
  const BrandId brand = get_brand_id(product_id);
  const ProductType type = get_product_type(product_id);
  if (type == product_halcyne) return get_halcyne_registry_key(brand);
  if (get_product_identity().halcyne_enabled) {
    // An empty answer isn't an error: it means falling back to the built key below.
    std::wstring framework_key = get_halcyne_product_registry_subkey(product_id, module_id);
    if (!framework_key.empty()) return framework_key;
  }
  const std::wstring company = get_company_name(brand);
  const std::wstring product = detail::registry_product_name(type, brand);
  if (company.empty() || product.empty())
    throw exceptions::fatal(192, L"Unable to determine registry subkey for product '{}'!", product_id);
  // Type 11, for example, gives "SOFTWARE\<company>\Leakwarden" whatever the brand, as long as the
  // brand has a company.
  return L"SOFTWARE\\" + company + L"\\" + product;
}

namespace detail {

// Tries the sources from the most specific to the most general: the installer framework, the
// recorded "DataFolder" value, then a folder derived from the product type or the company.
std::wstring compute_product_data_dir(const ProductIdentity& identity) {
  const std::wstring& product_id = identity.product_id;
  const std::wstring& module_id = identity.module_id;
  const BrandId brand = get_brand_id(product_id);
  const ProductType type = get_product_type(product_id);
  if (type == product_halcyne) return get_product_halcyne_data_dir(brand);
  if (identity.halcyne_enabled) {
    // A main product with a module id is looked up under the id of product type 19 of the same
    // brand, not under its own id.
    if (!module_id.empty() && type == product_main)
      return get_halcyne_product_data_folder(make_product_id(identity.brand_id, product_gathwell), module_id);
    std::wstring framework_folder = get_halcyne_product_data_folder(product_id, module_id);
    if (!framework_folder.empty()) return framework_folder;
  }
  std::wstring folder;
  // The sub-key is worked out before the read, so a product without a registry name throws here
  // and doesn't reach the fallbacks below.
  if (read_in_any_view(get_product_registry_subkey(product_id, module_id), L"DataFolder", folder)) return folder;
  // These two types share one registry name and fall back to a "Data" folder beside the module
  // instead of the common application data folder.
  if (type == 15 || type == 21) return files::join_path(files::get_directory(files::get_module_path()), L"Data");
  return files::get_known_folder(CSIDL_COMMON_APPDATA) + L"\\" + identity.company + L"\\" + get_brand_short_name();
}

// Unlike the data folder, this one has no derived fallback. With the framework enabled only its
// answer counts and the registry isn't consulted; otherwise only the recorded "ProgramFolder"
// value does. Either miss ends in the throw below.
std::wstring compute_product_program_dir(const ProductIdentity& identity) {
  std::wstring folder;
  if (identity.halcyne_enabled) {
    folder = get_halcyne_product_program_folder(identity.product_id);
    if (!folder.empty()) return folder;
  } else if (read_in_any_view(get_product_registry_subkey(identity.product_id, identity.module_id),
                              L"ProgramFolder", folder)) {
    return folder;
  }
  throw exceptions::error(192, L"Unable to determine program folder of product '{}'!", identity.product_id);
}

}  // namespace detail

// The product's keys and folders below are built once and never destroyed: exit
// actions, exit handlers, the crash guard's dump folder and logging read them
// until the process ends.

const std::wstring& get_current_product_registry_subkey() {
  // The static is a reference to a heap object, so no destructor is registered for process exit.
  // Initialisation of a local static runs in one thread while others wait, so concurrent first
  // calls get the same string.
  static const std::wstring& key = *new std::wstring(
      get_product_registry_subkey(get_product_identity().product_id, get_product_identity().module_id));
  return key;
}

const std::wstring& get_current_product_properties_key() {
  static const std::wstring& key = *new std::wstring(get_current_product_registry_subkey() + L"\\properties");
  return key;
}

const std::wstring& get_company_registry_key() {
  static const std::wstring& key = *new std::wstring(L"SOFTWARE\\" + get_product_identity().company);
  return key;
}

const std::wstring& get_persistent_storage_name() {
  static const std::wstring& name =
      *new std::wstring(get_product_identity().capitalized_long_prefix + L"PersistentStorage");
  return name;
}

const std::wstring& get_current_product_data_dir() {
  static const std::wstring& folder = *new std::wstring(detail::compute_product_data_dir(get_product_identity()));
  return folder;
}

const std::wstring& get_current_product_program_dir() {
  static const std::wstring& folder =
      *new std::wstring(detail::compute_product_program_dir(get_product_identity()));
  return folder;
}

std::wstring get_company_common_data_dir() {
  return files::join_path(files::get_known_folder(CSIDL_COMMON_APPDATA), get_product_identity().company);
}

const std::wstring& get_persistent_data_dir() {
  // Gives "<common application data>\<company>\Persistent Data\<brand short name>".
  static const std::wstring& folder = *new std::wstring(
      files::join_path(files::join_path(get_company_common_data_dir(), L"Persistent Data"), get_brand_short_name()));
  return folder;
}

const std::wstring& get_subscriptions_dir() {
  static const std::wstring& folder =
      *new std::wstring(files::join_path(get_company_common_data_dir(), L"Subscriptions"));
  return folder;
}

std::wstring get_log_dir(const std::wstring& folder) { return files::join_path(folder, L"log"); }

std::wstring get_proxy_ini_path(const std::wstring& folder) {
  return files::join_path(files::join_path(folder, L"settings"), L"proxy.ini");
}

const std::wstring& get_default_settings_store_path() {
  // Decided once per process: a later change of the value has no effect until restart. A missing
  // value and a zero both select the data folder.
  static const bool use_registry = [] {
    std::uint32_t value = 0;
    return registry::try_get_dword(registry::key_vessel(HKEY_LOCAL_MACHINE, get_current_product_properties_key()),
                                   L"UseRegistry", value) &&
           value != 0;
  }();
  // Must follow `use_registry`, which it reads. Callers get either a registry path or a folder in
  // the same string and can tell them apart by the "HKEY_LOCAL_MACHINE\" start.
  static const std::wstring& path = *new std::wstring(
      use_registry ? L"HKEY_LOCAL_MACHINE\\" + get_current_product_properties_key() : get_current_product_data_dir());
  return path;
}

}  // namespace kvn::product_info
