// Deletion, sizes, times and the version of single files.
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/core/nocase.h"
#include "framework/system/files.h"
#include "framework/system/process_list.h"
#include "platform/base/errors.h"
#include "platform/files/copy_file.h"
#include "platform/files/file_version.h"
#include "platform/files/files.h"

namespace kvn::files {
namespace {

// Attributes a temporary copy keeps: hidden, system, archive, temporary,
// offline and not-content-indexed.
constexpr DWORD kept_copy_attributes = 0x3126;
// FILETIME counts 100 ns steps from 1601; this is the count at the start of 1970.
constexpr std::uint64_t unix_epoch_100ns = 116444736000000000ull;

// On failure `ok` is false and the data is all zero. Callers read GetLastError right after this,
// so nothing that could change it may come in between.
WIN32_FILE_ATTRIBUTE_DATA attribute_data(const std::wstring& path, bool& ok) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ok = GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) != FALSE;
  return data;
}

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
std::uint64_t filetime_value(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The length test comes first because a shorter path would make the subtraction wrap and substr
// throw. Case is ignored, so "DISK.SYS" matches.
bool has_sys_extension(const std::wstring& path) {
  return path.size() >= 4 && strings::icompare(std::wstring_view(path).substr(path.size() - 4), L".sys") == 0;
}

// Deletes the temporary copy when the version read ends.
struct copy_remover {
  std::wstring path;
  ~copy_remover() {
    if (!path.empty()) delete_file(path);
  }
};

// Returns the four parts of the file version, highest first. Each 32-bit field holds two of them:
// dwFileVersionMS of 0x000A0001 gives 10 and 1. A file without a version resource throws at the
// size query.
file_version read_version(const std::wstring& file) {
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &handle);
  if (size == 0) throw exceptions::error(static_cast<int>(GetLastError()), "GetFileVersionInfoSizeW");
  // Elements of 8 bytes keep the block aligned for the structure read from it. The size is rounded
  // up: 1001 bytes need 126 elements, or 1008 bytes.
  std::vector<std::uint64_t> block((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data()))
    throw exceptions::error(static_cast<int>(GetLastError()), "GetFileVersionInfoW");
  void* value = nullptr;
  UINT length = 0;
  // The root query yields the fixed version structure. `value` points into `block`, so the numbers
  // must be copied out before the block goes away.
  if (!VerQueryValueW(block.data(), L"\\", &value, &length))
    throw exceptions::error(static_cast<int>(GetLastError()), "VerQueryValueW");
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  if (length < sizeof(VS_FIXEDFILEINFO) || fixed->dwSignature != VS_FFI_SIGNATURE)
    throw exceptions::error(static_cast<int>(GetLastError()), "VerQueryValueW signature is invalid");
  return {static_cast<std::uint16_t>(fixed->dwFileVersionMS >> 16), static_cast<std::uint16_t>(fixed->dwFileVersionMS),
          static_cast<std::uint16_t>(fixed->dwFileVersionLS >> 16), static_cast<std::uint16_t>(fixed->dwFileVersionLS)};
}

}  // namespace

// Returns false for a missing path and for a directory. The attributes are cleared first because
// DeleteFileW refuses a read-only file.
bool delete_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  SetFileAttributesW(path.c_str(), 0);
  return DeleteFileW(path.c_str()) != FALSE;
}

// A .sys file is read through a temporary copy, any other file directly. The protected process
// check comes before the copy, so a refused call leaves nothing on disk.
file_version get_file_version(const std::wstring& path) {
  if (!has_sys_extension(path)) return read_version(path);
  if (systools::is_protected_process_light())
    throw exceptions::error(-1, L"Cannot query a .sys file version from PPL process '{}'", path);
  // The copy is created exclusively under a fresh name: a file that appears
  // under that name meanwhile is neither changed nor deleted.
  const std::wstring copy = make_unique_file_name(get_temp_directory(), L"kvn", L"tmp");
  if (!CopyFileW(path.c_str(), copy.c_str(), TRUE)) throw exceptions::error(-1, "Unable to make a .sys copy");
  // Set up only once the copy exists, so a failed CopyFileW deletes nothing. From here the copy
  // goes away on return and on a throw alike.
  const copy_remover remover{copy};
  const DWORD attributes = GetFileAttributesW(copy.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // The copy takes over the source's attributes, and the mask drops the rest, such as read-only:
    // 0x21 becomes 0x20. When nothing is left, FILE_ATTRIBUTE_NORMAL stands for "none".
    const DWORD kept = attributes & kept_copy_attributes;
    SetFileAttributesW(copy.c_str(), kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL);
  }
  return read_version(copy);
}

std::uint64_t get_file_size(const std::wstring& path) {
  bool ok = false;
  const WIN32_FILE_ATTRIBUTE_DATA data = attribute_data(path, ok);
  if (!ok) throw exceptions::error(static_cast<int>(GetLastError()), L"Unable to get size of file '{}'!", path);
  // The size comes in two halves: high 1 and low 5 make 4294967301.
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) + data.nFileSizeLow;
}

// The result stays in 100 ns units since 1601, unlike get_file_creation_time, so the two must not
// be compared directly.
std::uint64_t get_file_write_time(const std::wstring& path) {
  bool ok = false;
  const WIN32_FILE_ATTRIBUTE_DATA data = attribute_data(path, ok);
  if (!ok) throw exceptions::error(static_cast<int>(GetLastError()), L"Failed to get file write time '{}'", path);
  return filetime_value(data.ftLastWriteTime);
}

std::uint64_t get_file_creation_time(const std::wstring& path) {
  bool ok = false;
  const WIN32_FILE_ATTRIBUTE_DATA data = attribute_data(path, ok);
  if (!ok) throw exceptions::error(static_cast<int>(GetLastError()), "Failed to get file creation time");
  // Moves the start to 1970 and turns 100 ns units into whole seconds: 25000000 units past 1970
  // give 2.
  return (filetime_value(data.ftCreationTime) - unix_epoch_100ns) / 10000000ull;
}

}  // namespace kvn::files
