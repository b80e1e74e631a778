// The INI document: parsing, serializing, loading under the shared lock, saving,
// the getters and the comparison.
#include "framework/system/ini_file.h"

#include <atomic>
#include <cerrno>
#include <cwchar>
#include <limits>
#include <thread>

#include "framework/core/exceptions.h"
#include "framework/core/static_init.h"
#include "framework/core/text_conversion.h"
#include "framework/system/files.h"
#include "platform/base/errors.h"
#include "platform/base/utf16.h"
#include "platform/files/file_locks.h"
#include "platform/files/files.h"

namespace kvn::ini {
namespace {

constexpr DWORD error_path_not_found = 3;
constexpr DWORD error_invalid_datatype = 1804;
constexpr std::chrono::milliseconds open_timeout(5000);

// A function-local static is built at first use, so a load made during static initialization finds
// the 30000 ms already there. It is atomic because set_shared_lock_timeout may exchange it while
// other threads are loading.
std::atomic<std::int64_t>& shared_lock_timeout_ms() {
  static std::atomic<std::int64_t> value{30000};
  return value;
}

bool is_blank(wchar_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x1A || c == 0x20;
}

std::wstring_view trim_back(std::wstring_view text) {
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

std::wstring_view trim_front(std::wstring_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  return text;
}

// The first UTF-16 unit of a character, A-Z folded.
std::uint32_t folded_unit(wchar_t w) {
  auto c = static_cast<std::uint32_t>(w);
  if (c >= 'A' && c <= 'Z') return c + ('a' - 'A');
  // Where wchar_t holds a whole character, its UTF-16 lead unit is used, so the order matches that
  // of UTF-16 text: U+1F600 gives 0xD800 + (0xF600 >> 10) = 0xD83D and sorts before U+E000.
  if (c >= 0x10000 && c <= 0x10FFFF) return 0xD800 + ((c - 0x10000) >> 10);
  return c;
}

// Takes the shared lock, retrying while another process holds the range until
// the time-out passes; throws kvn::exceptions::error.
void take_shared_lock(files::file_lock_record& record) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(shared_lock_timeout_ms().load());
  std::chrono::milliseconds delay(1);
  for (;;) {
    record.overlapped = OVERLAPPED{};
    if (LockFileEx(record.file, LOCKFILE_FAIL_IMMEDIATELY, 0, record.length_low, record.length_high,
                   &record.overlapped))
      return;
    const DWORD error = GetLastError();
    // Only a lock violation is worth waiting for; another error is thrown at once. The clock is
    // looked at after an attempt, so even a zero time-out tries once.
    if (error != ERROR_LOCK_VIOLATION || clock::now() >= deadline)
      throw exceptions::error(static_cast<int>(error), "couldn't obtain shared file lock");
    std::this_thread::sleep_for(delay);
    // The pauses run 1, 2, 4, 8, 16, 32, then 50 ms for each later one. A pause isn't shortened to
    // fit the deadline, so the wait can outlast it by about one pause.
    delay = std::min(delay * 2, std::chrono::milliseconds(50));
  }
}

void write_body(const section& s, const std::wstring& path, std::wstring& text) {
  // Values go out before child sections because a line belongs to the nearest header above it:
  // written after [a.b], a value of a would be read back into b.
  for (const auto& [name, value] : s.values) {
    text += name;
    text += L'=';
    text += value;
    text += L"\r\n";
  }
  for (const auto& [name, child] : s.sections) {
    const std::wstring child_path = path + L"." + name;
    text += L"\r\n[";
    text += child_path;
    text += L"]\r\n";
    write_body(child, child_path, text);
  }
}

void append_utf16(const std::wstring& text, bool big_endian, std::vector<std::uint8_t>& out) {
  const std::string bytes = platform::to_utf16le_bytes(text);
  const std::size_t start = out.size();
  out.insert(out.end(), bytes.begin(), bytes.end());
  if (big_endian)
    for (std::size_t i = start; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
}

std::wstring join_path(const std::vector<std::wstring_view>& path) {
  std::wstring joined;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) joined += L'.';
    joined += path[i];
  }
  return joined;
}

// Reads a decimal number as the C conversion does; false when there are no
// digits or the number is outside [low, high].
bool read_number(const std::wstring& text, std::int64_t low, std::int64_t high, std::int64_t& result) {
  const wchar_t* begin = text.c_str();
  wchar_t* end = nullptr;
  // wcstoll sets errno on failure but doesn't reset it on success, so an old ERANGE would reject a
  // good number.
  errno = 0;
  const long long value = std::wcstoll(begin, &end, 10);
  // Overflow needs the errno test: wcstoll clamps to the 64-bit limits, which get_int64's own
  // range would let through. For get_int, "3000000000" converts but exceeds the high bound, while
  // "12abc" gives 12.
  if (end == begin || errno == ERANGE || value < low || value > high) return false;
  result = value;
  return true;
}

}  // namespace

