// What the installer framework records about an installation: the facts of the
// product's INI file, the version of its product information document, and the
// volatile registry key that marks a pending reboot (with its test and repair).
#pragma once

#include <cstdint>
#include <string>

#include "framework/system/files.h"
#include "platform/base/win_types.h"

namespace kvn::instkit {

// Values of the product's framework INI file; missing ones give empty text, -1
// for the edition and false for a part.
std::wstring get_halcyne_install_guid(const std::wstring& product_id);
std::wstring get_halcyne_cookie(const std::wstring& product_id);
std::wstring get_halcyne_psh(const std::wstring& product_id);
std::wstring get_halcyne_gacid(const std::wstring& product_id);
std::wstring get_halcyne_sub_edition(const std::wstring& product_id);
std::int32_t get_halcyne_edition(const std::wstring& product_id);
bool is_halcyne_part_installed(const std::wstring& product_id, const std::wstring& part_name);

// <folder>\product-info.xml and <folder>\running\product-info.xml.
std::wstring get_product_info_path(const std::wstring& folder);
std::wstring get_running_product_info_path(const std::wstring& folder);
// The "product-info/version" text of the document as four numbers; fields
// that are missing stay 0, and a document that can't be read gives 0.0.0.0.
files::file_version get_product_info_version(const std::wstring& document_path);
// The version of the running document in the product's common files folder,
// else of the installed one. Throws for an empty product id.
files::file_version get_halcyne_running_version(const std::wstring& product_id);

// The product id of the running brand's definitions product, fixed at the first call.
const std::wstring& get_zav_product_id();

// Whether the product's volatile key holds the REG_DWORD value `value_name`
// (the default value when empty) equal to 1; false when it can't be read. The
// volatile key is checked (and repaired) after the value is read.
bool is_halcyne_reboot_pending(const std::wstring& product_id, const std::wstring& value_name);

struct volatile_test_result {
  bool is_volatile = false;
  bool tested = false;
};
// Tries to create a non-volatile test key below "SOFTWARE\Halcyne_Volatile\" of
// `root`: refused means the key is volatile. Reports only through the log.
volatile_test_result test_halcyne_volatile_key(HKEY root);
// Runs the test and repairs the key when it was found not volatile.
void ensure_halcyne_volatile_key(HKEY root);
// Re-creates "SOFTWARE\Halcyne_Volatile\" as a volatile key, with each sub-key
// whose default REG_DWORD value could be read re-created volatile with that
// same value. Reports only through the log.
void recreate_halcyne_volatile_keys(HKEY root);

}  // namespace kvn::instkit
