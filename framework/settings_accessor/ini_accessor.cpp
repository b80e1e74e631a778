// The INI accessor: value texts, file operations under the byte-range lock,
// reloading and saving.
#include "framework/settings_accessor/ini_accessor.h"

#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "framework/core/base64.h"
#include "framework/core/exceptions.h"
#include "framework/core/handle_wrappers.h"
#include "framework/core/srw_guards.h"
#include "framework/log/log.h"
#include "framework/settings_accessor/detail/ini_accessor_detail.h"
#include "framework/settings_accessor/string_list.h"
#include "framework/system/files.h"
#include "platform/base/errors.h"
#include "platform/files/file_locks.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"

namespace kvn::settings_accessor {
namespace {

using detail::where;

constexpr DWORD error_file_too_large = 223;  // ERROR_FILE_TOO_LARGE

std::atomic<std::uint32_t> lock_timeout_ms{30000};

constexpr std::wstring_view blob_prefix = L"BLOB:";

std::uint64_t as_number(const FILETIME& time) noexcept {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

std::uint64_t hash_of(const std::vector<std::uint8_t>& bytes) noexcept { return XXH64(bytes.data(), bytes.size(), 0); }

std::wstring without_line_breaks(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text)
    if (c != L'\r' && c != L'\n') out.push_back(c);
  return out;
}

// The text the file stores for a value.
std::wstring value_text(const settings_lite::Value& value) {
  if (value.IsEmpty()) throw exceptions::error(50, "ini_accessor cannot write std::monostate to ini");
  return std::visit(
      [](const auto& held) -> std::wstring {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          throw exceptions::error(50, "ini_accessor cannot write std::monostate to ini");
        } else if constexpr (std::is_same_v<T, bool>) {
          return held ? L"1" : L"0";
        } else if constexpr (std::is_integral_v<T>) {
          return std::to_wstring(held);
        } else if constexpr (std::is_same_v<T, std::string>) {
          throw exceptions::error(50, "ini_accessor cannot write ANSI strings to ini");
        } else if constexpr (std::is_same_v<T, std::wstring>) {
          return without_line_breaks(held);
        } else if constexpr (std::is_same_v<T, std::vector<std::wstring>>) {
          return without_line_breaks(settings::JoinStringList(held));
        } else {
          return std::wstring(blob_prefix) + base64_encode(held.data(), held.data() + held.size());
        }
      },
      value.Get());
}

StoredValue value_of_text(const std::wstring& text) {
  if (text.compare(0, blob_prefix.size(), blob_prefix) == 0) {
    return StoredValue(settings_lite::Value(
        base64_decode(text.data() + blob_prefix.size(), text.size() - blob_prefix.size())));
  }
  // g++ 12 (optimising) takes the destruction of the moved-from temporary for a delete
  // of an object not on the heap, through the variant's vector alternatives: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
  return StoredValue(settings_lite::Value(text));
#pragma GCC diagnostic pop
}

// A section name the file can hold: a CR or LF would end its header line.
void check_section_name(const std::wstring& dotted) {
  if (dotted.find_first_of(L"\r\n") != std::wstring::npos)
    throw exceptions::error(static_cast<int>(ERROR_INVALID_PARAMETER),
                            L"ini_accessor cannot store section name '{}' with a line break", dotted);
}

// What the INI reader trims from the ends of lines and names.
bool is_reader_blank(wchar_t c) { return ini::trim(std::wstring_view(&c, 1)).empty(); }

// A section name that reads back as written. The reader trims the header line and
// the text between its brackets, so a component with blanks at its ends would
// come back as another section; brackets are refused too, since a reader that
// ends the name at the first ']' would take another one. Empty components and
// the empty name read back as they are.
void check_written_section_name(const std::wstring& dotted) {
  check_section_name(dotted);
  bool refused = dotted.find_first_of(L"[]") != std::wstring::npos;
  for (std::size_t start = 0; !refused;) {
    const std::size_t end = std::min(dotted.find(L'.', start), dotted.size());
    if (end > start && (is_reader_blank(dotted[start]) || is_reader_blank(dotted[end - 1]))) refused = true;
    if (end == dotted.size()) break;
    start = end + 1;
  }
  if (refused)
    throw exceptions::error(static_cast<int>(ERROR_INVALID_PARAMETER),
                            L"ini_accessor cannot store section name '{}': it would not read back as written", dotted);
}

// A value name that reads back as written: an "=" would split it, the reader
// trims a line's ends and the name's end, and a line that starts with ";" or
// "#" is a comment, one that starts with "[" a header.
void check_key(const std::wstring& key) {
  const bool refused = key.find(L'=') != std::wstring::npos ||
                       (!key.empty() && (is_reader_blank(key.front()) || is_reader_blank(key.back()) ||
                                         key.front() == L';' || key.front() == L'#' || key.front() == L'['));
  if (refused)
    throw exceptions::error(static_cast<int>(ERROR_INVALID_PARAMETER),
                            L"ini_accessor cannot store key '{}': it would not read back as written", key);
}

// Takes the byte-range lock of the file, retrying while another handle holds a
// conflicting one, until the lock time-out.
void lock_file(HANDLE file, bool exclusive, files::file_lock_record& record) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(lock_timeout_ms.load());
  std::chrono::milliseconds delay(1);
  record.file = file;
  const DWORD flags = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY;
  for (;;) {
    record.overlapped = OVERLAPPED{};
    if (LockFileEx(file, flags, 0, record.length_low, record.length_high, &record.overlapped)) return;
    const DWORD error = GetLastError();
    if (error != ERROR_LOCK_VIOLATION || clock::now() >= deadline)
      throw exceptions::error(static_cast<int>(error),
                              exclusive ? "couldn't obtain exclusive file lock" : "couldn't obtain shared file lock");
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, std::chrono::milliseconds(4));
  }
}

}  // namespace

