// The programs a root process starts on a machine folder that belongs to a user (the
// machine's administrator, who may change every program of its drives and where a
// tool's place leads): the build's tools program at a tool's place whatever the owner
// left there, a program below root's own program's folder, and any other only where
// nobody but root may change it or a folder on its way; everything else is refused
// with 5. The libraries such a process loads follow the same rule.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/base/path_mapper.h"
#include "platform/base/utf16.h"
#include "platform/loader/module.h"
#include "platform/processes/process_creation.h"
#include "platform/processes/waitable_process.h"
#include "platform/sync/wait.h"
#include "testing/child_process.h"
#include "testing/other_users.h"
#include "testing/windows_child.h"

namespace kvn::platform {
namespace {

using testing::child_process;
constexpr uid_t owner_account = 65534;

KVN_TEST_CHILD(exits_seven) { return 7; }

// Opens the machine folder argv[1] as root (its layout and the tools' places are made),
// says "ready" and waits; then starts each image of argv[2...] (a Windows path, the
// application name and the whole command line), running and then suspended (and
// resumed), and says "<exit code>" for each start, or "error <code>" when
// CreateProcessW refuses it.
KVN_TEST_CHILD(root_starts_images) {
  machine::switch_to(argv[1]);
  testing::child_say("ready");
  testing::child_hear();
  const std::string environment = std::string("KVN_TEST_CHILD=exits_seven") + '\0' + "KVN_MACHINE=" + argv[1] + '\0';
  for (int i = 2; i < argc; ++i) {
    const std::wstring image = from_utf8(argv[i]);
    testing::child_say(testing::windows_child_outcome(image, environment, ""));
    testing::child_say(testing::windows_child_outcome(image, environment, "", true));
  }
  return 0;
}

void write_program(const std::string& host, const std::string& body, uid_t owner) {
  std::ofstream(host) << "#!/bin/sh\n" << body;
  ASSERT_EQ(::chown(host.c_str(), owner, owner), 0) << host;
  ASSERT_EQ(::chmod(host.c_str(), 0755), 0) << host;
}

std::string make_folder(const std::string& host, uid_t owner, mode_t mode) {
  EXPECT_EQ(::mkdir(host.c_str(), mode), 0) << host;
  EXPECT_EQ(::chown(host.c_str(), owner, owner), 0) << host;
  return host;
}

bool exists(const std::string& host) {
  struct stat st {};
  return ::lstat(host.c_str(), &st) == 0;
}

// Whether nobody but root may change `host` or any folder above it, none of them a link.
bool only_roots_from_the_top(const std::string& host) {
  for (std::string path = host; !path.empty(); path = path.substr(0, path.rfind('/'))) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022)) return false;
  }
  return true;
}

