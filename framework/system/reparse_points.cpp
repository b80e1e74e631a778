/*
 * Reads where a junction or symbolic link points. The link itself is opened, not what it leads to,
 * its reparse data is fetched into a heap block, and the substitute name is cut out of the layout
 * that matches the tag. Failures surface as exceptions, with the file handle and the block
 * released by their owners.
 */
#include "framework/system/reparse_points.h"

#include <cstddef>
#include <cstdlib>

#include "framework/core/exceptions.h"
#include "framework/core/handle_wrappers.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/files/reparse_points.h"

namespace kvn::files {
namespace {

constexpr DWORD reparse_block_size = 65558;
constexpr int error_unknown_property = 1608;

struct free_deleter {
  void operator()(_REPARSE_DATA_BUFFER* block) const noexcept { std::free(block); }
};

}  // namespace

std::shared_ptr<_REPARSE_DATA_BUFFER> get_reparse_data(HANDLE handle) {
  auto* block = static_cast<_REPARSE_DATA_BUFFER*>(std::calloc(reparse_block_size, 1));
  if (block == nullptr) throw std::bad_alloc();
  // Ownership is taken before the device call, so a throw below frees the block. Memory from
  // calloc needs std::free, hence the custom deleter.
  std::shared_ptr<_REPARSE_DATA_BUFFER> data(block, free_deleter{});
  DWORD returned = 0;
  if (!DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, block, reparse_block_size, &returned, nullptr))
    throw exceptions::error(static_cast<int>(GetLastError()), "Unable to retrieve reparse data buffer!");
  return data;
}

std::wstring get_reparse_target(const std::wstring& path) {
  // FILE_FLAG_OPEN_REPARSE_POINT stops the system from following the link, and
  // FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory, which a junction is.
  const file_handle_holder link(CreateFileW(path.c_str(), SYNCHRONIZE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!link.valid()) throw exceptions::error(static_cast<int>(GetLastError()), L"Unable to open file '{}'!", path);
  const std::shared_ptr<_REPARSE_DATA_BUFFER> data = get_reparse_data(link.get());
  const WCHAR* names = nullptr;
  USHORT offset = 0;
  USHORT length = 0;
  // The tag must pick the layout: the symbolic link form has an extra 4-byte `Flags` field, so its
  // names start 4 bytes later.
  if (data->ReparseTag == IO_REPARSE_TAG_MOUNT_POINT) {
    names = data->MountPointReparseBuffer.PathBuffer;
    offset = data->MountPointReparseBuffer.SubstituteNameOffset;
    length = data->MountPointReparseBuffer.SubstituteNameLength;
  } else if (data->ReparseTag == IO_REPARSE_TAG_SYMLINK) {
    names = data->SymbolicLinkReparseBuffer.PathBuffer;
    offset = data->SymbolicLinkReparseBuffer.SubstituteNameOffset;
    length = data->SymbolicLinkReparseBuffer.SubstituteNameLength;
  } else {
    throw exceptions::error(error_unknown_property, "The reparse tag is not recognized ({:#010x})!", data->ReparseTag);
  }
  // Offset and length are bytes counted from PathBuffer. With a 4-byte WCHAR, offset 8 and length
  // 40 mean 10 characters starting at index 2.
  std::wstring target(names + offset / sizeof(WCHAR), length / sizeof(WCHAR));
  if (target.rfind(L"\\??\\", 0) == 0) target.erase(0, 4);
  return target;
}

}  // namespace kvn::files
