// The server routines behind the manager routines of the five RPC interfaces, and the
// process-wide flag that stops them for good once the RPC module closes.
//
// Every routine here never lets an exception escape and answers with a 32-bit status
// (or a null context handle / nothing for the handshake procedures): 641 once the
// module closed (or the context's endpoint stopped), 0x80070006 for a context handle
// that is not registered, 0x80004005 when its endpoint is gone, else the endpoint's
// answer. Requests and snowballs always leave valid [out] triples. Ad-hoc events go
// to the router of the channel "rpc_adhoc" only, with the lowest trust level.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/rpc/rpc.h"

namespace kvn::event_routing::rpc::impl {

// True until the RPC module closes; never set again afterwards.
extern std::atomic<bool> callsAccepted;

void* CreateSecureContextImpl(handle_t binding, const wchar_t* clientEndpointId, ULONG cookie);
void ConfirmSecureContextImpl(handle_t binding, ULONG cookie);
void DisconnectImpl(void** context);
void ConnectToMeImpl(handle_t binding, const wchar_t* callerEndpointId);

LONG SendEventImpl(void* context, const char* path, const char* typeName, const std::uint8_t* data, ULONG length,
                   const std::uint8_t* params, ULONG paramsLength);
LONG SendRequestImpl(void* context, const char* path, const char* typeName, const std::uint8_t* data, ULONG length,
                     char** outType, std::uint8_t** outData, ULONG* outLength, char** errorType,
                     std::uint8_t** errorData, ULONG* errorLength, const std::uint8_t* params, ULONG paramsLength);
LONG SendSnowballImpl(void* context, const char* path, const char* typeName, const std::uint8_t* data, ULONG length,
                      const char* outType, const std::uint8_t* outData, ULONG outLength, char** newOutType,
                      std::uint8_t** newOutData, ULONG* newOutLength, const char* errorType,
                      const std::uint8_t* errorData, ULONG errorLength, char** newErrorType,
                      std::uint8_t** newErrorData, ULONG* newErrorLength, const std::uint8_t* params,
                      ULONG paramsLength);
LONG AskForResendingImpl(void* context, const char* fullPath, const wchar_t* peerName, ULONG peerKind,
                         ULONG peerSession);
// The ping's server side (the RPC module): records the called endpoint's full name
// when the caller is this very process.
void RecordOwnEndpoint(handle_t binding);

LONG SendAdHocEventImpl(handle_t binding, const char* path, const char* typeName, const std::uint8_t* data,
                        ULONG length, const std::uint8_t* params, ULONG paramsLength);

// Sets an [out] triple to "no data": a fresh one-byte empty type name from the process
// heap, no bytes, length 0. False when the heap refuses the byte (the name is then
// null).
bool SetEmptyOutData(char** typeName, std::uint8_t** data, ULONG* length) noexcept;

}  // namespace kvn::event_routing::rpc::impl
