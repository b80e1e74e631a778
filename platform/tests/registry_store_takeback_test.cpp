// Store files another account made (an earlier build let every account of an opened
// machine make them) are made again by the owner's (here root's) first call that meets
// them, with their content, only where no other process has the store open; and a
// connection whose database, log or index was replaced at its name finds it at its next
// transaction and opens the store again instead of going on with the displaced file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/registry/registry_store.h"
#include "testing/child_process.h"

namespace kvn::platform {
namespace {

using detail::registry_tree;
using kvn::testing::child_hear;
using kvn::testing::child_process;
using kvn::testing::child_say;
using namespace std::chrono_literals;

constexpr uid_t kOtherAccount = 65534;
constexpr const char* kLogged[] = {"store.db", "store.db-wal", "store.db-shm"};
const std::set<std::string> kStoreFiles = {"store.db", "store.db-wal", "store.db-shm", "store.sync", "store.changed"};

using step = registry_store::take_back_step;
constexpr std::pair<step, const char*> kSteps[] = {{step::copy_flushed, "copy_flushed"},
                                                   {step::copy_kept, "copy_kept"},
                                                   {step::index_placed, "index_placed"},
                                                   {step::log_placed, "log_placed"},
                                                   {step::database_placed, "database_placed"}};

std::u16string u16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

LONG add_key(registry_store& store, const std::string& name) {
  return store.update([&](registry_tree& tree) {
    tree.add_child(*tree.top().child(u"MACHINE"), u16(name), false);
    return static_cast<LONG>(ERROR_SUCCESS);
  });
}

// "has" and the names of argv[2...] that MACHINE holds in the store argv[1], read by a
// store of a process of its own ("read <status>" when the read fails).
KVN_TEST_CHILD(takeback_lists_keys) {
  registry_store store(argv[1]);
  std::string said = "has";
  const LONG s = store.read([&](const registry_tree& tree) {
    for (int i = 2; i < argc; ++i)
      if (tree.resolve({u"MACHINE", u16(argv[i])}) != nullptr) said += std::string(" ") + argv[i];
    return static_cast<LONG>(ERROR_SUCCESS);
  });
  child_say(s == ERROR_SUCCESS ? said : "read " + std::to_string(s));
  return 0;
}

// Adds MACHINE\argv[2] to the store argv[1] and says the status; argv[3], when given: the
// store's wait limit in seconds.
KVN_TEST_CHILD(takeback_adds_key) {
  registry_store store(argv[1]);
  if (argc > 3) store.set_lock_wait_limit(std::chrono::seconds(std::stoi(argv[3])));
  child_say(std::to_string(add_key(store, argv[2])));
  return 0;
}

// A program of an earlier build on the database argv[1] (SQLite's own VFS): commits the
// meta row "marker" to its log only, then holds a read transaction (SQLite's lock on the
// database and its read lock on the index) until told, and ends without copying its log
// into the database.
KVN_TEST_CHILD(takeback_holds_foreign_store) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 1;
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  const bool ok =
      sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr) == SQLITE_OK &&
      sqlite3_exec(db, "INSERT OR REPLACE INTO meta(name, value) VALUES('marker', 'in-the-log')", nullptr, nullptr,
                   nullptr) == SQLITE_OK &&
      sqlite3_exec(db, "BEGIN; SELECT count(*) FROM keys", nullptr, nullptr, nullptr) == SQLITE_OK;
  child_say(ok ? "holding" : std::string("failed: ") + sqlite3_errmsg(db));
  child_hear();
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return ok ? 0 : 1;
}

// The owner's process whose take-back of the store argv[1] is killed (SIGKILL) once its
// step argv[2] is done.
KVN_TEST_CHILD(takeback_killed_at_step) {
  registry_store store(argv[1]);
  store.set_take_back_step([&](step done) {
    for (const auto& [at, name] : kSteps)
      if (at == done && std::string(name) == argv[2]) ::kill(::getpid(), SIGKILL);
  });
  child_say("not killed: " + std::to_string(add_key(store, "Killed")));
  return 1;
}

