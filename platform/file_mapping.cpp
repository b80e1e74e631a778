/*
 * Emulates Win32 sections on top of mmap. CreateFileMappingW checks the request, then stores a
 * descriptor of its own with the size and page protection in a reference-counted object behind a
 * handle. MapViewOfFile checks range and access against that object, maps it and records the view
 * under its base address in a process-wide table guarded by one mutex. UnmapViewOfFile finds the
 * length there, and the reference in the record lets a view outlast the mapping's handle.
 */
#include "platform/file_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "platform/errors.h"
#include "platform/file_object.h"
#include "platform/files.h"
#include "platform/handle_table.h"
#include "platform/memory.h"

namespace kvn::platform {
namespace {

constexpr std::uint64_t kGranularity = 65536;

// Owns fd_ and closes it with the last reference, be that the handle table's or a view's. The size
// is fixed at creation, so views are checked against it and not against the file's later length.
class file_mapping_object : public kernel_object {
 public:
  file_mapping_object(int fd, std::uint64_t size, DWORD protect) : fd_(fd), size_(size), protect_(protect) {}
  ~file_mapping_object() override { ::close(fd_); }
  object_kind kind() const override { return object_kind::file_mapping; }
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  DWORD protect() const { return protect_; }

 private:
  int fd_;
  std::uint64_t size_;
  DWORD protect_;
};

struct view {
  std::size_t length;
  std::shared_ptr<file_mapping_object> mapping;  // keeps the descriptor alive as Windows keeps the section
};

std::mutex& views_lock() {
  static std::mutex lock;
  return lock;
}

std::map<std::uintptr_t, view>& views() {
  static std::map<std::uintptr_t, view> v;
  return v;
}

// The copy-on-write protections don't count as writable, because their writes never reach the
// file: such a mapping needs only read access to the file and can't grow it.
bool writable(DWORD protect) {
  return protect == PAGE_READWRITE || protect == PAGE_EXECUTE_READWRITE;
}

bool valid_protect(DWORD protect) {
  switch (protect) {
    case PAGE_READONLY:
    case PAGE_READWRITE:
    case PAGE_WRITECOPY:
    case PAGE_EXECUTE_READ:
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY:
      return true;
    default:
      return false;
  }
}

}  // namespace
}  // namespace kvn::platform

