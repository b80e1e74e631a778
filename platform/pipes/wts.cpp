/*
 * Answers queries about the machine's sessions with data the caller owns. Both query calls take a
 * fresh list from machine_sessions and the console number from active_console_session, and derive
 * each session's name and state from those two; no state is kept between calls. Results go into a
 * single malloc block, which WTSFreeMemory releases. The output parameters are written only on
 * success, so a failed call leaves them as they were.
 */
#include "platform/pipes/wts.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/pipes/session.h"

BOOL WTSEnumerateSessionsW(HANDLE hServer, DWORD Reserved, DWORD Version, PWTS_SESSION_INFOW* ppSessionInfo,
                           DWORD* pCount) {
  using namespace kvn::platform;
  if (hServer != WTS_CURRENT_SERVER_HANDLE || Reserved != 0 || Version != 1 || ppSessionInfo == nullptr ||
      pCount == nullptr)
    return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  const std::vector<DWORD> sessions = machine_sessions();
  // The console number may come from the environment and need not be in the list; then no entry is
  // named Console. Session 0 is tested first, so it stays Services even when it is configured as
  // the console.
  const DWORD console = active_console_session();
  std::vector<std::wstring> names;
  for (DWORD id : sessions)
    names.push_back(id == 0 ? L"Services" : id == console ? L"Console" : L"RDP-Tcp#" + std::to_wstring(id));
  // One block: the records, then the names, so that one WTSFreeMemory frees all.
  std::size_t bytes = sessions.size() * sizeof(WTS_SESSION_INFOW);
  // Each name takes one more character for its terminating NUL. Sessions 0 and 3 with console 3
  // give "Services" and "Console": 9 + 8 = 17 characters after two records.
  for (const auto& name : names) bytes += (name.size() + 1) * sizeof(WCHAR);
  auto* block = static_cast<unsigned char*>(std::malloc(bytes == 0 ? 1 : bytes));
  if (block == nullptr) return fail_with(ERROR_NOT_ENOUGH_MEMORY, FALSE);
  auto* records = reinterpret_cast<WTS_SESSION_INFOW*>(block);
  auto* text = reinterpret_cast<WCHAR*>(block + sessions.size() * sizeof(WTS_SESSION_INFOW));
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    std::memcpy(text, names[i].c_str(), (names[i].size() + 1) * sizeof(WCHAR));
    records[i].SessionId = sessions[i];
    records[i].pWinStationName = text;
    records[i].State = sessions[i] == 0 ? WTSDisconnected : WTSActive;
    // Steps past the NUL, so the next name starts right behind this one.
    text += names[i].size() + 1;
  }
  *ppSessionInfo = records;
  *pCount = static_cast<DWORD>(sessions.size());
  return TRUE;
}

void WTSFreeMemory(PVOID pMemory) { std::free(pMemory); }

BOOL WTSQuerySessionInformationW(HANDLE hServer, DWORD SessionId, WTS_INFO_CLASS WTSInfoClass, LPWSTR* ppBuffer,
                                 DWORD* pBytesReturned) {
  using namespace kvn::platform;
  if (hServer != WTS_CURRENT_SERVER_HANDLE || ppBuffer == nullptr || pBytesReturned == nullptr)
    return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  // Checked before the session is looked up, so an unsupported class answers ERROR_NOT_SUPPORTED
  // even for an unknown session.
  if (WTSInfoClass != WTSConnectState && WTSInfoClass != WTSSessionId && WTSInfoClass != WTSWinStationName)
    return fail_with(ERROR_NOT_SUPPORTED, FALSE);
  const std::vector<DWORD> sessions = machine_sessions();
  bool known = false;
  for (DWORD id : sessions) known = known || id == SessionId;
  if (!known) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  const DWORD console = active_console_session();
  // The same facts WTSEnumerateSessionsW gives for the session.
  const WTS_CONNECTSTATE_CLASS state = SessionId == 0 ? WTSDisconnected : WTSActive;
  const std::wstring name =
      SessionId == 0 ? L"Services" : SessionId == console ? L"Console" : L"RDP-Tcp#" + std::to_wstring(SessionId);
  // For a name the byte count includes the NUL: session 0 gives 9 * sizeof(WCHAR).
  std::size_t bytes = WTSInfoClass == WTSConnectState ? sizeof(WTS_CONNECTSTATE_CLASS)
                      : WTSInfoClass == WTSSessionId  ? sizeof(DWORD)
                                                      : (name.size() + 1) * sizeof(WCHAR);
  void* block = std::malloc(bytes);
  if (block == nullptr) return fail_with(ERROR_NOT_ENOUGH_MEMORY, FALSE);
  if (WTSInfoClass == WTSConnectState) std::memcpy(block, &state, sizeof state);
  else if (WTSInfoClass == WTSSessionId) std::memcpy(block, &SessionId, sizeof SessionId);
  else std::memcpy(block, name.c_str(), bytes);
  *ppBuffer = static_cast<LPWSTR>(block);
  *pBytesReturned = static_cast<DWORD>(bytes);
  return TRUE;
}

DWORD WTSGetActiveConsoleSessionId() { return kvn::platform::active_console_session(); }
