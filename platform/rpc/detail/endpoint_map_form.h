// The text form of the endpoint map's record files, shared with the tests that write
// damaged records.
#pragma once

#include <string>
#include <string_view>

namespace kvn::platform::rpc::detail {

// A record field: "x" followed by the hex digits of the bytes (never an empty field).
std::string endpoint_map_field(std::string_view bytes);

}  // namespace kvn::platform::rpc::detail
