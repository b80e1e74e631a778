// The registry's files are the owner's. On a machine opened to every account and used by
// its owner, another account's programs rename over, remove and replace none of the store's
// files (registry/ is sticky) and make none (a store.sync of another boot is brought to
// this boot in place; a file cut or missing is answered 1016 and made again by the owner's
// next use); a journal it plants is never played back into the owner's store. A program of
// another account that runs on across the close uses nothing of the registry from then on,
// and one that holds a store file of its own (left by an earlier build) postpones the
// owner's take-back of it until it lets go, losing nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_store.h"
#include "testing/child_process.h"
#include "tools/other_accounts/tests/accounts.h"
#include "tools/other_accounts/tests/opened_machine.h"

namespace kvn {
namespace {

using testing::child_process;
using namespace std::chrono_literals;
using namespace other_accounts;

constexpr const char* kStoreFiles[] = {"store.db", "store.db-wal", "store.db-shm", "store.sync", "store.changed"};
// Where store.sync keeps the boot it was made in.
constexpr off_t kSyncBootId = 56;

// Another account in the registry folder argv[1]: for each store file, a file of its own
// renamed over it, the store file removed, and a hard link of its own renamed onto it.
// Says, per file, "<name> <rename> <unlink> <link-rename>", each "refused" (EPERM, EACCES)
// or what happened.
KVN_TEST_CHILD(replaces_the_store_files) {
  const std::string folder = argv[1];
  const auto outcome = [](int rc) {
    if (rc == 0) return std::string("done");
    return errno == EPERM || errno == EACCES ? std::string("refused") : std::string(std::strerror(errno));
  };
  std::string said;
  for (const char* name : kStoreFiles) {
    const std::string file = folder + "/" + name;
    const std::string mine = folder + "/mine-" + name;
    const std::string linked = folder + "/linked-" + name;
    const int made = ::open(mine.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (made >= 0) ::close(made);
    said += std::string(said.empty() ? "" : "; ") + name + " " + outcome(::rename(mine.c_str(), file.c_str()));
    said += " " + outcome(::unlink(file.c_str()));
    const int link = ::link(mine.c_str(), linked.c_str());
    said += " " + (link == 0 ? outcome(::rename(linked.c_str(), file.c_str())) : "link " + outcome(link));
    ::unlink(mine.c_str());
    ::unlink(linked.c_str());
  }
  testing::child_say(said);
  return 0;
}

// Another account: a hot journal for the registry store argv[1], made on a copy of it in
// its folder argv[2] (the record of HKLM\SOFTWARE\Owner with its value "owner" turned into
// "thief" in the journal's pages), planted as argv[1]/store.db-journal. Says "planted".
KVN_TEST_CHILD(plants_a_journal) {
  const std::string copy = std::string(argv[2]) + "/copy.db";
  std::filesystem::copy_file(std::string(argv[1]) + "/store.db", copy);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 1;
  const std::string owner(reinterpret_cast<const char*>(u"owner"), 10);
  const std::string thief(reinterpret_cast<const char*>(u"thief"), 10);
  const auto turn = [&](const std::string& from, const std::string& to) {
    std::vector<std::pair<sqlite3_int64, std::string>> records;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, record FROM keys", -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string record(static_cast<const char*>(sqlite3_column_blob(s, 1)),
                         static_cast<std::size_t>(sqlite3_column_bytes(s, 1)));
      if (const auto at = record.find(from); at != std::string::npos) {
        record.replace(at, from.size(), to);
        records.emplace_back(sqlite3_column_int64(s, 0), record);
      }
    }
    sqlite3_finalize(s);
    for (const auto& [id, record] : records) {
      sqlite3_prepare_v2(db, "UPDATE keys SET record = ?2 WHERE id = ?1", -1, &s, nullptr);
      sqlite3_bind_int64(s, 1, id);
      sqlite3_bind_blob(s, 2, record.data(), static_cast<int>(record.size()), SQLITE_TRANSIENT);
      sqlite3_step(s);
      sqlite3_finalize(s);
    }
    return records.size();
  };
  // The thief's value committed, then changed again in a transaction whose journal (the
  // pages as they were: the thief's value) is taken while it is hot.
  const bool ok = sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) == SQLITE_OK &&
                  turn(owner, thief) > 0 && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
                  turn(thief, owner) > 0 && sqlite3_db_cacheflush(db) == SQLITE_OK;
  if (!ok) {
    testing::child_say(std::string("failed: ") + sqlite3_errmsg(db));
    return 1;
  }
  std::filesystem::copy_file(copy + "-journal", std::string(argv[1]) + "/store.db-journal");
  testing::child_say("planted");
  ::_exit(0);  // the copy's transaction left as it is
}

// Another account's program that reads HKLM\SOFTWARE\Owner's "Account" and writes its
// HKCU value "Running" at each line it hears; says "<read status> <write status>" and, on
// a failure, the line the registry gave; ends at "end".
KVN_TEST_CHILD(reads_and_writes_on_command) {
  for (;;) {
    if (testing::child_hear() == "end") return 0;
    HKEY key = nullptr;
    LONG read = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Owner", 0, KEY_READ, &key);
    if (read == ERROR_SUCCESS) {
      wchar_t data[64] = {};
      DWORD size = sizeof data;
      read = RegQueryValueExW(key, L"Account", nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
      RegCloseKey(key);
    }
    HKEY mine = nullptr;
    LONG write = RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Other", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &mine,
                                 nullptr);
    if (write == ERROR_SUCCESS) {
      const wchar_t data[] = L"yes";
      write = RegSetValueExW(mine, L"Running", 0, REG_SZ, reinterpret_cast<const BYTE*>(data), sizeof data);
      RegCloseKey(mine);
    }
    std::string said = std::to_string(read) + " " + std::to_string(write);
    if (read != ERROR_SUCCESS || write != ERROR_SUCCESS)
      said += " " + platform::registry_store::machine_store().damage();
    testing::child_say(said);
  }
}

