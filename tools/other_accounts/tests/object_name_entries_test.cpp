// What another account puts at a named object's name on a machine opened to its group
// (2770): a link (to a file of the owner's, or dangling), a FIFO, a socket, a folder
// (empty, or holding a file) at a record's name or a data file's name holds no object. The
// owner's and root's creates take it out of the name with a line naming it and its
// account and make the object; their opens answer 2; a second member, which can't take
// out another member's entry in the sticky objects/, answers 5 with a line. What no call
// met is gone after the owner's or root's next program. And a member's file at such a
// name held by a lock of any kind the kernel lists (a flock, a POSIX lock, an
// open-file-description lock) is held for the owner's and root's calls alike: both answer
// 5, and the line names the holding process wherever the caller can tell.
// The owner O and the members X and Y have the group G besides their own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/base/utf16.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "platform/system/file_mapping.h"
#include "testing/child_process.h"
#include "testing/file_lock.h"
#include "testing/other_users.h"
#include "tools/other_accounts/tests/accounts.h"
#include "tools/other_accounts/tests/opened_machine.h"

namespace kvn {
namespace {

using namespace std::chrono_literals;
using namespace other_accounts;

std::wstring wide(const std::string& text) { return platform::from_utf8(text); }

// Puts, in the folder argv[1], each entry of the pairs "<kind> <name>" after it: "link"
// (to the owner's ../registry/store.db), "dangling" (a link to nothing), "fifo" (0600),
// "open-fifo" (0666), "socket" (bound there), "folder" (empty) or "filled" (a folder
// holding a file). Says "put" (or what failed) and stays until told, so that its account,
// a member through this process's groups only, is admitted meanwhile.
KVN_TEST_CHILD(puts_entries) {
  const std::string folder = argv[1];
  // A socket is bound through the folder's descriptor: the folder's own path may be longer
  // than a socket's address holds.
  const int folder_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) {
    testing::child_say("not opened " + folder + ": " + std::strerror(errno));
    return 1;
  }
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string kind = argv[i];
    const std::string path = folder + "/" + argv[i + 1];
    bool done = false;
    if (kind == "link") {
      done = ::symlink("../registry/store.db", path.c_str()) == 0;
    } else if (kind == "dangling") {
      done = ::symlink("nowhere", path.c_str()) == 0;
    } else if (kind == "fifo" || kind == "open-fifo") {
      const mode_t mode = kind == "fifo" ? 0600 : 0666;
      done = ::mkfifo(path.c_str(), mode) == 0 && ::chmod(path.c_str(), mode) == 0;
    } else if (kind == "socket") {
      const std::string short_path = "/proc/self/fd/" + std::to_string(folder_fd) + "/" + argv[i + 1];
      const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, short_path.c_str(), sizeof address.sun_path - 1);
      int error = s < 0 ? errno : short_path.size() >= sizeof address.sun_path ? ENAMETOOLONG : 0;
      if (error == 0 && ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) error = errno;
      if (s >= 0) ::close(s);
      done = error == 0;
      errno = error;
    } else if (kind == "folder" || kind == "filled") {
      done = ::mkdir(path.c_str(), 0700) == 0;
      if (done && kind == "filled") {
        const int fd = ::open((path + "/inside").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        done = fd >= 0;
        if (fd >= 0) ::close(fd);
      }
    }
    if (!done) {
      testing::child_say("not put " + path + ": " + std::strerror(errno));
      return 1;
    }
  }
  testing::child_say("put");
  testing::child_hear();
  return 0;
}

// Makes, for each pair "<lock> <path>" of argv[1..], the file <path> (0600) and takes the
// lock (testing::take_lock's "flock-ex", "posix-read" or "ofd-read") on it; says "held"
// (or what failed) and holds them until told.
KVN_TEST_CHILD(holds_locked_files) {
  std::vector<int> held;
  for (int i = 1; i + 1 < argc; i += 2) {
    const int fd = ::open(argv[i + 1], O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || !testing::take_lock(fd, argv[i])) {
      testing::child_say(std::string("not held ") + argv[i + 1] + ": " + std::strerror(errno));
      return 1;
    }
    held.push_back(fd);
  }
  testing::child_say("held");
  testing::child_hear();
  return 0;
}

