// Watching a registry key and its whole sub-key tree. Each key of the tree has a
// node with two open handles, each armed with a one-shot change notification
// (sub-key names on one, values on the other) whose event is waited on by the
// system thread pool. A watch thread of its own per watcher collects the
// signalled waits, lets a burst settle, then re-arms the notifications, follows
// added and removed sub-keys and tells the observer. Every observer call is made
// on the watch thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/log/ilogger.h"
#include "framework/system/registry.h"
#include "platform/threads/threadpool.h"

namespace kvn::registry {

// Receives the changes of a watched tree. `path` is relative to the watched key
// (empty for the watched key itself, parts joined with backslashes); the keys
// passed are open with KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY and
// stay owned by the watcher.
class registry_change_observer_intf {
 public:
  virtual ~registry_change_observer_intf() = default;
  // Before the node tree is built (reload false) or rebuilt after a failure
  // (reload true), with a key of the watched key.
  virtual void on_watch_started(const watch_key& key, bool reload) = 0;
  // A value of the key at `path` changed.
  virtual void on_value_changed(const std::wstring& path, const watch_key& key) = 0;
  // A new sub-key was found (nodes for it and everything below it exist now).
  virtual void on_key_added(const std::wstring& path, const watch_key& key) = 0;
  // The key no longer exists; its nodes were removed.
  virtual void on_key_deleted(const std::wstring& path) = 0;
};

class registry_change_watcher {
 public:
  // Takes the watched path over (its sub-key is emptied). Throws
  // kvn::exceptions::error "Call to CreateEvent failed" with the last error when
  // the stop event can't be created. Nothing is watched until start.
  registry_change_watcher(key_path&& watched, registry_change_observer_intf* observer,
                          std::shared_ptr<log::ILogger> logger, std::uint64_t settle_delay_ms,
                          std::uint64_t max_wait_ms);
  ~registry_change_watcher();
  registry_change_watcher(const registry_change_watcher&) = delete;
  registry_change_watcher& operator=(const registry_change_watcher&) = delete;

  // Starts the watch thread, named "registry change watcher: <sub-key>"; returns
  // at once when it already runs. Throws std::system_error
  // (resource_unavailable_try_again) when the thread can't be created.
  void start();
  // Ends the watch thread and waits for it (an observer call in progress is let
  // finish). A stopped watcher is not started again.
  void stop();

  class key_node;

 private:
  using clock = std::chrono::steady_clock;
  using node_list = std::vector<std::unique_ptr<key_node>>;

  static void on_wait_signalled(PTP_CALLBACK_INSTANCE instance, PVOID context, PTP_WAIT wait,
                                         TP_WAIT_RESULT result);

  void watch_thread();
  bool wait_for_signals();
  void add_key_node(const std::wstring& relative_path, bool first_build);
  void add_key_node_recursive(HKEY watched_key, const std::wstring& relative_path);
  bool process_change_event(key_node& node, PTP_WAIT wait);
  void on_subkeys_changed(key_node& node);
  void on_values_changed(key_node& node);
  void remove_key_node(key_node& node);
  bool restore_deleted_node(key_node& node);
  key_path full_path(const std::wstring& relative_path) const;
  key_node* find_node(const std::wstring& relative_path);
  std::wstring watched_text() const;

  std::uint64_t settle_delay_ms_;
  std::uint64_t max_wait_ms_;
  key_path watched_;
  std::thread thread_;
  std::mutex start_stop_mutex_;

  // The signal queue, filled by the thread pool.
  clock::time_point latest_signal_{};
  std::vector<PTP_WAIT> signalled_;
  std::mutex signal_mutex_;
  HANDLE stop_event_ = nullptr;

  // The watch thread's nodes while it runs; touched only on that thread.
  node_list* nodes_ = nullptr;
  registry_change_observer_intf* observer_;
  std::shared_ptr<log::ILogger> logger_;
};

}  // namespace kvn::registry