// Another process: holds the flock of the folder argv[1] until told.
KVN_TEST_CHILD(takeback_holds_folder_lock) {
  const int fd = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  child_say(fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? "locked" : "not locked");
  child_hear();
  return 0;
}

class RegistryStoreTakeback : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a file of another account is made by root";
    static std::atomic<int> serial{0};
    machine_ = machine::current().folder("store-takeback-tests");
    // A closed machine: only its owner (here root) writes it.
    ASSERT_EQ(::chmod(machine_.c_str(), 0755), 0);
    folder_ = machine_ + "/registry-" + std::to_string(serial++);
    kept_ = folder_ + ".others";
    ASSERT_TRUE(std::filesystem::create_directory(folder_));
    ASSERT_TRUE(std::filesystem::create_directory(kept_));
    registry_store first(folder_);
    ASSERT_EQ(add_key(first, "Before"), 0);
  }

  // The store's database, log and index replaced by copies of them that `uid` owns (0666),
  // as an earlier build left them where every account made them; kept_ links the copies.
  void replace_store_files(uid_t uid) {
    static std::atomic<int> round{0};
    const std::string kept_round = kept_ + "/" + std::to_string(round++);
    ASSERT_TRUE(std::filesystem::create_directory(kept_round));
    for (const char* name : kLogged) {
      const std::string file = folder_ + "/" + name;
      const std::string copy = folder_ + "/copy-" + name;
      std::filesystem::copy_file(file, copy);
      ASSERT_EQ(::chown(copy.c_str(), uid, uid), 0);
      ASSERT_EQ(::chmod(copy.c_str(), 0666), 0);
      std::filesystem::remove(kept_ + "/" + name);
      ASSERT_EQ(::link(copy.c_str(), (kept_ + "/" + name).c_str()), 0);
      ASSERT_EQ(::link(copy.c_str(), (kept_round + "/" + name).c_str()), 0);
      ASSERT_EQ(::rename(copy.c_str(), file.c_str()), 0);
    }
  }

  // A fresh store of the owner's in a folder of its own (the fixture's folder_ from then on),
  // holding the key "Before".
  void fresh_store(const std::string& name) {
    folder_ = machine_ + "/" + name;
    kept_ = folder_ + ".others";
    ASSERT_TRUE(std::filesystem::create_directory(folder_));
    ASSERT_TRUE(std::filesystem::create_directory(kept_));
    registry_store first(folder_);
    ASSERT_EQ(add_key(first, "Before"), 0);
  }

  // replace_store_files, with the meta row "marker" = `marker` committed to the other
  // account's log only (its frames not copied into its database), as a program of an
  // earlier build of that account's left it.
  void replace_with_a_log_only_value(uid_t uid, const std::string& marker) {
    ASSERT_NO_FATAL_FAILURE(replace_store_files(uid));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((folder_ + "/store.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    const std::string sql = "PRAGMA wal_autocheckpoint=0; INSERT OR REPLACE INTO meta(name, value) VALUES('marker', '" +
                            marker + "')";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    struct stat st {};
    ASSERT_EQ(::lstat((folder_ + "/store.db-wal").c_str(), &st), 0);
    ASSERT_GT(st.st_size, 0);
    ASSERT_EQ(st.st_uid, uid);
  }

  // The names in the store's folder.
  std::set<std::string> entries() {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder_)) names.insert(e.path().filename());
    return names;
  }

  std::string keys_seen_by_another_process(const std::vector<std::string>& names) {
    std::vector<std::string> args = {folder_};
    args.insert(args.end(), names.begin(), names.end());
    auto lister = child_process::start("takeback_lists_keys", args);
    const std::string said = lister.read_line(60s).value_or("nothing said");
    EXPECT_EQ(lister.wait_for(60s).value_or(-1), 0);
    return said;
  }

  struct stat stat_of(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }

  static std::string bytes_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The store's files are new files of the owner's (0600 on the closed machine), and the
  // other account's are as they were: not written, still in WAL mode (the header's write
  // and read versions 2), their log not removed.
  void expect_taken_back(const std::vector<std::string>& foreign_before) {
    for (std::size_t i = 0; i < std::size(kLogged); ++i) {
      const struct stat now = stat_of(folder_ + "/" + kLogged[i]);
      EXPECT_EQ(now.st_uid, 0u) << kLogged[i];
      EXPECT_EQ(now.st_mode & 07777, 0600u) << kLogged[i];
      EXPECT_NE(now.st_ino, stat_of(kept_ + "/" + kLogged[i]).st_ino) << kLogged[i];
    }
    const std::string header = bytes_of(kept_ + "/store.db");
    ASSERT_GE(header.size(), 20u);
    EXPECT_EQ(header[18], 2);
    EXPECT_EQ(header[19], 2);
    EXPECT_EQ(bytes_of(kept_ + "/store.db"), foreign_before[0]);
    EXPECT_EQ(bytes_of(kept_ + "/store.db-wal"), foreign_before[1]);
  }

  std::vector<std::string> foreign_bytes() { return {bytes_of(kept_ + "/store.db"), bytes_of(kept_ + "/store.db-wal")}; }

  // The meta row `name` of the store's database as SQLite reads it (with its log).
  std::string meta_value(const std::string& name) {
    sqlite3* db = nullptr;
    std::string value = "absent";
    if (sqlite3_open_v2((folder_ + "/store.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE name = ?1", -1, &s, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(s) == SQLITE_ROW) value = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      }
      sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return value;
  }

  std::string machine_;
  std::string folder_;
  std::string kept_;
};

// A program that holds the other account's store (SQLite's lock on its database and its
// read lock on the index) postpones the take-back: the owner's calls answer 1016, name the
// file and the holding process, and write nothing into the other account's files. Once it
// ended, the first call takes the files back with every value, the one that program left
// only in the foreign log included.
TEST_F(RegistryStoreTakeback, WaitsForOtherConnectionsToCloseAndLosesNothing) {
  replace_store_files(kOtherAccount);
  auto holder = child_process::start("takeback_holds_foreign_store", {folder_ + "/store.db"});
  ASSERT_EQ(holder.read_line(60s).value_or("nothing said"), "holding");
  const std::vector<std::string> foreign = foreign_bytes();

  registry_store owner(folder_);
  // A holder of root's (the owner's account here) is waited for, to the call's deadline.
  owner.set_lock_wait_limit(1s);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(add_key(owner, "WhileHeld"), ERROR_REGISTRY_IO_FAILED);
  EXPECT_EQ(add_key(owner, "WhileHeld"), ERROR_REGISTRY_IO_FAILED);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(folder_ + "/store.db belongs to " + account_of(kOtherAccount)), std::string::npos) << said;
  EXPECT_NE(said.find("process " + std::to_string(holder.pid())), std::string::npos) << said;
  EXPECT_NE(owner.damage().find("belongs to " + account_of(kOtherAccount)), std::string::npos) << owner.damage();
  EXPECT_EQ(stat_of(folder_ + "/store.db").st_uid, kOtherAccount);
  EXPECT_EQ(foreign_bytes()[0], foreign[0]);

  holder.write_line("end");
  ASSERT_EQ(holder.wait_for(60s).value_or(-1), 0);
  const std::vector<std::string> left = foreign_bytes();
  EXPECT_EQ(add_key(owner, "After"), 0);
  expect_taken_back(left);
  EXPECT_EQ(keys_seen_by_another_process({"Before", "WhileHeld", "After"}), "has Before After");
  EXPECT_EQ(meta_value("marker"), "in-the-log");
}