// Sends the layer's lines on the standard error into a pipe of the child's own, starts
// its machine (the owner's and root's processes fit it then), says "ready" and waits for
// a line: the pipe's read end, whose lines the child says at its end; -1 where the pipe
// can't be made.
int start_keeping_lines() {
  int lines[2];
  if (::pipe2(lines, O_NONBLOCK | O_CLOEXEC) != 0 || ::dup2(lines[1], 2) < 0) return -1;
  ::fcntl(lines[1], F_SETPIPE_SZ, 1 << 20);
  platform::machine::current();
  testing::child_say("ready");
  testing::child_hear();
  return lines[0];
}

// Starts its machine (the owner's and root's processes fit it then), says "ready" and
// waits for a line; then, for each prefix P of argv[1..], creates the event PEvent, the
// mutex PMutex and the mapping PMap (4096 bytes) and opens those of Px: says "P made
// <error> <error> <error> <first byte of the mapping's view> opened <error> <error>
// <error>" (0 for a new object), then each line the layer wrote to the standard error
// meanwhile, then "end"; closes what it made.
KVN_TEST_CHILD(uses_names) {
  const int lines = start_keeping_lines();
  if (lines < 0) return 1;
  std::vector<HANDLE> handles;
  for (int i = 1; i < argc; ++i) {
    const std::string made = argv[i], opened = made + "x";
    std::string said = made + " made";
    const auto note = [&](HANDLE handle) {
      said += " " + std::to_string(handle != nullptr ? 0 : GetLastError());
      if (handle != nullptr) handles.push_back(handle);
      return handle;
    };
    note(CreateEventW(nullptr, TRUE, FALSE, wide(made + "Event").c_str()));
    note(CreateMutexW(nullptr, FALSE, wide(made + "Mutex").c_str()));
    HANDLE mapping =
        note(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, wide(made + "Map").c_str()));
    const void* view = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 4096) : nullptr;
    said += view != nullptr ? " " + std::to_string(*static_cast<const unsigned char*>(view)) : std::string(" -");
    if (view != nullptr) UnmapViewOfFile(view);
    said += " opened";
    note(OpenEventW(SYNCHRONIZE, FALSE, wide(opened + "Event").c_str()));
    note(OpenMutexW(SYNCHRONIZE, FALSE, wide(opened + "Mutex").c_str()));
    note(OpenFileMappingW(FILE_MAP_READ, FALSE, wide(opened + "Map").c_str()));
    testing::child_say(said);
  }
  for (HANDLE handle : handles) CloseHandle(handle);
  testing::child_say_lines_of(lines);
  return 0;
}

// Puts, in the folder argv[1], at each of the names after argv[2], a link, a FIFO and an
// empty folder in turn, as soon as the name is free, until the file argv[2] exists (looked
// for once a round; at most 120 s): says "putting" first and "put <count>" at the end.
KVN_TEST_CHILD(keeps_putting_entries) {
  const std::string folder = argv[1];
  const std::string stop = argv[2];
  testing::child_say("putting");
  long put = 0;
  const auto until = std::chrono::steady_clock::now() + 120s;
  for (long round = 0; ::access(stop.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until; ++round)
    for (int i = 3; i < argc; ++i) {
      const std::string path = folder + "/" + argv[i];
      const int kind = static_cast<int>((round + i) % 3);
      const int done = kind == 0   ? ::symlink("../registry/store.db", path.c_str())
                       : kind == 1 ? ::mkfifo(path.c_str(), 0600)
                                   : ::mkdir(path.c_str(), 0700);
      if (done == 0) ++put;
    }
  testing::child_say("put " + std::to_string(put));
  return 0;
}

// Puts argv[2] FIFOs in the folder argv[1], at the record names n-Many<i>; says "put" (or
// what failed).
KVN_TEST_CHILD(puts_many_fifos) {
  const int count = std::atoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    const std::string path = std::string(argv[1]) + "/n-Many" + std::to_string(i);
    if (::mkfifo(path.c_str(), 0600) != 0) {
      testing::child_say("not put " + path + ": " + std::strerror(errno));
      return 1;
    }
  }
  testing::child_say("put");
  return 0;
}

