/*
 * Splits and rebuilds full paths, and turns the text of their bracket into message kinds.
 * ComposeFullPath goes through ParseFullPath, so a missing ']' throws there too, and its result
 * always starts with a bracket. ParseFullPath does not check the words between the brackets;
 * RequestedKinds skips those it does not know.
 */
#include "framework/event_routing/rpc/full_path.h"

#include "framework/core/exceptions.h"

namespace kvn::event_routing {

namespace rpc {
const char* NotificationTypeWord(notification_type kind) noexcept {
  switch (kind) {
    case notification_type::event: return "event";
    case notification_type::request: return "request";
    case notification_type::snowball: return "snowball";
  }
  return "";
}

std::vector<notification_type> RequestedKinds(const std::string& kinds) {
  std::vector<std::string> tokens;
  std::string::size_type start = 0;
  for (;;) {
    const auto end = kinds.find(';', start);
    tokens.push_back(kinds.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::vector<notification_type> requested;
  // Looping over the kinds outside and the tokens inside fixes the order and drops repeats:
  // "snowball;event;event" gives event, then snowball.
  for (const auto kind : {notification_type::event, notification_type::request, notification_type::snowball}) {
    for (const auto& token : tokens) {
      if (token == NotificationTypeWord(kind)) {
        requested.push_back(kind);
        break;
      }
    }
  }
  if (requested.empty()) requested = {notification_type::event, notification_type::request, notification_type::snowball};
  return requested;
}
}  // namespace rpc

void ParseFullPath(const std::string& fullPath, std::string& kinds, std::string& mask) {
  // Worked out in locals, so that an output may be the input itself.
  std::string parsed_kinds;
  std::string parsed_mask = fullPath;
  if (!fullPath.empty() && fullPath.front() == '[') {
    const auto close = fullPath.find(']');
    if (close == std::string::npos)
      throw kvn::exceptions::error("kvn::event_routing::ParseFullPath: Invalid full path. Missing ']' character.");
    // The ']' is at index 1 at the earliest, so "[]app.*" takes zero characters and leaves the
    // kinds empty.
    parsed_kinds = fullPath.substr(1, close - 1);
    parsed_mask = fullPath.substr(close + 1);
  }
  kinds = std::move(parsed_kinds);
  mask = std::move(parsed_mask);
}

std::string ComposeFullPath(const std::string& kindWord, const std::string& fullPath) {
  std::string kinds;
  std::string mask;
  ParseFullPath(fullPath, kinds, mask);
  std::string composed = "[";
  // Words already listed are not looked for, so "[event]app.*" with "event" gives
  // "[event;event]app.*", which RequestedKinds reads as one event.
  if (!kinds.empty()) composed += kinds + ";";
  composed += kindWord + "]" + mask;
  return composed;
}

}  // namespace kvn::event_routing
