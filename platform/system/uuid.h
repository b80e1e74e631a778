// UuidCreate: a random (version 4) UUID from the host's random source.
#pragma once

#include "platform/base/win_types.h"

using UUID = GUID;
using RPC_STATUS = LONG;
constexpr RPC_STATUS RPC_S_OK = 0;
constexpr RPC_STATUS RPC_S_INVALID_ARG = 87;

// RPC_S_OK with a new UUID; RPC_S_INVALID_ARG for a null pointer.
RPC_STATUS UuidCreate(UUID* uuid);
