// What the window manager knows of a thread's user interface: its active window
// and whether a window hangs, and sending a message with a completion callback.
// Differences from Windows: the layer's windows are message-only windows without a
// display, so no thread has an active, focused or captured window (GetGUIThreadInfo
// answers with null windows), no window counts as hung, and SendMessageCallbackW,
// which needs a window that can answer, fails with ERROR_NOT_SUPPORTED.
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

// thread_id 0 asks for the foreground thread. FALSE with ERROR_INVALID_PARAMETER
// when cbSize isn't sizeof(GUITHREADINFO) or the thread isn't one of this process.
BOOL GetGUIThreadInfo(DWORD thread_id, PGUITHREADINFO info);
BOOL IsHungAppWindow(HWND window);
BOOL SendMessageCallbackW(HWND window, UINT message, WPARAM wparam, LPARAM lparam, SENDASYNCPROC callback,
                          ULONG_PTR data);
