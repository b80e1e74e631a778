// Crashes in child processes: the installed crash guard writes the unhandled-crash
// dump, read back with the independent reader of the minidump format.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "framework/crashguard/crashguard_module.h"
#include "framework/crashguard/tests/crashguard_fixture.h"
#include "platform/base/machine.h"
#include "platform/security/machine_owner_identity.h"
#include "platform/security/thread_file_identity.h"
#include "platform/system/system_time.h"
#include "platform/threads/thread.h"
#include "testing/child_process.h"
#include "testing/minidump_reader.h"
#include "testing/other_users.h"
#include "testing/owners_machine.h"

namespace kvn::crashguard {
namespace {

using testing::dump_directory;
using testing::dumper_directory;

__attribute__((no_sanitize("undefined"), noinline)) void write_through_null() {
  volatile char* target = nullptr;
  *target = 1;
}

// Recurses until the stack overflows: the deliberate fault the child dumps.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) int recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return recurse(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop

// Installs the crash guard as the reporter does, tells the parent the crashing
// thread, then crashes the way argv[1] names.
KVN_TEST_CHILD(crashing_child) {
  testing::no_settings settings;
  set_crash_settings_for_testing(&settings);
  const std::string how = argv[1];
  const std::wstring dumper = argc > 2 ? std::wstring(argv[2], argv[2] + std::strlen(argv[2])) : L"C:\\Empty";
  const std::int32_t installed = GlobalModuleHolder::Get().InstallWithDumper(dump_directory, dumper, 0x3EF, 3);
  if (how == "thread-stack") {
    // A thread of the C++ library, not one the layer started.
    std::thread thread([installed] {
      kvn::testing::child_say(std::to_string(installed) + " " + std::to_string(GetCurrentThreadId()));
      recurse(0);
    });
    thread.join();
    return 0;
  }
  kvn::testing::child_say(std::to_string(installed) + " " + std::to_string(GetCurrentThreadId()));
  if (how == "null") write_through_null();
  if (how == "stack") return recurse(0);
  if (how == "abort") std::abort();
  return 0;
}

struct crash_outcome {
  std::string installed;
  std::string thread_id;
  int exit_code = -1;
  std::vector<std::wstring> files;
};

crash_outcome crash_child(const std::string& how, const std::vector<std::string>& extra = {}) {
  crash_outcome outcome;
  std::vector<std::string> args = {how};
  args.insert(args.end(), extra.begin(), extra.end());
  auto child = kvn::testing::child_process::start("crashing_child", args);
  const std::string line = child.read_line(std::chrono::seconds(60)).value_or("");
  const auto blank = line.find(' ');
  outcome.installed = line.substr(0, blank);
  outcome.thread_id = blank == std::string::npos ? "" : line.substr(blank + 1);
  outcome.exit_code = child.wait_for(std::chrono::seconds(120)).value_or(-1);
  outcome.files = testing::dump_files();
  return outcome;
}

// Each case starts with an empty dump folder (the folder is the test program's).
class crash_dump_test : public testing::crash_guard_test {
 protected:
  void SetUp() override {
    crash_guard_test::SetUp();
    for (const std::wstring& file : testing::dump_files()) DeleteFileW((dump_directory + L"\\" + file).c_str());
  }
};

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

TEST_F(crash_dump_test, ANullPointerWriteInAChildLeavesTheUnhandledCrashDump) {
  FILETIME before{};
  GetSystemTimeAsFileTime(&before);
  const crash_outcome outcome = crash_child("null");
  EXPECT_EQ(outcome.installed, "1");
  ASSERT_EQ(outcome.files.size(), 1u);
  const std::wstring& name = outcome.files[0];
  // "unp" + the high and the low 32 bits of the time, in decimal.
  EXPECT_TRUE(name.starts_with(L"unp" + std::to_wstring(before.dwHighDateTime)) ||
              name.starts_with(L"unp" + std::to_wstring(before.dwHighDateTime + 1)))
      << narrow(name);
  EXPECT_TRUE(name.ends_with(L"i-unhandled.mdmp")) << narrow(name);

  const auto facts = kvn::testing::read_minidump(testing::host_of(dump_directory + L"\\" + name));
  ASSERT_EQ(facts.exit_code, 0) << facts.error;
  const auto exceptions = facts.with("exception");
  ASSERT_EQ(exceptions.size(), 1u);
  // The crashing thread, an access violation writing (1) address 0.
  EXPECT_EQ(exceptions[0].rfind("exception " + outcome.thread_id + " C0000005 ", 0), 0u) << exceptions[0];
  EXPECT_TRUE(exceptions[0].ends_with(" 1 0")) << exceptions[0];
  bool thread_listed = false;
  for (const auto& thread : facts.with("thread")) thread_listed |= thread.rfind("thread " + outcome.thread_id + " ", 0) == 0;
  EXPECT_TRUE(thread_listed);
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  const std::string program = std::string(self, static_cast<std::size_t>(length));
  const std::string program_name = program.substr(program.find_last_of('/') + 1);
  bool program_listed = false;
  for (const auto& module : facts.with("module")) program_listed |= module.ends_with(program_name);
  EXPECT_TRUE(program_listed);
  EXPECT_EQ(facts.with("comment"), std::vector<std::string>{"comment Dumped by CrashHandler"});
}

TEST_F(crash_dump_test, AStackOverflowLeavesADumpOnTheMainThreadAndOnALibraryThread) {
  for (const std::string how : {"stack", "thread-stack"}) {
    SCOPED_TRACE(how);
    for (const std::wstring& file : testing::dump_files()) DeleteFileW((dump_directory + L"\\" + file).c_str());
    const crash_outcome outcome = crash_child(how);
    EXPECT_EQ(outcome.exit_code, 0xFD);
    ASSERT_EQ(outcome.files.size(), 1u);
    const auto facts = kvn::testing::read_minidump(testing::host_of(dump_directory + L"\\" + outcome.files[0]));
    ASSERT_EQ(facts.exit_code, 0) << facts.error;
    const auto exceptions = facts.with("exception");
    ASSERT_EQ(exceptions.size(), 1u);
    EXPECT_EQ(exceptions[0].rfind("exception " + outcome.thread_id + " C00000FD ", 0), 0u) << exceptions[0];
    bool thread_listed = false;
    for (const auto& thread : facts.with("thread"))
      thread_listed |= thread.rfind("thread " + outcome.thread_id + " ", 0) == 0;
    EXPECT_TRUE(thread_listed);
  }
}

TEST_F(crash_dump_test, AnAbortLeavesADump) {
  const crash_outcome outcome = crash_child("abort");
  ASSERT_EQ(outcome.files.size(), 1u);
  const auto facts = kvn::testing::read_minidump(testing::host_of(dump_directory + L"\\" + outcome.files[0]));
  ASSERT_EQ(facts.exit_code, 0) << facts.error;
  const auto exceptions = facts.with("exception");
  ASSERT_EQ(exceptions.size(), 1u);
  EXPECT_EQ(exceptions[0].rfind("exception " + outcome.thread_id + " 40000015 ", 0), 0u) << exceptions[0];
}

TEST_F(crash_dump_test, TheDumperProgramWritesTheCrashDumpWhenItIsThere) {
  const std::string host = kvn::platform::tests::prepare_host_path(testing::dumper_path);
  ::unlink(host.c_str());
  ASSERT_EQ(::symlink(KVN_DUMPWRIGHT_PATH, host.c_str()), 0);
  const crash_outcome outcome = crash_child("null", {narrow(dumper_directory)});
  EXPECT_EQ(outcome.installed, "0");
  ASSERT_EQ(outcome.files.size(), 1u);
  EXPECT_TRUE(outcome.files[0].starts_with(L"unp") && outcome.files[0].ends_with(L"i-unhandled.mdmp"))
      << narrow(outcome.files[0]);
  const auto facts = kvn::testing::read_minidump(testing::host_of(dump_directory + L"\\" + outcome.files[0]));
  ASSERT_EQ(facts.exit_code, 0) << facts.error;
  const auto exceptions = facts.with("exception");
  ASSERT_EQ(exceptions.size(), 1u);
  EXPECT_EQ(exceptions[0].rfind("exception " + outcome.thread_id + " C0000005 ", 0), 0u) << exceptions[0];
}


// ---- A root process on a machine folder of another account (uid 65534) -----------

// Makes every capset of the calling thread fail with EPERM, as a kernel that refuses the
// step would: the thread can't raise its effective capabilities again.
bool refuse_capset_on_this_thread() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_capset, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// Uses the machine folder argv[1] as root with the crash guard installed as the reporter
// installs it (its dumper in the folder argv[3]), takes the machine owner's identity on
// this thread, and then, as argv[2] says: faults ("fault"); faults after capset was made
// to fail ("give-back-fails"); leaves the scope after capset was made to fail
// ("scope-end-fails"); asks the dumper for a manual dump and ends with its result
// ("manual").
KVN_TEST_CHILD(crashing_as_owner) {
  ::setenv("KVN_MACHINE", argv[1], 1);
  kvn::platform::machine::switch_to(argv[1]);
  testing::no_settings settings;
  set_crash_settings_for_testing(&settings);
  const std::string how = argv[2];
  const std::wstring dumper(argv[3], argv[3] + std::strlen(argv[3]));
  const std::int32_t installed = GlobalModuleHolder::Get().InstallWithDumper(dump_directory, dumper, 0x3EF, 3);
  {
    kvn::platform::thread_file_identity as_owner(kvn::platform::machine_owner_identity());
    if (!as_owner.taken()) return 3;
    if (how != "fault" && how != "manual" && !refuse_capset_on_this_thread()) return 4;
    kvn::testing::child_say(std::to_string(installed));
    if (how == "manual")
      return GlobalModuleHolder::Get().ManualDumpExternal(nullptr, nullptr, nullptr, nullptr, 0, true);
    if (how != "scope-end-fails") write_through_null();
  }
  return 0;
}

// The crash guard's dump of a root process whose faulting thread holds the owner's
// identity is root's 0600 (the dumper's, where the dumper is in a folder the owner can't
// reach, beside the program), as is a manual dump the dumper writes for such a thread; a
// give-back that fails ends the process with no dump.
TEST(MachineOfAnotherUid, ADumpInsideTheOwnersIdentityIsRootsPrivateOneOrNoneWhenTheGiveBackFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "a machine folder of another uid needs root";
  std::string why;
  const std::string folder = kvn::testing::owners_machine("owners-machine", why);
  if (folder.empty()) GTEST_SKIP() << why;
  const std::string dumps = folder + "/drive_c/ProgramData/Dumps";
  // The dumper beside the program, in a folder only root may enter.
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
  const std::filesystem::path private_folder =
      program.parent_path() / ("private-dumper-" + std::to_string(::getpid()));
  std::filesystem::remove_all(private_folder);
  ASSERT_EQ(::mkdir(private_folder.c_str(), 0700), 0);
  std::filesystem::copy_file(KVN_DUMPWRIGHT_PATH, private_folder / "Dumpwright.exe");
  std::string dumper_windows = "Z:" + private_folder.string();
  for (char& c : dumper_windows)
    if (c == '/') c = '\\';

  struct row {
    const char* how;
    bool dumper;
    int exit_code;
    const char* comment;  // of the one dump; null: no dump
  };
  const row rows[] = {
      {"fault", false, 5, "comment Dumped by CrashHandler"},
      {"fault", true, 5, "comment Dumped by Dumpwright"},
      // The dumper, which the owner's identity can't reach, is looked up and started with root's.
      {"manual", true, dump_result::written, "comment Dumped by Dumpwright"},
      {"give-back-fails", true, 128 + SIGKILL, nullptr},
      {"scope-end-fails", true, 128 + SIGKILL, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.how) + (r.dumper ? " with the dumper" : " alone"));
    for (const auto& entry : std::filesystem::directory_iterator(dumps)) std::filesystem::remove(entry.path());
    auto child = kvn::testing::child_process::start(
        "crashing_as_owner", {folder, r.how, r.dumper ? dumper_windows : std::string("C:\\Empty")});
    EXPECT_EQ(child.read_line(std::chrono::seconds(60)).value_or("nothing said"), r.dumper ? "0" : "1");
    EXPECT_EQ(child.wait_for(std::chrono::seconds(120)).value_or(-1), r.exit_code);
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dumps)) found.push_back(entry.path().string());
    if (r.comment == nullptr) {
      EXPECT_TRUE(found.empty()) << found.front();
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(found[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_FALSE(kvn::testing::owner_reads(found[0]));
    const auto facts = kvn::testing::read_minidump(found[0]);
    ASSERT_EQ(facts.exit_code, 0) << facts.error;
    const auto comments = facts.with("comment");
    ASSERT_EQ(comments.size(), 1u);
    EXPECT_TRUE(comments[0].starts_with(r.comment)) << comments[0];
  }
  std::filesystem::remove_all(private_folder);
}

}  // namespace
}  // namespace kvn::crashguard
