/*
 * Answers who a process or the calling thread runs as, using Windows access tokens. One path goes
 * from a process id through a process handle and a token to the SID of the token's user, which is
 * looked up as a domain and name. The other takes the calling thread's effective token and
 * compares it with well-known SIDs built on the spot. Handles and SIDs pass into owning wrappers
 * as soon as they are obtained, so a later throw releases them.
 */
#include "framework/system/tokens.h"

#include <exception>
#include <memory>
#include <vector>

#include "framework/core/exceptions.h"
#include "platform/base/errors.h"
#include "platform/processes/waitable_process.h"
#include "platform/security/accounts.h"
#include "platform/threads/thread.h"

namespace kvn::systools {
namespace {

int last_error() { return static_cast<int>(GetLastError()); }

// A SID of AllocateAndInitializeSid, freed with FreeSid.
struct sid_deleter {
  void operator()(void* sid) const noexcept { FreeSid(sid); }
};
using owned_sid = std::unique_ptr<void, sid_deleter>;

// Takes one to eight sub-authorities, the capacity of p; unused places stay zero and are left out
// by the count. {32, 544} gives S-1-5-32-544.
owned_sid make_nt_sid(std::initializer_list<DWORD> parts) {
  DWORD p[8] = {};
  std::copy(parts.begin(), parts.end(), p);
  PSID sid = nullptr;
  if (!AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, static_cast<BYTE>(parts.size()), p[0], p[1], p[2], p[3], p[4],
                                p[5], p[6], p[7], &sid))
    throw exceptions::error(last_error(), "AllocateAndInitializeSid");
  return owned_sid(sid);
}

// The thread's token, or the process token when the thread has none.
wrappers::win_handle current_token() {
  HANDLE token = nullptr;
  // TRUE makes the access check use the process's identity, so a thread impersonating a weaker
  // account can still open its token. TOKEN_DUPLICATE is there for is_admin_member, which
  // duplicates the token.
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY | TOKEN_DUPLICATE, TRUE, &token))
    return wrappers::win_handle(token);
  // Only a missing thread token leads to the process token. Falling back on other errors would
  // answer for the wrong identity while the thread impersonates.
  if (GetLastError() != ERROR_NO_TOKEN) throw exceptions::error(last_error(), "Unable to open current thread token!");
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &token))
    throw exceptions::error(last_error(), "Unable to open default process token!");
  return wrappers::win_handle(token);
}

}  // namespace

wrappers::win_handle open_process(std::uint32_t process_id) {
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, process_id);
  if (process == nullptr) throw exceptions::error(last_error(), "Unable to get handle for pid: {}!", process_id);
  return wrappers::win_handle(process);
}

wrappers::win_handle open_process_token(std::uint32_t process_id) {
  const wrappers::win_handle process = open_process(process_id);
  HANDLE token = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, &token))
    throw exceptions::error(last_error(), "failed to open process token");
  return wrappers::win_handle(token);
}

token_account get_token_account(HANDLE token) {
  DWORD needed = 0;
  if (!GetTokenInformation(token, TokenUser, nullptr, 0, &needed) && GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    throw exceptions::error(last_error(), "Unable to get the needed size for TOKEN_USER by GetTokenInformation()");
  // 64-bit elements keep TOKEN_USER and its pointer aligned, and the size is rounded up: 44 bytes
  // needed gives 6 elements, 48 bytes.
  std::vector<std::uint64_t> buffer((needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  if (!GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed))
    throw exceptions::error(last_error(), "Unable to get the TOKEN_USER");
  // The SID lies inside buffer, which must therefore outlive both lookups.
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  DWORD name_length = 0;
  DWORD domain_length = 0;
  SID_NAME_USE use{};
  if (!LookupAccountSidW(nullptr, sid, nullptr, &name_length, nullptr, &domain_length, &use) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    throw exceptions::error(last_error(), "Unable to get the user name and domain lengths by LookupAccountSid().");
  std::wstring name(name_length, L'\0');
  std::wstring domain(domain_length, L'\0');
  if (!LookupAccountSidW(nullptr, sid, name.data(), &name_length, domain.data(), &domain_length, &use))
    throw exceptions::error(last_error(), "Unable to get the user name and the domain by LookupAccountSid().");
  // The sizing call counts the terminating null, the successful one does not: "SYSTEM" is sized as
  // 7 and cut back to 6 here.
  name.resize(name_length);
  domain.resize(domain_length);
  return {std::move(name), std::move(domain)};
}

std::wstring get_process_account(std::uint32_t process_id) {
  try {
    const wrappers::win_handle token = open_process_token(process_id);
    const token_account account = get_token_account(token.get());
    return L"\\\\" + account.domain + L"\\" + account.user_name;
  } catch (const exceptions::error&) {
    return {};
  }
}

bool is_admin_member(HANDLE token) {
  const owned_sid administrators = make_nt_sid({SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
  HANDLE duplicate = nullptr;
  // CheckTokenMembership accepts only an impersonation token, while a process token is a primary
  // one; identification level is enough for the test.
  if (!DuplicateToken(token, SecurityIdentification, &duplicate))
    throw exceptions::error(last_error(), "Unable to duplicate the access token!");
  const wrappers::win_handle identification(duplicate);
  BOOL member = FALSE;
  if (!CheckTokenMembership(identification.get(), administrators.get(), &member))
    throw exceptions::error(last_error(), "Unable to check token membership!");
  // Membership counts only when the group is enabled: a UAC-filtered token, where Administrators
  // is deny-only, gives false.
  return member != FALSE;
}

bool is_service_account_sid(PSID sid) {
  // Each account is a single RID under the NT authority, such as S-1-5-18 for LocalSystem.
  for (DWORD rid : {SECURITY_LOCAL_SYSTEM_RID, SECURITY_LOCAL_SERVICE_RID, SECURITY_NETWORK_SERVICE_RID}) {
    const owned_sid account = make_nt_sid({rid});
    if (EqualSid(sid, account.get())) return true;
  }
  return false;
}

bool is_service_account_token(HANDLE token) {
  DWORD needed = 0;
  if (GetTokenInformation(token, TokenUser, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    throw exceptions::error(last_error(), "Unable to retrieve the size of user SID!");
  std::vector<std::uint64_t> buffer((needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  if (!GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed))
    throw exceptions::error(last_error(), "Unable to retrieve the user SID!");
  return is_service_account_sid(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

}  // namespace kvn::systools

bool RunningUnderAdminAccount() {
  try {
    // The temporary handle lives until the full expression ends, so the token stays open
    // throughout the check.
    return kvn::systools::is_admin_member(kvn::systools::current_token().get());
  } catch (const std::exception&) {
    std::throw_with_nested(kvn::exceptions::error("RunningUnderAdminAccount"));
  }
}

bool RunningUnderServiceAccount() {
  try {
    return kvn::systools::is_service_account_token(kvn::systools::current_token().get());
  } catch (const std::exception&) {
    std::throw_with_nested(kvn::exceptions::error("RunningUnderServiceAccount"));
  }
}
