// The product identity: the brand and product tables, the version-resource
// walk and the process-wide record.
#include "framework/instkit/product_identity.h"

#include <array>
#include <atomic>
#include <cstring>

#include "framework/core/exceptions.h"
#include "framework/core/nocase.h"
#include "framework/system/registry.h"
#include "platform/base/utf16.h"
#include "platform/loader/module.h"
#include "platform/loader/module_resources.h"

namespace kvn::product_info {

namespace {

// One brand's fixed names. The brand id is the row's position plus one, so rows must not be
// reordered or removed.
struct brand_row {
  // Matched exactly, case included, against the text before the first '-' of a product id, and
  // used to begin the ids that make_product_id builds.
  const wchar_t* word;
  const wchar_t* company;
  const wchar_t* short_company_name;
  const wchar_t* long_company_name;
  const wchar_t* prefix;
  const wchar_t* capitalized_long_prefix;
  const wchar_t* short_name;
  // When false, the two GUIDs below are not copied and the identity keeps its default ones.
  bool has_guids;
  GUID first_guid;
  GUID second_guid;
};

// Brands 1 to 7 in order.
const std::array<brand_row, 7> brands = {{
    {L"korvane", L"Korvane Software", L"Korvane", L"Korvane Software", L"kvn", L"Korvane", L"Korvane", true,
     {0x6B766E01, 0x4B31, 0x4E0A, {0x9A, 0x10, 0x4B, 0x4F, 0x52, 0x56, 0x41, 0x01}},
     {0x6B766E02, 0x4B31, 0x4E0A, {0x9A, 0x10, 0x4B, 0x4F, 0x52, 0x56, 0x41, 0x02}}},
    {L"ostrel", L"Ostrel", L"Ostrel", L"Ostrel Technologies", L"ostrel", L"Ostrel", L"Antivirus", true,
     {0x6F737401, 0x5232, 0x4E0A, {0x9A, 0x20, 0x4F, 0x53, 0x54, 0x52, 0x45, 0x01}},
     {0x6F737402, 0x5232, 0x4E0A, {0x9A, 0x20, 0x4F, 0x53, 0x54, 0x52, 0x45, 0x02}}},
    {L"marrowfen", L"Marrowfen", L"Marrowfen", L"Marrowfen", L"mrw", L"Marrowfen", L"", false, {}, {}},
    {L"mallowby", L"Mallowby", L"Mallowby", L"Mallowby", L"mlw", L"Mallowby", L"", false, {}, {}},
    {L"pellior", L"Pellior", L"Pellior", L"Pellior", L"pel", L"Pellior", L"Antivirus", true,
     {0x70656C01, 0x5035, 0x4E0A, {0x9A, 0x50, 0x50, 0x45, 0x4C, 0x4C, 0x49, 0x01}},
     {0x70656C02, 0x5035, 0x4E0A, {0x9A, 0x50, 0x50, 0x45, 0x4C, 0x4C, 0x49, 0x02}}},
    {L"graybeck", L"Graybeck", L"Graybeck", L"Graybeck", L"qrt", L"Graybeck", L"Antivirus", true,
     {0x67726101, 0x4736, 0x4E0A, {0x9A, 0x60, 0x47, 0x52, 0x41, 0x59, 0x42, 0x01}},
     {0x67726102, 0x4736, 0x4E0A, {0x9A, 0x60, 0x47, 0x52, 0x41, 0x59, 0x42, 0x02}}},
    {L"PlaceholderBrand", L"PlaceholderBrandCompany", L"PlaceholderBrandShortCompanyName",
     L"PlaceholderBrandLongCompanyName", L"PlaceholderBrandPrefix", L"PlaceholderBrandCapitalizedLongPrefix",
     L"PlaceholderBrandShortName", false, {}, {}},
}};

// Brand 1 is at index 0 and brand 7 at index 6. Other ids, 0 among them, give null, which each
// caller has to test. The row lives in the static table, so the pointer stays valid.
const brand_row* find_brand(BrandId brand) {
  if (brand < 1 || brand > static_cast<BrandId>(brands.size())) return nullptr;
  return &brands[static_cast<std::size_t>(brand - 1)];
}

// Short product ids by type; null where a type has none.
constexpr std::array<const wchar_t*, 23> short_ids = {
    L"antivirus", nullptr,     L"vpn",       nullptr,    L"suite",     L"suite",    nullptr,  L"av-defs",
    L"cleaner",   L"tuneup",   L"passwords", L"backup",  L"firewall",  L"mailguard", L"halcyne", L"dustwick",
    L"browser",   L"driverupd", L"toolbar",  L"gathwell", L"secureline", L"dustwickx", L"webcam",
};

// The types a product id's text is recognised as, in matching order.
constexpr std::array<ProductType, 16> parsed_types = {0, 7, 2, 5, 11, 10, 13, 12, 14, 15, 21, 16, 19, 20, 17, 22};

// The messages are UTF-16 because a failure returns them in the same field that otherwise points
// at the resource's text.
constexpr char16_t no_resource_section[] = u"There is no resource section in module";
constexpr char16_t empty_resource_section[] = u"Resource section is empty";
constexpr char16_t value_not_found[] = u"Unable to determine product identifier from resources!";

// The predefined Windows resource type RT_VERSION.
constexpr std::uint32_t rt_version = 16;

// Copies the bytes because an address inside the image need not be aligned for a direct read.
std::uint16_t read16(const BYTE* at) {
  std::uint16_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}
std::uint32_t read32(const BYTE* at) {
  std::uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Version resources pad their members to 4 bytes: 26 becomes 28, while 28 stays.
constexpr std::size_t align4(std::size_t offset) { return (offset + 3) & ~std::size_t{3}; }

// The result points at the message without copying it, so only text with static lifetime may be
// passed.
version_string_result failure(const char16_t* message) {
  return {false, message, std::char_traits<char16_t>::length(message)};
}

// One block of a version resource: its bounds within the resource and where its
// key, value and children lie. Offsets are from the start of the version block.
struct version_node {
  std::size_t start = 0;
  std::size_t end = 0;  // start + total length, never beyond the parent's end
  std::u16string_view key;
  std::size_t value_offset = 0;
  // Taken as a byte count when the children are located, which suits the binary value of the top
  // block. For strings it is not used: their length is found by looking for the terminator.
  std::uint16_t value_length = 0;
  std::size_t children = 0;
};

// The node at `start`, or false when it is too short (below 8 bytes) or its key
// is not terminated within its bounds.
bool read_node(const BYTE* root, std::size_t start, std::size_t limit, version_node& node) {
  // A node starts with three 16-bit fields, its length, value length and type, and the key follows
  // at byte 6.
  if (start + 6 > limit) return false;
  const std::size_t length = read16(root + start);
  // Eight bytes are those fields plus the terminator of an empty key. Refusing less also keeps the
  // sibling walk moving, as a length of 0 would leave it in place.
  if (length < 8) return false;
  node.start = start;
  // A child that claims more than its parent has is cut to the parent's end.
  node.end = std::min(limit, start + length);
  node.value_length = read16(root + start + 2);
  std::size_t key_end = start + 6;
  std::size_t units = 0;
  for (;; key_end += 2, ++units) {
    // Checked before each unit is read, so a key without a terminator can't lead the scan past the
    // node.
    if (key_end + 2 > node.end) return false;
    if (read16(root + key_end) == 0) break;
  }
  node.key = std::u16string_view(reinterpret_cast<const char16_t*>(root + start + 6), units);
  // The key "ProductId" has 9 units: its terminator is at byte 24, the next free byte is 26 and
  // the value starts at 28. Padding is counted from the node's own start.
  node.value_offset = align4(key_end + 2 - start) + start;
  // For the top block with the key "VS_VERSION_INFO" the value starts at 40; with a value of 52
  // bytes the children start at 92.
  node.children = align4(node.value_offset - start + node.value_length) + start;
  return true;
}

// A visitor returns true to stop, and that true passes up through the nested walks, so the first
// match ends the whole search. A child that can't be read ends the walk at its level, as its
// length can't be used to find the next one.
template <typename Visit>
bool for_each_child(const BYTE* root, const version_node& parent, Visit visit) {
  std::size_t at = parent.children;
  version_node child;
  while (at < parent.end && read_node(root, at, parent.end, child)) {
    if (visit(child)) return true;
    // A child of 30 bytes at offset 36 ends at 66, so its sibling is expected at 68.
    at = align4(at - parent.start + (child.end - child.start)) + parent.start;
  }
  return false;
}

bool same_key(std::u16string_view key, std::wstring_view name) {
  return strings::icompare(platform::from_utf16(key), name) == 0;
}

// Searches one VS_VERSIONINFO block for a string named `name`.
bool find_in_version_block(const BYTE* block, std::size_t block_size, std::wstring_view name,
                           version_string_result& result) {
  version_node top;
  if (!read_node(block, 0, block_size, top)) return false;
  return for_each_child(block, top, [&](const version_node& info) {
    // Other children, such as VarFileInfo, are passed over.
    if (!same_key(info.key, L"StringFileInfo")) return false;
    // Each string table is searched in turn, whatever its language, and the first one holding the
    // name wins.
    return for_each_child(block, info, [&](const version_node& table) {
      return for_each_child(block, table, [&](const version_node& string) {
        if (!same_key(string.key, name)) return false;
        result.success = true;
        // A name without room for a value still counts as found, with empty text.
        if (string.value_offset >= string.end) {
          result.text = u"";
          result.length = 0;
          return true;
        }
        // Points into the module's image, so the result may be used only while that module stays
        // loaded.
        result.text = reinterpret_cast<const char16_t*>(block + string.value_offset);
        const std::size_t available = (string.end - string.value_offset) / 2;
        // The terminator is looked for within the node only. With a value at 28 and an end at 40
        // there are at most 6 units, all of which are taken if none is zero.
        result.length = std::u16string_view(result.text, available).find(u'\0');
        if (result.length == std::u16string_view::npos) result.length = available;
        return true;
      });
    });
  });
}

// The version block that the root directory entry leads to, or null.
const BYTE* version_block_of(const BYTE* base, const BYTE* resources, std::uint32_t entry_offset,
                             std::uint32_t& size) {
  auto first_entry = [&](std::uint32_t offset) -> const BYTE* {
    // The high bit marks an offset that leads to a sub-directory; the other 31 bits count from the
    // start of the resource section.
    if (!(offset & 0x80000000u)) return nullptr;
    const BYTE* directory = resources + (offset & 0x7FFFFFFFu);
    // The directory header is 16 bytes long, with the numbers of named and of numbered entries at
    // 12 and 14. An empty directory has no first entry to return.
    if (read16(directory + 12) + read16(directory + 14) == 0) return nullptr;
    return directory + 16;
  };
  // The levels below the type are name and language. The first entry of each is followed and the
  // others are ignored.
  const BYTE* names = first_entry(entry_offset);
  if (names == nullptr) return nullptr;
  const BYTE* languages = first_entry(read32(names + 4));
  if (languages == nullptr) return nullptr;
  const std::uint32_t data_offset = read32(languages + 4);
  // At the third level the high bit must be clear, because the entry has to lead to data and not
  // to a further directory.
  if (data_offset & 0x80000000u) return nullptr;
  const BYTE* data_entry = resources + data_offset;
  size = read32(data_entry + 4);
  // Unlike the offsets above, the address in a data entry is relative to the image base and not to
  // the resource section.
  return base + read32(data_entry);
}

std::wstring wide_of(const version_string_result& result) { return platform::from_utf16(result.view()); }

// Not owned: the record must outlive every use of a reference that get_product_identity took from
// it. Null means no override.
std::atomic<const ProductIdentity*> identity_override{nullptr};

detail::module_images images_of_this_process() {
  detail::module_images images;
  HMODULE host = GetModuleHandleW(nullptr);
  // The export decides whether read_identity asks the host program for the module id before this
  // code's own image.
  images.host_exports_unload_hook = host != nullptr && GetProcAddress(host, "on_korvane_dll_unload") != nullptr;
  images.host_image = platform::module_resource_image(host);
  // The image that holds this code: the program itself, or the shared object
  // this library is linked into.
  HMODULE own = nullptr;
  // An address within this code identifies the module. The reference count is left unchanged, so
  // there is no handle to free. If the call fails, own_image keeps its initial value.
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&images_of_this_process), &own))
    images.own_image = platform::module_resource_image(own);
  return images;
}

}  // namespace

