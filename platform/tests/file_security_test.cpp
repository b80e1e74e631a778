/*
 * Checks that GetNamedSecurityInfoW describes a file by its host owner and mode bits. The main
 * test changes the mode on the host with chmod, reads the owner and DACL back through the Windows
 * call and compares the entries with SIDs built by hand. SIDs are copied into byte vectors so that
 * they compare with == and outlive the descriptor they came from. The other tests cover which
 * outputs get filled and which error a bad call returns.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/path_mapper.h"
#include "platform/files/files.h"
#include "platform/security/file_security.h"
#include "platform/security/token.h"
#include "platform/system/heap.h"

namespace {

using sid_bytes = std::vector<std::uint8_t>;

// Lays out a SID as bytes: revision 1, the number of parts, a six-byte big-endian authority of 5,
// then each part as four little-endian bytes. {32, 544} ends in 32,0,0,0, 32,2,0,0, because 544 is
// 0x220.
sid_bytes nt_sid(std::initializer_list<DWORD> parts) {
  sid_bytes sid{1, static_cast<std::uint8_t>(parts.size()), 0, 0, 0, 0, 0, 5};
  for (DWORD part : parts)
    for (int i = 0; i < 4; ++i) sid.push_back(static_cast<std::uint8_t>(part >> (8 * i)));
  return sid;
}

sid_bytes copy_sid(PSID sid) {
  const auto* bytes = static_cast<const std::uint8_t*>(sid);
  return sid_bytes(bytes, bytes + GetLengthSid(sid));
}

std::string host_path(const wchar_t* path) {
  kvn::platform::mapped_path mapped;
  EXPECT_EQ(kvn::platform::path_mapper::current().map(path, mapped), 0u);
  return mapped.host;
}

// The ASSERT leaves this helper alone, so after a failed create the calling test goes on with the
// failure recorded.
void make_file(const wchar_t* path) {
  HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

struct ace_entry {
  sid_bytes sid;
  ACCESS_MASK mask;
};

// The owner and the allowed entries of the file's DACL.
std::vector<ace_entry> read_dacl(const wchar_t* path, sid_bytes& owner_out) {
  // The owner and the DACL point into the descriptor, so one LocalFree releases everything, and
  // entries must be copied before it.
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_EQ(GetNamedSecurityInfoW(path, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                  nullptr, &dacl, nullptr, &descriptor),
            0u);
  std::vector<ace_entry> entries;
  if (descriptor == nullptr) return entries;
  EXPECT_TRUE(IsValidSid(owner));
  owner_out = copy_sid(owner);
  EXPECT_NE(dacl, nullptr);
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    LPVOID raw = nullptr;
    EXPECT_TRUE(GetAce(dacl, i, &raw));
    // SidStart is just the first DWORD of a SID of variable length, so its address is used, not
    // its value.
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    entries.push_back({copy_sid(&ace->SidStart), ace->Mask});
  }
  LPVOID none = nullptr;
  // AceCount itself is one past the last valid index and must be refused.
  EXPECT_FALSE(GetAce(dacl, dacl->AceCount, &none));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  LocalFree(descriptor);
  return entries;
}

// Whether an entry for another SID than the owner, the system and the
// administrators grants a write right.
bool others_may_write(const std::vector<ace_entry>& entries, const sid_bytes& owner) {
  for (const auto& e : entries) {
    if (e.sid == owner || e.sid == nt_sid({18}) || e.sid == nt_sid({32, 544})) continue;
    // WRITE_DAC and WRITE_OWNER count as writing because a holder could use them to grant itself
    // the rest.
    if (e.mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | DELETE)) return true;
  }
  return false;
}

TEST(FileSecurity, OwnerAndDaclFollowTheHostOwnerAndModeBits) {
  make_file(L"C:\\sec.ini");
  const std::string host = host_path(L"C:\\sec.ini");
  // Group bits stand for other accounts unless the group is root's.
  if (::getegid() == 0) {
    // A uid of -1 leaves the owner alone, so this changes the group only.
    ASSERT_EQ(::chown(host.c_str(), static_cast<uid_t>(-1), 1), 0);
  }
  struct Case {
    mode_t mode;
    bool others_write;
  };
  // 0664 adds the group's write bit and 0646 that of others; 0400 takes the owner's away, which
  // the mask check below must notice.
  for (const Case c : {Case{0600, false}, Case{0644, false}, Case{0664, true}, Case{0646, true}, Case{0400, false}}) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(host.c_str(), c.mode), 0);
    sid_bytes owner;
    const auto entries = read_dacl(L"C:\\sec.ini", owner);
    EXPECT_EQ(owner, kvn::platform::sid_for_uid(::geteuid()));
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].sid, owner);
    EXPECT_EQ((entries[0].mask & FILE_WRITE_DATA) != 0, (c.mode & 0200) != 0);
    EXPECT_EQ(others_may_write(entries, owner), c.others_write);
  }
  // Other bits name Everyone.
  ASSERT_EQ(::chmod(host.c_str(), 0602), 0);
  sid_bytes owner;
  const auto entries = read_dacl(L"C:\\sec.ini", owner);
  // This is S-1-1-0: authority 1 and a single part of 0, so nt_sid, which fixes the authority at
  // 5, can't build it.
  const sid_bytes everyone{1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  bool found = false;
  for (const auto& e : entries) found |= e.sid == everyone && (e.mask & FILE_WRITE_DATA) != 0;
  EXPECT_TRUE(found);
}

TEST(FileSecurity, OnlyWhatWasAskedIsReturned) {
  make_file(L"C:\\only.ini");
  // Starts as a non-null value so that null afterwards proves the call cleared an output that
  // wasn't asked for.
  PSID owner = reinterpret_cast<PSID>(1);
  PSID group = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(L"C:\\only.ini", SE_FILE_OBJECT, GROUP_SECURITY_INFORMATION, &owner, &group,
                                  nullptr, nullptr, &descriptor),
            0u);
  EXPECT_EQ(owner, nullptr);
  ASSERT_NE(group, nullptr);
  EXPECT_TRUE(IsValidSid(group));
  LocalFree(descriptor);
}

TEST(FileSecurity, BadArgumentsAndMissingFiles) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  constexpr SECURITY_INFORMATION both = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  // The folder exists and the name doesn't, which differs from the missing folder in the next
  // call.
  EXPECT_EQ(GetNamedSecurityInfoW(L"C:\\absent.ini", SE_FILE_OBJECT, both, &owner, nullptr, &dacl, nullptr,
                                  &descriptor),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(descriptor, nullptr);
  EXPECT_EQ(GetNamedSecurityInfoW(L"C:\\no\\such\\x.ini", SE_FILE_OBJECT, both, &owner, nullptr, &dacl, nullptr,
                                  &descriptor),
            ERROR_PATH_NOT_FOUND);
  make_file(L"C:\\bad.ini");
  // The file exists from here on, so these errors can come only from the arguments.
  EXPECT_EQ(GetNamedSecurityInfoW(L"C:\\bad.ini", SE_REGISTRY_KEY, both, &owner, nullptr, &dacl, nullptr, &descriptor),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetNamedSecurityInfoW(L"C:\\bad.ini", SE_FILE_OBJECT, SACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  nullptr, nullptr, &descriptor),
            ERROR_INVALID_PARAMETER);
  // The owner is asked for, but there is no pointer to receive it.
  EXPECT_EQ(GetNamedSecurityInfoW(L"C:\\bad.ini", SE_FILE_OBJECT, both, nullptr, nullptr, &dacl, nullptr, &descriptor),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetNamedSecurityInfoW(nullptr, SE_FILE_OBJECT, both, &owner, nullptr, &dacl, nullptr, &descriptor),
            ERROR_INVALID_PARAMETER);
}

}  // namespace
