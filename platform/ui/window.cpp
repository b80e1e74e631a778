/*
 * Creates, destroys, shows and describes windows, whose state lives in records of the shared
 * registry. Creation adds the record first and then lets the class's procedure accept or refuse
 * through WM_NCCREATE and WM_CREATE; destruction sends WM_DESTROY and WM_NCDESTROY before the
 * record goes. Both use guard objects, so an exception from the procedure still removes the
 * window. Fields are read and changed under the registry's lock, which is released before any
 * procedure is called.
 */
#include "platform/ui/window.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "platform/base/errors.h"
#include "platform/processes/waitable_process.h"
#include "platform/threads/thread.h"
#include "platform/ui/detail/window_registry.h"

namespace {

using kvn::platform::fail_with;
using kvn::platform::detail::call_procedure_on_owner;
using kvn::platform::detail::window_record;
using kvn::platform::detail::window_registry;

// Calls the procedure of a window owned by the calling thread; 0 when it is gone.
LRESULT call_own(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Stays 0 when no call is made, which CreateWindowExW reads as a refusal of WM_NCCREATE.
  LRESULT result = 0;
  call_procedure_on_owner(window, message, wparam, lparam, result);
  return result;
}

// Whether `index` names a whole value inside the window's extra bytes.
bool extra_slot_fits(const window_record& record, int index) {
  // The sign is tested before the cast, which would turn a negative index into a huge one. With 16
  // extra bytes, index 8 fits (8 + 8 = 16) and 9 doesn't.
  return index >= 0 && static_cast<std::size_t>(index) + sizeof(LONG_PTR) <= record.extra.size();
}

}  // namespace

HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  // Message-only and top-level windows are supported; an existing window as parent would ask for a
  // child or owned one.
  if (parent != HWND_MESSAGE && parent != nullptr)
    return fail_with(IsWindow(parent) ? ERROR_NOT_SUPPORTED : ERROR_INVALID_WINDOW_HANDLE, HWND{nullptr});
  if (class_name == nullptr) return fail_with(ERROR_INVALID_PARAMETER, HWND{nullptr});
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  if (!GetClassInfoExW(instance, class_name, &window_class))
    return fail_with(ERROR_CANNOT_FIND_WND_CLASS, HWND{nullptr});

  auto record = std::make_shared<window_record>();
  record->thread_id = GetCurrentThreadId();
  record->queue = kvn::platform::detail::current_queue();
  record->procedure = window_class.lpfnWndProc;
  record->instance = instance;
  // A negative size counts as none; the bytes start at zero.
  record->extra.assign(window_class.cbWndExtra > 0 ? static_cast<std::size_t>(window_class.cbWndExtra) : 0, 0);
  record->top_level = parent == nullptr;
  // Registered before the first message, so the procedure can already use the handle, for example
  // to store its object with SetWindowLongPtrW during WM_NCCREATE.
  const HWND window = window_registry::instance().add(record);

  // A creation that fails, also by an exception of the procedure, leaves no window.
  struct removal {
    HWND window;
    bool keep = false;
    ~removal() {
      if (!keep) kvn::platform::detail::remove_window(window);
    }
  } undo{window};
  // Filled by position in the structure's order: height before width and y before x. It lives on
  // this stack, so the procedure may use the pointer only while it handles the two creation
  // messages.
  CREATESTRUCTW create{param, instance, menu, parent, height, width, y, x, static_cast<LONG>(style),
                       window_name, class_name, ex_style};
  if (call_own(window, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create)) == 0) {
    // A window refused here gets no WM_DESTROY, since WM_CREATE never ran; `undo` removes it on
    // return.
    call_own(window, WM_NCDESTROY, 0, 0);
    return nullptr;
  }
  if (call_own(window, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
    // DestroyWindow removes the window itself, so the guard must not do it a second time.
    undo.keep = true;
    DestroyWindow(window);
    return nullptr;
  }
  undo.keep = true;
  if (record->top_level && (style & WS_VISIBLE) != 0) ShowWindow(window, SW_SHOW);
  return window;
}

