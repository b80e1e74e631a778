// The JSON form of values: ToJson gives a value's jsoncpp form, FromJson reads
// one into a target and throws kvn::exceptions::error on a mismatch, leaving the
// target partly written. Integers are always JSON numbers (64-bit values keep
// every bit); wide text is UTF-8; a variant is [index, value]; a record is an
// object with one member per field; an enumeration is {"value", "name"}.
// A number outside an integer kind's range (the 64-bit range included) fails with
// "kvn::serialization::FromJson: Numeric value overflow."; only the settings value's
// index is read with jsoncpp's own conversion, whose Json::LogicError is passed on.
#pragma once

#include <json/value.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/core/text_conversion.h"
#include "framework/serialization/record.h"
#include "framework/serialization/type_name.h"
#include "framework/settings_accessor/value.h"

namespace kvn::serialization {

// Gives an enumeration its JSON form: specialised with a static `maps()` that
// returns the enumeration's impl::EnumConversionMaps (enum_conversion_maps.h).
template <typename E>
struct enum_conversion_traits;

// A type with a JSON form of its own specialises `json_form_traits<T>` (declared
// in type_name.h) with static `Json::Value to_json(const T&)` and
// `from_json(const Json::Value&, T&)`; that form comes before every other rule.

// A process-wide JSON null, for a record member that is absent.
const Json::Value& NullJsonValue();

template <typename T>
Json::Value ToJson(const T& value);
template <typename T>
void FromJson(const Json::Value& json, T& value);
template <typename Sequence>
void SeqContainerFromJson(const Json::Value& json, Sequence& sequence);

namespace detail {

[[noreturn]] void throw_json_error(const char* message);
[[noreturn]] void throw_json_error(int code, const char* message);

inline bool json_is_numeric(const Json::Value& json) {
  const auto type = json.type();
  return type == Json::intValue || type == Json::uintValue || type == Json::realValue;
}

template <typename T>
concept custom_json_form = requires { &json_form_traits<T>::to_json; };

template <typename T>
concept json_enum = std::is_enum_v<T> && !std::is_same_v<T, std::byte> && requires { enum_conversion_traits<T>::maps(); };

template <typename T>
inline constexpr bool is_json_ignore_v =
    std::is_same_v<std::remove_cv_t<T>, std::remove_cv_t<decltype(std::ignore)>>;

// Whether a numeric JSON value lies in the signed or unsigned 64-bit range; a real
// is taken as it is (a negative fraction is refused for an unsigned kind, as jsoncpp
// does), and one in range is truncated toward zero afterwards.
// Checked before jsoncpp converts, as its conversions throw their own error out of
// range, which a peer that sent the number should not get in place of this layer's.
template <bool Signed>
bool fits_in_64_bits(const Json::Value& json) {
  if (json.type() != Json::realValue) return Signed ? json.isInt64() : json.isUInt64();
  constexpr double two_to_63 = 9223372036854775808.0;
  const double real = json.asDouble();  // NaN fails both tests
  return Signed ? real >= -two_to_63 && real < two_to_63 : real >= 0.0 && real < 2.0 * two_to_63;
}

template <typename T>
void integer_from_json(const Json::Value& json, T& value) {
  if (!json_is_numeric(json)) throw_json_error("kvn::serialization::FromJson: Numeric value expected.");
  if (!fits_in_64_bits<std::is_signed_v<T>>(json))
    throw_json_error("kvn::serialization::FromJson: Numeric value overflow.");
  if constexpr (std::is_signed_v<T>) {
    const std::int64_t wide = json.asLargestInt();
    value = static_cast<T>(wide);
    if (static_cast<std::int64_t>(value) != wide)
      throw_json_error("kvn::serialization::FromJson: Numeric value overflow.");
  } else {
    const std::uint64_t wide = json.asLargestUInt();
    value = static_cast<T>(wide);
    if (static_cast<std::uint64_t>(value) != wide)
      throw_json_error("kvn::serialization::FromJson: Numeric value overflow.");
  }
}

template <typename Variant, std::size_t... I>
void variant_alternative_from_json(const Json::Value& json, Variant& value, std::size_t index,
                                   std::index_sequence<I...>) {
  (void)((index == I ? (
                           [&] {
                             using A = std::variant_alternative_t<I, Variant>;
                             if (value.index() == I) {
                               FromJson(json, std::get<I>(value));
                             } else {
                               A alternative{};
                               FromJson(json, alternative);
                               value.template emplace<I>(std::move(alternative));
                             }
                           }(),
                           true)
                     : false) ||
         ...);
}

}  // namespace detail

template <typename Sequence>
void SeqContainerFromJson(const Json::Value& json, Sequence& sequence) {
  if (json.isNull()) {
    sequence.clear();
    return;
  }
  if (!json.isArray()) detail::throw_json_error("kvn::serialization::SeqContainerFromJson: Array value expected.");
  sequence.resize(json.size());
  for (Json::ArrayIndex i = 0; i < json.size(); ++i) {
    if constexpr (std::is_same_v<typename Sequence::value_type, std::byte>) {
      std::uint8_t byte = 0;
      FromJson(json[i], byte);
      sequence[i] = static_cast<std::byte>(byte);
    } else {
      FromJson(json[i], sequence[i]);
    }
  }
}

template <typename T>
Json::Value ToJson(const T& value) {
  using U = std::remove_cv_t<T>;
  if constexpr (detail::custom_json_form<U>) {
    return json_form_traits<U>::to_json(value);
  } else if constexpr (detail::is_json_ignore_v<U>) {
    return Json::Value();
  } else if constexpr (std::is_same_v<U, bool>) {
    return Json::Value(value);
  } else if constexpr (std::is_same_v<U, std::byte>) {
    return Json::Value(static_cast<Json::UInt64>(std::to_integer<std::uint8_t>(value)));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return Json::Value(static_cast<Json::Int64>(value));
  } else if constexpr (std::is_integral_v<U>) {
    return Json::Value(static_cast<Json::UInt64>(value));
  } else if constexpr (std::is_floating_point_v<U>) {
    return Json::Value(static_cast<double>(value));
  } else if constexpr (std::is_same_v<U, std::string>) {
    return Json::Value(value);
  } else if constexpr (std::is_same_v<U, std::wstring>) {
    return Json::Value(kvn::to_narrow(std::wstring_view(value)));
  } else if constexpr (std::is_same_v<U, kvn::settings_lite::Value>) {
    return ToJson(value.Get());
  } else if constexpr (std::is_same_v<U, Json::Value>) {
    return value;
  } else if constexpr (std::is_same_v<U, std::monostate>) {
    return Json::Value();
  } else if constexpr (detail::is_instance_of_v<U, std::vector>) {
    Json::Value array(Json::arrayValue);
    for (const auto& element : value) array.append(ToJson(element));
    return array;
  } else if constexpr (detail::is_instance_of_v<U, std::tuple>) {
    Json::Value array(Json::arrayValue);
    std::apply([&](const auto&... elements) { (array.append(ToJson(elements)), ...); }, value);
    return array;
  } else if constexpr (detail::is_instance_of_v<U, std::pair>) {
    Json::Value array(Json::arrayValue);
    array.append(ToJson(value.first));
    array.append(ToJson(value.second));
    return array;
  } else if constexpr (detail::is_instance_of_v<U, std::variant>) {
    if (value.valueless_by_exception())
      detail::throw_json_error("kvn::serialization::ToJson: Trying to serialize a valueless variant");
    Json::Value array(Json::arrayValue);
    array.append(Json::Value(static_cast<Json::UInt64>(value.index())));
    array.append(std::visit([](const auto& held) { return ToJson(held); }, value));
    return array;
  } else if constexpr (detail::is_instance_of_v<U, std::optional>) {
    return value ? ToJson(*value) : Json::Value();
  } else if constexpr (detail::json_enum<U>) {
    return enum_conversion_traits<U>::maps().EnumToJson(value);
  } else if constexpr (detail::record<U>) {
    Json::Value object(Json::objectValue);
    detail::for_each_field(value, [&](const char* name, const auto& field) { object[name] = ToJson(field); });
    return object;
  } else {
    static_assert(sizeof(U) == 0, "no JSON form for this type");
  }
}

template <typename T>
void FromJson(const Json::Value& json, T& value) {
  using U = std::remove_cv_t<T>;
  if constexpr (detail::custom_json_form<U>) {
    json_form_traits<U>::from_json(json, value);
  } else if constexpr (detail::is_json_ignore_v<U>) {
  } else if constexpr (std::is_same_v<U, bool>) {
    if (!json.isBool()) detail::throw_json_error("kvn::serialization::FromJson: Boolean value expected.");
    value = json.asBool();
  } else if constexpr (std::is_integral_v<U>) {
    detail::integer_from_json(json, value);
  } else if constexpr (std::is_floating_point_v<U>) {
    if (json.isNull()) {
      value = std::numeric_limits<U>::quiet_NaN();
      return;
    }
    if (!detail::json_is_numeric(json)) detail::throw_json_error("kvn::serialization::FromJson: Numeric value expected.");
    if constexpr (std::is_same_v<U, float>)
      value = json.asFloat();
    else
      value = json.asDouble();
  } else if constexpr (std::is_same_v<U, std::string>) {
    if (!json.isString()) detail::throw_json_error("kvn::serialization::FromJson: String value expected.");
    value = json.asString();
  } else if constexpr (std::is_same_v<U, std::wstring>) {
    if (!json.isString()) detail::throw_json_error("kvn::serialization::FromJson: String value expected.");
    const std::string text = json.asString();
    value = kvn::to_wide(text.data(), static_cast<std::ptrdiff_t>(text.size()), 65001);
  } else if constexpr (std::is_same_v<U, kvn::settings_lite::Value>) {
    FromJson(json, value.Get());
  } else if constexpr (std::is_same_v<U, Json::Value>) {
    value = json;
  } else if constexpr (std::is_same_v<U, std::monostate>) {
    if (!json.isNull())
      detail::throw_json_error(
          "kvn::serialization::FromJson: Trying to deserialize a non-null JSON valuue as std::monostate");
  } else if constexpr (detail::is_instance_of_v<U, std::vector>) {
    SeqContainerFromJson(json, value);
  } else if constexpr (detail::is_instance_of_v<U, std::tuple>) {
    if (!json.isArray()) detail::throw_json_error("kvn::serialization::FromJson: Array value expected.");
    if (json.size() != std::tuple_size_v<U>)
      detail::throw_json_error(static_cast<int>(json.size()),
                               "kvn::serialization::FromJson: Array size is not he same as tuple size.");
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (FromJson(json[static_cast<Json::ArrayIndex>(I)], std::get<I>(value)), ...);
    }(std::make_index_sequence<std::tuple_size_v<U>>{});
  } else if constexpr (detail::is_instance_of_v<U, std::pair>) {
    if (!json.isArray()) detail::throw_json_error("kvn::serialization::FromJson: Array value expected.");
    if (json.size() != 2) detail::throw_json_error("kvn::serialization::FromJson: Array size should be exactly 2.");
    FromJson(json[0u], value.first);
    FromJson(json[1u], value.second);
  } else if constexpr (detail::is_instance_of_v<U, std::variant>) {
    if (!json.isArray()) detail::throw_json_error("kvn::serialization::FromJson: Parsing std::varaint expect array value");
    if (json.size() != 2)
      detail::throw_json_error("kvn::serialization::FromJson: Parsing std::varaint requires array of size 2");
    const Json::UInt index = json[0u].asUInt();
    if (index >= std::variant_size_v<U>)
      detail::throw_json_error(13, "kvn::serialization::FromJson: Variant index out of range when deserializing");
    detail::variant_alternative_from_json(json[1u], value, index, std::make_index_sequence<std::variant_size_v<U>>{});
  } else if constexpr (detail::is_instance_of_v<U, std::optional>) {
    if (json.isNull()) {
      value.reset();
      return;
    }
    if (!value) value.emplace();
    FromJson(json, *value);
  } else if constexpr (detail::json_enum<U>) {
    enum_conversion_traits<U>::maps().EnumFromJson(json, value);
  } else if constexpr (detail::record<U>) {
    detail::for_each_field(value, [&](const char* name, auto& field) {
      const bool present = json.isObject() && json.isMember(name);
      FromJson(present ? json[name] : NullJsonValue(), field);
    });
  } else {
    static_assert(sizeof(U) == 0, "no JSON form for this type");
  }
}

}  // namespace kvn::serialization
