#include "platform/system/file_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/base/detail/forks_seen.h"
#include "platform/base/detail/shared_file.h"
#include "platform/base/errors.h"
#include "platform/files/detail/gate_file.h"
#include "platform/files/file_object.h"
#include "platform/files/files.h"
#include "platform/files/share_modes.h"
#include "platform/base/handle_table.h"
#include "platform/base/machine.h"
#include "platform/sync/named_objects.h"

namespace kvn::platform {

namespace {

constexpr std::uint64_t allocation_granularity = 65536;

// What a named mapping keeps in its shared record.
struct mapping_payload {
  std::uint64_t size;
  DWORD protect;
};

bool protection_writes(DWORD protect) { return protect == PAGE_READWRITE || protect == PAGE_EXECUTE_READWRITE; }
bool protection_executes(DWORD protect) {
  return protect == PAGE_EXECUTE_READ || protect == PAGE_EXECUTE_READWRITE || protect == PAGE_EXECUTE_WRITECOPY;
}

bool set_data_lock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

class file_mapping_object final : public kernel_object {
 public:
  file_mapping_object(int fd, std::uint64_t size, DWORD protect, std::shared_ptr<named_record> record)
      : fd_(fd), size_(size), protect_(protect), record_(std::move(record)) {}

  ~file_mapping_object() override {
    // A named mapping's data lock and a writable file mapping's hold are let go through
    // the description itself, so that no copy keeps them (a child that CreateProcessW is
    // starting holds copies of every descriptor and view until its exec); a child forked
    // bare meanwhile keeps them, as its handle.
    const bool forked_since = forks_at_open_ != detail::forks_seen();
    section_.let_go(forked_since);
    if (record_ && !forked_since) set_data_lock(fd_, F_UNLCK);
    ::close(fd_);
    // The record's last holder removes the data with the record, as one step under the
    // namespace lock (named_objects.h): an open meanwhile has both or neither.
    record_.reset();
  }

  object_kind kind() const override { return object_kind::file_mapping; }

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  DWORD protect() const { return protect_; }
  // A writable mapping of a file holds it against opens that don't share write while it
  // or a view of it lives (share_modes.h).
  void hold_section() { section_.take(fd_); }

