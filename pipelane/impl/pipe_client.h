// A client endpoint: listens on its own pipe for the server's messages and sends to
// the server's pipe.
#pragma once

#include <sys/types.h>

#include <string>

#include "pipelane/impl/pipe.h"

namespace pipelane {

// The pipe name of the client in `sessionValue` of a server: the server's name, the session
// value in at least two digits and an underscore. Empty when the name doesn't fit 128 characters.
std::wstring ClientPipeName(const std::wstring& serverPipeName, DWORD sessionValue);

// Where a send stands on its way into the server's pipe, for tests: after the wait for a
// free instance and before the open (`waited`), and after an open that found every
// instance busy (`busy`).
enum class ServerOpenStage { waited, busy };
// For tests: `hook` runs in the sending thread at each stage (null: none).
void SetServerOpenHookForTesting(void (*hook)(ServerOpenStage));
// For tests: `hook` runs in the starting thread of a tray client after its first create
// failed because another process held the name, before it looks at the name again (its
// limit runs from that create).
void SetNameRetryHookForTesting(void (*hook)());
// For tests: how long a tray client waits from its failed create for a name another
// process holds (0: the default of 3000 ms).
void SetNameHandOverWaitForTesting(DWORD milliseconds);

class CPipeClient final : public CPipe {
 public:
  // `tray`: the client of this process's session (StartTrayClient), which it keeps only
  // while its account holds that session.
  CPipeClient(const wchar_t* clientPipeName, const wchar_t* serverPipeName, DWORD sessionValue, bool tray = false);

  // Creates the client pipe. A tray client whose name another process holds waits up to
  // 3000 ms from its failed create for the name: for a holder that serves it from outside
  // the session (the client of an account that has lost the session to this one's) to let
  // it go, and where nothing serves the name, tries the create again after short pauses.
  // Then ERROR_ACCESS_DENIED, the holder named in one line; a create refused for another
  // reason answers at once.
  bool Start(void* context, PIPE_CALLBACK callback) override;
  // Unregisters from the server (a tray client that lost its session does not), then ends the listener.
  bool Stop() override;
  // Registers with the server.
  void OnStarted() override;
  // Reads the server's messages until the connection ends. A connection from a process
  // other than the one serving the server pipe at that moment is closed at once. A tray
  // client looks at its session at least once a second meanwhile: once another account
  // holds it, the client ends the connection and gives up its pipe's name.
  void HandleConnection() override;

  // Writes a message to the server and, when `reply` is given, reads the answer. False with
  // the last error of what failed (logged): ERROR_ACCESS_DENIED for a tray client whose
  // session another account holds now, the open's error when the server's pipe could not be
  // opened (after waiting for a busy one within 2000 ms), the write's or the read's otherwise.
  bool SendMsgToServer(PIPE_MSG& message, PIPE_MSG* reply);

 private:
  // Opens the server's pipe (waiting up to 2000 ms): the handle or INVALID_HANDLE_VALUE.
  HANDLE OpenServerPipe();
  void SendRegistration(std::uint16_t type);
  // Whether the process connected to the listening pipe serves the server pipe now; a
  // refusal is logged.
  bool FromServer(HANDLE pipe);
  // Whether this is a tray client whose session another account holds now (for good), or
  // the session-0 client whose name a client of a higher rank took over.
  bool SessionLost();
  // Starts the session-0 client in place of the client `holder` of `holderAccount` that
  // serves the name now, where this account ranks above it (session_zero_rank); false
  // with ERROR_ACCESS_DENIED where it does not.
  bool TakeSessionZeroName(void* context, PIPE_CALLBACK callback, ULONG holder, uid_t holderAccount);

  std::wstring m_serverPipeName;
  bool m_tray;
};

}  // namespace pipelane
