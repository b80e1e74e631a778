#include "pipelane/impl/pipe.h"

#include <cstring>

#include "pipelane/impl/ipc_log.h"
#include "pipelane/impl/peer_deadline.h"
#include "pipelane/impl/pipe_data.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/files/io_object.h"
#include "platform/files/files.h"
#include "platform/pipes/named_pipe.h"
#include "platform/threads/thread.h"
#include "platform/base/utf16.h"
#include "platform/sync/wait.h"

namespace pipelane {
namespace {

constexpr DWORD kPipeBufferSize = 4096;
constexpr DWORD kStopWaitMs = 5000;

void PutLE(BYTE* out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<BYTE>(value >> (8 * i));
}

std::uint32_t GetLE(const BYTE* in, int bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return value;
}

// Writes the whole buffer; a pipe may take it in several pieces. A deadline that has
// expired ends the loop.
bool WriteAll(HANDLE pipe, const void* buffer, DWORD size, const PeerDeadline* deadline) {
  const auto* bytes = static_cast<const BYTE*>(buffer);
  DWORD done = 0;
  while (done < size) {
    if (deadline != nullptr && deadline->Expired()) return false;
    DWORD written = 0;
    if (!WriteFile(pipe, bytes + done, size - done, &written, nullptr) || written == 0) return false;
    done += written;
  }
  return true;
}

// Reads exactly `size` bytes: ERROR_SUCCESS, or the error of the read that failed
// (ERROR_BROKEN_PIPE when the peer closed its end, ERROR_TIMEOUT when the deadline expired
// between two reads).
DWORD ReadAll(HANDLE pipe, void* buffer, DWORD size, const PeerDeadline& deadline) {
  auto* bytes = static_cast<BYTE*>(buffer);
  DWORD done = 0;
  while (done < size) {
    if (deadline.Expired()) return ERROR_TIMEOUT;
    DWORD got = 0;
    if (!ReadFile(pipe, bytes + done, size - done, &got, nullptr)) return GetLastError();
    if (got == 0) return ERROR_BROKEN_PIPE;  // the end of the peer's data
    done += got;
  }
  return ERROR_SUCCESS;
}

// Why a read that ended with `error` gave no message. A limit that passed cancels the
// read, whatever error that read then gave.
CPipe::ReadFailure ReadFailureOf(const PeerDeadline& deadline, DWORD error) {
  if (deadline.Expired()) return CPipe::ReadFailure::timed_out;
  return error == ERROR_BROKEN_PIPE ? CPipe::ReadFailure::peer_closed : CPipe::ReadFailure::failed;
}

// The one write of header and data that Write and WriteWithin share.
bool WriteMessage(HANDLE pipe, const PIPE_MSG& message, bool flush, const PeerDeadline* deadline) {
  // Checked before the first byte: half a message would leave the peer misreading the stream.
  if (message.dataLength != 0 && message.data == nullptr) return false;
  BYTE header[kPipeMsgHeaderSize];
  PutLE(header, message.sessionId, 4);
  PutLE(header + 4, message.type, 2);
  header[6] = message.wantsReply;
  PutLE(header + 7, message.dataLength, 2);
  if (!WriteAll(pipe, header, sizeof header, deadline)) return false;
  if (message.dataLength != 0 && !WriteAll(pipe, message.data, message.dataLength, deadline)) return false;
  if (flush) FlushFileBuffers(pipe);
  return true;
}

}  // namespace

CPipe::CPipe(const wchar_t* name, DWORD sessionValue) : m_name(name ? name : L""), m_sessionValue(sessionValue) {
  InitializeCriticalSection(&m_section);
}

CPipe::~CPipe() {
  ForgetOwner(this);
  DeleteCriticalSection(&m_section);
}

HANDLE CPipe::ListeningPipe() {
  CriticalSectionLock guard(m_section);
  return m_pipe;
}

int CPipe::CallBack(PIPE_MSG* message, PIPE_MSG* reply) {
  if (m_callback == nullptr) return 0;
  return m_callback(m_context, message, reply);
}

bool CPipe::Start(void* context, PIPE_CALLBACK callback) { return StartPipe(context, callback, true); }

void CPipe::LogCreateFailure(DWORD error) {
  WriteIpcLog("CreateNamedPipe() in CPipe::Start() failed. Name=%s, Error=%x", kvn::platform::to_utf8(m_name).c_str(),
              error);
  SetLastError(error);
}

bool CPipe::StartPipe(void* context, PIPE_CALLBACK callback, bool logFailure) {
  m_context = context;
  m_callback = callback;
  CriticalSectionLock guard(m_section);
  if (m_pipe == INVALID_HANDLE_VALUE) {
    // Only the first instance: a process that already holds the name can't be joined.
    m_pipe = CreateNamedPipeW(m_name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, kPipeBufferSize, kPipeBufferSize,
                              0, SecurityAttributes());
    if (m_pipe == INVALID_HANDLE_VALUE) {
      if (logFailure) LogCreateFailure(GetLastError());
      return false;
    }
  }
  if (m_listenerThread == nullptr) {
    m_running = true;
    m_releaseName = false;
    ForgetOwner(this);  // a stop before this one no longer cancels
    // The listener holds the object alive until it ends, even past a timed-out Stop.
    auto* self = new std::shared_ptr<CPipe>(shared_from_this());
    m_listenerThread = CreateThread(nullptr, 0, &CPipe::ListenerThread, self, 0, nullptr);
    if (m_listenerThread != nullptr) {
      OnStarted();
    } else {
      delete self;
      CloseHandle(m_pipe);
      m_pipe = INVALID_HANDLE_VALUE;
    }
  }
  return m_pipe != INVALID_HANDLE_VALUE && m_listenerThread != nullptr;
}

bool CPipe::Stop() {
  HANDLE thread = nullptr;
  // Calls that wait for a peer end now, and any that start from now on fail at once, so
  // that no peer keeps the critical section from this stop.
  m_running = false;
  CancelPeerCalls(this, true);
  {
    CriticalSectionLock guard(m_section);
    if (m_listenerThread == nullptr) return true;
    if (m_pipe != INVALID_HANDLE_VALUE) CancelIoEx(m_pipe, nullptr);
    // A client connection wakes a listener that waits for one; closing the listening
    // pipe ends one that is reading from a connection.
    // (A listener that gave up the name has ended: the name may be another process's now.)
    HANDLE wake = m_pipe == INVALID_HANDLE_VALUE
                      ? INVALID_HANDLE_VALUE
                      : CreateFileW(m_name.c_str(), GENERIC_READ, 0, SecurityAttributes(), OPEN_EXISTING, 0, nullptr);
    if (m_pipe != INVALID_HANDLE_VALUE) CloseHandle(m_pipe);
    m_pipe = INVALID_HANDLE_VALUE;
    if (wake != INVALID_HANDLE_VALUE) CloseHandle(wake);
    thread = m_listenerThread;
    m_listenerThread = nullptr;
  }
  // Waited for without the lock: the listener may need it to finish its message.
  const bool ended = WaitForSingleObject(thread, kStopWaitMs) == WAIT_OBJECT_0;
  CloseHandle(thread);
  return ended;
}

DWORD CPipe::ListenerThread(void* parameter) {
  std::unique_ptr<std::shared_ptr<CPipe>> self(static_cast<std::shared_ptr<CPipe>*>(parameter));
  (*self)->Listen();
  return 0;
}

void CPipe::Listen() {
  while (m_running) {
    HANDLE pipe = ListeningPipe();
    const BOOL connected = ConnectNamedPipe(pipe, nullptr);
    const DWORD error = connected ? ERROR_SUCCESS : GetLastError();
    if (!m_running || (!connected && error != ERROR_PIPE_CONNECTED)) {
      DisconnectNamedPipe(pipe);
      break;
    }
    HandleConnection();
    if (m_releaseName) {
      // Closed at once, without a disconnect that would show the instance free for a moment.
      CriticalSectionLock guard(m_section);
      if (m_pipe != INVALID_HANDLE_VALUE) CloseHandle(m_pipe);
      m_pipe = INVALID_HANDLE_VALUE;
      break;
    }
    DisconnectNamedPipe(pipe);
  }
}

bool CPipe::Write(HANDLE pipe, PIPE_MSG& message, bool flush) {
  message.sessionId = m_sessionValue;
  return WriteMessage(pipe, message, flush, nullptr);
}

bool CPipe::WriteWithin(HANDLE pipe, PIPE_MSG& message, bool flush, DWORD timeoutMs, bool* timedOut) {
  message.sessionId = m_sessionValue;
  PeerDeadline deadline(this, pipe, timeoutMs);
  const bool written = WriteMessage(pipe, message, flush, &deadline);
  if (timedOut != nullptr) *timedOut = deadline.Expired();
  return written && !deadline.Expired();
}

bool CPipe::ReadMessage(HANDLE pipe, PIPE_MSG& message, DWORD timeoutMs, bool waitIdle, ReadFailure* failure,
                        DWORD idleLimitMs) {
  message.data = nullptr;
  ReadFailure ignored = ReadFailure::none;
  ReadFailure& why = failure != nullptr ? *failure : ignored;
  why = ReadFailure::none;
  BYTE header[kPipeMsgHeaderSize];
  DWORD have = 0;
  if (waitIdle) {
    // Between messages a peer may stay quiet as long as it likes; Stop ends this wait, and
    // so does `idleLimitMs` (nothing is lost: a cancelled read takes no byte).
    PeerDeadline idle(this, pipe, idleLimitMs);
    const BOOL read = ReadFile(pipe, header, sizeof header, &have, nullptr);
    const DWORD error = read ? ERROR_BROKEN_PIPE : GetLastError();
    const bool expired = idle.Expired();
    const bool stopping = idleLimitMs == kNoPeerLimit ? expired : !m_running;
    if (!read || have == 0 || stopping) {
      if (expired && !stopping && have == 0) {
        why = ReadFailure::quiet;
        return false;
      }
      // A read that succeeded with no byte met the end of the peer's data.
      why = ReadFailureOf(idle, error);
      return false;
    }
  }
  PeerDeadline deadline(this, pipe, timeoutMs);
  auto failed = [&](DWORD error) {
    why = ReadFailureOf(deadline, error);
    return false;
  };
  if (DWORD error = ReadAll(pipe, header + have, sizeof header - have, deadline); error != ERROR_SUCCESS)
    return failed(error);
  message.sessionId = GetLE(header, 4);
  message.type = static_cast<std::uint16_t>(GetLE(header + 4, 2));
  message.wantsReply = header[6];
  message.dataLength = static_cast<std::uint16_t>(GetLE(header + 7, 2));
  message.data = AllocateData(message.dataLength);
  if (message.data == nullptr) {
    why = ReadFailure::failed;
    return false;
  }
  if (message.dataLength == 0) return true;
  if (DWORD error = ReadAll(pipe, message.data, message.dataLength, deadline); error != ERROR_SUCCESS) {
    FreeData(message.data);
    message.data = nullptr;
    return failed(error);
  }
  return true;
}

}  // namespace pipelane
