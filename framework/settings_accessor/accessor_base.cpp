/*
 * Keeps the state that accessors share: one change callback behind a reader-writer lock, and two
 * switches that start on and are only turned off here. A delivery copies the callback pointer
 * under the lock and calls it outside, so a callback may replace itself without blocking.
 */
#include "framework/settings_accessor/accessor_base.h"

#include "framework/core/exceptions.h"
#include "framework/core/srw_guards.h"

namespace kvn::settings_accessor {

AccessorBase::~AccessorBase() = default;

void AccessorBase::StopExternalWatch() { external_watch_.exchange(false); }

void AccessorBase::StopWriteNotifications() { write_notifications_.exchange(false); }

bool AccessorBase::HasChangeCallback() const noexcept {
  const threading::srw_shared_lock lock(callback_lock_);
  return callback_ != nullptr;
}

void AccessorBase::SetChangeCallback(const ChangeCallback& callback) {
  std::shared_ptr<const ChangeCallback> replacement;
  // An empty function is stored as a null pointer, so HasChangeCallback and NotifyChange need only
  // test the pointer.
  if (callback) replacement = std::make_shared<const ChangeCallback>(callback);
  {
    const threading::srw_exclusive_lock lock(callback_lock_);
    callback_.swap(replacement);
  }
  // The old callback ends here, outside the lock, unless a delivery still holds it.
}

void AccessorBase::NotifyChange(const Change::Record& record) {
  std::shared_ptr<const ChangeCallback> callback;
  {
    const threading::srw_shared_lock lock(callback_lock_);
    callback = callback_;
  }
  if (callback == nullptr) return;
  try {
    (*callback)(record.type, record.section, record.key, record.value.value);
  } catch (const kvn::exceptions::error&) {
  }
}

}  // namespace kvn::settings_accessor