BOOL DestroyWindow(HWND window) {
  {
    window_registry& registry = window_registry::instance();
    std::lock_guard hold(registry.lock);
    auto record = registry.find_locked(window);
    if (!record) return fail_with(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    if (record->thread_id != GetCurrentThreadId()) return fail_with(ERROR_ACCESS_DENIED, FALSE);
    // A procedure that calls DestroyWindow again from WM_DESTROY gets TRUE at once instead of a
    // second round of messages.
    if (record->destroying) return TRUE;
    record->destroying = true;
  }
  // The window goes also when its procedure throws.
  struct removal {
    HWND window;
    // Runs after both messages, so the procedure can still read the window's data while it handles
    // them.
    ~removal() { kvn::platform::detail::remove_window(window); }
  } remove{window};
  call_own(window, WM_DESTROY, 0, 0);
  call_own(window, WM_NCDESTROY, 0, 0);
  return TRUE;
}

BOOL IsWindow(HWND window) {
  window_registry& registry = window_registry::instance();
  std::lock_guard hold(registry.lock);
  // Another thread may destroy its window as soon as the lock is released, so the answer can be
  // outdated for windows of other threads.
  return registry.find_locked(window) ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND window, LPDWORD process_id) {
  DWORD thread_id = 0;
  {
    window_registry& registry = window_registry::instance();
    std::lock_guard hold(registry.lock);
    auto record = registry.find_locked(window);
    if (!record) return fail_with(ERROR_INVALID_WINDOW_HANDLE, DWORD{0});
    thread_id = record->thread_id;
  }
  // The registry holds this process's windows alone, so the owner is the current process. On
  // failure the variable is left untouched.
  if (process_id != nullptr) *process_id = GetCurrentProcessId();
  return thread_id;
}

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
  window_registry& registry = window_registry::instance();
  std::lock_guard hold(registry.lock);
  auto record = registry.find_locked(window);
  if (!record) return fail_with(ERROR_INVALID_WINDOW_HANDLE, LONG_PTR{0});
  // The GWLP_ indexes are negative, so they can't collide with offsets into the extra bytes. A
  // return of 0 may be a stored value or a failure.
  switch (index) {
    case GWLP_WNDPROC:
      return reinterpret_cast<LONG_PTR>(record->procedure);
    case GWLP_HINSTANCE:
      return reinterpret_cast<LONG_PTR>(record->instance);
    case GWLP_USERDATA:
      return record->user_data;
    default:
      break;
  }
  if (!extra_slot_fits(*record, index)) return fail_with(ERROR_INVALID_INDEX, LONG_PTR{0});
  LONG_PTR value = 0;
  // Copied bytewise, because an index need not be a multiple of the value's size.
  std::memcpy(&value, record->extra.data() + index, sizeof(value));
  return value;
}

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
  window_registry& registry = window_registry::instance();
  std::lock_guard hold(registry.lock);
  auto record = registry.find_locked(window);
  if (!record) return fail_with(ERROR_INVALID_WINDOW_HANDLE, LONG_PTR{0});
  LONG_PTR previous = 0;
  switch (index) {
    case GWLP_WNDPROC:
      // A null procedure is refused, so the one in place stays.
      if (value == 0) return fail_with(ERROR_INVALID_PARAMETER, LONG_PTR{0});
      // The caller gets the procedure it replaces and can pass messages on to it through
      // CallWindowProcW.
      previous = reinterpret_cast<LONG_PTR>(record->procedure);
      record->procedure = reinterpret_cast<WNDPROC>(value);
      return previous;
    case GWLP_HINSTANCE:
      previous = reinterpret_cast<LONG_PTR>(record->instance);
      record->instance = reinterpret_cast<HINSTANCE>(value);
      return previous;
    case GWLP_USERDATA:
      previous = record->user_data;
      record->user_data = value;
      return previous;
    default:
      break;
  }
  if (!extra_slot_fits(*record, index)) return fail_with(ERROR_INVALID_INDEX, LONG_PTR{0});
  std::memcpy(&previous, record->extra.data() + index, sizeof(previous));
  std::memcpy(record->extra.data() + index, &value, sizeof(value));
  return previous;
}

BOOL ShowWindow(HWND window, int command) {
  window_registry& registry = window_registry::instance();
  std::lock_guard hold(registry.lock);
  auto record = registry.find_locked(window);
  if (!record) return fail_with(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  if (!record->top_level) return FALSE;
  // The return value tells whether the window was visible before, not whether the call succeeded:
  // the first show of a hidden window returns FALSE.
  const BOOL was_visible = record->visible ? TRUE : FALSE;
  if (command == SW_HIDE) {
    record->visible = false;
    kvn::platform::detail::deactivate_locked(registry, *record);
    return was_visible;
  }
  record->visible = true;
  // These four commands make the window visible but leave the active and foreground windows as
  // they are; any other command except SW_HIDE activates it.
  const bool activates = command != SW_SHOWNOACTIVATE && command != SW_MINIMIZE && command != SW_SHOWMINNOACTIVE &&
                         command != SW_SHOWNA;
  if (activates) {
    // Set together under the registry's lock: the window becomes its owner thread's active one,
    // whichever thread calls, and the foreground window of the process.
    record->queue->active = window;
    registry.foreground = window;
  }
  return was_visible;
}

BOOL IsWindowVisible(HWND window) {
  window_registry& registry = window_registry::instance();
  std::lock_guard hold(registry.lock);
  auto record = registry.find_locked(window);
  return record && record->visible ? TRUE : FALSE;
}

HWND GetActiveWindow() {
  // Fetched before the lock, since a first use registers the queue in the registry.
  const auto queue = kvn::platform::detail::current_queue();
  window_registry& registry = window_registry::instance();
  std::lock_guard hold(registry.lock);
  return queue->active;
}

HWND GetForegroundWindow() {
  window_registry& registry = window_registry::instance();
  std::lock_guard hold(registry.lock);
  return registry.foreground;
}

LRESULT CallWindowProcW(WNDPROC procedure, HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // A plain call on the calling thread, with no lookup of the window or its owner.
  return procedure != nullptr ? procedure(window, message, wparam, lparam) : 0;
}

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM, LPARAM) {
  switch (message) {
    case WM_NCCREATE:
      // Nonzero lets creation go on; 0 would make CreateWindowExW fail. For WM_CREATE the default
      // 0 is enough, as only -1 refuses.
      return TRUE;
    case WM_CLOSE:
      // Closing a window destroys it unless its procedure handles WM_CLOSE itself.
      DestroyWindow(window);
      return 0;
    default:
      return 0;
  }
}
