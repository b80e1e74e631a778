// Full paths name the messages a peer asks an endpoint to resend: an optional
// bracket that lists kinds, then a path mask of the local routers:
// "[" kinds separated by ';' "]" mask, the kinds among "event", "request" and
// "snowball". No bracket, an empty bracket, or a bracket naming none of the
// three words stands for all three kinds.
#pragma once

#include <string>
#include <vector>

#include "framework/event_routing/rpc/notification_type.h"

namespace kvn::event_routing {

// Splits a full path: `kinds` is the text between a leading '[' and the first
// ']' ("" without a leading '['), `mask` the rest. Throws kvn::exceptions::error
// "kvn::event_routing::ParseFullPath: Invalid full path. Missing ']' character."
// when a leading '[' has no ']'.
void ParseFullPath(const std::string& fullPath, std::string& kinds, std::string& mask);

// The full path with `kindWord` added to its kinds: "app.*" with "event" gives
// "[event]app.*", "[request]app.*" with "snowball" gives "[request;snowball]app.*".
// Throws as ParseFullPath does.
std::string ComposeFullPath(const std::string& kindWord, const std::string& fullPath);

namespace rpc {
// The kinds a full path's kinds text asks for, in the order event, request,
// snowball: those whose word is one of its ';'-separated tokens (compared
// exactly), or all three when none is.
std::vector<notification_type> RequestedKinds(const std::string& kinds);
}  // namespace rpc

}  // namespace kvn::event_routing
