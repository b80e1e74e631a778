// Window messages: one message queue per thread inside the process (created on
// the thread's first message call or window), posted messages in order, sent
// messages that run on the window's owner thread, registered message ids.
// A thread runs the messages sent to it from other threads inside GetMessageW,
// PeekMessageW and its own cross-thread SendMessageW calls, as on Windows.
// Differences from Windows: a cross-thread SendMessageW waits at most the
// process's send bound (set_send_message_bound, 60 s by default) and then fails
// with ERROR_TIMEOUT; a message that its owner had not yet taken is then withdrawn
// and never delivered. Registered message ids are the same for one name within the
// process only (no message leaves the process). A queue holds at most 10000
// posted messages.
#pragma once

#include "platform/base/win_types.h"
#include "platform/ui/window.h"

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
  DWORD lPrivate;
};
static_assert(sizeof(MSG) == 48);
using PMSG = MSG*;
using LPMSG = MSG*;
using PDWORD_PTR = DWORD_PTR*;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
constexpr UINT PM_NOYIELD = 0x0002;

constexpr UINT SMTO_NORMAL = 0x0000;
constexpr UINT SMTO_BLOCK = 0x0001;
constexpr UINT SMTO_ABORTIFHUNG = 0x0002;

// The id of the message `name` (case-insensitive), 0xC000 to 0xFFFF, the same for
// every call with that name in the process. 0 with ERROR_INVALID_PARAMETER (null
// or empty name) or ERROR_NOT_ENOUGH_MEMORY (every id taken).
UINT RegisterWindowMessageW(LPCWSTR name);

// Appends the message to the owner thread's queue (a null window: the calling
// thread's queue, as a thread message). FALSE with ERROR_INVALID_WINDOW_HANDLE or
// ERROR_NOT_ENOUGH_QUOTA (queue full).
BOOL PostMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// A thread message to the queue of thread `thread_id`; FALSE with
// ERROR_INVALID_THREAD_ID when that thread has no queue, ERROR_NOT_ENOUGH_QUOTA.
BOOL PostThreadMessageW(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam);
// Makes the calling thread's GetMessageW return 0 (WM_QUIT with `exit_code`) once
// its posted messages are taken.
void PostQuitMessage(int exit_code);

// Calls the window's procedure on its owner thread and returns its result: a
// direct call on that thread; from another thread the message waits for the owner
// to take it and the caller waits for the result, at most the send bound. 0 with
// ERROR_INVALID_WINDOW_HANDLE (no window, or destroyed meanwhile) or ERROR_TIMEOUT.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// SendMessageW with a wait of at most `timeout` milliseconds; the result goes to
// `result` (may be null). SMTO_BLOCK: the caller runs no message sent to it while
// it waits; SMTO_ABORTIFHUNG is accepted (no thread counts as hung). Nonzero on
// success; 0 with ERROR_TIMEOUT, ERROR_INVALID_WINDOW_HANDLE, or ERROR_NOT_SUPPORTED
// for other flags.
LRESULT SendMessageTimeoutW(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT flags, UINT timeout,
                            PDWORD_PTR result);

// Waits for a posted message of the calling thread that matches the filters
// (window: null any, (HWND)-1 thread messages only; message range: both 0 any)
// and moves it into `msg`, running sent messages meanwhile. 0 for WM_QUIT (taken
// whatever the filters), -1 with ERROR_INVALID_WINDOW_HANDLE or
// ERROR_INVALID_PARAMETER, otherwise nonzero.
BOOL GetMessageW(LPMSG msg, HWND window, UINT filter_min, UINT filter_max);
// GetMessageW without waiting: FALSE when no message matches. PM_REMOVE takes
// the message out of the queue.
BOOL PeekMessageW(LPMSG msg, HWND window, UINT filter_min, UINT filter_max, UINT remove);
// Calls the procedure of `msg->hwnd` with the message and returns its result; 0
// for a thread message. 0 with ERROR_INVALID_WINDOW_HANDLE, or
// ERROR_WINDOW_OF_OTHER_THREAD for a window of another thread.
LRESULT DispatchMessageW(const MSG* msg);

namespace kvn::platform {
// The longest wait of a cross-thread SendMessageW in milliseconds; returns the
// previous bound.
DWORD set_send_message_bound(DWORD milliseconds);
DWORD send_message_bound();
}  // namespace kvn::platform
