// Watching single files for changes: a `directory_watcher` keeps one overlapped
// ReadDirectoryChangesW pending on its folder and hands each change to the
// registrations of that folder; while the folder does not exist it watches the
// nearest existing parent until the folder appears (then its files are reported
// as "added"), and retries on a timer when nothing can be opened. A
// `callback_dispatcher` per watched file turns changes into callback tasks on the
// global task processor and merges a burst of "modified" changes into one call
// 2 to 6 ms after the first. `file_watching_orchestrator` shares one watcher per
// folder among all callers. A change burst that overflows the folder's buffer is
// reported as "modified" to every registration of the folder, since which files
// changed is lost.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/core/nocase.h"
#include "framework/tasklib/atomic_shared_ptr.h"
#include "framework/tasklib/basic_task.h"
#include "framework/tasklib/keep_registered.h"
#include "framework/tasklib/task_container.h"
#include "platform/base/win_types.h"

namespace kvn::files {

enum class WatcherChangeType : std::uint32_t { added = 0, modified = 1, removed = 2, renamed = 3 };

// "added", "modified", "removed", "renamed"; "<Unknown>" for any other value.
const char* to_display_name(WatcherChangeType type) noexcept;

// Delivers one watched file's changes to its callback on tasks: "modified" after
// a delay that merges bursts, anything else at once (dropping a "modified" still
// waiting). An error of the framework's type from the callback is logged.
class callback_dispatcher {
 public:
  using callback_type = std::function<void(WatcherChangeType)>;

  explicit callback_dispatcher(callback_type callback);
  // Cancels the dispatcher's tasks and waits for them (a callback running on the
  // destroying thread excepted).
  ~callback_dispatcher();
  callback_dispatcher(const callback_dispatcher&) = delete;
  callback_dispatcher& operator=(const callback_dispatcher&) = delete;

  void submit(WatcherChangeType type);

 private:
  struct state_data {
    bool pending = false;      // a "modified" came while a delayed delivery waited
    bool running = false;      // a delayed delivery is calling the callback
    std::uint32_t count = 0;   // delayed deliveries scheduled since the last delivery
  };
  // Under mutex_: schedules a delayed delivery 2000 microseconds from now.
  void schedule(WatcherChangeType type, state_data& state);
  void delayed_delivery(WatcherChangeType type);
  void call(WatcherChangeType type);

  callback_type callback_;
  std::shared_ptr<tasklib::task_container> container_;
  state_data state_;
  std::mutex mutex_;
  tasklib::atomic_shared_ptr<tasklib::basic_task> delayed_;
};

// Always owned by a shared pointer: its cookies hold it.
class directory_watcher : public std::enable_shared_from_this<directory_watcher> {
 public:
  using file_callback = std::function<void(WatcherChangeType)>;
  using raw_callback = std::function<void(std::wstring_view name, WatcherChangeType type)>;

  // A relative path is logged as a configuration error and made absolute.
  // Throws kvn::exceptions::error when that fails.
  directory_watcher(std::wstring directory, DWORD notify_filter);
  ~directory_watcher();
  directory_watcher(const directory_watcher&) = delete;
  directory_watcher& operator=(const directory_watcher&) = delete;

  // Calls `callback` with the changes of `file_name` (compared without case) and
  // starts watching when the watcher is not watching yet.
  std::shared_ptr<tasklib::keep_registered> watch_file(const std::wstring& file_name, file_callback callback);
  // Calls `callback` with every change of the folder, on the watcher's task and
  // under its registrations' lock; does not start watching.
  std::shared_ptr<tasklib::keep_registered> watch_directory(raw_callback callback);
  // Ends every task of the watch, cancels a pending read and waits for it before
  // closing the folder.
  void stop();

  const std::wstring& path() const noexcept { return path_; }
  std::size_t registration_count();

 private:
  struct registration {
    std::uint16_t id;
    std::wstring file_name;  // empty for a registration of the whole folder
    raw_callback callback;
  };
  struct runtime_data {
    std::vector<registration> registrations;
    std::uint16_t next_id = 1;
    std::mutex mutex;
  };

  std::shared_ptr<tasklib::keep_registered> add_registration(std::wstring file_name, raw_callback callback);
  void queueChanges(bool initial_scan);
  void complete_changes(bool timed_out);
  void dispatch(DWORD bytes);
  void report_overflow();
  void watchParent();
  void schedule_retry(std::int64_t seconds);
  // Opens `path` for watching into handle_; false with the last error.
  bool open_handle(const std::wstring& path);
  // Cancels a pending read, waits until the system is done with the buffer and
  // closes the folder.
  void close_handle();
  bool read_pending() const;

  std::mutex mutex_;
  std::wstring path_;
  bool started_ = false;
  bool open_failure_logged_ = false;
  std::vector<DWORD> buffer_;
  HANDLE event_ = nullptr;
  OVERLAPPED overlapped_{};
  HANDLE handle_;
  std::shared_ptr<tasklib::task_container> container_;
  DWORD notify_filter_;
  runtime_data runtime_;
};

class file_watching_orchestrator {
 public:
  static file_watching_orchestrator& instance();

  // Watches the file at `path` through the one watcher of its folder (created
  // when missing or dead); keeping the cookie keeps the watch.
  std::shared_ptr<tasklib::keep_registered> get_watcher_for_file(std::wstring_view path,
                                                                 std::function<void(WatcherChangeType)> callback);
  // The live watcher of a folder, or null.
  std::shared_ptr<directory_watcher> find_watcher(std::wstring_view directory);

 private:
  file_watching_orchestrator() = default;

  std::mutex mutex_;
  std::unordered_map<std::wstring, std::weak_ptr<directory_watcher>, strings::nocase::string_view_hasher,
                     strings::nocase::string_view_equal>
      watchers_;
};

}  // namespace kvn::files
