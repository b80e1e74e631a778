// Terminal-services session enumeration over the machine's session numbering
// (platform/pipes/session.h). Differences from Windows: only the local server is known;
// session 0 is "Services" (disconnected), the console session "Console", other
// sessions "RDP-Tcp#<n>", all of them active.
#pragma once

#include "platform/base/win_types.h"

enum WTS_CONNECTSTATE_CLASS {
  WTSActive,
  WTSConnected,
  WTSConnectQuery,
  WTSShadow,
  WTSDisconnected,
  WTSIdle,
  WTSListen,
  WTSReset,
  WTSDown,
  WTSInit,
};

struct WTS_SESSION_INFOW {
  DWORD SessionId;
  LPWSTR pWinStationName;
  WTS_CONNECTSTATE_CLASS State;
};
using PWTS_SESSION_INFOW = WTS_SESSION_INFOW*;

// The local server.
inline HANDLE const WTS_CURRENT_SERVER_HANDLE = nullptr;

// Lists the sessions of the local server (version 1 only): FALSE with ERROR_INVALID_PARAMETER
// for another server, a reserved value other than 0 or another version. Free with WTSFreeMemory.
BOOL WTSEnumerateSessionsW(HANDLE hServer, DWORD Reserved, DWORD Version, PWTS_SESSION_INFOW* ppSessionInfo,
                           DWORD* pCount);
void WTSFreeMemory(PVOID pMemory);

enum WTS_INFO_CLASS {
  WTSInitialProgram = 0,
  WTSApplicationName = 1,
  WTSWorkingDirectory = 2,
  WTSOEMId = 3,
  WTSSessionId = 4,
  WTSUserName = 5,
  WTSWinStationName = 6,
  WTSDomainName = 7,
  WTSConnectState = 8,
};

// One fact of a session of the local server, in a block freed with WTSFreeMemory:
// WTSConnectState (a WTS_CONNECTSTATE_CLASS, as WTSEnumerateSessionsW gives it),
// WTSSessionId (a DWORD) and WTSWinStationName (text). FALSE with
// ERROR_INVALID_PARAMETER for another server, a null output or a session that does not
// exist; ERROR_NOT_SUPPORTED for other classes.
BOOL WTSQuerySessionInformationW(HANDLE hServer, DWORD SessionId, WTS_INFO_CLASS WTSInfoClass, LPWSTR* ppBuffer,
                                 DWORD* pBytesReturned);
// The console's session, 0xFFFFFFFF when there is none.
DWORD WTSGetActiveConsoleSessionId();