// A connection opened on the store's files just before they were replaced by another
// account's and taken back by another process (nothing read yet: it holds no lock) finds
// its database displaced at its first transaction: it opens the store again and writes to
// the new files, leaving the other account's as they were.
TEST_F(RegistryStoreTakeback, AConnectionOpenedOnTheReplacedFileOpensTheNewOne) {
  registry_store late(folder_);
  bool taken = false;
  std::vector<std::string> foreign;
  late.set_after_database_open([&] {
    if (taken) return;
    taken = true;
    replace_store_files(kOtherAccount);
    foreign = foreign_bytes();
    auto owner = child_process::start("takeback_adds_key", {folder_, "TakenBack"});
    EXPECT_EQ(owner.read_line(60s).value_or("nothing said"), "0");
    EXPECT_EQ(owner.wait_for(60s).value_or(-1), 0);
    EXPECT_EQ(stat_of(folder_ + "/store.db").st_uid, 0u);
  });
  EXPECT_EQ(add_key(late, "Late"), 0);
  ASSERT_TRUE(taken);
  expect_taken_back(foreign);
  EXPECT_EQ(keys_seen_by_another_process({"Before", "TakenBack", "Late"}), "has Before TakenBack Late");
  EXPECT_EQ(add_key(late, "Later"), 0);
  EXPECT_EQ(keys_seen_by_another_process({"Before", "TakenBack", "Late", "Later"}), "has Before TakenBack Late Later");
}

