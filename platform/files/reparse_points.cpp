/*
 * Presents a host symbolic link as a handle that yields Windows reparse data. Opening reads the
 * link's text and whether its target is a folder, and keeps both in an object in the handle table.
 * DeviceIoControl finds that object again and builds the bytes from the kept text, while the
 * metadata call looks at the link itself anew through the kept path. Both tell a link's handle
 * from other handles by a dynamic cast to the object's type.
 */
#include "platform/files/reparse_points.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf16.h"
#include "platform/base/beneath.h"
#include "platform/base/no_magic_links.h"
#include "platform/base/owners_rights.h"
#include "platform/files/detail/file_metadata.h"
#include "platform/files/disk_devices.h"
#include "platform/files/files.h"

namespace kvn::platform {
namespace {

// Nothing here changes after construction, so the reparse data stays as the link was at opening,
// even if the link is later replaced.
class reparse_point_object final : public kernel_object {
 public:
  reparse_point_object(std::string link, std::string target, bool target_is_directory)
      : link_(std::move(link)), target_(std::move(target)), target_is_directory_(target_is_directory) {}
  object_kind kind() const override { return object_kind::other; }

  // The reparse data of the link.
  std::vector<std::uint8_t> data() const {
    const bool absolute = !target_.empty() && target_.front() == '/';
    // A relative link to a folder stays a symbolic link, since the mount point layout has no flags
    // field in which to mark it relative.
    const bool junction = absolute && target_is_directory_;
    std::wstring print;
    if (absolute) {
      print = path_mapper::current().to_windows(target_);
    } else {
      print = from_utf8(target_);
      for (wchar_t& c : print)
        if (c == L'/') c = L'\\';
    }
    const std::wstring substitute = absolute ? L"\\??\\" + print : print;
    const std::size_t names_at = junction ? 16 : 20;
    const std::size_t substitute_bytes = substitute.size() * sizeof(WCHAR);
    const std::size_t print_bytes = print.size() * sizeof(WCHAR);
    // The two extra characters are the zero terminators after each name, left by the fill and not
    // counted in the name lengths.
    std::vector<std::uint8_t> bytes(names_at + substitute_bytes + print_bytes + 2 * sizeof(WCHAR), 0);
    REPARSE_DATA_HEADER header{};
    header.ReparseTag = junction ? IO_REPARSE_TAG_MOUNT_POINT : IO_REPARSE_TAG_SYMLINK;
    // The length leaves out the first 8 bytes: tag, length and reserved field. For the relative
    // target "a/b" with a 4-byte WCHAR, the buffer is 20 + 12 + 12 + 8 = 52 bytes, the length 44
    // and the print name's offset 16.
    header.ReparseDataLength = static_cast<WORD>(bytes.size() - 8);
    header.SubstituteNameOffset = 0;
    header.SubstituteNameLength = static_cast<WORD>(substitute_bytes);
    header.PrintNameOffset = static_cast<WORD>(substitute_bytes + sizeof(WCHAR));
    header.PrintNameLength = static_cast<WORD>(print_bytes);
    std::memcpy(bytes.data(), &header, sizeof(header));
    if (!junction) {
      const ULONG flags = absolute ? 0 : SYMLINK_FLAG_RELATIVE;
      std::memcpy(bytes.data() + 16, &flags, sizeof(flags));
    }
    std::memcpy(bytes.data() + names_at, substitute.data(), substitute_bytes);
    std::memcpy(bytes.data() + names_at + header.PrintNameOffset, print.data(), print_bytes);
    return bytes;
  }

 const std::string& link() const { return link_; }
  bool target_is_directory() const { return target_is_directory_; }

 private:
  std::string link_;
  std::string target_;
  bool target_is_directory_;
};


}  // namespace

namespace detail {

int reparse_point_metadata(HANDLE handle, file_metadata& out) {
  auto link = std::dynamic_pointer_cast<reparse_point_object>(handle_table::instance().get(handle));
  if (!link) return EBADF;
  if (int e = read_link_metadata(link->link(), out); e != 0) return e;
  // A link to a folder is a folder's reparse point, as a junction or a folder link is.
  if (link->target_is_directory()) {
    // FILE_ATTRIBUTE_NORMAL is valid only alone, so it has to go when the folder attribute comes
    // in.
    out.attributes = (out.attributes & ~(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL)) | FILE_ATTRIBUTE_DIRECTORY;
    out.is_directory = true;
  }
  return 0;
}

HANDLE open_reparse_point(const mapped_path& mapped) {
  // Held until the function returns, so both looks and the reading of the link happen under these
  // rights.
  const owners_rights rights(rights_path(mapped));
  if (rights.refused()) return nullptr;
  struct stat link{};
  // Through the held machine folder (mapped.reach), as the link's later looks are.
  if (stat_reached(mapped.reach, link, false) != 0 || !S_ISLNK(link.st_mode)) return nullptr;
  char buffer[4096];
  const ssize_t length = readlink_reached(mapped.reach, buffer, sizeof buffer - 1);
  if (length <= 0) return nullptr;
  struct stat target{};
  // This look follows the link. When the target is missing it fails and the link counts as one to
  // a file, so a dangling link can still be opened.
  const bool directory = stat_reached(mapped.reach, target, true) == 0 && S_ISDIR(target.st_mode);
  return handle_table::instance().insert(std::make_shared<reparse_point_object>(
      mapped.reach, std::string(buffer, static_cast<std::size_t>(length)), directory));
}

}  // namespace detail
}  // namespace kvn::platform

BOOL DeviceIoControl(HANDLE device, DWORD control_code, LPVOID in_buffer, DWORD in_size, LPVOID out_buffer,
                     DWORD out_size, LPDWORD bytes_returned, LPOVERLAPPED) {
  using namespace kvn::platform;
  // The disk devices are asked first; an answer of FALSE ends the call too, as the test is for
  // having an answer and not for its value.
  if (auto answered =
          detail::disk_device_control(device, control_code, in_buffer, in_size, out_buffer, out_size, bytes_returned))
    return *answered;
  if (control_code != FSCTL_GET_REPARSE_POINT) return fail_with(ERROR_NOT_SUPPORTED, FALSE);
  auto object = handle_table::instance().get(device);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  auto link = std::dynamic_pointer_cast<reparse_point_object>(object);
  if (!link) return fail_with(ERROR_NOT_A_REPARSE_POINT, FALSE);
  const std::vector<std::uint8_t> data = link->data();
  // Checked before anything is written: a short buffer gets no partial data, and `bytes_returned`
  // keeps its old value.
  if (out_buffer == nullptr || out_size < data.size()) return fail_with(ERROR_INSUFFICIENT_BUFFER, FALSE);
  std::memcpy(out_buffer, data.data(), data.size());
  if (bytes_returned != nullptr) *bytes_returned = static_cast<DWORD>(data.size());
  return TRUE;
}
