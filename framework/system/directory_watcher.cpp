// The directory watcher, the per-file callback dispatcher and the process-wide
// orchestrator.
#include "framework/system/directory_watcher.h"

#include <algorithm>
#include <limits>

#include "framework/core/exceptions.h"
#include "framework/core/file_functions.h"
#include "framework/log/log.h"
#include "framework/tasklib/canceled_exception.h"
#include "framework/tasklib/task.h"
#include "framework/tasklib/task_processor_ifc.h"
#include "framework/tasklib/task_scheduler_ifc.h"
#include "framework/tasklib/task_scheduling_params.h"
#include "framework/tasklib/task_with_wait_object.h"
#include "framework/tasklib/tasks_core_module.h"
#include "framework/tasklib/tasks_module_access.h"
#include "framework/tasklib/this_task_cancellation.h"
#include "framework/tasklib/unbiased_clock.h"
#include "platform/base/errors.h"
#include "platform/files/directory_changes.h"
#include "platform/files/files.h"
#include "platform/files/find.h"
#include "platform/files/paths.h"
#include "platform/files/io_object.h"
#include "platform/sync/event.h"

namespace kvn::files {
namespace {

constexpr std::size_t buffer_bytes = 8192;
constexpr std::int64_t delivery_delay_us = 2000;

log::Location where(int line) { return log::make_location("files", "D1AE3C70", line); }

bool this_task_cancelled() { return tasklib::this_task_cancellation().is_canceled(); }

// A named task that runs `body` once, on the processor the scheduler hands it to.
template <typename F>
std::shared_ptr<tasklib::basic_task> make_task(const std::shared_ptr<tasklib::task_container>& container,
                                               const std::string& name, F body) {
  auto made =
      std::make_shared<tasklib::detail::task_with_proc<void, F>>(name, tasklib::this_module_base(), std::move(body));
  made->add_to_container(container->get_low_level());
  return made;
}

void schedule_after(const std::shared_ptr<tasklib::basic_task>& task,
                    const std::shared_ptr<tasklib::task_processor_ifc>& processor, std::int64_t microseconds) {
  tasklib::get_task_scheduler()->schedule(
      task, processor,
      tasklib::make_single_run_sch_params(tasklib::add_saturated(tasklib::unbiased_clock::ticks(), microseconds)), 0);
}

// A rename arrives as two records, old name and new name, and both map to renamed, so a watched
// file reports it whether it loses or gains the name. When `known` is false the returned value
// carries no meaning.
WatcherChangeType change_of(DWORD action, bool& known) {
  known = true;
  switch (action) {
    case FILE_ACTION_ADDED: return WatcherChangeType::added;
    case FILE_ACTION_MODIFIED: return WatcherChangeType::modified;
    case FILE_ACTION_REMOVED: return WatcherChangeType::removed;
    case FILE_ACTION_RENAMED_OLD_NAME:
    case FILE_ACTION_RENAMED_NEW_NAME: return WatcherChangeType::renamed;
    default: known = false; return WatcherChangeType::modified;
  }
}

bool is_root(const std::wstring& path) {
  if (path.size() == 3 && path[1] == L':' && path[2] == L'\\') return true;
  // "\\server\share\"
  if (path.size() > 2 && path[0] == L'\\' && path[1] == L'\\') {
    const std::size_t server = path.find(L'\\', 2);
    if (server == std::wstring::npos) return true;
    const std::size_t share = path.find(L'\\', server + 1);
    return share == std::wstring::npos || share + 1 == path.size();
  }
  return false;
}

// The parent, or empty when there is none; a drive's parent is its root with the separator.
std::wstring parent_of(const std::wstring& path) {
  if (is_root(path)) return {};
  std::wstring trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == L'\\') trimmed.pop_back();
  const std::size_t last = trimmed.find_last_of(L'\\');
  if (last == std::wstring::npos) return {};
  // Keeps the separator: `C:\logs` gives `C:\`, since a bare `C:` would mean the current folder of
  // that drive.
  if (last == 2 && trimmed[1] == L':') return trimmed.substr(0, 3);
  if (last == 0) return {};
  return trimmed.substr(0, last);
}

bool is_directory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Returns the path itself when it is a folder. The result may not exist: a root, or a path without
// a parent, is returned even so, and watchParent learns of it when opening fails.
std::wstring nearest_existing_ancestor(const std::wstring& path) {
  std::wstring candidate = path;
  for (;;) {
    if (is_directory(candidate) || is_root(candidate)) return candidate;
    std::wstring parent = parent_of(candidate);
    if (parent.empty()) return candidate;
    candidate = std::move(parent);
  }
}

std::wstring make_absolute(const std::wstring& path) {
  std::vector<wchar_t> buffer(260);
  for (;;) {
    const DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (length == 0) throw exceptions::error(static_cast<int>(GetLastError()), L"GetFullPathNameW '{}'", path);
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    buffer.resize(length + 1);
  }
}

bool is_absolute(const std::wstring& path) {
  return (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) ||
         (path.size() >= 2 && (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/'));
}

}  // namespace

const char* to_display_name(WatcherChangeType type) noexcept {
  switch (type) {
    case WatcherChangeType::added: return "added";
    case WatcherChangeType::modified: return "modified";
    case WatcherChangeType::removed: return "removed";
    case WatcherChangeType::renamed: return "renamed";
  }
  return "<Unknown>";
}

// ---- callback_dispatcher

callback_dispatcher::callback_dispatcher(callback_type callback)
    : callback_(std::move(callback)), container_(tasklib::task_container::create()) {}

callback_dispatcher::~callback_dispatcher() {
  tasklib::cancel_and_wait(*container_, std::numeric_limits<std::int64_t>::max());
  delayed_.store(nullptr);
}

// Modifications are gathered, other changes go out at once. While a delivery waits, a further
// modification just sets `pending`; one that comes while the callback runs gets a new delivery,
// since the callback may already have read the file.
void callback_dispatcher::submit(WatcherChangeType type) {
  if (type == WatcherChangeType::modified) {
    std::lock_guard guard(mutex_);
    if (state_.count == 0 || state_.running) schedule(type, state_);
    else state_.pending = true;
    return;
  }
  {
    std::lock_guard guard(mutex_);
    // The new change takes the place of the waiting modification, so that delivery is cancelled
    // and the counters start afresh. The task checks for cancellation before it calls
    // delayed_delivery.
    if (state_.count > 0) {
      if (auto waiting = delayed_.load()) waiting->cancel();
    }
    state_.count = 0;
    state_.pending = false;
  }
  // Queued rather than called here: directory_watcher submits while holding its registration lock,
  // and the callback must not run under it.
  tasklib::create_task(tasklib::get_task_processor(), container_->get_low_level(),
                       "kvn::files::callback_dispatcher::submit", [this, type] { call(type); });
}

// The caller holds mutex_. `count` is the number of delays started since the last delivery, and
// `delayed_` keeps the latest task so that submit can cancel it.
void callback_dispatcher::schedule(WatcherChangeType type, state_data& state) {
  auto task = make_task(container_, "kvn::files::callback_dispatcher::schedule", [this, type] {
    if (this_task_cancelled()) throw tasklib::canceled_exception();
    delayed_delivery(type);
  });
  schedule_after(task, tasklib::get_task_processor(), delivery_delay_us);
  delayed_.store(task);
  ++state.count;
}

void callback_dispatcher::delayed_delivery(WatcherChangeType type) {
  {
    std::lock_guard guard(mutex_);
    // Bursts push the delivery back by 2 ms at a time, at most twice. The first modification sets
    // count to 1; with `pending` set, the delays ending at 1 and 2 are renewed, and the one ending
    // at 3 delivers. An unbroken stream of writes thus still reaches the callback after about 6
    // ms.
    if (state_.pending && state_.count <= 2) {
      state_.pending = false;
      schedule(type, state_);
      return;
    }
    state_.pending = false;
    state_.running = true;
    state_.count = 0;
  }
  call(type);
  std::lock_guard guard(mutex_);
  state_.running = false;
}

void callback_dispatcher::call(WatcherChangeType type) {
  try {
    callback_(type);
  } catch (const exceptions::error&) {
    log::WriteFormatted(log::level::error, where(__LINE__), "Exception while handling detected file change: {}",
                        to_display_name(type));
  }
}

// ---- directory_watcher

directory_watcher::directory_watcher(std::wstring directory, DWORD notify_filter)
    : path_(std::move(directory)), handle_(INVALID_HANDLE_VALUE), notify_filter_(notify_filter) {
  // Climbing to a parent folder needs an absolute path, because the climb recognises its end by a
  // drive or share root. `C:logs` and `\logs` count as relative here, as they depend on the
  // current folder or drive.
  if (!path_.empty() && !is_absolute(path_)) {
    log::WriteFormatted(log::level::error, where(__LINE__),
                        "Incorrect directory_watcher configuration! Fixing relative input path to avoid recursion. "
                        "Input was: {}",
                        path_);
    path_ = make_absolute(path_);
  }
  // Manual reset: the signal has to last from the wait task to GetOverlappedResult, which may wait
  // on the same event. In return, ResetEvent must come before each new read.
  event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  overlapped_.hEvent = event_;
}

directory_watcher::~directory_watcher() {
  // Tasks use the plain `this`, the buffer and the OVERLAPPED block, so they are waited for before
  // anything is torn down. The event goes last because a pending read still refers to it.
  stop();
  runtime_.registrations.clear();
  close_handle();
  if (event_) CloseHandle(event_);
}

std::size_t directory_watcher::registration_count() {
  std::lock_guard guard(runtime_.mutex);
  return runtime_.registrations.size();
}

std::shared_ptr<tasklib::keep_registered> directory_watcher::add_registration(std::wstring file_name,
                                                                             raw_callback callback) {
  std::uint16_t id;
  {
    std::lock_guard guard(runtime_.mutex);
    id = runtime_.next_id++;
    runtime_.registrations.push_back({id, std::move(file_name), std::move(callback)});
  }
  // The cookie's function holds a reference to the watcher, which so outlives the registration.
  // Running it takes the callback out of the list and then gives the reference up.
  return tasklib::make_reg_cookie([id, watcher = shared_from_this()]() mutable {
    try {
      // Dropping a watch_file callback can destroy its dispatcher, whose destructor waits for
      // deliveries in progress; under the lock, such a delivery could block on a registration call
      // of its own.
      raw_callback removed;
      {
        std::lock_guard guard(watcher->runtime_.mutex);
        auto& list = watcher->runtime_.registrations;
        auto found = std::find_if(list.begin(), list.end(), [id](const registration& r) { return r.id == id; });
        if (found != list.end()) {
          removed = std::move(found->callback);
          list.erase(found);
        }
      }
      // Destroyed outside the lock: it may hold the last other reference to the watcher.
      removed = nullptr;
      watcher.reset();
    } catch (const std::exception& e) {
      log::LogException(log::make_location("tasks", "D1AE3C71", __LINE__), e);
    }
  });
}

std::shared_ptr<tasklib::keep_registered> directory_watcher::watch_directory(raw_callback callback) {
  return add_registration({}, std::move(callback));
}

std::shared_ptr<tasklib::keep_registered> directory_watcher::watch_file(const std::wstring& file_name,
                                                                       file_callback callback) {
  auto dispatcher = std::make_shared<callback_dispatcher>(std::move(callback));
  auto cookie = add_registration(file_name, [file_name, dispatcher](std::wstring_view name, WatcherChangeType type) {
    // The folder's read reports changes of its other files too, so names are filtered here,
    // without regard to case. report_overflow passes the registered name, which gets through this
    // test.
    if (strings::nocase::equals(name, file_name)) dispatcher->submit(type);
  });
  std::lock_guard guard(mutex_);
  // A null container means no watch is running: the first file starts the read and later ones
  // share it. If the folder can be opened now, files already in it are not reported, as the scan
  // is off.
  if (!container_) {
    // ReadDirectoryChangesW needs a DWORD-aligned buffer, hence 8192 / 4 = 2048 DWORD elements
    // instead of bytes.
    buffer_.assign(buffer_bytes / sizeof(DWORD), 0);
    container_ = tasklib::task_container::create();
    queueChanges(false);
  }
  return cookie;
}

// The system keeps the state of an overlapped call in `Internal`, STATUS_PENDING until it
// completes. close_handle sets it to 0, so a block that is not in use does not look pending.
bool directory_watcher::read_pending() const { return overlapped_.Internal == STATUS_PENDING; }

bool directory_watcher::open_handle(const std::wstring& path) {
  // FILE_FLAG_BACKUP_SEMANTICS is required to open a folder. The old `handle_` is overwritten, so
  // close_handle has to come first.
  handle_ = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  return handle_ != INVALID_HANDLE_VALUE;
}

void directory_watcher::close_handle() {
  if (handle_ == INVALID_HANDLE_VALUE) return;
  if (read_pending()) {
    // The read may still write the buffer and the OVERLAPPED block until it has
    // completed: wait for that before they can be reused or freed.
    CancelIoEx(handle_, &overlapped_);
    DWORD ignored = 0;
    GetOverlappedResult(handle_, &overlapped_, &ignored, TRUE);
  }
  CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  overlapped_.Internal = 0;
}

// One round of the watch: open the folder if needed, start a read, leave a task waiting for it;
// complete_changes then starts the next round. When the folder cannot be opened or read,
// watchParent takes over. `initial_scan` is for a folder that may have appeared with files already
// in it.
void directory_watcher::queueChanges(bool initial_scan) {
  if (this_task_cancelled()) return;
  if (handle_ == INVALID_HANDLE_VALUE) {
    if (!open_handle(path_)) {
      if (!open_failure_logged_) {
        open_failure_logged_ = true;
        log::WriteFormatted(log::level::warning, where(__LINE__),
                            "Unable to open path handle '{}' to watch changes, failed due to code {}", path_,
                            GetLastError());
      }
      watchParent();
      return;
    }
    log::WriteFormatted(log::level::debug, where(__LINE__), "Watching directory {}", path_);
  }
  // A second read would share the buffer and the OVERLAPPED block with the first; watchParent
  // closes the handle, which cancels that read and waits for it to end.
  if (read_pending()) {
    log::WriteFormatted(log::level::warning, where(__LINE__),
                        "Overlapped IO not completed before queueing another event watcher.");
    watchParent();
    return;
  }
  // A signal left from the previous read would end the new wait at once. Resetting after the read
  // has started could wipe out its completion.
  ResetEvent(event_);
  if (!ReadDirectoryChangesW(handle_, buffer_.data(), static_cast<DWORD>(buffer_.size() * sizeof(DWORD)), FALSE,
                             notify_filter_, nullptr, &overlapped_, nullptr)) {
    watchParent();
    return;
  }
  if (!started_) {
    log::WriteFormatted(log::level::info, where(__LINE__), "watch task for {} started", path_);
    started_ = true;
  }
  if (this_task_cancelled()) return;
  // The scan has to follow the start of the read: a file created in between is then seen by one or
  // the other. In the reverse order it could be missed; in this one it may be reported twice.
  if (initial_scan) {
    std::lock_guard guard(runtime_.mutex);
    const bool files = (notify_filter_ & (FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE)) != 0;
    const bool folders = (notify_filter_ & FILE_NOTIFY_CHANGE_DIR_NAME) != 0;
    WIN32_FIND_DATAW entry{};
    const HANDLE find = FindFirstFileW(join_path(path_, L"*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring_view name(entry.cFileName);
        if (name == L"." || name == L"..") continue;
        const bool directory = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (directory ? !folders : !files) continue;
        for (registration& r : runtime_.registrations) r.callback(name, WatcherChangeType::added);
      } while (FindNextFileW(find, &entry));
      FindClose(find);
    }
  }
  tasklib::create_wait_object_task(tasklib::get_task_processor(), container_->get_low_level(),
                                   "kvn::files::directory_watcher::queueChanges", event_,
                                   threading::universal_timeout::infinite(),
                                   [this](bool timed_out) { complete_changes(timed_out); });
}

void directory_watcher::complete_changes(bool timed_out) {
  if (this_task_cancelled() || timed_out) return;
  DWORD bytes = 0;
  if (!GetOverlappedResult(handle_, &overlapped_, &bytes, TRUE)) {
    log::WriteFormatted(log::level::warning, where(__LINE__), "{} overlapped IO failed, error: {}.", path_,
                        GetLastError());
    queueChanges(false);
    return;
  }
  // The records must be dispatched before the next read, which reuses the buffer. A successful
  // read of 0 bytes means that the changes did not fit.
  if (bytes > 0 && !read_pending()) {
    dispatch(bytes);
  } else {
    log::WriteFormatted(log::level::debug, where(__LINE__), "Event for {} registered but data wasn't ready.", path_);
    // The changes were lost to an overflow: every watched file may have changed.
    if (bytes == 0 && !read_pending()) report_overflow();
  }
  if (!this_task_cancelled()) queueChanges(false);
}

// Raw callbacks run under the registration lock, so they must not add or drop a registration,
// which takes the same lock and alters the list being walked. The name they get points into the
// buffer and is valid during the call.
void directory_watcher::dispatch(DWORD bytes) {
  std::lock_guard guard(runtime_.mutex);
  const auto* base = reinterpret_cast<const std::uint8_t*>(buffer_.data());
  // The fixed part before FileName is 12 bytes and must lie within `bytes`. NextEntryOffset counts
  // from the current record: with 32 in the first and 0 in the second, the records at 0 and 32 are
  // read.
  for (DWORD at = 0; at + offsetof(FILE_NOTIFY_INFORMATION, FileName) <= bytes;) {
    const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + at);
    bool known = false;
    const WatcherChangeType type = change_of(info->Action, known);
    if (known) {
      // FileNameLength is in bytes and the name has no terminator: 18 bytes make the 9 characters
      // of `notes.txt`.
      const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(WCHAR));
      for (registration& r : runtime_.registrations) r.callback(name, type);
    }
    if (info->NextEntryOffset == 0) break;
    at += info->NextEntryOffset;
  }
}