// The model lock held exclusively, taken on demand, released at the end of the scope.
class IniAccessor::model_guard {
 public:
  explicit model_guard(SRWLOCK& lock) noexcept : lock_(lock) {}
  ~model_guard() {
    if (held_) ReleaseSRWLockExclusive(&lock_);
  }
  model_guard(const model_guard&) = delete;
  model_guard& operator=(const model_guard&) = delete;
  void acquire() noexcept {
    if (held_) return;
    AcquireSRWLockExclusive(&lock_);
    held_ = true;
  }

 private:
  SRWLOCK& lock_;
  bool held_ = false;
};

namespace {

// The section at a "."-separated path (runs of separators count as one, as in
// find_section), with the parent that holds it.
std::pair<ini::section*, std::map<std::wstring, ini::section, ini::name_less>::iterator> locate(ini::section& root,
                                                                                                 std::wstring_view path) {
  ini::section* parent = &root;
  std::size_t at = 0;
  if (path.empty()) return {nullptr, {}};
  for (;;) {
    const std::size_t end = path.find(L'.', at);
    const std::wstring_view name = path.substr(at, end == std::wstring_view::npos ? std::wstring_view::npos : end - at);
    const auto found = parent->sections.find(name);
    if (found == parent->sections.end()) return {nullptr, {}};
    if (end == std::wstring_view::npos) return {parent, found};
    at = path.find_first_not_of(L'.', end);
    if (at == std::wstring_view::npos) return {nullptr, {}};
    parent = &found->second;
  }
}

// Removal records of a section that is deleted: nested sections first (deepest
// first), then the section's own values.
void collect_removed(const ini::section& section, const std::wstring& path, Change::Records& records) {
  for (const auto& [name, child] : section.sections) collect_removed(child, path + L"/" + name, records);
  for (const auto& [name, text] : section.values)
    records.push_back({ChangeType::Removed, path, name, StoredValue()});
}

}  // namespace

std::wstring detail::dotted_section(std::wstring_view section) {
  std::wstring out(section);
  std::replace(out.begin(), out.end(), L'/', L'.');
  return out;
}

