#include "platform/files/file_version.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/case_fold.h"
#include "platform/base/errors.h"
#include "platform/base/utf16.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "platform/loader/module_resources.h"

namespace {

constexpr DWORD rt_version = 16;
constexpr DWORD largest_resource_section = 64u << 20;

class image_reader {
 public:
  explicit image_reader(LPCWSTR path)
      : file_(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {
    LARGE_INTEGER size{};
    if (file_ != INVALID_HANDLE_VALUE && GetFileSizeEx(file_, &size)) limit_ = static_cast<std::uint64_t>(size.QuadPart);
  }
  ~image_reader() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  image_reader(const image_reader&) = delete;
  image_reader& operator=(const image_reader&) = delete;
  bool opened() const { return file_ != INVALID_HANDLE_VALUE; }
  // `size` bytes at `offset` (from the current origin); false when the file or the
  // current window is shorter (checked before any memory is taken).
  bool read(std::uint64_t offset, std::size_t size, std::vector<std::uint8_t>& out) {
    if (offset > limit_ || limit_ - offset < size) return false;
    offset += origin_;
    out.resize(size);
    OVERLAPPED at{};
    at.u.s.Offset = static_cast<DWORD>(offset);
    at.u.s.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD done = 0;
    return ReadFile(file_, out.data(), static_cast<DWORD>(size), &done, &at) && done == size;
  }
  // Later reads see only `size` bytes starting at file offset `origin` (a range
  // within the current window).
  void narrow_to(std::uint64_t origin, std::uint64_t size) {
    origin_ += origin;
    limit_ = size;
  }

 private:
  HANDLE file_;
  std::uint64_t origin_ = 0;
  std::uint64_t limit_ = 0;
};

template <typename T>
bool load(const std::vector<std::uint8_t>& bytes, std::size_t offset, T& value) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return true;
}

std::optional<std::vector<std::uint8_t>> none(DWORD error) {
  SetLastError(error);
  return std::nullopt;
}

std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

struct file_range {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

std::optional<file_range> none_range(DWORD error) {
  SetLastError(error);
  return std::nullopt;
}

// Our resource note within one note area of an ELF file (file offset and size):
// the range of its descriptor, the PE-form image.
std::optional<file_range> find_resource_note(image_reader& file, file_range area, std::uint64_t alignment) {
  std::vector<std::uint8_t> notes;
  if (area.size > largest_resource_section || !file.read(area.offset, area.size, notes)) return std::nullopt;
  std::size_t at = 0;
  while (at < notes.size() && notes.size() - at >= 12) {
    std::uint32_t name_size = 0;
    std::uint32_t desc_size = 0;
    std::uint32_t type = 0;
    load(notes, at, name_size);
    load(notes, at + 4, desc_size);
    load(notes, at + 8, type);
    const std::size_t name = at + 12;
    if (notes.size() - name < name_size) break;
    const std::uint64_t desc = align_up(name + std::uint64_t{name_size}, alignment);
    if (desc > notes.size() || notes.size() - desc < desc_size) break;
    if (type == kvn::platform::resource_note_type && name_size == sizeof kvn::platform::resource_note_name &&
        std::memcmp(notes.data() + name, kvn::platform::resource_note_name, name_size) == 0)
      return file_range{area.offset + desc, desc_size};
    at = static_cast<std::size_t>(align_up(desc + desc_size, alignment));
  }
  return std::nullopt;
}

// The resource image of an ELF file (64-bit, little-endian): our note in a PT_NOTE
// segment, or in an SHT_NOTE section when the file has no program headers. Nullopt
// with the last error set.
std::optional<file_range> find_elf_resource_image(image_reader& file, const std::vector<std::uint8_t>& header) {
  if (header[4] != 2 || header[5] != 1) return none_range(ERROR_BAD_EXE_FORMAT);  // ELFCLASS64, ELFDATA2LSB
  std::uint64_t program_offset = 0;
  std::uint64_t section_offset = 0;
  std::uint16_t program_size = 0;
  std::uint16_t program_count = 0;
  std::uint16_t section_size = 0;
  std::uint16_t section_count = 0;
  load(header, 0x20, program_offset);
  load(header, 0x28, section_offset);
  load(header, 0x36, program_size);
  load(header, 0x38, program_count);
  load(header, 0x3A, section_size);
  load(header, 0x3C, section_count);
  struct table {
    std::uint64_t offset;
    std::uint16_t entry_size;
    std::uint16_t count;
    std::uint32_t note_type;  // PT_NOTE, SHT_NOTE
    std::size_t type_at, offset_at, size_at, align_at;
  };
  for (const table& t : {table{program_offset, program_size, program_count, 4, 0, 8, 32, 48},
                         table{section_offset, section_size, section_count, 7, 4, 24, 32, 48}}) {
    if (t.count == 0 || t.offset == 0) continue;
    std::vector<std::uint8_t> entries;
    if (t.entry_size < 56 || !file.read(t.offset, std::size_t{t.entry_size} * t.count, entries))
      return none_range(ERROR_BAD_EXE_FORMAT);
    for (std::size_t i = 0; i < t.count; ++i) {
      const std::size_t entry = i * t.entry_size;
      std::uint32_t type = 0;
      file_range area;
      std::uint64_t alignment = 0;
      load(entries, entry + t.type_at, type);
      load(entries, entry + t.offset_at, area.offset);
      load(entries, entry + t.size_at, area.size);
      load(entries, entry + t.align_at, alignment);
      if (type != t.note_type) continue;
      if (auto image = find_resource_note(file, area, alignment == 8 ? 8 : 4)) return image;
    }
    return none_range(ERROR_RESOURCE_DATA_NOT_FOUND);
  }
  return none_range(ERROR_RESOURCE_DATA_NOT_FOUND);
}

// The version block of a PE image (a PE file, or the resource image in an ELF
// file), or nullopt with the last error set.
std::optional<std::vector<std::uint8_t>> read_version_block(LPCWSTR path) {
  using kvn::platform::fail_with;
  image_reader image(path);
  if (!image.opened()) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  if (!image.read(0, 64, bytes)) return none(ERROR_BAD_EXE_FORMAT);
  if (std::memcmp(bytes.data(), "\x7f" "ELF", 4) == 0) {
    const auto embedded = find_elf_resource_image(image, bytes);
    if (!embedded) return std::nullopt;
    image.narrow_to(embedded->offset, embedded->size);
    if (!image.read(0, 64, bytes)) return none(ERROR_BAD_EXE_FORMAT);
  }
  std::uint32_t nt_offset = 0;
  if (bytes[0] != 'M' || bytes[1] != 'Z' || !load(bytes, 0x3C, nt_offset)) return none(ERROR_BAD_EXE_FORMAT);
  std::vector<std::uint8_t> headers;
  if (!image.read(nt_offset, 24, headers) || std::memcmp(headers.data(), "PE\0\0", 4) != 0)
    return none(ERROR_BAD_EXE_FORMAT);
  std::uint16_t section_count = 0;
  std::uint16_t optional_size = 0;
  load(headers, 6, section_count);
  load(headers, 20, optional_size);
  std::vector<std::uint8_t> optional;
  std::uint16_t magic = 0;
  if (!image.read(nt_offset + 24ull, optional_size, optional) || !load(optional, 0, magic))
    return none(ERROR_BAD_EXE_FORMAT);
  const std::size_t count_offset = magic == 0x20B ? 108 : 92;
  std::uint32_t directory_count = 0;
  std::uint32_t resource_rva = 0;
  std::uint32_t resource_size = 0;
  if (!load(optional, count_offset, directory_count) || directory_count < 3 ||
      !load(optional, count_offset + 4 + 2 * 8, resource_rva) ||
      !load(optional, count_offset + 4 + 2 * 8 + 4, resource_size) || resource_rva == 0 || resource_size == 0)
    return none(ERROR_RESOURCE_DATA_NOT_FOUND);

  std::vector<std::uint8_t> sections;
  if (!image.read(nt_offset + 24ull + optional_size, 40ull * section_count, sections))
    return none(ERROR_BAD_EXE_FORMAT);
  std::uint32_t section_rva = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t raw_offset = 0;
  bool found = false;
  for (std::size_t i = 0; i < section_count && !found; ++i) {
    std::uint32_t virtual_size = 0;
    std::uint32_t rva = 0;
    load(sections, 40 * i + 8, virtual_size);
    load(sections, 40 * i + 12, rva);
    load(sections, 40 * i + 16, raw_size);
    load(sections, 40 * i + 20, raw_offset);
    const std::uint32_t extent = std::max(virtual_size, raw_size);
    found = resource_rva >= rva && resource_rva - rva < extent;
    section_rva = rva;
  }
  if (!found || raw_size > largest_resource_section) return none(ERROR_RESOURCE_DATA_NOT_FOUND);
  std::vector<std::uint8_t> section;
  if (!image.read(raw_offset, raw_size, section)) return none(ERROR_BAD_EXE_FORMAT);

  // Directory levels: type, name, language; the first entry of the last two.
  const std::size_t root = resource_rva - section_rva;
  std::size_t directory = root;
  for (int level = 0; level < 3; ++level) {
    std::uint16_t named = 0;
    std::uint16_t ids = 0;
    if (!load(section, directory + 12, named) || !load(section, directory + 14, ids))
      return none(ERROR_RESOURCE_DATA_NOT_FOUND);
    std::optional<std::uint32_t> target;
    for (std::size_t e = 0; e < std::size_t{named} + ids; ++e) {
      std::uint32_t name = 0;
      std::uint32_t offset = 0;
      if (!load(section, directory + 16 + 8 * e, name) || !load(section, directory + 20 + 8 * e, offset)) break;
      if (level == 0 && name != rt_version) continue;
      target = offset;
      break;
    }
    if (!target) {
      return none(level == 0 ? ERROR_RESOURCE_TYPE_NOT_FOUND : ERROR_RESOURCE_NAME_NOT_FOUND);
    }
    const bool subdirectory = (*target & 0x80000000u) != 0;
    const std::size_t next = root + (*target & 0x7FFFFFFFu);
    if (level < 2 && subdirectory) {
      directory = next;
      continue;
    }
    std::uint32_t data_rva = 0;
    std::uint32_t data_size = 0;
    if (subdirectory || !load(section, next, data_rva) || !load(section, next + 4, data_size) ||
        data_rva < section_rva || data_rva - section_rva > section.size() ||
        section.size() - (data_rva - section_rva) < data_size)
      return none(ERROR_RESOURCE_DATA_NOT_FOUND);
    const auto* first = section.data() + (data_rva - section_rva);
    // The block's own length (its first word) bounds every later walk through
    // it: a block that claims more than its resource holds, or less than its
    // own header, is refused.
    std::uint16_t declared = 0;
    if (data_size < 6 || (std::memcpy(&declared, first, 2), declared < 6 || declared > data_size))
      return none(ERROR_RESOURCE_DATA_NOT_FOUND);
    return std::vector<std::uint8_t>(first, first + declared);
  }
  return none(ERROR_RESOURCE_DATA_NOT_FOUND);
}

// One node of a version block: {length, value length, type, key, value, children}.
struct version_node {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::u16string key;
  std::size_t value = 0;
  std::size_t value_bytes = 0;
  bool text = false;
  std::size_t children = 0;
};

std::size_t align4(std::size_t offset) { return (offset + 3) & ~std::size_t{3}; }

std::optional<version_node> read_node(const std::uint8_t* block, std::size_t begin, std::size_t limit) {
  if (limit < begin || limit - begin < 6) return std::nullopt;
  std::uint16_t length = 0;
  std::uint16_t value_length = 0;
  std::uint16_t type = 0;
  std::memcpy(&length, block + begin, 2);
  std::memcpy(&value_length, block + begin + 2, 2);
  std::memcpy(&type, block + begin + 4, 2);
  if (length < 6 || length > limit - begin) return std::nullopt;
  version_node node;
  node.begin = begin;
  node.end = begin + length;
  std::size_t at = begin + 6;
  for (;;) {
    if (node.end - at < 2) return std::nullopt;
    char16_t unit = 0;
    std::memcpy(&unit, block + at, 2);
    at += 2;
    if (unit == 0) break;
    node.key += unit;
  }
  node.text = type == 1;
  node.value = align4(at);
  node.value_bytes = node.text ? std::size_t{value_length} * 2 : value_length;
  if (node.value > node.end) return std::nullopt;
  // Some resource compilers count a text value in bytes: it ends with its node.
  if (node.text) node.value_bytes = std::min(node.value_bytes, node.end - node.value);
  if (node.end - node.value < node.value_bytes) return std::nullopt;
  node.children = align4(node.value + node.value_bytes);
  return node;
}

// Wide copies of the block's text values. The block's strings are UTF-16 while
// VerQueryValueW hands out WCHAR (wchar_t) text, so the buffer that
// GetFileVersionInfoSizeW sizes has room after the block (from its length word,
// aligned to 4) for a copy of every text value:
//   header: signature, the room's size in bytes, a hash of the block, entry count;
//   each entry: the node's offset in the block, its length in characters with the
//   terminator, then the NUL-terminated characters.
// GetFileVersionInfoW marks a block whose room it filled in the two padding bytes
// after the root key "VS_VERSION_INFO" (always present in that layout), and clears
// the mark in a block it copied without the room, so VerQueryValueW reads past a
// block only when the caller's buffer holds the room.
constexpr std::uint32_t wide_signature = 0x574E564B;  // "KVNW"
constexpr std::uint16_t wide_mark = 0x5757;
constexpr std::size_t wide_mark_at = 38;               // 6-byte header + L"VS_VERSION_INFO" with its NUL
constexpr std::size_t wide_header_size = 16;
constexpr std::u16string_view root_key = u"VS_VERSION_INFO";

struct wide_value {
  std::size_t node;
  std::wstring text;
};

// Every text value of the block, in block order.
void collect_text_values(const std::uint8_t* block, const version_node& parent, std::vector<wide_value>& out) {
  if (parent.text && parent.value_bytes > 0) {
    std::u16string units(parent.value_bytes / 2, u'\0');
    std::memcpy(units.data(), block + parent.value, units.size() * 2);
    units.resize(std::min(units.size(), units.find(u'\0')));
    out.push_back({parent.begin, kvn::platform::from_utf16(units)});
  }
  for (std::size_t at = parent.children; at < parent.end;) {
    const auto child = read_node(block, at, parent.end);
    if (!child) break;
    collect_text_values(block, *child, out);
    at = align4(child->end);
  }
}

// FNV-1a over the block, the mark's bytes left out.
std::uint32_t block_hash(const std::uint8_t* block, std::size_t size) {
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) {
    if (i == wide_mark_at || i == wide_mark_at + 1) continue;
    hash = (hash ^ block[i]) * 16777619u;
  }
  return hash;
}

bool has_root_key(const std::uint8_t* block, std::size_t size) {
  if (size < wide_mark_at + 2) return false;
  for (std::size_t i = 0; i <= root_key.size(); ++i) {
    char16_t unit = 0;
    std::memcpy(&unit, block + 6 + 2 * i, 2);
    if (unit != (i < root_key.size() ? root_key[i] : u'\0')) return false;
  }
  return true;
}

// The room for wide copies, built for a block.
std::vector<std::uint8_t> wide_room(const std::vector<std::uint8_t>& block) {
  std::vector<wide_value> values;
  if (const auto root = read_node(block.data(), 0, block.size()); root && has_root_key(block.data(), block.size()))
    collect_text_values(block.data(), *root, values);
  std::vector<std::uint8_t> room(wide_header_size, 0);
  for (const wide_value& v : values) {
    const auto entry = room.size();
    const auto characters = static_cast<std::uint32_t>(v.text.size() + 1);
    room.resize(entry + 8 + std::size_t{characters} * sizeof(WCHAR), 0);
    const auto node = static_cast<std::uint32_t>(v.node);
    std::memcpy(room.data() + entry, &node, 4);
    std::memcpy(room.data() + entry + 4, &characters, 4);
    std::memcpy(room.data() + entry + 8, v.text.data(), v.text.size() * sizeof(WCHAR));
  }
  const auto size = static_cast<std::uint32_t>(room.size());
  const std::uint32_t hash = block_hash(block.data(), block.size());
  const auto count = static_cast<std::uint32_t>(values.size());
  std::memcpy(room.data(), &wide_signature, 4);
  std::memcpy(room.data() + 4, &size, 4);
  std::memcpy(room.data() + 8, &hash, 4);
  std::memcpy(room.data() + 12, &count, 4);
  return room;
}

// The wide copy of the text value of the node at `node` in a block that
// GetFileVersionInfoW filled with its room, or null.
const WCHAR* wide_copy(const std::uint8_t* block, std::size_t total, std::size_t node, UINT& characters) {
  std::uint16_t mark = 0;
  if (!has_root_key(block, total)) return nullptr;
  std::memcpy(&mark, block + wide_mark_at, 2);
  if (mark != wide_mark) return nullptr;
  const std::uint8_t* room = block + align4(total);
  std::uint32_t header[4] = {};
  std::memcpy(header, room, sizeof header);
  if (header[0] != wide_signature || header[1] < wide_header_size || header[2] != block_hash(block, total))
    return nullptr;
  for (std::size_t at = wide_header_size, i = 0; i < header[3] && header[1] - at >= 8; ++i) {
    std::uint32_t entry[2] = {};
    std::memcpy(entry, room + at, 8);
    const std::size_t bytes = std::size_t{entry[1]} * sizeof(WCHAR);
    if (entry[1] == 0 || header[1] - at - 8 < bytes) return nullptr;
    if (entry[0] == node) {
      characters = entry[1];
      return reinterpret_cast<const WCHAR*>(room + at + 8);
    }
    at += 8 + bytes;
  }
  return nullptr;
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR file_name, LPDWORD handle) {
  if (handle != nullptr) *handle = 0;
  const auto block = read_version_block(file_name);
  if (!block) return 0;
  return static_cast<DWORD>(align4(block->size()) + wide_room(*block).size());
}

BOOL GetFileVersionInfoW(LPCWSTR file_name, DWORD, DWORD length, LPVOID data) {
  if (data == nullptr) return kvn::platform::fail_with(ERROR_INVALID_PARAMETER, FALSE);
  const auto block = read_version_block(file_name);
  if (!block) return FALSE;
  auto* out = static_cast<std::uint8_t*>(data);
  const std::size_t copied = std::min<std::size_t>(length, block->size());
  std::memcpy(out, block->data(), copied);
  // A block cut to the caller's buffer says so in its length word, so that
  // VerQueryValueW never walks past the bytes copied.
  if (copied < block->size() && copied >= 2) {
    const auto cut = static_cast<std::uint16_t>(copied);
    std::memcpy(out, &cut, 2);
  }
  const bool marked = has_root_key(out, copied);
  const std::vector<std::uint8_t> room = wide_room(*block);
  const std::uint16_t mark = copied == block->size() && length >= align4(copied) + room.size() ? wide_mark : 0;
  if (mark != 0) std::memcpy(out + align4(copied), room.data(), room.size());
  if (marked) std::memcpy(out + wide_mark_at, &mark, 2);
  return TRUE;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR sub_block, LPVOID* buffer, UINT* length) {
  using kvn::platform::fail_with;
  if (block == nullptr || sub_block == nullptr || buffer == nullptr || length == nullptr)
    return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  std::uint16_t total = 0;
  std::memcpy(&total, bytes, 2);
  auto node = read_node(bytes, 0, total);
  std::wstring_view path(sub_block);
  while (node) {
    while (!path.empty() && path.front() == L'\\') path.remove_prefix(1);
    if (path.empty()) break;
    const std::wstring_view part = path.substr(0, path.find(L'\\'));
    path.remove_prefix(part.size());
    std::optional<version_node> match;
    for (std::size_t at = node->children; at < node->end;) {
      const auto child = read_node(bytes, at, node->end);
      if (!child) break;
      if (kvn::platform::equal_folded(kvn::platform::from_utf16(child->key), part)) {
        match = child;
        break;
      }
      at = align4(child->end);
    }
    node = match;
  }
  if (!node || node->value_bytes == 0) return fail_with(ERROR_RESOURCE_NAME_NOT_FOUND, FALSE);
  if (node->text) {
    UINT characters = 0;
    const WCHAR* text = wide_copy(bytes, total, node->begin, characters);
    if (text == nullptr) return fail_with(ERROR_INSUFFICIENT_BUFFER, FALSE);
    *buffer = const_cast<WCHAR*>(text);
    *length = characters;
    return TRUE;
  }
  *buffer = const_cast<std::uint8_t*>(bytes + node->value);
  *length = static_cast<UINT>(node->value_bytes);
  return TRUE;
}
