// A name whose holders have all ended is free for every account the machine admits: named
// objects (an event, a mutex, a mapping with its data) that a process of root's, of another
// account or of the owner left by ending without closing them, 0600 files the next account
// can't open. That account's create makes its own object where the sticky objects/ folder
// lets it remove the files, and its open answers 2; where it can't (another account's
// create meeting the owner's), the create answers 5 with a line until the owner's or
// root's next program, whose fit removes them. An object a live process holds stays its
// account's: 5, with a line naming the holder where the caller can tell.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf16.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "platform/system/file_mapping.h"
#include "testing/child_process.h"
#include "testing/other_users.h"
#include "testing/program_run.h"
#include "tools/other_accounts/tests/accounts.h"
#include "tools/other_accounts/tests/opened_machine.h"

namespace kvn {
namespace {

using testing::child_process;
using namespace std::chrono_literals;
using namespace other_accounts;

constexpr const char* kKinds[] = {"Event", "Mutex", "Map"};

std::wstring wide(const std::string& text) { return platform::from_utf8(text); }

// Makes, for each prefix argv[1..], the named event <prefix>Event, mutex <prefix>Mutex and
// mapping <prefix>Map (4096 bytes, written 'L' through a view); says "left" (or what
// failed) and ends at once, without closing any of them. With "hold" as argv[1], says
// "held" instead and keeps them until told; with "fork", forks a child that keeps them
// (its copies of the descriptions) until a line comes on the standard input it shares (a
// raw read: the forked child makes no other call), says "held" and ends at once.
KVN_TEST_CHILD(leaves_objects) {
  const std::string how = argv[1];
  const bool hold = how == "hold" || how == "fork";
  for (int i = hold ? 2 : 1; i < argc; ++i) {
    const std::string prefix = argv[i];
    if (CreateEventW(nullptr, TRUE, FALSE, wide(prefix + "Event").c_str()) == nullptr ||
        CreateMutexW(nullptr, TRUE, wide(prefix + "Mutex").c_str()) == nullptr) {
      testing::child_say("not made: " + std::to_string(GetLastError()));
      return 1;
    }
    HANDLE mapping =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, wide(prefix + "Map").c_str());
    void* view = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 4096) : nullptr;
    if (view == nullptr) {
      testing::child_say("not mapped: " + std::to_string(GetLastError()));
      return 1;
    }
    std::memset(view, 'L', 4096);
  }
  if (how == "fork") {
    if (::fork() == 0) {
      char c = 0;
      while (::read(0, &c, 1) == 1 && c != '\n') {
      }
      ::_exit(0);
    }
    testing::child_say("held");
  } else if (hold) {
    testing::child_say("held");
    testing::child_hear();
  } else {
    testing::child_say("left");
  }
  ::_exit(0);
}

// Starts its machine (the owner's and root's processes fit it then), says "ready" and
// waits for a line; then creates the event, mutex and mapping of the prefix argv[1] and
// opens those of argv[2]: says "made <error> <error> <error> <first byte of the mapping's
// view> opened <error> <error> <error>" (0 for a new object, 183 for an existing one), each
// line the layer wrote to the standard error meanwhile, then "end"; closes what it made.
KVN_TEST_CHILD(makes_and_opens) {
  int lines[2];
  if (::pipe2(lines, O_NONBLOCK | O_CLOEXEC) != 0 || ::dup2(lines[1], 2) < 0) return 1;
  platform::machine::current();
  testing::child_say("ready");
  testing::child_hear();
  const std::string made = argv[1], opened = argv[2];
  std::vector<HANDLE> handles;
  std::string said = "made";
  const auto note = [&](HANDLE handle) {
    said += " " + std::to_string(GetLastError());
    if (handle != nullptr) handles.push_back(handle);
    return handle;
  };
  SetLastError(0);
  note(CreateEventW(nullptr, TRUE, FALSE, wide(made + "Event").c_str()));
  SetLastError(0);
  note(CreateMutexW(nullptr, FALSE, wide(made + "Mutex").c_str()));
  SetLastError(0);
  HANDLE mapping =
      note(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, wide(made + "Map").c_str()));
  const void* view = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 4096) : nullptr;
  said += view != nullptr ? " " + std::to_string(*static_cast<const unsigned char*>(view)) : std::string(" -");
  if (view != nullptr) UnmapViewOfFile(view);
  said += " opened";
  const auto tried = [&](HANDLE handle) {
    said += " " + std::to_string(handle != nullptr ? 0 : GetLastError());
    if (handle != nullptr) handles.push_back(handle);
  };
  tried(OpenEventW(SYNCHRONIZE, FALSE, wide(opened + "Event").c_str()));
  tried(OpenMutexW(SYNCHRONIZE, FALSE, wide(opened + "Mutex").c_str()));
  tried(OpenFileMappingW(FILE_MAP_READ, FALSE, wide(opened + "Map").c_str()));
  for (HANDLE handle : handles) CloseHandle(handle);
  testing::child_say(said);
  testing::child_say_lines_of(lines[0]);
  return 0;
}

