// Change notification of registry keys (the engine of RegNotifyChangeKeyValue).
// The store keeps change counts per key (own sub-key names, own values, and both
// over the whole subtree); arming a watch records the counts of its key, and one
// thread per process compares them with its copy of the store whenever a writer
// touches registry/store.changed (inotify), before and after each commit, or a
// watch is armed; it reads just the keys that changed. So a change made
// by any process after arming is never lost, even one made before the waiter
// starts waiting. A watch fires once: on a change its filter selects, when its key
// is deleted, or when the handle it was armed through is closed.
// Differences from Windows: REG_NOTIFY_CHANGE_ATTRIBUTES and _SECURITY never fire
// (keys have no attributes or security here).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/win_types.h"

namespace kvn::platform {

class registry_store;

class registry_notifier {
 public:
  // The notifier of the machine's store.
  static registry_notifier& instance();

  explicit registry_notifier(registry_store& store);
  ~registry_notifier();
  registry_notifier(const registry_notifier&) = delete;
  registry_notifier& operator=(const registry_notifier&) = delete;

  // Arms a one-shot watch of the key `key_id` for the REG_NOTIFY_CHANGE_* bits of
  // `filter`; `signal` runs once on the notifier's thread. `owner` names the handle
  // the watch belongs to. Returns ERROR_KEY_DELETED when the key is gone, or the
  // store's error.
  LONG arm(const void* owner, std::uint64_t key_id, bool subtree, DWORD filter, std::function<void()> signal);
  // Fires every watch armed through `owner` (its handle is being closed).
  void release(const void* owner);
  // Compares every armed watch with the store now.
  void check();
  // Number of watches still armed.
  std::size_t armed() const;

 private:
  struct watch {
    std::uint64_t serial;
    const void* owner;
    std::uint64_t key_id;
    bool subtree;
    DWORD filter;
    std::uint64_t names_at_arm;
    std::uint64_t values_at_arm;
    std::function<void()> signal;
  };

  void start_thread_locked();
  void poke();
  void run();

  registry_store& store_;
  mutable std::mutex mutex_;
  std::vector<watch> watches_;
  std::uint64_t next_serial_ = 1;
  std::thread thread_;
  int inotify_fd_ = -1;
  int wake_fd_ = -1;
  bool stopping_ = false;
};

// Arms a one-shot watch of an open key, as RegNotifyChangeKeyValue does, that
// runs `signal` instead of setting an event. Needs KEY_NOTIFY on the handle (5);
// ERROR_INVALID_PARAMETER for a filter without REG_NOTIFY_CHANGE_* bits.
LONG registry_watch_key(HKEY key, bool subtree, DWORD filter, std::function<void()> signal);

}  // namespace kvn::platform
