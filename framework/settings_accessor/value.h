// `kvn::settings_lite::Value`: the value every settings store holds, a tagged
// union of ten alternatives whose index is part of the value, with conversions
// from any alternative to the type a caller asks for. Wide text is converted to
// and from bytes over its UTF-16 form, as it is stored on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kvn::settings_lite {

class Value {
 public:
  // The alternatives in index order: 0 empty, 1 bool, 2 int32, 3 int64, 4 uint32,
  // 5 uint64, 6 narrow UTF-8 string, 7 wide string, 8 list of wide strings, 9 blob.
  using Variant = std::variant<std::monostate, bool, std::int32_t, std::int64_t, std::uint32_t, std::uint64_t,
                               std::string, std::wstring, std::vector<std::wstring>, std::vector<std::uint8_t>>;

  enum Index : std::size_t {
    kEmpty = 0,
    kBool = 1,
    kInt32 = 2,
    kInt64 = 3,
    kUInt32 = 4,
    kUInt64 = 5,
    kString = 6,
    kWString = 7,
    kWStringList = 8,
    kBlob = 9,
  };

  Value() = default;
  Value(bool v) : data_(v) {}
  Value(std::int32_t v) : data_(v) {}
  Value(std::int64_t v) : data_(v) {}
  Value(std::uint32_t v) : data_(v) {}
  Value(std::uint64_t v) : data_(v) {}
  Value(std::string v) : data_(std::move(v)) {}
  Value(std::wstring v) : data_(std::move(v)) {}
  Value(std::vector<std::wstring> v) : data_(std::move(v)) {}
  Value(std::vector<std::uint8_t> v) : data_(std::move(v)) {}
  // Literals are texts, not bools.
  Value(const char* v) : data_(std::string(v)) {}
  Value(const wchar_t* v) : data_(std::wstring(v)) {}

  // A moved-from value keeps its alternative with empty content.
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value() = default;

  // The alternative's index; std::variant_npos when an assignment failed halfway.
  std::size_t Index() const noexcept { return data_.index(); }
  bool IsEmpty() const noexcept { return data_.index() == kEmpty || data_.valueless_by_exception(); }
  // Destroys the held alternative; the value is empty afterwards.
  void Reset() noexcept { data_.emplace<std::monostate>(); }

  const Variant& Get() const noexcept { return data_; }
  Variant& Get() noexcept { return data_; }

  // Conversions. A source that does not convert throws kvn::exceptions::error:
  // with code 1804 and no message for a type that never converts (empty, list,
  // a blob of the wrong size), with code -1 and a message naming the value and
  // the target for a text that does not parse or a number that does not fit.
  bool ToBool() const;
  std::int32_t ToInt32() const;
  std::int64_t ToInt64() const;
  std::uint32_t ToUInt32() const;
  std::uint64_t ToUInt64() const;
  std::string ToString() const;
  std::wstring ToWString() const;
  std::vector<std::wstring> ToWStringList() const;
  std::vector<std::uint8_t> ToBlob() const;

  // Converts `other` to this value's alternative and compares exactly; false
  // when the conversion fails. Not symmetric. An empty value equals only an
  // empty value. Never throws.
  bool operator==(const Value& other) const noexcept;

 private:
  Variant data_;
};

}  // namespace kvn::settings_lite