void directory_watcher::report_overflow() {
  std::lock_guard guard(runtime_.mutex);
  for (registration& r : runtime_.registrations) r.callback(r.file_name, WatcherChangeType::modified);
}

// Waits for a missing folder by watching its nearest existing ancestor. Once a folder name changes
// there, queueChanges tries the folder again and, if it is still missing, comes back here for the
// ancestor that is nearest by then.
void directory_watcher::watchParent() {
  std::wstring candidate = nearest_existing_ancestor(path_);
  for (;;) {
    close_handle();
    if (!open_handle(candidate)) {
      // Above a root there is nothing left to watch, so the next attempt comes after 90 seconds; a
      // failure further down is tried again after 10.
      if (is_root(candidate)) {
        log::WriteFormatted(log::level::error, where(__LINE__),
                            "couldn't open any parent directory of path {}. directory_watcher won't be watching "
                            "changes.",
                            path_);
        schedule_retry(90);
      } else {
        log::WriteFormatted(log::level::warning, where(__LINE__),
                            "couldn't start watching parent path {} of path {}. directory_watcher won't be watching "
                            "changes",
                            candidate, path_);
        schedule_retry(10);
      }
      return;
    }
    if (strings::nocase::equals(candidate, path_)) {
      queueChanges(true);
      return;
    }
    ResetEvent(event_);
    if (!ReadDirectoryChangesW(handle_, buffer_.data(), static_cast<DWORD>(buffer_.size() * sizeof(DWORD)), FALSE,
                               FILE_NOTIFY_CHANGE_DIR_NAME, nullptr, &overlapped_, nullptr)) {
      log::WriteFormatted(log::level::warning, where(__LINE__),
                          "couldn't start watching parent path {} of path {}. directory_watcher won't be watching "
                          "changes",
                          candidate, path_);
      schedule_retry(10);
      return;
    }
    // A level created between the lookup and the start of the read would go unnoticed, so the
    // lookup is repeated. For `C:\data\logs` with `C:\` watched, a new `C:\data` makes the loop
    // close `C:\` and watch one level deeper.
    std::wstring again = nearest_existing_ancestor(path_);
    if (strings::nocase::equals(again, candidate)) break;
    candidate = std::move(again);
  }
  tasklib::create_wait_object_task(tasklib::get_task_processor(), container_->get_low_level(),
                                   "kvn::files::directory_watcher::watchParent", event_,
                                   threading::universal_timeout::infinite(), [this](bool timed_out) {
                                     if (this_task_cancelled() || timed_out) return;
                                     ResetEvent(event_);
                                     // The ancestor's records are not looked at; its read served
                                     // as a wake-up. The handle must go, because queueChanges
                                     // opens `path_` only when `handle_` is invalid and would
                                     // otherwise read the ancestor.
                                     close_handle();
                                     if (!this_task_cancelled()) queueChanges(true);
                                   });
}

