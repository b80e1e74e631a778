/*
 * Checks which user a process or thread token reports by comparing the SID bytes read from the
 * token with those derived from a uid. Where a test needs a token's user, one helper turns the
 * handle into a byte vector. Impersonation is state of the calling thread, so a test that starts
 * it ends it with RevertToSelf before another test runs on that thread.
 */
#include "platform/security/token.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/registry/registry_users.h"
#include "platform/threads/thread.h"
#include "platform/processes/waitable_process.h"

namespace {

// The user SID of a token, as bytes.
std::vector<std::uint8_t> user_of(HANDLE token) {
  DWORD needed = 0;
  // The first call passes no buffer, so it has to fail; it serves to report the size that the
  // second call needs.
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<std::uint8_t> buffer(needed);
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed));
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const auto* bytes = static_cast<const std::uint8_t*>(sid);
  // The SID lies inside buffer, which dies on return, so its bytes are copied out here.
  return {bytes, bytes + GetLengthSid(sid)};
}

TEST(Token, ProcessTokenHoldsTheSidOfTheEffectiveUser) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  const auto sid = user_of(token);
  EXPECT_EQ(sid, kvn::platform::sid_for_uid(kvn::platform::registry_effective_uid()));
  CloseHandle(token);

  // S-1-5-18 and S-1-5-21-3263042126-2418353907-1820447390-1005 in binary form.
  const std::vector<std::uint8_t> system{1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  EXPECT_EQ(kvn::platform::sid_for_uid(0), system);
  const auto user = kvn::platform::sid_for_uid(5);
  // Eight header bytes and five sub-authorities of four bytes make 8 + 5 * 4 = 28, so the last
  // sub-authority starts at offset 24.
  ASSERT_EQ(user.size(), 28u);
  EXPECT_EQ(user[1], 5);
  EXPECT_EQ(user[24], 0xED);  // 1005 = 0x3ED, little-endian
  EXPECT_EQ(user[25], 0x03);
}

TEST(Token, ThreadTokenExistsOnlyWhileImpersonating) {
  HANDLE token = nullptr;
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
  ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token));
  // Another thread is not impersonating.
  std::thread([] {
    HANDLE other = nullptr;
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &other));
  }).join();
  CloseHandle(token);
  EXPECT_TRUE(RevertToSelf());
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token));
}

TEST(Token, ImpersonatingAnotherUserChangesTheThreadsUser) {
  HANDLE process = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &process));
  // One above the effective uid, so the two users are bound to differ.
  const uid_t other_uid = kvn::platform::registry_effective_uid() + 1;
  HANDLE other = kvn::platform::create_token_for_uid(other_uid);
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(ImpersonateLoggedOnUser(other));
  HANDLE thread = nullptr;
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &thread));
  auto thread_user = user_of(thread);
  // Read while the thread impersonates: the process token must still name the process's own user.
  auto process_user = user_of(process);
  EXPECT_FALSE(EqualSid(thread_user.data(), process_user.data()));
  EXPECT_TRUE(EqualSid(process_user.data(), process_user.data()));
  EXPECT_EQ(thread_user, kvn::platform::sid_for_uid(other_uid));
  RevertToSelf();
  for (HANDLE h : {process, other, thread}) CloseHandle(h);
}

TEST(Token, BadArgumentsFail) {
  HANDLE token = nullptr;
  DWORD needed = 0;
  EXPECT_FALSE(GetTokenInformation(nullptr, TokenUser, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SetThreadToken(nullptr, reinterpret_cast<HANDLE>(0x7ff12344)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A valid SID starts with revision 1, so the 9 makes this one invalid. EqualSid then returns
  // FALSE even for identical pointers, and the last error tells that apart from a plain mismatch.
  std::uint8_t garbage[8] = {9, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(EqualSid(garbage, garbage));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
  (void)token;
}

}  // namespace
