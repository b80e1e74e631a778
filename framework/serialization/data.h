// Typed data objects: one value of a registered type together with its blob,
// each converted from the other lazily and at most once, and the holders through
// which data objects are passed around.
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "framework/core/critical_section.h"
#include "framework/core/exceptions.h"
#include "framework/core/module_exportable.h"
#include "framework/serialization/binary_form.h"
#include "framework/serialization/type_name.h"

namespace kvn::serialization {

class IData : public kvn::InterfaceBase {
 public:
  int GetInterfaceVersion() const noexcept override { return 3; }
  virtual std::string GetTypeName() const = 0;
  virtual bool IsSerializable() const = 0;
  // The blob, produced from the value first when needed. An empty blob has length
  // 0 and a non-null address. Throws kvn::exceptions::error when the object holds
  // neither form.
  virtual void GetSerializedData(const std::uint8_t*& data, std::size_t& size) const = 0;
  // Replaces the blob, which becomes the only valid form. Takes no lock: the
  // object is filled by the thread that created it, before it is shared.
  virtual void SetSerializedData(const std::uint8_t* data, std::size_t size) = 0;
};

// Data whose value can be set to its type's default value, which then becomes the
// only valid form (a new data object holds neither form). Reached with dynamic_cast
// from an IData whose type is known only by name.
class IDefaultValueData {
 public:
  virtual void SetDefaultValue() = 0;

 protected:
  ~IDefaultValueData() = default;
};

class IDataHolder : public kvn::InterfaceBase {
 public:
  int GetInterfaceVersion() const noexcept override { return 1; }
  virtual IData* GetData() const = 0;
};

namespace detail {
inline constexpr std::uint32_t value_valid = 1;
inline constexpr std::uint32_t blob_valid = 2;
// The address returned for an empty blob.
inline const std::uint8_t empty_blob_location = 0;
}  // namespace detail

template <typename T>
class ConcreteData : public IData, public IDefaultValueData {
 public:
  using value_type = T;

  std::string GetTypeName() const override { return detail::compiler_name<T>(); }
  bool IsSerializable() const override { return true; }

  // The value for reading, decoded from the blob first when only the blob is
  // valid. A failed decode leaves the object unchanged and throws.
  const T& Value() const {
    const std::uint32_t state = state_.load(std::memory_order_acquire);
    if (state == 0) throw kvn::exceptions::error(prefix() + "::Value: Invalid data.");
    if (state & detail::value_valid) return value_;
    std::lock_guard<kvn::threading::critical_section> guard(lock_);
    if ((state_.load(std::memory_order_acquire) & detail::value_valid) == 0) {
      Deserialize(value_, blob_);
      state_.fetch_or(detail::value_valid, std::memory_order_acq_rel);
    }
    return value_;
  }

  // The value for writing: an object holding only its blob is decoded first;
  // then the value becomes the only valid form.
  T& MutableValue() {
    if (state_.load(std::memory_order_acquire) == detail::blob_valid) Value();
    state_.exchange(detail::value_valid, std::memory_order_acq_rel);
    return value_;
  }

  void GetSerializedData(const std::uint8_t*& data, std::size_t& size) const override {
    const std::uint32_t state = state_.load(std::memory_order_acquire);
    if (state == 0) throw kvn::exceptions::error(prefix() + "::GetSerializedData: Invalid data.");
    if ((state & detail::blob_valid) == 0) {
      if (!IsSerializable()) throw kvn::exceptions::error(prefix() + "::GetSerializedData: Not a serializeable data.");
      std::lock_guard<kvn::threading::critical_section> guard(lock_);
      if ((state_.load(std::memory_order_acquire) & detail::blob_valid) == 0) {
        std::vector<std::uint8_t> blob;
        Serialize(value_, blob);
        blob_ = std::move(blob);
        state_.fetch_or(detail::blob_valid, std::memory_order_acq_rel);
      }
    }
    data = blob_.empty() ? &detail::empty_blob_location : blob_.data();
    size = blob_.size();
  }

  void SetSerializedData(const std::uint8_t* data, std::size_t size) override {
    blob_.assign(data, data + size);
    state_.exchange(detail::blob_valid, std::memory_order_acq_rel);
  }

  // As SetSerializedData, for the filling thread only.
  void SetDefaultValue() override {
    value_ = T{};
    state_.exchange(detail::value_valid, std::memory_order_acq_rel);
  }

  std::uint32_t state() const noexcept { return state_.load(std::memory_order_acquire); }

 protected:
  virtual void Serialize(const T& value, std::vector<std::uint8_t>& blob) const = 0;
  virtual void Deserialize(T& value, const std::vector<std::uint8_t>& blob) const = 0;

 private:
  static std::string prefix() { return detail::close_arguments("kvn::serialization::ConcreteData<" + detail::compiler_name<T>()); }