std::wstring detail::slashed_section(std::wstring_view section) {
  std::wstring out(section);
  std::replace(out.begin(), out.end(), L'.', L'/');
  return out;
}

IniAccessor::IniAccessor(std::wstring_view path, int access_flags)
    : AccessorBase(access_flags), path_(path) {
  constexpr std::wstring_view servers = L"servers.def";
  servers_file_ = path_.size() >= servers.size() && path_.compare(path_.size() - servers.size(), servers.size(), servers) == 0;
  log::WriteFormatted(servers_file_ ? log::level::info : log::level::debug, where(__LINE__),
                      "ini accessor for file {} created", path_);
}

std::uint32_t IniAccessor::set_lock_timeout_ms(std::uint32_t timeout) { return lock_timeout_ms.exchange(timeout); }

void IniAccessor::queue_records(Records& records) {
  if (records.empty()) return;
  const std::lock_guard guard(queue_mutex_);
  for (Change::Record& record : records) queue_.push_back(std::move(record));
  records.clear();
}

void IniAccessor::deliver_queued() {
  const std::thread::id self = std::this_thread::get_id();
  bool outermost = false;
  {
    const std::lock_guard guard(queue_mutex_);
    if (queue_.empty()) return;
    // Another thread delivers: it takes these records too, after the earlier ones.
    if (deliverer_ != std::thread::id() && deliverer_ != self) return;
    outermost = deliverer_ != self;
    deliverer_ = self;
  }
  // The outermost delivery of this thread gives up the role when the queue is
  // empty, or when a callback throws what the base does not catch.
  struct role {
    IniAccessor& accessor;
    bool outermost;
    ~role() {
      if (!outermost) return;
      const std::lock_guard guard(accessor.queue_mutex_);
      accessor.deliverer_ = std::thread::id();
    }
  } holder{*this, outermost};
  for (;;) {
    Change::Record record;
    {
      const std::lock_guard guard(queue_mutex_);
      if (queue_.empty()) {
        // Given up under the same lock that queues: a record queued later finds
        // no deliverer and is delivered by its own thread.
        if (outermost) deliverer_ = std::thread::id();
        holder.outermost = false;
        return;
      }
      record = std::move(queue_.front());
      queue_.pop_front();
    }
    NotifyChange(record);
  }
}

void IniAccessor::diff_records(const ini::section& before, const ini::section& after, Records& records) {
  std::vector<std::wstring_view> stack;
  std::vector<ini::value_change> changed, removed, added;
  ini::diff_sections(before, after, stack, &changed, &removed);
  stack.clear();
  ini::diff_sections(after, before, stack, nullptr, &added);
  for (const auto& c : added)
    records.push_back({ChangeType::Added, detail::slashed_section(c.path), c.name, StoredValue(c.second)});
  for (const auto& c : changed)
    records.push_back({ChangeType::Modified, detail::slashed_section(c.path), c.name, StoredValue(c.second)});
  for (const auto& c : removed)
    records.push_back({ChangeType::Removed, detail::slashed_section(c.path), c.name, StoredValue()});
}

