// The crash guard's own dump writer in a root process on a machine folder that belongs
// to a user (uid 65534): the dump is root's alone (0600) in the owner's dump folder,
// whatever identity the writing thread holds, and a dump name the owner made first is
// not written into. A thread that goes on after the dump holds the identity it had.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "framework/core/dump_request.h"
#include "framework/crashguard/crash_handler.h"
#include "framework/crashguard/crashguard.h"
#include "framework/crashguard/crashguard_module.h"
#include "framework/crashguard/tests/crashguard_fixture.h"
#include "platform/base/machine.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "platform/processes/waitable_process.h"
#include "platform/security/machine_owner_identity.h"
#include "platform/security/thread_file_identity.h"
#include "testing/child_process.h"
#include "testing/minidump_reader.h"
#include "testing/owners_machine.h"

namespace kvn::crashguard {
namespace {

using kvn::testing::mode_owner_content;
using kvn::testing::owner_account;
using kvn::testing::owner_reads;

// Writes what every minidump starts with through the handle, as the real writer does.
BOOL signature_writer(HANDLE, DWORD, HANDLE file, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                      PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION) {
  DWORD written = 0;
  return WriteFile(file, "MDMP", 4, &written, nullptr) && written == 4;
}

// The calling thread's file-system uid and whether its effective capability set is empty.
std::string thread_identity() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  const bool read = ::syscall(SYS_capget, &header, data) == 0;
  const bool none = read && data[0].effective == 0 && data[1].effective == 0;
  return "fsuid " + std::to_string(::setfsuid(static_cast<uid_t>(-1))) + (none ? " no capabilities" : " capabilities");
}

// Uses the machine folder argv[1] as root, with the crash guard's vectored handler
// installed, and for each "how:name" of argv[2...] writes a dump C:\ProgramData\Dumps\<name>
// with the crash guard's own writer (a requested dump names itself) holding the identity
// `how` names; says the writer's result and the thread's identity afterwards.
KVN_TEST_CHILD(root_writes_dumps_in_process) {
  kvn::platform::machine::switch_to(argv[1]);
  testing::no_settings settings;
  set_crash_settings_for_testing(&settings);
  if (GlobalModuleHolder::Get().InstallWithDumper(testing::dump_directory, L"C:\\Empty", VectoredHandler, 0) !=
      install_result::internal_dumping_only)
    return 3;
  const kvn::platform::file_identity owner = kvn::platform::machine_owner_identity();
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::string how = arg.substr(0, arg.find(':'));
    const std::string name = arg.substr(arg.find(':') + 1);
    const std::wstring path = testing::dump_directory + L"\\" + std::wstring(name.begin(), name.end());
    const MiniDumpRequest request{21, GetCurrentProcessId(), nullptr, path.c_str(), L""};
    std::string said;
    if (how == "own") {
      said = std::to_string(CrashHandler::WriteMiniDump(request, &signature_writer)) + " " + thread_identity();
    } else if (how == "owner") {
      kvn::platform::thread_file_identity as_owner(owner);
      said = std::to_string(CrashHandler::WriteMiniDump(request, &signature_writer)) + " " + thread_identity();
    } else if (how == "root-caller-then-owner") {
      kvn::platform::thread_file_identity as_root_caller(kvn::platform::file_identity{0, 0, {}});
      kvn::platform::thread_file_identity as_owner(owner);
      said = std::to_string(CrashHandler::WriteMiniDump(request, &signature_writer)) + " " + thread_identity();
    } else if (how == "requested-as-owner") {
      kvn::platform::thread_file_identity as_owner(owner);
      kvn::exceptions::request_dump(kvn::exceptions::dump_reason_standard);
      said = "- " + thread_identity();
    }
    kvn::testing::child_say(said);
  }
  return 0;
}

TEST(MachineOfAnotherUid, RootsOwnDumpIsRootsPrivateDumpWhateverTheThreadsIdentityAndNoFileTheOwnerMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "a machine folder of another uid needs root";
  std::string why;
  const std::string folder = kvn::testing::owners_machine("owners-dumps", why);
  if (folder.empty()) GTEST_SKIP() << why;
  const std::string dumps = folder + "/drive_c/ProgramData/Dumps";
  std::ofstream(dumps + "/taken.mdmp") << "the owner's";
  ASSERT_EQ(::chown((dumps + "/taken.mdmp").c_str(), owner_account, owner_account), 0);
  ASSERT_EQ(::chmod((dumps + "/taken.mdmp").c_str(), 0644), 0);

  struct row {
    const char* how;
    const char* name;  // empty: the dump names itself
    std::string said;
  };
  const std::string written = std::to_string(dump_result::written);
  const row rows[] = {
      {"own", "fresh.mdmp", written + " fsuid 0 capabilities"},
      {"own", "taken.mdmp", std::to_string(dump_result::file_not_created) + " fsuid 0 capabilities"},
      {"owner", "as-owner.mdmp", written + " fsuid 65534 no capabilities"},
      {"root-caller-then-owner", "nested.mdmp", written + " fsuid 65534 no capabilities"},
      {"requested-as-owner", "", "- fsuid 65534 no capabilities"},
  };
  std::vector<std::string> args = {folder};
  for (const row& r : rows) args.push_back(std::string(r.how) + ":" + r.name);
  auto writer = kvn::testing::child_process::start("root_writes_dumps_in_process", args);
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.how) + " " + r.name);
    EXPECT_EQ(writer.read_line(std::chrono::seconds(60)).value_or("nothing said"), r.said);
  }
  EXPECT_EQ(writer.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  for (const char* name : {"fresh.mdmp", "as-owner.mdmp", "nested.mdmp"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mode_owner_content(dumps + "/" + name), "600 0 MDMP");
    EXPECT_FALSE(owner_reads(dumps + "/" + name));
  }
  EXPECT_EQ(mode_owner_content(dumps + "/taken.mdmp"), "644 65534 the owner's");
  // The requested dump, written by the in-process writer (no dumper program here).
  std::vector<std::string> requested;
  for (const auto& entry : std::filesystem::directory_iterator(dumps))
    if (entry.path().filename().string().ends_with("i-manual.mdmp")) requested.push_back(entry.path().string());
  ASSERT_EQ(requested.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(requested[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_FALSE(owner_reads(requested[0]));
  const auto facts = kvn::testing::read_minidump(requested[0]);
  ASSERT_EQ(facts.exit_code, 0) << facts.error;
  const auto comments = facts.with("comment");
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_TRUE(comments[0].starts_with("comment Dumped by CrashHandler")) << comments[0];
}

}  // namespace
}  // namespace kvn::crashguard
