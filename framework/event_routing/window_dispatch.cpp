#include "framework/event_routing/window_dispatch.h"

#include <atomic>
#include <random>
#include <utility>

#include "framework/core/recursive_shared_mutex.h"
#include "framework/core/singleton.h"
#include "framework/core/static_init.h"
#include "framework/log/log.h"
#include "platform/base/errors.h"

namespace kvn::event_routing {

namespace impl {

UINT WindowMessage = 0;
std::uint64_t MessageKey = 0;

namespace {

constexpr const char* source_id = "6A1D0C37";

// Ids of sent tasks, unique in the process; 0 marks a posted dispatch message.
std::atomic<std::uint64_t> g_next_sent_task_id{0};

LPARAM NextSentTaskId() {
  return static_cast<LPARAM>((g_next_sent_task_id.fetch_add(1) + 1) & 0x7FFFFFFFFFFFFFFFull);
}

struct window_dispatch_initializer {
  window_dispatch_initializer() {
    WindowMessage = RegisterWindowMessageW(WindowMessageName);
    try {
      std::random_device device;
      const std::uint64_t high = device();
      const std::uint64_t low = device();
      MessageKey = (high << 32) | (low & 0xFFFFFFFFull);
    } catch (const std::exception&) {
      // No random source: the key stays 0; ids still decide what runs.
    }
    kvn::static_init::record(kvn::static_init::order::event_router);
  }
};

window_dispatch_initializer initializer __attribute__((init_priority(kvn::static_init::order::event_router)));

// The manager's singleton holds a shared pointer, so that a window procedure
// that is running keeps the manager alive.
struct manager_object_traits {
  static std::shared_ptr<InWndProcHandlingManager>* create_object() {
    return new std::shared_ptr<InWndProcHandlingManager>(std::make_shared<InWndProcHandlingManager>());
  }
  static void destroy_object(std::shared_ptr<InWndProcHandlingManager>* object) noexcept { delete object; }
};

class function_task final : public kvn::tasklib::runnable {
 public:
  function_task(const std::string& name, std::function<void()> function)
      : runnable(kvn::tasklib::runnable_kind_task, nullptr, name), function_(std::move(function)) {}
  void body() override {
    if (function_) function_();
  }

 private:
  std::function<void()> function_;
};

}  // namespace

InWndProcHandling::InWndProcHandling(HWND window, WNDPROC previous_procedure,
                                     std::shared_ptr<kvn::tasklib::task_queue_ifc> task_queue)
    : window_(window), previous_procedure_(previous_procedure), task_queue_(std::move(task_queue)) {}

InWndProcHandling::~InWndProcHandling() {
  std::vector<std::shared_ptr<kvn::tasklib::keep_registered>> cookies;
  {
    kvn::threading::critical_section_lock hold(cookie_lock_);
    cookies.swap(cookies_);
  }
  cookies.clear();  // undoes the registrations, outside the lock
  {
    kvn::threading::critical_section_lock hold(queue_lock_);
    pending_tasks_.clear();
    sent_tasks_.clear();
  }
  task_queue_.reset();
}

std::shared_ptr<kvn::tasklib::keep_registered> InWndProcHandling::StoreHandlerCookie(
    std::shared_ptr<kvn::tasklib::keep_registered> cookie) {
  const kvn::tasklib::keep_registered* stored = cookie.get();
  {
    kvn::threading::critical_section_lock hold(cookie_lock_);
    cookies_.push_back(std::move(cookie));
  }
  std::weak_ptr<InWndProcHandling> self = weak_from_this();
  return kvn::tasklib::make_reg_cookie([self, stored] {
    if (auto handling = self.lock()) handling->RemoveCookie(stored);
  });
}

void InWndProcHandling::RemoveCookie(const kvn::tasklib::keep_registered* cookie) {
  std::shared_ptr<kvn::tasklib::keep_registered> removed;
  {
    kvn::threading::critical_section_lock hold(cookie_lock_);
    for (auto it = cookies_.begin(); it != cookies_.end(); ++it) {
      if (it->get() != cookie) continue;
      removed = std::move(*it);
      cookies_.erase(it);
      break;
    }
  }
  // `removed` goes here, outside the lock: its release may wait for a running handler.
}

BOOL InWndProcHandling::PostTask(std::shared_ptr<kvn::tasklib::runnable> task) {
  {
    kvn::threading::critical_section_lock hold(queue_lock_);
    pending_tasks_.push_back(std::move(task));
  }
  return PostMessageW(window_, WindowMessage, static_cast<WPARAM>(MessageKey), 0);
}

LRESULT InWndProcHandling::SendTask(kvn::tasklib::runnable& task) {
  std::shared_ptr<kvn::tasklib::runnable> held = task.shared_from_this();
  const LPARAM id = NextSentTaskId();
  {
    kvn::threading::critical_section_lock hold(queue_lock_);
    sent_tasks_.emplace(id, std::move(held));
  }
  // Whatever the outcome, the entry goes: a send that ended unrun leaves no task
  // behind for a later message to find.
  struct forget {
    InWndProcHandling& owner;
    LPARAM id;
    ~forget() {
      std::shared_ptr<kvn::tasklib::runnable> unrun;
      kvn::threading::critical_section_lock hold(owner.queue_lock_);
      auto it = owner.sent_tasks_.find(id);
      if (it == owner.sent_tasks_.end()) return;
      unrun = std::move(it->second);
      owner.sent_tasks_.erase(it);
    }
  } cleanup{*this, id};
  return SendMessageW(window_, WindowMessage, static_cast<WPARAM>(MessageKey), id);
}

LRESULT InWndProcHandling::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message != WindowMessage || wparam != static_cast<WPARAM>(MessageKey))
    return CallWindowProcW(previous_procedure_, window, message, wparam, lparam);

