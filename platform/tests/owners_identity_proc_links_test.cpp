// Root with the identity of the machine folder's owner: the thread keeps none of
// root's capabilities while it has it and gets back exactly what it had, and what it
// looks at by path passes no /proc link that leads to a process's folder or file by
// itself (/proc/self/cwd and the like), while ordinary links and the owner's own
// readable folders are reached as before. The host's firmware table serves root on the
// owner's machine only where the owner could read it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/base/utf16.h"
#include "platform/base/handle_table.h"
#include "platform/files/files.h"
#include "platform/files/find.h"
#include "platform/files/io_object.h"
#include "platform/system/firmware_table.h"
#include "platform/system/hardware_facts.h"
#include "platform/security/thread_file_identity.h"
#include "testing/child_process.h"
#include "testing/owners_machine.h"

namespace kvn::platform {
namespace {

using kvn::testing::child_process;
using kvn::testing::make_folder;
using kvn::testing::owner_account;
using kvn::testing::write_file;

// What the kernel holds for the calling thread: its effective capabilities, file-system
// uid and gid and supplementary groups, from /proc/thread-self/status.
struct thread_credentials {
  std::string capabilities;
  std::string fsuid;
  std::string fsgid;
  std::string groups;
  bool operator==(const thread_credentials&) const = default;
};

std::ostream& operator<<(std::ostream& out, const thread_credentials& c) {
  return out << "CapEff " << c.capabilities << ", fsuid " << c.fsuid << ", fsgid " << c.fsgid << ", groups ["
             << c.groups << "]";
}

thread_credentials thread_credentials_now() {
  std::ifstream in("/proc/thread-self/status");
  thread_credentials c;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line.substr(line.find(':') + 1));
    std::string real, effective, saved, filesystem;
    if (line.starts_with("CapEff:")) fields >> c.capabilities;
    if (line.starts_with("Uid:")) fields >> real >> effective >> saved >> c.fsuid;
    if (line.starts_with("Gid:")) fields >> real >> effective >> saved >> c.fsgid;
    if (line.starts_with("Groups:")) {
      for (std::string group; fields >> group;) c.groups += (c.groups.empty() ? "" : " ") + group;
    }
  }
  return c;
}

constexpr const char* no_capabilities = "0000000000000000";

TEST(OwnersIdentity, CarriesNoCapabilityAndGivesBackExactlyWhatTheThreadHad) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another account's identity needs root";
  const thread_credentials before = thread_credentials_now();
  ASSERT_NE(before.capabilities, no_capabilities) << before;
  const file_identity owner{owner_account, owner_account, {owner_account}};
  {
    thread_file_identity as_owner(owner);
    ASSERT_TRUE(as_owner.taken());
    const thread_credentials during = thread_credentials_now();
    EXPECT_EQ(during.capabilities, no_capabilities) << during;
    EXPECT_EQ(during.fsuid, "65534");
    EXPECT_EQ(during.fsgid, "65534");
    EXPECT_EQ(during.groups, "65534");
    EXPECT_TRUE(thread_acts_as_another_account());
  }
  EXPECT_EQ(thread_credentials_now(), before);
  EXPECT_FALSE(thread_acts_as_another_account());

  // The owner's identity inside a root caller's (as a dump file is resolved for a root
  // caller of the dump service): each scope gives back what was there when it began.
  {
    thread_file_identity as_root_caller(file_identity{0, 0, {}});
    ASSERT_TRUE(as_root_caller.taken());
    const thread_credentials root_caller = thread_credentials_now();
    EXPECT_EQ(root_caller.capabilities, before.capabilities) << "root's own identity keeps root's capabilities";
    EXPECT_FALSE(thread_acts_as_another_account());
    {
      thread_file_identity as_owner(owner);
      ASSERT_TRUE(as_owner.taken());
      EXPECT_EQ(thread_credentials_now().capabilities, no_capabilities);
      // Without capabilities, another account's identity can't be taken on top: the call
      // says so and the thread stays as it is.
      const thread_credentials owners = thread_credentials_now();
      {
        thread_file_identity third(file_identity{4242, 4242, {}});
        EXPECT_FALSE(third.taken());
        EXPECT_EQ(thread_credentials_now(), owners);
      }
      EXPECT_EQ(thread_credentials_now(), owners);
    }
    EXPECT_EQ(thread_credentials_now(), root_caller);
  }
  EXPECT_EQ(thread_credentials_now(), before);
}