// Starts its machine, says "ready" and waits for a line; then argv[2] times: creates the
// event, the mutex and the mapping of the prefix argv[1], opens each of them again while
// it holds them, and closes all. Says "failed <none or what failed, with its error>",
// then each line the layer wrote to the standard error meanwhile, then "end".
KVN_TEST_CHILD(makes_holds_and_closes) {
  const int lines = start_keeping_lines();
  if (lines < 0) return 1;
  const std::string prefix = argv[1];
  const int rounds = std::atoi(argv[2]);
  std::string failed;
  const auto note = [&](const char* what, HANDLE handle) {
    const DWORD error = GetLastError();
    if (handle == nullptr || error != 0) failed += std::string(" ") + what + " " + std::to_string(error);
    return handle;
  };
  for (int round = 0; round < rounds; ++round) {
    std::vector<HANDLE> handles;
    handles.push_back(note("create event", CreateEventW(nullptr, TRUE, FALSE, wide(prefix + "Event").c_str())));
    handles.push_back(note("create mutex", CreateMutexW(nullptr, FALSE, wide(prefix + "Mutex").c_str())));
    handles.push_back(note("create mapping", CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                                4096, wide(prefix + "Map").c_str())));
    // Each open meets the object this process holds: 183 is no failure here.
    const auto opened = [&](const char* what, HANDLE handle) {
      if (handle == nullptr) failed += std::string(" ") + what + " " + std::to_string(GetLastError());
      handles.push_back(handle);
    };
    opened("open event", OpenEventW(SYNCHRONIZE, FALSE, wide(prefix + "Event").c_str()));
    opened("open mutex", OpenMutexW(SYNCHRONIZE, FALSE, wide(prefix + "Mutex").c_str()));
    opened("open mapping", OpenFileMappingW(FILE_MAP_READ, FALSE, wide(prefix + "Map").c_str()));
    for (HANDLE handle : handles)
      if (handle != nullptr) CloseHandle(handle);
  }
  testing::child_say("failed" + (failed.empty() ? std::string(" none") : failed));
  testing::child_say_lines_of(lines);
  return 0;
}

std::string account_of(uid_t uid) { return account_name(uid) + " (uid " + std::to_string(uid) + ")"; }

// An entry another account puts at a name: puts_entries's word, and how lines call it.
struct entry_kind {
  const char* word;
  const char* said;
};
constexpr entry_kind kEntries[] = {{"link", "a link"},         {"dangling", "a link"},   {"fifo", "a FIFO"},
                                   {"open-fifo", "a FIFO"},    {"socket", "a socket"},   {"folder", "a folder"},
                                   {"filled", "a folder"}};

// Where the entry is: at the record's name of each object of a prefix (and of the objects
// its opens ask for), or at its mapping's data file's name.
enum class place { record, data };

// The machine of the group G, 2770 from before its first use, used once by O.
class ObjectNameEntries : public ::testing::Test, public runs_in_group<4262> {
 protected:
  static constexpr uid_t kMember = kOthers[1].uid;  // X, who puts the entries
  static constexpr uid_t kSecond = kOthers[0].uid;  // Y

