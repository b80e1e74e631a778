// The product identity of the running process: which brand and which product
// the image belongs to, read once from the "ProductId" and "ModuleId" strings of
// the version resource, with the brand's company names and prefixes; and the
// conversions between brand numbers, product type numbers and their texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/win_types.h"

namespace kvn::product_info {

// The brand part of a product id: 0 none, 1 to 7 the brands of the brand table.
using BrandId = std::int32_t;
// The product part of a product id, 0 to 22; 6 for an unrecognised product, 14
// for the installer framework.
using ProductType = std::int32_t;

inline constexpr BrandId brand_none = 0;
inline constexpr BrandId brand_korvane = 1;
inline constexpr BrandId brand_ostrel = 2;
inline constexpr ProductType product_main = 0;
inline constexpr ProductType product_unknown = 6;
inline constexpr ProductType product_definitions = 7;
inline constexpr ProductType product_halcyne = 14;
inline constexpr ProductType product_gathwell = 19;

struct ProductIdentity {
  std::wstring product_id;
  BrandId brand_id = 0;
  ProductType product_type = 0;
  std::wstring module_id;
  bool halcyne_enabled = false;
  std::wstring prefix;
  std::wstring brand;
  std::wstring capitalized_long_prefix;
  std::wstring company;
  std::wstring short_company_name;
  std::wstring long_company_name;
  std::int32_t brand_index = 0;
  GUID first_brand_guid{};
  GUID second_brand_guid{};
};

// The outcome of a version-resource lookup. On success `text` points at the
// value inside the image (valid while the image is loaded) or at an empty static
// text; on failure at one of the fixed messages. `length` counts the UTF-16
// units before the terminating NUL.
struct version_string_result {
  bool success = false;
  const char16_t* text = u"";
  std::size_t length = 0;

  std::u16string_view view() const { return {text, length}; }
};

// The record of the running process, built at the first call. Throws
// kvn::exceptions::error (code -1 with the lookup's message when the resource
// can't be read, 87 for a product id without '-'); a failed build leaves
// nothing behind and the next call tries again.
const ProductIdentity& get_product_identity();

// Searches the string values of the version resource of the image at
// `image_base` (a PE image as laid out in memory; null counts as an image
// without resources). Keys compare without regard to case. A value that is not
// found is a success with an empty text when `optional`, else a failure.
version_string_result read_version_string(const BYTE* image_base, std::wstring_view name, bool optional = false);

// Split a product id at its first '-' and parse one part. A product id without
// '-' throws kvn::exceptions::error 87 "\"<id>\" is not valid product id".
BrandId get_brand_id(std::wstring_view product_id);
ProductType get_product_type(std::wstring_view product_id);

// Exact, case-sensitive matches; no match gives 0 and 6.
BrandId parse_brand_id(std::wstring_view text);
ProductType parse_product_type(std::wstring_view text);

// The brand table's company and brand word; empty for 0 and unknown numbers.
std::wstring get_company_name(BrandId brand);
std::wstring get_brand_name(BrandId brand);
// The short product id; empty for 1, 3, 6 and numbers outside 0 to 22.
std::wstring get_short_product_id(ProductType type);
// get_brand_name + "-" + get_short_product_id.
std::wstring make_product_id(BrandId brand, ProductType type);
// The short product name of the running brand, fixed at the first call.
const std::wstring& get_brand_short_name();

namespace detail {

// What the identity is read from: the main program's image and whether it
// exports the unload hook, and the image that holds this code.
struct module_images {
  const BYTE* host_image = nullptr;
  bool host_exports_unload_hook = false;
  const BYTE* own_image = nullptr;
};
using module_images_source = module_images (*)();
// The source get_product_identity reads from; replaceable for tests.
module_images_source& identity_images_source();

// Reads the two strings from the images and builds the record (throws as
// get_product_identity does).
ProductIdentity read_identity(const module_images& images);
// The record for a product id and module id text.
ProductIdentity build_identity(const std::wstring& product_id, const std::wstring& module_id);
// The short product name of a brand.
std::wstring brand_short_name(BrandId brand);

// While set, get_product_identity returns this record instead of reading the
// resource (tests of the code built on the identity). Null restores reading.
void set_identity_override(const ProductIdentity* identity);

}  // namespace detail
}  // namespace kvn::product_info
