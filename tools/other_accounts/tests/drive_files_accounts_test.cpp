// What the owner's programs make below the drive of an opened machine is never another
// account's to write, whatever the owner's umask: the reporter's log, status and lock
// files, and the files and folders of CreateFileW, _wfopen_s and CreateDirectoryW. The
// close narrows nothing below the drive folders, so a hard link another account made to one
// while the machine was opened must never write it; the reporter's lock file is the owner's
// alone (0600), so no other account opens it to hold the reporter up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf16.h"
#include "platform/files/files.h"
#include "platform/files/wide_stdio.h"
#include "testing/child_process.h"
#include "tools/other_accounts/tests/accounts.h"
#include "tools/other_accounts/tests/opened_machine.h"

namespace kvn {
namespace {

using namespace std::chrono_literals;
using namespace other_accounts;

constexpr const char* kLogFolder = "/drive_c/ProgramData/Ostrel/Antivirus/log";

// The owner, under the umask argv[1] (octal): makes C:\ProgramData\Made (CreateDirectoryW),
// and in it created.bin (CreateFileW) and appended.log (_wfopen_s "a"). Says "made" or what
// failed.
KVN_TEST_CHILD(makes_drive_entries) {
  ::umask(static_cast<mode_t>(std::stoul(argv[1], nullptr, 8)));
  if (!CreateDirectoryW(L"C:\\ProgramData\\Made", nullptr)) {
    testing::child_say("CreateDirectoryW " + std::to_string(GetLastError()));
    return 1;
  }
  HANDLE file = CreateFileW(L"C:\\ProgramData\\Made\\created.bin", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    testing::child_say("CreateFileW " + std::to_string(GetLastError()));
    return 1;
  }
  CloseHandle(file);
  FILE* log = nullptr;
  if (const errno_t e = _wfopen_s(&log, L"C:\\ProgramData\\Made\\appended.log", L"a"); e != 0) {
    testing::child_say("_wfopen_s " + std::to_string(e));
    return 1;
  }
  std::fputs("line\n", log);
  std::fclose(log);
  testing::child_say("made");
  return 0;
}

// Another account: for each path argv[2..], whether it can open it read-only ("opened" or
// "closed"), make an entry in it where it is a folder ("wrote" or "kept"), and hard-link it
// into its folder argv[1] ("linked" or "refused"). Says "<name> <open> [<entry>] <link>"
// for each, then "end".
KVN_TEST_CHILD(tries_the_owners_files) {
  const std::string into = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::filesystem::path path = argv[i];
    const std::string name = path.filename().string();
    std::string said = name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    said += fd >= 0 ? " opened" : " closed";
    if (fd >= 0) ::close(fd);
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      const int made = ::open((path / "x-made").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      said += made >= 0 ? " wrote" : " kept";
      if (made >= 0) ::close(made);
    }
    said += ::link(path.c_str(), (into + "/" + name).c_str()) == 0 ? " linked" : " refused";
    testing::child_say(said);
  }
  testing::child_say("end");
  return 0;
}

// The mode bits of `path` (the link itself where it is one), or -1.
int mode_of(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

bool hard_links_protected() {
  std::ifstream setting("/proc/sys/fs/protected_hardlinks");
  int value = 0;
  return (setting >> value) && value == 1;
}

class DriveFilesOfTheOwner : public opened_machine_test {};

TEST_F(DriveFilesOfTheOwner, GiveNoOtherAccountWriteWhateverTheOwnersUmask) {
  const uid_t other = kOthers[0].uid;
  const std::string links = platform::machine::current().root() + "/links";
  ASSERT_EQ(::mkdir(links.c_str(), 0700), 0);
  ASSERT_EQ(::chown(links.c_str(), other, other), 0);
  const bool protected_links = hard_links_protected();
  if (!protected_links) std::printf("fs.protected_hardlinks is not 1: another account's links are not tried\n");
  for (const char* mask : {"000", "002"}) {
    SCOPED_TRACE(std::string("umask ") + mask);
    // Each umask makes the reporter's folders and files anew.
    std::error_code ec;
    std::filesystem::remove_all(folder_ + "/drive_c/ProgramData/Ostrel", ec);
    std::filesystem::remove_all(folder_ + "/drive_c/ProgramData/Made", ec);
    for (const auto& entry : std::filesystem::directory_iterator(links)) std::filesystem::remove(entry.path(), ec);

    const std::string sent = run_as(kOwner, {"/bin/sh", "-c", std::string("umask ") + mask + " && exec \"$0\" \"$@\"",
                                             KVN_KESTROX_PATH, "--send", "logs", "--force"});
    EXPECT_EQ(sent.find("Another instance"), std::string::npos) << sent;
    auto maker = start(kOwner, "makes_drive_entries", {mask});
    EXPECT_EQ(maker.read_line_unless_hung(60s).value_or("nothing said"), "made");
    EXPECT_EQ(maker.wait_for_unless_hung(60s).value_or(-1), 0);

    const std::string log = folder_ + kLogFolder;
    const std::string made = folder_ + "/drive_c/ProgramData/Made";
    EXPECT_EQ(mode_of(log + "/Kestrox.lock"), 0600) << sent;
    const std::vector<std::string> entries = {log + "/Kestrox.lock", log + "/Kestrox.log", log + "/Kestrox.status",
                                              made + "/created.bin", made + "/appended.log", made, log};
    for (const std::string& path : entries) {
      struct stat st{};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path << "\n" << sent;
      EXPECT_EQ(st.st_uid, kOwner) << path;
      EXPECT_EQ(st.st_mode & 022, 0u) << path << " " << std::oct << (st.st_mode & 07777);
    }
    if (std::string(mask) != "000") continue;
    // Under umask 000, as careless as it gets: the other account links none of them, opens
    // not the lock file and makes nothing in the folders.
    std::vector<std::string> args = {links};
    args.insert(args.end(), entries.begin(), entries.end());
    auto tries = start(other, "tries_the_owners_files", args, kOthers[0].session);
    std::vector<std::string> said;
    for (std::string line; (line = tries.read_line_unless_hung(60s).value_or("end")) != "end";) said.push_back(line);
    EXPECT_EQ(tries.wait_for_unless_hung(60s).value_or(-1), 0);
    ASSERT_EQ(said.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string name = std::filesystem::path(entries[i]).filename().string();
      const std::string expected = name + (i == 0 ? " closed" : " opened") + (i >= 5 ? " kept" : "") + " refused";
      // Without the host's protection any account may link what it can't write.
      const std::size_t compared = protected_links ? std::string::npos : expected.size() - 8;
      EXPECT_EQ(said[i].substr(0, compared), expected.substr(0, compared));
    }
  }
}

}  // namespace
}  // namespace kvn
