#include "platform/files/directory_changes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/detail/fork_guard.h"
#include "platform/base/errors.h"
#include "platform/base/owners_rights.h"
#include "platform/base/utf16.h"
#include "platform/files/file_object.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "platform/sync/event.h"
#include "platform/threads/detail/lifelong_thread.h"

namespace kvn::platform {
namespace {

constexpr ULONG_PTR status_cancelled = 0xC0000120;
constexpr ULONG_PTR status_delete_pending = 0xC0000056;
constexpr std::uint32_t watched_events =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_ONLYDIR;
// How often folders are checked for having been deleted: the open handle keeps
// the kernel from telling it.
constexpr int deletion_check_ms = 200;

struct change {
  DWORD action;
  std::wstring name;
  // A move-from whose move-to was not read yet; its record is the pair's place.
  bool awaits_pair = false;
  std::uint32_t cookie = 0;
};

std::size_t record_size(const change& c) {
  std::size_t size = offsetof(FILE_NOTIFY_INFORMATION, FileName) + c.name.size() * sizeof(WCHAR);
  return (size + 3) & ~std::size_t{3};
}

// What one handle collects: the changes since its last read and its read.
struct watch {
  std::weak_ptr<kernel_object> owner;
  int wd = -1;
  int listing = -1;  // the folder opened again for wait_for_renames_locked; -1: none
  DWORD filter = 0;
  std::size_t capacity = 0;  // the first call's buffer size
  std::vector<change> changes;
  std::size_t change_bytes = 0;
  bool overflowed = false;
  bool gone = false;
  OVERLAPPED* pending = nullptr;
  void* buffer = nullptr;
  DWORD size = 0;
  OVERLAPPED* finished = nullptr;
  DWORD finished_code = ERROR_SUCCESS;
  DWORD finished_bytes = 0;
};

void signal_event(OVERLAPPED* overlapped) {
  auto value = reinterpret_cast<std::uintptr_t>(overlapped->hEvent) & ~std::uintptr_t{1};
  if (value) SetEvent(reinterpret_cast<HANDLE>(value));
}

// Every watch of this process's folder handles, and the thread that drains inotify into
// them. Never destroyed (its thread runs to the end). A child forked without exec has not
// the thread, and its lock may have been held by it at the fork: the child starts a monitor
// of its own, with no watch (the parent's is kept reachable).
class change_monitor {
 public:
  static change_monitor& instance();  // its thread starts at its first read
  static std::atomic<int>& watch_count() {
    static std::atomic<int> count{0};
    return count;
  }
  static std::atomic<bool>& one_event_reads() {
    static std::atomic<bool> one{false};
    return one;
  }

  DWORD read(const std::shared_ptr<file_object>& object, void* buffer, DWORD length, DWORD filter,
             OVERLAPPED* overlapped) {
    // A handle's first call opens the folder again for the monitor's looks at it, before
    // the lock is taken (the owner's identity may be taken meanwhile, and the monitor
    // thread may be started under the lock).
    listing_descriptor listing;
    if (!watched(object)) listing.fd = open_listing(*object);
    std::unique_lock guard(lock_);
    if (DWORD code = start_locked(); code != ERROR_SUCCESS) return code;
    drain_locked();
    // An entry left by an object that ended without a close is dropped.
    if (auto stale = watches_.find(object.get()); stale != watches_.end() && stale->second->owner.lock() != object)
      forget_locked(object.get());
    auto& slot = watches_[object.get()];
    if (!slot) {
      slot = std::make_shared<watch>();
      slot->owner = object;
      slot->capacity = length;
      slot->listing = std::exchange(listing.fd, -1);
      std::string self = "/proc/self/fd/" + std::to_string(object->fd());
      slot->wd = inotify_add_watch(inotify_, self.c_str(), watched_events);
      if (slot->wd < 0) {
        DWORD code = win32_error_from_errno(errno);
        unwatch_locked(*slot);
        watches_.erase(object.get());
        return code;
      }
      by_wd_[slot->wd].push_back(slot.get());
      ++watch_count();
      wake_locked();
    }
    watch& w = *slot;
    if (!w.gone && folder_deleted(object->fd())) mark_gone_locked(w);
    if (w.gone) return ERROR_ACCESS_DENIED;
    if (w.pending) return ERROR_NOT_SUPPORTED;
    w.filter = filter;
    w.pending = overlapped;
    w.buffer = buffer;
    w.size = length;
    if (w.finished == overlapped) w.finished = nullptr;
    overlapped->Internal = STATUS_PENDING;
    overlapped->InternalHigh = 0;
    deliver_locked(w);
    return ERROR_SUCCESS;
  }

