// The property cache: the effective value of every property path the typed
// reads resolved, with the origin of that value (1 the default store's constant
// section, 2 the path's own store, 3 the default store's plain section, 4 a value
// marked as default, 5 nothing found). One entry per path text, compared without
// regard to case; an entry without a value remembers that nothing was found.
//
// The entries live in the store paths' cache map (`PropertyPathMap`), so that
// removing a store drops its cached entries: the map's attribute byte holds the
// origin, with kNoValue set for an entry without a value (the attribute of a
// cached value is never read).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "framework/settings_accessor/property_path.h"
#include "framework/settings_accessor/store_paths_owner.h"
#include "framework/settings_accessor/stored_value.h"
#include "platform/sync/sync_srwlock.h"

namespace kvn::settings {

struct CachedProperty {
  std::optional<kvn::settings_accessor::StoredValue> value;
  std::int32_t origin = 5;
};

class PropertyCache {
 public:
  // A snapshot of the change generations that concern one path; a fill is
  // allowed only when no change of the path was resolved since it was taken.
  struct Generation {
    std::uint64_t path = 0;
    std::uint64_t sections = 0;
  };

  // Empty, 8 buckets, maximum load factor 1.0.
  PropertyCache();
  PropertyCache(const PropertyCache&) = delete;
  PropertyCache& operator=(const PropertyCache&) = delete;

  SRWLOCK& Lock() noexcept { return map_.Lock(); }
  // The map the store paths erase from when a store is removed.
  PropertyPathMap& Map() noexcept { return map_; }

  // The caller holds Lock() shared. 3 when the path text is absent, else 0 with
  // a copy of the entry. property_error 4317 "Path is not valid" for a path
  // that is not valid.
  std::int32_t Lookup(const PropertyPath& path, CachedProperty& entry) const;
  // Takes Lock() exclusively itself; inserts or replaces the entry.
  void InsertOrAssign(const PropertyPath& path, const std::optional<kvn::settings_accessor::StoredValue>& value,
                      std::int32_t origin);
  // The same, but only while `since` is still the path's generation (no change
  // of the path was resolved since it was taken); false when it was not filled.
  bool InsertIfUnchanged(const PropertyPath& path, const std::optional<kvn::settings_accessor::StoredValue>& value,
                         std::int32_t origin, const Generation& since);
  // The caller holds Lock() exclusively. A path with a key removes its entry; a
  // path without a key removes every entry whose text begins with the path's
  // text, compared without regard to case.
  void Erase(const PropertyPath& path);
  // The caller holds Lock() exclusively.
  void Clear();
  std::size_t Size() const { return map_.Entries().size(); }

  // The generation of `path`, taken before a read consults its sources.
  Generation GetGeneration(const PropertyPath& path) const noexcept;
  // Records that a change of `path` is being resolved (a keyless path counts
  // for every path below it).
  void MarkChanged(const PropertyPath& path) noexcept;

  static constexpr std::uint8_t kNoValue = 0x80;

 private:
  static std::size_t Stripe(const PropertyPath& path) noexcept;
  bool IsCurrent(const PropertyPath& path, const Generation& since) const noexcept;

  mutable PropertyPathMap map_;
  std::array<std::atomic<std::uint64_t>, 64> path_generations_{};
  std::atomic<std::uint64_t> section_generation_{0};
};

}  // namespace kvn::settings