// The image must be mapped as the loader lays it out, because relative virtual addresses are added
// to `base` directly; a file read flat into memory would not do.
version_string_result read_version_string(const BYTE* base, std::wstring_view name, bool optional) {
  if (base == nullptr || read16(base) != 0x5A4D) return failure(no_resource_section);
  const BYTE* nt = base + read32(base + 0x3C);
  if (read32(nt) != 0x00004550) return failure(no_resource_section);
  // The headers are the 4-byte signature and the 20-byte file header, together 24 bytes.
  const BYTE* optional_header = nt + 24;
  const bool pe32 = read16(optional_header) == 0x10B;
  // The number of data directories lies at 92 in a 32-bit optional header and at 108 in a 64-bit
  // one, which has wider fields.
  const BYTE* count = optional_header + (pe32 ? 92 : 108);
  // Resources are directory 2, so at least three directories must be present.
  if (read32(count) <= 2) return failure(no_resource_section);
  // Skips the 4-byte count and two 8-byte directories: in a 32-bit header the entry is at 92 + 4 +
  // 16 = 112.
  const BYTE* resource_entry = count + 4 + 2 * 8;
  if (read32(resource_entry + 4) == 0) return failure(empty_resource_section);
  const BYTE* resources = base + read32(resource_entry);

  const std::size_t entries = std::size_t{read16(resources + 12)} + read16(resources + 14);
  for (std::size_t i = entries; i-- > 0;) {
    const BYTE* entry = resources + 16 + i * 8;
    // Entries identified by name have the high bit set in this field, so they can't equal the type
    // number.
    if (read32(entry) != rt_version) continue;
    std::uint32_t size = 0;
    const BYTE* block = version_block_of(base, resources, read32(entry + 4), size);
    if (block == nullptr) continue;
    version_string_result result;
    // A version block without the string doesn't end the search; the remaining entries are still
    // tried.
    if (find_in_version_block(block, size, name, result)) return result;
  }
  // Only a missing string is forgiven here. An image without usable resources has already failed
  // above, even for an optional name, so callers still have to check `success`.
  if (optional) return {true, u"", 0};
  return failure(value_not_found);
}

