/*
 * Parses property paths into a normalized text with four part views, and on top of that adds the
 * store type, filter matching and the rewrite of legacy forms. Split finds the parts, Compose
 * builds the path's own text from them, and SetPartLengths lays the views over that text. The
 * views must never outlive or lag behind the text, so whatever replaces the text re-seats them
 * right afterwards. Filters compare part by part without regard to case, with an empty filter part
 * matching anything.
 */
#include "framework/settings_accessor/property_path.h"

#include <string>

#include "framework/core/dump_request.h"
#include "framework/core/exceptions.h"
#include "framework/core/nocase.h"
#include "framework/core/text_conversion.h"
#include "framework/log/log.h"

namespace kvn::settings_lite {

// Only the part lengths are taken over. The other path's views point into its own text and would
// dangle here once that text changes or goes away.
PropertyPath::PropertyPath(const PropertyPath& other) : text_(other.text_) {
  SetPartLengths(other.scheme_.size(), other.store_.size(), other.section_.size(), other.key_.size());
}

// The other path's views are only asked for their sizes after its text has moved, which stays
// valid whatever became of the characters. A short string may live inside the string object, so
// the views can't simply be carried over even on a move.
PropertyPath::PropertyPath(PropertyPath&& other) noexcept : text_(std::move(other.text_)) {
  SetPartLengths(other.scheme_.size(), other.store_.size(), other.section_.size(), other.key_.size());
  other.text_.clear();
  other.SetPartLengths(0, 0, 0, 0);
}

PropertyPath& PropertyPath::operator=(const PropertyPath& other) {
  if (this != &other) {
    text_ = other.text_;
    SetPartLengths(other.scheme_.size(), other.store_.size(), other.section_.size(), other.key_.size());
  }
  return *this;
}

PropertyPath& PropertyPath::operator=(PropertyPath&& other) noexcept {
  // Without this check a self-move would clear the path's own text and lengths.
  if (this != &other) {
    text_ = std::move(other.text_);
    SetPartLengths(other.scheme_.size(), other.store_.size(), other.section_.size(), other.key_.size());
    other.text_.clear();
    other.SetPartLengths(0, 0, 0, 0);
  }
  return *this;
}

void PropertyPath::Split(std::wstring_view text) {
  scheme_ = store_ = section_ = key_ = {};
  if (text.empty()) return;
  const std::size_t separator = text.find(L"://");
  // Text without a separator is taken whole as the scheme.
  if (separator == std::wstring_view::npos) {
    scheme_ = text;
    return;
  }
  scheme_ = text.substr(0, separator);
  std::wstring_view rest = text.substr(separator + 3);
  if (rest.empty()) return;
  const std::size_t store_end = rest.find(L'/');
  if (store_end == std::wstring_view::npos) {
    store_ = rest;
    return;
  }
  store_ = rest.substr(0, store_end);
  rest = rest.substr(store_end + 1);
  if (rest.empty()) return;
  // A single remaining part is a section, never a key: "a" gives section "a", and so does "a/",
  // with an empty key.
  const std::size_t last = rest.rfind(L'/');
  if (last == std::wstring_view::npos) {
    section_ = rest;
    return;
  }
  section_ = rest.substr(0, last);
  key_ = rest.substr(last + 1);
}

void PropertyPath::Compose(std::wstring_view scheme, std::wstring_view store, std::wstring_view section,
                           std::wstring_view key) {
  // Built aside first: the parts may be views into text_.
  std::wstring text;
  text.reserve(scheme.size() + 3 + store.size() + 1 + section.size() + 1 + key.size());
  text.append(scheme).append(L"://").append(store);
  const bool with_section = !store.empty() && !section.empty();
  const bool with_key = with_section && !key.empty();
  if (with_section) text.append(L"/").append(section);
  if (with_key) text.append(L"/").append(key);
  // Parts left out of the text get length 0, so the views agree with what was really appended.
  const std::size_t lengths[] = {scheme.size(), store.size(), with_section ? section.size() : 0,
                                 with_key ? key.size() : 0};
  // From here on, arguments that were views into the old text must not be read; the lengths were
  // saved beforehand.
  text_ = std::move(text);
  SetPartLengths(lengths[0], lengths[1], lengths[2], lengths[3]);
}

void PropertyPath::SetPartLengths(std::size_t scheme, std::size_t store, std::size_t section,
                                  std::size_t key) noexcept {
  scheme_ = store_ = section_ = key_ = {};
  const std::wstring_view text(text_);
  if (scheme == 0) return;
  scheme_ = text.substr(0, scheme);
  if (store == 0) return;
  const std::size_t store_at = scheme + 3;
  store_ = text.substr(store_at, store);
  if (section == 0) return;
  const std::size_t section_at = store_at + store + 1;
  section_ = text.substr(section_at, section);
  if (key == 0) return;
  key_ = text.substr(section_at + section + 1, key);
}

}  // namespace kvn::settings_lite

