#include "framework/event_routing/enumerate_handlers.h"

#include "framework/event_routing/module.h"
#include "framework/event_routing/request.h"
#include "framework/serialization/type_registration.h"

namespace kvn::event_routing::enumerate_handlers {

namespace {

handler_entries Entries(const std::vector<std::pair<std::string, std::string>>& found) {
  return handler_entries(found.begin(), found.end());
}

}  // namespace

std::vector<handler_list> CollectHandlerLists(impl::ThisModule& module) {
  std::vector<handler_list> rows;
  rows.push_back({handler_type::event, Entries(module.GetEventRouting()->EnumerateHandlers())});
  rows.push_back({handler_type::request, Entries(module.GetRequestRouting()->EnumerateHandlers())});
  rows.push_back({handler_type::snowball, Entries(module.GetSnowballRouting()->EnumerateHandlers())});
  return rows;
}

std::vector<handler_list_2> CollectHandlerLists2(impl::ThisModule& module) {
  std::vector<handler_list_2> rows;
  rows.push_back({handler_type::event, Entries(module.GetEventRouting()->EnumerateHandlers()), std::string()});
  if (auto channels = module.Channels()) {
    for (const auto& [name, router] : *channels)
      rows.push_back({handler_type::event, Entries(router->EnumerateHandlers()), name});
  }
  rows.push_back({handler_type::request, Entries(module.GetRequestRouting()->EnumerateHandlers()), std::string()});
  rows.push_back({handler_type::snowball, Entries(module.GetSnowballRouting()->EnumerateHandlers()), std::string()});
  return rows;
}

void RegisterEnumerationHandlers(impl::ThisModule& module, kvn::tasklib::registrations& registrations) {
  kvn::serialization::RegisterTypeForProcess<std::tuple<>, 1>();
  kvn::serialization::RegisterTypeForProcess<handler_lists_answer, 1>();
  kvn::serialization::RegisterTypeForProcess<handler_lists_2_answer, 1>();
  // The handlers hold the module by plain pointer: the module releases these
  // registrations first thing in its destructor, which waits for running calls.
  impl::ThisModule* owner = &module;
  auto router = module.GetRequestRouting();
  registrations.add(router->RegisterFallbackHandler(
      request_path,
      Request<std::vector<handler_list>>::RequestHandler([owner] { return CollectHandlerLists(*owner); }),
      handler_description));
  registrations.add(router->RegisterFallbackHandler(
      request_path_2,
      Request<std::vector<handler_list_2>>::RequestHandler([owner] { return CollectHandlerLists2(*owner); }),
      handler_description));
}

}  // namespace kvn::event_routing::enumerate_handlers