// A connection in WAL mode (it has read) whose database, log or index is renamed over by
// another file finds the move at its next transaction, closes without copying anything
// into the displaced files, and commits to the files at the names.
TEST_F(RegistryStoreTakeback, AConnectionWhoseFilesWereRenamedOverOpensTheStoreAgain) {
  const std::vector<std::vector<const char*>> cases = {
      {"store.db", "store.db-wal", "store.db-shm"}, {"store.db-wal"}, {"store.db-shm"}};
  int round = 0;
  for (const auto& replaced : cases) {
    SCOPED_TRACE(replaced.front() + std::string(replaced.size() > 1 ? " and the others" : ""));
    registry_store running(folder_);
    const std::string key = "Renamed" + std::to_string(round++);
    ASSERT_EQ(running.read([](const registry_tree&) { return static_cast<LONG>(ERROR_SUCCESS); }), 0);
    std::vector<std::string> displaced;
    for (const char* name : replaced) {
      const std::string file = folder_ + "/" + name;
      const std::string old = kept_ + "/" + name + "." + key;
      ASSERT_EQ(::link(file.c_str(), old.c_str()), 0);
      std::filesystem::copy_file(file, file + ".copy");
      ASSERT_EQ(::chmod((file + ".copy").c_str(), 0600), 0);
      ASSERT_EQ(::rename((file + ".copy").c_str(), file.c_str()), 0);
      displaced.push_back(old);
    }
    const std::string before = bytes_of(displaced.front());
    EXPECT_EQ(add_key(running, key), 0);
    EXPECT_EQ(bytes_of(displaced.front()), before);
    const std::string seen = keys_seen_by_another_process({"Before", key});
    EXPECT_EQ(seen, "has Before " + key);
  }
}

// The take-back killed once each of its steps is done (its copy flushed, the copy at its
// kept name, the index, the log and the database placed), with a value that was only in the
// other account's log: the owner's next call finds every value, that one included, and
// leaves no file in the folder but the store's five.
TEST_F(RegistryStoreTakeback, KilledAtAnyStepItLosesNothingAndLeavesNothing) {
  for (const auto& [at, name] : kSteps) {
    SCOPED_TRACE(name);
    ASSERT_NO_FATAL_FAILURE(fresh_store(std::string("killed-at-") + name));
    ASSERT_NO_FATAL_FAILURE(replace_with_a_log_only_value(kOtherAccount, "in-the-log"));
    auto killed = child_process::start("takeback_killed_at_step", {folder_, name});
    EXPECT_EQ(killed.wait_for(60s).value_or(-1), 128 + SIGKILL) << killed.read_line(1s).value_or("");

    registry_store owner(folder_);
    EXPECT_EQ(add_key(owner, "After"), 0) << owner.damage();
    EXPECT_EQ(entries(), kStoreFiles);
    EXPECT_EQ(keys_seen_by_another_process({"Before", "After"}), "has Before After");
    EXPECT_EQ(meta_value("marker"), "in-the-log");
    for (const char* file : kLogged) EXPECT_EQ(stat_of(folder_ + "/" + file).st_uid, 0u) << file;
  }
}

