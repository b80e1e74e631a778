// The binary form of values: no header, no type tag, no padding; integers
// little-endian; strings and sequences carry a u32 count; wide text goes out as
// UTF-16LE code units; an enumeration is its underlying integer. A record is its
// fields in declaration order.
//
// Reading never trusts a count further than the bytes behind it: a count above
// the blob's length is the format error; below it, a string is read only when
// its bytes are present and a container grows element by element from what
// remains, so a short blob can't make the reader allocate for a count it lies
// about.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/serialization/blob_stream.h"
#include "framework/serialization/record.h"
#include "framework/serialization/type_name.h"
#include "framework/settings_accessor/value.h"

namespace kvn::serialization {

template <typename T>
void Serialize(out_stream_ifc& out, const T& value);
template <typename T>
void Deserialize(in_stream_ifc& in, T& value);

// A type with a binary form of its own (one that no rule here describes, such as
// a linked chain, or a map read in a way of its own) specialises
// `binary_form_traits<T>` (declared in type_name.h) with static
// `write(out_stream_ifc&, const T&)` and `read(in_stream_ifc&, T&)`; that form
// comes before every other rule.

namespace detail {

template <typename T>
inline constexpr bool is_ignore_v = std::is_same_v<std::remove_cv_t<T>, std::remove_cv_t<decltype(std::ignore)>>;

template <typename T>
concept custom_binary_form = requires { &binary_form_traits<T>::write; };

template <typename T>
inline constexpr bool is_byte_element_v = std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::byte>;

// A scalar's bytes on the wire: long double goes out as the 8-byte double.
template <typename T>
using wire_scalar_t = std::conditional_t<std::is_same_v<T, long double>, double, T>;

template <typename T>
inline constexpr bool is_wire_scalar_v =
    std::is_arithmetic_v<T> && !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char16_t>;

// Serialized text of a JSON value and its parse (json_form.cpp).
std::string json_to_text(const Json::Value& value);
void json_from_text(const std::string& text, Json::Value& value);

void write_wide(out_stream_ifc& out, std::wstring_view text);
void read_wide(in_stream_ifc& in, std::wstring& text);
void write_count(out_stream_ifc& out, std::size_t count);
std::uint32_t read_count(in_stream_ifc& in);
// Throws the missing-data error of the stream when fewer than `bytes` remain.
void require_remaining(const in_stream_ifc& in, std::uint64_t bytes);

[[noreturn]] void throw_invalid_string_size(std::uint32_t count);
[[noreturn]] void throw_invalid_sequence_size(std::uint32_t count);
[[noreturn]] void throw_invalid_map_size(std::uint32_t count);
[[noreturn]] void throw_valueless_variant();
[[noreturn]] void throw_variant_index();

// The fewest bytes one element of T takes on the wire (at least 1), for sizing
// a container from the bytes that remain.
template <typename T>
constexpr std::size_t min_wire_size() {
  if constexpr (is_wire_scalar_v<T> || std::is_same_v<T, std::byte>) {
    return sizeof(wire_scalar_t<T>);
  } else if constexpr (std::is_enum_v<T>) {
    return sizeof(T);
  } else if constexpr (is_instance_of_v<T, std::tuple>) {
    return []<typename... Ts>(std::tuple<Ts...>*) {
      return std::max<std::size_t>(1, (std::size_t{0} + ... + (is_ignore_v<Ts> ? 0 : min_wire_size<Ts>())));
    }(static_cast<T*>(nullptr));
  } else if constexpr (is_instance_of_v<T, std::pair>) {
    return min_wire_size<typename T::first_type>() + min_wire_size<typename T::second_type>();
  } else {
    return 4;  // a count or a variant index
  }
}

}  // namespace detail

template <typename Sequence>
void SerializeSeqContainer(out_stream_ifc& out, const Sequence& sequence) {
  using E = typename Sequence::value_type;
  detail::write_count(out, sequence.size());
  if constexpr (detail::is_byte_element_v<E>) {
    out.write(sequence.data(), sequence.size());
  } else {
    for (const auto& element : sequence) Serialize(out, element);
  }
}

template <typename Sequence>
void DeserializeSeqContainer(in_stream_ifc& in, Sequence& sequence) {
  using E = typename Sequence::value_type;
  const std::uint32_t count = detail::read_count(in);
  if (count > in.size()) detail::throw_invalid_sequence_size(count);
  if constexpr (detail::is_byte_element_v<E>) {
    detail::require_remaining(in, count);
    sequence.resize(count);
    in.read(sequence.data(), count);
  } else {
    sequence.clear();
    sequence.reserve(std::min<std::size_t>(count, in.remaining() / detail::min_wire_size<E>()));
    for (std::uint32_t i = 0; i < count; ++i) {
      E element{};
      Deserialize(in, element);
      sequence.push_back(std::move(element));
    }
  }
}

template <typename T>
void Serialize(out_stream_ifc& out, const T& value) {
  using U = std::remove_cv_t<T>;
  if constexpr (detail::custom_binary_form<U>) {
    binary_form_traits<U>::write(out, value);
  } else if constexpr (detail::is_ignore_v<U>) {
  } else if constexpr (std::is_same_v<U, std::byte>) {
    out.write(&value, 1);
  } else if constexpr (detail::is_wire_scalar_v<U>) {
    const detail::wire_scalar_t<U> wire = value;
    out.write(&wire, sizeof wire);
  } else if constexpr (std::is_enum_v<U>) {
    Serialize(out, static_cast<std::underlying_type_t<U>>(value));
  } else if constexpr (detail::is_instance_of_v<U, std::basic_string>) {
    if constexpr (std::is_same_v<typename U::value_type, wchar_t>) {
      detail::write_wide(out, std::wstring_view(value.data(), value.size()));
    } else {
      static_assert(sizeof(typename U::value_type) == 1, "narrow strings only");
      detail::write_count(out, value.size());
      out.write(value.data(), value.size());
    }
  } else if constexpr (detail::is_instance_of_v<U, std::vector>) {
    SerializeSeqContainer(out, value);
  } else if constexpr (detail::is_instance_of_v<U, std::map>) {
    detail::write_count(out, value.size());
    for (const auto& [key, mapped] : value) {
      Serialize(out, key);
      Serialize(out, mapped);
    }
  } else if constexpr (detail::is_instance_of_v<U, std::tuple>) {
    std::apply([&](const auto&... elements) { (Serialize(out, elements), ...); }, value);
  } else if constexpr (detail::is_instance_of_v<U, std::pair>) {
    Serialize(out, value.first);
    Serialize(out, value.second);
  } else if constexpr (detail::is_instance_of_v<U, std::variant>) {
    if (value.valueless_by_exception()) detail::throw_valueless_variant();
    detail::write_count(out, value.index());
    std::visit(
        [&](const auto& held) {
          if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(held)>, std::monostate>) Serialize(out, held);
        },
        value);
  } else if constexpr (std::is_same_v<U, std::monostate>) {
  } else if constexpr (detail::is_instance_of_v<U, std::optional>) {
    const std::uint8_t present = value.has_value() ? 1 : 0;
    out.write(&present, 1);
    if (value) Serialize(out, *value);
  } else if constexpr (std::is_same_v<U, kvn::settings_lite::Value>) {
    Serialize(out, value.Get());
  } else if constexpr (std::is_same_v<U, Json::Value>) {
    Serialize(out, detail::json_to_text(value));
  } else if constexpr (detail::record<U>) {
    detail::for_each_field(value, [&](const char*, const auto& field) { Serialize(out, field); });
  } else {
    static_assert(sizeof(U) == 0, "no binary form for this type");
  }
}