TEST(MachineOfAnotherUid, RootStartsOnlyProgramsTheOwnerCantChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "a machine folder of another uid needs root";
  const std::string folder = machine::current().root() + "/owners-programs";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(folder.c_str(), owner_account, owner_account), 0);
  // What the programs would leave if they ran as root: only root may write here.
  const std::string marks = make_folder(folder + "-marks", 0, 0700);

  struct row {
    const char* what;
    std::string image;  // the Windows path started
    std::string said;   // what the root process says for it
  };
  std::vector<row> rows;
  const bool have_tools = ::access(system_tools_program(), X_OK) == 0;
  if (have_tools)
    rows.push_back({"the owner's script at a tool's place runs the tools program",
                    "C:\\Windows\\System32\\ipconfig.exe", "0"});
  else
    std::printf("[ SKIPPED  ] row: this build has no tools program\n");
  rows.push_back({"the owner's program", "C:\\Owner\\tool.exe", "error 5"});
  rows.push_back({"root's program in the owner's drive", "C:\\Roots\\tool.exe", "error 5"});
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  rows.push_back({"a program below root's own program's folder",
                  to_utf8(path_mapper::to_windows_under(folder, std::string(self, static_cast<std::size_t>(length)))),
                  "7"});
  if (only_roots_from_the_top("/usr/bin/true"))
    rows.push_back({"a host program only root may change", "Z:\\usr\\bin\\true", "0"});
  else
    std::printf("[ SKIPPED  ] row: /usr/bin/true or a folder above it is not root's alone\n");
  struct stat bin {};
  if (::lstat("/bin", &bin) == 0 && S_ISLNK(bin.st_mode) && only_roots_from_the_top("/usr/bin/true"))
    rows.push_back({"a host program reached through a link", "Z:\\bin\\true", "error 5"});
  else
    std::printf("[ SKIPPED  ] row: /bin is no link to a folder of root's alone\n");

  std::vector<std::string> images;
  for (const auto& r : rows) images.push_back(r.image);
  std::vector<std::string> args = {folder};
  args.insert(args.end(), images.begin(), images.end());
  auto root = child_process::start("root_starts_images", args);
  ASSERT_EQ(root.read_line(std::chrono::seconds(60)).value_or("nothing said"), "ready");

  // The owner's drive: its script at ipconfig.exe, its own program, and root's program
  // in a folder of root's there (the drive folder is the owner's: it may swap that folder).
  const std::string system32 = folder + "/drive_c/Windows/System32";
  ::unlink((system32 + "/ipconfig.exe").c_str());
  write_program(system32 + "/ipconfig.exe", "touch " + marks + "/ipconfig\nexit 9\n", owner_account);
  make_folder(folder + "/drive_c/Owner", owner_account, 0755);
  write_program(folder + "/drive_c/Owner/tool.exe", "touch " + marks + "/owner\n", owner_account);
  make_folder(folder + "/drive_c/Roots", 0, 0755);
  write_program(folder + "/drive_c/Roots/tool.exe", "touch " + marks + "/roots\n", 0);

  root.write_line("go on");
  for (const auto& r : rows) {
    EXPECT_EQ(root.read_line(std::chrono::seconds(60)).value_or("nothing said"), r.said) << r.what << ", running";
    EXPECT_EQ(root.read_line(std::chrono::seconds(60)).value_or("nothing said"), r.said) << r.what << ", suspended";
  }
  EXPECT_EQ(root.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  for (const char* mark : {"ipconfig", "owner", "roots"})
    EXPECT_FALSE(exists(marks + "/" + mark)) << mark << " ran as root";
}

// Works in the host folder argv[2] from its start, opens the machine folder argv[1] as
// root and starts this test program as exits_seven with no working folder named (its
// own); says "<exit code>" or "error <code>".
KVN_TEST_CHILD(root_starts_from_its_working_folder) {
  if (::chdir(argv[2]) != 0) return 2;
  machine::switch_to(argv[1]);
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 2;
  const std::wstring image = path_mapper::to_windows_under(argv[1], std::string(self, static_cast<std::size_t>(length)));
  const std::string environment = std::string("KVN_TEST_CHILD=exits_seven") + '\0' + "KVN_MACHINE=" + argv[1] + '\0';
  testing::child_say(testing::windows_child_outcome(image, environment, ""));
  return 0;
}

