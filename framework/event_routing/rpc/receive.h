// The receive path of an endpoint: what happens to an event, a request or a snowball
// that another process sent, between the endpoint's entry (which checked the path)
// and the process's local routers; the caller's identity that is added to each
// message; and the conversions between typed data, its RPC form and its JSON form.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <json/value.h>

#include "framework/event_routing/request_router.h"
#include "framework/event_routing/routing_parameters.h"
#include "framework/tasklib/keep_registered.h"
#include "platform/base/win_types.h"

namespace kvn::serialization {
class IDataHolder;
}

namespace kvn::event_routing::rpc {

using EventDelivery = std::function<void(const std::string& path, const DataHolderPtr& data,
                                         RoutingParameters& params,
                                         const std::shared_ptr<kvn::tasklib::keep_registered>& cookie)>;
using RequestDelivery = std::function<bool(const std::string& path, const DataHolderPtr& data,
                                           MutableDataHolderPtr& answer, MutableDataHolderPtr& error,
                                           RoutingParameters& params)>;
using SnowballDelivery = std::function<void(const std::string& path, const DataHolderPtr& data,
                                            MutableDataHolderPtr& answer, MutableDataHolderPtr& error,
                                            RoutingParameters& params)>;

// Typed data from its RPC form: an empty holder for an empty (or null) type name;
// a type not registered here becomes unknown_data when allowed, else failure.
bool DataFromBlob(const char* typeName, const std::uint8_t* data, ULONG length, bool allowUnknown,
                  MutableDataHolderPtr& out);

LONG EventRoutingImpl(const EventDelivery& deliver, const char* path, const char* typeName, const std::uint8_t* data,
                      ULONG length, const std::uint8_t* params, ULONG paramsLength);
LONG RequestRoutingImpl(const RequestDelivery& deliver, const char* path, const char* typeName,
                        const std::uint8_t* data, ULONG length, char** outType, std::uint8_t** outData,
                        ULONG* outLength, char** errorType, std::uint8_t** errorData, ULONG* errorLength,
                        const std::uint8_t* params, ULONG paramsLength);
LONG SnowballRoutingImpl(const SnowballDelivery& deliver, const char* path, const char* typeName,
                         const std::uint8_t* data, ULONG length, const char* outType, const std::uint8_t* outData,
                         ULONG outLength, char** newOutType, std::uint8_t** newOutData, ULONG* newOutLength,
                         const char* errorType, const std::uint8_t* errorData, ULONG errorLength, char** newErrorType,
                         std::uint8_t** newErrorData, ULONG* newErrorLength, const std::uint8_t* params,
                         ULONG paramsLength);

bool RouteRequestFromJson(const std::string& path, const DataHolderPtr& data, MutableDataHolderPtr& answer,
                          MutableDataHolderPtr& error, RoutingParameters& params);
void RouteSnowballFromJson(const std::string& path, const DataHolderPtr& data, MutableDataHolderPtr& answer,
                           MutableDataHolderPtr& error, RoutingParameters& params);
void RouteSnowballLocally(const std::string& path, const DataHolderPtr& data, MutableDataHolderPtr& answer,
                          MutableDataHolderPtr& error, const RoutingParameters& params);

bool DataFromJson(const DataHolderPtr& holder, MutableDataHolderPtr& out, bool checkSignature);
bool DataToJson(const DataHolderPtr& holder, MutableDataHolderPtr& out);
Json::Value* CreateJsonData(MutableDataHolderPtr& out);
bool IsCustomData(const DataHolderPtr& holder);

// Who sent the message being served: "rpc_sender_process"/"_session" set,
// "rpc_original_sender_process"/"_session" inserted (overwritten when
// `overwriteOriginal`: a caller without a secure context may not name another
// sender), "rpc_impersonation_token" always erased first and set only to a token
// this call obtained. `cookie` is replaced by one that keeps that token open.
void AddSenderProcessInfo(RoutingParameters& params, std::shared_ptr<kvn::tasklib::keep_registered>& cookie,
                          bool overwriteOriginal = false);

// The calling client's thread token (null handle inside when none could be opened);
// closed with the last holder.
struct ImpersonationToken {
  HANDLE handle = nullptr;
  ImpersonationToken() = default;
  explicit ImpersonationToken(HANDLE h) : handle(h) {}
  ~ImpersonationToken();
  ImpersonationToken(const ImpersonationToken&) = delete;
  ImpersonationToken& operator=(const ImpersonationToken&) = delete;
};
std::shared_ptr<ImpersonationToken> RpcImpersonationToken();

}  // namespace kvn::event_routing::rpc
