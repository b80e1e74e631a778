// The machine's registry store: one file (registry/store) that holds the whole
// tree, shared by every process of the machine. Changes take an exclusive lock
// (registry/lock), apply to the latest content, and replace the file atomically
// (temporary file, rename), so a killed writer leaves the old or the new state and
// concurrent writers lose nothing. As on Windows, changes reach the disk lazily:
// no flush per write. Readers never lock: they keep the
// file they parsed open and parse again only when the name points to a new file.
// Volatile keys carry the boot they were made in and vanish after a restart.
// New content replaces the file only when it passes the checks that the reader
// applies (registry_tree::valid), so no change can leave a store that the next
// reader refuses.
// Differences from Windows: no hive files, no security descriptors.
#pragma once

#include <sys/types.h>

#include <functional>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/registry/detail/registry_tree.h"
#include "platform/base/win_types.h"

namespace kvn::platform {

class registry_store {
 public:
  // The store of the current machine (machine::current().folder("registry")); on
  // first use the machine's own keys and values are created where absent.
  static registry_store& machine_store();

  // A store in any folder; `boot_id` is the boot that volatile keys belong to
  // (by default the running kernel's).
  explicit registry_store(std::string folder, std::string boot_id = {});
  ~registry_store();
  registry_store(const registry_store&) = delete;
  registry_store& operator=(const registry_store&) = delete;

  using reader = std::function<LONG(const detail::registry_tree&)>;
  using updater = std::function<LONG(detail::registry_tree&)>;

  // Runs `fn` on the latest content. Returns fn's status, or the store's error
  // (ERROR_REGISTRY_CORRUPT, ERROR_CANTREAD) when the content can't be read.
  LONG read(const reader& fn);
  // Runs `fn` on the latest content under the machine-wide lock and saves the
  // result when fn returns ERROR_SUCCESS and changed something. A save failure
  // discards the change and returns ERROR_CANTWRITE (also for content that the
  // reader would refuse) or the disk's error.
  LONG update(const updater& fn);

  // How many times this object has replaced the store file: one per saved update.
  std::uint64_t write_count() const { return writes_.load(std::memory_order_relaxed); }

  const std::string& folder() const { return folder_; }
  const std::string& boot_id() const { return boot_id_; }

 private:
  LONG refresh_locked();
  LONG save_locked();

  std::string folder_;
  std::string boot_id_;
  std::mutex mutex_;
  int lock_fd_ = -1;
  int cached_fd_ = -1;  // the store file the tree was read from (or written to)
  std::unique_ptr<detail::registry_tree> tree_;
  std::atomic<std::uint64_t> writes_{0};
};

// The boot id of the running kernel.
std::string current_boot_id();

}  // namespace kvn::platform