void directory_watcher::schedule_retry(std::int64_t seconds) {
  constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();
  // The multiplication is guarded against overflow: 10 becomes 10000000, a negative value 0, and
  // anything over 9223372036854 seconds the int64 maximum.
  const std::int64_t microseconds =
      seconds == never || seconds > never / 1000000 ? never : (seconds < 0 ? 0 : seconds * 1000000);
  auto task = make_task(container_, "kvn::files::directory_watcher::schedule_retry", [this] {
    if (this_task_cancelled()) throw tasklib::canceled_exception();
    queueChanges(true);
  });
  schedule_after(task, tasklib::acquire_tasks_module()->get_low_priority_task_proc(), microseconds);
}

void directory_watcher::stop() {
  std::lock_guard guard(mutex_);
  if (!container_) return;
  if (started_) log::WriteFormatted(log::level::info, where(__LINE__), "watch task termination for {} requested", path_);
  // The watch tasks' own code takes runtime_.mutex but not mutex_, which is what allows waiting
  // for them here with mutex_ held. The handle is closed after the wait, since a task may still be
  // using it, and the null container lets a later watch_file start anew.
  tasklib::cancel_and_wait(*container_, std::numeric_limits<std::int64_t>::max());
  container_.reset();
  close_handle();
  if (started_) {
    log::WriteFormatted(log::level::info, where(__LINE__), "watch task for {} gracefully terminated", path_);
    started_ = false;
  }
}