  bool result(kernel_object* object, OVERLAPPED* overlapped, DWORD* transferred, bool wait, DWORD& code) {
    std::unique_lock guard(lock_);
    auto found = watches_.find(object);
    std::shared_ptr<watch> w = found == watches_.end() ? nullptr : found->second;
    if (!w) return false;
    if (w->pending == overlapped) {
      if (!wait) {
        code = ERROR_IO_INCOMPLETE;
        return true;
      }
      finished_.wait(guard, [&] { return w->pending != overlapped; });
    }
    if (w->finished != overlapped) return false;
    code = w->finished_code;
    if (transferred) *transferred = w->finished_bytes;
    return true;
  }

  bool cancel(kernel_object* object, OVERLAPPED* overlapped, DWORD& code) {
    std::lock_guard guard(lock_);
    auto found = watches_.find(object);
    if (found == watches_.end() || !found->second->pending) return false;
    watch& w = *found->second;
    if (overlapped && overlapped != w.pending) return false;
    finish_locked(w, ERROR_OPERATION_ABORTED, status_cancelled, 0);
    code = ERROR_SUCCESS;
    return true;
  }

  void closed(kernel_object* object) {
    std::lock_guard guard(lock_);
    forget_locked(object);
  }

 private:
  friend class detail::made_anew_in_child<change_monitor>;
  change_monitor() = default;

  struct listing_descriptor {
    int fd = -1;
    listing_descriptor() = default;
    listing_descriptor(const listing_descriptor&) = delete;
    listing_descriptor& operator=(const listing_descriptor&) = delete;
    ~listing_descriptor() {
      if (fd >= 0) ::close(fd);
    }
  };

  bool watched(const std::shared_ptr<file_object>& object) {
    std::lock_guard guard(lock_);
    auto found = watches_.find(object.get());
    return found != watches_.end() && found->second->owner.lock() == object;
  }

  // The handle's folder opened again from the handle's descriptor ("." follows no link),
  // with the rights its folder is opened with (owners_rights.h: the owner's for root on
  // another account's machine); -1 when that fails.
  static int open_listing(const file_object& object) {
    const owners_rights rights(object.host_path());
    if (rights.refused()) return -1;
    return ::openat(object.fd(), ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }

  DWORD start_locked() {
    if (inotify_ >= 0) return ERROR_SUCCESS;
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return win32_error_from_errno(errno);
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
      DWORD code = win32_error_from_errno(errno);
      ::close(fd);
      return code;
    }
    inotify_ = fd;
    wake_ = wake;
    detail::start_lifelong_thread([this] { run(); });
    return ERROR_SUCCESS;
  }

  void wake_locked() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }

  static bool folder_deleted(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_nlink == 0;
  }

