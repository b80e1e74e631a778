// One-time initialisation: one pointer-sized word, zero when fresh
// (INIT_ONCE_STATIC_INIT), whose two low bits hold the state and whose other bits
// hold the context of a completed initialisation.
// Differences from Windows: asynchronous initialisation (INIT_ONCE_ASYNC) fails
// with ERROR_NOT_SUPPORTED.
#pragma once

#include "platform/base/win_types.h"

union INIT_ONCE {
  PVOID Ptr;
};
using RTL_RUN_ONCE = INIT_ONCE;
using PINIT_ONCE = INIT_ONCE*;
using LPINIT_ONCE = INIT_ONCE*;
inline constexpr INIT_ONCE INIT_ONCE_STATIC_INIT{};

constexpr DWORD INIT_ONCE_CHECK_ONLY = 0x1;
constexpr DWORD INIT_ONCE_ASYNC = 0x2;
constexpr DWORD INIT_ONCE_INIT_FAILED = 0x4;
constexpr DWORD INIT_ONCE_CTX_RESERVED_BITS = 2;

using PINIT_ONCE_FN = BOOL (*)(PINIT_ONCE init_once, PVOID parameter, PVOID* context);

void InitOnceInitialize(PINIT_ONCE init_once);
// TRUE with *pending TRUE for the one caller that must initialise (others wait for
// it to complete); TRUE with *pending FALSE and the stored context once done. With
// INIT_ONCE_CHECK_ONLY, FALSE with ERROR_GEN_FAILURE when not done.
BOOL InitOnceBeginInitialize(LPINIT_ONCE init_once, DWORD flags, LPBOOL pending, LPVOID* context);
// Ends the initialisation begun by InitOnceBeginInitialize; INIT_ONCE_INIT_FAILED
// lets the next caller try again. FALSE with ERROR_INVALID_PARAMETER for a context
// with its low bits set, ERROR_GEN_FAILURE when no initialisation is in progress.
BOOL InitOnceComplete(LPINIT_ONCE init_once, DWORD flags, LPVOID context);
// Runs `function` once; FALSE (and a later retry) when it returns FALSE.
BOOL InitOnceExecuteOnce(PINIT_ONCE init_once, PINIT_ONCE_FN function, PVOID parameter, LPVOID* context);
