// Hashing a whole open file through read-only views of a file mapping.
#include <algorithm>

#include "framework/core/exceptions.h"
#include "framework/root/digest.h"
#include "platform/base/errors.h"
#include "platform/system/file_mapping.h"
#include "platform/files/files.h"
#include "platform/base/handle_table.h"

namespace kvn::root {
namespace {

constexpr std::int64_t kViewBytes = 0x2000000;  // 32 MiB

[[noreturn]] void throw_last_error(const char* message) {
  throw exceptions::error(static_cast<int>(GetLastError()), message);
}

// A read-only mapping of one file the caller keeps open, with at most one view.
class read_only_mapping {
 public:
  explicit read_only_mapping(HANDLE file) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) throw_last_error("Unable to get file size!");
    size_ = size.QuadPart;
    if (size_ != 0) {
      mapping_ = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
      if (mapping_ == nullptr) throw_last_error("Unable to create file mapping!");
    }
  }
  ~read_only_mapping() {
    unmap_view();
    if (mapping_ != nullptr) CloseHandle(mapping_);
  }
  read_only_mapping(const read_only_mapping&) = delete;
  read_only_mapping& operator=(const read_only_mapping&) = delete;

  // Maps up to `bytes` at `offset` (the rest of the file when less remains) and
  // returns the count; 0 marks an empty view at the end of the file.
  std::int64_t map_view(std::int64_t offset, std::int64_t bytes) {
    if (offset < 0 || offset > size_ || bytes < 0)
      throw exceptions::error(static_cast<int>(ERROR_ACCESS_DENIED), "Unable to map a view outside of the file mapping!");
    unmap_view();
    const std::int64_t rest = size_ - offset;
    const std::int64_t count = (bytes != 0 && bytes <= rest) ? bytes : rest;
    view_present_ = true;
    if (count == 0) return 0;
    view_ = MapViewOfFile(mapping_, FILE_MAP_READ, static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32),
                          static_cast<DWORD>(offset), static_cast<SIZE_T>(count));
    if (view_ == nullptr) {
      view_present_ = false;
      throw_last_error("Unable to create mapping view!");
    }
    view_size_ = count;
    return count;
  }

  void unmap_view() {
    if (view_ != nullptr) UnmapViewOfFile(view_);
    view_ = nullptr;
    view_size_ = 0;
    view_present_ = false;
  }

  bool view_present() const { return view_present_; }
  const void* view() const { return view_; }
  std::int64_t view_size() const { return view_size_; }

 private:
  std::int64_t size_ = 0;
  HANDLE mapping_ = nullptr;
  void* view_ = nullptr;
  std::int64_t view_size_ = 0;
  bool view_present_ = false;
};

}  // namespace

void digest::compute_file(detail::basic_hash& hash, HANDLE file, void* output) {
  hash.reset();
  read_only_mapping mapping(file);
  std::int64_t offset = 0;
  std::int64_t mapped = mapping.map_view(0, kViewBytes);
  while (mapped != 0) {
    if (!mapping.view_present()) throw exceptions::error("Unable to retrieve size of unmapped view!");
    hash.update(mapping.view(), static_cast<std::size_t>(mapping.view_size()));
    offset += mapping.view_size();
    mapped = mapping.map_view(offset, kViewBytes);
  }
  hash.finish(output);
}

}  // namespace kvn::root
