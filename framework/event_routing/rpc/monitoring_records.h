// Monitoring records: one copy of a handled event, request or snowball with its
// handling information, sent to a monitoring tool in another process as the
// payload of an event. Each record travels as typed data holding a one-element
// tuple of it, registered under the tuple's compiler type name
// ("class std::tuple<struct kvn::event_routing::rpc::EventMonitoringEventData2>").
//
// Binary form: the record's members back to back (optional members as a presence
// byte and the member; JSON data as a u32 byte count and its compact text; the
// routing parameters as an attribute list, monitor.h). JSON form: the tuple is an
// array of exactly one record object; the exception is an object
// {"exceptionType", "message", "code" (unsigned: -1 is 4294967295),
// "nestedException" (the next level or null)}.
#pragma once

#include <json/value.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "framework/event_routing/monitor.h"
#include "framework/event_routing/request.h"
#include "framework/event_routing/routing_parameters.h"
#include "framework/event_routing/rpc/remote_exception.h"
#include "framework/serialization/data_access.h"
#include "framework/serialization/json_form.h"
#include "framework/serialization/record.h"
#include "framework/serialization/type_registration.h"

namespace kvn::event_routing::rpc {

struct EventMonitoringEventData2 {
  std::string path;
  std::optional<Json::Value> data;
  RoutingParameters routingParameters;
  // The id of the local endpoint that received the channel's start request.
  std::wstring sender;
  monitor::event_handling_info_2 handlingInfo;
};

struct RequestMonitoringEventData3 {
  std::string path;
  std::optional<Json::Value> inData;
  std::optional<Json::Value> outData;
  std::optional<Json::Value> errData;
  RoutingParameters routingParameters;
  std::wstring sender;
  monitor::request_handling_info_3 handlingInfo;
  std::optional<remote_exception_data> exception;
};

struct SnowballMonitoringEventData3 {
  std::string path;
  std::optional<Json::Value> inData;
  std::optional<Json::Value> outData;
  std::optional<Json::Value> errData;
  RoutingParameters routingParameters;
  std::wstring sender;
  monitor::snowball_handling_info_3 handlingInfo;
  std::optional<remote_exception_data> exception;
};

// The typed-data values that carry the records.
using EventMonitoringData = std::tuple<EventMonitoringEventData2>;
using RequestMonitoringData = std::tuple<RequestMonitoringEventData3>;
using SnowballMonitoringData = std::tuple<SnowballMonitoringEventData3>;

// Registers the three record tuples with the binary serialization and JSON
// conversion modules, each once per process however many threads ask at once
// (the process-wide type registrations keep them).
void RegisterMonitoringRecordTypes();

// The exception a handled message ended with: FromException for a
// std::exception (its nested chain capped as FromException caps it), the
// defaults (empty texts, code -1, no nested level) for anything else.
void FillRemoteException(remote_exception_data& target, const std::exception_ptr& exception);

// A new typed data object holding a copy of `record` in its tuple, the record
// types registered first (once per process); throws data_type_not_registered
// ("Event", path, params and the tuple's type name) when none can be made.
template <typename Record>
std::shared_ptr<kvn::serialization::IDataHolder> MakeMonitoringRecordData(const std::string& path,
                                                                          const Record& record,
                                                                          const RoutingParameters& params) {
  using Tuple = std::tuple<Record>;
  RegisterMonitoringRecordTypes();
  std::shared_ptr<kvn::serialization::IDataHolder> holder;
  Tuple* value = kvn::serialization::MakeDataValue<Tuple>(holder);
  if (value == nullptr ||
      dynamic_cast<kvn::serialization::SerializableData<Tuple>*>(holder->GetData()) == nullptr)
    throw data_type_not_registered("Event", path, params, kvn::serialization::GetTypeName<Tuple>());
  std::get<0>(*value) = record;
  return holder;
}

}  // namespace kvn::event_routing::rpc

namespace kvn::serialization {

template <>
struct record_traits<kvn::event_routing::rpc::EventMonitoringEventData2> {
  using T = kvn::event_routing::rpc::EventMonitoringEventData2;
  static constexpr const char* type_name = "struct kvn::event_routing::rpc::EventMonitoringEventData2";
  static constexpr auto fields =
      std::make_tuple(field("path", &T::path), field("data", &T::data),
                      field("routingParameters", &T::routingParameters), field("sender", &T::sender),
                      field("handlingInfo", &T::handlingInfo));
};

template <>
struct record_traits<kvn::event_routing::rpc::RequestMonitoringEventData3> {
  using T = kvn::event_routing::rpc::RequestMonitoringEventData3;
  static constexpr const char* type_name = "struct kvn::event_routing::rpc::RequestMonitoringEventData3";
  static constexpr auto fields = std::make_tuple(
      field("path", &T::path), field("inData", &T::inData), field("outData", &T::outData),
      field("errData", &T::errData), field("routingParameters", &T::routingParameters), field("sender", &T::sender),
      field("handlingInfo", &T::handlingInfo), field("exception", &T::exception));
};

template <>
struct record_traits<kvn::event_routing::rpc::SnowballMonitoringEventData3> {
  using T = kvn::event_routing::rpc::SnowballMonitoringEventData3;
  static constexpr const char* type_name = "struct kvn::event_routing::rpc::SnowballMonitoringEventData3";
  static constexpr auto fields = std::make_tuple(
      field("path", &T::path), field("inData", &T::inData), field("outData", &T::outData),
      field("errData", &T::errData), field("routingParameters", &T::routingParameters), field("sender", &T::sender),
      field("handlingInfo", &T::handlingInfo), field("exception", &T::exception));
};

}  // namespace kvn::serialization
