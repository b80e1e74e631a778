// The registry accessor's change detection: raw values to settings values,
// batches of change records, and the accessor's own changes in the snapshot.
#include "framework/settings_accessor/registry_accessor_change_detection.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <gsl/narrow>
#include <utility>
#include <variant>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/core/text_conversion.h"
#include "framework/log/log.h"
#include "platform/base/utf16.h"

namespace kvn::settings_accessor {
namespace {

constexpr std::uint64_t settle_time_ms = 250;
constexpr std::uint64_t longest_wait_ms = 2500;

std::wstring replaced(std::wstring_view text, wchar_t from, wchar_t to) {
  std::wstring out(text);
  std::replace(out.begin(), out.end(), from, to);
  return out;
}

// The first `N` data bytes as a little-endian number; missing bytes are zero.
template <typename Number>
Number leading_number(const registry::raw_value_view& raw) {
  // The zeroed buffer is what extends short data: a REG_DWORD holding only the bytes 34 12 reads
  // as 0x00001234, and a null data pointer reads as 0. Bytes past the width of the number are
  // ignored.
  std::uint8_t bytes[sizeof(Number)] = {};
  const std::size_t available = raw.data == nullptr ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(raw.size, sizeof(Number)));
  if (available != 0) std::memcpy(bytes, raw.data, available);
  Number number = 0;
  // Runs from the highest byte down to the lowest, so the result does not depend on the byte order
  // of the machine.
  for (std::size_t i = sizeof(Number); i-- > 0;) number = static_cast<Number>((number << 8) | bytes[i]);
  return number;
}

// The view borrows the raw data and must not outlive it. The division drops an odd trailing byte,
// so 7 bytes give 3 characters.
std::wstring_view wide_units(const registry::raw_value_view& raw) {
  if (raw.data == nullptr) return {};
  return std::wstring_view(reinterpret_cast<const wchar_t*>(raw.data), static_cast<std::size_t>(raw.size) / sizeof(WCHAR));
}

template <typename Number>
void append_number(std::string& out, Number number) {
  // Lowest byte first, as the registry stores numbers: 0x01020304 is appended as 04 03 02 01.
  for (std::size_t i = 0; i < sizeof(Number); ++i) out.push_back(static_cast<char>((number >> (8 * i)) & 0xFF));
}

// The two zero bytes are the terminating NUL that is stored with the text, so even an empty string
// adds two bytes to the hash input.
void append_text(std::string& out, std::wstring_view text) {
  out += platform::to_utf16le_bytes(text);
  out.append(2, '\0');
}

}  // namespace

// gsl::narrow is used only for its check: it throws when the size does not fit a DWORD, before a
// byte of the data is read.
kvn::settings_lite::Value parse_raw(const registry::raw_value_view& raw) {
  (void)gsl::narrow<DWORD>(raw.size);
  using intermediate = std::variant<std::uint32_t, std::uint64_t, std::wstring, std::vector<std::wstring>,
                                    std::vector<std::uint8_t>>;
  intermediate form;
  switch (raw.type) {
    case REG_SZ: {
      // Only NULs at the end are cut, however many there are. One inside the text stays, so
      // "ab\0c\0\0" becomes "ab\0c".
      std::wstring_view text = wide_units(raw);
      while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
      form = std::wstring(text);
      break;
    }
    case REG_BINARY:
      form = raw.data == nullptr ? std::vector<std::uint8_t>()
                                 : std::vector<std::uint8_t>(raw.data, raw.data + static_cast<std::size_t>(raw.size));
      break;
    case REG_DWORD:
      form = leading_number<std::uint32_t>(raw);
      break;
    case REG_MULTI_SZ:
      form = registry::split_multi_string(wide_units(raw));
      break;
    case REG_QWORD:
      form = leading_number<std::uint64_t>(raw);
      break;
    default:
      // The watch still delivers a record for a type not listed here, such as REG_EXPAND_SZ, but
      // the record carries the empty value.
      return {};
  }
  return std::visit([](auto&& v) { return kvn::settings_lite::Value(std::move(v)); }, std::move(form));
}

