// UUIDs: UuidCreate (a random, version 4 UUID from the host's random source),
// CoCreateGuid, the nil UUID and the UUID texts of the RPC runtime.
#pragma once

#include "platform/base/win_types.h"

using UUID = GUID;
using RPC_STATUS = LONG;
using RPC_WSTR = WCHAR*;
constexpr RPC_STATUS RPC_S_OK = 0;
constexpr RPC_STATUS RPC_S_INVALID_ARG = 87;
constexpr RPC_STATUS RPC_S_INVALID_STRING_UUID = 1705;

// RPC_S_OK with a new UUID; RPC_S_INVALID_ARG for a null pointer.
RPC_STATUS UuidCreate(UUID* uuid);
// S_OK with a new UUID (UuidCreate); E_INVALIDARG for a null pointer.
HRESULT CoCreateGuid(GUID* guid);
RPC_STATUS UuidCreateNil(UUID* nil_uuid);
// True for a null pointer or the nil UUID.
int UuidIsNil(UUID* uuid, RPC_STATUS* status);
int UuidEqual(UUID* a, UUID* b, RPC_STATUS* status);
// The text of a UUID: lower case, 36 characters, freed with RpcStringFreeW
// (platform/rpc/rpc.h). A null uuid is the nil UUID.
RPC_STATUS UuidToStringW(const UUID* uuid, RPC_WSTR* string_uuid);
// Null or empty text: the nil UUID. RPC_S_INVALID_STRING_UUID for anything else that is
// not exactly 8-4-4-4-12 hex digits (either case).
RPC_STATUS UuidFromStringW(RPC_WSTR string_uuid, UUID* uuid);
// Frees a string given by UuidToStringW or the RPC runtime; sets *string to null.
RPC_STATUS RpcStringFreeW(RPC_WSTR* string);