template <typename ChangeFn>
std::size_t IniAccessor::file_operation(op_kind kind, bool absent_is_error, ChangeFn&& change) {
  struct end_of_first_use {
    std::atomic<bool>& flag;
    ~end_of_first_use() { flag.store(false); }
  } first_use_ends{first_use_};
  std::size_t outside = 0;
  if (first_use_.load() && servers_file_)
    log::WriteFormatted(log::level::info, where(__LINE__), "first use of ini file {}", path_);
  try {
    const bool write = kind == op_kind::write;
    const file_handle_holder file =
        files::open_file_with_retry(path_, write ? (FILE_READ_DATA | FILE_WRITE_DATA) : GENERIC_READ,
                                    write ? OPEN_ALWAYS : OPEN_EXISTING, std::chrono::milliseconds(5000));
    files::file_lock_record range;
    lock_file(file.get(), write, range);
    const files::file_lock range_guard(range, true);
    model_guard model(model_lock_);
    if (kind != op_kind::read) model.acquire();
    // Records exist only where the model lock was taken; they are queued before
    // it is released (also when the change or the save fails).
    struct queue_on_exit {
      IniAccessor& accessor;
      Records records;
      ~queue_on_exit() { accessor.queue_records(records); }
    } queued{*this, {}};
    std::optional<std::vector<std::uint8_t>> content;
    refresh(file.get(), kind, model, queued.records, content);
    outside = queued.records.size();
    if (write) {
      Records own;
      if (change(static_cast<ini::section&>(model_), own)) save(file.get(), *content);
      for (Change::Record& record : own) queued.records.push_back(std::move(record));
    }
  } catch (const exceptions::error& e) {
    if (!read_failure_logged_.exchange(true) || servers_file_) {
      log::LogExceptionText(log::GetLogger(), log::level::warning, where(__LINE__), e,
                            log::FormatMessage("failed to read ini file {}", path_));
    }
    if (e.code() != static_cast<int>(ERROR_FILE_NOT_FOUND) && e.code() != static_cast<int>(ERROR_PATH_NOT_FOUND))
      throw;
    on_absent();
    if (absent_is_error) throw;
    return 0;
  }
  read_failure_logged_.store(false);
  return outside;
}

void IniAccessor::refresh(HANDLE file, op_kind kind, model_guard& model, Records& records,
                          std::optional<std::vector<std::uint8_t>>& content) {
  const bool write = kind == op_kind::write;
  FILETIME time{};
  bool reload = false;
  bool time_known = true;
  if (!GetFileTime(file, nullptr, nullptr, &time)) {
    log::WriteFormatted(log::level::error, where(__LINE__), "failed to read file time of ini file {}, code: {}", path_,
                        GetLastError());
    time_known = false;
    // A change must start from what the file holds: it is read whatever its time.
    reload = write;
  } else if (as_number(time) != known_write_time_.load()) {
    // A later time is a change; so is an earlier one (the file was replaced by
    // an older copy).
    reload = true;
  } else {
    reload = write || kind == op_kind::forced_read || parsed_write_time_.load() != known_write_time_.load();
  }
  if (!reload) return;
  const bool same_time = time_known && as_number(time) == known_write_time_.load();

  content = files::get_file_content(file);
  const std::uint64_t hash = hash_of(*content);
  if (hash != content_hash_.load()) {
    model.acquire();
    if (hash != content_hash_.load()) {
      const bool diff = !first_use_.load() && records_wanted();
      ini::ini_file before;
      if (diff) before = std::move(model_);
      model_.parse(content->data(), content->size());
      content_hash_.store(hash);
      if (servers_file_)
        log::WriteFormatted(log::level::info, where(__LINE__), "ini file {} reloaded with {} sections", path_,
                            model_.sections.size());
      if (diff) diff_records(before, model_, records);
    }
  }
  if (!time_known) return;
  if (same_time) parsed_write_time_.store(known_write_time_.load());
  else known_write_time_.store(as_number(time));
}

void IniAccessor::save(HANDLE file, const std::vector<std::uint8_t>& previous) {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN))
    log::WriteFormatted(log::level::error, where(__LINE__), "failed to shift handle to ini file {}, code: {}", path_,
                        GetLastError());
  std::vector<std::uint8_t> bytes;
  DWORD error = 0;
  if (!model_.serialize(bytes)) error = GetLastError();
  else error = detail::write_over(file, bytes, previous);
  if (error != 0) {
    // The file still holds `previous`: so does the model again.
    model_.parse(previous.data(), previous.size());
    if (!write_failure_logged_.exchange(true))
      log::WriteFormatted(log::level::error, where(__LINE__), "failed to write ini file {}", path_);
    throw exceptions::error(static_cast<int>(error), L"failed to write ini file '{}'", path_);
  }
  log::WriteFormatted(log::level::debug, where(__LINE__), "ini file {} written", path_);
  write_failure_logged_.store(false);
  // The model becomes what the file now holds (blanks at the ends of names and
  // values are not kept by the file), and its hash the hash of those bytes, so
  // that a later content equal to the earlier one is still seen as a change.
  model_.parse(bytes.data(), bytes.size());
  content_hash_.store(hash_of(bytes));
  FILETIME time{};
  if (GetFileTime(file, nullptr, nullptr, &time)) known_write_time_.store(as_number(time));
  else
    log::WriteFormatted(log::level::error, where(__LINE__), "failed to read file time of ini file {}, code: {}", path_,
                        GetLastError());
}