// What reading the folder `windows` (a Windows path) gives: its file secret.txt read
// ("read <content>" or the error), its attributes ("attributes" or the error) and its
// listing (the names, or the error).
std::string looks_at(const std::wstring& windows) {
  std::string said;
  const std::wstring file = windows + L"\\secret.txt";
  HANDLE opened = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    said += "error " + std::to_string(GetLastError());
  } else {
    char buffer[64] = {};
    DWORD got = 0;
    ReadFile(opened, buffer, sizeof buffer - 1, &got, nullptr);
    CloseHandle(opened);
    said += "read " + std::string(buffer, got);
  }
  said += GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES ? ", attributes"
                                                                        : ", error " + std::to_string(GetLastError());
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileW((windows + L"\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) {
    said += ", error " + std::to_string(GetLastError());
  } else {
    std::string names;
    do {
      const std::string name = to_utf8(found.cFileName);
      if (name != "." && name != "..") names += " " + name;
    } while (FindNextFileW(find, &found));
    FindClose(find);
    said += "," + names;
  }
  return said;
}

// Uses the machine folder argv[1] as root; then for each line heard: "cd <host folder>"
// works there (said back as "in"), "end" stops, any other line is a Windows folder,
// answered with what looks_at() gives.
KVN_TEST_CHILD(root_looks_at_folders) {
  machine::switch_to(argv[1]);
  for (;;) {
    const auto line = kvn::testing::child_hear();
    if (!line || *line == "end") return 0;
    if (line->starts_with("cd ")) {
      kvn::testing::child_say(::chdir(line->substr(3).c_str()) == 0 ? "in" : "no such folder");
      continue;
    }
    kvn::testing::child_say(looks_at(from_utf8(*line)));
  }
}

// As root on a machine folder of an ordinary account: a folder the owner may read is
// reached by its Z: path and by an ordinary link of the owner's drive; the same folder,
// and one below a folder only root may enter, are refused through root's own /proc
// links in all their forms (the file's content, its attributes, its name), as is a
// drive folder the owner swapped for such a link.
TEST(OwnersIdentity, RootOnTheOwnersMachinePassesNoProcLinkOfItsOwn) {
  if (const std::string why_not = kvn::testing::why_owners_machine_cannot_run(); !why_not.empty())
    GTEST_SKIP() << why_not;
  const std::string above = machine::current().root();
  const std::string folder = make_folder(above + "/owners-proc-links", owner_account, 0755);
  make_folder(folder + "/drive_c", owner_account, 0755);
  // A folder the owner may read, and one of root's below a folder only root may enter.
  const std::string open = make_folder(above + "/open-work", 0, 0755);
  write_file(open + "/secret.txt", "readable", 0, 0644);
  const std::string closed = make_folder(make_folder(above + "/roots", 0, 0700) + "/work", 0, 0755);
  write_file(closed + "/secret.txt", "root's", 0, 0644);
  // The owner's links in its drive: an ordinary one to the open folder, one to /proc/self/cwd.
  for (const auto& [link, target] : {std::pair<std::string, std::string>{"/drive_c/hostlink", open},
                                     {"/drive_c/proclink", "/proc/self/cwd"}}) {
    ASSERT_EQ(::symlink(target.c_str(), (folder + link).c_str()), 0) << link;
    ASSERT_EQ(::lchown((folder + link).c_str(), owner_account, owner_account), 0);
  }
  std::string z_open = "Z:" + open;
  std::replace(z_open.begin(), z_open.end(), '/', '\\');

  auto root = child_process::start("root_looks_at_folders", {folder});
  const auto ask = [&](const std::string& line) {
    root.write_line(line);
    return root.read_line(std::chrono::seconds(60)).value_or("nothing said");
  };
  const std::string refused = "error 5, error 5, error 5";
  struct row {
    const char* where;  // the host folder root works in
    std::string path;   // the Windows folder looked at
    std::string said;
  };
  const row rows[] = {
      {"open", z_open, "read readable, attributes, secret.txt"},
      {"open", "C:\\hostlink", "read readable, attributes, secret.txt"},
      {"open", "Z:\\proc\\self\\cwd", refused},
      {"open", "C:\\proclink", refused},
      {"closed", "Z:\\proc\\self\\cwd", refused},
      {"closed", "\\\\?\\Z:\\proc\\self\\cwd", refused},
      {"closed", "Z:\\proc\\thread-self\\cwd", refused},
      {"closed", "C:\\proclink", refused},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.where) + ": " + r.path);
    ASSERT_EQ(ask("cd " + (std::string(r.where) == "open" ? open : closed)), "in");
    EXPECT_EQ(ask(r.path), r.said);
  }
  // The drive folder itself swapped for a link to root's working folder: nothing of it,
  // not even a name.
  ASSERT_EQ(ask("cd " + closed), "in");
  ASSERT_EQ(::rename((folder + "/drive_c").c_str(), (folder + "/drive_c.old").c_str()), 0);
  ASSERT_EQ(::symlink("/proc/self/cwd", (folder + "/drive_c").c_str()), 0);
  ASSERT_EQ(::lchown((folder + "/drive_c").c_str(), owner_account, owner_account), 0);
  const std::string swapped = ask("C:\\");
  EXPECT_EQ(swapped.find("secret"), std::string::npos) << swapped;
  EXPECT_EQ(swapped.find("root's"), std::string::npos) << swapped;
  root.write_line("end");
  EXPECT_EQ(root.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
}