using namespace kvn::platform;

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD maximum_size_high,
                          DWORD maximum_size_low, LPCWSTR name) {
  if (name) return fail_with(ERROR_NOT_SUPPORTED, HANDLE{nullptr});
  // SEC_IMAGE_NO_EXECUTE contains this bit, so it is refused here as well.
  if (protect & SEC_IMAGE) return fail_with(ERROR_NOT_SUPPORTED, HANDLE{nullptr});
  DWORD page = protect & 0xFF;
  if (!valid_protect(page)) return fail_with(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
  std::uint64_t size = (std::uint64_t{maximum_size_high} << 32) | maximum_size_low;
  int fd;
  if (file == INVALID_HANDLE_VALUE) {
    if (size == 0) return fail_with(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
    fd = ::memfd_create("kvn-section", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      // Taken before close(), which may change errno.
      DWORD error = win32_error_from_errno(errno);
      if (fd >= 0) ::close(fd);
      return fail_with(error == ERROR_DISK_FULL ? ERROR_NOT_ENOUGH_MEMORY : error, HANDLE{nullptr});
    }
  } else {
    auto object = handle_table::instance().get_as<file_object>(file);
    if (!object || object->is_directory()) return fail_with(ERROR_INVALID_HANDLE, HANDLE{nullptr});
    DWORD access = object->access();
    bool can_read = access & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL);
    bool can_write = access & (FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL);
    if (!can_read || (writable(page) && !can_write)) return fail_with(ERROR_ACCESS_DENIED, HANDLE{nullptr});
    struct stat st {};
    if (::fstat(object->fd(), &st) != 0) return fail_with(win32_error_from_errno(errno), HANDLE{nullptr});
    std::uint64_t file_size = static_cast<std::uint64_t>(st.st_size);
    // Size 0 means the file's present length. A size below that length leaves the file as it is
    // and only limits the views.
    if (size == 0) {
      if (file_size == 0) return fail_with(ERROR_FILE_INVALID, HANDLE{nullptr});
      size = file_size;
    } else if (size > file_size) {
      if (!writable(page)) return fail_with(ERROR_NOT_ENOUGH_MEMORY, HANDLE{nullptr});
      if (::ftruncate(object->fd(), static_cast<off_t>(size)) != 0) {
        return fail_with(win32_error_from_errno(errno), HANDLE{nullptr});
      }
    }
    // A duplicate, so that the mapping keeps working after the caller closes the file handle.
    fd = ::fcntl(object->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail_with(win32_error_from_errno(errno), HANDLE{nullptr});
  }
  SetLastError(ERROR_SUCCESS);
  return handle_table::instance().insert(std::make_shared<file_mapping_object>(fd, size, page));
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD desired_access, DWORD offset_high, DWORD offset_low, SIZE_T size) {
  auto object = handle_table::instance().get_as<file_mapping_object>(mapping);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, LPVOID{nullptr});
  std::uint64_t offset = (std::uint64_t{offset_high} << 32) | offset_low;
  if (offset % kGranularity != 0) return fail_with(ERROR_MAPPED_ALIGNMENT, LPVOID{nullptr});
  // The offset is tested first so that the subtraction can't wrap. With a mapping of 100000 bytes
  // and offset 65536, 34464 bytes remain, and a request for 40000 is refused.
  if (offset >= object->size() || (size && size > object->size() - offset)) {
    return fail_with(ERROR_ACCESS_DENIED, LPVOID{nullptr});
  }
  std::size_t length = size ? size : static_cast<std::size_t>(object->size() - offset);
  // The copy bit counts only without the write bit: 0x5 (copy and read) gives a private view,
  // while FILE_MAP_ALL_ACCESS, which holds both bits, gives a shared writable one.
  bool copy = desired_access == FILE_MAP_COPY || (desired_access & FILE_MAP_COPY && !(desired_access & FILE_MAP_WRITE));
  bool write = (desired_access & FILE_MAP_WRITE) != 0;
  bool execute = (desired_access & FILE_MAP_EXECUTE) != 0;
  DWORD page = object->protect();
  if (write && !copy && !writable(page)) return fail_with(ERROR_ACCESS_DENIED, LPVOID{nullptr});
  int prot = PROT_READ | ((write || copy) ? PROT_WRITE : 0) | (execute ? PROT_EXEC : 0);
  void* address = ::mmap(nullptr, length, prot, copy ? MAP_PRIVATE : MAP_SHARED, object->fd(),
                         static_cast<off_t>(offset));
  if (address == MAP_FAILED) return fail_with(ERROR_NOT_ENOUGH_MEMORY, LPVOID{nullptr});
  std::lock_guard<std::mutex> lock(views_lock());
  views()[reinterpret_cast<std::uintptr_t>(address)] = view{length, object};
  SetLastError(ERROR_SUCCESS);
  return address;
}

BOOL UnmapViewOfFile(LPCVOID base) {
  view found;
  {
    std::lock_guard<std::mutex> lock(views_lock());
    auto it = views().find(reinterpret_cast<std::uintptr_t>(base));
    if (it == views().end()) return fail_with(ERROR_INVALID_ADDRESS, FALSE);
    found = it->second;
    // The entry goes before munmap: once the range is free, another thread's mmap may get the same
    // address, and a later erase would drop that new view's record. The copy in `found` keeps the
    // object alive until the function returns, after the unmapping and outside the lock.
    views().erase(it);
  }
  ::munmap(const_cast<void*>(base), found.length);
  return TRUE;
}