DWORD detail::write_over(HANDLE file, const std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& previous) {
  auto write_at = [file](std::size_t offset, const std::uint8_t* data, std::size_t size) -> DWORD {
    if (size == 0) return 0;
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) return GetLastError();
    DWORD written = 0;
    if (!WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr)) return GetLastError();
    return written == size ? 0 : ERROR_DISK_FULL;
  };
  auto cut_at = [file](std::size_t size) -> DWORD {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) return GetLastError();
    return 0;
  };
  auto restore = [&] {
    write_at(0, previous.data(), previous.size());
    cut_at(previous.size());
  };
  if (bytes.size() > 0xFFFFFFFFu) return error_file_too_large;
  const std::size_t old_size = previous.size();
  // What goes beyond the old end is written first: when the disk is full, that
  // write fails before a byte of the old content has been replaced.
  if (bytes.size() > old_size) {
    if (const DWORD error = write_at(old_size, bytes.data() + old_size, bytes.size() - old_size)) {
      cut_at(old_size);
      return error;
    }
  }
  if (const DWORD error = write_at(0, bytes.data(), std::min(old_size, bytes.size()))) {
    restore();
    return error;
  }
  if (bytes.size() < old_size) {
    if (const DWORD error = cut_at(bytes.size())) {
      restore();
      return error;
    }
  }
  return 0;
}

void IniAccessor::on_absent() {
  Records removed;
  {
    const threading::srw_exclusive_lock lock(model_lock_);
    content_hash_.store(0);
    known_write_time_.store(0);
    parsed_write_time_.store(0);
    ini::ini_file before = std::move(model_);
    model_.clear();
    if (!first_use_.load() && records_wanted()) diff_records(before, model_, removed);
    queue_records(removed);
  }
}

std::optional<StoredValue> IniAccessor::Read(std::wstring_view section, std::wstring_view key) {
  if ((AccessFlags() & kRead) == 0)
    throw exceptions::error(static_cast<int>(ERROR_ACCESS_DENIED), L"Attempt to read to ini file '{}' without read access",
                            path_);
  std::optional<StoredValue> result;
  try {
    if (first_use_.load() || !registration_.is_set()) {
      try {
        file_operation(op_kind::read, false, [](ini::section&, Records&) { return false; });
      } catch (...) {
        deliver_queued();
        throw;
      }
      deliver_queued();
    }
    const threading::srw_shared_lock lock(model_lock_);
    if (const ini::section* found = model_.find_section(section, L"/.")) {
      const auto value = found->values.find(key);
      if (value != found->values.end()) result = value_of_text(value->second);
    }
  } catch (...) {
    startFileWatcherIfNeeded();
    throw;
  }
  startFileWatcherIfNeeded();
  return result;
}

std::vector<std::wstring> IniAccessor::Enumerate(std::wstring_view section) {
  if ((AccessFlags() & kRead) == 0)
    throw exceptions::error(static_cast<int>(ERROR_ACCESS_DENIED), L"Attempt to read to ini file '{}' without read access",
                            path_);
  std::vector<std::wstring> names;
  try {
    if (first_use_.load() || !registration_.is_set()) {
      try {
        file_operation(op_kind::read, false, [](ini::section&, Records&) { return false; });
      } catch (...) {
        deliver_queued();
        throw;
      }
      deliver_queued();
    }
    const threading::srw_shared_lock lock(model_lock_);
    if (const ini::section* found = model_.find_section(detail::dotted_section(section), L"."))
      names = found->get_value_names();
  } catch (...) {
    startFileWatcherIfNeeded();
    throw;
  }
  startFileWatcherIfNeeded();
  return names;
}

