/*
 * Turns a call received over RPC into a delivery to a routing callback and turns the outcome back
 * into RPC buffers and a status code. The three entry functions share one path: the blob becomes
 * typed data, the binary parameters are read and stamped with the caller's identity, the callback
 * runs, and for requests and snowballs the answer and error are written to output triples of type,
 * data and length. Status 0 means delivered, 1 means rejected input or an unhandled request, and a
 * negative value means failure. The JSON functions wrap the same local routing for callers whose
 * data arrives as JSON, converting on the way in and out.
 */
#include "framework/event_routing/rpc/receive.h"

#include "framework/event_routing/module.h"
#include "framework/event_routing/rpc/remote_exception.h"
#include "framework/event_routing/rpc/server_routines.h"
#include "framework/event_routing/snowball_router.h"
#include "framework/log/log.h"
#include "framework/serialization/bin_serialization_module.h"
#include "framework/serialization/data.h"
#include "framework/serialization/data_access.h"
#include "framework/serialization/json_conversion_module.h"
#include "platform/base/handle_table.h"
#include "platform/system/heap.h"
#include "platform/pipes/session.h"
#include "platform/rpc/rpc.h"
#include "platform/security/token.h"
#include "platform/threads/thread.h"

namespace kvn::event_routing::rpc {
namespace {

constexpr const char* source_id = "21CEA7D1";
kvn::log::Location here(int line) { return kvn::log::make_location("event_r_rpc", source_id, line); }

// The status codes are spelled out here; the casts are needed because 0x80004005 and 0x8007000E
// are unsigned literals that have to become negative LONG values, which is how a caller tells
// failure from 0 and 1.
constexpr LONG s_false = 1;
constexpr LONG e_fail = static_cast<LONG>(0x80004005);
constexpr LONG e_outofmemory = static_cast<LONG>(0x8007000E);

// Forgets the outputs without freeing them, so it may run only while they hold nothing allocated,
// as at the start of a call. Each of the three pointers may be null.
void NullOutputs(char** type, std::uint8_t** data, ULONG* length) {
  if (type != nullptr) *type = nullptr;
  if (data != nullptr) *data = nullptr;
  if (length != nullptr) *length = 0;
}

// Frees what an earlier step put in a triple and then nulls it, so a second run frees nothing. The
// buffers have to come from the process heap, and the pointers must have been nulled or filled
// before, or garbage would be freed.
void FreeOutputs(char** type, std::uint8_t** data, ULONG* length) {
  if (type != nullptr && *type != nullptr) HeapFree(GetProcessHeap(), 0, *type);
  if (data != nullptr && *data != nullptr) HeapFree(GetProcessHeap(), 0, *data);
  NullOutputs(type, data, length);
}

// A null or zero-length blob means no parameters and gives an empty map without asking the module.
RoutingParameters ParamsFromBinary(const std::uint8_t* params, ULONG length) {
  if (params == nullptr || length == 0) return {};
  return AcquireEventRoutingModule()->RoutingParametersFromBinary(params, length);
}

// Sets the number 1 under the name; an entry already there keeps its value, because insert does
// not overwrite.
void InsertFlag(RoutingParameters& params, const char* name) { params.insert({name, routing_parameter_value{1, {}}}); }

// A handler's exception as a remote exception record in the error triple; the answer
// triple says "no data". E_FAIL, or E_OUTOFMEMORY when the record can't be handed out.
LONG SendBackException(const std::exception& e, const char* format, const std::string& path, char** outType,
                       std::uint8_t** outData, ULONG* outLength, char** errorType, std::uint8_t** errorData,
                       ULONG* errorLength) {
  if (auto logger = kvn::log::GetLogger(); logger && logger->IsEnabled(4))
    kvn::log::LogExceptionText(logger, 4, here(__LINE__), e, kvn::log::FormatMessage(format, path));
  // Both triples are emptied before the record is written, so the caller cannot receive half of an
  // answer next to an error.
  FreeOutputs(outType, outData, outLength);
  FreeOutputs(errorType, errorData, errorLength);
  impl::SetEmptyOutData(outType, outData, outLength);
  std::shared_ptr<kvn::serialization::IDataHolder> holder;
  // Building the record can fail too. A null record or a second exception ends below with an empty
  // error triple, and the caller then learns of the failure from E_FAIL alone.
  try {
    if (remote_exception_data* record = CreateRemoteExceptionData(holder)) {
      FromException(*record, e);
      if (!ToRpcOutBuffers(holder, errorType, errorData, errorLength)) return e_outofmemory;
      return e_fail;
    }
  } catch (const std::exception&) {
  }
  FreeOutputs(errorType, errorData, errorLength);
  impl::SetEmptyOutData(errorType, errorData, errorLength);
  return e_fail;
}

}  // namespace

bool DataFromBlob(const char* typeName, const std::uint8_t* data, ULONG length, bool allowUnknown,
                  MutableDataHolderPtr& out) {
  // The output is cleared first, so each failing return below leaves it empty and not holding
  // older data.
  out.reset();
  // Without a type name there is no data, which counts as success; a blob passed along with it is
  // ignored.
  if (typeName == nullptr || *typeName == '\0') return true;
  // A null pointer is accepted only with length 0, which stands for a value with an empty
  // serialized form.
  if (data == nullptr && length != 0) return false;
  auto module = kvn::serialization::AcquireBinSerializationModule();
  if (auto made = module->CreateData(typeName); made && made->GetData() != nullptr) {
    made->GetData()->SetSerializedData(data, length);
    out = std::move(made);
    return true;
  }
  // The type could not be created here. Requests and events allow this and carry the raw bytes on
  // under the type's name, while snowballs refuse it.
  if (!allowUnknown) return false;
  MutableDataHolderPtr holder;
  auto* value = kvn::serialization::MakeDataValue<kvn::serialization::unknown_data>(holder);
  if (value == nullptr) return false;
  value->type_name = typeName;
  if (length != 0) value->data.assign(data, data + length);
  out = std::move(holder);
  return true;
}

LONG EventRoutingImpl(const EventDelivery& deliver, const char* path, const char* typeName, const std::uint8_t* data,
                      ULONG length, const std::uint8_t* params, ULONG paramsLength) {
  // A null path is treated as the empty path, since a std::string must not be built from a null
  // pointer.
  const std::string pathText = path != nullptr ? path : "";
  try {
    MutableDataHolderPtr holder;
    if (!DataFromBlob(typeName, data, length, true, holder)) return s_false;
    RoutingParameters parameters = ParamsFromBinary(params, paramsLength);
    // The cookie goes to the callback along with the parameters, so a receiver that works on the
    // event after this call returns can keep a copy and with it the token handle.
    std::shared_ptr<kvn::tasklib::keep_registered> cookie;
    AddSenderProcessInfo(parameters, cookie);
    deliver(pathText, holder, parameters, cookie);
    return 0;
  } catch (const std::exception& e) {
    if (auto logger = kvn::log::GetLogger()) {
      // The exception's class changes only the log level; the sender gets E_FAIL either way.
      const bool fatal = dynamic_cast<const kvn::exceptions::fatal*>(&e) != nullptr;
      kvn::log::LogExceptionText(
          logger, fatal ? kvn::log::level::fatal : kvn::log::level::error, here(__LINE__), e,
          kvn::log::FormatMessage("kvn::event_routing::rpc::EventRoutingImpl: Event {} throws exception {}", pathText,
                                  std::string(e.what())));
    }
    return e_fail;
  }
}

LONG RequestRoutingImpl(const RequestDelivery& deliver, const char* path, const char* typeName,
                        const std::uint8_t* data, ULONG length, char** outType, std::uint8_t** outData,
                        ULONG* outLength, char** errorType, std::uint8_t** errorData, ULONG* errorLength,
                        const std::uint8_t* params, ULONG paramsLength) {
  // Nulled before anything can fail, so an early return such as the one for unusable input leaves
  // defined outputs, and the later FreeOutputs calls see either null or a real buffer.
  NullOutputs(outType, outData, outLength);
  NullOutputs(errorType, errorData, errorLength);
  const std::string pathText = path != nullptr ? path : "";
  constexpr const char* failure_format = "kvn::event_routing::rpc::RequestRoutingImpl: Request {} throws exception";
  MutableDataHolderPtr input;
  RoutingParameters parameters;
  // The request callback has no cookie parameter, so the cookie lives in this scope: the token
  // number in the parameters stays valid while the callback runs and must not be used after this
  // function returns.
  std::shared_ptr<kvn::tasklib::keep_registered> cookie;
  try {
    if (!DataFromBlob(typeName, data, length, true, input)) return s_false;
    parameters = ParamsFromBinary(params, paramsLength);
    AddSenderProcessInfo(parameters, cookie);
    if (parameters.count("direct_rpc_call") != 0) InsertFlag(parameters, "skip_request_fallbacsk");
    InsertFlag(parameters, "supress_not_processed_exception");
  } catch (const std::exception& e) {
    LogCaughtException(here(__LINE__), e, failure_format, pathText);
    impl::SetEmptyOutData(outType, outData, outLength);
    impl::SetEmptyOutData(errorType, errorData, errorLength);
    return e_fail;
  }
  MutableDataHolderPtr answer, error;
  bool processed = false;
  // The callback has its own try block because its exceptions are reported to the caller as a
  // record, while failures before and after it are only logged and answered with empty triples.
  try {
    processed = deliver(pathText, input, answer, error, parameters);
  } catch (const request_was_not_processed& e) {
    // This exception is caught ahead of the general one because it means that no handler took the
    // request. It gives the same status 1 as a callback returning false, not an error record.
    if (auto logger = kvn::log::GetLogger(); logger && logger->IsEnabled(0))
      kvn::log::LogExceptionText(logger, 0, here(__LINE__), e, "kvn::event_routing::rpc::RequestRoutingImpl");
    impl::SetEmptyOutData(outType, outData, outLength);
    impl::SetEmptyOutData(errorType, errorData, errorLength);
    return s_false;
  } catch (const std::exception& e) {
    return SendBackException(e, failure_format, pathText, outType, outData, outLength, errorType, errorData,
                             errorLength);
  }
  try {
    if (!processed) {
      if (auto logger = kvn::log::GetLogger(); logger && logger->IsEnabled(0))
        kvn::log::LogLine(logger, 0, here(__LINE__)) << "kvn::event_routing::rpc::RequestRoutingImpl"
                                                     << "Request " << pathText << " was not handled by this endpoint";
      impl::SetEmptyOutData(outType, outData, outLength);
      impl::SetEmptyOutData(errorType, errorData, errorLength);
      return s_false;
    }
    if (!ToRpcOutBuffers(answer, outType, outData, outLength)) return e_outofmemory;
    if (!ToRpcOutBuffers(error, errorType, errorData, errorLength)) return e_outofmemory;
    return 0;
  } catch (const std::exception& e) {
    LogCaughtException(here(__LINE__), e, failure_format, pathText);
    // The answer may already be allocated when converting the error throws, so both triples are
    // freed before they are set to empty.
    FreeOutputs(outType, outData, outLength);
    FreeOutputs(errorType, errorData, errorLength);
    impl::SetEmptyOutData(outType, outData, outLength);
    impl::SetEmptyOutData(errorType, errorData, errorLength);
    return e_fail;
  }
}

LONG SnowballRoutingImpl(const SnowballDelivery& deliver, const char* path, const char* typeName,
                         const std::uint8_t* data, ULONG length, const char* outType, const std::uint8_t* outData,
                         ULONG outLength, char** newOutType, std::uint8_t** newOutData, ULONG* newOutLength,
                         const char* errorType, const std::uint8_t* errorData, ULONG errorLength, char** newErrorType,
                         std::uint8_t** newErrorData, ULONG* newErrorLength, const std::uint8_t* params,
                         ULONG paramsLength) {
  NullOutputs(newOutType, newOutData, newOutLength);
  NullOutputs(newErrorType, newErrorData, newErrorLength);
  const std::string pathText = path != nullptr ? path : "";
  constexpr const char* failure_format = "kvn::event_routing::rpc::SnowballRoutingImpl: Snowball {} throws exception";
  MutableDataHolderPtr input, answer, error;
  RoutingParameters parameters;
  std::shared_ptr<kvn::tasklib::keep_registered> cookie;
  try {
    // All three values must have types registered in this process. An unknown type ends the call
    // with status 1 before anything is delivered, and the new outputs stay null.
    if (!DataFromBlob(typeName, data, length, false, input)) return s_false;
    if (!DataFromBlob(outType, outData, outLength, false, answer)) return s_false;
    if (!DataFromBlob(errorType, errorData, errorLength, false, error)) return s_false;
    parameters = ParamsFromBinary(params, paramsLength);
    AddSenderProcessInfo(parameters, cookie);
  } catch (const std::exception& e) {
    LogCaughtException(here(__LINE__), e, failure_format, pathText);
    impl::SetEmptyOutData(newOutType, newOutData, newOutLength);
    impl::SetEmptyOutData(newErrorType, newErrorData, newErrorLength);
    return e_fail;
  }
  try {
    // The answer and error that came in are changed in place by the callback and then written out
    // as the new triples. The callback returns nothing, so there is no "not handled" status for a
    // snowball.
    deliver(pathText, input, answer, error, parameters);
  } catch (const std::exception& e) {
    return SendBackException(e, failure_format, pathText, newOutType, newOutData, newOutLength, newErrorType,
                             newErrorData, newErrorLength);
  }
  try {
    if (!ToRpcOutBuffers(answer, newOutType, newOutData, newOutLength)) return e_outofmemory;
    if (!ToRpcOutBuffers(error, newErrorType, newErrorData, newErrorLength)) return e_outofmemory;
    return 0;
  } catch (const std::exception& e) {
    LogCaughtException(here(__LINE__), e, failure_format, pathText);
    FreeOutputs(newOutType, newOutData, newOutLength);
    FreeOutputs(newErrorType, newErrorData, newErrorLength);
    impl::SetEmptyOutData(newOutType, newOutData, newOutLength);
    impl::SetEmptyOutData(newErrorType, newErrorData, newErrorLength);
    return e_fail;
  }
}

bool RouteRequestFromJson(const std::string& path, const DataHolderPtr& data, MutableDataHolderPtr& answer,
                          MutableDataHolderPtr& error, RoutingParameters& params) {
  MutableDataHolderPtr typed;
  // Data that is not JSON, or that cannot be converted, is routed just as it came, with the
  // caller's own answer, error and parameters.
  if (!DataFromJson(data, typed, false)) return RouteRequest(path, data, answer, error, params);
  // The request travels typed from here on, so the marker for JSON data must go. The caller's
  // parameters are changed by this, even if no handler takes the request.
  params.erase("custom_as_json");
  MutableDataHolderPtr typedAnswer, typedError;
  const bool processed = RouteRequest(path, typed, typedAnswer, typedError, params);
  // An unhandled request leaves the caller's answer and error holders untouched.
  if (processed) {
    DataToJson(typedAnswer, answer);
    DataToJson(typedError, error);
  }
  return processed;
}

void RouteSnowballFromJson(const std::string& path, const DataHolderPtr& data, MutableDataHolderPtr& answer,
                           MutableDataHolderPtr& error, RoutingParameters& params) {
  MutableDataHolderPtr typedInput, typedAnswer, typedError;
  // If one of the three values cannot be converted, the snowball is not routed at all and the
  // answer and error remain as they were. Empty holders convert to empty ones and do not stop it.
  if (!DataFromJson(data, typedInput, false) || !DataFromJson(answer, typedAnswer, false) ||
      !DataFromJson(error, typedError, false))
    return;
  RouteSnowballLocally(path, typedInput, typedAnswer, typedError, params);
  // The results are converted into fresh holders and moved over only at the end, so an exception
  // from either conversion leaves the caller's answer and error unchanged.
  MutableDataHolderPtr jsonAnswer, jsonError;
  DataToJson(typedAnswer, jsonAnswer);
  DataToJson(typedError, jsonError);
  answer = std::move(jsonAnswer);
  error = std::move(jsonError);
}

void RouteSnowballLocally(const std::string& path, const DataHolderPtr& data, MutableDataHolderPtr& answer,
                          MutableDataHolderPtr& error, const RoutingParameters& params) {
  AcquireEventRoutingModule()->GetSnowballRouting()->RouteSnowball(path, data, answer, error, params);
}

// Returns true with an empty output for empty input, and false for a value that is not JSON or
// that the module cannot convert. On false the output keeps its former content, so callers have to
// test the result and not the holder.
bool DataFromJson(const DataHolderPtr& holder, MutableDataHolderPtr& out, bool checkSignature) {
  if (!holder || holder->GetData() == nullptr) {
    out.reset();
    return true;
  }
  const Json::Value* json = kvn::serialization::DataValuePtr<Json::Value>(holder);
  if (json == nullptr) return false;
  auto converted = kvn::serialization::AcquireJsonConversionModule()->FromJson(*json, checkSignature);
  if (!converted) return false;
  out = std::move(converted);
  return true;
}

// The returned pointer belongs to the holder placed in the output and is valid only while that
// holder lives. On failure the output is left alone.
Json::Value* CreateJsonData(MutableDataHolderPtr& out) {
  MutableDataHolderPtr holder;
  Json::Value* value = kvn::serialization::MakeDataValue<Json::Value>(holder);
  if (value == nullptr) return nullptr;
  out = std::move(holder);
  return value;
}

// The reverse of DataFromJson, with the same rule for empty input. The output is replaced only
// after the conversion has finished.
bool DataToJson(const DataHolderPtr& holder, MutableDataHolderPtr& out) {
  if (!holder || holder->GetData() == nullptr) {
    out.reset();
    return true;
  }
  MutableDataHolderPtr made;
  Json::Value* value = CreateJsonData(made);
  if (value == nullptr) return false;
  *value = kvn::serialization::AcquireJsonConversionModule()->ToJson(holder);
  out = std::move(made);
  return true;
}

// An empty holder is not custom, nor are the three plain types; for example "wstring" gives false
// and "unknown_data" gives true.
bool IsCustomData(const DataHolderPtr& holder) {
  if (!holder || holder->GetData() == nullptr) return false;
  const std::string type = holder->GetData()->GetTypeName();
  return type != "json" && type != "string" && type != "wstring";
}

ImpersonationToken::~ImpersonationToken() {
  // The copy operations are deleted, so the handle has one owner and is closed once.
  if (handle != nullptr) CloseHandle(handle);
}

std::shared_ptr<ImpersonationToken> RpcImpersonationToken() {
  // A null binding means the call being served on the current thread, so this must run on that
  // thread. The thread acts as the client only until RpcRevertToSelf below; the opened handle
  // remains usable after that.
  RpcImpersonateClient(nullptr);
  HANDLE token = nullptr;
  // TRUE makes the access check use the process's own identity instead of the client's, whose
  // rights might not be enough to open the token.
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_IMPERSONATE, TRUE, &token)) {
    token = nullptr;
    if (auto logger = kvn::log::GetLogger(); logger && logger->IsEnabled(5))
      kvn::log::LogLine(logger, 5, here(__LINE__))
          << "kvn::event_routing::rpc::RpcImpersonationToken" << "Cannot get impersonation token";
  }
  auto holder = std::make_shared<ImpersonationToken>(token);
  RpcRevertToSelf();
  return holder;
}