// A root process on the owner's machine that works in a folder below one only root may
// enter starts its child there: its own working folder is not looked up with the owner's
// rights.
TEST(MachineOfAnotherUid, RootStartsAChildInItsOwnWorkingFolderBelowARootOnlyFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "a machine folder of another uid and a root-only folder need root";
  const std::string folder = make_folder(machine::current().root() + "/owners-working-folder", owner_account, 0755);
  const std::string inner = make_folder(make_folder(folder + "-root-only", 0, 0700) + "/inner", 0, 0755);
  auto root = child_process::start("root_starts_from_its_working_folder", {folder, inner});
  EXPECT_EQ(root.read_line(std::chrono::seconds(60)).value_or("nothing said"), "7");
  EXPECT_EQ(root.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
}

// Opens the machine folder argv[1] as root, says "ready" and waits; then loads each
// library of argv[2...] (a Windows path) and says "loaded" for each, or "error <code>"
// when LoadLibraryW refuses it.
KVN_TEST_CHILD(root_loads_libraries) {
  machine::switch_to(argv[1]);
  testing::child_say("ready");
  testing::child_hear();
  for (int i = 2; i < argc; ++i) {
    const HMODULE module = LoadLibraryW(from_utf8(argv[i]).c_str());
    testing::child_say(module != nullptr ? "loaded" : "error " + std::to_string(GetLastError()));
  }
  return 0;
}

TEST(MachineOfAnotherUid, RootLoadsOnlyLibrariesTheOwnerCantChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "a machine folder of another uid needs root";
  // The owner passes the folders above its machine folder, as a real owner does.
  const std::string above = machine::current().root();
  if (::chmod(above.c_str(), 0711) != 0) GTEST_SKIP() << "can't open " << above << " to other users";
  if (const std::string closed = testing::folder_above_closed_to_others(above); !closed.empty())
    GTEST_SKIP() << closed << " can't be passed by other users";
  const std::string folder = above + "/owners-libraries";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(folder.c_str(), owner_account, owner_account), 0);

  struct row {
    const char* what;
    std::string library;  // the Windows path loaded
    std::string said;     // what the root process says for it
  };
  std::vector<row> rows = {
      {"the owner's library", "C:\\Owner\\lib.dll", "error 5"},
      {"root's library in a folder of root's in the owner's drive", "C:\\Roots\\lib.dll", "error 5"},
      {"a library beside root's own program", to_utf8(path_mapper::to_windows_under(folder, KVN_TEST_MODULE_PATH)),
       "loaded"},
  };
  // The C library (loaded already) by its own name, and by a name through a link. Found
  // through a function of its own that no sanitizer puts one of its own in front of.
  Dl_info info{};
  char real[PATH_MAX];
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::gnu_get_libc_version), &info), 0);
  ASSERT_NE(::realpath(info.dli_fname, real), nullptr);
  if (only_roots_from_the_top(real))
    rows.push_back({"a host library only root may change", to_utf8(path_mapper::to_windows_under(folder, real)),
                    "loaded"});
  else
    std::printf("[ SKIPPED  ] row: %s or a folder above it is not root's alone\n", real);
  struct stat lib {};
  if (::lstat("/lib", &lib) == 0 && S_ISLNK(lib.st_mode) && std::string(real).starts_with("/usr/lib/") &&
      only_roots_from_the_top(real))
    rows.push_back({"a host library reached through a link",
                    to_utf8(path_mapper::to_windows_under(folder, std::string(real).substr(4))), "error 5"});
  else
    std::printf("[ SKIPPED  ] row: /lib is no link to /usr/lib\n");

  std::vector<std::string> args = {folder};
  for (const auto& r : rows) args.push_back(r.library);
  auto root = child_process::start("root_loads_libraries", args);
  ASSERT_EQ(root.read_line(std::chrono::seconds(60)).value_or("nothing said"), "ready");
  // The owner's library in its drive, and root's own copy in a folder of root's there
  // (the drive folder and the machine folder above it are the owner's: it may swap them).
  make_folder(folder + "/drive_c/Owner", owner_account, 0755);
  std::filesystem::copy_file(KVN_TEST_MODULE_PATH, folder + "/drive_c/Owner/lib.dll");
  ASSERT_EQ(::chown((folder + "/drive_c/Owner/lib.dll").c_str(), owner_account, owner_account), 0);
  make_folder(folder + "/drive_c/Roots", 0, 0755);
  std::filesystem::copy_file(KVN_TEST_MODULE_PATH, folder + "/drive_c/Roots/lib.dll");
  ASSERT_EQ(::chmod((folder + "/drive_c/Roots/lib.dll").c_str(), 0644), 0);

  root.write_line("go on");
  for (const auto& r : rows)
    EXPECT_EQ(root.read_line(std::chrono::seconds(60)).value_or("nothing said"), r.said) << r.what;
  EXPECT_EQ(root.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
}

}  // namespace
}  // namespace kvn::platform