BrandId parse_brand_id(std::wstring_view text) {
  for (std::size_t i = 0; i < brands.size(); ++i)
    if (text == brands[i].word) return static_cast<BrandId>(i + 1);
  return brand_none;
}

ProductType parse_product_type(std::wstring_view text) {
  // The list may hold only types that have a short id, as a null can't be compared. Types 4 and 5
  // share "suite" and only 5 is listed, so that text gives 5. "cleaner", "tuneup" and "toolbar"
  // are not listed and give the unknown type.
  for (ProductType type : parsed_types)
    if (text == short_ids[static_cast<std::size_t>(type)]) return type;
  return product_unknown;
}

namespace {

// The first dash divides the id, so a type may contain dashes itself: "ostrel-av-defs" splits at 6
// into "ostrel" and "av-defs".
std::size_t split_point(std::wstring_view product_id) {
  const std::size_t dash = product_id.find(L'-');
  if (dash == std::wstring_view::npos)
    throw exceptions::error(87, L"\"{}\" is not valid product id", std::wstring(product_id));
  return dash;
}

}  // namespace

// Only a missing dash throws; an unknown word before it gives brand_none.
BrandId get_brand_id(std::wstring_view product_id) {
  return parse_brand_id(product_id.substr(0, split_point(product_id)));
}