// ---- file_watching_orchestrator

file_watching_orchestrator& file_watching_orchestrator::instance() {
  // Never deleted, so code that still runs during process exit does not meet a destroyed
  // orchestrator.
  static auto* orchestrator = new file_watching_orchestrator();
  return *orchestrator;
}

std::shared_ptr<tasklib::keep_registered> file_watching_orchestrator::get_watcher_for_file(
    std::wstring_view path, std::function<void(WatcherChangeType)> callback) {
  std::wstring directory = get_directory(path);
  // The folder is the map key, so its slashes are turned into backslashes: otherwise `C:/data` and
  // `C:\data` would get separate watchers.
  std::replace(directory.begin(), directory.end(), L'/', L'\\');
  const std::size_t last = path.find_last_of(L"/\\");
  const std::wstring file_name(last == std::wstring_view::npos ? path : path.substr(last + 1));

  std::lock_guard guard(mutex_);
  std::weak_ptr<directory_watcher>& entry = watchers_[directory];
  // lock() gives null for a new entry and for one whose watcher is gone, and both are filled the
  // same way. The map holds weak references, so it does not keep a watcher running.
  std::shared_ptr<directory_watcher> watcher = entry.lock();
  if (!watcher) {
    watcher = std::make_shared<directory_watcher>(directory, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE);
    entry = watcher;
  }
  // The callback holds the watcher, which holds the registration with the callback; removing the
  // registration breaks this ring.
  return watcher->watch_file(file_name, [callback = std::move(callback), watcher](WatcherChangeType type) {
    callback(type);
  });
}

// Null means no entry or a watcher already gone. The folder is looked up as given, so it needs
// backslashes like the keys.
std::shared_ptr<directory_watcher> file_watching_orchestrator::find_watcher(std::wstring_view directory) {
  std::lock_guard guard(mutex_);
  const auto found = watchers_.find(directory);
  return found == watchers_.end() ? nullptr : found->second.lock();
}

}  // namespace kvn::files