// The type itself does not enter the hash, only the stored bytes. A bool true, an int32 1 and a
// uint32 1 therefore hash alike, just as they are alike once stored as REG_DWORD.
std::uint64_t registry_value_hash(const kvn::settings_lite::Value& value) {
  using V = kvn::settings_lite::Value;
  std::string bytes;
  switch (value.Index()) {
    case V::kBool:
      append_number<std::uint32_t>(bytes, std::get<bool>(value.Get()) ? 1u : 0u);
      break;
    case V::kInt32:
      // The cast keeps the bit pattern, so -1 is hashed as FF FF FF FF.
      append_number(bytes, static_cast<std::uint32_t>(std::get<std::int32_t>(value.Get())));
      break;
    case V::kUInt32:
      append_number(bytes, std::get<std::uint32_t>(value.Get()));
      break;
    case V::kInt64:
      append_number(bytes, static_cast<std::uint64_t>(std::get<std::int64_t>(value.Get())));
      break;
    case V::kUInt64:
      append_number(bytes, std::get<std::uint64_t>(value.Get()));
      break;
    case V::kString:
      // Narrow text is widened first and so hashes the same as the equal wide string.
      append_text(bytes, to_wide(std::get<std::string>(value.Get())));
      break;
    case V::kWString:
      append_text(bytes, std::get<std::wstring>(value.Get()));
      break;
    case V::kWStringList: {
      const auto& list = std::get<std::vector<std::wstring>>(value.Get());
      // Each item brings its own NUL and one more closes the block: {"a", "b"} gives 61 00 00 00
      // 62 00 00 00 00 00. An empty list adds no bytes.
      for (const std::wstring& item : list) append_text(bytes, item);
      if (!list.empty()) bytes.append(2, '\0');
      break;
    }
    case V::kBlob: {
      const auto& blob = std::get<std::vector<std::uint8_t>>(value.Get());
      bytes.assign(blob.begin(), blob.end());
      break;
    }
    default:
      throw exceptions::error(50, "settings_lite cannot write std::monostate to registry");
  }
  // Seed and byte layout have to agree with the hash the detection computes from registry data.
  // Otherwise the snapshot entry of an own write would not match, and the watch would report that
  // write as a change.
  return XXH64(bytes.data(), bytes.size(), 0);
}

ChangeType to_settings_change(registry::change_type type) {
  switch (type) {
    case registry::change_type::added:
      return ChangeType::Added;
    case registry::change_type::removed:
      return ChangeType::Removed;
    case registry::change_type::modified:
      return ChangeType::Modified;
  }
  throw exceptions::error(50);
}

registry_accessor_value_change_detection::registry_accessor_value_change_detection(const registry::key_path& key,
                                                                                   records_callback callback)
    : registry_value_change_detection(
          [this](registry::change_type type, std::wstring_view path, std::wstring_view name,
                 registry::raw_value_view raw) { on_value_change(type, path, name, raw); },
          log::GetLogger()),
      records_callback_(std::move(callback)) {
  // The watcher is created in the body, not in the initializer list, because its thread calls back
  // into this object as soon as it runs. By then the callback, the lock and the other members
  // exist.
  registry::key_path watched = key;
  watcher_ = std::make_unique<registry::registry_change_watcher>(std::move(watched), this, logger_, settle_time_ms,
                                                                 longest_wait_ms);
  watcher_->start();
}

registry_accessor_value_change_detection::~registry_accessor_value_change_detection() {
  // The thread has to end while this object is still whole: its notifications reach the overrides
  // below and use the lock, the pending records and the callback, which are destroyed after this
  // body.
  watcher_->stop();
  watcher_.reset();
}

