// Time limits for the blocking calls that wait for a peer (reading its message or its
// reply, writing to it): a watchdog thread cancels the calls on the pipe handle with
// CancelIoEx once an armed limit has passed, and again every few milliseconds until the
// limit is disarmed, so a call that starts just after a cancel ends too.
#pragma once

#include "platform/base/win_types.h"

namespace pipelane {

// No limit: the calls end only when the owner cancels them.
constexpr DWORD kNoPeerLimit = 0xFFFFFFFF;

class PeerDeadline {
 public:
  // Arms a limit of `timeoutMs` for the calls on `pipe` made for `owner`.
  PeerDeadline(const void* owner, HANDLE pipe, DWORD timeoutMs);
  ~PeerDeadline();
  PeerDeadline(const PeerDeadline&) = delete;
  PeerDeadline& operator=(const PeerDeadline&) = delete;

  // Whether the limit passed or the owner cancelled: the calls on the pipe fail from then on.
  bool Expired() const;

  // What the watchdog keeps of an armed limit.
  struct Entry;

 private:
  Entry* m_entry;
};

// Ends the calls of `owner` that wait for a peer now. With `forever`, limits that the owner
// arms later are expired from the start (the owner is stopping) until ForgetOwner.
void CancelPeerCalls(const void* owner, bool forever);
void ForgetOwner(const void* owner);

// Ends the watchdog thread (when the library unloads).
void StopPeerWatchdog();

}  // namespace pipelane
