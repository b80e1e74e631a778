// `kvn::settings_accessor::RegistryAccessor`: the accessor of a settings store
// kept in one registry key (64-bit view). A section is a path of sub-keys below
// that key ("a/b" is the sub-key a\b), a key is a value name. Values are stored
// with their registry types: bool, int32 and uint32 as REG_DWORD, int64 and
// uint64 as REG_QWORD, wide strings as REG_SZ, string lists as REG_MULTI_SZ and
// bytes as REG_BINARY; empty values and narrow strings are refused with code 50.
//
// With a change callback set, the accessor reports its own writes and deletions
// on the writing thread and, while both the external watch and the write
// notifications are on, changes made by others to the key's tree on the watch
// thread of its change detection; its own changes are not reported twice.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/settings_accessor/accessor_base.h"
#include "framework/settings_accessor/registry_accessor_change_detection.h"
#include "framework/system/registry.h"
#include "framework/tasklib/atomic_shared_ptr.h"

namespace kvn::settings_accessor {

class RegistryAccessor : public AccessorBase {
 public:
  // The change detection of a watching accessor; the last reference stops and
  // joins the watch thread.
  class watching_data {
   public:
    watching_data(const registry::key_path& key, registry_accessor_value_change_detection::records_callback callback);
    ~watching_data();
    watching_data(const watching_data&) = delete;
    watching_data& operator=(const watching_data&) = delete;
    registry_accessor_value_change_detection& detection() noexcept { return *detection_; }

   private:
    std::unique_ptr<registry_accessor_value_change_detection> detection_;
  };

  // `key_path` below `root`, with "/" or "\" between its levels. `access_flags`:
  // 1 allows Read and Enumerate, 2 Write, DeleteSection and DeleteValue; an
  // operation without its flag throws kvn::exceptions::error 5. Nothing is
  // opened, created or watched here.
  RegistryAccessor(HKEY root, std::wstring key_path, std::int32_t access_flags);
  // Stops watching (joining the watch thread), then closes the handles.
  ~RegistryAccessor() override;

  // The value by its registry type; nothing for a missing key, sub-key or value.
  // A REG_EXPAND_SZ or other unlisted type throws kvn::exceptions::error 50.
  std::optional<StoredValue> Read(std::wstring_view section, std::wstring_view key) override;
  // Creates missing keys. A registry failure is logged (once until an operation
  // succeeds again) and thrown as kvn::exceptions::error with its code.
  void Write(std::wstring_view section, std::wstring_view key, const StoredValue& value) override;
  // Deletes the section's sub-key with everything below it, reporting each value
  // as removed. The empty section (the accessor's own key) is refused with 87.
  // A missing section is no error and reports nothing.
  void DeleteSection(std::wstring_view section) override;
  // A missing value is no error; its removal is still reported.
  void DeleteValue(std::wstring_view section, std::wstring_view key) override;
  // The value names of the section (not its sub-keys).
  std::vector<std::wstring> Enumerate(std::wstring_view section) override;
  // Either stop ends the watching for good.
  void StopExternalWatch() override;
  void StopWriteNotifications() override;

  // Whether the change detection runs.
  bool watching() const { return watching_.is_set(); }

  // Test seam: runs on the calling thread each time an operation has taken its
  // reference to a cached key handle and is about to use it, outside the
  // handle lock. Set it before any operation runs.
  void set_handle_taken_hook(std::function<void()> hook) { handle_taken_hook_ = std::move(hook); }

 private:
  bool EnsureReadKey();
  void EnsureWriteKey();
  void EnsureWatching();
  void DeliverChanges(const Change::Records& records);

  // A cached handle is shared: an operation keeps its own reference while it
  // uses the key, so reopening a deleted key only drops the cache's reference
  // and the old handle is closed once the last operation using it ends.
  using shared_key = std::shared_ptr<const registry::key_handle>;

  // The operation's reference to the cached handle, taken under the handle lock.
  shared_key held(const shared_key& handle);
  void check_read_access() const;
  void check_write_access() const;
  bool notify_wanted() const noexcept { return WriteNotificationsEnabled() && HasChangeCallback(); }
  [[noreturn]] void write_failed(const registry::exceptions::registry_error& error, std::wstring_view sub_key,
                                 std::wstring_view name);
  // Makes a change (`make`) that the watch, if one runs, takes as the accessor's own
  // (`registered`), then delivers `delivered` to the change callback.
  void make_change(const Change::Records& registered, const Change::Records& delivered,
                   const std::function<void()>& make);

  // Lets the destructor wait for a delivery of the watch thread that the
  // destructor can't join: one whose callback ended the watch, which hands the
  // watch's release to another thread. Shared with the detection's records
  // callback, so it outlives the accessor.
  struct delivery_gate {
    std::mutex lock;
    std::condition_variable idle;
    RegistryAccessor* accessor = nullptr;  // null once the accessor is being destroyed
    int running = 0;                       // deliveries in progress
  };

  std::shared_ptr<delivery_gate> gate_ = std::make_shared<delivery_gate>();
  std::mutex handle_lock_;
  // Orders the start of watching against its stop.
  std::mutex watch_lock_;
  std::atomic<bool> write_failure_logged_{false};
  HKEY root_;
  std::wstring key_path_;
  shared_key read_handle_;
  shared_key write_handle_;
  std::function<void()> handle_taken_hook_;
  tasklib::atomic_shared_ptr<watching_data> watching_;
};

}  // namespace kvn::settings_accessor