void IniAccessor::check_write_access() const {
  if ((AccessFlags() & kWrite) == 0)
    throw exceptions::error(static_cast<int>(ERROR_ACCESS_DENIED),
                            L"Attempt to write to ini file '{}' without write access", path_);
}

void IniAccessor::Write(std::wstring_view section, std::wstring_view key, const StoredValue& value) {
  check_write_access();
  const std::wstring dotted = detail::dotted_section(section);
  check_written_section_name(dotted);
  const std::wstring clean_key = without_line_breaks(key);
  check_key(clean_key);
  const bool wanted = WriteNotificationsEnabled() && records_wanted();
  startFileWatcherIfNeeded();

  try {
    file_operation(op_kind::write, true, [&](ini::section& root, Records& own) {
      std::wstring text = value_text(value.value);
      ini::section& target = root.get_section(dotted);
      const auto found = target.values.find(clean_key);
      // The previous value: the old text, or empty for a new key.
      settings_lite::Value previous;
      if (found == target.values.end()) {
        target.values.emplace(clean_key, std::move(text));
      } else if (found->second == text) {
        return false;  // nothing changes, nothing is reported
      } else {
        previous = settings_lite::Value(found->second);
        found->second = std::move(text);
      }
      if (wanted && !(previous == value.value)) {
        own.push_back({previous.IsEmpty() ? ChangeType::Added : ChangeType::Modified,
                       detail::slashed_section(section), std::wstring(key), value});
      }
      return true;
    });
  } catch (...) {
    deliver_queued();
    throw;
  }
  deliver_queued();
}

void IniAccessor::DeleteSection(std::wstring_view section) {
  check_write_access();
  const std::wstring dotted = detail::dotted_section(section);
  check_section_name(dotted);
  const bool wanted = WriteNotificationsEnabled() && records_wanted();
  startFileWatcherIfNeeded();

  try {
    file_operation(op_kind::write, false, [&](ini::section& root, Records& own) {
      const auto [parent, found] = locate(root, dotted);
      if (parent == nullptr) return false;
      if (wanted) collect_removed(found->second, detail::slashed_section(section), own);
      parent->sections.erase(found);
      return true;
    });
  } catch (...) {
    deliver_queued();
    throw;
  }
  deliver_queued();
}

void IniAccessor::DeleteValue(std::wstring_view section, std::wstring_view key) {
  check_write_access();
  startFileWatcherIfNeeded();
  const std::wstring dotted = detail::dotted_section(section);
  const std::wstring clean_key = without_line_breaks(key);

  // The record goes whether or not a value was erased, behind the records of
  // the refresh (or of the file found absent).
  auto removed = [&] {
    return Records{{ChangeType::Removed, detail::slashed_section(section), std::wstring(key), StoredValue()}};
  };
  bool ran = false;
  try {
    file_operation(op_kind::write, false, [&](ini::section& root, Records& own) {
      ran = true;
      ini::section* found = root.find_section(dotted, L".");
      const bool erased = found != nullptr && found->values.erase(clean_key) > 0;
      if (WriteNotificationsEnabled() && records_wanted()) own = removed();
      return erased;
    });
    if (!ran && WriteNotificationsEnabled() && records_wanted()) {
      const threading::srw_exclusive_lock lock(model_lock_);
      Records own = removed();
      queue_records(own);
    }
  } catch (...) {
    deliver_queued();
    throw;
  }
  deliver_queued();
}

std::size_t IniAccessor::checkForChanges() {
  if (servers_file_) log::WriteFormatted(log::level::info, where(__LINE__), "ini file {} modified", path_);
  std::size_t found = 0;
  try {
    found = file_operation(op_kind::forced_read, false, [](ini::section&, Records&) { return false; });
  } catch (...) {
    deliver_queued();
    throw;
  }
  deliver_queued();
  return found;
}

}  // namespace kvn::settings_accessor
