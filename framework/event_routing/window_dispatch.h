// Dispatch into window threads: for a window, `IInWndProcHandling` runs tasks on
// the window's own thread, inside its window procedure. The first request for a
// window subclasses it; a private registered message (`impl::WindowMessage`,
// wParam `impl::MessageKey`) posted or sent to the window runs one task. A
// process-wide manager keeps one dispatcher per window and drops it when the
// window gets WM_DESTROY. The dispatcher also hands out a task queue of the
// default event router and keeps registration cookies for the window's life.
//
// A sent task never travels as an address: lParam carries a process-unique id
// that the window's dispatcher looks up in its own table, so a message that
// carries the key but no id of a task sent to that window runs nothing (it is
// logged). A sent task is held by the table until it has run or its send ended.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/core/critical_section.h"
#include "framework/core/module_exportable.h"
#include "framework/event_routing/event_routing.h"
#include "framework/tasklib/keep_registered.h"
#include "framework/tasklib/runnable.h"
#include "framework/tasklib/task_queue.h"
#include "platform/ui/messages.h"
#include "platform/ui/window.h"

namespace kvn::event_routing {

class IInWndProcHandling : public kvn::InterfaceBase {
 public:
  static constexpr int interface_version = 1;

  int GetInterfaceVersion() const noexcept override { return interface_version; }
  // Keeps `cookie` while the window lives; releasing the returned cookie drops it
  // at once (nothing once the dispatcher is gone).
  virtual std::shared_ptr<kvn::tasklib::keep_registered> StoreHandlerCookie(
      std::shared_ptr<kvn::tasklib::keep_registered> cookie) = 0;
  // The task queue made for this window by the default router (the dispatcher
  // never runs its tasks).
  virtual std::shared_ptr<kvn::tasklib::task_queue_ifc> GetTaskQueue() = 0;
  // Queues the task and posts one dispatch message; each message runs the oldest
  // queued task on the window's thread. The result of PostMessageW (FALSE: the
  // task stays queued for the next dispatch message).
  virtual BOOL PostTask(std::shared_ptr<kvn::tasklib::runnable> task) = 0;
  // Runs the task on the window's thread before returning (directly on that
  // thread); the result of SendMessageW (0 with ERROR_TIMEOUT when the window's
  // thread did not take it within the send bound: it then never runs). The task
  // must be owned by a shared pointer (std::bad_weak_ptr otherwise).
  virtual LRESULT SendTask(kvn::tasklib::runnable& task) = 0;
};

// A task that calls `function` (its exceptions are caught and logged by the task).
std::shared_ptr<kvn::tasklib::runnable> MakeWindowThreadTask(const std::string& name, std::function<void()> function);

// Registers `handler` for `path` on `router` so that it runs on the window's
// thread: the router calls it in order on the dispatcher's task queue, which
// posts it to the window. The registration lives as long as the window, or until
// the returned cookie is released: a call already posted to the window then does
// not run, and the release waits for a call running on the window's thread
// (unless it comes from inside that call).
std::shared_ptr<kvn::tasklib::keep_registered> RegisterWindowThreadHandler(
    const std::shared_ptr<IInWndProcHandling>& handling, IEventRouting& router, const std::string& path,
    EventHandlerFunction handler, const std::string& description);

namespace impl {

// The registered message of window-thread dispatch and this process's key; set
// before main.
extern UINT WindowMessage;
extern std::uint64_t MessageKey;
inline constexpr const wchar_t* WindowMessageName = L"InWndProcHandlingManager-F11114B9-D845-458F-828D-30B1800AA4EA";

class InWndProcHandling final : public IInWndProcHandling, public std::enable_shared_from_this<InWndProcHandling> {
 public:
  InWndProcHandling(HWND window, WNDPROC previous_procedure, std::shared_ptr<kvn::tasklib::task_queue_ifc> task_queue);
  // Releases the stored cookies, drops the pending tasks unrun, releases the
  // task queue; the window procedure is left as it is.
  ~InWndProcHandling() override;

  std::shared_ptr<kvn::tasklib::keep_registered> StoreHandlerCookie(
      std::shared_ptr<kvn::tasklib::keep_registered> cookie) override;
  std::shared_ptr<kvn::tasklib::task_queue_ifc> GetTaskQueue() override { return task_queue_; }
  BOOL PostTask(std::shared_ptr<kvn::tasklib::runnable> task) override;
  LRESULT SendTask(kvn::tasklib::runnable& task) override;

  // The window procedure's work for this window: a dispatch message runs a task,
  // everything else goes to the previous procedure.
  LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  WNDPROC PreviousProcedure() const noexcept { return previous_procedure_; }

 private:
  void RemoveCookie(const kvn::tasklib::keep_registered* cookie);

  const HWND window_;
  const WNDPROC previous_procedure_;
  std::shared_ptr<kvn::tasklib::task_queue_ifc> task_queue_;
  kvn::threading::critical_section cookie_lock_;
  std::vector<std::shared_ptr<kvn::tasklib::keep_registered>> cookies_;
  kvn::threading::critical_section queue_lock_;
  std::deque<std::shared_ptr<kvn::tasklib::runnable>> pending_tasks_;
  // Tasks sent and not yet taken, by id (under the queue lock).
  std::unordered_map<LPARAM, std::shared_ptr<kvn::tasklib::runnable>> sent_tasks_;
};

// One per process (lifetime singleton of longevity 200999).
class InWndProcHandlingManager {
 public:
  static std::shared_ptr<InWndProcHandlingManager> Global();

  // The window's dispatcher, created and the window subclassed on the first
  // request; `router` makes its task queue.
  std::shared_ptr<IInWndProcHandling> GetHandling(HWND window, const std::shared_ptr<IEventRouting>& router);

  // The window's dispatcher while the window has one, else null.
  std::shared_ptr<InWndProcHandling> Find(HWND window);

 private:
  friend LRESULT SubclassWindowProc(HWND, UINT, WPARAM, LPARAM);

  kvn::threading::critical_section lock_;
  std::map<HWND, std::shared_ptr<InWndProcHandling>> windows_;
};

// The procedure installed on a dispatching window.
LRESULT SubclassWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace impl
}  // namespace kvn::event_routing