ProductType get_product_type(std::wstring_view product_id) {
  return parse_product_type(product_id.substr(split_point(product_id) + 1));
}

std::wstring get_company_name(BrandId brand) {
  const brand_row* row = find_brand(brand);
  return row ? row->company : L"";
}

std::wstring get_brand_name(BrandId brand) {
  const brand_row* row = find_brand(brand);
  return row ? row->word : L"";
}

std::wstring get_short_product_id(ProductType type) {
  // The range is tested before the table is indexed; a type within it may still have no id, and
  // both cases give empty text.
  if (type < 0 || type >= static_cast<ProductType>(short_ids.size())) return {};
  const wchar_t* id = short_ids[static_cast<std::size_t>(type)];
  return id ? id : L"";
}

std::wstring make_product_id(BrandId brand, ProductType type) {
  // Unknown parts are left blank without an error: brand 2 with type 7 gives "ostrel-av-defs",
  // brand 0 with type 1 just "-".
  return get_brand_name(brand) + L"-" + get_short_product_id(type);
}

// Fixed at the first call: an identity override set later does not change it.
const std::wstring& get_brand_short_name() {
  // Never destroyed, as the identity itself.
  static const std::wstring& name = *new std::wstring(detail::brand_short_name(get_product_identity().brand_id));
  return name;
}

