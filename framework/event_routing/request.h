// Typed requests. The sending side: `Request<Out, In>::SendRequest` sends an
// input value of a registered serializable type through the request router and
// returns the output value, or throws one of the request errors below saying
// what went wrong. The handler side: `CustomRequestHandler<Input, Answer>` and
// `Request<Out, In...>::RequestHandler` turn typed callables into raw request
// handlers that read the input and create the answer on every call.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "framework/core/exceptions.h"
#include "framework/event_routing/module.h"
#include "framework/event_routing/request_router.h"
#include "framework/serialization/data.h"
#include "framework/serialization/data_access.h"
#include "framework/serialization/json_conversion_module.h"
#include "framework/serialization/type_registration.h"

namespace kvn::event_routing {

// The handler answered with an error holder (whatever its content).
class request_error : public kvn::exceptions::error {
 public:
  request_error(std::string path, RoutingParameters params, std::shared_ptr<kvn::serialization::IDataHolder> holder)
      : error("Request handler failed with error."),
        path_(std::move(path)),
        params_(std::move(params)),
        holder_(std::move(holder)) {}
  const std::string& path() const noexcept { return path_; }
  const RoutingParameters& params() const noexcept { return params_; }
  const std::shared_ptr<kvn::serialization::IDataHolder>& error_data() const noexcept { return holder_; }

 private:
  std::string path_;
  RoutingParameters params_;
  std::shared_ptr<kvn::serialization::IDataHolder> holder_;
};

class unexpected_data_type : public kvn::exceptions::error {
 public:
  unexpected_data_type(const std::string& prefix, std::string path, RoutingParameters params, std::string actual,
                       std::string expected)
      : error(prefix + " " + path + ": '" + expected + "' data type expected but '" + actual + "' returned."),
        path_(std::move(path)),
        params_(std::move(params)),
        actual_(std::move(actual)),
        expected_(std::move(expected)) {}
  const std::string& path() const noexcept { return path_; }
  const RoutingParameters& params() const noexcept { return params_; }
  const std::string& actual() const noexcept { return actual_; }
  const std::string& expected() const noexcept { return expected_; }

 private:
  std::string path_;
  RoutingParameters params_;
  std::string actual_;
  std::string expected_;
};

class no_output_data : public kvn::exceptions::error {
 public:
  no_output_data(const std::string& prefix, std::string path, RoutingParameters params, std::string expected)
      : error(prefix + " " + path + ": '" + expected + "' data type expected but no data returned."),
        path_(std::move(path)),
        params_(std::move(params)),
        expected_(std::move(expected)) {}
  const std::string& path() const noexcept { return path_; }
  const RoutingParameters& params() const noexcept { return params_; }
  const std::string& expected() const noexcept { return expected_; }

 private:
  std::string path_;
  RoutingParameters params_;
  std::string expected_;
};

class data_type_not_registered : public kvn::exceptions::error {
 public:
  data_type_not_registered(const std::string& prefix, std::string path, RoutingParameters params,
                           std::string type_name)
      : error(prefix + " " + path + ": '" + type_name + "' data type is not registered."),
        path_(std::move(path)),
        params_(std::move(params)),
        type_name_(std::move(type_name)) {}
  const std::string& path() const noexcept { return path_; }
  const RoutingParameters& params() const noexcept { return params_; }
  const std::string& type_name() const noexcept { return type_name_; }

