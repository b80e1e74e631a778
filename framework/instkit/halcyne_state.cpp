// The installation facts of the framework's INI file, the product information
// document and the pending-reboot flag.
#include "framework/instkit/halcyne_state.h"

#include <cwchar>

#include <pugixml.hpp>

#include "framework/core/file_functions.h"
#include "framework/core/text_conversion.h"
#include "framework/instkit/halcyne_paths.h"
#include "framework/instkit/product_identity.h"
#include "framework/system/ini_file.h"
#include "framework/system/registry.h"
#include "platform/files/files.h"

namespace kvn::instkit {

namespace {

// Works the path out afresh at each call, so a folder override changed by the framework counts at
// the next read. A known folder that can't be found throws through here into each getter of the
// INI file.
std::wstring ini_path_of(const std::wstring& product_id) {
  return product_info::get_halcyne_ini_path(
      product_info::get_product_halcyne_data_dir(product_info::detail::framework_brand_of(product_id)), product_id);
}

// Reads from the section named by the bare product id. The edition values and the parts sit in
// sections with ".product" or ".groups" appended, so their getters call the INI reader themselves.
std::wstring product_text(const std::wstring& product_id, std::wstring_view key) {
  return ini::read_string(ini_path_of(product_id), product_id, key, L"");
}

// A path whose attributes can't be queried for whatever reason counts as no file, and so does a
// directory of that name.
bool is_existing_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

std::wstring get_halcyne_install_guid(const std::wstring& product_id) { return product_text(product_id, L"install_guid"); }
std::wstring get_halcyne_cookie(const std::wstring& product_id) { return product_text(product_id, L"cookie"); }
std::wstring get_halcyne_psh(const std::wstring& product_id) { return product_text(product_id, L"psh"); }
std::wstring get_halcyne_gacid(const std::wstring& product_id) { return product_text(product_id, L"gacid"); }

std::wstring get_halcyne_sub_edition(const std::wstring& product_id) {
  return ini::read_string(ini_path_of(product_id), product_id + L".product", L"SubEdition", L"");
}

std::int32_t get_halcyne_edition(const std::wstring& product_id) {
  return ini::read_int(ini_path_of(product_id), product_id + L".product", L"Edition", -1);
}

bool is_halcyne_part_installed(const std::wstring& product_id, const std::wstring& part_name) {
  // The default 0 makes a missing entry equal to one that says 0; every other number means
  // installed.
  return ini::read_int(ini_path_of(product_id), product_id + L".groups", part_name, 0) != 0;
}

std::wstring get_product_info_path(const std::wstring& folder) { return files::join_path(folder, L"product-info.xml"); }

std::wstring get_running_product_info_path(const std::wstring& folder) {
  return files::join_path(files::join_path(folder, L"running"), L"product-info.xml");
}

files::file_version get_product_info_version(const std::wstring& document_path) {
  files::file_version version;
  std::vector<std::uint8_t> content;
  try {
    // Opening and reading share the try block, so a failure of either gives the zero version.
    // Callers can't tell an unreadable document from one that says 0.0.0.0.
    auto file = files::open_file_with_retry(document_path, GENERIC_READ, OPEN_EXISTING, std::chrono::seconds(5));
    content = files::get_file_content(file.get());
  } catch (const std::exception&) {
    return version;
  }
  // The library is built for UTF-8 text: documents in other encodings are
  // converted to UTF-8 while loading.
  pugi::xml_document document;
  if (!document.load_buffer(content.data(), content.size(), pugi::parse_default, pugi::encoding_auto)) return version;
  // A document without this element needs no check of its own: pugixml's null node gives empty
  // text, the scan below matches nothing and the fields keep their zeros.
  const pugi::xpath_node node = document.select_node("product-info/version");
  const std::wstring text = to_wide(std::string_view(node.node().text().get()));
  unsigned short fields[4] = {};
  // The scan stops at the first mismatch and keeps what it has: "12.3" gives 12.3.0.0.
  std::swscanf(text.c_str(), L"%hu.%hu.%hu.%hu", &fields[0], &fields[1], &fields[2], &fields[3]);
  version.major = fields[0];
  version.minor = fields[1];
  version.build = fields[2];
  version.revision = fields[3];
  return version;
}

files::file_version get_halcyne_running_version(const std::wstring& product_id) {
  const std::wstring folder = product_info::get_product_halcyne_common_files_dir(product_id);
  const std::wstring running = get_running_product_info_path(folder);
  if (is_existing_file(running)) return get_product_info_version(running);
  return get_product_info_version(get_product_info_path(folder));
}

const std::wstring& get_zav_product_id() {
  static const std::wstring& id = *new std::wstring(
      product_info::make_product_id(product_info::get_product_identity().brand_id, product_info::product_definitions));
  return id;
}

bool is_halcyne_reboot_pending(const std::wstring& product_id, const std::wstring& value_name) {
  std::uint32_t value = 0;
  // Read before the repair below, which re-creates the key and carries over only the default
  // values of its sub-keys; a named value read afterwards could be gone.
  const bool read = registry::try_get_dword(
      registry::key_vessel(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halcyne_Volatile\\" + product_id), value_name, value);
  ensure_halcyne_volatile_key(HKEY_LOCAL_MACHINE);
  return read && value == 1;
}

}  // namespace kvn::instkit
