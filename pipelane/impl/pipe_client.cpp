#include "pipelane/impl/pipe_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cwchar>

#include <unistd.h>

#include "pipelane/impl/ipc_log.h"
#include "pipelane/impl/peer_deadline.h"
#include "pipelane/impl/pipe_data.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/files/io_object.h"
#include "platform/files/files.h"
#include "platform/pipes/named_pipe.h"
#include "platform/pipes/session.h"
#include "platform/processes/waitable_process.h"
#include "platform/sync/wait.h"
#include "platform/base/utf16.h"

namespace pipelane {
namespace {

constexpr DWORD kServerWaitMs = 2000;
constexpr std::size_t kClientNameChars = 128;
// How often a tray client that waits for the server's next message looks at its session.
constexpr DWORD kSessionLookMs = 1000;
// How long a tray client waits for the client of an account that lost the session to give
// up the pipe's name: that client looks at its session at least once in kSessionLookMs.
constexpr auto kNameHandOverWait = std::chrono::milliseconds(3000);
// The pause between two tries to take a name whose holder is letting it go.
constexpr DWORD kRetryPauseMs = 20;

DWORD MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<DWORD>(left.count());
}

std::atomic<void (*)(ServerOpenStage)> g_serverOpenHook{nullptr};
std::atomic<void (*)()> g_nameRetryHook{nullptr};
std::atomic<DWORD> g_nameHandOverWaitMs{0};  // 0: kNameHandOverWait

std::chrono::milliseconds NameHandOverWait() {
  const DWORD set = g_nameHandOverWaitMs.load();
  return set != 0 ? std::chrono::milliseconds(set) : kNameHandOverWait;
}

void AtStage(ServerOpenStage stage) {
  if (auto hook = g_serverOpenHook.load()) hook(stage);
}

void AtNameRetry() {
  if (auto hook = g_nameRetryHook.load()) hook();
}

}  // namespace

void SetServerOpenHookForTesting(void (*hook)(ServerOpenStage)) { g_serverOpenHook.store(hook); }
void SetNameRetryHookForTesting(void (*hook)()) { g_nameRetryHook.store(hook); }
void SetNameHandOverWaitForTesting(DWORD milliseconds) { g_nameHandOverWaitMs.store(milliseconds); }

std::wstring ClientPipeName(const std::wstring& serverPipeName, DWORD sessionValue) {
  wchar_t buffer[kClientNameChars];
  const int length = std::swprintf(buffer, kClientNameChars, L"%ls%02d_", serverPipeName.c_str(),
                                   static_cast<int>(sessionValue));
  if (length < 0) return {};
  return std::wstring(buffer, static_cast<std::size_t>(length));
}

CPipeClient::CPipeClient(const wchar_t* clientPipeName, const wchar_t* serverPipeName, DWORD sessionValue, bool tray)
    : CPipe(clientPipeName, sessionValue), m_serverPipeName(serverPipeName), m_tray(tray) {}

