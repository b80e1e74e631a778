#include "pipelane/impl/pipe_client.h"

#include <cwchar>

#include "pipelane/impl/ipc_log.h"
#include "pipelane/impl/pipe_data.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/files/io_object.h"
#include "platform/files/files.h"
#include "platform/pipes/named_pipe.h"

namespace pipelane {
namespace {

constexpr DWORD kServerWaitMs = 2000;
constexpr std::size_t kClientNameChars = 128;

}  // namespace

std::wstring ClientPipeName(const std::wstring& serverPipeName, DWORD sessionValue) {
  wchar_t buffer[kClientNameChars];
  const int length = std::swprintf(buffer, kClientNameChars, L"%ls%02d_", serverPipeName.c_str(),
                                   static_cast<int>(sessionValue));
  if (length < 0) return {};
  return std::wstring(buffer, static_cast<std::size_t>(length));
}

CPipeClient::CPipeClient(const wchar_t* clientPipeName, const wchar_t* serverPipeName, DWORD sessionValue)
    : CPipe(clientPipeName, sessionValue), m_serverPipeName(serverPipeName) {}

HANDLE CPipeClient::OpenServerPipe() {
  WaitNamedPipeW(m_serverPipeName.c_str(), kServerWaitMs);
  return CreateFileW(m_serverPipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, SecurityAttributes(), OPEN_EXISTING, 0,
                     nullptr);
}

void CPipeClient::SendRegistration(std::uint16_t type) {
  HANDLE server = OpenServerPipe();
  if (server == INVALID_HANDLE_VALUE) return;  // no server yet: it finds the client itself
  BYTE session[4];
  for (int i = 0; i < 4; ++i) session[i] = static_cast<BYTE>(m_sessionValue >> (8 * i));
  PIPE_MSG message{};
  message.type = type;
  message.wantsReply = 0;
  message.dataLength = sizeof session;
  message.data = session;
  WriteWithin(server, message, true, kServerWaitMs);
  CloseHandle(server);
}

void CPipeClient::OnStarted() { SendRegistration(kMsgRegister); }

bool CPipeClient::Stop() {
  SendRegistration(kMsgUnregister);
  return CPipe::Stop();
}

bool CPipeClient::FromServer(HANDLE pipe) {
  ULONG peer = 0;
  ULONG server = 0;
  if (!GetNamedPipeClientProcessId(pipe, &peer)) return false;
  // Whoever serves the server pipe now: a server that restarted is a new process.
  if (kvn::platform::pipe_serving_process(m_serverPipeName.c_str(), &server) && server == peer) return true;
  WriteIpcLog("Refused a connection to the client pipe from process %u, which does not serve the server pipe",
              static_cast<unsigned>(peer));
  return false;
}

void CPipeClient::HandleConnection() {
  HANDLE pipe = ListeningPipe();
  // Only the server opens this pipe; any other process would hold its one instance (the
  // server's connection may stay idle, so a quiet stranger would never be let go).
  if (!FromServer(pipe)) return;
  for (;;) {
    PIPE_MSG message{};
    // The server keeps this connection open between its messages; each message itself
    // must arrive whole within the frame limit.
    if (!ReadMessage(pipe, message, kFrameReadMs, true)) return;
    PIPE_MSG reply{};
    const int answer = CallBack(&message, &reply);
    const bool replyWanted = message.wantsReply == 1;
    FreeData(message.data);
    if (answer == 1) {
      // Only a server that asked reads a reply; any other would be taken as the answer
      // to a later message.
      const bool written = !replyWanted || WriteWithin(pipe, reply, true, kFrameReadMs);
      FreeData(reply.data);
      // A reply that could not go out whole (or at all) leaves the server without its
      // answer: end the connection so that its read fails.
      if (!written) return;
    } else if (replyWanted) {
      // The server waits for an answer that will not come: end the connection so that
      // its read fails instead of blocking.
      return;
    }
  }
}

bool CPipeClient::SendMsgToServer(PIPE_MSG& message, PIPE_MSG* reply) {
  if (message.dataLength != 0 && message.data == nullptr) return false;  // nothing goes on the wire
  HANDLE server = OpenServerPipe();
  if (server == INVALID_HANDLE_VALUE) return false;
  bool result = WriteWithin(server, message, true, kServerWaitMs);
  if (reply != nullptr) result = ReadMessage(server, *reply, kServerWaitMs);
  CloseHandle(server);
  return result;
}

}  // namespace pipelane
