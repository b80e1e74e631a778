// The value snapshot of a watched registry tree and its comparison with the
// registry on every change signal.
#include "framework/system/registry_value_change_detection.h"

#include <xxhash.h>

#include <algorithm>

#include "framework/core/file_functions.h"
#include "framework/log/log.h"
#include "platform/base/utf16.h"

namespace kvn::registry {
namespace {

constexpr int walk_attempts = 5;

log::Location where(int line) { return log::make_location("registry", "25F6FB51", line); }

bool is_text_type(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ || type == REG_LINK; }

// UTF-16 units of `text` one after the other, without building a copy.
class utf16_reader {
 public:
  explicit utf16_reader(std::wstring_view text) : text_(text) {}
  // The next unit, or -1 at the end.
  int next() {
    if (pending_ < count_) return units_[pending_++];
    if (position_ == text_.size()) return -1;
    count_ = platform::utf16_units_of(text_[position_++], units_);
    pending_ = 1;
    return units_[0];
  }

 private:
  std::wstring_view text_;
  std::size_t position_ = 0;
  char16_t units_[2] = {};
  std::size_t count_ = 0;
  std::size_t pending_ = 0;
};

// Gives the first entry whose name is not less than `name`: the match if there is one, otherwise
// the place where an insertion keeps the vector sorted. Callers must compare the name before
// treating the result as a hit.
auto by_name(std::vector<cached_value>& values, std::wstring_view name) {
  return std::lower_bound(values.begin(), values.end(), name,
                          [](const cached_value& v, std::wstring_view n) { return ordinal_less(v.name.view(), n); });
}

auto by_path(std::vector<key_data>& cache, std::wstring_view path) {
  return std::lower_bound(cache.begin(), cache.end(), path,
                          [](const key_data& k, std::wstring_view p) { return ordinal_less(k.path, p); });
}

}  // namespace

// Example: U+FF5E and U+1F600 differ in their first element. The second becomes the units D83D
// DE00, and D83D is below FF5E, so U+1F600 orders first although its code point is larger.
bool ordinal_less(std::wstring_view a, std::wstring_view b) {
  // Code points below U+10000 order as their single units; only a difference
  // involving a surrogate pair needs the unit by unit walk.
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < common && a[i] == b[i]) ++i;
  if (i == common) return a.size() < b.size();
  if (a[i] < 0x10000 && b[i] < 0x10000) return a[i] < b[i];
  // The equal front parts give equal units, so the walk can begin at the first difference.
  utf16_reader left(a.substr(i));
  utf16_reader right(b.substr(i));
  for (;;) {
    const int l = left.next();
    const int r = right.next();
    if (l != r) return l < r;  // -1 (the end) orders first
    // Both sides ended together, so neither is less; the binary searches need this strict
    // ordering.
    if (l < 0) return false;
  }
}

// The type decides how the bytes are read but is not hashed itself. Empty or null data hashes as
// empty input whatever the type.
std::uint64_t hash_value_data(const raw_value_view& view) {
  if (view.size == 0 || view.data == nullptr) return XXH64(nullptr, 0, 0);
  if (!is_text_type(view.type)) return XXH64(view.data, static_cast<std::size_t>(view.size), 0);
  const std::size_t units = static_cast<std::size_t>(view.size) / sizeof(WCHAR);
  std::wstring text(units, L'\0');
  // Copied bytewise because `data` is a byte pointer with no promise of WCHAR alignment.
  std::copy_n(view.data, units * sizeof(WCHAR), reinterpret_cast<std::uint8_t*>(text.data()));
  const std::string stored = platform::to_utf16le_bytes(text);
  return XXH64(stored.data(), stored.size(), 0);
}

