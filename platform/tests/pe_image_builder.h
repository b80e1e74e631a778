// Builds small PE images as bytes for tests: one section holding a version
// resource (VS_VERSIONINFO with the fixed file information, a string table and
// the translation) or no resources at all.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "testing/pe_bytes.h"

namespace kvn::testing {

// Each half packs two 16-bit numbers, the higher first: file_version_ms 0x00010002 means 1.2.
struct pe_version {
  std::uint32_t file_version_ms;
  std::uint32_t file_version_ls;
};

class pe_image_builder {
 public:
  // PE32+ unless `pe32` (then PE32, as x86 images are).
  static std::vector<std::uint8_t> build(std::uint16_t machine, std::optional<pe_version> version, bool pe32 = false) {
    // The headers fill exactly 0x200 bytes, because the section is appended to them and its header
    // gives 0x200 as its file offset. They end at 0x170 at most, so there is room.
    std::vector<std::uint8_t> image(0x200, 0);
    image[0] = 'M';
    image[1] = 'Z';
    put32(image, 0x3C, 0x40);
    std::memcpy(image.data() + 0x40, "PE\0\0", 4);
    const std::size_t coff = 0x44;
    // 16 data directories of 8 bytes follow 96 fixed bytes in PE32 and 112 in PE32+: 224 and 240.
    const std::uint16_t optional_size = pe32 ? 224 : 240;
    put16(image, coff, machine);
    put16(image, coff + 2, version ? 1 : 0);
    put16(image, coff + 16, optional_size);
    put16(image, coff + 18, 0x22);
    const std::size_t optional = coff + 20;
    put16(image, optional, pe32 ? 0x10B : 0x20B);
    const std::size_t count_offset = optional + (pe32 ? 92 : 108);
    put32(image, count_offset, 16);
    if (!version) return image;

    // Three directories of 24 bytes (a 16-byte header and one entry) start at 0, 0x18 and 0x30;
    // the 16-byte data entry at 0x48 ends at 0x58, where the version block begins.
    std::vector<std::uint8_t> section(0x58, 0);
    put16(section, 14, 1);                      // root: one id entry
    put32(section, 16, 16);                     // RT_VERSION
    // The high bit marks an offset to another directory, counted from the section's start; the
    // language entry leaves it clear and so points to the data entry.
    put32(section, 20, 0x80000000u | 0x18);
    put16(section, 0x18 + 14, 1);               // names
    put32(section, 0x18 + 16, 1);
    put32(section, 0x18 + 20, 0x80000000u | 0x30);
    put16(section, 0x30 + 14, 1);               // languages
    put32(section, 0x30 + 16, 0x409);
    put32(section, 0x30 + 20, 0x48);
    const std::vector<std::uint8_t> block = version_block(*version);
    // The data entry holds an address in the mapped image, not a section offset: 0x1058, which
    // lies at 0x258 in the file.
    put32(section, 0x48, 0x1000 + 0x58);        // data entry
    put32(section, 0x4C, static_cast<std::uint32_t>(block.size()));
    section.insert(section.end(), block.begin(), block.end());

    // The directories start 4 bytes after their count, and the resource one is third: 2 * 8 = 16
    // further.
    put32(image, count_offset + 4 + 16, 0x1000);  // resource directory
    put32(image, count_offset + 4 + 20, static_cast<std::uint32_t>(section.size()));
    const std::size_t header = optional + optional_size;
    std::memcpy(image.data() + header, ".rsrc\0\0\0", 8);
    put32(image, header + 8, static_cast<std::uint32_t>(section.size()));
    put32(image, header + 12, 0x1000);
    put32(image, header + 16, static_cast<std::uint32_t>(section.size()));
    put32(image, header + 20, 0x200);
    image.insert(image.end(), section.begin(), section.end());
    return image;
  }

 private:
  static void put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
    pe_bytes::put16(bytes, at, value);
  }
  static void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    pe_bytes::put32(bytes, at, value);
  }
  static std::vector<std::uint8_t> node(const std::u16string& key, const std::vector<std::uint8_t>& value,
                                        std::uint16_t value_length, bool text,
                                        const std::vector<std::vector<std::uint8_t>>& children) {
    return pe_bytes::version_node(key, value, value_length, text, children);
  }

  static std::vector<std::uint8_t> version_block(const pe_version& version) {
    std::vector<std::uint8_t> fixed(52, 0);
    put32(fixed, 0, 0xFEEF04BD);
    put32(fixed, 4, 0x00010000);
    put32(fixed, 8, version.file_version_ms);
    put32(fixed, 12, version.file_version_ls);
    put32(fixed, 16, version.file_version_ms);
    put32(fixed, 20, version.file_version_ls);
    std::vector<std::uint8_t> text;
    for (char16_t unit : std::u16string(u"1.2.3.4")) {
      text.push_back(static_cast<std::uint8_t>(unit));
      text.push_back(0);
    }
    text.push_back(0);
    text.push_back(0);
    const auto string = node(u"FileVersion", text, 8, true, {});
    const auto table = node(u"040904b0", {}, 0, true, {string});
    const auto string_info = node(u"StringFileInfo", {}, 0, true, {table});
    // The same language and code page as the table's key 040904b0, as two little-endian words:
    // 0x0409 and 0x04b0.
    const auto translation = node(u"Translation", {0x09, 0x04, 0xb0, 0x04}, 4, false, {});
    const auto var_info = node(u"VarFileInfo", {}, 0, true, {translation});
    return node(u"VS_VERSION_INFO", fixed, 52, false, {string_info, var_info});
  }
};

}  // namespace kvn::testing
