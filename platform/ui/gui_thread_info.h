// What the window manager knows of a thread's user interface: its active window
// and whether a window hangs, and sending a message with a completion callback.
// A thread's active window is the top-level window it showed last
// (platform/ui/window.h); message-only windows are never active. A top-level window
// hangs when its thread has not waited for input (GetMessageW) nor looked at its
// queue (PeekMessageW) for 5 seconds, by the tick count or a test's clock.
// Differences from Windows: no window has the focus but the active one, and none
// holds the capture, a menu, a move or a caret.
#pragma once

#include "platform/base/win_types.h"
#include "platform/ui/window.h"

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

struct GUITHREADINFO {
  DWORD cbSize;
  DWORD flags;
  HWND hwndActive;
  HWND hwndFocus;
  HWND hwndCapture;
  HWND hwndMenuOwner;
  HWND hwndMoveSize;
  HWND hwndCaret;
  RECT rcCaret;
};
static_assert(sizeof(GUITHREADINFO) == 72);
using PGUITHREADINFO = GUITHREADINFO*;

using SENDASYNCPROC = void (*)(HWND window, UINT message, ULONG_PTR data, LRESULT result);

// The thread's active window (also as hwndFocus); thread_id 0 asks for the
// foreground window. FALSE with ERROR_INVALID_PARAMETER when cbSize isn't
// sizeof(GUITHREADINFO) or the thread isn't one of this process.
BOOL GetGUIThreadInfo(DWORD thread_id, PGUITHREADINFO info);
// TRUE for a top-level window whose thread stopped pumping messages 5 s ago or
// more; FALSE for every other window, message-only ones included.
BOOL IsHungAppWindow(HWND window);
// Sends the message without waiting: on the calling thread's own window the
// procedure and then `callback` run at once; for another thread's window the
// owner runs it when it next looks at its queue, and `callback` (may be null) runs
// with the result on the calling thread inside its next GetMessageW or
// PeekMessageW. A window destroyed before it ran the message calls nothing back.
// FALSE with ERROR_INVALID_WINDOW_HANDLE for no window.
BOOL SendMessageCallbackW(HWND window, UINT message, WPARAM wparam, LPARAM lparam, SENDASYNCPROC callback,
                          ULONG_PTR data);

namespace kvn::platform {

// Replaces the tick count that the hang test reads (null: the system's again);
// returns the previous clock. For tests, which move time instead of waiting.
DWORD (*set_message_clock_for_testing(DWORD (*clock)()))();

}  // namespace kvn::platform
