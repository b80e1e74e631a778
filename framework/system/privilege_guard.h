// A scope that switches privileges of the calling thread's token and puts each
// back to the state it had before the scope first changed it.
#pragma once

#include <map>
#include <string>

#include "framework/core/handle_wrappers.h"

namespace kvn::systools {

class privilege_guard {
 public:
  // Opens the thread's token; a thread without one impersonates itself for the
  // guard's life. Throws kvn::exceptions::error with the system code.
  privilege_guard();
  privilege_guard(const privilege_guard&) = delete;
  privilege_guard& operator=(const privilege_guard&) = delete;
  // Restores and closes; never throws.
  ~privilege_guard();

  // Enables or disables the privilege; the state before the first change of each
  // name is remembered. Throws kvn::exceptions::error "Unable to lookup privilege
  // '<name>'!" or "Unable to adjust token privilege '<name>'!" with the system code.
  void set_privilege(const std::wstring& name, bool enable);
  // Gives every remembered privilege its remembered state (failures are skipped),
  // forgets them and closes the guard. Never throws.
  void restore() noexcept;
  // Closes the token and ends a self-impersonation the guard started.
  void close() noexcept;

 private:
  wrappers::win_handle token_;
  bool impersonating_ = false;
  std::map<std::wstring, bool> previous_states_;
};

}  // namespace kvn::systools
