/*
 * Keeps a token's held and enabled privileges as flags indexed by privilege number; the
 * constructor decides what is held, and set() switches only the enabled flags, under the lock.
 */
#include "platform/security/detail/privilege_table.h"

namespace kvn::platform::detail {
namespace {

// SeShutdown, SeChangeNotify, SeUndock, SeIncreaseWorkingSet, SeTimeZone.
constexpr DWORD standard_user_privileges[] = {19, 23, 25, 33, 34};
// SeChangeNotify, SeImpersonate, SeCreateGlobal.
constexpr DWORD enabled_by_default[] = {23, 29, 30};

}  // namespace

privilege_table::privilege_table(uid_t uid) {
  if (uid == 0) {
    for (DWORD n = 2; n <= last_privilege; ++n) held_[n] = true;
  } else {
    for (DWORD n : standard_user_privileges) held_[n] = true;
  }
  // A default counts only where the privilege is held: for uid 1000, 23 starts enabled while 29
  // and 30 stay off.
  for (DWORD n : enabled_by_default) enabled_[n] = held_[n];
}

privilege_table::privilege_table(const privilege_table& other) {
  // Only the source is locked, since no other thread can reach the object being built.
  std::lock_guard guard(other.lock_);
  for (DWORD n = 0; n <= last_privilege; ++n) {
    held_[n] = other.held_[n];
    enabled_[n] = other.enabled_[n];
  }
}

std::optional<bool> privilege_table::state(DWORD number) const {
  std::lock_guard guard(lock_);
  if (number > last_privilege || !held_[number]) return std::nullopt;
  return enabled_[number];
}

bool privilege_table::set(DWORD number, bool enabled) {
  std::lock_guard guard(lock_);
  if (number > last_privilege || !held_[number]) return false;
  enabled_[number] = enabled;
  return true;
}

}  // namespace kvn::platform::detail
