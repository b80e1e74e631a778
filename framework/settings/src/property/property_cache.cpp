/*
 * Stores resolved property values by path text and keeps late fills from bringing back old ones. A
 * reader takes a generation, consults its sources and offers the result to InsertIfUnchanged,
 * which refuses it if MarkChanged ran for the path meanwhile. The insert methods lock the map
 * themselves, while Lookup, Erase and Clear rely on the caller's lock.
 */
#include "framework/settings/src/property/property_cache.h"

#include <cwctype>
#include <string>

#include "framework/core/exceptions.h"
#include "framework/core/nocase.h"
#include "framework/core/srw_guards.h"

namespace kvn::settings {
namespace {

void RequireValid(const PropertyPath& path) {
  if (!path.IsValid()) throw kvn::exceptions::property_error(4317, "Path is not valid");
}

// Packs origin and presence into one attribute byte: the low seven bits hold the origin, so it
// must lie in 0 to 127, and the top bit means no value. Origin 5 without a value becomes 0x85, and
// Lookup masks it back to 5.
kvn::settings_accessor::StoredValue Encode(const std::optional<kvn::settings_accessor::StoredValue>& value,
                                           std::int32_t origin) {
  const auto origin_byte = static_cast<std::uint8_t>(origin & 0x7F);
  if (!value) return kvn::settings_accessor::StoredValue(kvn::settings_lite::Value(), origin_byte | PropertyCache::kNoValue);
  return kvn::settings_accessor::StoredValue(value->value, origin_byte);
}

// UTF-16 units compared without regard to case, as the cache's keys are.
bool StartsWithNoCase(const std::wstring& text, const std::wstring& prefix) {
  if (text.size() < prefix.size()) return false;
  return kvn::strings::nocase::string_view_equal{}(std::wstring_view(text).substr(0, prefix.size()), prefix);
}

}  // namespace

PropertyCache::PropertyCache() {
  map_.Entries().max_load_factor(1.0f);
  map_.Entries().rehash(8);
}

// An entry without a value still returns 0, with value reset; only an absent path returns 3 and
// leaves entry untouched.
std::int32_t PropertyCache::Lookup(const PropertyPath& path, CachedProperty& entry) const {
  RequireValid(path);
  const auto& entries = map_.Entries();
  const auto found = entries.find(path.Text());
  if (found == entries.end()) return 3;
  const std::uint8_t attribute = found->second.attribute;
  entry.origin = attribute & 0x7F;
  if ((attribute & kNoValue) != 0)
    entry.value.reset();
  else
    entry.value.emplace(found->second.value, 0);
  return 0;
}

void PropertyCache::InsertOrAssign(const PropertyPath& path,
                                   const std::optional<kvn::settings_accessor::StoredValue>& value,
                                   std::int32_t origin) {
  RequireValid(path);
  auto encoded = Encode(value, origin);
  const kvn::threading::srw_exclusive_lock hold(map_.Lock());
  map_.Entries().insert_or_assign(path.Text(), std::move(encoded));
}

// A refused fill leaves the map as it was; the caller still has the value it read.
bool PropertyCache::InsertIfUnchanged(const PropertyPath& path,
                                      const std::optional<kvn::settings_accessor::StoredValue>& value,
                                      std::int32_t origin, const Generation& since) {
  RequireValid(path);
  auto encoded = Encode(value, origin);
  const kvn::threading::srw_exclusive_lock hold(map_.Lock());
  // A change resolution marks the path before it looks at the entry and does so
  // under this lock's shared side or before it, so a change resolved since the
  // read began is seen here.
  if (!IsCurrent(path, since)) return false;
  map_.Entries().insert_or_assign(path.Text(), std::move(encoded));
  return true;
}

void PropertyCache::Erase(const PropertyPath& path) {
  if (!path.Key().empty()) {
    RequireValid(path);
    map_.Entries().erase(path.Text());
    return;
  }
  // With nothing cached, a keyless path returns before its validity check.
  if (map_.Entries().empty()) return;
  RequireValid(path);
  const std::wstring& prefix = path.Text();
  auto& entries = map_.Entries();
  for (auto it = entries.begin(); it != entries.end();) {
    if (StartsWithNoCase(it->first, prefix))
      it = entries.erase(it);
    else
      ++it;
  }
}

void PropertyCache::Clear() { map_.Entries().clear(); }

// Hashes without regard to case, as the keys compare, so spellings of one path share a counter.
// Unrelated paths may share one too, which can only refuse a fill needlessly.
std::size_t PropertyCache::Stripe(const PropertyPath& path) noexcept {
  return kvn::strings::nocase::string_view_hasher{}(std::wstring_view(path.Text())) % 64;
}

PropertyCache::Generation PropertyCache::GetGeneration(const PropertyPath& path) const noexcept {
  Generation result;
  result.sections = section_generation_.load(std::memory_order_acquire);
  result.path = path_generations_[Stripe(path)].load(std::memory_order_acquire);
  return result;
}

// A keyless path advances the counter that every snapshot includes, so all fills in progress are
// refused, not just those below it.
void PropertyCache::MarkChanged(const PropertyPath& path) noexcept {
  if (path.Key().empty())
    section_generation_.fetch_add(1, std::memory_order_acq_rel);
  else
    path_generations_[Stripe(path)].fetch_add(1, std::memory_order_acq_rel);
}

// A snapshot with path 4 fails once MarkChanged has moved that counter to 5.
bool PropertyCache::IsCurrent(const PropertyPath& path, const Generation& since) const noexcept {
  return section_generation_.load(std::memory_order_acquire) == since.sections &&
         path_generations_[Stripe(path)].load(std::memory_order_acquire) == since.path;
}

}  // namespace kvn::settings