  void SetUp() override {
    if (const std::string why_not = testing::why_other_accounts_cannot_run(); !why_not.empty()) GTEST_SKIP() << why_not;
    ASSERT_NO_FATAL_FAILURE(owners_machine_folder(folder_));
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder_.c_str(), kOwner, kGroup), 0);
    ASSERT_EQ(::chmod(folder_.c_str(), 02770), 0);
    const auto used = in_group(kOwner, {KVN_REGTOOL_PATH, "set", "HKLM\\SOFTWARE\\Owner", "Used", "REG_SZ", "yes"});
    ASSERT_EQ(used.code, 0) << used.out << used.err;
  }

  std::string objects() const { return folder_ + "/objects"; }

  // The entries' names of the prefix `prefix` at `where`: the records of its objects and
  // of those its opens ask for, or its mapping's data file.
  static std::vector<std::string> names_of(const std::string& prefix, place where) {
    if (where == place::data) return {"n-" + prefix + "Map.data"};
    std::vector<std::string> names;
    for (const std::string& p : {prefix, prefix + "x"})
      for (const char* kind : {"Event", "Mutex", "Map"}) names.push_back("n-" + p + kind);
    return names;
  }

  // The object a name of names_of is of.
  static std::string object_of(const std::string& name) {
    std::string object = name.substr(2);
    if (object.ends_with(".data")) object.resize(object.size() - 5);
    return object;
  }

  // X's process that put the entry `kind` at each of `names` and stays.
  testing::child_process put(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<std::string> args = {objects()};
    for (const auto& [kind, name] : entries) args.insert(args.end(), {kind, name});
    auto putter = start_in_group(kMember, "puts_entries", args, kOthers[1].session);
    EXPECT_EQ(putter.read_line_unless_hung(60s).value_or("nothing said"), "put");
    return putter;
  }

  // `uid`'s uses_names of `prefixes` (with G where `in_group`), `before` run once its
  // machine is started: what it said of each prefix, and the layer's lines in `lines`.
  template <class Before>
  std::vector<std::string> uses(uid_t uid, const std::vector<std::string>& prefixes, std::string& lines,
                                Before&& before) {
    auto user = uid == 0 ? start(0, "uses_names", prefixes, "0")
                         : start_in_group(uid, "uses_names", prefixes, uid == kOwner ? "1" : kOthers[0].session);
    EXPECT_EQ(user.read_line_unless_hung(60s).value_or("nothing said"), "ready");
    before();
    user.write_line("go");
    std::vector<std::string> said;
    for (std::size_t i = 0; i < prefixes.size(); ++i) said.push_back(user.read_line_unless_hung(60s).value_or(""));
    lines.clear();
    while (auto line = user.read_line_unless_hung(60s)) {
      if (*line == "end") break;
      lines += *line + "\n";
    }
    EXPECT_EQ(user.wait_for_unless_hung(60s).value_or(-1), 0);
    return said;
  }

  static std::string where_word(place where) { return where == place::record ? "R" : "D"; }
};

// For each kind of entry at a record's and at a data file's name, the calls of Y, of O and
// of root, each meeting X's entries put after its machine started: Y's answer 5 with a
// line naming the entry and X, and the entry stays; O's and root's creates take it out
// with a line (a folder holding a file is renamed aside, where X can still empty it) and
// make their objects (a zeroed mapping), and their opens answer 2.
TEST_F(ObjectNameEntries, TheOwnersAndRootsCallsTakeOutWhatHoldsNoObject) {
  struct caller {
    uid_t uid;
    const char* letter;
  };
  for (const caller c : {caller{kSecond, "Y"}, caller{kOwner, "O"}, caller{0, "R"}}) {
    SCOPED_TRACE(c.letter);
    std::vector<std::string> prefixes;
    std::vector<std::pair<std::string, std::string>> entries;
    for (std::size_t k = 0; k < std::size(kEntries); ++k)
      for (const place where : {place::record, place::data}) {
        const std::string prefix = c.letter + std::to_string(k) + where_word(where);
        prefixes.push_back(prefix);
        for (const std::string& name : names_of(prefix, where)) entries.emplace_back(kEntries[k].word, name);
      }
    std::optional<testing::child_process> putter;
    std::string lines;
    const std::vector<std::string> said = uses(c.uid, prefixes, lines, [&] { putter.emplace(put(entries)); });
    ASSERT_EQ(said.size(), prefixes.size());
    const bool second = c.uid == kSecond;
    std::size_t i = 0;
    for (std::size_t k = 0; k < std::size(kEntries); ++k)
      for (const place where : {place::record, place::data}) {
        const std::string& prefix = prefixes[i];
        SCOPED_TRACE(std::string(kEntries[k].word) + " at " + (where == place::record ? "records" : "data"));
        const std::string expected =
            !second                  ? prefix + " made 0 0 0 0 opened 2 2 2"
            : where == place::record ? prefix + " made 5 5 5 - opened 5 5 5"
                                     : prefix + " made 0 0 5 - opened 2 2 2";
        EXPECT_EQ(said[i], expected);
        const std::vector<std::string> names = names_of(prefix, where);
        for (std::size_t j = 0; j < names.size(); ++j) {
          const std::string& name = names[j];
          const std::string path = objects() + "/" + name;
          const std::string entry = "objects: the named object " + object_of(name) + ": " + path + " is " +
                                    kEntries[k].said + " of " + account_of(kMember) + ", which holds no object";
          const bool opened = j >= 3;  // the records of the objects the opens ask for
          const std::string how =
              second ? ", and this account can't take it out (Operation not permitted): the next program of the "
                       "machine's owner or of root takes it out; " +
                           std::string(opened ? "not opened" : "not made")
              : std::string(kEntries[k].word) == "filled"
                  ? ": renamed .left-by-" + std::to_string(kMember) + "-"
                  : std::string(": removed");
          EXPECT_EQ(lines_with(lines, entry + how).size(), 1u) << name << "\n" << lines;
          const struct stat now = status_of(path);
          if (second)
            EXPECT_EQ(now.st_uid, kMember) << name;
          else
            EXPECT_EQ(now.st_ino, 0u) << name;
        }
        ++i;
      }
    putter->write_line("end");
    EXPECT_EQ(putter->wait_for_unless_hung(60s).value_or(-1), 0);
  }
}