// Completed take-backs, one killed take-back, and the leftovers of killed makers of an
// earlier build (a copy's own log and index, the temporaries of each store file and their
// journals): the owner's next program leaves no entry but the store's five files.
TEST_F(RegistryStoreTakeback, TakeBacksLeaveNothingBehind) {
  for (int round = 0; round < 3; ++round) {
    ASSERT_NO_FATAL_FAILURE(replace_with_a_log_only_value(kOtherAccount, "round-" + std::to_string(round)));
    registry_store owner(folder_);
    EXPECT_EQ(add_key(owner, "Round" + std::to_string(round)), 0) << owner.damage();
    EXPECT_EQ(entries(), kStoreFiles) << round;
    EXPECT_EQ(meta_value("marker"), "round-" + std::to_string(round));
  }
  ASSERT_NO_FATAL_FAILURE(replace_with_a_log_only_value(kOtherAccount, "killed"));
  auto killed = child_process::start("takeback_killed_at_step", {folder_, "copy_flushed"});
  EXPECT_EQ(killed.wait_for(60s).value_or(-1), 128 + SIGKILL);
  for (const char* left : {"store.db.1.2.new-wal", "store.db.1.2.new-shm", "store.db.1.3.new-journal",
                           "store.db-wal.1.4.new", "store.db-shm.1.5.new", "store.sync.1.6.new",
                           "store.sync.1.7.new-journal", "store.changed.1.8.new"})
    std::ofstream(folder_ + "/" + left) << "left";
  auto next = child_process::start("takeback_adds_key", {folder_, "Next"});
  EXPECT_EQ(next.read_line(60s).value_or("nothing said"), "0");
  EXPECT_EQ(next.wait_for(60s).value_or(-1), 0);
  EXPECT_EQ(entries(), kStoreFiles);
  EXPECT_EQ(keys_seen_by_another_process({"Before", "Round0", "Round1", "Round2", "Next"}),
            "has Before Round0 Round1 Round2 Next");
  EXPECT_EQ(meta_value("marker"), "killed");
}

// The leftovers of store.sync's and store.changed's makers are swept under the folder lock,
// only tried: while another process holds it, the owner's first call goes on at once and
// leaves them; a later program removes them.
TEST_F(RegistryStoreTakeback, ASweepNeverWaitsForTheFolderLock) {
  for (const char* left : {"store.sync.1.6.new", "store.changed.1.8.new"}) std::ofstream(folder_ + "/" + left) << "left";
  auto holder = child_process::start("takeback_holds_folder_lock", {folder_});
  ASSERT_EQ(holder.read_line(60s).value_or("nothing said"), "locked");
  {
    // Its limit far past the bound of the wait for its answer: a wait for the lock shows.
    auto next = child_process::start("takeback_adds_key", {folder_, "WhileLocked", "3600"});
    EXPECT_EQ(next.read_line(60s).value_or("nothing said"), "0");
    EXPECT_EQ(next.wait_for(60s).value_or(-1), 0);
  }
  EXPECT_EQ(entries().count("store.sync.1.6.new"), 1u);
  holder.write_line("end");
  EXPECT_EQ(holder.wait_for(60s).value_or(-1), 0);
  auto later = child_process::start("takeback_adds_key", {folder_, "Later"});
  EXPECT_EQ(later.read_line(60s).value_or("nothing said"), "0");
  EXPECT_EQ(later.wait_for(60s).value_or(-1), 0);
  EXPECT_EQ(entries(), kStoreFiles);
}

}  // namespace
}  // namespace kvn::platform
