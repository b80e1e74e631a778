/*
 * Decides which messages pass, by path and by target session, and looks up routing parameters.
 * ParsePathMask turns mask text into the entries that MatchesPathMask compares; the two must agree
 * that a prefix entry is either empty or ends with a dot.
 */
#include "framework/event_routing/rpc/path_mask.h"

#include <cstring>

#include "platform/pipes/wts.h"

namespace kvn::event_routing::rpc {

PathMaskEntry ParsePathMask(const std::string& mask) {
  PathMaskEntry entry;
  if (!mask.empty() && mask.back() == '*') {
    entry.text = mask.substr(0, mask.size() - 1);
    // The added dot keeps the match on whole path segments: "app*" and "app.*" both become "app.",
    // which matches "app.start" but neither "apple.start" nor "app". A lone "*" leaves an empty
    // prefix that matches every path.
    if (!entry.text.empty() && entry.text.back() != '.') entry.text += '.';
    entry.isPrefix = true;
  } else {
    entry.text = mask;
  }
  return entry;
}

bool MatchesPathMask(const std::string& path, const std::vector<PathMaskEntry>& masks) {
  for (const PathMaskEntry& entry : masks) {
    if (entry.isPrefix ? path.compare(0, entry.text.size(), entry.text) == 0 && path.size() >= entry.text.size()
                       : path == entry.text)
      return true;
  }
  return false;
}

namespace {
bool IsSessionActive(DWORD session) {
  LPWSTR buffer = nullptr;
  DWORD bytes = 0;
  // A failed query counts as not active, so the filter holds the message back.
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSConnectState, &buffer, &bytes)) return false;
  bool active = false;
  if (buffer != nullptr && bytes >= 4) {
    std::int32_t state = 0;
    std::memcpy(&state, buffer, sizeof state);
    active = state == WTSActive;
  }
  if (buffer != nullptr) WTSFreeMemory(buffer);
  return active;
}
}  // namespace

bool DefaultNotificationFilter(notification_type, const RoutingParameters& params, DWORD targetSession) {
  try {
    // Checked first: a message that names a sender endpoint is refused whatever its target session
    // says.
    if (params.find("rpc_sender_endpoint_name") != params.end()) return false;
    auto target = params.find("target_session");
    if (target == params.end()) return true;
    const std::int64_t value = target->second.numValue;
    switch (value) {
      case -3:
        return false;
      case -2:
        return true;
      case -1:
        return IsSessionActive(targetSession);
      default:
        // Only the low 32 bits are compared, so a value of 2 passes for session 2 alone. Negative
        // values other than the cases above also land here and wrap to large session numbers.
        return static_cast<std::uint32_t>(value & 0xFFFFFFFF) == targetSession;
    }
  } catch (...) {
    return false;
  }
}

// Gives the same empty text for a missing parameter and for one whose text is empty, as a purely
// numeric one may be; FindRoutingParameterEntry also returns the name and number.
std::string FindRoutingParameter(const RoutingParameters& params, const std::string& name) {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second.textValue;
}

routing_parameter_entry FindRoutingParameterEntry(const RoutingParameters& params, const std::string& name) {
  auto it = params.find(name);
  if (it == params.end()) return {};
  return {it->first, it->second.numValue, it->second.textValue};
}

}  // namespace kvn::event_routing::rpc
