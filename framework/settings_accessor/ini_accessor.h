// `kvn::settings_accessor::IniAccessor`: the accessor over one INI or definition
// file. The whole file is kept as an INI model in memory; reads are answered from
// the model and every change is written back to the file at once. Other processes
// of the product read and write the same files, so every file access holds a
// byte-range lock over offset 0, length 0xFFFFFFFF (shared to read, exclusive
// from the refresh of a change to the end of its save), and before any change
// the model is brought up to date with the file: the file is read under the
// exclusive lock and parsed again when its XXH64 content hash differs from the
// one last parsed.
//
// Change records: outside changes found by a reload (Added, Modified, Removed
// with the file's texts) and the accessor's own writes and deletes; section names
// in records are always "/"-separated paths ("a/b/c"). Outside changes are seen
// through the directory watcher of the file's folder, plus one check of the file
// two seconds after the watch was registered.
//
// Value texts: bool "1"/"0", integers in decimal, wide strings and joined string
// lists without CR/LF, bytes as "BLOB:" and base64. Empty values and narrow
// strings are refused with code 50. `Write` refuses with code 87 names that would
// not read back as written: a section with a component that has blanks at its
// ends or holds "[", "]", CR or LF; a key (CR and LF removed first) with blanks
// at its ends, "=" inside, or ";", "#", "[" first. The deletions refuse only
// section names holding CR or LF.
//
// Records are delivered in the order of the changes that made them (queued under
// the model lock), with no lock of the file or the model held, so a callback may
// call the accessor again.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/settings_accessor/accessor_base.h"
#include "framework/system/directory_watcher.h"
#include "framework/system/ini_file.h"
#include "framework/tasklib/atomic_shared_ptr.h"
#include "framework/tasklib/basic_task.h"
#include "framework/tasklib/keep_registered.h"
#include "platform/base/win_types.h"
#include "platform/sync/sync_srwlock.h"

namespace kvn::settings_accessor {

class IniAccessor : public AccessorBase {
 public:
  // Touches no file. `access_flags`: 1 allows Read and Enumerate, 2 allows Write,
  // DeleteSection and DeleteValue.
  IniAccessor(std::wstring_view path, int access_flags);
  // Cancels the scheduled check and waits for it, then ends the watch.
  ~IniAccessor() override;

  // The value under the section ("/" and "." both separate nested sections) and
  // the key: bytes for a "BLOB:" text, else the text as a wide string.
  std::optional<StoredValue> Read(std::wstring_view section, std::wstring_view key) override;
  // Throws kvn::exceptions::error: 5 without write access, 50 for an empty value or
  // a narrow string, 87 for a section name or key that would not read back, the code
  // of a failed open (3 when the folder does not exist), lock or save. A failed
  // save leaves the file as it was.
  void Write(std::wstring_view section, std::wstring_view key, const StoredValue& value) override;
  // Removes the section with its nested sections; 87 for a section name holding
  // CR or LF.
  void DeleteSection(std::wstring_view section) override;
  void DeleteValue(std::wstring_view section, std::wstring_view key) override;
  // The value names of the section in the model's order.
  std::vector<std::wstring> Enumerate(std::wstring_view section) override;
  // Once both the external watch and the write notifications are stopped, the
  // watch of the file ends for good.
  void StopExternalWatch() override;
  void StopWriteNotifications() override;

  // Registers the watch of the file and schedules the check two seconds later,
  // once per accessor (never again after the watch ended for good).
  void startFileWatcherIfNeeded();
  // Reads the file (even when its time has not moved) and delivers the records of
  // what changed; returns their number (removals of a file that is gone are
  // delivered but not counted).
  std::size_t checkForChanges();

  const std::wstring& path() const noexcept { return path_; }
  // XXH64 (seed 0) of the file's bytes as last parsed; 0 before the first load
  // and while the file is absent.
  std::uint64_t content_hash() const noexcept { return content_hash_.load(); }
  // Whether the watch registration is held.
  bool watching() const { return registration_.is_set(); }

  // How long a file operation waits for the byte-range lock while another
  // process holds it (30 s unless changed); returns the previous value.
  static std::uint32_t set_lock_timeout_ms(std::uint32_t timeout);

 private:
  enum class op_kind { read, forced_read, write };
  using Records = Change::Records;
  class model_guard;

  bool records_wanted() const noexcept { return HasChangeCallback(); }
  void check_write_access() const;
  // Queues records behind those of earlier changes; called with the model lock
  // held exclusively, so the queue's order is the order of the changes.
  void queue_records(Records& records);
  // Delivers the queued records in their order, one thread at a time, with no
  // lock of the file or the model held. A thread that finds another one
  // delivering leaves its records to it; a callback that calls the accessor
  // again delivers the records of that call before it returns.
  void deliver_queued();

  // Runs one file operation: opens and locks the file, brings the model up to
  // date and, for a write, applies `change` to the model, saving when it returns
  // true; the change adds its own records to its second argument. The records
  // of outside changes found, then those of the change once it is saved, are
  // queued before the model lock is released; returns the number of the former.
  // A missing file or folder counts as an absent file (the model is emptied, its
  // values reported removed); `absent_is_error` then passes the error on.
  template <typename ChangeFn>
  std::size_t file_operation(op_kind kind, bool absent_is_error, ChangeFn&& change);
  // Under the file lock: reloads when the file's time moved (either way), for a
  // forced read or a write, or when the last reload was on an equal time.
  // `content` receives the file's bytes when they were read (always for a write).
  void refresh(HANDLE file, op_kind kind, model_guard& model, Records& records,
               std::optional<std::vector<std::uint8_t>>& content);
  // Writes the model over the file; on failure the file keeps `previous` and the
  // model is parsed back from it.
  void save(HANDLE file, const std::vector<std::uint8_t>& previous);
  void on_absent();
  // Records of the differences between two models, sections as "/" paths.
  static void diff_records(const ini::section& before, const ini::section& after, Records& records);
  void on_watcher_event(files::WatcherChangeType type);
  void check_task_body();
  void release_registration();

  SRWLOCK model_lock_ = SRWLOCK_INIT;
  std::atomic<bool> read_failure_logged_{false};
  std::atomic<bool> write_failure_logged_{false};
  std::wstring path_;
  ini::ini_file model_;
  std::atomic<int> watcher_state_{1};  // 1 not started, 2 started, 0 stopped for good
  tasklib::atomic_shared_ptr<tasklib::basic_task> check_task_;
  tasklib::atomic_shared_ptr<tasklib::keep_registered> registration_;
  // The task that lets the registration go when the watch's own callback ended
  // the watch; the destructor waits for it (and so for that callback).
  tasklib::atomic_shared_ptr<tasklib::task_ifc> release_task_;
  // FILETIME values as 64-bit numbers.
  std::atomic<std::uint64_t> known_write_time_{0};
  std::atomic<std::uint64_t> parsed_write_time_{0};
  std::atomic<std::uint64_t> content_hash_{0};
  std::atomic<bool> first_use_{true};
  bool servers_file_ = false;
  // Records waiting for delivery, and the thread that delivers them now.
  std::mutex queue_mutex_;
  std::deque<Change::Record> queue_;
  std::thread::id deliverer_;
};

}  // namespace kvn::settings_accessor