// Another account's program: takes a POSIX read lock on the file argv[1] over
// [argv[2], argv[2] + argv[3]), says "locked", lets go when told and says "let go".
KVN_TEST_CHILD(holds_a_read_lock) {
  const int fd = ::open(argv[1], O_RDWR | O_CLOEXEC);
  struct flock lock{};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = std::stoll(argv[2], nullptr, 0);
  lock.l_len = std::stoll(argv[3], nullptr, 0);
  if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0) {
    testing::child_say(std::string("not locked: ") + std::strerror(errno));
    return 1;
  }
  testing::child_say("locked");
  testing::child_hear();
  ::close(fd);
  testing::child_say("let go");
  testing::child_hear();
  return 0;
}

// The owner's program that made one call on the machine's store and makes no more: says
// the call's status, then idles until told.
KVN_TEST_CHILD(calls_once_and_idles) {
  const LONG s = platform::registry_store::machine_store().read(
      [](const platform::detail::registry_tree&) { return static_cast<LONG>(ERROR_SUCCESS); });
  testing::child_say(std::to_string(s));
  testing::child_hear();
  return 0;
}

// The owner's program whose take-back of the store in the registry folder argv[1] is killed
// (SIGKILL) once the new log took the log's name.
KVN_TEST_CHILD(take_back_killed_once_the_log_is_placed) {
  platform::registry_store store(argv[1]);
  store.set_take_back_step([](platform::registry_store::take_back_step done) {
    if (done == platform::registry_store::take_back_step::log_placed) ::kill(::getpid(), SIGKILL);
  });
  const LONG s = store.read([](const platform::detail::registry_tree&) { return static_cast<LONG>(ERROR_SUCCESS); });
  testing::child_say("not killed: " + std::to_string(s));
  return 1;
}

// How a kept copy's name records a file: device, inode, size and last change (ns).
std::string mark_of(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return "0.0.0.0";
  return std::to_string(st.st_dev) + "." + std::to_string(st.st_ino) + "." + std::to_string(st.st_size) + "." +
         std::to_string(static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull + st.st_mtim.tv_nsec);
}

// Another account in the registry folder argv[1]: hard-links the owner's file argv[2] at the
// name a kept copy made from its store.db and log would have (as an earlier build kept it)
// and says "linked". With argv[3], a database of its own: first writes it into the file
// through a descriptor it keeps, and writes it again each time it is told ("wrote").
KVN_TEST_CHILD(links_a_file_at_a_kept_name) {
  const std::string registry = argv[1];
  int fd = -1;
  std::string own;
  const auto write_own = [&] {
    return ::pwrite(fd, own.data(), own.size(), 0) == static_cast<ssize_t>(own.size()) && ::fsync(fd) == 0;
  };
  if (argc > 3) {
    std::ifstream in(argv[3], std::ios::binary);
    own.assign(std::istreambuf_iterator<char>(in), {});
    fd = ::open(argv[2], O_RDWR | O_CLOEXEC);
    if (fd < 0 || own.empty() || !write_own()) {
      testing::child_say(std::string("not written: ") + std::strerror(errno));
      return 1;
    }
  }
  const std::string kept =
      registry + "/store.db.kept.1000." + mark_of(registry + "/store.db") + "." + mark_of(registry + "/store.db-wal");
  if (::link(argv[2], kept.c_str()) != 0) {
    testing::child_say(std::string("not linked: ") + std::strerror(errno));
    return 1;
  }
  testing::child_say("linked");
  while (fd >= 0 && testing::child_hear() == "write") testing::child_say(write_own() ? "wrote" : "not written");
  if (fd < 0) testing::child_hear();
  return 0;
}

// Another account in the registry folder argv[1]: removes the log of its store (its own
// entry) and puts a link of the file argv[2] at its name; says "linked".
KVN_TEST_CHILD(links_a_file_at_the_logs_name) {
  const std::string log = std::string(argv[1]) + "/store.db-wal";
  const bool done = ::unlink(log.c_str()) == 0 && ::link(argv[2], log.c_str()) == 0;
  testing::child_say(done ? "linked" : std::string("not linked: ") + std::strerror(errno));
  return done ? 0 : 1;
}

struct entry {
  uid_t uid;
  ino_t inode;
  off_t size;
};

std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool holds(const std::string& bytes, const std::string& text) {
  std::string utf16;
  for (char c : text) utf16 += std::string{c, '\0'};
  return bytes.find(text) != std::string::npos || bytes.find(utf16) != std::string::npos;
}

class OwnersRegistryFiles : public opened_machine_test {
 protected:
  std::string registry() const { return folder_ + "/registry"; }

  // Every entry of registry/ by name.
  std::map<std::string, entry> entries() {
    std::map<std::string, entry> found;
    for (const auto& e : std::filesystem::directory_iterator(registry())) {
      struct stat st{};
      if (::lstat(e.path().c_str(), &st) == 0)
        found[e.path().filename()] = {st.st_uid, st.st_ino, st.st_size};
    }
    return found;
  }

  void expect_all_owners(const std::map<std::string, entry>& found) {
    for (const auto& [name, e] : found) EXPECT_EQ(e.uid, kOwner) << name;
  }

  // A folder of the other account's (below the test's passable root).
  std::string others_folder(const std::string& name) {
    const std::string folder = platform::machine::current().root() + "/" + name;
    EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
    EXPECT_EQ(::chown(folder.c_str(), kOthers[0].uid, kOthers[0].uid), 0);
    return folder;
  }

  std::string owners_value() { return regtool(kOwner, {"query", "HKLM\\SOFTWARE\\Owner", "Account"}); }

