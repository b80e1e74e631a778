// `kvn::settings_accessor::MapAccessor`: the in-memory store of the "mem" scheme.
// Sections and keys match without regard to ASCII case and keep the case of
// their first insertion; the content lives as long as the accessor.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "framework/core/nocase.h"
#include "framework/settings_accessor/accessor_base.h"
#include "platform/sync/sync_srwlock.h"

namespace kvn::settings_accessor {

class MapAccessor : public AccessorBase {
 public:
  // Read and write access (flags 3).
  MapAccessor() noexcept;
  ~MapAccessor() override;

  std::optional<StoredValue> Read(std::wstring_view section, std::wstring_view key) override;
  // Reports Added (no value before, or an empty one) or Modified after the lock
  // is released, and nothing when the new value equals the previous one.
  void Write(std::wstring_view section, std::wstring_view key, const StoredValue& value) override;
  // One Removed record per key of the section.
  void DeleteSection(std::wstring_view section) override;
  // Erases the key; the section stays, also when it becomes empty.
  void DeleteValue(std::wstring_view section, std::wstring_view key) override;
  std::vector<std::wstring> Enumerate(std::wstring_view section) override;

 private:
  using Keys = std::unordered_map<std::wstring, StoredValue, kvn::strings::nocase::string_view_hasher,
                                  kvn::strings::nocase::string_view_equal>;
  using Sections = std::unordered_map<std::wstring, Keys, kvn::strings::nocase::string_view_hasher,
                                      kvn::strings::nocase::string_view_equal>;

  Sections sections_;
  SRWLOCK lock_ = SRWLOCK_INIT;
};

// A new, empty map accessor (one allocation for object and count).
std::shared_ptr<AccessorBase> MakeMapAccessor();

}  // namespace kvn::settings_accessor
