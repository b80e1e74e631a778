// Property paths: scheme "://" store "/" section "/" key, where the section runs
// to the last "/" and may itself hold "/". The light path holds the normalized
// text and views of its four parts; the settings path adds the store type.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "framework/settings_accessor/store_type.h"

namespace kvn::settings_lite {

class PropertyPath {
 public:
  PropertyPath() = default;
  // Copies and moves re-seat the part views into the new object's own text.
  PropertyPath(const PropertyPath& other);
  PropertyPath(PropertyPath&& other) noexcept;
  PropertyPath& operator=(const PropertyPath& other);
  PropertyPath& operator=(PropertyPath&& other) noexcept;
  ~PropertyPath() = default;

  // Sets the four part views to the parts of `text` (views into `text`, so a
  // Compose must follow before `text` goes away). Only "/" separates parts.
  void Split(std::wstring_view text);
  // Builds the normalized text scheme "://" store ["/" section ["/" key]] (section
  // and key only when store and section are non-empty) and re-seats the views.
  // The arguments may be views into this path's own text.
  void Compose(std::wstring_view scheme, std::wstring_view store, std::wstring_view section,
               std::wstring_view key);

  // The text without validation.
  const std::wstring& Text() const noexcept { return text_; }
  std::wstring_view Scheme() const noexcept { return scheme_; }
  std::wstring_view Store() const noexcept { return store_; }
  std::wstring_view Section() const noexcept { return section_; }
  std::wstring_view Key() const noexcept { return key_; }

 protected:
  // Re-seats the views over text_ from the part lengths: an empty scheme empties
  // all four, an empty store the last three, an empty section the last two.
  void SetPartLengths(std::size_t scheme, std::size_t store, std::size_t section, std::size_t key) noexcept;

 private:
  std::wstring text_;
  std::wstring_view scheme_;
  std::wstring_view store_;
  std::wstring_view section_;
  std::wstring_view key_;
};

}  // namespace kvn::settings_lite

namespace kvn::settings {

class PropertyPath : public kvn::settings_lite::PropertyPath {
 public:
  PropertyPath() = default;
  // Parses `text` (no legacy rewrite) and takes the type from its scheme.
  explicit PropertyPath(std::wstring_view text);
  // Composes from parts; throws kvn::exceptions::property_error 13 "Store type is
  // unknown" for a type without a scheme. Empty section and key name a whole store.
  PropertyPath(StoreType type, std::wstring_view store, std::wstring_view section = {},
               std::wstring_view key = {});

  StoreType Type() const noexcept { return type_; }
  // A type other than 0, a store, and no key without a section.
  bool IsValid() const noexcept;
  // The text; throws kvn::exceptions::property_error 4317 "Path is not valid"
  // for a path that is not valid.
  const std::wstring& GetPath() const;

  // Whether this path lies under `filter`: equal types, and every non-empty part
  // of the filter equal to this path's part without regard to case. Throws
  // kvn::exceptions::property_error 4317 for a filter that is not valid.
  bool IsCoveredBy(const PropertyPath& filter) const;
  // Called on a filter: false when the filter's type is set and differs from the
  // path's, or when a non-empty part of the filter differs (without case). A filter
  // of type 0 without parts matches every path. No validation.
  bool Matches(const PropertyPath& path) const;

 private:
  StoreType type_ = StoreTypeUnknown;
};

// Parses `text` and rewrites its legacy company-specific forms, each with a
// warning and a dump request that does not interrupt the caller: the store
// "korvane5" of a type-1 path becomes "settings", the scheme "korvanecfg"
// becomes "diziv" and "korvanedef" becomes "rador" (the type stays). Throws
// kvn::exceptions::property_error 4317 for a legacy path that is not valid.
PropertyPath KorvanePropertyPath(const std::wstring& text);
// The same rewrite of an already parsed path, in place.
void KorvanePropertyPath(PropertyPath& path);

}  // namespace kvn::settings
