// The crash guard's own dump writer in a root process on a machine folder that belongs
// to a user (uid 65534): the dump is root's alone (0600) in the owner's dump folder,
// and a dump name the owner made first is not written into.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "framework/crashguard/crash_handler.h"
#include "framework/crashguard/crashguard.h"
#include "platform/base/machine.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "platform/processes/waitable_process.h"
#include "testing/child_process.h"
#include "testing/other_users.h"

namespace kvn::crashguard {
namespace {

constexpr uid_t owner_account = 65534;

// Writes what every minidump starts with through the handle, as the real writer does.
BOOL signature_writer(HANDLE, DWORD, HANDLE file, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                      PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION) {
  DWORD written = 0;
  return WriteFile(file, "MDMP", 4, &written, nullptr) && written == 4;
}

// Uses the machine folder argv[1] as root and writes the dumps C:\ProgramData\Dumps\<name>
// for each name of argv[2...] with the crash guard's own writer; says each result.
KVN_TEST_CHILD(root_writes_dumps_in_process) {
  kvn::platform::machine::switch_to(argv[1]);
  for (int i = 2; i < argc; ++i) {
    const std::string name = argv[i];
    const std::wstring path = L"C:\\ProgramData\\Dumps\\" + std::wstring(name.begin(), name.end());
    const MiniDumpRequest request{21, GetCurrentProcessId(), nullptr, path.c_str(), L""};
    kvn::testing::child_say(std::to_string(CrashHandler::WriteMiniDump(request, &signature_writer)));
  }
  return 0;
}

std::string make_folder(const std::string& host) {
  EXPECT_EQ(::mkdir(host.c_str(), 0755), 0) << host;
  EXPECT_EQ(::chown(host.c_str(), owner_account, owner_account), 0) << host;
  return host;
}

std::string mode_owner_content(const std::string& host) {
  struct stat st {};
  if (::lstat(host.c_str(), &st) != 0) return "absent";
  std::ifstream in(host, std::ios::binary);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
  return std::string(mode) + " " + std::to_string(st.st_uid) + " " +
         std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MachineOfAnotherUid, RootsOwnDumpWriterMakesRootsPrivateDumpAndNoFileTheOwnerMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "a machine folder of another uid needs root";
  const std::string root = kvn::platform::machine::current().root();
  ASSERT_EQ(::chmod(root.c_str(), 0711), 0);
  if (const std::string closed = kvn::testing::folder_above_closed_to_others(root); !closed.empty())
    GTEST_SKIP() << closed << " can't be passed by other users";
  const std::string folder = make_folder(root + "/owners-dumps");
  const std::string dumps = make_folder(make_folder(make_folder(folder + "/drive_c") + "/ProgramData") + "/Dumps");
  std::ofstream(dumps + "/taken.mdmp") << "the owner's";
  ASSERT_EQ(::chown((dumps + "/taken.mdmp").c_str(), owner_account, owner_account), 0);
  ASSERT_EQ(::chmod((dumps + "/taken.mdmp").c_str(), 0644), 0);

  auto writer = kvn::testing::child_process::start("root_writes_dumps_in_process", {folder, "fresh.mdmp", "taken.mdmp"});
  EXPECT_EQ(writer.read_line(std::chrono::seconds(60)).value_or("nothing said"), std::to_string(dump_result::written));
  EXPECT_EQ(writer.read_line(std::chrono::seconds(60)).value_or("nothing said"),
            std::to_string(dump_result::file_not_created));
  EXPECT_EQ(writer.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  EXPECT_EQ(mode_owner_content(dumps + "/fresh.mdmp"), "600 0 MDMP");
  EXPECT_EQ(mode_owner_content(dumps + "/taken.mdmp"), "644 65534 the owner's");
}

}  // namespace
}  // namespace kvn::crashguard