void walk_all_values_custom(HKEY key,
                            const std::function<bool(std::wstring_view, const raw_value_view&)>& function) {
  for (int attempt = 1;; ++attempt) {
    const std::vector<value_name_entry> names = enum_value_names(key_vessel(key));
    if (names.empty()) return;
    multiple_values values;
    // The callback runs outside this try and after the query has succeeded. A restart therefore
    // never hands out a value twice, and a key_not_exists thrown by the callback is not taken for
    // a vanished value.
    try {
      values = query_multiple_values(key_handle(key, false), make_value_entries(names));
    } catch (const exceptions::key_not_exists&) {
      if (attempt >= walk_attempts) throw;
      continue;  // a value was deleted between listing and fetching
    }
    for (const value_entW& entry : values.entries) {
      const raw_value_view view{entry.ve_type, reinterpret_cast<const std::uint8_t*>(entry.ve_valueptr),
                                entry.ve_valuelen};
      if (!function(std::wstring_view(entry.ve_valuename), view)) return;
    }
    return;
  }
}

registry_value_change_detection::registry_value_change_detection(change_callback callback,
                                                                 std::shared_ptr<log::ILogger> logger)
    : callback_(std::move(callback)), logger_(std::move(logger)) {}

// Swallowing the exception lets the walk or comparison that is under way finish, so one failing
// report does not leave the snapshot half updated. Callbacks must throw types derived from
// std::exception, since anything else would hit noexcept and terminate.
void registry_value_change_detection::notify(change_type type, std::wstring_view path, std::wstring_view name,
                                             const raw_value_view& view) noexcept {
  try {
    callback_(type, path, name, view);
  } catch (const std::exception& e) {
    log::LogExceptionText(logger_, log::level::error, where(__LINE__), e,
                          "Exception caught while distributing registry change notification");
  }
}

// The pointer refers to an element of `cache_` and is valid until a key is inserted or erased, so
// it must not be kept across load_key.
key_data* registry_value_change_detection::find_cached_key(std::wstring_view path) {
  const auto found = by_path(cache_, path);
  return found != cache_.end() && found->path == path ? &*found : nullptr;
}

// Expects `path` not to be cached yet: the insertion makes no check for an existing entry. Values
// are entered and reported before the subkeys, so a parent's reports come ahead of its children's.
void registry_value_change_detection::load_key(const std::wstring& path, HKEY key, bool report) {
  const auto place = cache_.insert(by_path(cache_, path), key_data{path, {}});
  // Kept as an index for the walk over this key's values; the recursion below inserts more keys
  // and can move the whole vector.
  const std::size_t index = static_cast<std::size_t>(place - cache_.begin());
  walk_all_values_custom(key, [&](std::wstring_view name, const raw_value_view& view) {
    std::vector<cached_value>& values = cache_[index].values;
    values.insert(by_name(values, name), cached_value{arena_wstring<32>(name), hash_value_data(view)});
    if (report) notify(change_type::added, path, name, view);
    return true;
  });
  for (const std::wstring& name : enum_subkeys(key_vessel(key))) {
    const watch_key child{key_path(key, name)};
    load_key(files::join_path(path, name), child.get(), report);
  }
}

// The walk updates the snapshot and collects the names that exist; a second pass then finds the
// removals. `cached` must stay in place throughout, which holds because nothing here inserts into
// `cache_`.
void registry_value_change_detection::compare_key(key_data& cached, HKEY key) {
  std::vector<std::wstring> seen;
  const std::wstring& path = cached.path;
  walk_all_values_custom(key, [&](std::wstring_view name, const raw_value_view& view) {
    const std::uint64_t hash = hash_value_data(view);
    const auto found = by_name(cached.values, name);
    if (found != cached.values.end() && found->name.view() == name) {
      if (found->hash != hash) {
        found->hash = hash;
        notify(change_type::modified, path, name, view);
      }
    } else {
      // `found` is already the sorted place for the new name.
      cached.values.insert(found, cached_value{arena_wstring<32>(name), hash});
      notify(change_type::added, path, name, view);
    }
    // Names arrive in enumeration order, so they are inserted sorted here for the merge below.
    seen.insert(std::lower_bound(seen.begin(), seen.end(), name,
                                 [](const std::wstring& s, std::wstring_view n) { return ordinal_less(s, n); }),
                std::wstring(name));
    return true;
  });
  // Each seen name is cached by now, so equal counts mean that nothing was removed. Example: with
  // a, b, c cached and b, d in the key, the walk leaves a, b, c, d against two seen names, and the
  // merge reports a and c.
  if (seen.size() == cached.values.size()) return;
  auto next_seen = seen.begin();
  std::vector<cached_value> kept;
  kept.reserve(seen.size());
  // Both lists are sorted alike, so `next_seen` only moves forward and one pass is enough.
  for (cached_value& value : cached.values) {
    while (next_seen != seen.end() && ordinal_less(*next_seen, value.name.view())) ++next_seen;
    if (next_seen != seen.end() && *next_seen == value.name.view()) {
      kept.push_back(std::move(value));
    } else {
      notify(change_type::removed, path, value.name.view(), {});
    }
  }
  cached.values = std::move(kept);
}

