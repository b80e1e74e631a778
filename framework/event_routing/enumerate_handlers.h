// The handler lists that the two built-in enumeration requests answer with: one
// row per router (the default event router, with the second form also every
// channel, then the request and the snowball router).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kvn::event_routing {
namespace impl {
class ThisModule;
}

namespace enumerate_handlers {

enum class handler_type : std::int32_t { undefined = 0, event = 1, request = 2, snowball = 3 };

struct handler_list {
  handler_type type = handler_type::undefined;
  std::vector<std::pair<std::string, std::string>> handlers;
};

struct handler_list_2 {
  handler_type type = handler_type::undefined;
  std::vector<std::pair<std::string, std::string>> handlers;
  std::string channelId;
};

// Event (default router), request, snowball.
std::vector<handler_list> CollectHandlerLists(impl::ThisModule& module);
// Event (default router, channelId ""), one event row per channel in creation
// order, request, snowball.
std::vector<handler_list_2> CollectHandlerLists2(impl::ThisModule& module);

}  // namespace enumerate_handlers
}  // namespace kvn::event_routing