const ProductIdentity& get_product_identity() {
  // Looked at on every call and ahead of the static, so an override set early enough keeps the
  // resources from being read at all.
  if (const ProductIdentity* forced = identity_override.load()) return *forced;
  // Built once and never destroyed: exit actions, exit handlers and the crash
  // guard's dump folder read it until the process ends. A build that throws frees
  // what it allocated and leaves the static unset, so the next call tries again.
  static const ProductIdentity& identity =
      *new ProductIdentity(detail::read_identity(detail::identity_images_source()()));
  return identity;
}

namespace detail {

// Returns the variable itself so that it can be replaced. That has an effect only before the
// identity is built, as the built record is kept.
module_images_source& identity_images_source() {
  static module_images_source source = &images_of_this_process;
  return source;
}

ProductIdentity read_identity(const module_images& images) {
  version_string_result module_id;
  if (images.host_exports_unload_hook) module_id = read_version_string(images.host_image, L"ModuleId", true);
  // The own image is asked when the host has no ModuleId or an empty one. A host image that fails
  // outright carries a message of non-zero length, so it skips this step and throws below.
  if (!images.host_exports_unload_hook || module_id.length == 0)
    module_id = read_version_string(images.own_image, L"ModuleId", true);
  if (!module_id.success) throw exceptions::error(-1, wide_of(module_id));
  // The product id is required and comes from the image holding this code, never from the host.
  const version_string_result product_id = read_version_string(images.own_image, L"ProductId", false);
  if (!product_id.success) throw exceptions::error(-1, wide_of(product_id));
  // The conversion copies both texts, so the identity no longer depends on the images.
  return build_identity(wide_of(product_id), wide_of(module_id));
}

ProductIdentity build_identity(const std::wstring& product_id, const std::wstring& module_id) {
  ProductIdentity identity;
  identity.product_id = product_id;
  identity.brand_id = get_brand_id(product_id);
  identity.product_type = get_product_type(product_id);
  // For other product types the module id that was read is dropped and the field stays at its
  // default.
  if (identity.product_type == product_gathwell) identity.module_id = module_id;
  const brand_row* row = find_brand(identity.brand_id);
  // An unknown brand is no error: the names, the index and the GUIDs keep their defaults.
  if (row != nullptr) {
    identity.prefix = row->prefix;
    identity.brand = row->word;
    identity.capitalized_long_prefix = row->capitalized_long_prefix;
    identity.company = row->company;
    identity.short_company_name = row->short_company_name;
    identity.long_company_name = row->long_company_name;
    identity.brand_index = identity.brand_id - 1;
    if (row->has_guids) {
      identity.first_brand_guid = row->first_guid;
      identity.second_brand_guid = row->second_guid;
    }
  }
  // These two brands use the framework whatever the registry says; the others must have it
  // switched on there.
  if (identity.brand_id == 5 || identity.brand_id == 6) {
    identity.halcyne_enabled = true;
  } else {
    std::uint32_t enabled = 0;
    const registry::key_vessel key(HKEY_CLASSES_ROOT, identity.short_company_name + L"PersistentStorage");
    // A value that is missing or can't be read leaves the framework off. For brand 2 the key is
    // "OstrelPersistentStorage".
    identity.halcyne_enabled = registry::try_get_dword(key, L"HalcyneEnabled", enabled) && enabled != 0;
  }
  return identity;
}

// Empty for an unknown brand, and also for brands 3 and 4, whose rows have no short name.
std::wstring brand_short_name(BrandId brand) {
  const brand_row* row = find_brand(brand);
  return row ? row->short_name : L"";
}

// Stores the pointer without a copy; null brings back the identity built from the images.
void set_identity_override(const ProductIdentity* identity) { identity_override.store(identity); }

}  // namespace detail
}  // namespace kvn::product_info
