// Opening with a retry, whole-file reads and writes, the lock guard.
#include <algorithm>
#include <thread>

#include "framework/core/exceptions.h"
#include "framework/system/files.h"
#include "platform/base/errors.h"
#include "platform/files/file_locks.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"

namespace kvn::files {
namespace {

constexpr DWORD error_file_too_large = 223;  // ERROR_FILE_TOO_LARGE

}  // namespace

// Only a sharing violation is tried again; other errors throw at once. The first attempt happens
// even with a zero timeout, and a wait is not shortened to fit the deadline: with 5 ms the
// attempts fall at about 0, 1, 3 and 7 ms, and the failure at 7 ms is thrown.
file_handle_holder open_file_with_retry(const std::wstring& path, DWORD desired_access, DWORD creation_disposition,
                                        std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + timeout;
  std::chrono::milliseconds delay(1);
  for (;;) {
    // Sharing read, write and delete keeps this handle from blocking other users of the file, so
    // its content can change while it is open.
    const HANDLE file = CreateFileW(path.c_str(), desired_access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, creation_disposition, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file != INVALID_HANDLE_VALUE) return file_handle_holder(file);
    const DWORD error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION || deadline < clock::now())
      throw exceptions::error(static_cast<int>(error), "couldn't open file");
    std::this_thread::sleep_until(clock::now() + delay);
    delay = std::min(delay * 2, std::chrono::milliseconds(100));
  }
}

std::vector<std::uint8_t> get_file_content(HANDLE file) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size))
    throw exceptions::error(static_cast<int>(GetLastError()), "get_file_content: GetFileSizeEx");
  // ReadFile takes a 32-bit count, so a size with anything in its upper half is refused:
  // 0xFFFFFFFF passes, 0x100000000 throws.
  if ((static_cast<std::uint64_t>(size.QuadPart) >> 32) != 0)
    throw exceptions::error(static_cast<int>(error_file_too_large), "get_file_content");
  std::vector<std::uint8_t> content(static_cast<std::size_t>(size.QuadPart));
  // The zero offset makes the read start at the first byte, wherever the handle's file pointer
  // stands.
  OVERLAPPED from_start{};
  DWORD read = 0;
  if (!ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &read, &from_start))
    throw exceptions::error(static_cast<int>(GetLastError()), "get_file_content: ReadFile");
  // The file can shrink after its size was taken; the buffer is cut to the bytes that really
  // arrived.
  content.resize(read);
  return content;
}

void set_file_content(const std::wstring& path, const void* data, std::size_t size) {
  // Checked before the file is touched, since the cast for WriteFile would turn 0x100000001 bytes
  // into 1.
  if (size > 0xFFFFFFFFu) throw exceptions::error(-1, "set_file_content content is too large");
  create_directories(get_directory(path));
  // CREATE_ALWAYS empties an existing file as it opens, so the old content is gone before the
  // write starts. Others may read or delete meanwhile, but not write.
  const file_handle_holder file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) throw exceptions::error(static_cast<int>(GetLastError()), L"set_file_content '{}'", path);
  DWORD written = 0;
  if (!WriteFile(file.get(), data, static_cast<DWORD>(size), &written, nullptr))
    throw exceptions::error(static_cast<int>(GetLastError()), "set_file_content");
  // A short write (a full disk, a size limit) leaves the file cut: report it.
  if (written != size) throw exceptions::error(static_cast<int>(ERROR_DISK_FULL), "set_file_content");
}

void set_file_content(HANDLE file, const void* data, std::size_t size) {
  if (size > 0xFFFFFFFFu) throw exceptions::error(-1, "set_file_content content is too large");
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN))
    throw exceptions::error(static_cast<int>(GetLastError()), "set_file_content");
  DWORD written = 0;
  if (!WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr))
    throw exceptions::error(static_cast<int>(GetLastError()), "set_file_content");
  // A short write leaves the file cut: it must not pass for a saved file.
  if (written != size) throw exceptions::error(static_cast<int>(ERROR_DISK_FULL), "set_file_content");
  // The write left the file pointer at `size`. Cutting there drops the tail of a longer old file:
  // 40 bytes written over 100 would otherwise keep 60 old ones.
  SetEndOfFile(file);
}

// Clearing owned_ first makes a second call do nothing. The range and offset come from the record
// because UnlockFileEx must name exactly the region that was locked.
void file_lock::unlock() noexcept {
  if (!owned_) return;
  owned_ = false;
  UnlockFileEx(record_->file, 0, record_->length_low, record_->length_high, &record_->overlapped);
}

}  // namespace kvn::files