void registry_value_change_detection::on_watch_started(const watch_key& key, bool reload) {
  if (!reload) {
    // The empty path stands for the watched key itself; the paths below it are built from there.
    load_key(L"", key.get(), false);
    return;
  }
  // A rebuild follows a failure, during which any change may have gone
  // unseen: report the whole tree as added, then what the old snapshot held and
  // the tree no longer has as removed, and keep the new snapshot only.
  std::vector<key_data> old;
  // Leaves `cache_` empty for load_key, which does not look for existing entries, and keeps the
  // old snapshot for the comparison.
  old.swap(cache_);
  try {
    load_key(L"", key.get(), true);
  } catch (...) {
    // Drops the partly built snapshot and restores the old one, so that a later reload can still
    // tell which values have gone.
    cache_.swap(old);
    throw;
  }
  for (const key_data& old_key : old) {
    const key_data* now = find_cached_key(old_key.path);
    for (const cached_value& value : old_key.values) {
      if (now != nullptr) {
        // The same search as by_name, which takes a non-const vector and so can't be given
        // `now->values`.
        const auto found = std::lower_bound(
            now->values.begin(), now->values.end(), value.name.view(),
            [](const cached_value& v, std::wstring_view n) { return ordinal_less(v.name.view(), n); });
        // The name alone decides: a value whose data changed has already been reported as added
        // with its new data.
        if (found != now->values.end() && found->name.view() == value.name.view()) continue;
      }
      notify(change_type::removed, old_key.path, value.name.view(), {});
    }
  }
}

// A cached key has just its own values compared, not its subkeys. An uncached key may be gone
// again by the time the signal is handled, hence the existence check before loading.
void registry_value_change_detection::on_value_changed(const std::wstring& path, const watch_key& key) {
  if (key_data* cached = find_cached_key(path); cached != nullptr) {
    compare_key(*cached, key.get());
  } else if (key_exists(key_vessel(key.get()))) {
    load_key(path, key.get(), true);
  }
}

// The key may be cached already, because loading a parent takes in its whole subtree. Comparing
// then avoids reporting the same values as added twice.
void registry_value_change_detection::on_key_added(const std::wstring& path, const watch_key& key) {
  if (key_data* cached = find_cached_key(path); cached != nullptr) {
    compare_key(*cached, key.get());
  } else {
    load_key(path, key.get(), true);
  }
}

void registry_value_change_detection::on_key_deleted(const std::wstring& path) {
  // The separator keeps siblings out: deleting `a\b` must not take `a\bc` with it.
  const std::wstring prefix = path + L"\\";
  // The subtree need not be one contiguous range: `a\b!c` sorts between `a\b` and `a\b\x`, as `!`
  // is below the backslash. The stable form keeps the remaining keys sorted for the binary
  // searches.
  const auto selected = std::stable_partition(cache_.begin(), cache_.end(), [&](const key_data& k) {
    return !(k.path == path || k.path.starts_with(prefix));
  });
  if (selected == cache_.end()) {
    log::WriteFormatted(logger_, log::level::warning, where(__LINE__),
                        "none of the cached keys matched for deletion of {}", path);
    return;
  }
  // Reported before the erase because the paths and names passed on are views into these entries.
  for (auto k = selected; k != cache_.end(); ++k)
    for (const cached_value& value : k->values) notify(change_type::removed, k->path, value.name.view(), {});
  cache_.erase(selected, cache_.end());
}

}  // namespace kvn::registry