namespace detail {
template <typename Variant, std::size_t... I>
void read_variant_alternative(in_stream_ifc& in, Variant& value, std::size_t index, std::index_sequence<I...>) {
  (void)((index == I ? (
                           [&] {
                             using A = std::variant_alternative_t<I, Variant>;
                             if constexpr (std::is_same_v<A, std::monostate>) {
                               value.template emplace<I>();
                             } else {
                               A alternative{};
                               Deserialize(in, alternative);
                               if (value.index() == I)
                                 std::get<I>(value) = std::move(alternative);
                               else
                                 value.template emplace<I>(std::move(alternative));
                             }
                           }(),
                           true)
                     : false) ||
         ...);
}
}  // namespace detail

template <typename T>
void Deserialize(in_stream_ifc& in, T& value) {
  using U = std::remove_cv_t<T>;
  if constexpr (detail::custom_binary_form<U>) {
    binary_form_traits<U>::read(in, value);
  } else if constexpr (detail::is_ignore_v<U>) {
  } else if constexpr (std::is_same_v<U, std::byte>) {
    in.read(&value, 1);
  } else if constexpr (std::is_same_v<U, bool>) {
    // Read as a byte: any byte other than 0 is true (a blob from outside may
    // hold a byte that is no valid bool).
    std::uint8_t wire = 0;
    in.read(&wire, 1);
    value = wire != 0;
  } else if constexpr (detail::is_wire_scalar_v<U>) {
    detail::wire_scalar_t<U> wire;
    in.read(&wire, sizeof wire);
    value = static_cast<U>(wire);
  } else if constexpr (std::is_enum_v<U>) {
    // Any number is stored, whether or not it names an enumerator.
    std::underlying_type_t<U> number{};
    Deserialize(in, number);
    value = static_cast<U>(number);
  } else if constexpr (detail::is_instance_of_v<U, std::basic_string>) {
    if constexpr (std::is_same_v<typename U::value_type, wchar_t>) {
      std::wstring text;
      detail::read_wide(in, text);
      value.assign(text.data(), text.size());
    } else {
      const std::uint32_t count = detail::read_count(in);
      if (count > in.size()) detail::throw_invalid_string_size(count);
      detail::require_remaining(in, count);
      value.resize(count);
      in.read(value.data(), count);
    }
  } else if constexpr (detail::is_instance_of_v<U, std::vector>) {
    DeserializeSeqContainer(in, value);
  } else if constexpr (detail::is_instance_of_v<U, std::map>) {
    const std::uint32_t count = detail::read_count(in);
    if (count > in.size()) detail::throw_invalid_map_size(count);
    value.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
      typename U::key_type key{};
      typename U::mapped_type mapped{};
      Deserialize(in, key);
      Deserialize(in, mapped);
      value.insert_or_assign(std::move(key), std::move(mapped));
    }
  } else if constexpr (detail::is_instance_of_v<U, std::tuple>) {
    std::apply([&](auto&... elements) { (Deserialize(in, elements), ...); }, value);
  } else if constexpr (detail::is_instance_of_v<U, std::pair>) {
    Deserialize(in, value.first);
    Deserialize(in, value.second);
  } else if constexpr (detail::is_instance_of_v<U, std::variant>) {
    const std::uint32_t index = detail::read_count(in);
    if (index >= std::variant_size_v<U>) detail::throw_variant_index();
    detail::read_variant_alternative(in, value, index, std::make_index_sequence<std::variant_size_v<U>>{});
  } else if constexpr (std::is_same_v<U, std::monostate>) {
  } else if constexpr (detail::is_instance_of_v<U, std::optional>) {
    // Any byte other than 0 means present; a present value starts from its defaults.
    std::uint8_t present = 0;
    in.read(&present, 1);
    if (present == 0) {
      value.reset();
    } else {
      value.emplace();
      Deserialize(in, *value);
    }
  } else if constexpr (std::is_same_v<U, kvn::settings_lite::Value>) {
    Deserialize(in, value.Get());
  } else if constexpr (std::is_same_v<U, Json::Value>) {
    std::string text;
    Deserialize(in, text);
    detail::json_from_text(text, value);
  } else if constexpr (detail::record<U>) {
    detail::for_each_field(value, [&](const char*, auto& field) { Deserialize(in, field); });
  } else {
    static_assert(sizeof(U) == 0, "no binary form for this type");
  }
}

// The blob of `value`, written through a fresh output stream.
template <typename T>
std::vector<std::uint8_t> SerializeToBlob(const T& value) {
  out_blob_stream out;
  Serialize(out, value);
  return out.finish();
}

// Reads `value` from the start of `blob`; bytes left over are not looked at.
template <typename T>
void DeserializeFromBlob(const std::vector<std::uint8_t>& blob, T& value) {
  in_blob_ref_stream in(blob);
  Deserialize(in, value);
}

}  // namespace kvn::serialization
