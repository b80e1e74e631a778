#include "framework/settings_accessor/accessor_base.h"

#include "framework/core/exceptions.h"

namespace kvn::settings_accessor {

AccessorBase::~AccessorBase() = default;

void AccessorBase::StopExternalWatch() { external_watch_.exchange(false); }

void AccessorBase::StopWriteNotifications() { write_notifications_.exchange(false); }

void AccessorBase::SetChangeCallback(const ChangeCallback& callback) {
  ChangeCallback copy(callback);
  callback_.swap(copy);
}

void AccessorBase::NotifyChange(const Change::Record& record) {
  try {
    callback_(record.type, record.section, record.key, record.value.value);
  } catch (const kvn::exceptions::error&) {
  }
}

}  // namespace kvn::settings_accessor
