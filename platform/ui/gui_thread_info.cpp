#include "platform/ui/gui_thread_info.h"

#include <sys/stat.h>

#include <string>

#include "platform/base/errors.h"

using namespace kvn::platform;

BOOL GetGUIThreadInfo(DWORD thread_id, PGUITHREADINFO info) {
  if (info == nullptr || info->cbSize != sizeof(GUITHREADINFO)) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if (thread_id != 0) {
    struct stat status{};
    if (::stat(("/proc/self/task/" + std::to_string(thread_id)).c_str(), &status) != 0)
      return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  }
  *info = GUITHREADINFO{};
  info->cbSize = sizeof(GUITHREADINFO);
  return TRUE;
}

BOOL IsHungAppWindow(HWND) { return FALSE; }

BOOL SendMessageCallbackW(HWND, UINT, WPARAM, LPARAM, SENDASYNCPROC, ULONG_PTR) {
  return fail_with(ERROR_NOT_SUPPORTED, FALSE);
}
