#include "framework/serialization/json_form.h"

namespace kvn::serialization {

const Json::Value& NullJsonValue() {
  // Never destroyed: monitored events are still decoded at exit.
  static const Json::Value& null_value = *new Json::Value;
  return null_value;
}

namespace detail {
void throw_json_error(const char* message) { throw kvn::exceptions::error(message); }
void throw_json_error(int code, const char* message) { throw kvn::exceptions::error(code, message); }
}  // namespace detail

}  // namespace kvn::serialization