namespace kvn::settings {
namespace {

constexpr int kPathNotValid = 4317;  // ERROR_INVALID_OPERATION

// The legacy store name of user settings, kept as a constant of the process.
constexpr std::wstring_view kLegacyStore = L"korvane5";

bool parts_equal(std::wstring_view a, std::wstring_view b) { return kvn::strings::icompare(a, b) == 0; }

// A non-empty part of a filter must equal the path's part.
bool part_matches(std::wstring_view filter_part, std::wstring_view path_part) {
  return filter_part.empty() || parts_equal(filter_part, path_part);
}

// Writes the warning and requests a dump naming the path; the caller goes on.
void report_legacy(const PropertyPath& path, std::string_view prefix, std::string_view advice) {
  // Throws for a path that is not valid, before anything is logged and before the caller rewrites
  // it.
  const std::wstring& text = path.GetPath();
  constexpr auto where = kvn::log::make_location("whitelabel", "B9CC3549", __LINE__);
  kvn::log::WriteFormatted(kvn::log::level::warning, where, "{}{}{}", prefix, text, advice);
  const std::string message = "KorvanePropertyPath invoked with obsolete path \"" + kvn::to_narrow(text) + "\"";
  kvn::exceptions::request_dump(kvn::exceptions::dump_reason_standard, message.c_str());
}

}  // namespace

PropertyPath::PropertyPath(std::wstring_view text) {
  Split(text);
  Compose(Scheme(), Store(), Section(), Key());
  const std::size_t separator = text.find(L"://");
  type_ = SchemeToStoreType(separator == std::wstring_view::npos ? text : text.substr(0, separator));
}

PropertyPath::PropertyPath(StoreType type, std::wstring_view store, std::wstring_view section, std::wstring_view key)
    : type_(type) {
  Compose(StoreTypeToScheme(type), store, section, key);
}

bool PropertyPath::IsValid() const noexcept {
  return type_ != StoreTypeUnknown && !Store().empty() && !(Section().empty() && !Key().empty());
}

const std::wstring& PropertyPath::GetPath() const {
  if (!IsValid()) throw kvn::exceptions::property_error(kPathNotValid, "Path is not valid");
  return Text();
}

bool PropertyPath::IsCoveredBy(const PropertyPath& filter) const {
  if (!filter.IsValid()) throw kvn::exceptions::property_error(kPathNotValid, "Path is not valid");
  // Parts are compared whole, not as prefixes: a filter with section "a" does not cover a path
  // with section "a/b".
  return type_ == filter.type_ && part_matches(filter.Key(), Key()) && part_matches(filter.Store(), Store()) &&
         part_matches(filter.Section(), Section());
}

bool PropertyPath::Matches(const PropertyPath& path) const {
  // An unknown type acts as a wildcard here, whereas IsCoveredBy rejects such a filter as not
  // valid.
  if (type_ != StoreTypeUnknown && type_ != path.type_) return false;
  return part_matches(Store(), path.Store()) && part_matches(Section(), path.Section()) &&
         part_matches(Key(), path.Key());
}

void KorvanePropertyPath(PropertyPath& path) {
  // Store and scheme are compared exactly here, unlike in the filters, so another spelling in
  // upper or lower case is left as it is.
  if (path.Type() == StoreTypeDiziv && path.Store() == kLegacyStore) {
    report_legacy(path, "Attempted to use company-specific property path: ",
                  ". Please update 'korvane5' to 'settings");
    path.Compose(path.Scheme(), L"settings", path.Section(), path.Key());
  }
  // Sees the path as the store step left it, so the report shows the store already rewritten.
  // Compose does not touch the type, which therefore stays what it was before the rewrite.
  if (path.Scheme() == L"korvanecfg") {
    report_legacy(path, "Attempted to use company-specific property schema: ", ". Please update it to diziv://");
    path.Compose(L"diziv", path.Store(), path.Section(), path.Key());
  }
  if (path.Scheme() == L"korvanedef") {
    report_legacy(path, "Attempted to use company-specific property schema: ", ". Please update it to rador://");
    path.Compose(L"rador", path.Store(), path.Section(), path.Key());
  }
}

PropertyPath KorvanePropertyPath(const std::wstring& text) {
  PropertyPath path(text);
  KorvanePropertyPath(path);
  return path;
}

}  // namespace kvn::settings
