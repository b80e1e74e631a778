/*
 * Changes privileges on the calling thread's token and undoes the changes at the end of a scope.
 * The constructor gets a token handle, if need be by letting the thread impersonate its own
 * process; set_privilege notes the earlier state per name, and restore plays those states back
 * through set_privilege before closing. The guard has to be used and destroyed on the thread that
 * built it, since the token and the impersonation belong to that thread.
 */
#include "framework/system/privilege_guard.h"

#include <exception>

#include "framework/core/exceptions.h"
#include "platform/base/errors.h"
#include "platform/security/privileges.h"
#include "platform/security/token.h"
#include "platform/threads/thread.h"

namespace kvn::systools {

privilege_guard::privilege_guard() {
  constexpr DWORD access = TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY;
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), access, TRUE, &token)) {
    if (GetLastError() != ERROR_NO_TOKEN)
      throw exceptions::error(static_cast<int>(GetLastError()), "Unable to obtain the thread access token!");
    if (!ImpersonateSelf(SecurityImpersonation))
      throw exceptions::error(static_cast<int>(GetLastError()),
                              "Unable to assign the process impersonation token to the thread!");
    impersonating_ = true;
    if (!OpenThreadToken(GetCurrentThread(), access, TRUE, &token)) {
      // The code is saved first because RevertToSelf in close() may overwrite it. A throwing
      // constructor gets no destructor call, so the impersonation has to be ended here.
      const int error = static_cast<int>(GetLastError());
      close();
      throw exceptions::error(error, "Unable to obtain the thread access token!");
    }
  }
  token_.reset(token);
}

privilege_guard::~privilege_guard() { restore(); }

void privilege_guard::set_privilege(const std::wstring& name, bool enable) {
  LUID luid{};
  if (!LookupPrivilegeValueW(nullptr, name.c_str(), &luid))
    throw exceptions::error(static_cast<int>(GetLastError()), L"Unable to lookup privilege '{}'!", name);
  TOKEN_PRIVILEGES wanted{1, {{luid, enable ? SE_PRIVILEGE_ENABLED : 0u}}};
  TOKEN_PRIVILEGES previous{};
  DWORD length = 0;
  if (!AdjustTokenPrivileges(token_.get(), FALSE, &wanted, sizeof(previous), &previous, &length))
    throw exceptions::error(static_cast<int>(GetLastError()), L"Unable to adjust token privilege '{}'!", name);
  // The first record wins: after an enable and then a disable, restore still returns to the state
  // before the enable. This return also keeps restore from changing the map it is iterating over.
  if (previous_states_.count(name) != 0) return;
  if (previous.PrivilegeCount != 0) {
    previous_states_[name] = previous.Privileges[0].Attributes == SE_PRIVILEGE_ENABLED;
  } else {
    // Nothing changed: the privilege already had the state asked for (or the
    // token doesn't hold it, which counts as not enabled).
    previous_states_[name] = enable && GetLastError() != ERROR_NOT_ALL_ASSIGNED;
  }
}

void privilege_guard::restore() noexcept {
  if (token_) {
    for (const auto& [name, enabled] : previous_states_) {
      try {
        set_privilege(name, enabled);
      } catch (const std::exception&) {
      }
    }
  }
  previous_states_.clear();
  close();
}

void privilege_guard::close() noexcept {
  token_.close();
  if (impersonating_) {
    RevertToSelf();
    impersonating_ = false;
  }
}

}  // namespace kvn::systools
