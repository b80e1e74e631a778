// `kvn::settings_accessor::AccessorBase`: the one interface through which every
// settings store is reached. Values are addressed by a section and a key; every
// change of the store's content is reported through one change callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/settings_accessor/stored_value.h"
#include "framework/settings_accessor/value.h"
#include "platform/base/win_types.h"
#include "platform/sync/sync_srwlock.h"

namespace kvn::settings_accessor {

enum class ChangeType : std::int32_t {
  Added = 0,     // the key had no value before
  Modified = 1,  // the key had a value and now has another
  Removed = 2,   // the key no longer has a value
};

struct Change {
  // One change; for Removed the value is empty with attribute 0.
  struct Record {
    ChangeType type = ChangeType::Added;
    std::wstring section;
    std::wstring key;
    StoredValue value;
  };
  using Records = std::vector<Record>;
};

using ChangeCallback =
    std::function<void(ChangeType, std::wstring_view section, std::wstring_view key, const kvn::settings_lite::Value&)>;

class AccessorBase {
 public:
  // Bit 1 grants reading, bit 2 writing.
  static constexpr std::int32_t kRead = 1;
  static constexpr std::int32_t kWrite = 2;

  explicit AccessorBase(std::int32_t access_flags) noexcept : access_flags_(access_flags) {}
  virtual ~AccessorBase();
  AccessorBase(const AccessorBase&) = delete;
  AccessorBase& operator=(const AccessorBase&) = delete;

  // The stored value, or nothing when the store holds none under section and key.
  virtual std::optional<StoredValue> Read(std::wstring_view section, std::wstring_view key) = 0;
  virtual void Write(std::wstring_view section, std::wstring_view key, const StoredValue& value) = 0;
  virtual void DeleteSection(std::wstring_view section) = 0;
  virtual void DeleteValue(std::wstring_view section, std::wstring_view key) = 0;
  // The key names of the section; empty for a missing section.
  virtual std::vector<std::wstring> Enumerate(std::wstring_view section) = 0;
  // Lets an accessor that watches a medium outside the process stop watching.
  virtual void StopExternalWatch();
  // Stops the reports of the accessor's own writes and deletes.
  virtual void StopWriteNotifications();
  // Replaces the change callback; safe while another thread delivers a change.
  // A delivery takes its own reference to the callback before calling it, so a
  // delivery already under way when the callback is replaced finishes with the
  // old callback, which stays alive until that delivery returns. Every delivery
  // that starts after this call returns uses the new callback. The call does not
  // wait for deliveries under way (it may be made from inside one).
  virtual void SetChangeCallback(const ChangeCallback& callback);

  std::int32_t AccessFlags() const noexcept { return access_flags_; }
  bool ExternalWatchEnabled() const noexcept { return external_watch_.load(); }
  bool WriteNotificationsEnabled() const noexcept { return write_notifications_.load(); }

 protected:
  bool HasChangeCallback() const noexcept;
  // Calls the callback with the record's type, section, key and value (not its
  // attribute). A kvn::exceptions::error from the callback is dropped, so that the
  // remaining records are still delivered; other exceptions pass.
  void NotifyChange(const Change::Record& record);

 private:
  std::int32_t access_flags_;
  // Replaced as a whole under callback_lock_; a delivery copies the pointer
  // under the lock and calls outside it.
  mutable SRWLOCK callback_lock_ = SRWLOCK_INIT;
  std::shared_ptr<const ChangeCallback> callback_;
  std::atomic<bool> external_watch_{true};
  std::atomic<bool> write_notifications_{true};
};

}  // namespace kvn::settings_accessor