// The machine's own table: a header (version 3.0, six bytes) and an end structure.
std::string machine_table() {
  std::string table(8, '\0');
  table[1] = 3;
  table[4] = 6;
  return table + std::string("\x7F\x04\x00\x00\x00\x00", 6);
}

// Uses the machine folder argv[1] as root with the host files read below argv[2], and
// says which firmware table it gets: "host", "machine" or "other <size>".
KVN_TEST_CHILD(root_reads_the_firmware_table) {
  machine::switch_to(argv[1]);
  set_host_facts_root_for_testing(std::string(argv[2]));
  std::ofstream(machine_hardware_file("smbios"), std::ios::binary) << machine_table();
  const UINT size = GetSystemFirmwareTable(RSMB_PROVIDER, 0, nullptr, 0);
  std::string table(size, '\0');
  if (size == 0 || GetSystemFirmwareTable(RSMB_PROVIDER, 0, table.data(), size) != size) {
    kvn::testing::child_say("none " + std::to_string(GetLastError()));
    return 0;
  }
  kvn::testing::child_say(table == machine_table() ? "machine"
                          : table.find("HOSTTABLE") != std::string::npos ? "host"
                                                                          : "other " + std::to_string(size));
  return 0;
}

// The host's firmware table serves root on the owner's machine only when the owner may
// read it; root on its own machine reads it either way.
TEST(OwnersIdentity, RootUsesTheHostsFirmwareTableOnTheOwnersMachineOnlyWhereTheOwnerCouldReadIt) {
  if (const std::string why_not = kvn::testing::why_owners_machine_cannot_run(); !why_not.empty())
    GTEST_SKIP() << why_not;
  const std::string above = machine::current().root();
  const std::string owners = make_folder(above + "/owners-firmware", owner_account, 0755);
  const std::string roots = make_folder(above + "/roots-firmware", 0, 0755);
  // The fake host, passable by everyone: its table is root's alone (0400) or readable.
  const std::string host = make_folder(above + "/host", 0, 0755);
  std::string dir = host;
  for (const char* sub : {"/sys", "/firmware", "/dmi", "/tables"}) dir = make_folder(dir + sub, 0, 0755);
  write_file(dir + "/DMI", std::string("\x7F\x04\x00\x00HOSTTABLE", 13), 0, 0400);
  write_file(dir + "/smbios_entry_point", std::string("_SM3_\x18\x18\x03\x05\x04\x01", 11), 0, 0444);
  struct row {
    std::string machine;
    mode_t table_mode;
    const char* said;
  };
  const row rows[] = {
      {owners, 0400, "machine"},
      {owners, 0444, "host"},
      {roots, 0400, "host"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.machine + " " + std::to_string(r.table_mode));
    ASSERT_EQ(::chmod((dir + "/DMI").c_str(), r.table_mode), 0);
    auto root = child_process::start("root_reads_the_firmware_table", {r.machine, host});
    EXPECT_EQ(root.read_line(std::chrono::seconds(60)).value_or("nothing said"), r.said);
    EXPECT_EQ(root.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  }
}

}  // namespace
}  // namespace kvn::platform
