#include "pipelane/impl/pipe_server.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "pipelane/impl/ipc_log.h"
#include "pipelane/impl/peer_deadline.h"
#include "pipelane/impl/pipe_client.h"
#include "pipelane/impl/pipe_data.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/files/io_object.h"
#include "platform/files/files.h"
#include "platform/pipes/named_pipe.h"
#include "platform/pipes/session.h"
#include "platform/pipes/wts.h"

namespace pipelane {
namespace {

constexpr DWORD kTrayClientWaitMs = 2000;
constexpr DWORD kFreeClientWaitMs = 10000;

DWORD ServingProcess(HANDLE pipe) {
  ULONG pid = 0;
  return GetNamedPipeServerProcessId(pipe, &pid) ? pid : 0;
}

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
  HANDLE pipe = INVALID_HANDLE_VALUE;
  // A client of another account on an opened machine serves its pipe as that account.
  const auto account = ClientAccount(session);
  // The client's one instance listens only while its listener waits for a connection: an
  // open that finds it busy (between two of its connections, or taken since the wait
  // answered) waits again, within the one limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_clientWaitMs);
  for (DWORD left = m_clientWaitMs;;) {
    if (account) {
      kvn::platform::wait_named_pipe_of(name.c_str(), left, *account);
      pipe = kvn::platform::open_pipe_client_of(name.c_str(), *account);
    } else {
      WaitNamedPipeW(name.c_str(), left);
      pipe =
          CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, SecurityAttributes(), OPEN_EXISTING, 0, nullptr);
    }
    if (pipe != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    left = static_cast<DWORD>(std::max<long long>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()));
  }
  if (pipe != INVALID_HANDLE_VALUE && !AcceptsPipeOwner(pipe, session)) {
    CloseHandle(pipe);
    pipe = INVALID_HANDLE_VALUE;
  }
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
  const bool registering = message.type == kMsgRegister;
  ULONG sender = 0;
  ULONG senderSession = 0;
  uid_t account = 0;
  bool accepted = GetNamedPipeClientProcessId(ListeningPipe(), &sender) &&
                  GetNamedPipeClientSessionId(ListeningPipe(), &senderSession) &&
                  kvn::platform::pipe_client_account(ListeningPipe(), &account) &&
                  AcceptsRegistrant(senderSession, claimedSession);
  if (accepted && registering) {
    CriticalSectionLock guard(m_section);
    m_registrants[claimedSession] = account;
  }
  if (accepted) {
    // Held while connecting, as a send holds it: a send to the same session meanwhile would
    // otherwise open the client's one instance too, and one of the two would find it busy.
    CriticalSectionLock guard(m_section);
    HANDLE pipe = INVALID_HANDLE_VALUE;
    if (!registering) {
      // The pipe the server holds names its serving process; a fresh one when it names another.
      auto it = m_clients.find(claimedSession);
      if (it != m_clients.end() && ServingProcess(it->second) == sender) pipe = it->second;
    }
    if (pipe == INVALID_HANDLE_VALUE) pipe = ConnectToClient(claimedSession);
    accepted = pipe != INVALID_HANDLE_VALUE && ServingProcess(pipe) == sender;
  }
  if (accepted) return true;
  WriteIpcLog("Refused %s for session %u from process %u, which does not serve its pipe",
              registering ? "registration" : "unregistration", claimedSession, static_cast<unsigned>(sender));
  return false;
}

void CPipeServer::HandleConnection() {
  HANDLE pipe = ListeningPipe();
  PIPE_MSG message{};
  if (!ReadMessage(pipe, message, kFrameReadMs)) return;
  const bool registration = message.type == kMsgRegister || message.type == kMsgUnregister;
  bool accepted = true;
  if (registration && message.dataLength >= 4) {
    const DWORD claimed = static_cast<DWORD>(message.data[0]) | static_cast<DWORD>(message.data[1]) << 8 |
                          static_cast<DWORD>(message.data[2]) << 16 | static_cast<DWORD>(message.data[3]) << 24;
    // A register has connected to the client's pipe on the way.
    accepted = AcceptRegistration(message, claimed);
    if (accepted && message.type == kMsgUnregister) {
      DropClient(claimed);
      CriticalSectionLock guard(m_section);
      m_registrants.erase(claimed);
    }
  }
  if (accepted && (!registration || ShowsRegistrations())) {
    PIPE_MSG reply{};
    if (CallBack(&message, &reply) == 1) {
      WriteWithin(pipe, reply, true, kFrameReadMs);
      FreeData(reply.data);
    }
  }
  FreeData(message.data);
}