void AddSenderProcessInfo(RoutingParameters& params, std::shared_ptr<kvn::tasklib::keep_registered>& cookie,
                          bool overwriteOriginal) {
  // A token number that came with the message names a handle of the sender's
  // choosing: only a token of this call may stand there.
  params.erase("rpc_impersonation_token");
  // The process id stays 0 if the query does not supply one.
  ULONG pid = 0;
  I_RpcBindingInqLocalClientPID(nullptr, &pid);
  // The value kept when the session lookup fails. DWORD is unsigned, so it is stored in the 64-bit
  // parameter as 4294967295 and not as -1.
  DWORD session = 0xFFFFFFFF;
  DWORD found = 0;
  if (ProcessIdToSessionId(pid, &found)) session = found;
  SetRoutingParameter(params, "rpc_sender_process", std::int64_t{pid});
  SetRoutingParameter(params, "rpc_sender_session", std::int64_t{session});
  if (overwriteOriginal) {
    SetRoutingParameter(params, "rpc_original_sender_process", std::int64_t{pid});
    SetRoutingParameter(params, "rpc_original_sender_session", std::int64_t{session});
  } else {
    // An original sender already named in the message is kept. If process 100 sent it and process
    // 200 passes it on, the sender becomes 200 while the original sender stays 100.
    params.insert({"rpc_original_sender_process", routing_parameter_value{std::int64_t{pid}, {}}});
    params.insert({"rpc_original_sender_session", routing_parameter_value{std::int64_t{session}, {}}});
  }
  // Without a handle the parameter stays absent, because it was erased at the top.
  auto token = RpcImpersonationToken();
  if (token->handle != nullptr)
    SetRoutingParameter(params, "rpc_impersonation_token",
                        static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(token->handle)));
  // The empty function exists for its capture: the parameter holds just a number, and it is this
  // shared pointer that keeps the handle open until the last copy of the cookie is gone.
  cookie = kvn::tasklib::make_reg_cookie([token] {});
}

}  // namespace kvn::event_routing::rpc
