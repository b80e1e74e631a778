// Window classes: RegisterClassExW, GetClassInfoExW and UnregisterClassW over a
// per-process table. A class is identified by its name (case-insensitive) and the
// module instance that registered it; CS_GLOBALCLASS classes are found from any
// instance. Registration returns the class atom, which names the class as well.
// Differences from Windows: there are no windows and no system classes; the class
// record is kept only for lookups (its window procedure is never called).
#pragma once

#include "platform/base/win_types.h"

using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using HICON = struct kvn_icon_tag*;
using HCURSOR = HICON;
using HBRUSH = struct kvn_brush_tag*;

constexpr UINT CS_GLOBALCLASS = 0x4000;

struct WNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
};
static_assert(sizeof(WNDCLASSEXW) == 80);
using PWNDCLASSEXW = WNDCLASSEXW*;
using LPWNDCLASSEXW = WNDCLASSEXW*;

// The class atom, or 0 with ERROR_INVALID_PARAMETER (size field not 80, no name),
// ERROR_CLASS_ALREADY_EXISTS (the name is registered for that instance or globally).
ATOM RegisterClassExW(const WNDCLASSEXW* window_class);
// Fills `window_class` (its cbSize is left as given) for a class of that name or
// atom registered by `instance` or globally; FALSE with ERROR_CLASS_DOES_NOT_EXIST.
BOOL GetClassInfoExW(HINSTANCE instance, LPCWSTR class_name, LPWNDCLASSEXW window_class);
// FALSE with ERROR_CLASS_DOES_NOT_EXIST.
BOOL UnregisterClassW(LPCWSTR class_name, HINSTANCE instance);
