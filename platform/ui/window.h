// Windows bound to a thread, without any display: CreateWindowExW makes
// message-only windows (parent HWND_MESSAGE) and top-level windows (no parent) of
// a registered class, owned by the creating thread, whose procedure runs on that
// thread only (DispatchMessageW, SendMessageW, and the messages of creation and
// destruction). DestroyWindow sends WM_DESTROY and WM_NCDESTROY and then drops the
// window's queued messages. Subclassing through SetWindowLongPtrW(GWLP_WNDPROC) and
// CallWindowProcW. A top-level window that is shown (WS_VISIBLE at creation, or
// ShowWindow) becomes its thread's active window and the foreground window;
// message-only windows are never shown or active.
// Differences from Windows: no child windows (a parent window fails with
// ERROR_NOT_SUPPORTED); showing, hiding and activating send no messages (no
// WM_SHOWWINDOW, WM_ACTIVATE); a hidden or destroyed active window leaves its thread
// without an active window; the windows of a thread that ends are removed without
// messages; handle values are never reused within the process.
#pragma once

#include "platform/base/win_types.h"
#include "platform/processes/process_creation.h"
#include "platform/ui/window_class.h"

using HMENU = struct kvn_menu_tag*;

// The parent that makes a message-only window.
inline HWND const HWND_MESSAGE = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-3));

// Messages of a window's life.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_NCCREATE = 0x0081;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

// The style that shows a window at its creation.
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;

// ShowWindow commands besides SW_HIDE and SW_SHOWNORMAL (platform/processes/process_creation.h).
constexpr int SW_SHOWNOACTIVATE = 4;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_SHOWMINNOACTIVE = 7;
constexpr int SW_SHOWNA = 8;

// Indexes of GetWindowLongPtrW/SetWindowLongPtrW; 0 and above address the
// class's extra window bytes (cbWndExtra).
constexpr int GWLP_WNDPROC = -4;
constexpr int GWLP_HINSTANCE = -6;
constexpr int GWLP_USERDATA = -21;

struct CREATESTRUCTW {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
};
static_assert(sizeof(CREATESTRUCTW) == 80);
using LPCREATESTRUCTW = CREATESTRUCTW*;

// A window of `class_name` (name or atom, looked up for `instance` and then among
// the global classes), owned by the calling thread: message-only with the parent
// HWND_MESSAGE, top-level without a parent (shown and activated after WM_CREATE
// when `style` holds WS_VISIBLE). Its procedure gets WM_NCCREATE and WM_CREATE
// with a CREATESTRUCTW whose lpCreateParams is `param`; FALSE from WM_NCCREATE or
// -1 from WM_CREATE ends the creation (null). Null with ERROR_NOT_SUPPORTED (a
// parent window), ERROR_INVALID_WINDOW_HANDLE (a parent that is no window),
// ERROR_CANNOT_FIND_WND_CLASS, ERROR_INVALID_PARAMETER (no class name).
HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
// Sends WM_DESTROY and then WM_NCDESTROY to the window's procedure, removes the
// window, drops its posted messages and releases the threads waiting in
// SendMessageW for it (result 0, ERROR_INVALID_WINDOW_HANDLE). Only the owner
// thread may destroy a window: FALSE with ERROR_ACCESS_DENIED from another one,
// ERROR_INVALID_WINDOW_HANDLE for no window. TRUE for a window already being destroyed.
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
// The id of the owner thread (and in `process_id`, when given, this process's
// id); 0 with ERROR_INVALID_WINDOW_HANDLE.
DWORD GetWindowThreadProcessId(HWND window, LPDWORD process_id);

// The value at `index`; 0 with ERROR_INVALID_WINDOW_HANDLE or ERROR_INVALID_INDEX.
LONG_PTR GetWindowLongPtrW(HWND window, int index);
// Replaces the value at `index` and returns the previous one (from any thread of
// the process). 0 with ERROR_INVALID_WINDOW_HANDLE, ERROR_INVALID_INDEX, or
// ERROR_INVALID_PARAMETER for a null window procedure; as on Windows, success
// does not clear the last error.
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
// Shows or hides a top-level window (from any thread). SW_HIDE hides it (it is no
// longer active); SW_SHOWNOACTIVATE, SW_MINIMIZE, SW_SHOWMINNOACTIVE and SW_SHOWNA
// show it as it is; every other command shows and activates it (it becomes its
// thread's active window and the foreground window). Nonzero when the window was
// visible before. A message-only window stays hidden (FALSE); FALSE with
// ERROR_INVALID_WINDOW_HANDLE for no window.
BOOL ShowWindow(HWND window, int command);
BOOL IsWindowVisible(HWND window);
// The calling thread's active window, or null.
HWND GetActiveWindow();
// The window activated last while it stays shown, or null.
HWND GetForegroundWindow();

// Calls `procedure` (0 when it is null).
LRESULT CallWindowProcW(WNDPROC procedure, HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// The default handling: TRUE for WM_NCCREATE, WM_CLOSE destroys the window,
// everything else gives 0.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
