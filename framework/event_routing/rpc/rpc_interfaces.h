// The five RPC interfaces through which event-routing endpoints talk (version 4.0
// each), with their hand-written client and server stubs on the runtime's stub kit
// (platform/rpc/rpc_stub.h):
//
//   EventRoutingIfc1 {a9332c12-60a0-4032-8fdf-afec4b4b8002}: 0 CreateSecureContext,
//     1 ConfirmSecureContext, 2 Disconnect, 3 SendEvent, 4 SendRequest, 5 AskForResending
//   EndpointLinkIfc  {623e284e-1070-4112-94c4-d12ad5034366}: 0 ConnectToMe, 1 Ping
//   EventRoutingIfc3 {f2e50b56-92a9-451b-8b3a-6e66e10a6012}: 0 CreateSecureContext,
//     1 Disconnect, 2 SendSnowball
//   AdHocEventIfc    {74103b90-29af-413f-b203-a3eb4f7e95b8}: 0 SendAdHocEvent (asynchronous)
//   EventRoutingIfc5 {56a4cc6d-2f79-4f5d-9648-2f52e5b139af}: 0 CreateSecureContext,
//     1 Disconnect, and asynchronous 2 SendEvent, 3 SendRequest, 4 SendSnowball,
//     5 SendRequestWithoutContext, 6 SendSnowballWithoutContext
//
// Argument shapes on the wire, in parameter order ([out]-only parameters appear only in
// the reply): wide/narrow [in, string] strings; typed data as (narrow type name, byte
// array with its 32-bit length); routing parameters as a byte array; an [in, out] length
// goes in the request as a long and comes back as the size of its [out] byte array;
// the result (a 32-bit status) ends the reply. The connection context handle of
// Ifc1/3/5 is one strict, non-serialized context-handle type: a handle issued by one
// interface is refused by the others (the runtime checks it), and its rundown runs
// DisconnectImpl.
//
// Client stubs for the handshake and the liveness check report a runtime failure by
// their failure value with the status as the thread's last error; the message stubs
// return the runtime's status for their callers to turn into errors.
#pragma once

#include <cstdint>

#include "platform/rpc/rpc.h"

