/*
 * Keeps the set of live wait handles under a lock and requests a dump when a handle is added
 * twice, removed while unknown or left over at destruction. `add` follows a registration, and
 * `remove` claims the handle before it is unregistered.
 */
#include "framework/tasklib/detail/valid_reg_callback_handles.h"

#include <atomic>

#include "framework/core/dump_request.h"
#include "framework/core/singleton.h"

namespace kvn::tasklib::detail {
namespace {
// These flags live outside the registry object; `exchange` lets just the first thread that meets
// the anomaly report it.
std::atomic<bool> already_used_reported{false};
std::atomic<bool> invalid_reported{false};
}  // namespace

namespace {
kvn::lifetime::basic_singleton<ValidRegCallbackHandles, kvn::lifetime::const_longevity_traits<10>>& registry() {
  static kvn::lifetime::basic_singleton<ValidRegCallbackHandles, kvn::lifetime::const_longevity_traits<10>> slot;
  return slot;
}
}  // namespace

ValidRegCallbackHandles& ValidRegCallbackHandles::instance() { return registry().get(); }

ValidRegCallbackHandles* ValidRegCallbackHandles::find() noexcept {
  try {
    // `get` throws once the singleton is gone, and that becomes null here.
    return &registry().get();
  } catch (const std::exception&) {
    return nullptr;
  }
}

ValidRegCallbackHandles::~ValidRegCallbackHandles() {
  if (!handles_.empty())
    kvn::exceptions::request_dump(kvn::exceptions::dump_reason_standard,
                                  "A few RegisterWaitForSingleObject handles unregistered");
}

void ValidRegCallbackHandles::add(HANDLE handle) {
  bool inserted;
  {
    kvn::threading::critical_section_lock guard(lock_);
    inserted = handles_.insert(handle).second;
  }
  // Runs after the lock is released, so a dump request doesn't block other users of the registry.
  // A duplicate leaves the set as it was.
  if (!inserted && !already_used_reported.exchange(true))
    kvn::exceptions::request_dump(kvn::exceptions::dump_reason_standard,
                                  "RegisterWaitForSingleObject handle is already used");
}

bool ValidRegCallbackHandles::remove(HANDLE handle) {
  {
    kvn::threading::critical_section_lock guard(lock_);
    // Lookup and removal are one step under the lock: of two threads removing the same handle, one
    // gets true and may unregister it.
    if (handles_.erase(handle) != 0) return true;
  }
  if (!invalid_reported.exchange(true))
    kvn::exceptions::request_dump(kvn::exceptions::dump_reason_standard, "Invalid RegisterWaitForSingleObject handle");
  return false;
}

// The answer can be out of date as soon as the lock is released; use the result of `remove` to
// decide who unregisters.
bool ValidRegCallbackHandles::contains(HANDLE handle) {
  kvn::threading::critical_section_lock guard(lock_);
  return handles_.count(handle) != 0;
}

}  // namespace kvn::tasklib::detail