 private:
  std::string path_;
  RoutingParameters params_;
  std::string type_name_;
};

namespace detail {

// The input value of a typed request handler: the typed value of `Input` in the
// holder or, for tuple inputs, the value read from JSON data (an envelope naming
// `Input`, or bare JSON). Null when there is none.
// The typed value of `Input` in `holder`, or null (also when the held value came
// in binary or JSON form and does not decode: unreadable data counts as none).
template <typename Input>
const Input* TypedValueOrNull(const DataHolderPtr& holder) {
  try {
    return kvn::serialization::DataValuePtr<Input>(holder);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Reads `Input` from JSON data (an envelope naming it, or bare JSON); false also
// when the JSON data itself does not decode.
template <typename Input>
bool ValueFromJsonOrFalse(const DataHolderPtr& holder, Input& value) {
  try {
    return kvn::serialization::ValueFromJsonData(holder, kvn::serialization::GetTypeName<Input>(), value);
  } catch (const std::exception&) {
    return false;
  }
}

template <typename Input>
const Input* ReadRequestInput(const DataHolderPtr& input, std::optional<Input>& parsed) {
  if (const Input* value = TypedValueOrNull<Input>(input)) return value;
  if constexpr (kvn::serialization::detail::is_instance_of_v<Input, std::tuple>) {
    Input read{};
    if (ValueFromJsonOrFalse(input, read)) {
      parsed.emplace(std::move(read));
      return &*parsed;
    }
  }
  return nullptr;
}

// Reads the input, creates the answer by its type name in `output` and lets
// `call(input, answer)` fill it. False (holders untouched) when the input does
// not fit; data_type_not_registered when the answer can't be created.
template <typename Input, typename Answer, typename Call>
bool AnswerTypedRequest(const std::string& path, const DataHolderPtr& input, MutableDataHolderPtr& output,
                        const RoutingParameters& params, Call& call) {
  std::optional<Input> parsed;
  const Input* value = ReadRequestInput<Input>(input, parsed);
  if (value == nullptr) return false;
  Answer* answer = kvn::serialization::MakeDataValue<Answer>(output);
  if (answer == nullptr)
    throw data_type_not_registered("Request", path, params, kvn::serialization::GetTypeName<Answer>());
  call(*value, *answer);
  return true;
}

using ignored_argument = const std::remove_cv_t<decltype(std::ignore)>;

// What an argument of a request handler sends back: a non-const lvalue reference
// its value after the call, anything else nothing (the const placeholder).
template <typename Arg>
struct returned_argument {
  using type = ignored_argument;
};
template <typename Arg>
  requires(std::is_lvalue_reference_v<Arg> && !std::is_const_v<std::remove_reference_t<Arg>>)
struct returned_argument<Arg> {
  using type = std::decay_t<Arg>;
};

template <typename... In>
using returned_arguments_t = std::tuple<typename returned_argument<In>::type...>;

template <typename Out, typename... In>
struct request_answer {
  using type = std::pair<Out, returned_arguments_t<In...>>;
};
template <typename... In>
struct request_answer<void, In...> {
  using type = returned_arguments_t<In...>;
};

template <typename... In>
inline constexpr bool has_returned_arguments_v =
    (... || !std::is_same_v<typename returned_argument<In>::type, ignored_argument>);

}  // namespace detail

// A request handler over a typed input and a typed answer: absent, foreign or (for
// tuple inputs) unreadable input answers false; otherwise the answer is created by
// its type name and filled by `callable(input, answer)`, and the handler answers
// true. The error holder is never written; exceptions of the callable propagate.
template <typename Input, typename Answer, typename F>
RequestHandlerFunction CustomRequestHandler(F callable) {
  return [callable = std::move(callable)](const std::string& path, const DataHolderPtr& input,
                                          MutableDataHolderPtr& output, MutableDataHolderPtr&,
                                          const RoutingParameters& params) mutable {
    return detail::AnswerTypedRequest<Input, Answer>(path, input, output, params, callable);
  };
}

// The same, calling `(object->*function)(input, answer)`; the object must
// outlive the registration.
template <typename Input, typename Answer, typename Class, typename Function>
  requires std::is_member_function_pointer_v<Function>
RequestHandlerFunction CustomRequestHandler(Class* object, Function function) {
  return CustomRequestHandler<Input, Answer>(
      [object, function](const Input& input, Answer& answer) { std::invoke(function, object, input, answer); });
}

// A typed request. Out is the output type, In... the handler's argument types.
//
// Sending (one input type): `SendRequest(path, input, params)` sends `input` and
// returns the handler's `Out`.
//
// Handling: `RequestHandler(callable)`, where the callable takes In... and returns
// Out, answers requests whose input is `input_type` (the tuple of the decayed In)
// with `answer_type`: the pair (Out, tuple of the returned arguments), or only the
// tuple when Out is void. An argument taken by non-const reference is sent back in
// that tuple; any other contributes the const placeholder of `std::ignore`.
template <typename Out, typename... In>
class Request {
 public:
  using input_type = std::tuple<std::decay_t<In>...>;
  using answer_type = typename detail::request_answer<Out, In...>::type;

  template <typename F>
  static RequestHandlerFunction RequestHandler(F callable) {
    return CustomRequestHandler<input_type, answer_type>(
        [callable = std::move(callable)](const input_type& input, answer_type& answer) mutable {
          Invoke(callable, input, answer);
        });
  }

  // Sends the request through the module's request router.
  static Out SendRequest(const std::string& path, const In&... input, const RoutingParameters& params)
    requires(sizeof...(In) == 1)
  {
    return SendRequestVia(*AcquireEventRoutingModule()->GetRequestRouting(), path, input..., params);
  }

  // Sends `input` as the request `path` through `router` and returns the value
  // the answering handler put into the output holder.
  static Out SendRequestVia(IRequestRouting& router, const std::string& path, const In&... input,
                            const RoutingParameters& params)
    requires(sizeof...(In) == 1)
  {
    return Send<std::decay_t<In>...>(router, path, input..., params);
  }

 private:
  template <typename F>
  static void Invoke(F& callable, const input_type& input, answer_type& answer) {
    if constexpr (!detail::has_returned_arguments_v<In...>) {
      if constexpr (std::is_void_v<Out>)
        std::apply(callable, input);
      else
        answer.first = std::apply(callable, input);
    } else {
      // Arguments taken by reference are worked on in a copy of the input and
      // then moved into the answer.
      input_type arguments = input;
      if constexpr (std::is_void_v<Out>) {
        std::apply(callable, arguments);
        MoveReturned(arguments, answer, std::index_sequence_for<In...>{});
      } else {
        answer.first = std::apply(callable, arguments);
        MoveReturned(arguments, answer.second, std::index_sequence_for<In...>{});
      }
    }
  }

  template <std::size_t... I>
  static void MoveReturned(input_type& arguments, detail::returned_arguments_t<In...>& returned,
                           std::index_sequence<I...>) {
    (
        [&] {
          using element = std::tuple_element_t<I, detail::returned_arguments_t<In...>>;
          if constexpr (!std::is_same_v<element, detail::ignored_argument>)
            std::get<I>(returned) = std::move(std::get<I>(arguments));
        }(),
        ...);
  }

  template <typename Input>
  static Out Send(IRequestRouting& router, const std::string& path, const Input& input,
                  const RoutingParameters& params) {
    kvn::serialization::RegisterTypeForProcess<Input, 1>();
    kvn::serialization::RegisterTypeForProcess<Out, 1>();
    std::shared_ptr<kvn::serialization::IDataHolder> input_holder;
    Input* value = kvn::serialization::MakeDataValue<Input>(input_holder);
    if (value == nullptr ||
        dynamic_cast<kvn::serialization::SerializableData<Input>*>(input_holder->GetData()) == nullptr)
      throw data_type_not_registered("Request", path, params, kvn::serialization::GetTypeName<Input>());
    *value = input;
    MutableDataHolderPtr output;
    MutableDataHolderPtr error;
    router.RouteRequest(path, input_holder, output, error, params);
    if (error) throw request_error(path, params, error);
    if (!output) throw no_output_data("Request", path, params, kvn::serialization::GetTypeName<Out>());
    auto* data = output->GetData();
    auto* typed = dynamic_cast<kvn::serialization::SerializableData<Out>*>(data);
    if (typed == nullptr)
      throw unexpected_data_type("Request", path, params, data != nullptr ? data->GetTypeName() : std::string(),
                                 kvn::serialization::GetTypeName<Out>());
    return std::move(typed->MutableValue());
  }
};

}  // namespace kvn::event_routing
