/*
 * Builds, names and tests SIDs in their binary form, always comparing whole byte sequences. The
 * known accounts are rebuilt with make_sid at each test and matched through same_sid.
 * LookupAccountSidW tries those first and only then maps the SID to a host uid, whose name comes
 * from the passwd database. CheckTokenMembership works out membership from the token's user SID
 * with the same comparison, not from a stored group list. Nothing is cached between calls, and
 * failures return FALSE with the last error set.
 */
#include "platform/security/accounts.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf16.h"
#include "platform/processes/waitable_process.h"
#include "platform/security/detail/token_object.h"
#include "platform/threads/thread.h"

namespace {

using sid_bytes = std::vector<std::uint8_t>;

// Lays out revision 1, the part count, a six-byte big-endian authority of which only the last byte
// is used, then each part as four little-endian bytes. For example, authority 5 with parts 32 and
// 544 gives 16 bytes ending in 20 00 00 00 20 02 00 00 (hex).
sid_bytes make_sid(std::uint8_t authority, std::initializer_list<DWORD> parts) {
  sid_bytes sid{1, static_cast<std::uint8_t>(parts.size()), 0, 0, 0, 0, 0, authority};
  for (DWORD part : parts)
    for (int i = 0; i < 4; ++i) sid.push_back(static_cast<std::uint8_t>(part >> (8 * i)));
  return sid;
}

// The length is compared first so that memcmp never reads past the end of a shorter SID.
// GetLengthSid needs a valid SID, so callers run IsValidSid before coming here.
bool same_sid(PSID sid, const sid_bytes& known) {
  const auto* bytes = static_cast<const std::uint8_t*>(sid);
  return GetLengthSid(sid) == known.size() && std::memcmp(bytes, known.data(), known.size()) == 0;
}

// The passwd strings point into the local buffer, so the name is converted before returning. An
// unknown uid, or an entry too large for the buffer, falls back to the decimal number: uid 1001
// becomes "1001".
std::wstring host_account_name(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr && found->pw_name)
    return kvn::platform::from_utf8(found->pw_name);
  return std::to_wstring(uid);
}

std::wstring computer_name() {
  char host[256] = {};
  // The array starts zeroed and its last byte is withheld from gethostname, so even a truncated
  // host name stays terminated.
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return L"KVN-MACHINE";
  std::string name(host);
  // Keeps only the first label of the host name, so "build7.example.org" ends up as "BUILD7";
  // without a dot the whole name is kept.
  name = name.substr(0, name.find('.'));
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return kvn::platform::from_utf8(name);
}

// The size counts characters and must leave room for the terminator: "SYSTEM" needs 7. A null
// buffer counts as too small, which lets callers ask for the sizes first.
bool copy_out(const std::wstring& text, LPWSTR buffer, DWORD size) {
  if (buffer == nullptr || size < text.size() + 1) return false;
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return true;
}

}  // namespace

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD sub0, DWORD sub1,
                              DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5, DWORD sub6, DWORD sub7, PSID* sid) {
  using kvn::platform::fail_with;
  if (authority == nullptr || sid == nullptr || count == 0 || count > 8) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  const DWORD parts[8] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
  // Eight header bytes plus four for each sub-authority, so two sub-authorities take 16 bytes. It
  // comes from calloc because FreeSid releases it with free.
  auto* bytes = static_cast<std::uint8_t*>(std::calloc(8 + 4 * static_cast<std::size_t>(count), 1));
  if (bytes == nullptr) return fail_with(ERROR_NOT_ENOUGH_MEMORY, FALSE);
  bytes[0] = 1;
  bytes[1] = count;
  std::memcpy(bytes + 2, authority->Value, 6);
  // Only the first `count` values are stored; the remaining arguments are ignored.
  for (int p = 0; p < count; ++p)
    for (int i = 0; i < 4; ++i) bytes[8 + 4 * p + i] = static_cast<std::uint8_t>(parts[p] >> (8 * i));
  *sid = bytes;
  return TRUE;
}

PVOID FreeSid(PSID sid) {
  std::free(sid);
  return nullptr;
}