std::string account_of(uid_t uid) { return account_name(uid) + " (uid " + std::to_string(uid) + ")"; }

class EndedObjects : public ::testing::Test, public runs_as_accounts {
 protected:
  static constexpr uid_t kOther = kOthers[0].uid;

  void SetUp() override {
    if (const std::string why_not = testing::why_other_accounts_cannot_run(); !why_not.empty()) GTEST_SKIP() << why_not;
    std::string folder;
    ASSERT_NO_FATAL_FAILURE(owners_machine_folder(folder));
    home_ = folder.substr(0, folder.rfind('/'));
  }

  // A machine of the owner's, used once by the owner: closed (0700) or opened to every
  // account; its folder in folder_.
  void owners_machine(const std::string& name, bool opened) {
    folder_ = home_ + "/" + name;
    if (opened) {
      ASSERT_NO_FATAL_FAILURE(open_machine_used_by_owner(folder_));
      return;
    }
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder_.c_str(), kOwner, kOwner), 0);
    EXPECT_EQ(regtool(kOwner, {"set", "HKLM\\SOFTWARE\\Owner", "Account", "REG_SZ", "owner"}), "0 ");
  }

  static const char* session_of(uid_t uid) { return uid == 0 ? "0" : uid == kOwner ? "1" : kOthers[0].session; }

  // `uid`'s process leaves the objects of the prefixes `prefixes` (leaves_objects).
  void left_by(uid_t uid, const std::vector<std::string>& prefixes) {
    auto leaver = start(uid, "leaves_objects", prefixes, session_of(uid));
    EXPECT_EQ(leaver.read_line_unless_hung(60s).value_or("nothing said"), "left");
    EXPECT_EQ(leaver.wait_for_unless_hung(60s).value_or(-1), 0);
  }

  // `uid`'s makes_and_opens, `before` run once its machine is started: its first line,
  // and the layer's lines in `lines`.
  template <class Before>
  std::string makes_and_opens(uid_t uid, const std::string& made, const std::string& opened, std::string& lines,
                              Before&& before) {
    auto user = start(uid, "makes_and_opens", {made, opened}, session_of(uid));
    EXPECT_EQ(user.read_line_unless_hung(60s).value_or("nothing said"), "ready");
    before();
    user.write_line("go");
    const std::string said = user.read_line_unless_hung(60s).value_or("nothing said");
    lines.clear();
    while (auto line = user.read_line_unless_hung(60s)) {
      if (*line == "end") break;
      lines += *line + "\n";
    }
    EXPECT_EQ(user.wait_for_unless_hung(60s).value_or(-1), 0);
    return said;
  }

  // The files of the objects of `prefix` in objects/ (records and the mapping's data).
  std::vector<std::string> files_of(const std::string& prefix) const {
    std::vector<std::string> files;
    for (const char* kind : kKinds) files.push_back(folder_ + "/objects/n-" + prefix + kind);
    files.push_back(folder_ + "/objects/n-" + prefix + "Map.data");
    return files;
  }

  std::string home_;
};