// Built in its slot of the framework's static initialization, before the at-exit
// list's hook, so that it is destroyed after the list's final run, whose actions
// may still compare models.
const section empty_section __attribute__((init_priority(kvn::static_init::order::ini_empty_section))){};

std::wstring_view trim(std::wstring_view text) { return trim_back(trim_front(text)); }

namespace detail {
std::chrono::milliseconds set_shared_lock_timeout(std::chrono::milliseconds timeout) {
  return std::chrono::milliseconds(shared_lock_timeout_ms().exchange(timeout.count()));
}
}  // namespace detail

bool name_less::operator()(std::wstring_view a, std::wstring_view b) const noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t x = folded_unit(a[i]);
    const std::uint32_t y = folded_unit(b[i]);
    if (x != y) return x < y;
    // Two characters above U+FFFF with one lead unit: their trail units decide.
    if (a[i] != b[i] && x >= 0xD800 && x < 0xDC00) return a[i] < b[i];
  }
  // With all shared units equal the shorter name comes first, and names of equal length are
  // equivalent. The maps therefore treat "Key" and "KEY" as one entry, kept under the spelling
  // inserted first.
  return a.size() < b.size();
}

// Peels off the part before the first dot, finds or creates that child and recurses on the
// remainder. An empty part is a name too: the middle of "a..b" creates a child with an empty name.
// The reference outlives later insertions, as map nodes don't move.
section& section::get_section(std::wstring_view name) {
  const std::size_t dot = name.find(L'.');
  const std::wstring_view first = name.substr(0, dot);
  auto found = sections.find(first);
  if (found == sections.end()) found = sections.emplace(std::wstring(first), section{}).first;
  if (dot == std::wstring_view::npos) return found->second;
  return found->second.get_section(name.substr(dot + 1));
}

const section* section::find_section(std::wstring_view path, std::wstring_view separators) const {
  const section* current = this;
  if (path.empty()) return nullptr;
  for (;;) {
    const std::size_t end = path.find_first_of(separators);
    const auto found = current->sections.find(path.substr(0, end));
    if (found == current->sections.end()) return nullptr;
    current = &found->second;
    if (end == std::wstring_view::npos) return current;
    // A run of separators counts as one here, so "a..b" leads to b within a, unlike in
    // get_section. A path that starts with a separator looks up an empty name first.
    const std::size_t next = path.find_first_not_of(separators, end);
    if (next == std::wstring_view::npos) return nullptr;
    path.remove_prefix(next);
  }
}

section* section::find_section(std::wstring_view path, std::wstring_view separators) {
  return const_cast<section*>(static_cast<const section*>(this)->find_section(path, separators));
}

std::int32_t section::get_int(std::wstring_view name, std::int32_t default_value) const {
  const auto found = values.find(name);
  if (found == values.end()) {
    SetLastError(error_path_not_found);
    return default_value;
  }
  // Success is stored before the conversion so that a failed read_number can overwrite it; the
  // last error alone tells a stored value equal to the default from a failure.
  SetLastError(ERROR_SUCCESS);
  std::int64_t value = 0;
  if (!read_number(found->second, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                   value)) {
    SetLastError(error_invalid_datatype);
    return default_value;
  }
  return static_cast<std::int32_t>(value);
}

