// The common base of Pipelane's servers and clients: the endpoint's own listening
// pipe, its listener thread, and writing and reading one PIPE_MSG.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "pipelane/impl/sec_attrib.h"
#include "pipelane/pipelane.h"
#include "platform/sync/sync_critical_section.h"

namespace pipelane {

// Nine header bytes on the wire: sessionId, type, wantsReply, dataLength.
constexpr DWORD kPipeMsgHeaderSize = 9;
// How long a peer may take to deliver a whole message that no other limit covers.
constexpr DWORD kFrameReadMs = 10000;
// Message types of the registration protocol.
constexpr std::uint16_t kMsgRegister = 0;
constexpr std::uint16_t kMsgUnregister = 1;

// Holds a critical section for the life of the object.
class CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CRITICAL_SECTION& section) : m_section(section) { EnterCriticalSection(&m_section); }
  ~CriticalSectionLock() { LeaveCriticalSection(&m_section); }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

 private:
  CRITICAL_SECTION& m_section;
};

class CPipe : public CSecAttrib, public std::enable_shared_from_this<CPipe> {
 public:
  CPipe(const wchar_t* name, DWORD sessionValue);
  ~CPipe() override;

  // Creates the listening pipe and the listener thread; false (and logged) when the pipe
  // can't be created.
  virtual bool Start(void* context, PIPE_CALLBACK callback);
  // Ends the listener, cancelling the calls that wait for a peer: true when none ran or it
  // ended within 5000 ms.
  virtual bool Stop();
  virtual void OnStarted() = 0;
  // Runs on the listener thread for each accepted connection of the own pipe.
  virtual void HandleConnection() = 0;
  // Stamps the endpoint's session into the message and writes header and data; true only
  // when both were written in full. A message that claims data it does not carry (a length
  // but no block) is refused before any byte is written.
  virtual bool Write(HANDLE pipe, PIPE_MSG& message, bool flush);

  // Why ReadMessage returned no message.
  enum class ReadFailure { none, timed_out, peer_closed, failed, quiet };
  // Reads one whole message within `timeoutMs`; its data block (allocated also for length 0)
  // is the caller's. With `waitIdle` the wait for the message's first byte has no limit (Stop
  // ends it) but `idleLimitMs`, after which the read ends as `quiet` with nothing read. On
  // failure nothing stays allocated and `data` is null; `failure` (when given) tells whether
  // the peer ran out its time, closed its end of the pipe, stayed quiet, or the read failed
  // otherwise.
  bool ReadMessage(HANDLE pipe, PIPE_MSG& message, DWORD timeoutMs, bool waitIdle = false,
                   ReadFailure* failure = nullptr, DWORD idleLimitMs = 0xFFFFFFFF);
  // Write within `timeoutMs` (a flush included); `timedOut` (when given) tells whether the
  // peer ran out its time.
  bool WriteWithin(HANDLE pipe, PIPE_MSG& message, bool flush, DWORD timeoutMs, bool* timedOut = nullptr);

  DWORD SessionValue() const { return m_sessionValue; }
  const std::wstring& Name() const { return m_name; }

 protected:
  // The listening pipe while it exists, INVALID_HANDLE_VALUE otherwise.
  HANDLE ListeningPipe();
  // Calls the callback; false when there is none.
  int CallBack(PIPE_MSG* message, PIPE_MSG* reply);
  // Start, with `logFailure` false for a try whose failure the caller logs once it has
  // decided (the create's error is kept as the last error either way).
  bool StartPipe(void* context, PIPE_CALLBACK callback, bool logFailure);
  // The line a failed create logs, with its error.
  void LogCreateFailure(DWORD error);

  void* m_context = nullptr;
  PIPE_CALLBACK m_callback = nullptr;
  std::atomic<bool> m_running{true};
  // Set by HandleConnection: the listener closes the listening pipe (its name is free from
  // then on) and ends.
  std::atomic<bool> m_releaseName{false};
  HANDLE m_listenerThread = nullptr;
  HANDLE m_pipe = INVALID_HANDLE_VALUE;
  std::wstring m_name;
  DWORD m_sessionValue;
  // Guards the handles and the subclasses' tables; re-entrant.
  CRITICAL_SECTION m_section;

 private:
  static DWORD ListenerThread(void* parameter);
  void Listen();
};

}  // namespace pipelane
