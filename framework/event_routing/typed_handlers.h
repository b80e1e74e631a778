// Typed handler registration: registration functions that pick the router and
// adapters that turn callables taking texts or typed values into raw handlers,
// converting the carried data on every call. Data of another type is ignored by
// event handlers and makes request handlers answer "not processed".
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "framework/core/text_conversion.h"
#include "framework/event_routing/module.h"
#include "framework/event_routing/request.h"
#include "framework/serialization/data_access.h"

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

// A request handler over typed input and answer: absent or foreign input answers
// false; the answer is created by its type name and filled by `callable(input,
// answer)`.
template <typename Input, typename Answer, typename F>
RequestHandlerFunction CustomRequestHandler(F callable) {
  return [callable = std::move(callable)](const std::string& path, const DataHolderPtr& input,
                                          MutableDataHolderPtr& output, MutableDataHolderPtr&,
                                          const RoutingParameters& params) {
    const Input* value = kvn::serialization::DataValuePtr<Input>(input);
    if (value == nullptr) return false;
    Answer* answer = kvn::serialization::MakeDataValue<Answer>(output);
    if (answer == nullptr)
      throw data_type_not_registered("Request", path, params, kvn::serialization::GetTypeName<Answer>());
    callable(*value, *answer);
    return true;
  };
}

}  // namespace kvn::event_routing