std::int64_t section::get_int64(std::wstring_view name) const {
  const auto found = values.find(name);
  if (found == values.end()) {
    SetLastError(error_path_not_found);
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  std::int64_t value = 0;
  if (!read_number(found->second, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                   value)) {
    SetLastError(error_invalid_datatype);
    return 0;
  }
  return value;
}

std::wstring section::get_string(std::wstring_view name, std::wstring_view default_value) const {
  const auto found = values.find(name);
  if (found == values.end()) {
    SetLastError(error_path_not_found);
    return std::wstring(default_value);
  }
  SetLastError(ERROR_SUCCESS);
  return found->second;
}

std::vector<std::wstring> section::get_section_names() const {
  std::vector<std::wstring> names;
  for (const auto& entry : sections) names.push_back(entry.first);
  return names;
}

std::vector<std::wstring> section::get_value_names() const {
  std::vector<std::wstring> names;
  for (const auto& entry : values) names.push_back(entry.first);
  return names;
}

void ini_file::clear() {
  sections.clear();
  values.clear();
  encoding = text_encoding::utf16_le;
}

bool ini_file::load(const std::wstring& path) {
  try {
    file_handle_holder file = files::open_file_with_retry(path, GENERIC_READ, OPEN_EXISTING, open_timeout);
    files::file_lock_record record;
    record.file = file.get();
    take_shared_lock(record);
    std::vector<std::uint8_t> content;
    {
      files::file_lock lock(record, true);
      content = files::get_file_content(file.get());
    }
    // Parsing starts by emptying the document, so it waits until open, lock and read have
    // succeeded; had one of them thrown, the old content would still be in place.
    parse(content.data(), content.size());
    SetLastError(ERROR_SUCCESS);
    return true;
  } catch (const exceptions::error& e) {
    SetLastError(static_cast<DWORD>(e.code()));
    return false;
  }
}

void ini_file::parse(const std::uint8_t* data, std::size_t size) {
  clear();
  // The first two bytes are read low byte first, so FF FE gives 0xFEFF (little-endian) and FE FF
  // gives 0xFFFE (big-endian). Input shorter than two bytes has no mark and is taken as UTF-8.
  const unsigned mark = size >= 2 ? static_cast<unsigned>(data[0] | (data[1] << 8)) : 0;
  std::wstring text;
  if (mark == 0xFEFF || mark == 0xFFFE) {
    encoding = mark == 0xFEFF ? text_encoding::utf16_le : text_encoding::utf16_be;
    // An odd last byte is dropped: 7 bytes of input leave 5 after the mark, of which 4 are kept.
    std::vector<std::uint8_t> units(data + 2, data + 2 + ((size - 2) & ~std::size_t{1}));
    if (mark == 0xFFFE)
      for (std::size_t i = 0; i + 1 < units.size(); i += 2) std::swap(units[i], units[i + 1]);
    text = platform::from_utf16le_bytes(units.data(), units.size());
  } else {
    encoding = text_encoding::utf8;
    std::size_t skip = size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF ? 3 : 0;
    text = to_wide(std::string_view(reinterpret_cast<const char*>(data) + skip, size - skip));
  }

  // Null means that value lines are skipped: before the first header, and after a header without
  // its closing bracket until the next good one.
  section* current = nullptr;
  std::wstring_view rest(text);
  while (!rest.empty()) {
    const std::size_t lf = rest.find(L'\n');
    const std::wstring_view line = trim(rest.substr(0, lf));
    rest = lf == std::wstring_view::npos ? std::wstring_view() : rest.substr(lf + 1);
    if (line.empty() || line.front() == L';' || line.front() == L'#') continue;
    if (line.front() == L'[') {
      // get_section finds an existing section again, so a repeated header adds to the earlier one,
      // and "[a.b]" opens b inside a, creating a if needed.
      current = line.back() == L']' && line.size() >= 2 ? &get_section(trim(line.substr(1, line.size() - 2)))
                                                         : nullptr;
      continue;
    }
    if (!current) continue;
    const std::size_t equals = line.find(L'=');
    if (equals == std::wstring_view::npos) continue;
    // The line is already trimmed, so only the sides facing the "=" need it. The first "=" splits:
    // "k = a=b" gives name "k" and value "a=b".
    const std::wstring_view name = trim_back(line.substr(0, equals));
    // The first of duplicate names wins, case aside: after "Key=1" a later "KEY=2" in the same
    // section is ignored.
    if (current->values.find(name) != current->values.end()) continue;
    current->values.emplace(std::wstring(name), std::wstring(trim_front(line.substr(equals + 1))));
  }
}

bool ini_file::serialize(std::vector<std::uint8_t>& out) const {
  out.clear();
  std::wstring text;
  for (const auto& [name, child] : sections) {
    text += L"\r\n[";
    text += name;
    text += L"]\r\n";
    write_body(child, name, text);
  }
  switch (encoding) {
    case text_encoding::utf8: {
      out = {0xEF, 0xBB, 0xBF};
      const std::string narrow = to_narrow(text);
      out.insert(out.end(), narrow.begin(), narrow.end());
      break;
    }
    case text_encoding::utf16_be:
      out = {0xFE, 0xFF};
      append_utf16(text, true, out);
      break;
    case text_encoding::utf16_le:
      out = {0xFF, 0xFE};
      append_utf16(text, false, out);
      break;
    default:
      // `encoding` is a public member and may hold a value outside the enumeration; `out` is still
      // empty here, as only the cases above fill it.
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool ini_file::save(HANDLE file) const {
  std::vector<std::uint8_t> bytes;
  if (!serialize(bytes)) return false;
  try {
    files::set_file_content(file, bytes.data(), bytes.size());
  } catch (const exceptions::error& e) {
    SetLastError(static_cast<DWORD>(e.code()));
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

// Walks the tree of `first` only, so what `second` alone holds is not reported; a second call with
// the sections exchanged finds that. `path` holds views of the names in `first`, pushed before a
// child and popped after it, so `first` must not change meanwhile.
void diff_sections(const section& first, const section& second, std::vector<std::wstring_view>& path,
                   std::vector<value_change>* changed, std::vector<value_change>* only_in_first) {
  for (const auto& [name, child] : first.sections) {
    path.push_back(name);
    const section* other = second.find_section(name, L".");
    // Against empty_section each value below a missing child counts as only in the first, at any
    // depth.
    diff_sections(child, other ? *other : empty_section, path, changed, only_in_first);
    path.pop_back();
  }
  std::wstring joined;
  bool joined_made = false;
  const auto section_path = [&]() -> const std::wstring& {
    if (!joined_made) {
      joined = join_path(path);
      joined_made = true;
    }
    return joined;
  };
  for (const auto& [name, text] : first.values) {
    const auto found = second.values.find(name);
    if (found == second.values.end()) {
      if (only_in_first) only_in_first->push_back({section_path(), name, std::wstring(), text});
    } else if (changed && found->second != text) {
      changed->push_back({section_path(), name, text, found->second});
    }
  }
}

std::int32_t read_int(const std::wstring& path, std::wstring_view section_name, std::wstring_view value_name,
                      std::int32_t default_value) {
  SetLastError(ERROR_SUCCESS);
  ini_file document;
  if (!document.load(path)) return default_value;
  // get_section may create the missing section, but only in this local document, which is never
  // written; the getter then reports 3 and returns the default.
  return document.get_section(section_name).get_int(value_name, default_value);
}

std::wstring read_string(const std::wstring& path, std::wstring_view section_name, std::wstring_view value_name,
                         std::wstring_view default_value) {
  SetLastError(ERROR_SUCCESS);
  ini_file document;
  if (!document.load(path)) return std::wstring(default_value);
  return document.get_section(section_name).get_string(value_name, default_value);
}

}  // namespace kvn::ini
