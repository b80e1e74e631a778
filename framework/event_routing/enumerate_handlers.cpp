#include "framework/event_routing/enumerate_handlers.h"

#include "framework/event_routing/module.h"

namespace kvn::event_routing::enumerate_handlers {

std::vector<handler_list> CollectHandlerLists(impl::ThisModule& module) {
  std::vector<handler_list> rows;
  rows.push_back({handler_type::event, module.GetEventRouting()->EnumerateHandlers()});
  rows.push_back({handler_type::request, module.GetRequestRouting()->EnumerateHandlers()});
  rows.push_back({handler_type::snowball, module.GetSnowballRouting()->EnumerateHandlers()});
  return rows;
}

std::vector<handler_list_2> CollectHandlerLists2(impl::ThisModule& module) {
  std::vector<handler_list_2> rows;
  rows.push_back({handler_type::event, module.GetEventRouting()->EnumerateHandlers(), std::string()});
  if (auto channels = module.Channels()) {
    for (const auto& [name, router] : *channels) rows.push_back({handler_type::event, router->EnumerateHandlers(), name});
  }
  rows.push_back({handler_type::request, module.GetRequestRouting()->EnumerateHandlers(), std::string()});
  rows.push_back({handler_type::snowball, module.GetSnowballRouting()->EnumerateHandlers(), std::string()});
  return rows;
}

}  // namespace kvn::event_routing::enumerate_handlers
