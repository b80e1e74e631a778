// Routing parameters: the named values every event, request and snowball carries
// (delivery options, bookkeeping of routers and monitors, identity added by the
// RPC layer), and their binary form, which both ends of an RPC connection read
// and write byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Json {
class Value;
}

namespace kvn::serialization {
class out_stream_ifc;
class in_stream_ifc;
template <typename T>
struct binary_form_traits;
template <typename T>
struct json_form_traits;
}  // namespace kvn::serialization

namespace kvn::event_routing {

// A value is used either as a number or as a text; the setters below clear the
// other field.
struct routing_parameter_value {
  std::int64_t numValue = 0;
  std::string textValue;

  bool operator==(const routing_parameter_value&) const = default;
};

using RoutingParameters = std::map<std::string, routing_parameter_value>;

// Names read or written by the routers and the typed request layer; the
// spellings are shared with peers in other processes.
namespace routing_parameter_names {
inline constexpr const char* synchronous = "synchronous";
inline constexpr const char* cumulative_event_count = "cumulative_event_count";
inline constexpr const char* monitoring_message_id = "monitoring_message_id";
inline constexpr const char* monitoring_message_pid = "monitoring_message_pid";
inline constexpr const char* target_session = "target_session";
inline constexpr const char* prefer_local_request_handlers = "prefer_local_request_handlers";
inline constexpr const char* skip_request_fallbacks = "skip_request_fallbacsk";
inline constexpr const char* suppress_not_processed_exception = "supress_not_processed_exception";
}  // namespace routing_parameter_names

// Stores the number with an empty text.
void SetRoutingParameter(RoutingParameters& params, const std::string& name, std::int64_t number);
// Stores the text with the number 0.
void SetRoutingParameter(RoutingParameters& params, const std::string& name, std::string_view text);
inline void SetRoutingParameter(RoutingParameters& params, const std::string& name, const char* text) {
  SetRoutingParameter(params, name, std::string_view(text));
}

// One record per entry in name order: u32 name length, name, i64 number, u32 text
// length, text; little-endian, nothing else.
std::vector<std::uint8_t> RoutingParametersToBinary(const RoutingParameters& params);

// Reads the records back; a later record replaces an earlier one of the same
// name, and a record with a text reads as that text with the number 0. Throws
// kvn::exceptions::error "Invalid binary event routing data" for cut input.
RoutingParameters RoutingParametersFromBinary(const std::uint8_t* data, std::size_t size);

}  // namespace kvn::event_routing

// The attribute list of monitoring records (routing parameters and the handling
// information's attributes) in the serialization layer's forms (monitor_forms.cpp).
// Binary: u32 count, then per entry in name order the name, the 8-byte number and
// the text; the count may not exceed the whole input ("kvn::serialization::
// Deserialize: Invalid container size: " and the count); a repeated name keeps its
// first entry; the list read replaces the target. JSON: [[name, {"numValue",
// "textValue"}], ...]; null reads as the empty list, a null "numValue" as 0.
// (The routing parameters of RPC calls use RoutingParametersToBinary, without a count.)
template <>
struct kvn::serialization::binary_form_traits<kvn::event_routing::RoutingParameters> {
  static void write(out_stream_ifc& out, const kvn::event_routing::RoutingParameters& value);
  static void read(in_stream_ifc& in, kvn::event_routing::RoutingParameters& value);
};
template <>
struct kvn::serialization::json_form_traits<kvn::event_routing::RoutingParameters> {
  static Json::Value to_json(const kvn::event_routing::RoutingParameters& value);
  static void from_json(const Json::Value& json, kvn::event_routing::RoutingParameters& value);
};
