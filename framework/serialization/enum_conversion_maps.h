// The JSON form of an enumeration: {"value": number, "name": text}, read back
// from that object, from a bare number or from a bare name. Each enumeration
// keeps its two tables in a process-wide lifetime singleton (longevity 10),
// built on first use:
//
//   struct handler_type_ConversionMaps : EnumConversionMaps<handler_type> {
//     handler_type_ConversionMaps() { Add(handler_type::event, "event"); ... }
//   };
//   template <> struct enum_conversion_traits<handler_type> {
//     static const EnumConversionMaps<handler_type>& maps() {
//       return EnumConversionMapsOf<handler_type_ConversionMaps>();
//     }
//   };
#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <string>

#include "framework/core/exceptions.h"
#include "framework/core/fatal.h"
#include "framework/core/singleton.h"
#include "framework/serialization/json_form.h"
#include "framework/serialization/type_name.h"

namespace kvn::serialization {

namespace impl {

template <typename E>
class EnumConversionMaps {
 public:
  // Enters a pair into both tables; a repeated value or name is a programming
  // error and throws kvn::exceptions::fatal (with a dump request).
  void Add(E value, const char* name) {
    const auto number = static_cast<std::int32_t>(value);
    if (value_to_name_.count(number) != 0) throw kvn::exceptions::fatal("Duplcate values are not supported");
    value_to_name_.emplace(number, name);
    if (name_to_value_.count(name) != 0) throw kvn::exceptions::fatal("Duplcate names are not supported");
    name_to_value_.emplace(name, number);
  }

  Json::Value EnumToJson(E value) const {
    Json::Value object(Json::objectValue);
    const auto number = static_cast<std::int32_t>(value);
    object["value"] = Json::Value(static_cast<Json::Int64>(number));
    auto found = value_to_name_.find(number);
    if (found != value_to_name_.end()) object["name"] = found->second;
    return object;
  }

  void EnumFromJson(const Json::Value& json, E& value) const {
    if (detail::json_is_numeric(json)) return FromNumber(json, value);
    if (json.isString()) return FromString(json, value);
    if (!json.isObject()) throw_error("::EnumFromJson: Object value expected.");
    if (json.isMember("value")) return FromNumber(json["value"], value);
    if (json.isMember("name")) return FromString(json["name"], value);
    throw_error("::EnumFromJson: Neither 'value' nor 'name' is member of JSON value");
  }

  // Any number that fits 32 bits is stored, whether or not it names an enumerator.
  void FromNumber(const Json::Value& json, E& value) const {
    if (!detail::json_is_numeric(json)) throw_error("::FromNumber: numeric value expected.");
    std::int32_t number = 0;
    FromJson(json, number);
    value = static_cast<E>(number);
  }

  void FromString(const Json::Value& json, E& value) const {
    if (!json.isString()) throw_error("::FromString: string value expected.");
    auto found = name_to_value_.find(json.asString());
    if (found == name_to_value_.end()) throw_error("::FromString: unknown enum name.");
    value = static_cast<E>(found->second);
  }

 private:
  [[noreturn]] static void throw_error(const char* text) {
    throw kvn::exceptions::error(
        detail::close_arguments("kvn::serialization::impl::EnumConversionMaps<" + detail::compiler_name<E>()) + text);
  }

  std::map<std::int32_t, std::string> value_to_name_;
  std::map<std::string, std::int32_t> name_to_value_;
};

}  // namespace impl

// The process-wide instance of an enumeration's maps struct, built on first use.
template <typename Maps>
const Maps& EnumConversionMapsOf() {
  static kvn::lifetime::basic_singleton<Maps, kvn::lifetime::const_longevity_traits<10>> maps;
  return maps.get();
}

}  // namespace kvn::serialization
