// The custody payload in process: which queued requests become payloads, which are
// deleted, which are refused or left for the next run, and the delete guard.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "framework/core/exceptions.h"
#include "framework/core/file_functions.h"
#include "framework/core/text_conversion.h"
#include "framework/gpb/gpb.h"
#include "kestrox/custody_payload.h"
#include "kestrox/tests/payload_kinds_fixture.h"
#include "platform/security/accounts.h"

namespace kvn::kestrox {
namespace {

using namespace kvn::kestrox::testing;

constexpr const wchar_t* queue = L"C:\\q";

class CustodyPayloadTest : public PayloadKindTest {
 protected:
  void SetUp() override {
    PayloadKindTest::SetUp();
    Globals::Instance().paths = {queue};
    write_file(L"C:\\q\\sample.bin", "suspicious bytes");
  }
  // A request `age` old (creation and last write) naming `file`.
  std::wstring request(const std::wstring& name, const std::string& file, std::int64_t age,
                       std::int64_t retry_until = 0) {
    com::korvane::vw::plugins::submit::QueuedSubmit message;
    message.set_client_id(25);
    message.set_file_path(file);
    message.set_metadata(std::string("\x00\x01stored metadata\xff", 18));
    if (retry_until != 0) message.set_retry_until(retry_until);
    const std::wstring path = std::wstring(queue) + L"\\" + name;
    write_file(path, message.SerializeAsString());
    set_times(path, NowTicks() - age);
    return path;
  }
};

TEST(CustodyDeleteGuard, WholeComponentsOfFullPaths) {
  struct Case {
    const wchar_t* path;
    const wchar_t* directory;
    bool inside;
  };
  const Case cases[] = {
      {L"C:\\q\\x.submit", L"C:\\q", true},
      {L"c:\\Q\\x.submit", L"C:\\q\\", true},
      {L"C:\\q\\sub\\x.submit", L"C:\\q", true},
      {L"C:\\queue\\x.submit", L"C:\\q", false},
      {L"C:\\q\\..\\etc\\x.submit", L"C:\\q", false},
      {L"C:\\q", L"C:\\q", false},
      {L"D:\\q\\x.submit", L"C:\\q", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsInsideDirectory(c.path, c.directory), c.inside) << kvn::to_narrow(c.path) << " in "
                                                                 << kvn::to_narrow(c.directory);
}

TEST_F(CustodyPayloadTest, DeletionOutsideThePayloadDirectoriesThrows) {
  write_file(L"C:\\queue\\x.submit");
  try {
    DeleteSubmitFile(L"C:\\queue\\x.submit");
    ADD_FAILURE() << "no exception";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_EQ(e.code(), 87);
    EXPECT_STREQ(e.what(), "Attempted to delete payload outside payload directory.");
  }
  EXPECT_THROW(DeleteSubmitFile(L"C:\\q\\..\\queue\\x.submit"), kvn::exceptions::error);
  EXPECT_TRUE(exists(L"C:\\queue\\x.submit"));
  write_file(L"C:\\q\\y.submit");
  DeleteSubmitFile(L"C:\\q\\y.submit");
  EXPECT_FALSE(exists(L"C:\\q\\y.submit"));
}

TEST_F(CustodyPayloadTest, RequestsByAgeAndTarget) {
  const std::wstring fresh = request(L"fresh.submit", "C:\\q\\sample.bin", 5 * tick_hour);
  const std::wstring expired = request(L"expired.submit", "C:\\q\\sample.bin", 7 * tick_hour);
  const std::wstring until = request(L"until.submit", "C:\\q\\sample.bin", 7 * tick_hour,
                                     NowTicks() / tick_second + 3600);
  const std::wstring folder = request(L"folder.submit", "C:\\q", tick_hour);
  write_file(L"C:\\q\\garbage.submit", "\xff\xff\xff");
  set_times(L"C:\\q\\garbage.submit", NowTicks() - tick_hour);

  auto payloads = CreateCustodyPayloads();
  ASSERT_EQ(payloads.size(), 2u);
  for (const auto& payload : payloads) {
    EXPECT_EQ(payload->clientId, 25);
    EXPECT_EQ(payload->metadata, std::string("\x00\x01stored metadata\xff", 18));
    ASSERT_EQ(payload->contents.size(), 1u);
    EXPECT_EQ(payload->contents[0].content->GetPath(), L"C:\\q\\sample.bin");
    EXPECT_EQ(payload->contents[0].content->kind, 3);
    EXPECT_TRUE(payload->contents[0].deleteAfterSubmit);
    EXPECT_EQ(payload->GetType(), Custody);
  }
  EXPECT_TRUE(payloads[0]->GetName() == fresh || payloads[1]->GetName() == fresh);
  EXPECT_TRUE(payloads[0]->GetName() == until || payloads[1]->GetName() == until);
  EXPECT_TRUE(exists(fresh));
  for (const auto& gone : {expired, folder, std::wstring(L"C:\\q\\garbage.submit")}) EXPECT_FALSE(exists(gone));
  EXPECT_TRUE(logged("Submit request 'C:\\q\\expired.submit' expired at '"));
  EXPECT_TRUE(logged("Submit metadata points to non-existent file 'C:\\q'"));
  EXPECT_TRUE(logged("Failed to load submit metadata from 'C:\\q\\garbage.submit'"));
  EXPECT_TRUE(logged("does not contain retry_until value. Defaulting to 6 hours"));

  // Once sent, the request goes and the suspicious file stays.
  payloads[0]->DeleteContent(payloads[0]->contents[0]);
  EXPECT_FALSE(exists(payloads[0]->GetName()));
  EXPECT_TRUE(exists(L"C:\\q\\sample.bin"));
}

TEST_F(CustodyPayloadTest, RequestsInUseWaitForTheNextRun) {
  const std::wstring recent = request(L"recent.submit", "C:\\q\\sample.bin", tick_minute);
  const std::wstring locked = request(L"locked.submit", "C:\\q\\sample.bin", tick_hour);
  // Its writer still holds it open.
  const HANDLE writer = CreateFileW(locked.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CreateCustodyPayloads().empty());
  EXPECT_TRUE(exists(recent));
  EXPECT_TRUE(exists(locked));
  EXPECT_TRUE(logged("Submit request 'C:\\q\\recent.submit' was written in the last 5 minutes"));
  EXPECT_TRUE(logged("Submit request 'C:\\q\\locked.submit' is in use"));
  CloseHandle(writer);
  set_times(recent, NowTicks() - tick_hour);
  EXPECT_EQ(CreateCustodyPayloads().size(), 2u);
}

TEST_F(CustodyPayloadTest, RefusedTargetsAndOwners) {
  write_file(L"C:\\outside\\secret.txt", "secret");
  const std::wstring outside = request(L"outside.submit", "C:\\outside\\secret.txt", tick_hour);
  const std::wstring dotdot = request(L"dotdot.submit", "C:\\q\\..\\outside\\secret.txt", tick_hour);
  std::filesystem::create_symlink(host_of(L"C:\\outside\\secret.txt"), host_of(L"C:\\q\\link.bin"));
  const std::wstring link = request(L"link.submit", "C:\\q\\link.bin", tick_hour);
  // Written by another account of the machine: a row that needs root to give the file away.
  const bool root = ::geteuid() == 0;
  const std::wstring foreign = root ? request(L"foreign.submit", "C:\\q\\sample.bin", tick_hour) : std::wstring();
  if (root) { ASSERT_EQ(::chown(host_of(foreign).c_str(), 4242, 4242), 0); }

  EXPECT_TRUE(CreateCustodyPayloads().empty());
  EXPECT_TRUE(logged("Submit metadata of 'C:\\q\\outside.submit' names a file that lies outside the payload directories"));
  EXPECT_TRUE(logged("Submit metadata of 'C:\\q\\dotdot.submit' names a file that lies outside the payload directories"));
  // A link shows as a link or, followed, as no regular file: refused either way.
  EXPECT_TRUE(logged("Submit metadata of 'C:\\q\\link.submit' names a file that "));
  EXPECT_FALSE(exists(outside));
  EXPECT_FALSE(exists(link));
  if (root) {
    EXPECT_TRUE(logged("Submit request 'C:\\q\\foreign.submit' is not owned by a trusted account, refused"));
    // A request nobody trusted wrote is left alone.
    EXPECT_TRUE(exists(foreign));
  }
  EXPECT_TRUE(exists(L"C:\\outside\\secret.txt"));
  if (!root) GTEST_SKIP() << "the row of a request another account owns needs root to give the file away; the other rows ran";
}

TEST(CustodyOwners, TrustedAccounts) {
  struct Case {
    BYTE count;
    DWORD parts[5];
    bool trusted;
  };
  // Local system (the test runs as root, the account the reporter runs as here),
  // Administrators, local service, Users, and another account of the machine.
  const Case cases[] = {
      {1, {18}, true},
      {2, {32, 544}, true},
      {1, {19}, false},
      {2, {32, 545}, false},
      {5, {21, 3263042126u, 2418353907u, 1820447390u, 1000u + 4242u}, false},
  };
  for (const auto& c : cases) {
    PSID sid = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, c.count, c.parts[0], c.parts[1], c.parts[2], c.parts[3],
                                         c.parts[4], 0, 0, 0, &sid));
    EXPECT_EQ(IsTrustedRequestOwner(sid), c.trusted) << c.parts[0] << "-" << c.parts[c.count - 1];
    FreeSid(sid);
  }
}

TEST_F(CustodyPayloadTest, EmptyDirectoriesAndNoDirectories) {
  Globals::Instance().paths = {L"C:\\empty", queue};
  request(L"a.submit", "C:\\q\\sample.bin", tick_hour);
  ASSERT_TRUE(kvn::files::create_directories(L"C:\\empty"));
  EXPECT_EQ(CreateCustodyPayloads().size(), 1u);
  EXPECT_TRUE(logged("No queued submits found."));
  Globals::Instance().paths.clear();
  try {
    CreateCustodyPayloads();
    ADD_FAILURE() << "no exception";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_EQ(e.code(), 1805);
  }
}

}  // namespace
}  // namespace kvn::kestrox
