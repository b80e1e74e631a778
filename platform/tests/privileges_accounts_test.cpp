/*
 * Exercises tokens and accounts: switching privileges, impersonating on a thread, naming SIDs,
 * testing group membership and reading the user of another process. The adjust helper returns the
 * previous state, so a test learns from its size whether anything changed, while sid_of supplies
 * SIDs as plain bytes. Handles to the process token share one state, so a test that changes it
 * puts it back. Some checks depend on the effective user: two tests skip without root, and the
 * last one adds a refusal only under root.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/processes/waitable_process.h"
#include "platform/registry/registry_users.h"
#include "platform/security/accounts.h"
#include "platform/security/privileges.h"
#include "platform/security/token.h"
#include "platform/threads/thread.h"
#include "testing/child_process.h"

namespace {

// A failed lookup is recorded but doesn't stop the test; the caller then gets a zero LUID.
LUID privilege(const wchar_t* name) {
  LUID luid{};
  EXPECT_TRUE(LookupPrivilegeValueW(nullptr, name, &luid)) << GetLastError();
  return luid;
}

// Sets one privilege; returns the previous-state entries reported.
std::vector<LUID_AND_ATTRIBUTES> adjust(HANDLE token, const wchar_t* name, bool enable, DWORD* error = nullptr) {
  // One entry; attributes of 0 switch the privilege off.
  TOKEN_PRIVILEGES wanted{1, {{privilege(name), enable ? SE_PRIVILEGE_ENABLED : 0u}}};
  // Aligned because the bytes are read as a structure. One entry is requested, so at most one
  // comes back, and 256 bytes are ample.
  alignas(TOKEN_PRIVILEGES) std::uint8_t buffer[256];
  auto* previous = reinterpret_cast<TOKEN_PRIVILEGES*>(buffer);
  DWORD length = 0;
  EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &wanted, sizeof buffer, previous, &length));
  // Read right after the call, as success alone doesn't tell whether the privilege was assigned; a
  // later call could overwrite the code.
  if (error != nullptr) *error = GetLastError();
  // Copies the entries out before the local buffer goes. A count of 0 gives an empty vector,
  // meaning nothing changed.
  return {previous->Privileges, previous->Privileges + previous->PrivilegeCount};
}

// Opens a new handle on each call, which the caller must close. Query access is needed besides
// adjust access because adjust asks for the previous state.
HANDLE process_token() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES, &token));
  return token;
}

// Takes at most eight parts, the size of the local array; a longer list would write past it.
// Unused places stay 0 and the count tells the call to ignore them.
std::vector<std::uint8_t> sid_of(std::initializer_list<DWORD> parts, const SID_IDENTIFIER_AUTHORITY& authority) {
  DWORD p[8] = {};
  std::copy(parts.begin(), parts.end(), p);
  PSID sid = nullptr;
  EXPECT_TRUE(AllocateAndInitializeSid(&authority, static_cast<BYTE>(parts.size()), p[0], p[1], p[2], p[3], p[4], p[5],
                                       p[6], p[7], &sid));
  const auto* bytes = static_cast<const std::uint8_t*>(sid);
  // Copied so that the allocated SID can be freed here and callers own plain memory.
  std::vector<std::uint8_t> copy(bytes, bytes + GetLengthSid(sid));
  EXPECT_EQ(FreeSid(sid), nullptr);
  return copy;
}

TEST(Privileges, NamesLookUpWithoutCase) {
  struct Case {
    const wchar_t* name;
    DWORD number;
  };
  for (const Case& c : {Case{L"SeDebugPrivilege", 20}, Case{L"sebackupprivilege", 17},
                        Case{L"SeDelegateSessionUserImpersonatePrivilege", 36}, Case{L"SeCreateTokenPrivilege", 2}}) {
    const LUID luid = privilege(c.name);
    EXPECT_EQ(luid.LowPart, c.number);
    EXPECT_EQ(luid.HighPart, 0);
  }
  LUID luid{};
  EXPECT_FALSE(LookupPrivilegeValueW(nullptr, L"SeNoSuchPrivilege", &luid));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
}

TEST(Privileges, PreviousStateListsOnlyWhatChangedAndHandlesShareTheProcessToken) {
  if (::geteuid() != 0) GTEST_SKIP() << "the process token holds the debug and security privileges only under root";
  // Two separate opens, so that a change made through one handle can be looked for through the
  // other.
  const HANDLE first = process_token();
  const HANDLE second = process_token();
  auto previous = adjust(first, SE_DEBUG_NAME, true);
  ASSERT_EQ(previous.size(), 1u);
  EXPECT_EQ(previous[0].Luid.LowPart, 20u);
  EXPECT_EQ(previous[0].Attributes, 0u);
  // The other handle names the same token: enabling again changes nothing.
  EXPECT_TRUE(adjust(second, SE_DEBUG_NAME, true).empty());
  // Also undoes the first change, leaving the privilege off as it was found.
  previous = adjust(second, SE_DEBUG_NAME, false);
  ASSERT_EQ(previous.size(), 1u);
  EXPECT_EQ(previous[0].Attributes, SE_PRIVILEGE_ENABLED);
  // Change-notify starts enabled.
  previous = adjust(first, SE_CHANGE_NOTIFY_NAME, false);
  ASSERT_EQ(previous.size(), 1u);
  EXPECT_EQ(previous[0].Attributes, SE_PRIVILEGE_ENABLED);
  // Switched back on because later tests in this process use the same token.
  adjust(first, SE_CHANGE_NOTIFY_NAME, true);
  CloseHandle(first);
  CloseHandle(second);
}

TEST(Privileges, TooSmallPreviousStateChangesNothingAndMissingPrivilegesAreReported) {
  const HANDLE token = process_token();
  TOKEN_PRIVILEGES wanted{1, {{privilege(SE_BACKUP_NAME), SE_PRIVILEGE_ENABLED}}};
  TOKEN_PRIVILEGES previous{};
  DWORD length = 0;
  // Four bytes hold only the entry count. The call must fail before changing anything and report
  // the full need, 16 bytes for one entry.
  EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &wanted, 4, &previous, &length));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, sizeof(TOKEN_PRIVILEGES));
  EXPECT_EQ(adjust(token, SE_BACKUP_NAME, false).size(), 0u);  // still off
  CloseHandle(token);

  // A standard user's token holds no backup privilege.
  const HANDLE user_token = kvn::platform::create_token_for_uid(4242);
  DWORD error = 0;
  // The call succeeds even though the privilege is absent; only the error code tells, and the
  // empty list confirms that nothing changed.
  EXPECT_TRUE(adjust(user_token, SE_BACKUP_NAME, true, &error).empty());
  EXPECT_EQ(error, ERROR_NOT_ALL_ASSIGNED);
  EXPECT_EQ(adjust(user_token, SE_SHUTDOWN_NAME, true, &error).size(), 1u);
  // Success must set the code anew, or the one left by the call before would still be read here.
  EXPECT_EQ(error, ERROR_SUCCESS);
  CloseHandle(user_token);
}

TEST(Privileges, SelfImpersonationWorksOnACopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "the process token holds the debug and security privileges only under root";
  // Gives this thread an impersonation token copied from the process token.
  ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
  HANDLE thread_token = nullptr;
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE, &thread_token));
  EXPECT_EQ(adjust(thread_token, SE_SECURITY_NAME, true).size(), 1u);
  HANDLE again = nullptr;
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE, &again));
  // A second open reaches the same thread token, so the privilege is already on and no change is
  // listed.
  EXPECT_TRUE(adjust(again, SE_SECURITY_NAME, true).empty());
  // Ends the impersonation; both token handles stay open until the loop below.
  ASSERT_TRUE(RevertToSelf());
  const HANDLE process = process_token();
  // Switching off lists no change, so the privilege was off here all along and the earlier
  // enabling stayed in the copy.
  EXPECT_EQ(adjust(process, SE_SECURITY_NAME, false).size(), 0u);  // the process token never changed
  for (HANDLE h : {thread_token, again, process}) CloseHandle(h);
}

TEST(Accounts, WellKnownAndUserSidsHaveNames) {
  struct Case {
    std::vector<std::uint8_t> sid;
    const wchar_t* name;
    const wchar_t* domain;
  };
  const Case cases[] = {
      {sid_of({SECURITY_LOCAL_SYSTEM_RID}, SECURITY_NT_AUTHORITY), L"SYSTEM", L"NT AUTHORITY"},
      {sid_of({SECURITY_LOCAL_SERVICE_RID}, SECURITY_NT_AUTHORITY), L"LOCAL SERVICE", L"NT AUTHORITY"},
      {sid_of({SECURITY_NETWORK_SERVICE_RID}, SECURITY_NT_AUTHORITY), L"NETWORK SERVICE", L"NT AUTHORITY"},
      {sid_of({SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}, SECURITY_NT_AUTHORITY), L"Administrators",
       L"BUILTIN"},
      {sid_of({SECURITY_WORLD_RID}, SECURITY_WORLD_SID_AUTHORITY), L"Everyone", L""},
  };
  for (const Case& c : cases) {
    PSID sid = const_cast<std::uint8_t*>(c.sid.data());
    DWORD name_size = 0;
    DWORD domain_size = 0;
    SID_NAME_USE use{};
    // The first call has no buffers and only asks for sizes, which include the terminator: 7 for
    // SYSTEM. The second call fills the buffers and returns the length without it, 6.
    EXPECT_FALSE(LookupAccountSidW(nullptr, sid, nullptr, &name_size, nullptr, &domain_size, &use));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::wstring name(name_size, L'\0');
    std::wstring domain(domain_size, L'\0');
    ASSERT_TRUE(LookupAccountSidW(nullptr, sid, name.data(), &name_size, domain.data(), &domain_size, &use));
    // Compared through c_str because the string was sized with the terminator and would otherwise
    // differ by that one character.
    EXPECT_EQ(name.c_str(), std::wstring(c.name));
    EXPECT_EQ(domain.c_str(), std::wstring(c.domain));
    EXPECT_EQ(name_size, std::wcslen(c.name));
  }
  // A user of the host: its account name and the computer as domain.
  std::vector<std::uint8_t> user = kvn::platform::sid_for_uid(4242);
  wchar_t name[64];
  wchar_t domain[64];
  DWORD name_size = 64;
  DWORD domain_size = 64;
  SID_NAME_USE use{};
  ASSERT_TRUE(LookupAccountSidW(nullptr, user.data(), name, &name_size, domain, &domain_size, &use));
  EXPECT_EQ(use, SidTypeUser);
  // The computer name differs between hosts, so only its presence is checked.
  EXPECT_GT(domain_size, 0u);
  std::vector<std::uint8_t> unknown = sid_of({99, 1}, SECURITY_NT_AUTHORITY);
  EXPECT_FALSE(LookupAccountSidW(nullptr, unknown.data(), name, &name_size, domain, &domain_size, &use));
  EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
}

TEST(Accounts, MembershipNeedsAnImpersonationTokenAndAdministratorsAreRoot) {
  std::vector<std::uint8_t> admins = sid_of({SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}, SECURITY_NT_AUTHORITY);
  std::vector<std::uint8_t> everyone = sid_of({SECURITY_WORLD_RID}, SECURITY_WORLD_SID_AUTHORITY);
  struct Case {
    uid_t uid;
    bool admin;
  };
  for (const Case& c : {Case{0, true}, Case{4242, false}}) {
    // A primary token, which the membership check refuses until it is duplicated into an
    // impersonation token.
    const HANDLE primary = kvn::platform::create_token_for_uid(c.uid);
    // Starts as TRUE, so the FALSE expected for the ordinary user must have been written by the
    // call.
    BOOL member = TRUE;
    EXPECT_FALSE(CheckTokenMembership(primary, admins.data(), &member));
    EXPECT_EQ(GetLastError(), ERROR_NO_IMPERSONATION_TOKEN);
    HANDLE duplicate = nullptr;
    ASSERT_TRUE(DuplicateToken(primary, SecurityIdentification, &duplicate));
    ASSERT_TRUE(CheckTokenMembership(duplicate, admins.data(), &member));
    EXPECT_EQ(member != FALSE, c.admin) << c.uid;
    ASSERT_TRUE(CheckTokenMembership(duplicate, everyone.data(), &member));
    EXPECT_TRUE(member);
    // The temporary vector lives until the whole expression ends, so its pointer holds for the
    // call.
    ASSERT_TRUE(CheckTokenMembership(duplicate, kvn::platform::sid_for_uid(c.uid).data(), &member));
    EXPECT_TRUE(member);
    CloseHandle(duplicate);
    CloseHandle(primary);
  }
}

// Stays alive until it hears a line, so the parent can open it and its token meanwhile.
KVN_TEST_CHILD(token_child) {
  kvn::testing::child_say("ready");
  kvn::testing::child_hear();
  return 0;
}

TEST(Accounts, AnotherProcessTokenCarriesItsUserAndOtherAccountsAreRefused) {
  auto child = kvn::testing::child_process::start("token_child");
  ASSERT_EQ(child.read_line(), "ready");
  const HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(child.pid()));
  ASSERT_NE(process, nullptr);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(process, TOKEN_QUERY, &token)) << GetLastError();
  // The SID lies in this buffer behind the structure that points to it, so the pointer is valid
  // only as long as the buffer.
  alignas(TOKEN_USER) std::uint8_t buffer[128];
  DWORD length = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length));
  const auto* sid = static_cast<const std::uint8_t*>(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
  EXPECT_EQ(std::vector<std::uint8_t>(sid, sid + GetLengthSid(const_cast<std::uint8_t*>(sid))),
            kvn::platform::sid_for_uid(geteuid()));
  CloseHandle(token);
  if (geteuid() == 0) {
    // Makes the layer treat the caller as user 4242 while the child still runs as root, so opening
    // its token is denied. This needs a root run, where the two users differ in that way.
    kvn::platform::set_registry_effective_uid_for_testing(4242);
    EXPECT_FALSE(OpenProcessToken(process, TOKEN_QUERY, &token));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Must be cleared, since the override would otherwise carry over into later tests of this
    // process.
    kvn::platform::set_registry_effective_uid_for_testing(std::nullopt);
  }
  CloseHandle(process);
  child.write_line("done");
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
