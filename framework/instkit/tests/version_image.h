// Builds PE images as they lie in memory (each RVA is an offset into the bytes)
// with version resources whose string tables the test chooses.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "testing/pe_bytes.h"

namespace kvn::instkit_tests {

using string_table = std::vector<std::pair<std::u16string, std::u16string>>;

using testing::pe_bytes::append_text;
using testing::pe_bytes::pad4;
using testing::pe_bytes::put16;
using testing::pe_bytes::put32;
using testing::pe_bytes::version_node;

// VS_VERSIONINFO with the fixed information, a VarFileInfo block first and one
// string table per entry of `tables` under a block keyed `string_info_key`.
inline std::vector<std::uint8_t> version_block(const std::vector<string_table>& tables,
                                               const std::u16string& string_info_key = u"StringFileInfo") {
  std::vector<std::uint8_t> fixed(52, 0);
  put32(fixed, 0, 0xFEEF04BD);
  const auto translation = version_node(u"Translation", {0x09, 0x04, 0xb0, 0x04}, 4, false, {});
  const auto var_info = version_node(u"VarFileInfo", {}, 0, true, {translation});
  std::vector<std::vector<std::uint8_t>> table_nodes;
  for (const auto& table : tables) {
    std::vector<std::vector<std::uint8_t>> strings;
    for (const auto& [key, value] : table) {
      std::vector<std::uint8_t> text;
      append_text(text, value);
      strings.push_back(version_node(key, text, static_cast<std::uint16_t>(value.size() + 1), true, {}));
    }
    table_nodes.push_back(version_node(u"040904b0", {}, 0, true, strings));
  }
  const auto string_info = version_node(string_info_key, {}, 0, true, table_nodes);
  return version_node(u"VS_VERSION_INFO", fixed, 52, false, {var_info, string_info});
}

// A root resource entry: its type id and the data its first name and language lead to.
struct resource_entry {
  std::uint32_t type;
  std::vector<std::uint8_t> data;
};

struct image_options {
  std::uint32_t data_directories = 16;
  bool empty_resource_directory = false;
};

// A PE32+ image in memory layout holding the resource entries.
inline std::vector<std::uint8_t> memory_image(const std::vector<resource_entry>& entries,
                                              image_options options = {}) {
  std::vector<std::uint8_t> image(0x200, 0);
  image[0] = 'M';
  image[1] = 'Z';
  put32(image, 0x3C, 0x40);
  std::memcpy(image.data() + 0x40, "PE\0\0", 4);
  put16(image, 0x44, 0x8664);
  put16(image, 0x44 + 16, 240);
  const std::size_t optional = 0x58;
  put16(image, optional, 0x20B);
  put32(image, optional + 108, options.data_directories);
  const std::size_t resource_directory = optional + 112 + 2 * 8;

  const std::size_t base = image.size();
  const std::size_t root_size = 16 + 8 * entries.size();
  std::vector<std::uint8_t> section(root_size, 0);
  put16(section, 14, static_cast<std::uint16_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t names = section.size();
    section.resize(names + 24 + 24 + 16, 0);
    put32(section, 16 + 8 * i, entries[i].type);
    put32(section, 16 + 8 * i + 4, 0x80000000u | static_cast<std::uint32_t>(names));
    put16(section, names + 14, 1);
    put32(section, names + 16, 1);
    put32(section, names + 20, 0x80000000u | static_cast<std::uint32_t>(names + 24));
    put16(section, names + 24 + 14, 1);
    put32(section, names + 24 + 16, 0x409);
    put32(section, names + 24 + 20, static_cast<std::uint32_t>(names + 48));
    pad4(section);
    const std::size_t data = section.size();
    section.insert(section.end(), entries[i].data.begin(), entries[i].data.end());
    put32(section, names + 48, static_cast<std::uint32_t>(base + data));
    put32(section, names + 52, static_cast<std::uint32_t>(entries[i].data.size()));
    pad4(section);
  }
  put32(image, resource_directory, static_cast<std::uint32_t>(base));
  put32(image, resource_directory + 4, options.empty_resource_directory ? 0 : static_cast<std::uint32_t>(section.size()));
  image.insert(image.end(), section.begin(), section.end());
  return image;
}

// An image with one version resource of one string table.
inline std::vector<std::uint8_t> image_with_strings(const string_table& strings) {
  return memory_image({{16, version_block({strings})}});
}

}  // namespace kvn::instkit_tests