bool CPipeServer::SendMsgToClient(DWORD effectiveSession, DWORD sessionArgument, PIPE_MSG& message,
                                  PIPE_MSG* reply) {
  if (message.dataLength != 0 && message.data == nullptr) return false;  // nothing goes on the wire
  // Held until the reply is read: one client at a time. Every wait for the client is
  // bounded, so no client holds the server longer than its limit.
  CriticalSectionLock guard(m_section);
  HANDLE pipe = GetClientPipe(effectiveSession);
  // A connection made earlier may lead to a process that has left the session since (its
  // account lost it to another): a fresh one, which finds the session's client or none.
  if (pipe != INVALID_HANDLE_VALUE && LeftTheSession(pipe, effectiveSession)) pipe = ConnectToClient(effectiveSession);
  if (pipe == INVALID_HANDLE_VALUE) {
    WriteIpcLog("Unable to locate the peer pipe (sessionid = %d)", static_cast<int>(sessionArgument));
    return false;
  }
  bool timedOut = false;
  if (!WriteWithin(pipe, message, false, m_clientWaitMs, &timedOut)) {
    // The client may have restarted since: one fresh connection; one that ran out its time
    // is dropped.
    DropClient(effectiveSession);
    pipe = timedOut ? INVALID_HANDLE_VALUE : GetClientPipe(effectiveSession);
    if (pipe == INVALID_HANDLE_VALUE || !WriteWithin(pipe, message, false, m_clientWaitMs)) {
      if (pipe != INVALID_HANDLE_VALUE) DropClient(effectiveSession);
      WriteIpcLog("Failed to write to pipe (sessionid = %d)", static_cast<int>(sessionArgument));
      return false;
    }
  }
  if (message.wantsReply != 1) return true;
  // A reply asked for is read in any case: left in the pipe it would pass for the answer
  // to the next message.
  PIPE_MSG unwanted{};
  PIPE_MSG& answer = reply != nullptr ? *reply : unwanted;
  ReadFailure failure = ReadFailure::none;
  const bool read = ReadMessage(pipe, answer, m_clientWaitMs, false, &failure);
  if (reply == nullptr) FreeData(unwanted.data);
  if (!read) {
    // A client that closed its end (it died, or ended this connection) leaves its handle in
    // the table: the next write to it fails and takes one fresh connection, and a client
    // that is gone shows as a failed write. An answer that came too late or broken off on an
    // open connection leaves it somewhere inside a message: dropped.
    if (failure != ReadFailure::peer_closed) DropClient(effectiveSession);
    return reply == nullptr && failure != ReadFailure::timed_out;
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
  // A client that does not read holds a flush only up to its limit.
  PeerDeadline deadline(this, pipe, m_clientWaitMs);
  FlushFileBuffers(pipe);
  return true;
}

CPipeServerSingleClientPerSession::CPipeServerSingleClientPerSession(const wchar_t* name)
    : CPipeServer(name, kTrayServerSession, kTrayClientWaitMs) {}

bool CPipeServerSingleClientPerSession::Stop() {
  CancelPeerCalls(this, false);  // a send waiting for its client gives up the critical section
  CloseClients();
  return CPipe::Stop();
}

bool CPipeServerSingleClientPerSession::AcceptsPipeOwner(HANDLE pipe, DWORD session) const {
  ULONG owner = 0;
  if (GetNamedPipeServerSessionId(pipe, &owner) && owner == session) return true;
  ULONG pid = 0;
  GetNamedPipeServerProcessId(pipe, &pid);
  WriteIpcLog("Refused the peer pipe of session %u: it is served by process %u of another session", session,
              static_cast<unsigned>(pid));
  return false;
}

std::optional<uid_t> CPipeServerSingleClientPerSession::ClientAccount(DWORD session) {
  if (session != 0) return kvn::platform::session_account(session);
  // Session 0 belongs to nobody: the owner's and root's servers reach the client of
  // whichever account serves its pipe now (AcceptsPipeOwner still wants it in session 0).
  if (kvn::platform::session_zero_rank(::geteuid()) == 0) return std::nullopt;
  ULONG pid = 0;
  uid_t account = 0;
  if (!kvn::platform::pipe_server_of(ClientPipeName(m_name, 0).c_str(), &pid, &account)) return std::nullopt;
  return account;
}

bool CPipeServerSingleClientPerSession::LeftTheSession(HANDLE pipe, DWORD session) const {
  ULONG now = 0;
  const bool left = GetNamedPipeServerSessionId(pipe, &now) ? now != session : GetLastError() == ERROR_ACCESS_DENIED;
  if (left) {
    WriteIpcLog("The peer pipe of session %u is served by process %u, which has left the session", session,
                static_cast<unsigned>(ServingProcess(pipe)));
    return true;
  }
  if (session != 0) return false;
  // Nobody holds session 0: its client loses only its name, to a client that took it over
  // and serves it now. (A name that answers nobody at the moment changes nothing here:
  // the connection held fails on its own when its client has gone.)
  ULONG serving = 0;
  uid_t account = 0;
  if (!kvn::platform::pipe_server_of(ClientPipeName(m_name, 0).c_str(), &serving, &account) ||
      serving == ServingProcess(pipe))
    return false;
  WriteIpcLog("The peer pipe of session 0 is served by process %u, which no longer holds its name",
              static_cast<unsigned>(ServingProcess(pipe)));
  return true;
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

std::optional<uid_t> CPipeServerMultipleClientsPerSession::ClientAccount(DWORD session) {
  CriticalSectionLock guard(m_section);
  const auto it = m_registrants.find(session);
  if (it == m_registrants.end()) return std::nullopt;
  return it->second;
}

bool CPipeServerMultipleClientsPerSession::Stop() {
  CancelPeerCalls(this, false);  // a send waiting for its client gives up the critical section
  {
    CriticalSectionLock guard(m_section);
    // All the goodbyes together take at most one client's limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_clientWaitMs);
    for (auto& [session, pipe] : m_clients) {
      BYTE value[4] = {static_cast<BYTE>(m_sessionValue), static_cast<BYTE>(m_sessionValue >> 8),
                       static_cast<BYTE>(m_sessionValue >> 16), static_cast<BYTE>(m_sessionValue >> 24)};
      PIPE_MSG goingAway{};
      goingAway.type = kMsgUnregister;
      goingAway.dataLength = sizeof value;
      goingAway.data = value;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() > 0) WriteWithin(pipe, goingAway, true, static_cast<DWORD>(left.count()));
      CloseHandle(pipe);
    }
    m_clients.clear();
  }
  return CPipe::Stop();
}

}  // namespace pipelane
