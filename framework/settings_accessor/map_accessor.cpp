/*
 * Keeps settings in memory as a two-level hash map, from section to key to stored value, behind
 * one reader/writer lock. Reads and enumeration share the lock, while writes and deletions take it
 * exclusively. A mutation works out under the lock what changed and reports it through the base
 * class only after the lock is released, so a change callback may call back into the accessor
 * without blocking on a lock its own thread holds.
 */
#include "framework/settings_accessor/map_accessor.h"

#include <utility>

#include "framework/core/srw_guards.h"

namespace kvn::settings_accessor {

MapAccessor::MapAccessor() noexcept : AccessorBase(kRead | kWrite) {}

MapAccessor::~MapAccessor() = default;

std::optional<StoredValue> MapAccessor::Read(std::wstring_view section, std::wstring_view key) {
  kvn::threading::srw_shared_lock guard(lock_);
  const auto s = sections_.find(section);
  if (s == sections_.end()) return std::nullopt;
  const auto k = s->second.find(key);
  if (k == s->second.end()) return std::nullopt;
  return k->second;
}

void MapAccessor::Write(std::wstring_view section, std::wstring_view key, const StoredValue& value) {
  // Stays empty when the key is new, which is how the code after the lock tells an insertion from
  // an overwrite.
  kvn::settings_lite::Value previous;
  {
    kvn::threading::srw_exclusive_lock guard(lock_);
    auto s = sections_.find(section);
    if (s == sections_.end()) {
      Keys keys;
      keys.emplace(std::wstring(key), value);
      sections_.emplace(std::wstring(section), std::move(keys));
    } else {
      auto k = s->second.find(key);
      if (k == s->second.end()) {
        s->second.emplace(std::wstring(key), value);
      } else {
        // Only the mapped value is replaced, so the entry keeps the spelling of its first
        // insertion.
        previous = std::move(k->second.value);
        k->second.value = value.value;
        k->second.attribute = value.attribute;
      }
    }
  }
  // The comparison covers the value alone: a write that changes just the attribute is stored but
  // not reported.
  if (!WriteNotificationsEnabled() || !HasChangeCallback() || previous == value.value) return;
  const std::size_t index = previous.Index();
  // An index outside 1 to 127 counts as no earlier value and gives Added; overwriting a value of
  // index 1 gives Modified.
  Change::Record record{index >= 1 && index <= 127 ? ChangeType::Modified : ChangeType::Added,
                        std::wstring(section), std::wstring(key), value};
  NotifyChange(record);
}

void MapAccessor::DeleteSection(std::wstring_view section) {
  Change::Records records;
  {
    kvn::threading::srw_exclusive_lock guard(lock_);
    const auto s = sections_.find(section);
    if (s == sections_.end()) return;
    if (WriteNotificationsEnabled() && HasChangeCallback()) {
      records.reserve(s->second.size());
      // The key names are copied out before the erase destroys them. Records carry the section as
      // the caller spelled it and the keys as stored.
      for (const auto& [key, stored] : s->second)
        records.push_back({ChangeType::Removed, std::wstring(section), key, StoredValue()});
    }
    sections_.erase(s);
  }
  for (const Change::Record& record : records) NotifyChange(record);
}

void MapAccessor::DeleteValue(std::wstring_view section, std::wstring_view key) {
  bool notify = false;
  {
    kvn::threading::srw_exclusive_lock guard(lock_);
    const auto s = sections_.find(section);
    if (s == sections_.end()) return;
    const auto k = s->second.find(key);
    if (k == s->second.end()) return;
    s->second.erase(k);
    // Reached only after a key was really erased, so a missing section or key reports nothing.
    notify = WriteNotificationsEnabled() && HasChangeCallback();
  }
  if (notify) NotifyChange({ChangeType::Removed, std::wstring(section), std::wstring(key), StoredValue()});
}

std::vector<std::wstring> MapAccessor::Enumerate(std::wstring_view section) {
  std::vector<std::wstring> keys;
  kvn::threading::srw_shared_lock guard(lock_);
  const auto s = sections_.find(section);
  if (s == sections_.end()) return keys;
  keys.reserve(s->second.size());
  // Names come in the hash map's order, which is unspecified.
  for (const auto& [key, stored] : s->second) keys.push_back(key);
  return keys;
}

std::shared_ptr<AccessorBase> MakeMapAccessor() { return std::make_shared<MapAccessor>(); }

}  // namespace kvn::settings_accessor
