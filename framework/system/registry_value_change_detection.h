// Value-level change detection over the registry change watcher: a snapshot of
// every value of the watched tree (per key the value names and an XXH64 of each
// value's data) compared with the key on every signal; each added, modified and
// removed value is reported through a callback, on the watch thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/log/ilogger.h"
#include "framework/system/arena_wstring.h"
#include "framework/system/registry_change_watcher.h"

namespace kvn::registry {

enum class change_type : std::uint32_t {
  added = 0,     // the value is new (or its key was loaded with reporting)
  removed = 1,   // the value no longer exists (or its key was deleted)
  modified = 2,  // the value's data changed
};

// A value's data as read (string types in the in-process WCHAR form of the W
// functions); all zero for `removed`.
struct raw_value_view {
  DWORD type = 0;
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
};

// (kind, key path relative to the watched key, value name, data).
using change_callback = std::function<void(change_type, std::wstring_view, std::wstring_view, raw_value_view)>;

// Ordering of paths and value names: UTF-16 code units compared as unsigned
// numbers, then length (the order the same names have on Windows).
bool ordinal_less(std::wstring_view a, std::wstring_view b);

// XXH64 (seed 0) of a value's data over its stored bytes: string types
// (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_LINK) as UTF-16LE, so the hash is
// the one the same value has on Windows.
std::uint64_t hash_value_data(const raw_value_view& view);

struct cached_value {
  arena_wstring<32> name;  // names up to 31 characters stay inside
  std::uint64_t hash = 0;
};

struct key_data {
  std::wstring path;
  // Sorted by name with ordinal_less, one entry per name.
  std::vector<cached_value> values;
};

// Calls `function` with the name and data of every value of `key`, in the
// registry's enumeration order, while it returns true. All values are fetched
// in one multiple-value query; a value deleted between listing and fetching
// starts the walk over (at most five attempts). Registry errors propagate.
void walk_all_values_custom(HKEY key, const std::function<bool(std::wstring_view, const raw_value_view&)>& function);

class registry_value_change_detection : public registry_change_observer_intf {
 public:
  registry_value_change_detection(change_callback callback, std::shared_ptr<log::ILogger> logger);
  ~registry_value_change_detection() override = default;

  // First build: a silent snapshot. Rebuild (reload): every value is reported
  // as `added`, values of the old snapshot that are gone as `removed`, and the
  // new snapshot replaces the old one.
  void on_watch_started(const watch_key& key, bool reload) override;
  void on_value_changed(const std::wstring& path, const watch_key& key) override;
  void on_key_added(const std::wstring& path, const watch_key& key) override;
  // Reports every cached value of the key and of the keys below it as removed
  // and drops them from the snapshot.
  void on_key_deleted(const std::wstring& path) override;

  const std::vector<key_data>& cache() const noexcept { return cache_; }
  // The cached key of exactly `path`, or null.
  key_data* find_cached_key(std::wstring_view path);

 protected:
  // Enters the key at `path` and everything below it into the snapshot, each
  // value reported as `added` when `report`.
  void load_key(const std::wstring& path, HKEY key, bool report);
  // Re-reads the key and reports the differences with its cached entry.
  void compare_key(key_data& cached, HKEY key);
  // Calls the callback; its exceptions are logged and swallowed.
  void notify(change_type type, std::wstring_view path, std::wstring_view name, const raw_value_view& view) noexcept;

  std::vector<key_data> cache_;
  change_callback callback_;
  std::shared_ptr<log::ILogger> logger_;
};

}  // namespace kvn::registry
