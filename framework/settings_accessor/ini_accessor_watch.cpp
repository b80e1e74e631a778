// The INI accessor's watch of its file: the directory watcher's registration,
// the scheduled check two seconds after it, and the two stop operations.
#include <limits>

#include "framework/log/log.h"
#include "framework/settings_accessor/detail/ini_accessor_detail.h"
#include "framework/settings_accessor/ini_accessor.h"
#include "framework/tasklib/canceled_exception.h"
#include "framework/tasklib/task.h"
#include "framework/tasklib/task_container.h"
#include "framework/tasklib/task_processor_ifc.h"
#include "framework/tasklib/task_scheduler_ifc.h"
#include "framework/tasklib/task_scheduling_params.h"
#include "framework/tasklib/tasks_module_access.h"
#include "framework/tasklib/this_task_cancellation.h"
#include "framework/tasklib/unbiased_clock.h"

namespace kvn::settings_accessor {
namespace {

using detail::where;

constexpr std::int64_t check_delay_us = 2'000'000;

// The accessor whose watcher callback runs on this thread, if any.
thread_local const IniAccessor* watcher_callback_of = nullptr;

}  // namespace

IniAccessor::~IniAccessor() {
  log::WriteFormatted(log::level::debug, where(__LINE__), "ini accessor for file {} deleted", path_);
  if (auto task = check_task_.exchange(nullptr)) {
    task->cancel();
    tasklib::wait_for_task(*task, std::numeric_limits<std::int64_t>::max());
  }
  // Waits for a watcher callback that is running on another thread.
  registration_.store(nullptr);
  // A callback that ended the watch handed the registration to a task that
  // waits for that callback; waiting for the task waits for the callback too,
  // unless the accessor ends inside that very callback.
  if (auto task = release_task_.exchange(nullptr); task != nullptr && watcher_callback_of != this)
    tasklib::wait_for_task(*task, std::numeric_limits<std::int64_t>::max());
}

void IniAccessor::startFileWatcherIfNeeded() {
  int expected = 1;
  if (!watcher_state_.compare_exchange_strong(expected, 2)) return;
  try {
    registration_.store(files::file_watching_orchestrator::instance().get_watcher_for_file(
        path_, [this](files::WatcherChangeType type) { on_watcher_event(type); }));
    // Both notifications may have been stopped meanwhile: the watch must not stay.
    if (watcher_state_.load() == 0) release_registration();

    auto task = std::make_shared<tasklib::detail::task_with_proc<void, std::function<void()>>>(
        "kvn::settings_accessor::IniAccessor::startFileWatcherIfNeeded", tasklib::this_module_base(),
        std::function<void()>([this] { check_task_body(); }));
    task->add_to_container(tasklib::get_module_task_container()->get_low_level());
    check_task_.store(task);
    tasklib::get_task_scheduler()->schedule(
        task, tasklib::get_task_processor(),
        tasklib::make_single_run_sch_params(tasklib::add_saturated(tasklib::unbiased_clock::ticks(), check_delay_us)),
        0);
  } catch (const std::exception& e) {
    // Without the watch every read goes to the file, which still gives the right answers.
    log::LogExceptionText(log::GetLogger(), log::level::warning, where(__LINE__), e,
                          log::FormatMessage("couldn't watch ini file {}", path_));
  }
}

void IniAccessor::on_watcher_event(files::WatcherChangeType type) {
  if (type == files::WatcherChangeType::removed || type == files::WatcherChangeType::renamed) {
    read_failure_logged_.store(true);
    log::WriteFormatted(log::level::warning, where(__LINE__), "detected file {} as deleted or renamed", path_);
  }
  struct scope {
    const IniAccessor* previous;
    ~scope() { watcher_callback_of = previous; }
  } restore{watcher_callback_of};
  watcher_callback_of = this;
  checkForChanges();
}

void IniAccessor::check_task_body() {
  if (tasklib::this_task_cancellation().is_canceled()) throw tasklib::canceled_exception();
  if (checkForChanges() > 0)
    log::WriteFormatted(log::level::warning, where(__LINE__), "changes picked up by scheduled check of ini file {}",
                        path_);
}

void IniAccessor::release_registration() {
  auto cookie = registration_.exchange(nullptr);
  if (cookie == nullptr || watcher_callback_of != this) return;
  // The watch's own callback runs on this thread: the registration holds the
  // dispatcher that is calling it, so it is let go on another task, which waits
  // for this call to end.
  auto task =
      tasklib::create_task(tasklib::get_task_processor(), tasklib::get_module_task_container()->get_low_level(),
                           "kvn::settings_accessor::IniAccessor::release_registration",
                           [cookie = std::move(cookie)]() mutable { cookie.reset(); });
  release_task_.store(task.get_task_ifc());
}

void IniAccessor::StopExternalWatch() {
  AccessorBase::StopExternalWatch();
  if (WriteNotificationsEnabled()) return;
  // The state first: a watch being started at this moment sees it and lets go.
  watcher_state_.exchange(0);
  release_registration();
}

void IniAccessor::StopWriteNotifications() {
  AccessorBase::StopWriteNotifications();
  if (ExternalWatchEnabled()) return;
  StopExternalWatch();
}

}  // namespace kvn::settings_accessor
