#include "kestrox/file_search.h"

#include <algorithm>
#include <cstdint>
#include <functional>

#include "framework/core/exceptions.h"
#include "framework/core/handle_wrappers.h"
#include "framework/system/file_mapping.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"

namespace kvn::kestrox {

namespace {

constexpr std::int64_t granularity = 65536;

}  // namespace

bool FileContainsText(const std::string& text, const std::wstring& path) {
  if (text.empty()) return true;
  const auto tail = static_cast<std::int64_t>(text.size()) - 1;
  // Windows start at multiples of the allocation granularity; each one repeats the
  // last `overlap` bytes of the one before, of which the first `skip` were already
  // searched as starting positions.
  const std::int64_t overlap = (tail + granularity - 1) / granularity * granularity;
  const std::int64_t skip = overlap - tail;
  std::int64_t window = 2 * overlap < 4194304 ? 4194304 : 8388608;
  // A text longer than the window would never advance: widen the window.
  if (window <= overlap) window = overlap + 8388608;

  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    throw kvn::exceptions::error(static_cast<int>(GetLastError()), "Unable to open file for the content search");
  struct closer {
    HANDLE handle;
    ~closer() { CloseHandle(handle); }
  } close_file{file};
  kvn::files::file_mapping mapping;
  mapping.create(file);
  const std::int64_t size = mapping.file_size();
  if (size <= 0) throw kvn::exceptions::error("Unable to retrieve size of uninitialized mapping!");

  const std::boyer_moore_horspool_searcher searcher(text.begin(), text.end());
  for (std::int64_t offset = 0; offset < size; offset += window - overlap) {
    std::int64_t mapped = 0;
    try {
      mapped = mapping.map_view(offset, std::min(window, size - offset));
    } catch (const kvn::exceptions::error&) {
      return false;
    }
    if (mapped <= 0) throw kvn::exceptions::error("Unable to retrieve size of unmapped view!");
    const std::int64_t start = offset == 0 ? 0 : skip;
    if (mapped <= start) return false;
    const auto* base = reinterpret_cast<const char*>(mapping.pointer_at(0, mapped));
    const char* first = base + start;
    const char* last = base + mapped;
    if (std::search(first, last, searcher) != last) return true;
  }
  return false;
}

}  // namespace kvn::kestrox
