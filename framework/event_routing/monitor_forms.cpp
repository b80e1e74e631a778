// The binary and JSON forms of the attribute list and of the handling
// information that monitoring records carry to tools in other processes.
#include <json/value.h>

#include "framework/event_routing/monitor.h"
#include "framework/event_routing/routing_parameters.h"
#include "framework/serialization/binary_form.h"
#include "framework/serialization/enum_conversion_maps.h"
#include "framework/serialization/json_form.h"

namespace kvn::event_routing::monitor {

struct request_handling_phase_ConversionMaps
    : kvn::serialization::impl::EnumConversionMaps<request_handling_phase> {
  // A new phase has to be added to this list as well as to the enum and to the switch in
  // request_handling_phase_name, which gives "" for a value it does not know.
  request_handling_phase_ConversionMaps() {
    for (const auto phase : {request_handling_phase::beforeHandling, request_handling_phase::localHandlers,
                             request_handling_phase::allHandlers, request_handling_phase::fallbackHandlers,
                             request_handling_phase::finished, request_handling_phase::redirectionHandlers,
                             request_handling_phase::rpc})
      Add(phase, request_handling_phase_name(phase));
  }
};

}  // namespace kvn::event_routing::monitor

namespace kvn::serialization {

using kvn::event_routing::RoutingParameters;
using kvn::event_routing::routing_parameter_value;
using kvn::event_routing::monitor::handler_info;
using kvn::event_routing::monitor::request_handling_phase;
using kvn::event_routing::monitor::request_handling_phase_ConversionMaps;
using kvn::event_routing::monitor::timed_handler_info;

namespace {

const impl::EnumConversionMaps<request_handling_phase>& PhaseMaps() {
  return EnumConversionMapsOf<request_handling_phase_ConversionMaps>();
}

// A member of an object; null when the value is no object or lacks the member.
const Json::Value& Member(const Json::Value& json, const char* name) {
  // isObject() has to come first, since isMember() may not be called on an array, string or
  // number. Readers built on this treat a missing member and an explicit null alike.
  if (!json.isObject() || !json.isMember(name)) return NullJsonValue();
  return json[name];
}

// A handler entry's level: null reads as -1 (unset).
void PathLevelFromJson(const Json::Value& json, std::int32_t& level) {
  // Also taken when the member is missing, because Member() hands over null then. The level is
  // overwritten, so a reused entry does not keep its former one.
  if (json.isNull()) {
    level = -1;
    return;
  }
  FromJson(json, level);
}

}  // namespace

// The order of count, name, number and text is the wire format; read() below takes them back in
// the same order, so both must change together.
void binary_form_traits<RoutingParameters>::write(out_stream_ifc& out, const RoutingParameters& value) {
  detail::write_count(out, value.size());
  for (const auto& [name, entry] : value) {
    Serialize(out, name);
    Serialize(out, entry.numValue);
    Serialize(out, entry.textValue);
  }
}

void binary_form_traits<RoutingParameters>::read(in_stream_ifc& in, RoutingParameters& value) {
  const std::uint32_t count = detail::read_count(in);
  // Rejects a count greater than the stream's size before the loop starts: 5000 entries announced
  // with a size() of 40 throws at once.
  if (count > in.size()) detail::throw_invalid_map_size(count);
  // Entries are gathered in a local list and moved out at the end, so a Deserialize that throws
  // partway leaves the caller's value as it was.
  RoutingParameters read;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string name;
    routing_parameter_value entry;
    Deserialize(in, name);
    Deserialize(in, entry.numValue);
    Deserialize(in, entry.textValue);
    read.emplace(std::move(name), std::move(entry));  // a repeated name keeps its first entry
  }
  value = std::move(read);
}