// Runs one watcher notification: the base class handling compares and updates the snapshot,
// on_value_change collects a record for each reported change, and the collected records go out as
// one batch.
template <typename Handling>
void registry_accessor_value_change_detection::deliver_batch(Handling&& handling) {
  // Stored before anything else, so that on_watch_thread already answers true inside the records
  // callback.
  watch_thread_id_.store(std::this_thread::get_id());
  Change::Records batch;
  {
    const std::lock_guard lock(lock_);
    handling();
    // A moved-from container has no guaranteed content, hence the explicit clear that follows.
    batch = std::move(pending_);
    pending_.clear();
  }
  // Called after the lock is released, because the callback may lead to a write that enters
  // register_own_changes, which takes the same non-recursive mutex. With delivery disabled the
  // batch is dropped, though the snapshot has been updated. An empty batch is passed on too.
  if (delivery_enabled_.load()) records_callback_(batch);
}

// This override and the three below name the base class explicitly. A plain virtual call would
// enter the override again while the lock is held.
void registry_accessor_value_change_detection::on_watch_started(const registry::watch_key& key, bool reload) {
  deliver_batch([&] { registry_value_change_detection::on_watch_started(key, reload); });
}

void registry_accessor_value_change_detection::on_value_changed(const std::wstring& path,
                                                                const registry::watch_key& key) {
  deliver_batch([&] { registry_value_change_detection::on_value_changed(path, key); });
}

void registry_accessor_value_change_detection::on_key_added(const std::wstring& path, const registry::watch_key& key) {
  deliver_batch([&] { registry_value_change_detection::on_key_added(path, key); });
}

void registry_accessor_value_change_detection::on_key_deleted(const std::wstring& path) {
  deliver_batch([&] { registry_value_change_detection::on_key_deleted(path); });
}

void registry_accessor_value_change_detection::on_value_change(registry::change_type type, std::wstring_view path,
                                                               std::wstring_view name, registry::raw_value_view raw) {
  // Additions and modifications of type REG_NONE produce no record. Removals pass whatever their
  // type, and with REG_NONE their record holds the empty value.
  if (type != registry::change_type::removed && raw.type == REG_NONE) return;
  Change::Record record;
  record.value = StoredValue(parse_raw(raw), 0);
  record.section = replaced(path, L'\\', L'/');
  record.key = std::wstring(name);
  record.type = to_settings_change(type);
  // No lock is taken here, since deliver_batch already holds it while the base class handling
  // runs.
  pending_.push_back(std::move(record));
}

void registry_accessor_value_change_detection::register_own_changes(const Change::Records& records,
                                                                    const std::function<void()>& make) {
  const std::lock_guard lock(lock_);
  // Runs with the lock held, so it must not call anything that takes this lock again.
  make();
  for (const Change::Record& record : records) {
    const std::wstring path = replaced(record.section, L'/', L'\\');
    // The cache is kept sorted by path in ordinal order, so the position found is also where a new
    // entry belongs.
    auto at = std::lower_bound(cache_.begin(), cache_.end(), path, [](const registry::key_data& k, const std::wstring& p) {
      return registry::ordinal_less(k.path, p);
    });
    // The search returns the first entry not less than the path, which may be another one: with
    // "a" and "c" cached, looking for "b" ends at "c".
    const bool cached = at != cache_.end() && at->path == path;
    if (record.type == ChangeType::Removed) {
      if (cached) cache_.erase(at);
      continue;
    }
    // Computed before the cache is touched, so a value that cannot be hashed leaves no new entry
    // without values behind.
    const std::uint64_t hash = registry_value_hash(record.value.value);
    // Insertion can invalidate the old iterator, so the returned one replaces it.
    if (!cached) at = cache_.insert(at, registry::key_data{path, {}});
    auto& values = at->values;
    // The values of an entry are sorted by name in the same ordinal order, and inserting at the
    // found position keeps them so.
    const auto found = std::lower_bound(values.begin(), values.end(), record.key,
                                        [](const registry::cached_value& v, const std::wstring& n) {
                                          return registry::ordinal_less(v.name.view(), n);
                                        });
    if (found != values.end() && found->name.view() == record.key) {
      found->hash = hash;
    } else {
      values.insert(found, registry::cached_value{registry::arena_wstring<32>(record.key), hash});
    }
  }
}

}  // namespace kvn::settings_accessor