  mutable kvn::threading::critical_section lock_;
  mutable std::atomic<std::uint32_t> state_{0};
  mutable T value_{};
  mutable std::vector<std::uint8_t> blob_;
};

// bool, char, float, double, long double: the raw bytes (long double as the
// 8-byte double).
template <typename T>
class PodData : public ConcreteData<T> {
 protected:
  using wire_type = detail::wire_scalar_t<T>;

  void Serialize(const T& value, std::vector<std::uint8_t>& blob) const override {
    const wire_type wire = value;
    blob.resize(sizeof wire);
    std::memcpy(blob.data(), &wire, sizeof wire);
  }
  void Deserialize(T& value, const std::vector<std::uint8_t>& blob) const override {
    if (blob.size() != sizeof(wire_type))
      throw kvn::exceptions::error(
          detail::close_arguments("kvn::serialization::PodData<" + detail::compiler_name<T>()) +
          "::Deserialize: Invalid blob size.");
    if constexpr (std::is_same_v<T, bool>) {
      // Any byte other than 0 is true: a blob from outside may hold a byte
      // that is no valid bool.
      value = blob[0] != 0;
    } else {
      wire_type wire;
      std::memcpy(&wire, blob.data(), sizeof wire);
      value = static_cast<T>(wire);
    }
  }
};

// Integers of 8 to 64 bits, named "int8" ... "uint64".
template <typename T>
class IntegerData : public PodData<T> {
 public:
  std::string GetTypeName() const override { return kvn::serialization::GetTypeName<T>(); }
};

class blob_data_t final : public ConcreteData<std::vector<std::uint8_t>> {
 public:
  std::string GetTypeName() const override { return "binary"; }

 protected:
  void Serialize(const std::vector<std::uint8_t>& value, std::vector<std::uint8_t>& blob) const override {
    blob = value;
  }
  void Deserialize(std::vector<std::uint8_t>& value, const std::vector<std::uint8_t>& blob) const override {
    value = blob;
  }
};

class string_data_t final : public ConcreteData<std::string> {
 public:
  std::string GetTypeName() const override { return "string"; }

 protected:
  void Serialize(const std::string& value, std::vector<std::uint8_t>& blob) const override {
    blob.assign(value.begin(), value.end());
  }
  void Deserialize(std::string& value, const std::vector<std::uint8_t>& blob) const override {
    value.assign(blob.begin(), blob.end());
  }
};

// The blob is the UTF-16LE code units without a count; an odd last byte is ignored.
class wstring_data_t final : public ConcreteData<std::wstring> {
 public:
  std::string GetTypeName() const override { return "wstring"; }

 protected:
  void Serialize(const std::wstring& value, std::vector<std::uint8_t>& blob) const override;
  void Deserialize(std::wstring& value, const std::vector<std::uint8_t>& blob) const override;
};

// The blob is the compact JSON text ending in one line feed, without a count.
class json_data_t final : public ConcreteData<Json::Value> {
 public:
  std::string GetTypeName() const override { return "json"; }

 protected:
  void Serialize(const Json::Value& value, std::vector<std::uint8_t>& blob) const override;
  void Deserialize(Json::Value& value, const std::vector<std::uint8_t>& blob) const override;
};

// A struct, tuple or pair in its binary form.
template <typename T>
class SerializableData : public ConcreteData<T> {
 protected:
  void Serialize(const T& value, std::vector<std::uint8_t>& blob) const override {
    blob = SerializeToBlob(value);
  }
  void Deserialize(T& value, const std::vector<std::uint8_t>& blob) const override {
    DeserializeFromBlob(blob, value);
  }
};

// The carrier of a payload whose type name has no creator in this process.
struct unknown_data {
  std::string type_name;
  std::vector<std::uint8_t> data;
};

template <>
struct record_traits<unknown_data> {
  static constexpr const char* type_name = "struct kvn::serialization::unknown_data";
  static constexpr auto fields =
      std::make_tuple(field("type_name", &unknown_data::type_name), field("data", &unknown_data::data));
};

namespace detail {
// The data class of a value type.
template <typename T>
struct data_class {
  using type = SerializableData<T>;
};
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
struct data_class<T> {
  using type = IntegerData<T>;
};
template <typename T>
  requires(std::is_same_v<T, bool> || std::is_same_v<T, char> || std::is_floating_point_v<T>)
struct data_class<T> {
  using type = PodData<T>;
};
template <>
struct data_class<std::vector<std::uint8_t>> {
  using type = blob_data_t;
};
template <>
struct data_class<std::string> {
  using type = string_data_t;
};
template <>
struct data_class<std::wstring> {
  using type = wstring_data_t;
};
template <>
struct data_class<Json::Value> {
  using type = json_data_t;
};
}  // namespace detail

template <typename T>
using data_class_t = typename detail::data_class<T>::type;

}  // namespace kvn::serialization