bool CPipeClient::Start(void* context, PIPE_CALLBACK callback) {
  if (!m_tray) return CPipe::Start(context, callback);
  // Tries to create the pipe; the holder of a name another process holds is not looked for
  // inside the try (that look takes a while, and the name may be given up meanwhile).
  const auto tryCreate = [&] {
    kvn::platform::pipe_name_holder_unsaid unsaid;
    return StartPipe(context, callback, false);
  };
  const auto heldByAnother = [] {
    return GetLastError() == ERROR_ACCESS_DENIED &&
           kvn::platform::last_first_instance_refusal() == kvn::platform::first_instance_refusal::name_held;
  };
  if (tryCreate()) return true;
  if (!heldByAnother()) {
    // Refused for another reason (the lock file, another account's socket file, the pipes
    // folder, this process serves the name already): at once.
    LogCreateFailure(GetLastError());
    return false;
  }
  // Another process holds the name's lock. Where it serves the name from outside this
  // session (the client of an account that has lost the session to ours: the owner or root
  // came), that client gives the name up at its next look at its session; a connection
  // makes one that waits for its server look at once. Where nothing serves the name, its
  // holder is gone, giving it up or not serving yet: the create is tried again. Both within
  // one limit from the failed create.
  const auto deadline = std::chrono::steady_clock::now() + NameHandOverWait();
  AtNameRetry();
  HANDLE nudge = INVALID_HANDLE_VALUE;
  bool started = false;
  bool keptByServer = false;  // a server outside this session kept the name
  bool refusedOtherwise = false;
  ULONG holder = 0;
  for (;;) {
    ULONG serving = 0;
    uid_t servingAccount = 0;
    if (kvn::platform::pipe_server_of(m_name.c_str(), &serving, &servingAccount)) {
      holder = serving;
      const auto held = kvn::platform::session_state_of_process(static_cast<pid_t>(serving));
      if (held.state == kvn::platform::process_session::kind::in_session && held.session == m_sessionValue) {
        if (nudge != INVALID_HANDLE_VALUE) CloseHandle(nudge);
        if (m_sessionValue == 0) return TakeSessionZeroName(context, callback, serving, servingAccount);
        kvn::platform::say_pipe_name_holder(m_name.c_str());
        LogCreateFailure(ERROR_ACCESS_DENIED);
        return false;
      }
      // The holder is this account's client or another account's: reached as that account's.
      if (nudge == INVALID_HANDLE_VALUE) nudge = kvn::platform::open_pipe_client_of(m_name.c_str(), servingAccount);
      // The name is free once no server answers to it; an instance that shows free again
      // belongs to a client that kept its session.
      const DWORD left = MillisecondsLeft(deadline);
      if (left == 0 || kvn::platform::wait_named_pipe_of(m_name.c_str(), left, servingAccount) ||
          GetLastError() != ERROR_FILE_NOT_FOUND) {
        keptByServer = true;
        break;
      }
    } else {
      // Between tries (its socket gone, its lock not yet, or a name another process took
      // meanwhile) a short pause, not a spin.
      const DWORD left = MillisecondsLeft(deadline);
      if (left == 0) break;
      Sleep(std::min<DWORD>(kRetryPauseMs, left));
    }
    if ((started = tryCreate())) break;
    if (!heldByAnother()) {
      refusedOtherwise = true;
      break;
    }
  }
  if (nudge != INVALID_HANDLE_VALUE) CloseHandle(nudge);
  if (started) return true;
  if (refusedOtherwise) {
    LogCreateFailure(GetLastError());
    return false;
  }
  // Decided: named once, after the window. A lock let go right at the deadline leaves the
  // name free, and a free name is taken, not refused.
  if (!keptByServer && !kvn::platform::say_pipe_name_holder(m_name.c_str()) && tryCreate()) return true;
  if (keptByServer) {
    kvn::platform::say_pipe_name_holder(m_name.c_str());
    WriteIpcLog("The client pipe %s is still held by process %u, whose session is this process's now",
                kvn::platform::to_utf8(m_name).c_str(), static_cast<unsigned>(holder));
  } else {
    WriteIpcLog("The client pipe %s is held by a process that serves nothing at it",
                kvn::platform::to_utf8(m_name).c_str());
  }
  LogCreateFailure(ERROR_ACCESS_DENIED);
  return false;
}

