// Build-time generator of a binary's version resource.
//
// Writes a minimal PE-form image (DOS header, PE signature, file header for x64,
// a PE32+ optional header with 16 data directories and one section that holds
// the resource directory) whose only resource is RT_VERSION: a VS_VERSIONINFO
// block with the fixed file information, one string table and the translation,
// keys and values in UTF-16LE. Section and file alignment are equal, so the
// image's bytes are its memory layout: an RVA is an offset from the DOS header.
//
// The image goes to a C++ source file as the descriptor of an allocated ELF note
// (see platform/loader/module_resources.h); the bytes are written into the source
// itself, so that a compiler cache sees every change of the image.
//
// Usage:
//   kvn_version_resource_generator --source OUT.cpp [--image OUT.bin]
//       --type app|dll --file-version A.B.C.D --product-version A.B.C.D
//       [--string Name=Value]...
// Strings are UTF-8 on the command line and appear in the table in the order given.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/loader/module_resources.h"

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t alignment = 0x200;     // section and file alignment
constexpr std::uint32_t section_rva = alignment;
constexpr std::uint16_t english_us = 0x0409;
constexpr std::uint16_t unicode_code_page = 1200;

void put16(bytes& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<std::uint8_t>(value);
  out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}
void put32(bytes& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void pad4(bytes& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

// UTF-8 to UTF-16 code units; nullopt for malformed text.
std::optional<std::u16string> to_utf16(std::string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t code = 0;
    if (lead < 0x80) {
      code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      code = lead & 0x07;
    } else {
      return std::nullopt;
    }
    if (text.size() - i <= extra) return std::nullopt;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    if (code >= 0x10000) {
      code -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (code >> 10));
      out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
    i += extra + 1;
  }
  return out;
}

void append_utf16z(bytes& out, const std::u16string& text) {
  for (char16_t unit : text) {
    out.push_back(static_cast<std::uint8_t>(unit));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  out.push_back(0);
  out.push_back(0);
}

// One node of a version block: wLength, wValueLength, wType, the key with its NUL,
// padding to 4, the value, then each child on a 4-byte boundary. wLength covers
// the node up to the end of its last child.
bytes node(const std::u16string& key, const bytes& value, std::uint16_t value_length, bool text,
           const std::vector<bytes>& children) {
  bytes out(6, 0);
  put16(out, 2, value_length);
  put16(out, 4, text ? 1 : 0);
  append_utf16z(out, key);
  pad4(out);
  out.insert(out.end(), value.begin(), value.end());
  for (const bytes& child : children) {
    pad4(out);
    out.insert(out.end(), child.begin(), child.end());
  }
  if (out.size() > 0xFFFF) throw std::runtime_error("the version block is larger than 64 KiB");
  put16(out, 0, static_cast<std::uint16_t>(out.size()));
  return out;
}

// A string value: its value length counts UTF-16 units with the terminating NUL.
bytes string_node(const std::u16string& key, const std::u16string& value) {
  bytes text;
  append_utf16z(text, value);
  return node(key, text, static_cast<std::uint16_t>(value.size() + 1), true, {});
}

struct version {
  std::uint32_t ms = 0;
  std::uint32_t ls = 0;
};

// "A.B.C.D" (missing trailing parts are 0), each part at most 65535.
std::optional<version> parse_version(std::string_view text) {
  std::uint32_t parts[4] = {};
  std::size_t count = 0;
  for (;;) {
    const std::size_t end = std::min(text.find('.'), text.size());
    const std::string_view part = text.substr(0, end);
    if (count == 4 || part.empty() || part.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 0xFFFF) return std::nullopt;
    parts[count++] = value;
    if (end == text.size()) break;
    text.remove_prefix(end + 1);
  }
  return version{(parts[0] << 16) | parts[1], (parts[2] << 16) | parts[3]};
}

struct options {
  std::string source;
  std::string image;
  bool dll = false;
  version file_version;
  version product_version;
  std::vector<std::pair<std::u16string, std::u16string>> strings;
};

bytes version_block(const options& o) {
  bytes fixed(52, 0);
  put32(fixed, 0, 0xFEEF04BD);       // signature
  put32(fixed, 4, 0x00010000);       // structure version 1.0
  put32(fixed, 8, o.file_version.ms);
  put32(fixed, 12, o.file_version.ls);
  put32(fixed, 16, o.product_version.ms);
  put32(fixed, 20, o.product_version.ls);
  put32(fixed, 24, 0x3F);            // file flags mask
  put32(fixed, 28, 0);               // file flags
  put32(fixed, 32, 0x00040004);      // VOS_NT_WINDOWS32
  put32(fixed, 36, o.dll ? 2 : 1);   // VFT_DLL or VFT_APP
  std::vector<bytes> strings;
  for (const auto& [name, value] : o.strings) strings.push_back(string_node(name, value));
  const bytes table = node(u"040904b0", {}, 0, true, strings);
  const bytes string_info = node(u"StringFileInfo", {}, 0, true, {table});
  bytes translation(4, 0);
  put16(translation, 0, english_us);
  put16(translation, 2, unicode_code_page);
  const bytes var = node(u"Translation", translation, 4, false, {});
  const bytes var_info = node(u"VarFileInfo", {}, 0, true, {var});
  return node(u"VS_VERSION_INFO", fixed, 52, false, {string_info, var_info});
}

// The resource section: three directory levels (type RT_VERSION, name 1, language
// english_us), one data entry, then the block.
bytes resource_section(const bytes& block) {
  bytes section(0x58, 0);
  put16(section, 14, 1);                           // root: one entry with an id
  put32(section, 16, 16);                          // RT_VERSION
  put32(section, 20, 0x80000000u | 0x18);          // to a sub-directory
  put16(section, 0x18 + 14, 1);                    // name level
  put32(section, 0x18 + 16, 1);                    // VS_VERSION_INFO is resource 1
  put32(section, 0x18 + 20, 0x80000000u | 0x30);
  put16(section, 0x30 + 14, 1);                    // language level
  put32(section, 0x30 + 16, english_us);
  put32(section, 0x30 + 20, 0x48);                 // to the data entry
  put32(section, 0x48, section_rva + 0x58);        // data RVA
  put32(section, 0x4C, static_cast<std::uint32_t>(block.size()));
  section.insert(section.end(), block.begin(), block.end());
  return section;
}

bytes pe_image(const options& o) {
  const bytes section = resource_section(version_block(o));
  const auto raw_size = static_cast<std::uint32_t>((section.size() + alignment - 1) / alignment * alignment);
  bytes image(section_rva, 0);
  image[0] = 'M';
  image[1] = 'Z';
  put32(image, 0x3C, 0x40);                        // e_lfanew
  std::memcpy(image.data() + 0x40, "PE\0\0", 4);
  const std::size_t file_header = 0x44;
  const std::uint16_t optional_size = 240;
  put16(image, file_header, 0x8664);               // x64
  put16(image, file_header + 2, 1);                // one section
  put16(image, file_header + 16, optional_size);
  put16(image, file_header + 18, o.dll ? 0x2022 : 0x0022);
  const std::size_t optional = file_header + 20;
  put16(image, optional, 0x20B);                   // PE32+
  put32(image, optional + 8, raw_size);            // size of initialized data
  put32(image, optional + 32, alignment);          // section alignment
  put32(image, optional + 36, alignment);          // file alignment
  put16(image, optional + 40, 6);                  // operating system version 6.0
  put16(image, optional + 48, 6);                  // subsystem version 6.0
  put32(image, optional + 56, section_rva + raw_size);  // size of image
  put32(image, optional + 60, section_rva);        // size of headers
  put16(image, optional + 68, 2);                  // subsystem: GUI
  put32(image, optional + 108, 16);                // NumberOfRvaAndSizes
  put32(image, optional + 112 + 2 * 8, section_rva);  // resource directory
  put32(image, optional + 112 + 2 * 8 + 4, static_cast<std::uint32_t>(section.size()));
  const std::size_t header = optional + optional_size;
  std::memcpy(image.data() + header, ".rsrc\0\0\0", 8);
  put32(image, header + 8, static_cast<std::uint32_t>(section.size()));  // virtual size
  put32(image, header + 12, section_rva);
  put32(image, header + 16, raw_size);
  put32(image, header + 20, section_rva);          // raw data lies where it is mapped
  put32(image, header + 36, 0x40000040);           // initialized data, readable
  image.insert(image.end(), section.begin(), section.end());
  image.resize(section_rva + raw_size, 0);
  return image;
}

std::string note_source(const bytes& image) {
  std::ostringstream out;
  out << "// Generated by kvn_version_resource_generator: the binary's version resource.\n"
         "// An allocated ELF note (name \""
      << kvn::platform::resource_note_name << "\", type " << kvn::platform::resource_note_type
      << ") whose descriptor is a PE-form image.\n"
         "asm(\".pushsection "
      << kvn::platform::resource_note_section
      << ",\\\"a\\\",@note\\n\"\n"
         "    \".balign 4\\n\"\n"
         "    \".long "
      << sizeof kvn::platform::resource_note_name << "\\n\"\n    \".long " << image.size()
      << "\\n\"\n    \".long " << kvn::platform::resource_note_type << "\\n\"\n    \".asciz \\\""
      << kvn::platform::resource_note_name << "\\\"\\n\"\n    \".balign 4\\n\"\n";
  for (std::size_t at = 0; at < image.size(); at += 16) {
    out << "    \".byte ";
    for (std::size_t i = at; i < at + 16 && i < image.size(); ++i) out << (i == at ? "" : ",") << unsigned{image[i]};
    out << "\\n\"\n";
  }
  out << "    \".balign 4\\n\"\n    \".popsection\\n\");\n";
  return out.str();
}

bool write_file(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  file.close();
  return static_cast<bool>(file);
}

int usage(const std::string& problem) {
  std::cerr << "kvn_version_resource_generator: " << problem
            << "\nusage: kvn_version_resource_generator --source OUT.cpp [--image OUT.bin] --type app|dll"
               " --file-version A.B.C.D --product-version A.B.C.D [--string Name=Value]...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  bool have_file_version = false;
  bool have_product_version = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return usage("missing value after " + std::string(flag));
    const std::string value = argv[++i];
    if (flag == "--source") {
      o.source = value;
    } else if (flag == "--image") {
      o.image = value;
    } else if (flag == "--type") {
      if (value != "app" && value != "dll") return usage("type must be app or dll");
      o.dll = value == "dll";
    } else if (flag == "--file-version" || flag == "--product-version") {
      const auto parsed = parse_version(value);
      if (!parsed) return usage("bad version \"" + value + "\"");
      (flag == "--file-version" ? o.file_version : o.product_version) = *parsed;
      (flag == "--file-version" ? have_file_version : have_product_version) = true;
    } else if (flag == "--string") {
      const auto equals = value.find('=');
      const auto name = to_utf16(value.substr(0, equals == std::string::npos ? 0 : equals));
      const auto text = to_utf16(equals == std::string::npos ? std::string() : value.substr(equals + 1));
      if (equals == std::string::npos || !name || name->empty() || !text)
        return usage("bad string \"" + value + "\" (Name=Value in UTF-8)");
      o.strings.emplace_back(*name, *text);
    } else {
      return usage("unknown option " + std::string(flag));
    }
  }
  if (o.source.empty() || !have_file_version || !have_product_version) return usage("missing option");
  bytes image;
  try {
    image = pe_image(o);
  } catch (const std::exception& e) {
    std::cerr << "kvn_version_resource_generator: " << e.what() << "\n";
    return 1;
  }
  if (!o.image.empty() && !write_file(o.image, std::string(image.begin(), image.end()))) {
    std::cerr << "kvn_version_resource_generator: cannot write " << o.image << "\n";
    return 1;
  }
  if (!write_file(o.source, note_source(image))) {
    std::cerr << "kvn_version_resource_generator: cannot write " << o.source << "\n";
    return 1;
  }
  return 0;
}
