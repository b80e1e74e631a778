// A client endpoint: listens on its own pipe for the server's messages and sends to
// the server's pipe.
#pragma once

#include <string>

#include "pipelane/impl/pipe.h"

namespace pipelane {

// The pipe name of the client in `sessionValue` of a server: the server's name, the session
// value in at least two digits and an underscore. Empty when the name doesn't fit 128 characters.
std::wstring ClientPipeName(const std::wstring& serverPipeName, DWORD sessionValue);

class CPipeClient final : public CPipe {
 public:
  CPipeClient(const wchar_t* clientPipeName, const wchar_t* serverPipeName, DWORD sessionValue);

  // Unregisters from the server, then ends the listener.
  bool Stop() override;
  // Registers with the server.
  void OnStarted() override;
  // Reads the server's messages until the connection ends. A connection from a process
  // other than the one serving the server pipe at that moment is closed at once.
  void HandleConnection() override;

  // Writes a message to the server and, when `reply` is given, reads the answer.
  bool SendMsgToServer(PIPE_MSG& message, PIPE_MSG* reply);

 private:
  // Opens the server's pipe (waiting up to 2000 ms): the handle or INVALID_HANDLE_VALUE.
  HANDLE OpenServerPipe();
  void SendRegistration(std::uint16_t type);
  // Whether the process connected to the listening pipe serves the server pipe now; a
  // refusal is logged.
  bool FromServer(HANDLE pipe);

  std::wstring m_serverPipeName;
};

}  // namespace pipelane
