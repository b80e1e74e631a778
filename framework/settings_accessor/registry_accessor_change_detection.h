// Change detection of the registry accessor: the registry value change detection
// over the accessor's key, turning each value change into a change record with a
// settings value and handing the records of one watcher notification to the
// accessor as one batch. The accessor registers its own writes and deletions, so
// that the watcher does not report them a second time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "framework/settings_accessor/accessor_base.h"
#include "framework/system/registry_change_watcher.h"
#include "framework/system/registry_value_change_detection.h"

namespace kvn::settings_accessor {

// The settings value of raw registry data (attribute 0): REG_SZ a wide string
// without its trailing NULs, REG_BINARY bytes, REG_DWORD uint32, REG_MULTI_SZ a
// list of wide strings, REG_QWORD uint64; any other type the empty value. A
// REG_DWORD or REG_QWORD shorter than 4 or 8 bytes is zero-extended. String data
// is in the in-process WCHAR form of the W functions.
kvn::settings_lite::Value parse_raw(const registry::raw_value_view& raw);

// XXH64 (seed 0) of the bytes the registry stores for the value as the registry
// accessor writes it (text as UTF-16LE, a list as its REG_MULTI_SZ block): equal
// to registry::hash_value_data of the value read back. The empty value throws
// kvn::exceptions::error 50.
std::uint64_t registry_value_hash(const kvn::settings_lite::Value& value);

// The settings change type of a registry change type; another number throws
// kvn::exceptions::error 50.
ChangeType to_settings_change(registry::change_type type);

class registry_accessor_value_change_detection : public registry::registry_value_change_detection {
 public:
  using records_callback = std::function<void(const Change::Records&)>;

  // Creates the watcher over `key` (settle time 250 ms, longest wait 2500 ms)
  // and starts its thread. Errors of either step pass to the caller.
  registry_accessor_value_change_detection(const registry::key_path& key, records_callback callback);
  // Stops and joins the watcher thread.
  ~registry_accessor_value_change_detection() override;

  void on_watch_started(const registry::watch_key& key, bool reload) override;
  void on_value_changed(const std::wstring& path, const registry::watch_key& key) override;
  void on_key_added(const std::wstring& path, const registry::watch_key& key) override;
  void on_key_deleted(const std::wstring& path) override;

  // Makes the accessor's own changes (`make`) and enters them into the snapshot: a
  // removal drops the section's whole cache entry, an addition or modification sets
  // the value's hash (creating the entry). Both happen under the snapshot's lock, so
  // no look of the watcher comes between the change and its entry (it would report
  // the change as an outside one). When `make` throws, nothing is entered.
  void register_own_changes(const Change::Records& records, const std::function<void()>& make);

  // No batch is delivered after this call; called on the watch thread, it
  // takes effect before the thread's next delivery.
  void disable_delivery() noexcept { delivery_enabled_.store(false); }
  // Whether the calling thread is the watch thread.
  bool on_watch_thread() const noexcept { return watch_thread_id_.load() == std::this_thread::get_id(); }

 private:
  void on_value_change(registry::change_type type, std::wstring_view path, std::wstring_view name,
                       registry::raw_value_view raw);
  template <typename Handling>
  void deliver_batch(Handling&& handling);

  std::mutex lock_;
  Change::Records pending_;
  records_callback records_callback_;
  std::atomic<bool> delivery_enabled_{true};
  std::atomic<std::thread::id> watch_thread_id_{};
  std::unique_ptr<registry::registry_change_watcher> watcher_;
};

}  // namespace kvn::settings_accessor
