// Typed requests: `Request<Out, In>` sends an input value of a registered
// serializable type through the request router and returns the output value, or
// throws one of the request errors below saying what went wrong.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "framework/core/exceptions.h"
#include "framework/event_routing/module.h"
#include "framework/event_routing/request_router.h"
#include "framework/serialization/data.h"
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

template <typename Out, typename In>
class Request {
 public:
  // Sends the request through the module's request router.
  static Out SendRequest(const std::string& path, const In& input, const RoutingParameters& params) {
    return SendRequestVia(*AcquireEventRoutingModule()->GetRequestRouting(), path, input, params);
  }

  // Sends `input` as the request `path` through `router` and returns the value
  // the answering handler put into the output holder.
  static Out SendRequestVia(IRequestRouting& router, const std::string& path, const In& input,
                            const RoutingParameters& params) {
    kvn::serialization::RegisterTypeForProcess<In, 1>();
    kvn::serialization::RegisterTypeForProcess<Out, 1>();
    std::shared_ptr<kvn::serialization::IDataHolder> input_holder;
    In* value = kvn::serialization::MakeDataValue<In>(input_holder);
    if (value == nullptr || dynamic_cast<kvn::serialization::SerializableData<In>*>(input_holder->GetData()) == nullptr)
      throw data_type_not_registered("Request", path, params, kvn::serialization::GetTypeName<In>());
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