  void run() {
    for (;;) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int timeout = watch_count().load() > 0 ? deletion_check_ms : -1;
      int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno != EINTR) return;
      std::lock_guard guard(lock_);
      if (fds[1].revents & POLLIN) {
        std::uint64_t value;
        [[maybe_unused]] ssize_t r = ::read(wake_, &value, sizeof value);
      }
      drain_locked();
      check_deleted_locked();
    }
  }

  void check_deleted_locked() {
    for (auto& [key, w] : watches_) {
      if (w->gone) continue;
      auto owner = std::dynamic_pointer_cast<file_object>(w->owner.lock());
      if (owner && folder_deleted(owner->fd())) mark_gone_locked(*w);
    }
  }

  // A move-from held in its watches' lists until its move-to comes.
  struct awaited_move {
    int wd;
    std::uint32_t cookie;
    bool looked = false;  // the folder was looked at since (wait_for_renames_locked)
  };

  // Reads every queued inotify event and hands them to the watches. A move-from waits at
  // its place in the lists for the move-to of the same cookie and watch descriptor, which
  // the kernel queues after it, not with it: events of other folders and writes can come
  // between, and a read can end between them. Where the queue ran dry with move-froms
  // unpaired, their renames may still be under way: once each such folder was looked at
  // (wait_for_renames_locked) and the queue read again, a move-from still unpaired left
  // the folder. Nothing is delivered before every move-from is settled.
  void drain_locked() {
    std::vector<awaited_move> awaited;
    for (;;) {
      read_queue_locked(awaited);
      std::erase_if(awaited, [&](const awaited_move& move) {
        if (!move.looked) return false;
        settle_removal_locked(move);
        return true;
      });
      if (awaited.empty()) break;
      std::vector<int> looked_at;
      for (awaited_move& move : awaited) {
        if (std::find(looked_at.begin(), looked_at.end(), move.wd) == looked_at.end()) {
          wait_for_renames_locked(move.wd);
          looked_at.push_back(move.wd);
        }
        move.looked = true;
      }
    }
    for (auto& [key, w] : watches_) deliver_locked(*w);
  }

  void read_queue_locked(std::vector<awaited_move>& awaited) {
    alignas(inotify_event) char data[65536];
    for (;;) {
      ssize_t n = read_events(data, sizeof data);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto& event = *reinterpret_cast<const inotify_event*>(data + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        take_event_locked(event, awaited);
      }
    }
  }

  ssize_t read_events(char* data, std::size_t size) {
    // Test hook: one event a read, in a buffer just large enough for the next one (a
    // buffer too small for it fails with EINVAL; names are padded to the header's size).
    std::size_t asked = one_event_reads().load(std::memory_order_relaxed) ? sizeof(inotify_event) : size;
    for (;;) {
      ssize_t n = ::read(inotify_, data, asked);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EINVAL || asked >= size) return -1;
      asked = std::min(size, asked + sizeof(inotify_event));
    }
  }

  void take_event_locked(const inotify_event& e, std::vector<awaited_move>& awaited) {
    if (e.mask & IN_Q_OVERFLOW) {
      for (auto& [key, w] : watches_) overflow_locked(*w);
      awaited.clear();
      return;
    }
    auto found = by_wd_.find(e.wd);
    if (found == by_wd_.end()) return;
    if (e.mask & (IN_DELETE_SELF | IN_IGNORED)) {
      for (watch* w : std::vector<watch*>(found->second)) mark_gone_locked(*w);
      return;
    }
    const bool is_dir = (e.mask & IN_ISDIR) != 0;
    std::wstring name = from_utf8(std::string_view(e.name, ::strnlen(e.name, e.len)));
    if (e.mask & IN_MOVED_FROM) {
      bool held = false;
      for (watch* w : found->second) {
        if (names_wanted(*w, is_dir) && add_locked(*w, {FILE_ACTION_RENAMED_OLD_NAME, name, true, e.cookie}))
          held = true;
      }
      if (held) awaited.push_back({e.wd, e.cookie});
      return;
    }
    if (e.mask & IN_MOVED_TO) {
      auto move = std::find_if(awaited.begin(), awaited.end(),
                               [&](const awaited_move& m) { return m.wd == e.wd && m.cookie == e.cookie; });
      if (move != awaited.end()) {
        for (watch* w : found->second) pair_locked(*w, e.cookie, name);
        awaited.erase(move);
        return;
      }
    }
    DWORD action = 0;
    bool wanted_by_names = false;
    if (e.mask & (IN_CREATE | IN_MOVED_TO)) {
      action = FILE_ACTION_ADDED;
      wanted_by_names = true;
    } else if (e.mask & IN_DELETE) {
      action = FILE_ACTION_REMOVED;
      wanted_by_names = true;
    } else if (e.mask & (IN_MODIFY | IN_ATTRIB)) {
      action = FILE_ACTION_MODIFIED;
    }
    if (!action) return;
    for (watch* w : found->second) {
      bool wanted = wanted_by_names ? names_wanted(*w, is_dir)
                    : (e.mask & IN_MODIFY)
                        ? (w->filter & (FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE)) != 0
                        : (w->filter & (FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY |
                                        FILE_NOTIFY_CHANGE_CREATION)) != 0;
      if (wanted) add_locked(*w, {action, name});
    }
  }

  static std::vector<change>::iterator awaiting(watch& w, std::uint32_t cookie) {
    for (auto at = w.changes.rbegin(); at != w.changes.rend(); ++at)
      if (at->awaits_pair && at->cookie == cookie) return std::prev(at.base());
    return w.changes.end();
  }

  // The move-to of a held move-from: the new name follows the old one.
  void pair_locked(watch& w, std::uint32_t cookie, const std::wstring& new_name) {
    auto old_name = awaiting(w, cookie);
    if (old_name == w.changes.end()) return;  // dropped with an overflow meanwhile
    old_name->awaits_pair = false;
    change c{FILE_ACTION_RENAMED_NEW_NAME, new_name};
    w.change_bytes += record_size(c);
    if (w.change_bytes > w.capacity) {
      overflow_locked(w);
      return;
    }
    w.changes.insert(old_name + 1, std::move(c));
  }

  // A move-from whose move-to never came: a move out of the folder.
  void settle_removal_locked(const awaited_move& move) {
    auto found = by_wd_.find(move.wd);
    if (found == by_wd_.end()) return;
    for (watch* w : found->second) {
      auto old_name = awaiting(*w, move.cookie);
      if (old_name == w->changes.end()) continue;
      old_name->awaits_pair = false;
      old_name->action = FILE_ACTION_REMOVED;
    }
  }

  // Returns once a rename in the folder of `wd` that is under way has ended, without a
  // timed wait: Linux holds the folder's lock while it renames and queues both events of
  // the rename, and reading the folder's entries takes that lock. The read goes through
  // the watch's own descriptor of the folder (its offset is nobody else's). A watch
  // without one (it could not be opened) has its move-froms settled by the next read of
  // the queue alone.
  void wait_for_renames_locked(int wd) {
    auto found = by_wd_.find(wd);
    if (found == by_wd_.end()) return;
    for (watch* w : found->second) {
      if (w->listing < 0) continue;
      alignas(8) char entries[512];
      if (::lseek(w->listing, 0, SEEK_SET) == 0) {
        [[maybe_unused]] ssize_t n = ::getdents64(w->listing, entries, sizeof entries);
      }
      return;
    }
  }

  static bool names_wanted(const watch& w, bool is_dir) {
    return (w.filter & (is_dir ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME)) != 0;
  }

  bool add_locked(watch& w, change c) {
    if (w.overflowed || w.gone) return false;
    w.change_bytes += record_size(c);
    if (w.change_bytes > w.capacity) {
      overflow_locked(w);
      return false;
    }
    w.changes.push_back(std::move(c));
    return true;
  }

  static void overflow_locked(watch& w) {
    w.overflowed = true;
    w.changes.clear();
    w.change_bytes = 0;
  }

  // Ends a pending read with what was collected.
  void deliver_locked(watch& w) {
    if (!w.pending || (!w.overflowed && w.changes.empty())) return;
    if (w.overflowed || w.change_bytes > w.size) {
      overflow_locked(w);
      w.overflowed = false;
      finish_locked(w, ERROR_SUCCESS, STATUS_SUCCESS_VALUE, 0);
      return;
    }
    auto* out = static_cast<std::uint8_t*>(w.buffer);
    std::size_t at = 0;
    for (std::size_t i = 0; i < w.changes.size(); ++i) {
      const change& c = w.changes[i];
      const std::size_t size = record_size(c);
      FILE_NOTIFY_INFORMATION head{};
      head.NextEntryOffset = i + 1 < w.changes.size() ? static_cast<DWORD>(size) : 0;
      head.Action = c.action;
      head.FileNameLength = static_cast<DWORD>(c.name.size() * sizeof(WCHAR));
      std::memcpy(out + at, &head, offsetof(FILE_NOTIFY_INFORMATION, FileName));
      std::memcpy(out + at + offsetof(FILE_NOTIFY_INFORMATION, FileName), c.name.data(),
                  c.name.size() * sizeof(WCHAR));
      at += size;
    }
    const DWORD bytes = static_cast<DWORD>(w.change_bytes);
    w.changes.clear();
    w.change_bytes = 0;
    finish_locked(w, ERROR_SUCCESS, STATUS_SUCCESS_VALUE, bytes);
  }

  void finish_locked(watch& w, DWORD code, ULONG_PTR status, DWORD bytes) {
    OVERLAPPED* overlapped = w.pending;
    w.pending = nullptr;
    w.buffer = nullptr;
    w.finished = overlapped;
    w.finished_code = code;
    w.finished_bytes = bytes;
    overlapped->InternalHigh = bytes;
    overlapped->Internal = status;
    signal_event(overlapped);
    finished_.notify_all();
  }

  void mark_gone_locked(watch& w) {
    if (w.gone) return;
    w.gone = true;
    w.changes.clear();
    w.change_bytes = 0;
    if (w.pending) finish_locked(w, ERROR_ACCESS_DENIED, status_delete_pending, 0);
    unwatch_locked(w);
  }

  void unwatch_locked(watch& w) {
    if (w.listing >= 0) ::close(w.listing);
    w.listing = -1;
    if (w.wd < 0) return;
    auto found = by_wd_.find(w.wd);
    if (found != by_wd_.end()) {
      std::erase(found->second, &w);
      if (found->second.empty()) {
        inotify_rm_watch(inotify_, w.wd);
        by_wd_.erase(found);
      }
    }
    w.wd = -1;
  }

  void forget_locked(kernel_object* object) {
    auto found = watches_.find(object);
    if (found == watches_.end()) return;
    watch& w = *found->second;
    if (w.pending) finish_locked(w, ERROR_OPERATION_ABORTED, status_cancelled, 0);
    unwatch_locked(w);
    watches_.erase(found);
    --watch_count();
  }

  std::mutex lock_;
  std::condition_variable finished_;
  int inotify_ = -1;
  int wake_ = -1;
  std::map<kernel_object*, std::shared_ptr<watch>> watches_;
  std::map<int, std::vector<watch*>> by_wd_;
};

