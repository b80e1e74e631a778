// The handler lists that the two built-in enumeration requests answer with: one
// row per router (the default event router, with the second form also every
// channel, then the request and the snowball router). The module answers
// "event_routing.enumerate_handlers" and "event_routing.enumerate_handlers2"
// with them through fallback handlers of its request router; the answers cross
// processes in their binary and JSON forms.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "framework/serialization/enum_conversion_maps.h"
#include "framework/serialization/record.h"
#include "framework/serialization/type_name.h"
#include "framework/tasklib/keep_registered.h"

namespace kvn::event_routing {
namespace impl {
class ThisModule;
}

namespace enumerate_handlers {

enum class handler_type : std::int32_t { undefined = 0, event = 1, request = 2, snowball = 3 };

// The JSON names of the handler kinds.
struct handler_type_ConversionMaps : kvn::serialization::impl::EnumConversionMaps<handler_type> {
  handler_type_ConversionMaps() {
    Add(handler_type::undefined, "undefined");
    Add(handler_type::event, "event");
    Add(handler_type::request, "request");
    Add(handler_type::snowball, "snowball");
  }
};

// One registered handler: the path it is registered for and its description.
// The JSON form is {"path", "description"}, the binary form the two strings.
struct handler_entry : std::pair<std::string, std::string> {
  using std::pair<std::string, std::string>::pair;
  handler_entry() = default;
  handler_entry(const std::pair<std::string, std::string>& entry) : pair(entry) {}  // NOLINT: implicit on purpose
};

using handler_entries = std::vector<handler_entry>;

struct handler_list {
  handler_type type = handler_type::undefined;
  handler_entries handlers;
};

struct handler_list_2 {
  handler_type type = handler_type::undefined;
  handler_entries handlers;
  std::string channelId;
};

// The answers: the row vector and the empty tuple of returned arguments.
using handler_lists_answer = std::pair<std::vector<handler_list>, std::tuple<>>;
using handler_lists_2_answer = std::pair<std::vector<handler_list_2>, std::tuple<>>;

inline constexpr char request_path[] = "event_routing.enumerate_handlers";
inline constexpr char request_path_2[] = "event_routing.enumerate_handlers2";
inline constexpr char handler_description[] = "event_routing_enumerate_handlers_handler";

// Event (default router), request, snowball.
std::vector<handler_list> CollectHandlerLists(impl::ThisModule& module);
// Event (default router, channelId ""), one event row per channel in creation
// order, request, snowball.
std::vector<handler_list_2> CollectHandlerLists2(impl::ThisModule& module);

// Registers the empty tuple and the two answer types with the serialization
// modules (once per process), then both requests as fallback handlers of the
// module's request router; the cookies go to `registrations`.
void RegisterEnumerationHandlers(impl::ThisModule& module, kvn::tasklib::registrations& registrations);

}  // namespace enumerate_handlers
}  // namespace kvn::event_routing

template <>
struct kvn::serialization::type_name_traits<kvn::event_routing::enumerate_handlers::handler_type> {
  static constexpr const char* name = "enum kvn::event_routing::enumerate_handlers::handler_type";
};

template <>
struct kvn::serialization::enum_conversion_traits<kvn::event_routing::enumerate_handlers::handler_type> {
  static const impl::EnumConversionMaps<kvn::event_routing::enumerate_handlers::handler_type>& maps() {
    return EnumConversionMapsOf<kvn::event_routing::enumerate_handlers::handler_type_ConversionMaps>();
  }
};

template <>
struct kvn::serialization::record_traits<kvn::event_routing::enumerate_handlers::handler_entry> {
  using pair_type = std::pair<std::string, std::string>;
  static constexpr const char* type_name = "struct kvn::event_routing::enumerate_handlers::handler_entry";
  static constexpr auto fields =
      std::make_tuple(field("path", &pair_type::first), field("description", &pair_type::second));
};

template <>
struct kvn::serialization::record_traits<kvn::event_routing::enumerate_handlers::handler_list> {
  using record = kvn::event_routing::enumerate_handlers::handler_list;
  static constexpr const char* type_name = "struct kvn::event_routing::enumerate_handlers::handler_list";
  static constexpr auto fields = std::make_tuple(field("type", &record::type), field("handlers", &record::handlers));
};

template <>
struct kvn::serialization::record_traits<kvn::event_routing::enumerate_handlers::handler_list_2> {
  using record = kvn::event_routing::enumerate_handlers::handler_list_2;
  static constexpr const char* type_name = "struct kvn::event_routing::enumerate_handlers::handler_list_2";
  static constexpr auto fields = std::make_tuple(field("type", &record::type), field("handlers", &record::handlers),
                                                 field("channelId", &record::channelId));
};