// X's entries at the names of objects no call asks for, X admitted meanwhile (its process
// runs with G): O's next program, and root's, take each out of its name with a line.
TEST_F(ObjectNameEntries, WhatNoCallMetIsGoneAfterTheOwnersOrRootsNextProgram) {
  for (const uid_t next : {kOwner, uid_t{0}}) {
    SCOPED_TRACE(next == 0 ? "root" : "owner");
    const std::string letter = next == 0 ? "R" : "O";
    std::vector<std::pair<std::string, std::string>> entries;
    for (std::size_t k = 0; k < std::size(kEntries); ++k) {
      entries.emplace_back(kEntries[k].word, "n-Unmet" + letter + std::to_string(k) + "Map");
      entries.emplace_back(kEntries[k].word, "n-Unmet" + letter + std::to_string(k) + "Map.data");
    }
    auto putter = put(entries);
    const auto ran = next == 0 ? testing::run_program({KVN_REGTOOL_PATH, "query", "HKLM\\SOFTWARE\\Owner", "Used"},
                                                      folder_ + ".root" + letter, {"KVN_MACHINE=" + folder_})
                               : in_group(kOwner, {KVN_REGTOOL_PATH, "query", "HKLM\\SOFTWARE\\Owner", "Used"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    for (std::size_t k = 0; k < entries.size(); ++k) {
      const auto& [kind, name] = entries[k];
      EXPECT_EQ(status_of(objects() + "/" + name).st_ino, 0u) << kind << " at " << name;
      EXPECT_EQ(lines_with(ran.err, "machine: " + objects() + "/" + name + ", " + kEntries[k / 2].said + " of " +
                                        account_of(kMember) + ", holds no named object: " +
                                        (kind == "filled" ? "renamed .left-by-" : "removed"))
                    .size(),
                1u)
          << name << "\n"
          << ran.err;
    }
    putter.write_line("end");
    EXPECT_EQ(putter.wait_for_unless_hung(60s).value_or(-1), 0);
  }
}

// X's files at a record's and at a data file's name, each held by a lock of one kind: O's
// and root's creates of the mapping answer 5 and remove nothing; the line names X's
// process where the caller can tell (every lock for root; a flock's and a POSIX lock's
// for O, whose line says it can't see an open-file-description lock's holder).
TEST_F(ObjectNameEntries, AMembersFileHeldByALockOfAnyKindIsHeldForTheOwnerAndRootAlike) {
  constexpr const char* kLocks[] = {"flock-ex", "posix-read", "ofd-read"};
  std::vector<std::string> args;
  std::vector<std::string> prefixes;
  std::vector<std::string> files;
  for (std::size_t l = 0; l < std::size(kLocks); ++l)
    for (const place where : {place::record, place::data}) {
      const std::string prefix = "Held" + std::to_string(l) + where_word(where);
      const std::string file = objects() + "/n-" + prefix + (where == place::record ? "Map" : "Map.data");
      prefixes.push_back(prefix);
      files.push_back(file);
      args.insert(args.end(), {kLocks[l], file});
    }
  auto holder = start_in_group(kMember, "holds_locked_files", args, kOthers[1].session);
  ASSERT_EQ(holder.read_line_unless_hung(60s).value_or("nothing said"), "held");
  std::vector<ino_t> inodes;
  for (const std::string& file : files) inodes.push_back(status_of(file).st_ino);
  for (const uid_t caller : {kOwner, uid_t{0}}) {
    SCOPED_TRACE(caller == 0 ? "root" : "owner");
    std::string lines;
    const std::vector<std::string> said = uses(caller, prefixes, lines, [] {});
    ASSERT_EQ(said.size(), prefixes.size());
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
      SCOPED_TRACE(files[i]);
      EXPECT_EQ(said[i], prefixes[i] + " made 0 0 5 - opened 2 2 2");
      const bool seen = caller == 0 || std::string(kLocks[i / 2]) != "ofd-read";
      const std::string by = seen ? "process " + std::to_string(holder.pid()) + " (kvn_other_accounts_tests) of " +
                                        account_of(kMember)
                                  : std::string("a process this process can't see (an open-file-description lock, "
                                                "which the kernel's list of locks shows without its process)");
      EXPECT_EQ(lines_with(lines, "objects: the named object " + prefixes[i] + "Map is another account's and in use: " +
                                      files[i] + " is a file of " + account_of(kMember) + ", held by " + by +
                                      "; not opened")
                    .size(),
                1u)
          << lines;
      EXPECT_EQ(status_of(files[i]).st_ino, inodes[i]);
    }
  }
  holder.write_line("end");
  EXPECT_EQ(holder.wait_for_unless_hung(60s).value_or(-1), 0);
}


// On a machine opened to G (2770) and on one opened to every account (1777), on the
// disk's file system: while X puts a link, a FIFO and a folder back at the names of the
// records and data of objects O's and root's processes make, open while they hold them,
// and close, again and again, and O's and root's next programs start one after another
// (each start's fit takes out what is there): no create answers 5 or 6 nor runs out of
// tries, no open of a held object fails, and no regular file of O's or root's is left
// aside under a reserved name.
TEST_F(ObjectNameEntries, EntriesPutBackAtOnceFailNoCallAndMoveNoLiveObject) {
  const std::string base = folder_;
  for (const mode_t mode : {mode_t{02770}, mode_t{01777}}) {
    SCOPED_TRACE(mode == 02770 ? "2770" : "1777");
    if (mode != 02770) {
      folder_ = base + "-every";
      ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
      ASSERT_EQ(::chown(folder_.c_str(), kOwner, kGroup), 0);
      ASSERT_EQ(::chmod(folder_.c_str(), mode), 0);
      const auto used = in_group(kOwner, {KVN_REGTOOL_PATH, "set", "HKLM\\SOFTWARE\\Owner", "Used", "REG_SZ", "yes"});
      ASSERT_EQ(used.code, 0) << used.out << used.err;
    }
    const std::string stop = folder_ + ".stop";
    std::vector<std::string> args = {objects(), stop};
    for (const char* p : {"OBack", "RBack"})
      for (const char* name : {"Event", "Mutex", "Map", "Map.data"}) args.push_back("n-" + std::string(p) + name);
    auto owners = start_in_group(kOwner, "makes_holds_and_closes", {"OBack", "150"}, "1");
    auto roots = start(0, "makes_holds_and_closes", {"RBack", "150"}, "0");
    ASSERT_EQ(owners.read_line_unless_hung(60s).value_or("nothing said"), "ready");
    ASSERT_EQ(roots.read_line_unless_hung(60s).value_or("nothing said"), "ready");
    auto putter = start_in_group(kMember, "keeps_putting_entries", args, kOthers[1].session);
    ASSERT_EQ(putter.read_line_unless_hung(60s).value_or("nothing said"), "putting");
    owners.write_line("go");
    roots.write_line("go");
    std::string starts;
    for (int i = 0; i < 8; ++i) {
      const auto ran = i % 2 == 0 ? in_group(kOwner, {KVN_REGTOOL_PATH, "query", "HKLM\\SOFTWARE\\Owner", "Used"})
                                  : testing::run_program({KVN_REGTOOL_PATH, "query", "HKLM\\SOFTWARE\\Owner", "Used"},
                                                         folder_ + ".root" + std::to_string(i),
                                                         {"KVN_MACHINE=" + folder_});
      EXPECT_EQ(ran.code, 0) << ran.err;
      starts += ran.err;
    }
    for (auto* maker : {&owners, &roots}) {
      EXPECT_EQ(maker->read_line_unless_hung(60s).value_or("nothing said"), "failed none");
      std::string lines;
      while (auto line = maker->read_line_unless_hung(60s)) {
        if (*line == "end") break;
        lines += *line + "\n";
      }
      EXPECT_TRUE(lines_with(lines, "put there again").empty()) << lines;
      EXPECT_EQ(maker->wait_for_unless_hung(60s).value_or(-1), 0);
    }
    { const int fd = ::open(stop.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); if (fd >= 0) ::close(fd); }
    const std::string put = putter.read_line_unless_hung(60s).value_or("nothing said");
    EXPECT_TRUE(put.starts_with("put ") && put != "put 0") << put;
    EXPECT_EQ(putter.wait_for_unless_hung(60s).value_or(-1), 0);
    for (const auto& entry : std::filesystem::directory_iterator(objects())) {
      const std::string name = entry.path().filename().string();
      const struct stat st = status_of(entry.path().string());
      const bool aside = name.starts_with(".left-by-") || name.starts_with(".new-");
      EXPECT_FALSE(aside && S_ISREG(st.st_mode) && (st.st_uid == kOwner || st.st_uid == 0)) << name << "\n" << starts;
    }
  }
}


// 10,000 FIFOs X put at record names before O's program starts cost that start at most the
// fit's budget for other accounts' entries: it takes out some (one line each) and leaves
// the rest to later starts, which go on with them. Each start's time and count are shown.
TEST_F(ObjectNameEntries, ManyEntriesPutBeforeAStartCostItTheFitsBudgetAtMost) {
  constexpr int kEntries = 10000;
  auto putter = start_in_group(kMember, "puts_many_fifos", {objects(), std::to_string(kEntries)}, kOthers[1].session);
  ASSERT_EQ(putter.read_line_unless_hung(60s).value_or("nothing said"), "put");
  ASSERT_EQ(putter.wait_for_unless_hung(60s).value_or(-1), 0);
  std::size_t taken = 0;
  for (int start = 0; start < 2; ++start) {
    const auto began = std::chrono::steady_clock::now();
    const auto ran = in_group(kOwner, {KVN_REGTOOL_PATH, "query", "HKLM\\SOFTWARE\\Owner", "Used"});
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(ran.code, 0) << ran.err.substr(0, 2000);
    // X's process has ended: X, a member only through it, is an account the machine no
    // longer admits, and each entry taken out is said as such.
    const std::size_t said = lines_with(ran.err, "machine: " + objects() + "/n-Many").size();
    // A start takes on what its budget allows, far from all of them (a program that took
    // out every one would spend seconds on them); the time only catches a hang.
    EXPECT_LT(said, static_cast<std::size_t>(kEntries / 4));
    EXPECT_LT(took, 60s);
    EXPECT_GT(said, 0u) << ran.err.substr(0, 1500);
    std::cout << "start " << start << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms, " << said << " of X's entries taken out\n";
    taken += said;
  }
  EXPECT_LT(taken, static_cast<std::size_t>(kEntries));
  std::size_t left = 0;
  for (const auto& entry : std::filesystem::directory_iterator(objects()))
    left += entry.path().filename().string().starts_with("n-Many") ? 1 : 0;
  EXPECT_EQ(left + taken, static_cast<std::size_t>(kEntries));
}

}  // namespace
}  // namespace kvn
