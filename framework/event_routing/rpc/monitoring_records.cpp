/*
 * Registers the monitoring record tuples and turns an exception into data that can cross
 * processes. FillRemoteException captures a thrown exception as a chain of levels, and the JSON
 * traits write that chain as nested objects and read it back. Both directions loop over the levels
 * instead of recursing.
 */
#include "framework/event_routing/rpc/monitoring_records.h"

#include <cstdint>
#include <vector>

namespace kvn::event_routing::rpc {

void RegisterMonitoringRecordTypes() {
  kvn::serialization::RegisterTypeForProcess<EventMonitoringData, 1>();
  kvn::serialization::RegisterTypeForProcess<RequestMonitoringData, 1>();
  kvn::serialization::RegisterTypeForProcess<SnowballMonitoringData, 1>();
}

void FillRemoteException(remote_exception_data& target, const std::exception_ptr& exception) {
  // Reset first, so a reused target keeps nothing of an earlier exception when the pointer is null
  // or holds a non-standard type.
  target = remote_exception_data();
  if (!exception) return;
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    FromException(target, e);
  } catch (...) {
    // Not a standard exception: the record keeps its defaults.
  }
}

}  // namespace kvn::event_routing::rpc

namespace kvn::serialization {

using kvn::event_routing::remote_exception_data;

namespace {

Json::Value LevelToJson(const remote_exception_data& level) {
  Json::Value object(Json::objectValue);
  object["exceptionType"] = Json::Value(level.exceptionType);
  object["message"] = Json::Value(level.message);
  // Goes through 32 bits first: -1 becomes 4294967295, which from_json can read back. Widened
  // directly, it would become 18446744073709551615 and no longer fit there.
  object["code"] = Json::Value(static_cast<Json::UInt64>(static_cast<std::uint32_t>(level.code)));
  object["nestedException"] = Json::Value();
  return object;
}

// A missing member and a parent that isn't an object both read as null, so from_json needs no
// separate checks for them.
const Json::Value& Member(const Json::Value& json, const char* name) {
  if (!json.isObject() || !json.isMember(name)) return NullJsonValue();
  return json[name];
}

}  // namespace

Json::Value json_form_traits<remote_exception_data>::to_json(const remote_exception_data& value) {
  // Built from the innermost level outwards, so that no call nests per level.
  std::vector<const remote_exception_data*> levels;
  for (const remote_exception_data* level = &value; level != nullptr; level = level->nested.get())
    levels.push_back(level);
  // Starts as null, which becomes the innermost level's "nestedException". For A holding B holding
  // C, the loop wraps C, then B, then A.
  Json::Value inner;
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    Json::Value object = LevelToJson(**it);
    object["nestedException"] = std::move(inner);
    inner = std::move(object);
  }
  return inner;
}

void json_form_traits<remote_exception_data>::from_json(const Json::Value& json, remote_exception_data& value) {
  remote_exception_data* level = &value;
  const Json::Value* object = &json;
  std::size_t levels = 1;
  for (;;) {
    FromJson(Member(*object, "exceptionType"), level->exceptionType);
    FromJson(Member(*object, "message"), level->message);
    const Json::Value& code = Member(*object, "code");
    if (code.isNull()) {
      // An absent or null code reads as -1; a present 4294967295 also ends up as -1 through the
      // cast below.
      level->code = -1;
    } else {
      std::uint32_t number = 0;
      FromJson(code, number);
      level->code = static_cast<std::int32_t>(number);
    }
    const Json::Value& nested = Member(*object, "nestedException");
    if (nested.isNull()) {
      // Ends the chain here, so levels the value held before the read don't remain behind the last
      // one in the JSON.
      level->ResetNested();
      return;
    }
    level = &level->NestedLevelToRead(levels);
    object = &nested;
  }
}

}  // namespace kvn::serialization
