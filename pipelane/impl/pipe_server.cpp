#include "pipelane/impl/pipe_server.h"

#include "pipelane/impl/ipc_log.h"
#include "pipelane/impl/pipe_client.h"
#include "pipelane/impl/pipe_data.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/files/io_object.h"
#include "platform/files/files.h"
#include "platform/pipes/named_pipe.h"
#include "platform/pipes/wts.h"

namespace pipelane {
namespace {

constexpr DWORD kTrayClientWaitMs = 2000;
constexpr DWORD kFreeClientWaitMs = 10000;

}  // namespace

CPipeServer::CPipeServer(const wchar_t* name, DWORD sessionValue, DWORD clientWaitMs)
    : CPipe(name, sessionValue), m_clientWaitMs(clientWaitMs) {}

CPipeServer::~CPipeServer() = default;

void CPipeServer::DropClient(DWORD session) {
  CriticalSectionLock guard(m_section);
  auto it = m_clients.find(session);
  if (it == m_clients.end()) return;
  CloseHandle(it->second);
  m_clients.erase(it);
}

HANDLE CPipeServer::ConnectToClient(DWORD session) {
  DropClient(session);
  const std::wstring name = ClientPipeName(m_name, session);
  if (name.empty()) return INVALID_HANDLE_VALUE;
  WaitNamedPipeW(name.c_str(), m_clientWaitMs);
  HANDLE pipe =
      CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, SecurityAttributes(), OPEN_EXISTING, 0, nullptr);
  if (pipe != INVALID_HANDLE_VALUE) {
    CriticalSectionLock guard(m_section);
    m_clients[session] = pipe;
  }
  return pipe;
}

HANDLE CPipeServer::GetClientPipe(DWORD session) {
  CriticalSectionLock guard(m_section);
  auto it = m_clients.find(session);
  if (it != m_clients.end()) return it->second;
  return ConnectToClient(session);
}

void CPipeServer::CloseClients() {
  CriticalSectionLock guard(m_section);
  for (auto& [session, pipe] : m_clients) CloseHandle(pipe);
  m_clients.clear();
}

bool CPipeServer::AcceptRegistration(const PIPE_MSG& message, DWORD claimedSession) {
  // A client may register or unregister only the session it runs in.
  ULONG actual = 0;
  if (GetNamedPipeClientSessionId(ListeningPipe(), &actual) && actual == claimedSession) return true;
  WriteIpcLog("Refused %s for session %u from a client in another session",
              message.type == kMsgRegister ? "registration" : "unregistration", claimedSession);
  return false;
}

void CPipeServer::HandleConnection() {
  HANDLE pipe = ListeningPipe();
  PIPE_MSG message{};
  if (!ReadMessage(pipe, message)) return;
  const bool registration = message.type == kMsgRegister || message.type == kMsgUnregister;
  bool accepted = true;
  if (registration && message.dataLength >= 4) {
    const DWORD claimed = static_cast<DWORD>(message.data[0]) | static_cast<DWORD>(message.data[1]) << 8 |
                          static_cast<DWORD>(message.data[2]) << 16 | static_cast<DWORD>(message.data[3]) << 24;
    accepted = AcceptRegistration(message, claimed);
    if (accepted) {
      if (message.type == kMsgRegister)
        ConnectToClient(claimed);
      else
        DropClient(claimed);
    }
  }
  if (accepted && (!registration || ShowsRegistrations())) {
    PIPE_MSG reply{};
    if (CallBack(&message, &reply) == 1) {
      Write(pipe, reply, true);
      FreeData(reply.data);
    }
  }
  FreeData(message.data);
}

bool CPipeServer::SendMsgToClient(DWORD effectiveSession, DWORD sessionArgument, PIPE_MSG& message,
                                  PIPE_MSG* reply) {
  // Held until the reply is read: one client at a time.
  CriticalSectionLock guard(m_section);
  HANDLE pipe = GetClientPipe(effectiveSession);
  if (pipe == INVALID_HANDLE_VALUE) {
    WriteIpcLog("Unable to locate the peer pipe (sessionid = %d)", static_cast<int>(sessionArgument));
    return false;
  }
  if (!Write(pipe, message, false)) {
    // The client may have restarted since: one fresh connection.
    DropClient(effectiveSession);
    pipe = GetClientPipe(effectiveSession);
    if (pipe == INVALID_HANDLE_VALUE || !Write(pipe, message, false)) {
      WriteIpcLog("Failed to write to pipe (sessionid = %d)", static_cast<int>(sessionArgument));
      return false;
    }
  }
  if (message.wantsReply == 1 && reply != nullptr) {
    return ReadMessage(pipe, *reply);
  }
  return true;
}

bool CPipeServer::FlushMessagesToClient(DWORD session) {
  HANDLE pipe = GetClientPipe(session);
  if (pipe == INVALID_HANDLE_VALUE) {
    WriteIpcLog("Unable to locate the peer pipe (sessionid = %d)", static_cast<int>(session));
    return false;
  }
  CriticalSectionLock guard(m_section);
  FlushFileBuffers(pipe);
  return true;
}

CPipeServerSingleClientPerSession::CPipeServerSingleClientPerSession(const wchar_t* name)
    : CPipeServer(name, kTrayServerSession, kTrayClientWaitMs) {}

bool CPipeServerSingleClientPerSession::Stop() {
  CloseClients();
  return CPipe::Stop();
}

void CPipeServerSingleClientPerSession::OnStarted() {
  PWTS_SESSION_INFOW sessions = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) return;
  for (DWORD i = 0; i < count; ++i) ConnectToClient(sessions[i].SessionId);
  WTSFreeMemory(sessions);
}

CPipeServerMultipleClientsPerSession::CPipeServerMultipleClientsPerSession(const wchar_t* name)
    : CPipeServer(name, kFreeServerSession, kFreeClientWaitMs) {}

bool CPipeServerMultipleClientsPerSession::Stop() {
  {
    CriticalSectionLock guard(m_section);
    for (auto& [session, pipe] : m_clients) {
      BYTE value[4] = {static_cast<BYTE>(m_sessionValue), static_cast<BYTE>(m_sessionValue >> 8),
                       static_cast<BYTE>(m_sessionValue >> 16), static_cast<BYTE>(m_sessionValue >> 24)};
      PIPE_MSG goingAway{};
      goingAway.type = kMsgUnregister;
      goingAway.dataLength = sizeof value;
      goingAway.data = value;
      Write(pipe, goingAway, true);
      CloseHandle(pipe);
    }
    m_clients.clear();
  }
  return CPipe::Stop();
}

}  // namespace pipelane