 private:
  int fd_;
  std::uint64_t size_;
  DWORD protect_;
  std::shared_ptr<named_record> record_;
  std::uint64_t forks_at_open_ = detail::forks_seen();
  section_hold section_;
};

struct view {
  std::size_t length;
  std::shared_ptr<file_mapping_object> mapping;
};

std::mutex& views_lock() {
  static std::mutex lock;
  return lock;
}

std::map<std::uintptr_t, view>& views() {
  static auto* table = new std::map<std::uintptr_t, view>();
  return *table;
}

// Sizes the data file of a named mapping to `size` and reserves its blocks, outside
// the namespace lock: every process that opens the object does (as Windows commits a
// section when it is made), before any view maps it, so a store into a hole of a
// shared mapping never faults on a full disk. The file only grows, and nothing happens
// once it is whole: the data another holder wrote stays.
DWORD size_data_file(int fd, std::uint64_t size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return win32_error_from_errno(errno);
  if (static_cast<std::uint64_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0)
    return win32_error_from_errno(errno);
  if (const int failed = detail::reserve_blocks(fd, 0, static_cast<off_t>(size)); failed != 0)
    return win32_error_from_errno(failed);
  return ERROR_SUCCESS;
}

// Opens (or, with `create`, makes when absent) the named mapping: its record and its
// data in one hold of the namespace lock (open_named_record), then the data sized.
HANDLE open_named_mapping(LPCWSTR name, bool create, std::uint64_t size, DWORD protect) {
  mapping_payload wanted{size, protect};
  auto opened = open_named_record(
      name, named_kind::file_mapping, create ? named_disposition::open_or_create : named_disposition::open_existing,
      [&](void* payload) { std::memcpy(payload, &wanted, sizeof wanted); }, named_data::kept);
  if (!opened.record) return fail_with(opened.error, HANDLE{nullptr});
  mapping_payload shared;
  std::memcpy(&shared, opened.record->payload(), sizeof shared);
  // Held from here: a failure below lets go of it as a close does.
  auto object = std::make_shared<file_mapping_object>(opened.data_fd, shared.size, shared.protect, opened.record);
  if (const DWORD error = size_data_file(object->fd(), shared.size); error != ERROR_SUCCESS)
    return fail_with(error, HANDLE{nullptr});
  HANDLE handle = handle_table::instance().insert(object);
  SetLastError(opened.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

}  // namespace

}  // namespace kvn::platform

using namespace kvn::platform;

namespace {

HANDLE create_file_mapping(HANDLE file, DWORD protect, DWORD maximum_size_high, DWORD maximum_size_low,
                           LPCWSTR name) {
  DWORD page = protect & 0xFF;
  DWORD section = protect & ~0xFFu;
  if (section & (SEC_IMAGE | SEC_RESERVE | SEC_LARGE_PAGES | SEC_NOCACHE | SEC_WRITECOMBINE))
    return fail_with(ERROR_NOT_SUPPORTED, HANDLE{nullptr});
  if (section & ~SEC_COMMIT) return fail_with(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
  if (page != PAGE_READONLY && page != PAGE_READWRITE && page != PAGE_WRITECOPY && page != PAGE_EXECUTE_READ &&
      page != PAGE_EXECUTE_READWRITE && page != PAGE_EXECUTE_WRITECOPY)
    return fail_with(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
  std::uint64_t size = (static_cast<std::uint64_t>(maximum_size_high) << 32) | maximum_size_low;

  if (file == INVALID_HANDLE_VALUE) {
    if (size == 0) return fail_with(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
    if (name && *name) return open_named_mapping(name, true, size, page);
    int fd = memfd_create("kvn-mapping", MFD_CLOEXEC);
    if (fd < 0) return fail_with(win32_error_from_errno(errno), HANDLE{nullptr});
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      int e = errno;
      ::close(fd);
      return fail_with(e == EFBIG || e == EINVAL ? ERROR_NOT_ENOUGH_MEMORY : win32_error_from_errno(e), HANDLE{nullptr});
    }
    HANDLE handle =
        handle_table::instance().insert(std::make_shared<file_mapping_object>(fd, size, page, nullptr));
    SetLastError(ERROR_SUCCESS);
    return handle;
  }

  auto source = handle_table::instance().get_as<file_object>(file);
  if (!source || source->is_directory()) return fail_with(ERROR_INVALID_HANDLE, HANDLE{nullptr});
  if (name && *name) return fail_with(ERROR_NOT_SUPPORTED, HANDLE{nullptr});
  if (!(source->access() & FILE_READ_DATA)) return fail_with(ERROR_ACCESS_DENIED, HANDLE{nullptr});
  if (protection_writes(page) && !(source->access() & FILE_WRITE_DATA))
    return fail_with(ERROR_ACCESS_DENIED, HANDLE{nullptr});
  if (protection_executes(page) && !(source->access() & FILE_EXECUTE))
    return fail_with(ERROR_ACCESS_DENIED, HANDLE{nullptr});
  struct stat st {};
  if (fstat(source->fd(), &st) != 0) return fail_with(win32_error_from_errno(errno), HANDLE{nullptr});
  auto file_size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) {
    if (file_size == 0) return fail_with(ERROR_FILE_INVALID, HANDLE{nullptr});
    size = file_size;
  }
  if (size > file_size) {
    // A writable mapping grows the file to its size; a read-only one can't.
    if (!protection_writes(page)) return fail_with(ERROR_ACCESS_DENIED, HANDLE{nullptr});
    if (::ftruncate(source->fd(), static_cast<off_t>(size)) != 0)
      return fail_with(win32_error_from_errno(errno), HANDLE{nullptr});
    // The range the file grows by gets its blocks before a view can store into it (a
    // hole faults on a full disk); without them the file keeps its size and the call
    // fails.
    if (const int failed = detail::reserve_blocks(source->fd(), static_cast<off_t>(file_size),
                                                  static_cast<off_t>(size - file_size));
        failed != 0) {
      [[maybe_unused]] const int restored = ::ftruncate(source->fd(), static_cast<off_t>(file_size));
      return fail_with(win32_error_from_errno(failed), HANDLE{nullptr});
    }
  }
  // The mapping maps the file through a duplicate of the handle's descriptor. The
  // handle's share access and ranges are still the handle's, let go at its close; a
  // writable mapping holds only what a writable section refuses (section_hold).
  int fd = ::dup(source->fd());
  if (fd < 0) return fail_with(win32_error_from_errno(errno), HANDLE{nullptr});
  auto object = std::make_shared<file_mapping_object>(fd, size, page, nullptr);
  if (protection_writes(page)) object->hold_section();
  HANDLE handle = handle_table::instance().insert(std::move(object));
  SetLastError(ERROR_SUCCESS);
  return handle;
}

}  // namespace

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protect, DWORD maximum_size_high,
                          DWORD maximum_size_low, LPCWSTR name) {
  return inheritable_as_asked(create_file_mapping(file, protect, maximum_size_high, maximum_size_low, name), security);
}

HANDLE OpenFileMappingW(DWORD, BOOL inherit_handle, LPCWSTR name) {
  if (!name || !*name) return fail_with(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
  return inheritable_as_asked(open_named_mapping(name, false, 0, 0), inherit_handle);
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD desired_access, DWORD offset_high, DWORD offset_low, SIZE_T bytes) {
  auto object = handle_table::instance().get_as<file_mapping_object>(mapping);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, LPVOID{nullptr});
  std::uint64_t offset = (static_cast<std::uint64_t>(offset_high) << 32) | offset_low;
  if (offset % allocation_granularity != 0) return fail_with(ERROR_MAPPED_ALIGNMENT, LPVOID{nullptr});
  DWORD access = desired_access == FILE_MAP_ALL_ACCESS ? (FILE_MAP_READ | FILE_MAP_WRITE) : desired_access;
  if (access & ~(FILE_MAP_COPY | FILE_MAP_WRITE | FILE_MAP_READ | FILE_MAP_EXECUTE))
    return fail_with(ERROR_INVALID_PARAMETER, LPVOID{nullptr});
  DWORD protect = object->protect();
  bool copy = access & FILE_MAP_COPY;
  bool write = access & FILE_MAP_WRITE;
  bool execute = access & FILE_MAP_EXECUTE;
  if ((write && !copy && !protection_writes(protect)) || (execute && !protection_executes(protect)))
    return fail_with(ERROR_ACCESS_DENIED, LPVOID{nullptr});
  if (offset >= object->size()) return fail_with(ERROR_ACCESS_DENIED, LPVOID{nullptr});
  std::uint64_t length = bytes ? bytes : object->size() - offset;
  if (length > object->size() - offset) return fail_with(ERROR_ACCESS_DENIED, LPVOID{nullptr});
  int prot = PROT_READ | (write || copy ? PROT_WRITE : 0) | (execute ? PROT_EXEC : 0);
  void* base = ::mmap(nullptr, length, prot, copy ? MAP_PRIVATE : MAP_SHARED, object->fd(), static_cast<off_t>(offset));
  if (base == MAP_FAILED) return fail_with(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : win32_error_from_errno(errno), LPVOID{nullptr});
  std::lock_guard guard(views_lock());
  views()[reinterpret_cast<std::uintptr_t>(base)] = view{static_cast<std::size_t>(length), object};
  return base;
}

BOOL UnmapViewOfFile(LPCVOID base) {
  std::shared_ptr<file_mapping_object> keep;  // released outside the lock
  std::lock_guard guard(views_lock());
  auto it = views().find(reinterpret_cast<std::uintptr_t>(base));
  if (it == views().end()) return fail_with(ERROR_INVALID_ADDRESS, FALSE);
  ::munmap(const_cast<void*>(base), it->second.length);
  keep = std::move(it->second.mapping);
  views().erase(it);
  return TRUE;
}

BOOL FlushViewOfFile(LPCVOID address, SIZE_T bytes) {
  std::lock_guard guard(views_lock());
  auto where = reinterpret_cast<std::uintptr_t>(address);
  auto it = views().upper_bound(where);
  if (it == views().begin()) return fail_with(ERROR_INVALID_ADDRESS, FALSE);
  --it;
  std::uintptr_t start = it->first;
  std::uintptr_t end = start + it->second.length;
  if (where >= end) return fail_with(ERROR_INVALID_ADDRESS, FALSE);
  std::uintptr_t flush_end = bytes == 0 || bytes > end - where ? end : where + bytes;
  auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  std::uintptr_t flush_start = where & ~(page - 1);
  if (::msync(reinterpret_cast<void*>(flush_start), flush_end - flush_start, MS_SYNC) != 0)
    return fail_with(win32_error_from_errno(errno), FALSE);
  return TRUE;
}
