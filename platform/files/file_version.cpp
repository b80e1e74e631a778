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

namespace {

constexpr DWORD rt_version = 16;
constexpr DWORD largest_resource_section = 64u << 20;

class image_reader {
 public:
  explicit image_reader(LPCWSTR path)
      : file_(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~image_reader() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  bool opened() const { return file_ != INVALID_HANDLE_VALUE; }
  // `size` bytes at `offset`; false when the file is shorter.
  bool read(std::uint64_t offset, std::size_t size, std::vector<std::uint8_t>& out) {
    out.resize(size);
    OVERLAPPED at{};
    at.u.s.Offset = static_cast<DWORD>(offset);
    at.u.s.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD done = 0;
    return ReadFile(file_, out.data(), static_cast<DWORD>(size), &done, &at) && done == size;
  }

 private:
  HANDLE file_;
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

// The version block of a PE image, or nullopt with the last error set.
std::optional<std::vector<std::uint8_t>> read_version_block(LPCWSTR path) {
  using kvn::platform::fail_with;
  image_reader image(path);
  if (!image.opened()) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  std::uint32_t nt_offset = 0;
  if (!image.read(0, 64, bytes) || bytes[0] != 'M' || bytes[1] != 'Z' || !load(bytes, 0x3C, nt_offset))
    return none(ERROR_BAD_EXE_FORMAT);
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
    // it: a block that claims more than its resource holds is refused.
    std::uint16_t declared = 0;
    if (data_size < 6 || (std::memcpy(&declared, first, 2), declared > data_size))
      return none(ERROR_RESOURCE_DATA_NOT_FOUND);
    return std::vector<std::uint8_t>(first, first + data_size);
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
  if (node.value > node.end || node.end - node.value < node.value_bytes) return std::nullopt;
  node.children = align4(node.value + node.value_bytes);
  return node;
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR file_name, LPDWORD handle) {
  if (handle != nullptr) *handle = 0;
  const auto block = read_version_block(file_name);
  if (!block) return 0;
  return static_cast<DWORD>(block->size());
}

BOOL GetFileVersionInfoW(LPCWSTR file_name, DWORD, DWORD length, LPVOID data) {
  if (data == nullptr) return kvn::platform::fail_with(ERROR_INVALID_PARAMETER, FALSE);
  const auto block = read_version_block(file_name);
  if (!block) return FALSE;
  const std::size_t copied = std::min<std::size_t>(length, block->size());
  std::memcpy(data, block->data(), copied);
  // A block cut to the caller's buffer says so in its length word, so that
  // VerQueryValueW never walks past the bytes copied.
  std::uint16_t declared = 0;
  if (copied >= 2) std::memcpy(&declared, data, 2);
  if (copied >= 2 && declared > copied) {
    const auto cut = static_cast<std::uint16_t>(copied);
    std::memcpy(data, &cut, 2);
  }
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
  if (node->text) return fail_with(ERROR_NOT_SUPPORTED, FALSE);
  *buffer = const_cast<std::uint8_t*>(bytes + node->value);
  *length = static_cast<UINT>(node->value_bytes);
  return TRUE;
}
