// The privileges a token holds and whether each is enabled. The process token of
// the machine's administrator (root) holds every privilege, other users the few
// a standard Windows user has; the change-notify, impersonate and create-global
// privileges start enabled where held.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>

#include "platform/base/win_types.h"

namespace kvn::platform::detail {

// The highest privilege number (documented LUID low parts 2 to 36).
constexpr DWORD last_privilege = 36;

class privilege_table {
 public:
  // The default table of a token of `uid`.
  explicit privilege_table(uid_t uid);
  privilege_table(const privilege_table& other);
  privilege_table& operator=(const privilege_table&) = delete;

  // Whether the token holds privilege `number`; nullopt when it doesn't, else
  // whether it is enabled.
  std::optional<bool> state(DWORD number) const;
  // Sets the state of a held privilege; false when the token doesn't hold it.
  bool set(DWORD number, bool enabled);

 private:
  mutable std::mutex lock_;
  bool held_[last_privilege + 1] = {};
  bool enabled_[last_privilege + 1] = {};
};

}  // namespace kvn::platform::detail