// Writes an array of pairs, not an object keyed by name. An attribute "a" with number 7 and text
// "x" becomes [["a", {"numValue": 7, "textValue": "x"}]], and an empty list becomes [].
Json::Value json_form_traits<RoutingParameters>::to_json(const RoutingParameters& value) {
  Json::Value list(Json::arrayValue);
  for (const auto& [name, entry] : value) {
    Json::Value object(Json::objectValue);
    // Json::Value has several integer constructors; the cast picks the signed 64-bit one.
    object["numValue"] = Json::Value(static_cast<Json::Int64>(entry.numValue));
    object["textValue"] = Json::Value(entry.textValue);
    Json::Value pair(Json::arrayValue);
    pair.append(Json::Value(name));
    pair.append(std::move(object));
    list.append(std::move(pair));
  }
  return list;
}

void json_form_traits<RoutingParameters>::from_json(const Json::Value& json, RoutingParameters& value) {
  if (json.isNull()) {
    value.clear();
    return;
  }
  if (!json.isArray()) detail::throw_json_error("kvn::serialization::FromJson: Array value expected.");
  // Unlike the binary reader, this one fills the caller's list directly: if a later pair throws,
  // the former content is gone and the pairs read so far remain.
  value.clear();
  for (Json::ArrayIndex i = 0; i < json.size(); ++i) {
    const Json::Value& pair = json[i];
    if (!pair.isArray()) detail::throw_json_error("kvn::serialization::FromJson: Array value expected.");
    if (pair.size() != 2) detail::throw_json_error("kvn::serialization::FromJson: Array size should be exactly 2.");
    std::string name;
    FromJson(pair[0u], name);
    // Made anew for each pair, so a pair without "numValue" keeps the default number instead of
    // the one from the pair before. If the second element is no object, both members come out as
    // null.
    routing_parameter_value entry;
    const Json::Value& number = Member(pair[1u], "numValue");
    if (!number.isNull()) FromJson(number, entry.numValue);
    FromJson(Member(pair[1u], "textValue"), entry.textValue);
    value.emplace(std::move(name), std::move(entry));  // a repeated name keeps its first entry
  }
}

Json::Value json_form_traits<handler_info>::to_json(const handler_info& value) {
  Json::Value object(Json::objectValue);
  object["pathLevel"] = Json::Value(value.pathLevel);
  object["description"] = Json::Value(value.description);
  return object;
}

// JSON that is not an object is not rejected here: both members then read as null, which gives
// level -1.
void json_form_traits<handler_info>::from_json(const Json::Value& json, handler_info& value) {
  PathLevelFromJson(Member(json, "pathLevel"), value.pathLevel);
  FromJson(Member(json, "description"), value.description);
}

Json::Value json_form_traits<timed_handler_info>::to_json(const timed_handler_info& value) {
  Json::Value object(Json::objectValue);
  object["pathLevel"] = Json::Value(value.pathLevel);
  object["description"] = Json::Value(value.description);
  // An unmeasured time goes in as a NaN real, with no special case here.
  object["durationSec"] = Json::Value(value.durationSec);
  object["cpuSec"] = Json::Value(value.cpuSec);
  return object;
}

void json_form_traits<timed_handler_info>::from_json(const Json::Value& json, timed_handler_info& value) {
  PathLevelFromJson(Member(json, "pathLevel"), value.pathLevel);
  FromJson(Member(json, "description"), value.description);
  // A missing time arrives as null and so reads as NaN, the same as one that was never measured.
  FromJson(Member(json, "durationSec"), value.durationSec);
  FromJson(Member(json, "cpuSec"), value.cpuSec);
}

Json::Value json_form_traits<request_handling_phase>::to_json(request_handling_phase value) {
  return PhaseMaps().EnumToJson(value);
}

void json_form_traits<request_handling_phase>::from_json(const Json::Value& json, request_handling_phase& value) {
  // Null is settled before the tables are consulted and gives the phase numbered 0, which is also
  // the default in request_handling_info_3.
  if (json.isNull()) {
    value = request_handling_phase::beforeHandling;
    return;
  }
  PhaseMaps().EnumFromJson(json, value);
}

}  // namespace kvn::serialization