// Root's objects on a closed and an opened machine, another account's and the owner's on
// an opened one, each left by a process that ended without closing them: the next
// account's creates make new objects (a zeroed mapping) and its opens of other such names
// answer 2. Another account can't remove the owner's files from the sticky objects/: its
// creates answer 5 with one line each, naming the file and its account, until the owner's
// next program, whose fit removes them; root's fit removes another account's.
TEST_F(EndedObjects, ANameWhoseHoldersEndedIsFreeForTheNextAccount) {
  struct Case {
    const char* machine;
    bool opened;
    uid_t leaver;
    uid_t user;
  };
  const Case cases[] = {{"roots-closed", false, 0, kOwner},
                        {"roots-opened", true, 0, kOwner},
                        {"others-opened", true, kOther, kOwner},
                        {"owners-opened", true, kOwner, kOther}};
  const std::string all_new = "made 0 0 0 0 opened 2 2 2";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    ASSERT_NO_FATAL_FAILURE(owners_machine(c.machine, c.opened));
    // Left while the next account's process runs: its calls meet them, not its start's fit.
    const auto leave = [&] {
      left_by(c.leaver, {"Ended", "EndedOpen"});
      for (const std::string& file : files_of("Ended")) EXPECT_EQ(status_of(file).st_uid, c.leaver) << file;
    };
    std::string lines;
    if (c.user != kOwner) {
      // The owner's files stay where another account can't remove them.
      EXPECT_EQ(makes_and_opens(c.user, "Ended", "EndedOpen", lines, leave), "made 5 5 5 - opened 2 2 2");
      for (const char* kind : kKinds) {
        const std::string record = folder_ + "/objects/n-Ended" + kind;
        EXPECT_EQ(lines_with(lines, record + ", a file of " + account_of(kOwner) +
                                        ", can't be removed by this account (Operation not permitted): the next "
                                        "program of the machine's owner or of root removes it; not made")
                      .size(),
                  1u)
            << lines;
      }
      EXPECT_EQ(regtool(kOwner, {"query", "HKLM\\SOFTWARE\\Owner", "Account"}).substr(0, 2), "0 ");
      for (const std::string& file : files_of("Ended")) EXPECT_EQ(status_of(file).st_ino, 0u) << file;
      EXPECT_EQ(makes_and_opens(c.user, "Ended", "EndedOpen", lines, [] {}), all_new);
    } else {
      EXPECT_EQ(makes_and_opens(c.user, "Ended", "EndedOpen", lines, leave), all_new);
    }
    EXPECT_EQ(lines, "");
    if (c.leaver == kOther) {
      // Root's fit removes what another account's processes left, as the owner's does.
      left_by(kOther, {"EndedByOther"});
      const auto by_root = testing::run_program({KVN_REGTOOL_PATH, "query", "HKLM\\SOFTWARE\\Owner", "Account"},
                                                folder_ + ".root", {"KVN_MACHINE=" + folder_});
      EXPECT_EQ(by_root.code, 0) << by_root.err;
      for (const std::string& file : files_of("EndedByOther")) EXPECT_EQ(status_of(file).st_ino, 0u) << file;
    }
  }
}

// An object a live process of another account holds stays that account's: the owner's
// create answers 5 with a line saying it is held by a process the owner can't see (root's,
// also one whose maker ended and whose forked child keeps the objects through its copies of
// the descriptions), root's with a line naming the holding process and its account;
// nothing is removed.
TEST_F(EndedObjects, AnObjectALiveProcessHoldsStaysItsAccounts) {
  ASSERT_NO_FATAL_FAILURE(owners_machine("held", true));
  struct Case {
    uid_t holder;
    uid_t user;
    const char* how;  // leaves_objects's "hold" or "fork"
  };
  for (const Case c : {Case{0, kOwner, "hold"}, Case{0, kOwner, "fork"}, Case{kOther, 0, "hold"}}) {
    SCOPED_TRACE("held by uid " + std::to_string(c.holder) + ", " + c.how);
    const std::string prefix = std::string("Held") + c.how + std::to_string(c.holder);
    auto holder = start(c.holder, "leaves_objects", {c.how, prefix}, session_of(c.holder));
    ASSERT_EQ(holder.read_line_unless_hung(60s).value_or("nothing said"), "held");
    const bool forked = std::string(c.how) == "fork";
    if (forked) {
      EXPECT_EQ(holder.wait_for_unless_hung(60s).value_or(-1), 0);
    }
    const std::vector<std::string> files = files_of(prefix);
    std::vector<ino_t> inodes;
    for (const std::string& file : files) inodes.push_back(status_of(file).st_ino);
    std::string lines;
    EXPECT_EQ(makes_and_opens(c.user, prefix, prefix, lines, [] {}), "made 5 5 5 - opened 5 5 5");
    const std::string by = c.user == 0 ? "process " + std::to_string(holder.pid()) +
                                             " (kvn_other_accounts_tests) of " + account_of(c.holder)
                                       : std::string("a process this process can't see (an open-file-description "
                                                     "lock, which the kernel's list of locks shows without its "
                                                     "process)");
    for (const char* kind : kKinds)
      EXPECT_EQ(lines_with(lines, "objects: the named object " + prefix + kind +
                                      " is another account's and in use: " + folder_ + "/objects/n-" + prefix + kind +
                                      " is a file of " + account_of(c.holder) + ", held by " + by + "; not opened")
                    .size(),
                1u)
          << lines;
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(status_of(files[i]).st_ino, inodes[i]) << files[i];
    holder.write_line("end");
    if (forked) {  // the child's end closes the output it shares
      EXPECT_EQ(holder.read_line_unless_hung(60s), std::nullopt);
    } else {
      EXPECT_EQ(holder.wait_for_unless_hung(60s).value_or(-1), 0);
    }
  }
}

}  // namespace
}  // namespace kvn
