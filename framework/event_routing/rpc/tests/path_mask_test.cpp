// Path masks of an endpoint and the default notification filter.
#include <gtest/gtest.h>

#include "framework/event_routing/rpc/path_mask.h"
#include "platform/pipes/wts.h"

namespace kvn::event_routing::rpc {
namespace {

// Checks parsing and matching together: each mask goes through ParsePathMask and is tried as a
// list of one entry, so a wrong result can come from either step. The checks after the loop pin
// the parsed form by itself.
TEST(PathMask, MasksAcceptAndRefuse) {
  struct Case {
    const char* mask;
    const char* path;
    bool accepted;
  };
  // A trailing star becomes a prefix that ends in a dot, and a bare star the empty prefix. So
  // "foo*" parses to "foo." and takes "foo.bar", but neither "foobar" nor "foo". A mask without a
  // star must equal the whole path.
  const Case cases[] = {
      {"event_routing.*", "event_routing.rpc.endpoint.created", true},
      {"event_routing.*", "event_routing.", true},
      {"event_routing.*", "event_routing", false},
      {"event_routing.*", "event_routingX", false},
      {"foo*", "foo.bar", true},
      {"foo*", "foobar", false},
      {"foo*", "foo", false},
      {"*", "", true},
      {"*", "anything.at.all", true},
      {"a.b", "a.b", true},
      {"a.b", "a.b.c", false},
      {"a.b", "a", false},
      {"", "", true},
      {"", "x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchesPathMask(c.path, {ParsePathMask(c.mask)}), c.accepted) << c.mask << " / " << c.path;
  // An empty list refuses the path, unlike a list holding the mask "*".
  EXPECT_FALSE(MatchesPathMask("x", {}));
  EXPECT_EQ(ParsePathMask("foo*"), (PathMaskEntry{"foo.", true}));
  EXPECT_EQ(ParsePathMask("a.*"), (PathMaskEntry{"a.", true}));
  EXPECT_EQ(ParsePathMask("*"), (PathMaskEntry{"", true}));
  // Entries are tried in order; any one answers.
  EXPECT_TRUE(MatchesPathMask("b.x", {ParsePathMask("a.*"), ParsePathMask("b.*")}));
}

// Takes numbers only; a text parameter is added to the result with SetRoutingParameter.
RoutingParameters Params(std::initializer_list<std::pair<const char*, std::int64_t>> numbers) {
  RoutingParameters params;
  for (const auto& [name, value] : numbers) SetRoutingParameter(params, name, value);
  return params;
}

// The sessions the machine reports active, and one that does not exist.
std::vector<DWORD> ActiveSessions() {
  PWTS_SESSION_INFOW sessions = nullptr;
  DWORD count = 0;
  std::vector<DWORD> active;
  // If the enumeration fails the list stays empty, and a caller that loops over it checks nothing.
  if (WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
    for (DWORD i = 0; i < count; ++i)
      if (sessions[i].State == WTSActive) active.push_back(sessions[i].SessionId);
    // WTS allocated the array, so it goes back through WTSFreeMemory, after the ids were copied
    // out.
    WTSFreeMemory(sessions);
  }
  return active;
}

TEST(DefaultNotificationFilter, DecidesByTargetSessionAndSender) {
  // With a sender endpoint name set, -2 refuses the event; the loop below shows -2 accepted when
  // no sender is named.
  RoutingParameters fromEndpoint = Params({{"target_session", -2}});
  SetRoutingParameter(fromEndpoint, "rpc_sender_endpoint_name", "peer");
  EXPECT_FALSE(DefaultNotificationFilter(notification_type::event, fromEndpoint, 1));
  // For each session, a missing target accepts, -2 without a sender accepts and -3 refuses. Target
  // 5 accepts just one of the four, session 5.
  for (DWORD session : {0u, 1u, 5u, 77u}) {
    EXPECT_TRUE(DefaultNotificationFilter(notification_type::request, RoutingParameters(), session)) << session;
    EXPECT_TRUE(DefaultNotificationFilter(notification_type::snowball, Params({{"target_session", -2}}), session)) << session;
    EXPECT_FALSE(DefaultNotificationFilter(notification_type::event, Params({{"target_session", -3}}), session)) << session;
    EXPECT_EQ(DefaultNotificationFilter(notification_type::event, Params({{"target_session", 5}}), session), session == 5) << session;
  }
  // Only the low 32 bits name the session.
  EXPECT_TRUE(DefaultNotificationFilter(notification_type::event, Params({{"target_session", (std::int64_t{1} << 32) | 5}}), 5));
  // -1: a session in the state WTSActive only.
  EXPECT_FALSE(DefaultNotificationFilter(notification_type::event, Params({{"target_session", -1}}), 0));  // services: disconnected
  EXPECT_FALSE(DefaultNotificationFilter(notification_type::event, Params({{"target_session", -1}}), 0x7FFF0000));  // none such
  // Depends on the machine: with no active session the loop body does not run.
  for (DWORD active : ActiveSessions())
    EXPECT_TRUE(DefaultNotificationFilter(notification_type::event, Params({{"target_session", -1}}), active)) << active;
}

TEST(RoutingParameterLookups, NeverInsert) {
  RoutingParameters params;
  SetRoutingParameter(params, "name", "text");
  EXPECT_EQ(FindRoutingParameter(params, "name"), "text");
  EXPECT_EQ(FindRoutingParameter(params, "absent"), "");
  const auto entry = FindRoutingParameterEntry(params, "absent");
  EXPECT_EQ(entry.name, "");
  EXPECT_EQ(entry.numValue, 0);
  EXPECT_EQ(FindRoutingParameterEntry(params, "name").textValue, "text");
  // Still one entry after lookups of "absent" by both functions, so neither added a default entry
  // as a map's operator[] would.
  EXPECT_EQ(params.size(), 1u);
}

}  // namespace
}  // namespace kvn::event_routing::rpc