namespace kvn::event_routing::rpc {

inline constexpr RPC_SYNTAX_IDENTIFIER EventRoutingIfc1_Id = {
    {0xa9332c12, 0x60a0, 0x4032, {0x8f, 0xdf, 0xaf, 0xec, 0x4b, 0x4b, 0x80, 0x02}}, {4, 0}};
inline constexpr RPC_SYNTAX_IDENTIFIER EndpointLinkIfc_Id = {
    {0x623e284e, 0x1070, 0x4112, {0x94, 0xc4, 0xd1, 0x2a, 0xd5, 0x03, 0x43, 0x66}}, {4, 0}};
inline constexpr RPC_SYNTAX_IDENTIFIER EventRoutingIfc3_Id = {
    {0xf2e50b56, 0x92a9, 0x451b, {0x8b, 0x3a, 0x6e, 0x66, 0xe1, 0x0a, 0x60, 0x12}}, {4, 0}};
inline constexpr RPC_SYNTAX_IDENTIFIER AdHocEventIfc_Id = {
    {0x74103b90, 0x29af, 0x413f, {0xb2, 0x03, 0xa3, 0xeb, 0x4f, 0x7e, 0x95, 0xb8}}, {4, 0}};
inline constexpr RPC_SYNTAX_IDENTIFIER EventRoutingIfc5_Id = {
    {0x56a4cc6d, 0x2f79, 0x4f5d, {0x96, 0x48, 0x2f, 0x52, 0xe5, 0xb1, 0x39, 0xaf}}, {4, 0}};

// The longest endpoint id a peer may pass to CreateSecureContext or ConnectToMe
// (UTF-16 units); anything longer is refused before any work is done.
inline constexpr std::size_t max_peer_endpoint_id_length = 4096;

// Status values of the server routines.
inline constexpr LONG status_module_closed = 641;
inline constexpr LONG status_unknown_context = static_cast<LONG>(0x80070006);
inline constexpr LONG status_failure = static_cast<LONG>(0x80004005);
inline constexpr LONG status_not_implemented = static_cast<LONG>(0x80004001);
inline constexpr LONG status_access_denied = static_cast<LONG>(0x80070005);

// --- Manager vectors (the server side of each interface) ----------------------------
// [out] strings and buffers are allocated by the routines from the process heap
// (HeapAlloc, zero-filled); the stubs send and free them.

struct EventRoutingIfc1_Epv {
  void* (*CreateSecureContext)(handle_t binding, const wchar_t* endpointId, ULONG cookie);
  void (*ConfirmSecureContext)(handle_t binding, ULONG cookie);
  void (*Disconnect)(void** context);
  LONG (*SendEvent)(void* context, const char* path, const char* typeName, const std::uint8_t* data, ULONG length,
                    const std::uint8_t* params, ULONG paramsLength);
  LONG (*SendRequest)(void* context, const char* path, const char* typeName, const std::uint8_t* data, ULONG length,
                      char** outType, std::uint8_t** outData, ULONG* outLength, char** errorType,
                      std::uint8_t** errorData, ULONG* errorLength, const std::uint8_t* params, ULONG paramsLength);
  LONG (*AskForResending)(void* context, const char* fullPath, const wchar_t* peerName, ULONG peerKind,
                          ULONG peerSession);
};

struct EndpointLinkIfc_Epv {
  void (*ConnectToMe)(handle_t binding, const wchar_t* endpointId);
  void (*Ping)(handle_t binding);
};

// SendSnowball's 19 parameters: 0 context, 1 path, 2-4 in data, 5-7 current out data,
// 8-10 new out data, 11-13 current error data, 14-16 new error data, 17-18 parameters.
using SendSnowballRoutine = LONG (*)(void* context, const char* path, const char* typeName, const std::uint8_t* data,
                                     ULONG length, const char* outType, const std::uint8_t* outData, ULONG outLength,
                                     char** newOutType, std::uint8_t** newOutData, ULONG* newOutLength,
                                     const char* errorType, const std::uint8_t* errorData, ULONG errorLength,
                                     char** newErrorType, std::uint8_t** newErrorData, ULONG* newErrorLength,
                                     const std::uint8_t* params, ULONG paramsLength);

struct EventRoutingIfc3_Epv {
  void* (*CreateSecureContext)(handle_t binding, const wchar_t* endpointId, ULONG cookie);
  void (*Disconnect)(void** context);
  SendSnowballRoutine SendSnowball;
};

struct AdHocEventIfc_Epv {
  void (*SendAdHocEvent)(PRPC_ASYNC_STATE state, handle_t binding, const char* path, const char* typeName,
                         const std::uint8_t* data, ULONG length, const std::uint8_t* params, ULONG paramsLength);
};

struct EventRoutingIfc5_Epv {
  void* (*CreateSecureContext)(handle_t binding, const wchar_t* endpointId, ULONG cookie);
  void (*Disconnect)(void** context);
  void (*SendEvent)(PRPC_ASYNC_STATE state, void* context, const char* path, const char* typeName,
                    const std::uint8_t* data, ULONG length, const std::uint8_t* params, ULONG paramsLength);
  // The context argument is a client context handle (procedure 3) or a binding handle
  // (procedure 5, SendRequestWithoutContext); the other arguments are the same.
  void (*SendRequest)(PRPC_ASYNC_STATE state, void* context, const char* path, const char* typeName,
                      const std::uint8_t* data, ULONG length, char** outType, std::uint8_t** outData,
                      ULONG* outLength, char** errorType, std::uint8_t** errorData, ULONG* errorLength,
                      const std::uint8_t* params, ULONG paramsLength);
  void (*SendSnowball)(PRPC_ASYNC_STATE state, void* context, const char* path, const char* typeName,
                       const std::uint8_t* data, ULONG length, const char* outType, const std::uint8_t* outData,
                       ULONG outLength, char** newOutType, std::uint8_t** newOutData, ULONG* newOutLength,
                       const char* errorType, const std::uint8_t* errorData, ULONG errorLength, char** newErrorType,
                       std::uint8_t** newErrorData, ULONG* newErrorLength, const std::uint8_t* params,
                       ULONG paramsLength);
  decltype(SendRequest) SendRequestWithoutContext;
  decltype(SendSnowball) SendSnowballWithoutContext;
};

// The interfaces' handles: client (for calls and RpcIfInqId) and server (for
// registration; their default manager vectors hold the routines of
// framework/event_routing/rpc/server_routines.h).
RPC_IF_HANDLE EventRoutingIfc1_ClientIfHandle();
RPC_IF_HANDLE EndpointLinkIfc_ClientIfHandle();
RPC_IF_HANDLE EventRoutingIfc3_ClientIfHandle();
RPC_IF_HANDLE AdHocEventIfc_ClientIfHandle();
RPC_IF_HANDLE EventRoutingIfc5_ClientIfHandle();
RPC_IF_HANDLE EventRoutingIfc1_ServerIfHandle();
RPC_IF_HANDLE EndpointLinkIfc_ServerIfHandle();
RPC_IF_HANDLE EventRoutingIfc3_ServerIfHandle();
RPC_IF_HANDLE AdHocEventIfc_ServerIfHandle();
RPC_IF_HANDLE EventRoutingIfc5_ServerIfHandle();
// The default manager vector of a server interface handle (null for another handle).
void* DefaultManagerEpv(RPC_IF_HANDLE serverInterface);

// The rundown of the connection context handle: DisconnectImpl on a copy.
void ConnectionContextRundown(void* context);

// --- Client stubs ---------------------------------------------------------------------

// Which secure-context interface a call goes to.
enum class SecureContextIfc { Ifc1 = 1, Ifc3 = 3, Ifc5 = 5 };

// Handshake and liveness stubs: failure values with the status as the last error.
void* CreateSecureContext(SecureContextIfc ifc, handle_t binding, const wchar_t* endpointId, ULONG cookie);
bool ConfirmSecureContext(handle_t binding, ULONG cookie);
bool Disconnect(SecureContextIfc ifc, void** context);
ULONG AskForResending(void* context, const char* fullPath, const wchar_t* peerName, ULONG peerSession);
void ConnectToMe(handle_t binding, const wchar_t* endpointId);
bool Ping(handle_t binding);

// Typed data of a call: an empty type name with no bytes is no data.
struct wire_data {
  const char* typeName = "";
  const std::uint8_t* data = nullptr;
  ULONG length = 0;
};

// The [out] triples of a request or snowball; the runtime's heap blocks (free with
// HeapFree) or null.
struct wire_out_data {
  char* typeName = nullptr;
  std::uint8_t* data = nullptr;
  ULONG length = 0;
};

// Synchronous message calls: the runtime's status (0 when the reply arrived, *result
// then holds the server's status).
RPC_STATUS CallSendEvent1(void* context, const char* path, const wire_data& data, const wire_data& params,
                          LONG* result);
RPC_STATUS CallSendRequest1(void* context, const char* path, const wire_data& data, wire_out_data* out,
                            wire_out_data* error, const wire_data& params, LONG* result);
RPC_STATUS CallSendSnowball3(void* context, const char* path, const wire_data& data, const wire_data& currentOut,
                             wire_out_data* newOut, const wire_data& currentError, wire_out_data* newError,
                             const wire_data& params, LONG* result);

// Asynchronous starts: the runtime's status of the start (0: started; the [out]
// locations and the 32-bit reply are written inside RpcAsyncCompleteCall).
RPC_STATUS StartSendAdHocEvent(PRPC_ASYNC_STATE state, handle_t binding, const char* path, const wire_data& data,
                               const wire_data& params);
RPC_STATUS StartSendEvent5(PRPC_ASYNC_STATE state, void* context, const char* path, const wire_data& data,
                           const wire_data& params);
RPC_STATUS StartSendRequest5(PRPC_ASYNC_STATE state, void* context, const char* path, const wire_data& data,
                             wire_out_data* out, wire_out_data* error, const wire_data& params);
RPC_STATUS StartSendSnowball5(PRPC_ASYNC_STATE state, void* context, const char* path, const wire_data& data,
                              const wire_data& currentOut, wire_out_data* newOut, const wire_data& currentError,
                              wire_out_data* newError, const wire_data& params);
// Procedures 5 and 6 of EventRoutingIfc5 (the product never calls them; kept for
// peers and tests).
RPC_STATUS StartSendRequestWithoutContext5(PRPC_ASYNC_STATE state, handle_t binding, const char* path,
                                           const wire_data& data, wire_out_data* out, wire_out_data* error,
                                           const wire_data& params);

}  // namespace kvn::event_routing::rpc