constinit detail::made_anew_in_child<change_monitor> g_monitor;
[[maybe_unused]] const bool g_monitor_afresh_in_child = (detail::start_afresh_in_child([] {
                                                           g_monitor.forget();
                                                           change_monitor::watch_count().store(0);
                                                         }),
                                                         true);

change_monitor& change_monitor::instance() { return g_monitor.get(); }

}  // namespace

namespace detail {

bool directory_changes_result(kernel_object* object, OVERLAPPED* overlapped, DWORD* transferred, bool wait,
                              DWORD& code) {
  if (change_monitor::watch_count().load() == 0) return false;
  return change_monitor::instance().result(object, overlapped, transferred, wait, code);
}

bool directory_changes_cancel(kernel_object* object, OVERLAPPED* overlapped, DWORD& code) {
  if (change_monitor::watch_count().load() == 0) return false;
  return change_monitor::instance().cancel(object, overlapped, code);
}

void directory_changes_closed(kernel_object* object) {
  if (change_monitor::watch_count().load() == 0) return;
  change_monitor::instance().closed(object);
}

void set_change_reads_one_event_for_testing(bool one) { change_monitor::one_event_reads().store(one); }

}  // namespace detail
}  // namespace kvn::platform

BOOL ReadDirectoryChangesW(HANDLE directory, LPVOID buffer, DWORD buffer_length, BOOL watch_subtree,
                           DWORD notify_filter, LPDWORD bytes_returned, LPOVERLAPPED overlapped,
                           LPOVERLAPPED_COMPLETION_ROUTINE completion_routine) {
  using namespace kvn::platform;
  auto object = handle_table::instance().get_as<file_object>(directory);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (!object->is_directory() || buffer_length == 0 || notify_filter == 0 || !buffer)
    return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if (!(object->access() & FILE_LIST_DIRECTORY)) return fail_with(ERROR_ACCESS_DENIED, FALSE);
  if (reinterpret_cast<std::uintptr_t>(buffer) % sizeof(DWORD) != 0) return fail_with(ERROR_NOACCESS, FALSE);
  if (!overlapped || watch_subtree || completion_routine || !(object->flags() & FILE_FLAG_OVERLAPPED))
    return fail_with(ERROR_NOT_SUPPORTED, FALSE);
  if (bytes_returned) *bytes_returned = 0;
  auto event = reinterpret_cast<std::uintptr_t>(overlapped->hEvent) & ~std::uintptr_t{1};
  if (event) ResetEvent(reinterpret_cast<HANDLE>(event));
  DWORD code = change_monitor::instance().read(object, buffer, buffer_length, notify_filter, overlapped);
  if (code != ERROR_SUCCESS) return fail_with(code, FALSE);
  return TRUE;
}

void kvn::platform::file_object::end_directory_changes() {
  if (directory_) detail::directory_changes_closed(this);
}
