// The client side of the settings requests: a typed read asked of the process
// that runs the settings service, through the request router.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/settings_accessor/property_path.h"

namespace kvn::settings {

// The longest a remote read waits for the service's answer, in milliseconds,
// passed with the request as its RPC call timeout ("rpc_call_timeout_ms").
inline constexpr std::int64_t kRemoteReadTimeoutMs = 10000;

// Sends "app.settings.GetPropertyOrDefault<Type>" with the path's text and
// returns the answer's code; on code 0 `value` takes the answer's value, else it
// is left as it was. Throws kvn::exceptions::property_error 4317 "Path is not
// valid" before sending for a path that is not valid, and the request errors
// (request_was_not_processed, request_error, no_output_data,
// unexpected_data_type, data_type_not_registered) with `value` unchanged.
std::int32_t ReadFromService(const PropertyPath& path, std::int32_t& value);
std::int32_t ReadFromService(const PropertyPath& path, std::int64_t& value);
std::int32_t ReadFromService(const PropertyPath& path, std::wstring& value);
std::int32_t ReadFromService(const PropertyPath& path, std::vector<std::wstring>& value);
std::int32_t ReadFromService(const PropertyPath& path, std::vector<std::uint8_t>& value);

}  // namespace kvn::settings