  std::shared_ptr<kvn::tasklib::runnable> task;
  if (lparam != 0) {
    {
      kvn::threading::critical_section_lock hold(queue_lock_);
      auto it = sent_tasks_.find(lparam);
      if (it != sent_tasks_.end()) {
        task = std::move(it->second);
        sent_tasks_.erase(it);
      }
    }
    if (!task) {
      kvn::log::WriteFormatted(kvn::log::GetLogger(), 5, kvn::log::make_location("event_rout", source_id, __LINE__),
                               "Window-thread dispatch: no task {} was sent to window 0x{:X}; message ignored.",
                               static_cast<std::int64_t>(lparam), reinterpret_cast<std::uintptr_t>(window));
      return 0;
    }
  } else {
    kvn::threading::critical_section_lock hold(queue_lock_);
    if (pending_tasks_.empty()) return 0;
    task = std::move(pending_tasks_.front());
    pending_tasks_.pop_front();
  }
  task->run(true);
  return 0;
}

std::shared_ptr<InWndProcHandlingManager> InWndProcHandlingManager::Global() {
  static kvn::lifetime::basic_singleton<std::shared_ptr<InWndProcHandlingManager>,
                                        kvn::lifetime::const_longevity_traits<200999>, manager_object_traits>
      instance;
  return instance.get();
}

std::shared_ptr<IInWndProcHandling> InWndProcHandlingManager::GetHandling(HWND window,
                                                                         const std::shared_ptr<IEventRouting>& router) {
  kvn::threading::critical_section_lock hold(lock_);
  std::shared_ptr<InWndProcHandling>& entry = windows_[window];
  if (!entry) {
    const auto previous = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SubclassWindowProc)));
    try {
      entry = std::make_shared<InWndProcHandling>(window, previous, router->CreateTaskQueue());
    } catch (...) {
      // No dispatcher: the window gets its own procedure back and no entry.
      if (previous != nullptr) SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
      windows_.erase(window);
      throw;
    }
  }
  return entry;
}

std::shared_ptr<InWndProcHandling> InWndProcHandlingManager::Find(HWND window) {
  kvn::threading::critical_section_lock hold(lock_);
  auto it = windows_.find(window);
  return it == windows_.end() ? nullptr : it->second;
}

LRESULT SubclassWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  std::shared_ptr<InWndProcHandlingManager> manager = InWndProcHandlingManager::Global();
  std::shared_ptr<InWndProcHandling> handling;
  {
    kvn::threading::critical_section_lock hold(manager->lock_);
    auto it = manager->windows_.find(window);
    if (it != manager->windows_.end()) handling = it->second;
  }
  if (message == WM_DESTROY) {
    kvn::threading::critical_section_lock hold(manager->lock_);
    auto it = manager->windows_.find(window);
    if (it != manager->windows_.end()) {
      SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(it->second->PreviousProcedure()));
      manager->windows_.erase(it);
    }
  }
  // No dispatcher (a later subclass still calling this one after WM_DESTROY):
  // the default handling.
  if (!handling) return DefWindowProcW(window, message, wparam, lparam);
  return handling->HandleMessage(window, message, wparam, lparam);
}

}  // namespace impl

std::shared_ptr<kvn::tasklib::runnable> MakeWindowThreadTask(const std::string& name, std::function<void()> function) {
  return std::make_shared<impl::function_task>(name, std::move(function));
}

std::shared_ptr<kvn::tasklib::keep_registered> RegisterWindowThreadHandler(
    const std::shared_ptr<IInWndProcHandling>& handling, IEventRouting& router, const std::string& path,
    EventHandlerFunction handler, const std::string& description) {
  // The handler's registration as the window thread sees it: a task posted before
  // the release finds it gone and does nothing; a call running on the window's
  // thread holds `running` shared, and the release waits for it (unless it comes
  // from inside that call).
  struct window_handler {
    explicit window_handler(EventHandlerFunction f) : function(std::move(f)) {}
    kvn::threading::recursive_shared_mutex running;
    std::atomic<bool> registered{true};
    EventHandlerFunction function;
  };
  auto shared_handler = std::make_shared<window_handler>(std::move(handler));
  // Held weakly: the dispatcher keeps the cookie, which keeps the handler.
  std::weak_ptr<IInWndProcHandling> target = handling;
  auto router_cookie = router.RegisterHandler(
      handling->GetTaskQueue(), path, nullptr,
      [target, shared_handler, description](const std::string& paths, const DataHolderPtr& data,
                                            const RoutingParameters& params) {
        auto window = target.lock();
        if (!window) return;
        window->PostTask(MakeWindowThreadTask(description, [shared_handler, paths, data, params] {
          kvn::threading::recursive_read_guard hold(shared_handler->running);
          if (shared_handler->registered) shared_handler->function(paths, data, params);
        }));
      },
      description);
  auto cookie = kvn::tasklib::make_reg_cookie([router_cookie = std::move(router_cookie), shared_handler]() mutable {
    router_cookie.reset();  // no further posts
    if (shared_handler->running.is_locked_shared_by_this_thread()) {
      shared_handler->registered = false;  // released from inside the call itself
      return;
    }
    kvn::threading::recursive_write_guard hold(shared_handler->running);
    shared_handler->registered = false;
  });
  return handling->StoreHandlerCookie(std::move(cookie));
}

}  // namespace kvn::event_routing
