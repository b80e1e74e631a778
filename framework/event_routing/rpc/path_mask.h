// The path masks that decide which incoming paths an endpoint accepts, the default
// notification filter, and lookups in routing parameters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/event_routing/routing_parameters.h"
#include "framework/event_routing/rpc/rpc_endpoint_ifc.h"

namespace kvn::event_routing::rpc {

// A mask ending in '*' matches by prefix ("a.*" and "a*" both match "a." and below;
// "*" matches every path, the empty one too); any other mask matches one path exactly.
struct PathMaskEntry {
  std::string text;
  bool isPrefix = false;
  bool operator==(const PathMaskEntry&) const = default;
};

PathMaskEntry ParsePathMask(const std::string& mask);
// The entries in order; the first match answers true. Byte comparisons.
bool MatchesPathMask(const std::string& path, const std::vector<PathMaskEntry>& masks);

// The notification callback installed when none is given: a message that came from
// another endpoint is not passed on; "target_session" absent or -2: every session;
// -3: none; -1: only an active session; otherwise that session.
bool DefaultNotificationFilter(notification_type kind, const RoutingParameters& params, DWORD targetSession);

// A copy of the entry's text (empty when absent); never inserts.
std::string FindRoutingParameter(const RoutingParameters& params, const std::string& name);

struct routing_parameter_entry {
  std::string name;
  std::int64_t numValue = 0;
  std::string textValue;
};
// A copy of the whole entry (empty name, 0 and empty text when absent); never inserts.
routing_parameter_entry FindRoutingParameterEntry(const RoutingParameters& params, const std::string& name);

}  // namespace kvn::event_routing::rpc