  // A store another account's earlier build left: a copy of the owner's store, with a
  // value of its own only in its log (meta "others" = "in-its-log"), its store.db, log
  // and index 0666 of that account, linked from its folder `kept` and put in place by root.
  void place_others_store(const std::string& kept) {
    const uid_t other = kOthers[0].uid;
    const std::string copy = kept + "/copy";
    ASSERT_EQ(::mkdir(copy.c_str(), 0700), 0);
    for (const char* name : {"store.db", "store.db-wal"})
      std::filesystem::copy_file(registry() + "/" + name, copy + "/" + name);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((copy + "/store.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA wal_autocheckpoint=0; INSERT OR REPLACE INTO meta(name, value) "
                           "VALUES('others', 'in-its-log')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    for (const char* name : {"store.db", "store.db-wal", "store.db-shm"}) {
      const std::string from = copy + "/" + name;
      ASSERT_EQ(::chown(from.c_str(), other, other), 0) << name;
      ASSERT_EQ(::chmod(from.c_str(), 0666), 0) << name;
      ASSERT_EQ(::link(from.c_str(), (kept + "/" + name).c_str()), 0) << name;
      ASSERT_EQ(::rename(from.c_str(), (registry() + "/" + name).c_str()), 0) << name;
    }
  }

  // The meta value `name` of the store at its name, read by a connection of its own.
  std::string meta_value(const std::string& name) {
    sqlite3* db = nullptr;
    std::string value;
    if (sqlite3_open_v2((registry() + "/store.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE name = ?1", -1, &s, nullptr) == SQLITE_OK &&
          sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        value = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return value;
  }
  std::string others_value() { return meta_value("others"); }

  // The names of the kept copies in registry/ and in the take-back's own folder.
  std::vector<std::string> kept_copies() {
    std::vector<std::string> found;
    for (const std::string& folder : {registry(), registry() + "/store.takeback"}) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        if (e.path().filename().string().starts_with("store.db.kept.")) found.push_back(e.path().string());
    }
    return found;
  }

  // The owner's objects/names.gate in `gate`, 0666 as on the opened machine: made here as
  // the owner's first named object makes it, where no program made it yet.
  void opened_gate(std::string& gate) {
    gate = folder_ + "/objects/names.gate";
    if (::access(gate.c_str(), F_OK) == 0) return;
    std::filesystem::create_directories(folder_ + "/objects");
    std::ofstream{gate};
    ASSERT_EQ(::chown(gate.c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(::chmod(gate.c_str(), 0666), 0);
  }

  // The owner's machine opened again after a close: its mode as the fixture made it, and
  // the owner's next program opens the places the close narrowed.
  void open_again() {
    ASSERT_EQ(::chmod(folder_.c_str(), 0777), 0);
    ASSERT_EQ(regtool(kOwner, {"query", "HKLM\\SOFTWARE"}).substr(0, 2), "0 ");
  }
};

TEST_F(OwnersRegistryFiles, AnotherAccountReplacesRemovesAndMakesNone) {
  const uid_t other = kOthers[0].uid;
  const std::map<std::string, entry> before = entries();
  for (const char* name : kStoreFiles) ASSERT_TRUE(before.count(name)) << name;
  expect_all_owners(before);

  auto replacer = start(other, "replaces_the_store_files", {registry()}, kOthers[0].session);
  const std::string said = replacer.read_line_unless_hung(60s).value_or("nothing said");
  EXPECT_EQ(replacer.wait_for_unless_hung(60s).value_or(-1), 0);
  std::string refused;
  for (const char* name : kStoreFiles)
    refused += std::string(refused.empty() ? "" : "; ") + name + " refused refused refused";
  EXPECT_EQ(said, refused);
  for (const char* name : kStoreFiles) EXPECT_EQ(entries()[name].inode, before.at(name).inode) << name;

  // Its HKCU works and makes nothing in registry/.
  EXPECT_EQ(regtool(other, {"set", "HKCU\\Software\\Other", "Account", "REG_SZ", "mine"}), "0 ");
  std::map<std::string, entry> now = entries();
  EXPECT_EQ(now.size(), before.size());
  expect_all_owners(now);

  // A store.sync of another boot (as after a restart) is brought to this boot in place.
  {
    const int fd = ::open((registry() + "/store.sync").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const char other_boot[40] = "00000000-0000-0000-0000-000000000000";
    ASSERT_EQ(::pwrite(fd, other_boot, sizeof other_boot, kSyncBootId), 40);
    ::close(fd);
  }
  EXPECT_EQ(regtool(other, {"set", "HKCU\\Software\\Other", "AfterRestart", "REG_SZ", "yes"}), "0 ");
  now = entries();
  EXPECT_EQ(now["store.sync"].inode, before.at("store.sync").inode);
  EXPECT_EQ(now["store.sync"].uid, kOwner);
  EXPECT_EQ(bytes_of(registry() + "/store.sync").substr(kSyncBootId, 8),
            bytes_of("/proc/sys/kernel/random/boot_id").substr(0, 8));
  EXPECT_EQ(regtool(other, {"query", "HKCU\\Software\\Other", "AfterRestart"}),
            "0 HKEY_CURRENT_USER\\Software\\Other\n    AfterRestart    REG_SZ    yes\n");

  // Cut short: answered 1016 with the line, nothing made; the owner's next use makes it again.
  ASSERT_EQ(::truncate((registry() + "/store.sync").c_str(), 10), 0);
  std::string answer = regtool(other, {"set", "HKCU\\Software\\Other", "Cut", "REG_SZ", "no"});
  EXPECT_NE(answer.find("1016"), std::string::npos) << answer;
  EXPECT_NE(answer.find(registry() + "/store.sync"), std::string::npos) << answer;
  EXPECT_NE(answer.find("made again at the next use by the machine's owner " + account_name(kOwner)),
            std::string::npos)
      << answer;
  now = entries();
  EXPECT_EQ(now.size(), before.size());
  EXPECT_EQ(now["store.sync"].size, 10);
  EXPECT_EQ(owners_value().substr(0, 2), "0 ");
  EXPECT_EQ(entries()["store.sync"].size, 112);

  // The log and index removed (what the log held since the last checkpoint goes with it):
  // answered 1016, neither made; the owner's next use makes them.
  for (const char* name : {"store.db-wal", "store.db-shm"}) ASSERT_EQ(::unlink((registry() + "/" + name).c_str()), 0);
  answer = regtool(other, {"set", "HKCU\\Software\\Other", "NoLog", "REG_SZ", "no"});
  EXPECT_NE(answer.find("1016"), std::string::npos) << answer;
  now = entries();
  EXPECT_EQ(now.count("store.db-wal") + now.count("store.db-shm"), 0u);
  EXPECT_EQ(now.size(), before.size() - 2);
  EXPECT_EQ(regtool(kOwner, {"set", "HKLM\\SOFTWARE\\Owner", "Again", "REG_SZ", "yes"}), "0 ");
  now = entries();
  EXPECT_EQ(now.size(), before.size());
  expect_all_owners(now);
}

TEST_F(OwnersRegistryFiles, AJournalAnotherAccountPlantsIsNeverPlayedBack) {
  // The owner's log copied into its database (root, keeping the log and index), so that a
  // journal played back would show in the owner's reads.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((registry() + "/store.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  const std::string mine = others_folder("journal-maker");
  auto planter = start(kOthers[0].uid, "plants_a_journal", {registry(), mine}, kOthers[0].session);
  ASSERT_EQ(planter.read_line_unless_hung(60s).value_or("nothing said"), "planted");
  EXPECT_EQ(planter.wait_for_unless_hung(60s).value_or(-1), 0);
  struct stat st{};
  ASSERT_EQ(::lstat((registry() + "/store.db-journal").c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, kOthers[0].uid);

  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  // Removed by the close, with the line naming it and its account.
  EXPECT_EQ(owners_value(), "0 HKEY_LOCAL_MACHINE\\SOFTWARE\\Owner\n    Account    REG_SZ    owner\nmachine: " +
                                registry() + "/store.db-journal of " + account_name(kOthers[0].uid) + " (uid " +
                                std::to_string(kOthers[0].uid) +
                                "), made while the machine was opened, is removed from the closed machine\n");
  EXPECT_NE(::lstat((registry() + "/store.db-journal").c_str(), &st), 0);
  EXPECT_FALSE(holds(bytes_of(registry() + "/store.db") + bytes_of(registry() + "/store.db-wal"), "thief"));
}

TEST_F(OwnersRegistryFiles, AProgramOfAnotherAccountRunningAcrossTheCloseUsesNoRegistry) {
  auto running = start(kOthers[0].uid, "reads_and_writes_on_command", {}, kOthers[0].session);
  running.write_line("go");
  ASSERT_EQ(running.read_line_unless_hung(60s).value_or("nothing said"), "0 0");
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  running.write_line("go");
  const std::string said = running.read_line_unless_hung(60s).value_or("nothing said");
  EXPECT_EQ(said.substr(0, 4), "5 5 ") << said;
  EXPECT_NE(said.find("the machine folder " + folder_ + " belongs to " + account_name(kOwner)), std::string::npos)
      << said;
  // It holds no store file open.
  std::vector<std::string> held;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(running.pid()) + "/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.find("/registry/store") != std::string::npos) held.push_back(target);
  }
  EXPECT_EQ(held, std::vector<std::string>{});
  running.write_line("end");
  EXPECT_EQ(running.wait_for_unless_hung(60s).value_or(-1), 0);
}

// A store that another account's earlier build left (its store.db, log and index, 0666,
// holding a value that is only in its log), with a program of that account holding a
// lock of SQLite's on it: the owner's calls answer 1016 naming that program and write
// nothing into its files; once it let go, the owner's next call takes the store back with
// every value.
TEST_F(OwnersRegistryFiles, AnotherAccountsLockOnItsStorePostponesTheTakeBack) {
  struct lock_case {
    const char* file;
    const char* start;
    const char* length;
  };
  for (const lock_case& c : {lock_case{"store.db", "0x40000002", "510"}, lock_case{"store.db-shm", "128", "1"}}) {
    SCOPED_TRACE(c.file);
    const uid_t other = kOthers[0].uid;
    const std::string kept = others_folder(std::string("kept-") + c.file);
    ASSERT_NO_FATAL_FAILURE(place_others_store(kept));
    auto holder = start(other, "holds_a_read_lock", {kept + "/" + c.file, c.start, c.length}, kOthers[0].session);
    ASSERT_EQ(holder.read_line_unless_hung(60s).value_or("nothing said"), "locked");
    const std::string foreign = bytes_of(kept + "/store.db") + bytes_of(kept + "/store.db-wal");

    ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
    for (int i = 0; i < 2; ++i) {
      const std::string answer = regtool(kOwner, {"set", "HKLM\\SOFTWARE\\Owner", "Held", "REG_SZ", "while-held"});
      EXPECT_NE(answer.find("1016"), std::string::npos) << answer;
      EXPECT_NE(answer.find("process " + std::to_string(holder.pid())), std::string::npos) << answer;
    }
    EXPECT_EQ(bytes_of(kept + "/store.db") + bytes_of(kept + "/store.db-wal"), foreign);

    holder.write_line("let go");
    ASSERT_EQ(holder.read_line_unless_hung(60s).value_or("nothing said"), "let go");
    const std::string taken = std::string("back-") + (c.file + 6);
    EXPECT_EQ(regtool(kOwner, {"set", "HKLM\\SOFTWARE\\Owner", "Taken", "REG_SZ", taken}), "0 ");
    holder.write_line("end");
    EXPECT_EQ(holder.wait_for_unless_hung(60s).value_or(-1), 0);
    for (const char* name : {"store.db", "store.db-wal", "store.db-shm"}) {
      struct stat st{};
      ASSERT_EQ(::lstat((registry() + "/" + name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_uid, kOwner) << name;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
    EXPECT_EQ(regtool(kOwner, {"query", "HKLM\\SOFTWARE\\Owner"}),
              "0 HKEY_LOCAL_MACHINE\\SOFTWARE\\Owner\n    Account    REG_SZ    owner\n    Taken    REG_SZ    " + taken +
                  "\n");
    EXPECT_FALSE(holds(bytes_of(kept + "/store.db") + bytes_of(kept + "/store.db-wal"), taken));
    EXPECT_EQ(others_value(), "in-its-log");
    ASSERT_EQ(::chmod(folder_.c_str(), 0777), 0);
  }
}

// A store another account's earlier build left is in place when the owner's programs start
// at once on the closed machine, in several rounds: whichever takes the store back, the
// others wait for it within their calls' limits. Every call answers 0, every value is read
// back (the one only in the other account's log included), and no line names the owner as
// the account a file belongs to.
TEST_F(OwnersRegistryFiles, ProgramsOfTheOwnerStartedAtOnceWaitForTheTakeBack) {
  constexpr int kPrograms = 4;
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  std::vector<std::string> values = {"    Account    REG_SZ    owner\n"};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string kept = others_folder("kept-at-once-" + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(place_others_store(kept));
    std::vector<testing::program_outcome> ran(kPrograms);
    std::vector<std::thread> programs;
    for (int i = 0; i < kPrograms; ++i) {
      const std::string name = "R" + std::to_string(round) + "P" + std::to_string(i);
      values.push_back("    " + name + "    REG_SZ    written\n");
      std::vector<std::string> args = run_as_words(kOwner);
      args.insert(args.end(), {KVN_REGTOOL_PATH, "set", "HKLM\\SOFTWARE\\Owner", name, "REG_SZ", "written"});
      const std::string files = platform::machine::current().root() + "/at-once-" + name;
      programs.emplace_back([&ran, i, args, files, this] {
        ran[i] = testing::run_program(args, files, {"KVN_MACHINE=" + folder_});
      });
    }
    for (auto& program : programs) program.join();
    for (const auto& outcome : ran) {
      EXPECT_EQ(outcome.code, 0) << outcome.out << outcome.err;
      EXPECT_EQ((outcome.out + outcome.err).find("belongs to " + account_name(kOwner)), std::string::npos)
          << outcome.err;
    }
    // In the order they were set, which the programs' race decides.
    const std::string listed = regtool(kOwner, {"query", "HKLM\\SOFTWARE\\Owner"});
    EXPECT_EQ(listed.substr(0, 2), "0 ") << listed;
    for (const std::string& value : values) EXPECT_NE(listed.find(value), std::string::npos) << value << listed;
    EXPECT_EQ(others_value(), "in-its-log");
    for (const char* name : {"store.db", "store.db-wal", "store.db-shm"}) {
      struct stat st{};
      ASSERT_EQ(::lstat((registry() + "/" + name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_uid, kOwner) << name;
    }
  }
}

// The registry's database, log and index that process `pid` has open and that are not
// the owner's files at their names (another account's, or no longer at a name): each
// "<fd> <target>".
std::vector<std::string> foreign_store_files_open(pid_t pid, const std::string& registry) {
  std::vector<std::string> found;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator(fds, error)) {
    std::error_code unread;
    const std::string target = std::filesystem::read_symlink(e.path(), unread).string();
    if (unread || target.rfind(registry + "/store.db", 0) != 0) continue;
    struct stat st{};
    const bool owners = ::stat(e.path().c_str(), &st) == 0 && st.st_uid == kOwner && st.st_nlink > 0;
    if (!owners || target.find(" (deleted)") != std::string::npos) found.push_back(e.path().filename().string() + " " + target);
  }
  return found;
}

// The store.sync and store.changed that process `pid` has open or mapped and that are not
// the owner's files at their names (another account's, or no longer at a name): each
// "fd <fd> <target>" or "map <line>".
std::vector<std::string> foreign_sync_files_held(pid_t pid, const std::string& registry) {
  std::vector<std::string> found;
  const auto at_name = [&](const std::string& name) {
    struct stat st{};
    return ::lstat((registry + "/" + name).c_str(), &st) == 0 && st.st_uid == kOwner ? st.st_ino : ino_t{0};
  };
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", error)) {
    std::error_code unread;
    const std::string target = std::filesystem::read_symlink(e.path(), unread).string();
    if (unread) continue;
    for (const char* name : {"store.sync", "store.changed"}) {
      if (target.rfind(registry + "/" + name, 0) != 0) continue;
      struct stat st{};
      if (::stat(e.path().c_str(), &st) != 0 || st.st_nlink == 0 || st.st_ino != at_name(name))
        found.push_back("fd " + e.path().filename().string() + " " + target);
    }
  }
  std::ifstream maps(proc + "/maps");
  for (std::string line; std::getline(maps, line);) {
    for (const char* name : {"store.sync", "store.changed"}) {
      const auto at = line.find(registry + "/" + name);
      if (at == std::string::npos) continue;
      // "<range> <perms> <offset> <dev> <inode> <path>"
      std::istringstream fields(line);
      std::string range, perms, offset, device;
      unsigned long long inode = 0;
      fields >> range >> perms >> offset >> device >> inode;
      if (line.find(" (deleted)") != std::string::npos || inode != at_name(name)) found.push_back("map " + line);
    }
  }
  return found;
}

// The owner's dump service, idle, mapped the owner's store.sync and holds store.changed;
// root then puts another account's copies of both at their names (or gives the owner's to
// that account in place), and the owner's regtool takes them back. Polled every 100 ms for
// 3 s after it, the service holds neither a deleted nor a foreign one by the end: its
// once-a-second look lets go of them as of the database, log and index.
TEST_F(OwnersRegistryFiles, AnIdleProgramLetsGoOfAReplacedSyncAndChangedFile) {
  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "given in place" : "renamed over");
    auto service = start(kOwner, "turns_into_program", {KVN_DUMPWRIGHT_PATH, "--service"});
    ASSERT_EQ(service.read_line_unless_hung(60s).value_or("nothing said"), "Dumpwright service: serving [ostrelDumpwright64]");
    if (in_place) {
      for (const char* name : {"store.sync", "store.changed"})
        ASSERT_EQ(::chown((registry() + "/" + name).c_str(), kOthers[0].uid, kOthers[0].uid), 0) << name;
    } else {
      ASSERT_NO_FATAL_FAILURE(others_copies_in_place(folder_, kOthers[0].uid));
    }
    EXPECT_EQ(regtool(kOwner, {"set", "HKLM\\SOFTWARE\\Owner", "Idle", "REG_SZ", "taken"}), "0 ");
    for (const char* name : {"store.sync", "store.changed"}) ASSERT_EQ(entries()[name].uid, kOwner) << name;
    std::vector<std::string> held = foreign_sync_files_held(service.pid(), registry());
    for (const auto until = std::chrono::steady_clock::now() + 3s;
         !held.empty() && std::chrono::steady_clock::now() < until;
         held = foreign_sync_files_held(service.pid(), registry()))
      std::this_thread::sleep_for(100ms);
    EXPECT_EQ(held, std::vector<std::string>{});
    service.kill(SIGTERM);
    EXPECT_EQ(service.wait_for_unless_hung(60s).value_or(-1), 0);
  }
}

// A store another account's earlier build left (its store.db, log and index, 0666, with a
// value only in its log), put in place by root while the owner's dump service, tray
// server and a program holding a registry connection run: within seconds of the close
// neither server holds a foreign or displaced store file; the program's next call takes
// the store back and answers 0; nothing written before is lost, nothing written after
// reaches the other account's file, and the owner's programs read each other's writes.
TEST_F(OwnersRegistryFiles, RunningProgramsOfTheOwnerGoOnWithNoForeignStoreAfterTheClose) {
  auto service = start(kOwner, "turns_into_program", {KVN_DUMPWRIGHT_PATH, "--service"});
  ASSERT_EQ(service.read_line_unless_hung(60s).value_or("nothing said"), "Dumpwright service: serving [ostrelDumpwright64]");
  auto tray = start(kOwner, "serves_its_tray", {"\\\\.\\pipe\\RowTray"});
  ASSERT_EQ(tray.read_line_unless_hung(60s).value_or("nothing said"), "serving");
  auto program = start(kOwner, "reads_and_writes_on_command", {});
  program.write_line("call");
  ASSERT_EQ(program.read_line_unless_hung(60s).value_or("nothing said"), "0 0");

  const std::string kept = others_folder("kept");
  ASSERT_NO_FATAL_FAILURE(place_others_store(kept));
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  // The servers' watches let go; the bound only catches a hang.
  for (auto* server : {&service, &tray}) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!foreign_store_files_open(server->pid(), registry()).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(foreign_store_files_open(server->pid(), registry()), std::vector<std::string>{});
  }
  program.write_line("call");
  EXPECT_EQ(program.read_line_unless_hung(60s).value_or("nothing said"), "0 0");
  EXPECT_EQ(foreign_store_files_open(program.pid(), registry()), std::vector<std::string>{});
  EXPECT_EQ(regtool(kOwner, {"set", "HKLM\\SOFTWARE\\Owner", "Closed", "REG_SZ", "written-after-the-close"}), "0 ");
  // Each reads what the other wrote: the program's HKCU value, regtool's HKLM one.
  EXPECT_EQ(regtool(kOwner, {"query", "HKCU\\Software\\Other", "Running"}),
            "0 HKEY_CURRENT_USER\\Software\\Other\n    Running    REG_SZ    yes\n");
  program.write_line("call");
  EXPECT_EQ(program.read_line_unless_hung(60s).value_or("nothing said"), "0 0");
  EXPECT_EQ(regtool(kOwner, {"query", "HKLM\\SOFTWARE\\Owner", "Closed"}),
            "0 HKEY_LOCAL_MACHINE\\SOFTWARE\\Owner\n    Closed    REG_SZ    written-after-the-close\n");
  EXPECT_FALSE(holds(bytes_of(kept + "/store.db") + bytes_of(kept + "/store.db-wal"), "written-after-the-close"));
  for (const char* name : {"store.db", "store.db-wal", "store.db-shm"}) {
    struct stat st{};
    ASSERT_EQ(::lstat((registry() + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, kOwner) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  EXPECT_EQ(others_value(), "in-its-log");

  program.write_line("end");
  EXPECT_EQ(program.wait_for_unless_hung(60s).value_or(-1), 0);
  tray.write_line("stop");
  EXPECT_EQ(tray.wait_for_unless_hung(60s).value_or(-1), 0);
  service.kill(SIGTERM);
  EXPECT_EQ(service.wait_for_unless_hung(60s).value_or(-1), 0);
}

// The owner's programs that have the store open and make no call (the dump service, a
// program after one call) on the opened machine, its mode unchanged: root gives the store's
// database, log and index to another account in place, or puts that account's copies at
// their names. Both let go of them within about a second: 2 s after the placing neither
// holds a foreign or displaced store file, and the owner's regtool then takes the store
// back and answers 0 while they run.
TEST_F(OwnersRegistryFiles, IdleProgramsOfTheOwnerLetGoOfAForeignStoreWhileOpened) {
  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "given in place" : "renamed over");
    auto service = start(kOwner, "turns_into_program", {KVN_DUMPWRIGHT_PATH, "--service"});
    ASSERT_EQ(service.read_line_unless_hung(60s).value_or("nothing said"), "Dumpwright service: serving [ostrelDumpwright64]");
    auto idle = start(kOwner, "calls_once_and_idles", {});
    ASSERT_EQ(idle.read_line_unless_hung(60s).value_or("nothing said"), "0");

    if (in_place) {
      for (const char* name : {"store.db", "store.db-wal", "store.db-shm"})
        ASSERT_EQ(::chown((registry() + "/" + name).c_str(), kOthers[0].uid, kOthers[0].uid), 0) << name;
    } else {
      ASSERT_NO_FATAL_FAILURE(place_others_store(others_folder("kept-idle")));
    }
    // What is under test is the time itself: the programs look once a second.
    std::this_thread::sleep_for(2s);
    for (const child_process* program : {&service, &idle})
      EXPECT_EQ(foreign_store_files_open(program->pid(), registry()), std::vector<std::string>{});
    const std::string value = in_place ? "taken-in-place" : "taken-renamed";
    EXPECT_EQ(regtool(kOwner, {"set", "HKLM\\SOFTWARE\\Owner", "Idle", "REG_SZ", value}), "0 ");
    EXPECT_EQ(regtool(kOwner, {"query", "HKLM\\SOFTWARE\\Owner", "Idle"}),
              "0 HKEY_LOCAL_MACHINE\\SOFTWARE\\Owner\n    Idle    REG_SZ    " + value + "\n");
    for (const char* name : {"store.db", "store.db-wal", "store.db-shm"})
      EXPECT_EQ(entries()[name].uid, kOwner) << name;

    idle.write_line("end");
    EXPECT_EQ(idle.wait_for_unless_hung(60s).value_or(-1), 0);
    service.kill(SIGTERM);
    EXPECT_EQ(service.wait_for_unless_hung(60s).value_or(-1), 0);
  }
}


// The owner's take-back killed once the new log took the log's name: the kept copy then
// holds the only copy of what the other account's log held. The other account touches,
// grows or removes its store.db meanwhile, or puts a link of the owner's objects/names.gate
// (open to it while the machine is opened) in its place, or root puts a link of a lock
// file of the owner's (a killed server's) there, as an earlier build let another account
// make it: the owner's next call places the copy all the same, with every value, never the
// linked file. An owner's store.db put back by hand beside the copy stays the store, and
// the copy is set aside in the take-back's own folder with one line, never removed.
TEST_F(OwnersRegistryFiles, AKeptCopyIsTheStoreUntilItIsPlaced) {
  const uid_t other = kOthers[0].uid;
  const std::string db = registry() + "/store.db";
  std::string gate;
  ASSERT_NO_FATAL_FAILURE(opened_gate(gate));
  std::string lock_file;
  ino_t lock_inode = 0, gate_inode = 0;
  {
    auto service = start(kOwner, "turns_into_program", {KVN_DUMPWRIGHT_PATH, "--service"});
    ASSERT_EQ(service.read_line_unless_hung(60s).value_or("nothing said"), "Dumpwright service: serving [ostrelDumpwright64]");
    service.kill(SIGKILL);
    EXPECT_EQ(service.wait_for_unless_hung(60s).value_or(-1), 128 + SIGKILL);
    for (const auto& e : std::filesystem::directory_iterator(folder_ + "/rpc"))
      if (e.path().extension() == ".lock") lock_file = e.path();
    ASSERT_FALSE(lock_file.empty());
    struct stat st{};
    ASSERT_EQ(::lstat(lock_file.c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, kOwner);
    lock_inode = st.st_ino;
    // Linked from a name of the test's own: the owner's next start takes the killed
    // server's free lock file out of rpc/.
    const std::string kept_lock = platform::machine::current().root() + "/killed-server.lock";
    ASSERT_EQ(::link(lock_file.c_str(), kept_lock.c_str()), 0) << std::strerror(errno);
    lock_file = kept_lock;
    ASSERT_EQ(::lstat(gate.c_str(), &st), 0);
    gate_inode = st.st_ino;
  }
  const std::string put_back = others_folder("owners-own-store");
  for (const char* name : {"store.db", "store.db-wal"})
    std::filesystem::copy_file(registry() + "/" + name, put_back + "/" + name);
  enum class by { other, root, owner_by_hand };
  struct change {
    const char* name;
    by who;
    std::vector<std::string> command;  // run by the other account or root
  };
  const change changes[] = {
      {"touched", by::other, {"/usr/bin/touch", db}},
      {"grown", by::other, {"/bin/sh", "-c", "head -c 4096 /dev/zero >> \"$0\"", db}},
      {"removed", by::other, {"/bin/rm", db}},
      {"the gate linked in its place", by::other, {"/bin/sh", "-c", "rm -f \"$0\" && ln \"$1\" \"$0\"", db, gate}},
      {"a lock file linked in its place", by::root, {"/bin/sh", "-c", "rm -f \"$0\" && ln \"$1\" \"$0\"", db, lock_file}},
      {"put back by hand", by::owner_by_hand, {}},
  };
  for (const change& c : changes) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(place_others_store(others_folder(std::string("kept-") + c.name)));
    auto killed = start(kOwner, "take_back_killed_once_the_log_is_placed", {registry()});
    ASSERT_EQ(killed.wait_for_unless_hung(60s).value_or(-1), 128 + SIGKILL) << killed.read_line(1s).value_or("");
    const std::vector<std::string> kept = kept_copies();
    ASSERT_EQ(kept.size(), 1u);
    ASSERT_EQ(entries()["store.db"].uid, other);
    if (c.who != by::owner_by_hand) {
      EXPECT_EQ(run_as(c.who == by::root ? 0 : other, c.command), "0 ");
    } else {
      for (const char* name : {"store.db", "store.db-wal"}) {
        const std::string from = put_back + "/" + name;
        ASSERT_EQ(::chown(from.c_str(), kOwner, kOwner), 0);
        ASSERT_EQ(::chmod(from.c_str(), 0600), 0);
        ASSERT_EQ(::rename(from.c_str(), (registry() + "/" + name).c_str()), 0);
      }
    }
    const std::string answer = owners_value();
    EXPECT_EQ(answer.substr(0, answer.find('\n') + 1), "0 HKEY_LOCAL_MACHINE\\SOFTWARE\\Owner\n") << answer;
    EXPECT_NE(answer.find("Account    REG_SZ    owner"), std::string::npos) << answer;
    EXPECT_EQ(kept_copies(), std::vector<std::string>{});
    EXPECT_EQ(entries()["store.db"].uid, kOwner);
    EXPECT_NE(entries()["store.db"].inode, gate_inode);
    EXPECT_NE(entries()["store.db"].inode, lock_inode);
    if (c.who != by::owner_by_hand) {
      EXPECT_EQ(others_value(), "in-its-log");
    } else {
      EXPECT_EQ(others_value(), "");
      const std::string copy = kept[0].substr(kept[0].rfind('/') + 1);
      const std::string aside = registry() + "/store.takeback/set-aside." + copy;
      EXPECT_NE(answer.find("that a cut take-back kept is set aside as " + aside + ": " + db +
                            " is a database of the owner's or root's again"),
                std::string::npos)
          << answer;
      EXPECT_GT(bytes_of(aside).size(), 0u);
    }
  }
}

// A hard link another account made of the owner's objects/names.gate (open to it while the
// machine is opened) at the name a kept copy of its store would have: as it is; with a
// database of its own written into it through a descriptor it writes through again after
// the close; and with names.gate's own name gone before the owner's call (the link then
// its only name). After the close the owner's next call takes the store back from the
// other account's files, with every value they held and nothing of that account's own
// database, and store.db is never the linked file.
TEST_F(OwnersRegistryFiles, AnotherAccountsLinkAtAKeptCopysNameIsNeverPlaced) {
  const uid_t other = kOthers[0].uid;
  std::string gate;
  ASSERT_NO_FATAL_FAILURE(opened_gate(gate));
  // The other account's own database: the owner's store with a meta value of its own.
  const std::string own = others_folder("own-store");
  for (const char* name : {"store.db", "store.db-wal"})
    std::filesystem::copy_file(registry() + "/" + name, own + "/" + name);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((own + "/store.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "INSERT OR REPLACE INTO meta(name, value) VALUES('its-own', 'yes')", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ASSERT_EQ(::chmod((own + "/store.db").c_str(), 0644), 0);
  }
  for (const char* how : {"as it is", "its own database written through", "its other name gone"}) {
    SCOPED_TRACE(how);
    const bool written = std::string(how) == "its own database written through";
    ASSERT_NO_FATAL_FAILURE(place_others_store(others_folder(std::string("kept-gate-") + how)));
    struct stat gate_st{};
    ASSERT_EQ(::stat(gate.c_str(), &gate_st), 0);
    // Held open, so that its inode is not given to a file made once its names are gone.
    const int gate_held = ::open(gate.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(gate_held, 0);
    std::vector<std::string> args = {registry(), gate};
    if (written) args.push_back(own + "/store.db");
    auto linker = start(other, "links_a_file_at_a_kept_name", args, kOthers[0].session);
    ASSERT_EQ(linker.read_line_unless_hung(60s).value_or("nothing said"), "linked");

    ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
    if (written) {
      linker.write_line("write");
      EXPECT_EQ(linker.read_line_unless_hung(60s).value_or("nothing said"), "wrote");
    }
    if (std::string(how) == "its other name gone") {
      ASSERT_EQ(::unlink(gate.c_str()), 0);
    }
    const std::string answer = owners_value();
    const std::string value = "0 HKEY_LOCAL_MACHINE\\SOFTWARE\\Owner\n    Account    REG_SZ    owner\n";
    EXPECT_EQ(answer.substr(0, value.size()), value) << answer;
    // While the gate's own name stands, the close's take-out removes the linked name first,
    // and says so in one line; nothing else is said.
    const std::string said = answer.substr(std::min(answer.size(), value.size()));
    if (std::string(how) == "its other name gone") {
      EXPECT_EQ(said, "") << answer;
    } else {
      EXPECT_NE(said.find(registry() + "/store.db.kept."), std::string::npos) << answer;
      EXPECT_NE(said.find(" is one of the machine's fixed files (2 links)"), std::string::npos) << answer;
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << answer;
    }
    EXPECT_EQ(others_value(), "in-its-log");
    EXPECT_EQ(meta_value("its-own"), "");
    EXPECT_NE(entries()["store.db"].inode, gate_st.st_ino);
    EXPECT_EQ(entries()["store.db"].uid, kOwner);
    if (written) {
      linker.write_line("write");
      EXPECT_EQ(linker.read_line_unless_hung(60s).value_or("nothing said"), "wrote");
      EXPECT_EQ(owners_value(), value);
      EXPECT_EQ(meta_value("its-own"), "");
    }
    linker.write_line("end");
    EXPECT_EQ(linker.wait_for_unless_hung(60s).value_or(-1), 0);
    ::close(gate_held);
    ASSERT_NO_FATAL_FAILURE(open_again());
  }
}

// Another account puts a link of an empty file of the owner's (open to it) in place of the
// log of its store: the owner's and root's take-back neither keeps that file as the store's
// log nor gives it to that account.
TEST_F(OwnersRegistryFiles, AnotherAccountsLinkAtTheLogsNameIsNeitherKeptNorGivenAway) {
  const uid_t other = kOthers[0].uid;
  for (const uid_t user : {kOwner, uid_t{0}}) {
    SCOPED_TRACE(user == kOwner ? "the owner's take-back" : "root's take-back");
    ASSERT_NO_FATAL_FAILURE(place_others_store(others_folder("kept-log-" + std::to_string(user))));
    const std::string empty = platform::machine::current().root() + "/owners-empty-" + std::to_string(user);
    std::ofstream{empty};
    ASSERT_EQ(::chown(empty.c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(::chmod(empty.c_str(), 0666), 0);
    auto linker = start(other, "links_a_file_at_the_logs_name", {registry(), empty}, kOthers[0].session);
    ASSERT_EQ(linker.read_line_unless_hung(60s).value_or("nothing said"), "linked");
    EXPECT_EQ(linker.wait_for_unless_hung(60s).value_or(-1), 0);
    struct stat empty_st{};
    ASSERT_EQ(::stat(empty.c_str(), &empty_st), 0);
    ASSERT_EQ(entries()["store.db-wal"].inode, empty_st.st_ino);

    ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
    // What the other account's log held goes with it (the key Owner too): its own doing.
    const std::string answer = regtool(user, {"query", "HKLM\\SOFTWARE"});
    EXPECT_EQ(answer.substr(0, 2), "0 ") << answer;
    ASSERT_EQ(::stat(empty.c_str(), &empty_st), 0);
    EXPECT_EQ(empty_st.st_uid, kOwner);
    EXPECT_EQ(empty_st.st_nlink, 1u);
    for (const char* name : {"store.db", "store.db-wal", "store.db-shm"})
      EXPECT_EQ(entries()[name].uid, kOwner) << name;
    EXPECT_NE(entries()["store.db-wal"].inode, empty_st.st_ino);
    ASSERT_NO_FATAL_FAILURE(open_again());
  }
}

}  // namespace
}  // namespace kvn
