// Typed handler registration: registration functions that pick the router and
// adapters that turn callables taking texts or typed values into raw handlers,
// converting the carried data on every call. Data of another type is ignored by
// event handlers and makes request handlers answer "not processed" (the request
// adapters, `CustomRequestHandler` and `Request::RequestHandler`, are in
// request.h).
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "framework/core/text_conversion.h"
#include "framework/event_routing/module.h"
#include "framework/event_routing/request.h"
#include "framework/serialization/data_access.h"
#include "framework/serialization/json_conversion_module.h"

namespace kvn::event_routing {

inline std::shared_ptr<kvn::tasklib::keep_registered> RegisterEventHandler(
    const std::shared_ptr<IEventRouting>& router, const std::shared_ptr<kvn::tasklib::task_queue_ifc>& queue,
    const std::string& path, EventPreCheckFunction preCheck, EventHandlerFunction handler,
    const std::string& description) {
  return router->RegisterHandler(queue, path, std::move(preCheck), std::move(handler), description);
}

inline std::shared_ptr<kvn::tasklib::keep_registered> RegisterRequestHandler(const std::string& path, int priority,
                                                                             RequestHandlerFunction handler,
                                                                             const std::string& description) {
  return AcquireEventRoutingModule()->GetRequestRouting()->RegisterRequestHandler(path, priority, std::move(handler),
                                                                                  description);
}

inline std::shared_ptr<kvn::tasklib::keep_registered> RegisterSnowballHandler(const std::string& path,
                                                                              SnowballHandlerFunction handler,
                                                                              const std::string& description) {
  return AcquireEventRoutingModule()->GetSnowballRouting()->RegisterSnowballHandler(path, std::move(handler),
                                                                                    description);
}

// "wstring" data as is, "string" data converted from UTF-8; other data is ignored.
template <typename F>
EventHandlerFunction WStringEventHandler(F callable) {
  return [callable = std::move(callable)](const std::string&, const DataHolderPtr& data, const RoutingParameters&) {
    std::wstring buffer;
    if (const std::wstring* text = kvn::serialization::GetWStringValue(data, buffer)) callable(*text);
  };
}

// "string" data as is, "wstring" data converted to UTF-8; other data is ignored.
template <typename F>
EventHandlerFunction StringEventHandler(F callable) {
  return [callable = std::move(callable)](const std::string&, const DataHolderPtr& data, const RoutingParameters&) {
    if (const std::string* text = kvn::serialization::DataValuePtr<std::string>(data)) {
      callable(*text);
    } else if (const std::wstring* wide = kvn::serialization::DataValuePtr<std::wstring>(data)) {
      callable(kvn::to_narrow(wide->c_str(), static_cast<std::ptrdiff_t>(wide->size())));
    }
  };
}

// Calls `(object->*function)(text)`: the object must outlive the registration.
template <typename Char, typename Class, typename Ret>
auto EventHandler(const Class* object, Ret (Class::*function)(const std::basic_string<Char>&) const) {
  return [object, function](const std::basic_string<Char>& text) { (object->*function)(text); };
}

// An event handler over a typed value: the typed value of `Tuple` in the data,
// else the value read from JSON data (an envelope naming `Tuple`, or bare JSON).
// Empty, foreign or unreadable data (also a value that does not decode) does not
// call `callable(value)`.
template <typename Tuple, typename F>
EventHandlerFunction CustomEventHandler(F callable) {
  return [callable = std::move(callable)](const std::string&, const DataHolderPtr& data,
                                          const RoutingParameters&) mutable {
    if (const Tuple* value = detail::TypedValueOrNull<Tuple>(data)) {
      callable(*value);
      return;
    }
    Tuple read{};
    if (detail::ValueFromJsonOrFalse(data, read)) callable(read);
  };
}

// A typed event carrying the tuple of Args (decayed); an event without arguments
// carries the empty tuple.
template <typename... Args>
class Event {
 public:
  using data_type = std::tuple<std::decay_t<Args>...>;

  // Calls `callable(args...)` with the elements of the event's tuple.
  template <typename F>
  static EventHandlerFunction EventHandler(F callable) {
    return CustomEventHandler<data_type>(
        [callable = std::move(callable)](const data_type& value) mutable { std::apply(callable, value); });
  }
};

}  // namespace kvn::event_routing