BOOL LookupAccountSidW(LPCWSTR system_name, PSID sid, LPWSTR name, LPDWORD name_size, LPWSTR domain,
                       LPDWORD domain_size, PSID_NAME_USE use) {
  using kvn::platform::fail_with;
  if (name_size == nullptr || domain_size == nullptr || !IsValidSid(sid))
    return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if (system_name != nullptr && system_name[0] != L'\0') return fail_with(ERROR_NOT_SUPPORTED, FALSE);
  std::wstring account;
  std::wstring account_domain;
  SID_NAME_USE kind = SidTypeUser;
  uid_t uid = 0;
  // This must precede the uid lookup: root's SID is the local system SID, so root is reported as
  // SYSTEM and not by its host name.
  if (same_sid(sid, make_sid(5, {SECURITY_LOCAL_SYSTEM_RID}))) {
    account = L"SYSTEM";
    account_domain = L"NT AUTHORITY";
    kind = SidTypeWellKnownGroup;
  } else if (same_sid(sid, make_sid(5, {SECURITY_LOCAL_SERVICE_RID}))) {
    account = L"LOCAL SERVICE";
    account_domain = L"NT AUTHORITY";
    kind = SidTypeWellKnownGroup;
  } else if (same_sid(sid, make_sid(5, {SECURITY_NETWORK_SERVICE_RID}))) {
    account = L"NETWORK SERVICE";
    account_domain = L"NT AUTHORITY";
    kind = SidTypeWellKnownGroup;
  } else if (same_sid(sid, make_sid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}))) {
    account = L"Administrators";
    account_domain = L"BUILTIN";
    kind = SidTypeAlias;
  } else if (same_sid(sid, make_sid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}))) {
    account = L"Users";
    account_domain = L"BUILTIN";
    kind = SidTypeAlias;
  } else if (same_sid(sid, make_sid(1, {SECURITY_WORLD_RID}))) {
    account = L"Everyone";
    kind = SidTypeWellKnownGroup;
  } else if (kvn::platform::detail::uid_for_sid(static_cast<const std::uint8_t*>(sid), uid) && uid != 0) {
    account = host_account_name(uid);
    account_domain = computer_name();
  } else {
    return fail_with(ERROR_NONE_MAPPED, FALSE);
  }
  // Both copies are tried before the result is judged, so one buffer may already be filled when
  // the call fails for the other. On failure both sizes include the terminator, on success neither
  // does: "Users" gives 6 or 5.
  const bool fits_name = copy_out(account, name, *name_size);
  const bool fits_domain = copy_out(account_domain, domain, *domain_size);
  if (!fits_name || !fits_domain) {
    *name_size = static_cast<DWORD>(account.size() + 1);
    *domain_size = static_cast<DWORD>(account_domain.size() + 1);
    return fail_with(ERROR_INSUFFICIENT_BUFFER, FALSE);
  }
  *name_size = static_cast<DWORD>(account.size());
  *domain_size = static_cast<DWORD>(account_domain.size());
  if (use != nullptr) *use = kind;
  return TRUE;
}

// The requested impersonation level is ignored. The new handle has its own privilege table, so
// enabling a privilege through it leaves the existing token unchanged.
BOOL DuplicateToken(HANDLE existing, SECURITY_IMPERSONATION_LEVEL, PHANDLE duplicate) {
  using namespace kvn::platform;
  if (duplicate == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  auto object = detail::token_from_handle(existing);
  if (!object) return FALSE;
  *duplicate = handle_table::instance().insert(object->duplicate_for_impersonation());
  return TRUE;
}

BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* is_member) {
  using namespace kvn::platform;
  if (is_member == nullptr || !IsValidSid(sid)) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  std::vector<std::uint8_t> user;
  if (token == nullptr) {
    HANDLE own = nullptr;
    // The thread's token comes first, so an impersonating thread is judged by the user it
    // impersonates; the process token is opened only if that fails.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &own) &&
        !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own))
      return FALSE;
    // The SID is copied because user() returns a reference into the token object, which may go
    // away once the handle is closed.
    user = detail::token_from_handle(own)->user();
    CloseHandle(own);
  } else {
    auto object = detail::token_from_handle(token);
    if (!object) return FALSE;
    // Only a token passed in by the caller has to be an impersonation token; the null case above
    // accepts the process's primary token.
    if (!object->impersonation()) return fail_with(ERROR_NO_IMPERSONATION_TOKEN, FALSE);
    user = object->user();
  }
  uid_t uid = 0;
  // Root is recognised by mapping the user SID back to uid 0, and this alone decides membership of
  // Administrators.
  const bool is_root = detail::uid_for_sid(user.data(), uid) && uid == 0;
  *is_member = same_sid(sid, user) || same_sid(sid, make_sid(1, {SECURITY_WORLD_RID})) ||
                       same_sid(sid, make_sid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS})) ||
                       (is_root && same_sid(sid, make_sid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS})))
                   ? TRUE
                   : FALSE;
  return TRUE;
}