bool CPipeClient::TakeSessionZeroName(void* context, PIPE_CALLBACK callback, ULONG holder, uid_t holderAccount) {
  // Session 0 belongs to nobody: its client is whoever serves the name, and a client of a
  // higher rank (the owner's, then root's) takes it from the client of another account.
  if (kvn::platform::session_zero_rank(::geteuid()) <= kvn::platform::session_zero_rank(holderAccount)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (!kvn::platform::take_pipe_name_over(m_name.c_str())) return false;
  if (!CPipe::Start(context, callback)) return false;
  WriteIpcLog("The client pipe %s was taken over from process %u of uid %u", kvn::platform::to_utf8(m_name).c_str(),
              static_cast<unsigned>(holder), static_cast<unsigned>(holderAccount));
  return true;
}

bool CPipeClient::SessionLost() {
  if (!m_tray) return false;
  // Nobody holds session 0: its client loses the name alone, to a client of a higher rank
  // (and once it saw that, it gave its pipe up).
  if (m_sessionValue == 0) return m_releaseName || kvn::platform::pipe_name_taken_over(ListeningPipe());
  DWORD session = 0;
  return !ProcessIdToSessionId(GetCurrentProcessId(), &session) && GetLastError() == ERROR_ACCESS_DENIED;
}

HANDLE CPipeClient::OpenServerPipe() {
  // An instance that showed free may be taken by another client before this one opens it:
  // then the wait starts again, within the one limit (as a Windows client does).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServerWaitMs);
  WaitNamedPipeW(m_serverPipeName.c_str(), kServerWaitMs);
  for (;;) {
    AtStage(ServerOpenStage::waited);
    HANDLE server = CreateFileW(m_serverPipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, SecurityAttributes(),
                                OPEN_EXISTING, 0, nullptr);
    if (server != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY) return server;
    AtStage(ServerOpenStage::busy);
    const DWORD left = MillisecondsLeft(deadline);
    if (left == 0) {
      SetLastError(ERROR_PIPE_BUSY);
      return INVALID_HANDLE_VALUE;
    }
    // The server gone meanwhile ends it with the wait's error.
    if (!WaitNamedPipeW(m_serverPipeName.c_str(), left) && GetLastError() != ERROR_SEM_TIMEOUT)
      return INVALID_HANDLE_VALUE;
  }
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
  // A tray client whose session another account holds is no longer the session's client.
  if (!SessionLost()) SendRegistration(kMsgUnregister);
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
  // A tray client whose session another account holds now takes nothing more and gives
  // its name up (the listener closes the pipe), so that the session's client can start.
  auto lost = [this] {
    if (!SessionLost()) return false;
    m_releaseName = true;
    return true;
  };
  if (lost()) return;
  // Only the server opens this pipe; any other process would hold its one instance (the
  // server's connection may stay idle, so a quiet stranger would never be let go).
  if (!FromServer(pipe)) return;
  for (;;) {
    PIPE_MSG message{};
    // The server keeps this connection open between its messages; each message itself
    // must arrive whole within the frame limit.
    ReadFailure why = ReadFailure::none;
    if (!ReadMessage(pipe, message, kFrameReadMs, true, &why, m_tray ? kSessionLookMs : kNoPeerLimit)) {
      if (why == ReadFailure::quiet && !lost()) continue;
      lost();
      return;
    }
    if (lost()) {
      FreeData(message.data);
      return;
    }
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
  if (message.dataLength != 0 && message.data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;  // nothing goes on the wire
  }
  const std::string server_name = kvn::platform::to_utf8(m_serverPipeName);
  if (SessionLost()) {
    WriteIpcLog(m_sessionValue == 0 ? "A message to %s was not sent: another client took session %u's name over"
                                    : "A message to %s was not sent: another account holds session %u now",
                server_name.c_str(), static_cast<unsigned>(m_sessionValue));
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  HANDLE server = OpenServerPipe();
  if (server == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    WriteIpcLog("Unable to open the server pipe %s for a message (error %u)", server_name.c_str(),
                static_cast<unsigned>(error));
    SetLastError(error);
    return false;
  }
  bool timedOut = false;
  bool result = WriteWithin(server, message, true, kServerWaitMs, &timedOut);
  DWORD error = result ? ERROR_SUCCESS : timedOut ? ERROR_TIMEOUT : GetLastError();
  if (!result) {
    WriteIpcLog("Failed to write a message to the server pipe %s (error %u)", server_name.c_str(),
                static_cast<unsigned>(error));
  } else if (reply != nullptr) {
    ReadFailure why = ReadFailure::none;
    result = ReadMessage(server, *reply, kServerWaitMs, false, &why);
    if (!result) {
      error = why == ReadFailure::timed_out ? ERROR_TIMEOUT : why == ReadFailure::peer_closed ? ERROR_BROKEN_PIPE
                                                                                               : ERROR_READ_FAULT;
      WriteIpcLog("No reply from the server pipe %s (error %u)", server_name.c_str(), static_cast<unsigned>(error));
    }
  }
  CloseHandle(server);
  SetLastError(error);
  return result;
}

}  // namespace pipelane
