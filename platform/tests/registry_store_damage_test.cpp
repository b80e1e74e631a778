// A damaged registry store: what can be made again is made again (store.sync, a
// first initialisation cut short), everything else fails each call with
// ERROR_REGISTRY_CORRUPT, names the damaged file once on standard error and
// writes nothing over what a copy or a repair could still bring back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_store.h"
#include "testing/child_process.h"
#include "testing/small_disk.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace kvn::platform {
namespace {

using detail::registry_key_node;
using detail::registry_tree;
using kvn::testing::child_process;

constexpr LONG kCorrupt = static_cast<LONG>(ERROR_REGISTRY_CORRUPT);

std::string fresh_folder(const std::string& name) {
  static std::atomic<int> serial{0};
  return machine::current().folder("store-damage-tests/" + name + "-" + std::to_string(serial++));
}

// Adds `count` keys below MACHINE\<parent> in one update.
LONG add_keys(registry_store& store, const std::u16string& parent, int count) {
  return store.update([&](registry_tree& tree) {
    auto* hive = tree.top().child(u"MACHINE");
    auto* under = hive->child(parent);
    if (!under) under = &tree.add_child(*hive, parent, false);
    for (int i = 0; i < count; ++i) {
      std::string name = std::to_string(i);
      tree.add_child(*under, std::u16string(name.begin(), name.end()), false);
    }
    return static_cast<LONG>(ERROR_SUCCESS);
  });
}

// The read's status; `found` tells whether MACHINE\<parent> exists.
LONG look_up(registry_store& store, const std::u16string& parent, bool& found) {
  found = false;
  return store.read([&](const registry_tree& tree) {
    found = tree.resolve({u"MACHINE", parent}) != nullptr;
    return static_cast<LONG>(ERROR_SUCCESS);
  });
}

bool has_key(registry_store& store, const std::u16string& parent) {
  bool found = false;
  EXPECT_EQ(look_up(store, parent, found), 0);
  return found;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<absent>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

off_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Runs SQL on a closed store's database, outside the store.
void run_sql(const std::string& folder, const std::string& statement,
             const std::vector<std::pair<std::int64_t, std::string>>& records = {}) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((folder + "/store.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  if (records.empty()) {
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  } else {
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, statement.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    for (const auto& [id, blob] : records) {
      sqlite3_bind_int64(s, 1, id);
      sqlite3_bind_blob(s, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << sqlite3_errmsg(db);
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
  }
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

// A closed store holding MACHINE\Kept.
std::string store_with_keys(const std::string& name) {
  const std::string folder = fresh_folder(name);
  registry_store store(folder);
  EXPECT_EQ(add_keys(store, u"Kept", 3), 0);
  return folder;
}

// How many lines of `text` contain `what`.
int lines_with(const std::string& text, const std::string& what) {
  int count = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.substr(start, end - start).find(what) != std::string::npos) ++count;
    start = end + 1;
  }
  return count;
}

// Writes 900 keys, says so, and waits to be killed: its write-ahead log is left
// holding what it wrote, as after a crash of the machine's last writer.
KVN_TEST_CHILD(registry_bulk_writer) {
  if (argc < 2) return 1;
  registry_store store(argv[1]);
  for (int i = 0; i < 30; ++i) {
    std::string name = "Bulk" + std::to_string(i);
    if (add_keys(store, std::u16string(name.begin(), name.end()), 30) != 0) return 2;
  }
  kvn::testing::child_say("written");
  kvn::testing::child_hear();
  return 0;
}

TEST(RegistryStoreDamage, AnEmptiedDatabaseWithKeysInItsLogIsRefusedAndLeftAlone) {
  const std::string folder = fresh_folder("emptied");
  {
    auto writer = child_process::start("registry_bulk_writer", {folder});
    ASSERT_EQ(writer.read_line(std::chrono::seconds(120)), "written");
    writer.kill(SIGKILL);
    ASSERT_EQ(writer.wait(), 128 + SIGKILL);
  }
  const std::string db = folder + "/store.db", wal = folder + "/store.db-wal";
  ASSERT_EQ(::truncate(db.c_str(), 0), 0);
  const std::string log = file_bytes(wal);
  ASSERT_GT(log.size(), 100000u);
  ::testing::internal::CaptureStderr();
  {
    registry_store store(folder);
    bool found = false;
    EXPECT_EQ(look_up(store, u"Bulk0", found), kCorrupt);
    EXPECT_EQ(add_keys(store, u"After", 1), kCorrupt);
    EXPECT_EQ(look_up(store, u"Bulk0", found), kCorrupt);
    EXPECT_NE(store.damage().find(db), std::string::npos) << store.damage();
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  // Said once, naming the file and what can be done: the copy to keep first.
  EXPECT_EQ(lines_with(said, db), 1) << said;
  EXPECT_EQ(lines_with(said, "keep a copy of the folder first (cp -a " + folder + " " + folder +
                                 ".kept), then restore the file from a backup, or remove the folder " + folder),
            1)
      << said;
  EXPECT_EQ(file_size(db), 0);
  EXPECT_TRUE(file_bytes(wal) == log) << "the write-ahead log changed";
}

TEST(RegistryStoreDamage, AStoreReachedThroughADescriptorNamesItsFilesAsItIsShown) {
  // The machine's store is reached through the machine folder's held descriptor and
  // named, in what it says, as the machine folder is named.
  const std::string reached = machine::current().held_path("store-damage-tests/shown");
  const std::string shown = machine::current().root() + "/store-damage-tests/shown";
  machine::current().folder("store-damage-tests/shown");
  ASSERT_EQ(::mkdir((reached + "/store.db").c_str(), 0755), 0);
  ::testing::internal::CaptureStderr();
  {
    registry_store store(reached, {}, shown);
    bool found = false;
    EXPECT_NE(look_up(store, u"Any", found), ERROR_SUCCESS);
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_with(said, shown + "/store.db"), 1) << said;
  EXPECT_EQ(said.find("/proc/self/fd"), std::string::npos) << said;
}

TEST(RegistryStoreDamage, AnEmptiedDatabaseOfAStoreThatHeldDataIsRefused) {
  // Closed cleanly: the log is gone, but store.sync counted its changes.
  const std::string folder = store_with_keys("emptied-closed");
  ASSERT_EQ(::truncate((folder + "/store.db").c_str(), 0), 0);
  registry_store store(folder);
  bool found = false;
  EXPECT_EQ(look_up(store, u"Kept", found), kCorrupt);
  EXPECT_EQ(add_keys(store, u"After", 1), kCorrupt);
  EXPECT_EQ(file_size(folder + "/store.db"), 0);
}

TEST(RegistryStoreDamage, ADeletedDatabaseOfAStoreThatHeldDataIsRefused) {
  struct Case {
    const char* what;
    bool with_log;  // a change after the last checkpoint is in the write-ahead log
  };
  for (const Case& c : {Case{"beside its log", true}, Case{"with no log", false}}) {
    SCOPED_TRACE(c.what);
    // Keys checkpointed into store.db when the last user closed it.
    const std::string folder = store_with_keys(std::string("deleted-") + (c.with_log ? "log" : "no-log"));
    const std::string db = folder + "/store.db", wal = folder + "/store.db-wal";
    if (c.with_log) {
      auto writer = child_process::start("registry_bulk_writer", {folder});
      ASSERT_EQ(writer.read_line(std::chrono::seconds(120)), "written");
      writer.kill(SIGKILL);
      ASSERT_EQ(writer.wait(), 128 + SIGKILL);
    }
    ASSERT_EQ(::unlink(db.c_str()), 0);
    const std::string log = file_bytes(wal);
    // The log is kept, emptied by the checkpoint at the last close.
    ASSERT_EQ(log.empty() || log == "<absent>", !c.with_log);
    ::testing::internal::CaptureStderr();
    {
      registry_store store(folder);
      bool found = false;
      EXPECT_EQ(look_up(store, u"Kept", found), kCorrupt);
      EXPECT_EQ(add_keys(store, u"After", 1), kCorrupt);
      EXPECT_EQ(look_up(store, u"Kept", found), kCorrupt);
      EXPECT_NE(store.damage().find(db), std::string::npos) << store.damage();
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_with(said, db), 1) << said;
    EXPECT_EQ(lines_with(said, "keep a copy of the folder first"), 1) << said;
    // Nothing made in its place, and the log as it was.
    EXPECT_EQ(file_size(db), -1);
    EXPECT_TRUE(file_bytes(wal) == log) << "the write-ahead log changed";
  }
}

// A store whose keys' parents form a cycle, beside the real keys.
void add_parent_cycle(const std::string& folder) {
  registry_key_node a, b;
  a.id = 1000;
  a.name = u"A";
  b.id = 1001;
  b.name = u"B";
  a.parent = &b;
  b.parent = &a;
  run_sql(folder, "INSERT INTO keys(id, record) VALUES(?1, ?2)",
          {{1000, registry_tree::record(a)}, {1001, registry_tree::record(b)}});
}

// Changes one byte of the database file at the first place `after` occurs (or at
// `offset` when `after` is empty).
void damage_byte(const std::string& folder, const std::string& after, std::size_t offset, char to) {
  const std::string path = folder + "/store.db";
  std::string bytes = file_bytes(path);
  std::size_t at = offset;
  if (!after.empty()) {
    at = bytes.find(after);
    ASSERT_NE(at, std::string::npos) << after;
    at += after.size() - 1;
  }
  ASSERT_LT(at, bytes.size());
  bytes[at] = to;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Overwrites `length` bytes of the database file at `offset` with `fill`.
void overwrite_db(const std::string& folder, std::size_t offset, std::size_t length, char fill) {
  int fd = ::open((folder + "/store.db").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string bytes(length, fill);
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(length));
  ::close(fd);
}

// Garbles the page that holds the change log's index.
void garble_changes_index(const std::string& folder) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((folder + "/store.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  std::int64_t page = 0, page_size = 0;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name = 'changes_by_generation'", -1, &s,
                               nullptr),
            SQLITE_OK);
  if (sqlite3_step(s) == SQLITE_ROW) page = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &s, nullptr), SQLITE_OK);
  if (sqlite3_step(s) == SQLITE_ROW) page_size = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(db);
  ASSERT_GT(page, 1);
  ASSERT_GT(page_size, 0);
  overwrite_db(folder, static_cast<std::size_t>((page - 1) * page_size), static_cast<std::size_t>(page_size), '\x7f');
}

// Keys checkpointed into store.db, more in a killed writer's log beside it, then
// store.db cut to half: the keys read first are in the part cut off.
void cut_beside_log(const std::string& folder) {
  {
    registry_store store(folder);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(add_keys(store, u"Before" + std::u16string(1, u'0' + i), 90), 0);
  }
  auto writer = child_process::start("registry_bulk_writer", {folder});
  ASSERT_EQ(writer.read_line(std::chrono::seconds(120)), "written");
  writer.kill(SIGKILL);
  ASSERT_EQ(writer.wait(), 128 + SIGKILL);
  ASSERT_GT(file_size(folder + "/store.db-wal"), 0);
  ASSERT_EQ(::truncate((folder + "/store.db").c_str(), file_size(folder + "/store.db") / 2), 0);
}

TEST(RegistryStoreDamage, DamagedStoresFailEveryCallAndAreNotWritten) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> damage;
    LONG read;  // what a read gives: reads that don't meet the damage succeed
  };
  const Case cases[] = {
      {"format row deleted", [](const std::string& f) { run_sql(f, "DELETE FROM meta WHERE name = 'format'"); },
       kCorrupt},
      {"format 0", [](const std::string& f) { run_sql(f, "UPDATE meta SET value = 0 WHERE name = 'format'"); },
       kCorrupt},
      // The keys table has no record column any more.
      {"schema text", [](const std::string& f) { damage_byte(f, ", record", 0, 'X'); }, kCorrupt},
      // The write format version: a reader of an older format may only read.
      {"header byte", [](const std::string& f) { damage_byte(f, "", 18, '\x03'); }, kCorrupt},
      // The schema format number: no version of the database engine reads it.
      {"schema format number", [](const std::string& f) { overwrite_db(f, 44, 4, '\x5a'); }, kCorrupt},
      {"cut to half beside its log", cut_beside_log, kCorrupt},
      // Only writes go through the change log's index.
      {"changes index page", garble_changes_index, 0},
      {"parent cycle", add_parent_cycle, kCorrupt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = store_with_keys(std::string("damaged-") + c.what);
    c.damage(folder);
    const std::string before = file_bytes(folder + "/store.db");
    const std::string log = file_bytes(folder + "/store.db-wal");
    ::testing::internal::CaptureStderr();
    {
      registry_store store(folder);
      bool found = false;
      EXPECT_EQ(look_up(store, u"Kept", found), c.read);
      EXPECT_EQ(add_keys(store, u"After", 1), kCorrupt);
      EXPECT_EQ(look_up(store, u"Kept", found), c.read);
      EXPECT_EQ(add_keys(store, u"After", 1), kCorrupt);
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_with(said, folder + "/store.db"), 1) << said;
    EXPECT_EQ(lines_with(said, "keep a copy of the folder first"), 1) << said;
    EXPECT_TRUE(file_bytes(folder + "/store.db") == before) << "the database was written";
    const std::string log_after = file_bytes(folder + "/store.db-wal");
    EXPECT_TRUE(log_after == log || (log == "<absent>" && log_after.empty())) << "the log was written";
  }
}

// Reads a store whose keys' parents form a cycle many times and reports what
// LeakSanitizer finds.
KVN_TEST_CHILD(registry_cycle_reader) {
  if (argc < 2) return 1;
  {
    registry_store store(argv[1]);
    for (int i = 0; i < 200; ++i)
      if (store.read([](const registry_tree&) { return static_cast<LONG>(ERROR_SUCCESS); }) != kCorrupt) return 2;
  }
#if defined(__SANITIZE_ADDRESS__)
  return __lsan_do_recoverable_leak_check() ? 3 : 0;
#else
  return 0;
#endif
}

TEST(RegistryStoreDamage, ARefusedParentCycleLeavesNothingBehind) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs LeakSanitizer";
#endif
  const std::string folder = store_with_keys("cycle-leak");
  add_parent_cycle(folder);
  auto reader = child_process::start("registry_cycle_reader", {folder});
  EXPECT_EQ(reader.wait_for(std::chrono::seconds(120)), 0);
}

// Looks for MACHINE\<argv[2]>, then adds MACHINE\<argv[3]>: "<read status> <found> <write status>".
KVN_TEST_CHILD(registry_store_user) {
  if (argc < 4) return 1;
  registry_store store(argv[1]);
  std::string look(argv[2]), add(argv[3]);
  bool found = false;
  LONG read = look_up(store, std::u16string(look.begin(), look.end()), found);
  LONG wrote = add_keys(store, std::u16string(add.begin(), add.end()), 1);
  kvn::testing::child_say(std::to_string(read) + " " + (found ? "found" : "missing") + " " + std::to_string(wrote));
  return 0;
}

std::string use_in_other_process(const std::string& folder, const std::string& look, const std::string& add) {
  auto child = child_process::start("registry_store_user", {folder, look, add});
  auto line = child.read_line(std::chrono::seconds(120));
  child.wait();
  return line.value_or("<no answer>");
}

TEST(RegistryStoreDamage, ADamagedSyncFileIsMadeAgain) {
  const std::string folder = store_with_keys("sync");
  const std::string sync = folder + "/store.sync";
  const off_t size = file_size(sync);
  ASSERT_GT(size, 0);

  // Emptied while no process used it.
  ASSERT_EQ(::truncate(sync.c_str(), 0), 0);
  ::testing::internal::CaptureStderr();
  registry_store store(folder);
  EXPECT_TRUE(has_key(store, u"Kept"));
  // Its change counter starts at the store's own generation: nothing to catch up on.
  EXPECT_TRUE(store.settled());
  EXPECT_EQ(add_keys(store, u"First", 1), 0);
  EXPECT_EQ(use_in_other_process(folder, "First", "Second"), "0 found 0");
  EXPECT_TRUE(has_key(store, u"Second"));
  EXPECT_EQ(file_size(sync), size);

  // Garbled while this process has it mapped: the change is noticed on the next call.
  const auto overwrite = [&](std::size_t length) {
    int fd = ::open(sync.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string garbage(length, '\x5a');
    EXPECT_EQ(::pwrite(fd, garbage.data(), garbage.size(), 0), static_cast<ssize_t>(garbage.size()));
    ::close(fd);
  };
  overwrite(static_cast<std::size_t>(size));
  EXPECT_TRUE(has_key(store, u"Second"));
  EXPECT_TRUE(store.settled());
  EXPECT_EQ(add_keys(store, u"Third", 1), 0);
  EXPECT_EQ(use_in_other_process(folder, "Third", "Fourth"), "0 found 0");
  EXPECT_TRUE(has_key(store, u"Fourth"));

  // Only its first bytes damaged, its counter intact, while two users map it: the
  // one that makes it again leaves the other no stale copy.
  registry_store other(folder);
  EXPECT_TRUE(has_key(other, u"Fourth"));
  overwrite(8);
  EXPECT_EQ(add_keys(store, u"Fifth", 1), 0);
  EXPECT_TRUE(has_key(other, u"Fifth"));
  EXPECT_EQ(use_in_other_process(folder, "Fifth", "Sixth"), "0 found 0");
  EXPECT_TRUE(has_key(other, u"Sixth"));
  EXPECT_TRUE(has_key(store, u"Sixth"));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(lines_with(said, sync), 1) << said;
  // Nothing is left of the files made on the way.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    EXPECT_TRUE(name == "store.db" || name == "store.db-wal" || name == "store.db-shm" || name == "store.sync" ||
                name == "store.changed")
        << name;
  }
}

// Writes `bytes` over a file at `offset` (in place: whoever maps it sees the change).
void overwrite_file(const std::string& path, std::size_t offset, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST(RegistryStoreDamage, ASyncFileDamagedBehindItsMagicIsMadeAgain) {
  // Rows: what is damaged while two users map the file, and whether that is said.
  struct Case {
    const char* what;
    std::function<void(const std::string& sync, off_t size)> damage;
    bool said;
  };
  const Case cases[] = {
      // The magic is the first 8 bytes, the words of the writers' lock follow.
      {"everything after the magic garbled",
       [](const std::string& sync, off_t size) { overwrite_file(sync, 8, std::string(size - 8, '\x5a')); }, true},
      // Plain words: a lock word, sleepers and an "inside" mark garbled cost a look at
      // the file (which is sound), not the file.
      {"the writers' lock words garbled",
       [](const std::string& sync, off_t) { overwrite_file(sync, 8, std::string(40, '\x5a')); }, false},
      // The layouts of earlier versions are replaced without a word: magic, a C-library
      // mutex (40 bytes), counter; and the same with the boot and inode after it.
      {"a file of the earliest layout",
       [](const std::string& sync, off_t) {
         std::string earlier("1NYSRNVK", 8);
         earlier += std::string(40, '\0');
         earlier += std::string("\3\0\0\0\0\0\0\0", 8);
         ASSERT_EQ(::truncate(sync.c_str(), 0), 0);
         overwrite_file(sync, 0, earlier);
       },
       false},
      {"a file of the layout with a C-library mutex",
       [](const std::string& sync, off_t) { overwrite_file(sync, 0, std::string("2NYSRNVK", 8)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = store_with_keys("sync-rows");
    const std::string sync = folder + "/store.sync";
    ::testing::internal::CaptureStderr();
    {
      registry_store store(folder), other(folder);
      EXPECT_TRUE(has_key(store, u"Kept"));
      EXPECT_TRUE(has_key(other, u"Kept"));
      c.damage(sync, file_size(sync));
      EXPECT_EQ(add_keys(store, u"First", 1), 0);
      EXPECT_TRUE(has_key(other, u"First"));
      EXPECT_EQ(use_in_other_process(folder, "First", "Second"), "0 found 0");
      EXPECT_TRUE(has_key(store, u"Second"));
      EXPECT_EQ(add_keys(other, u"Third", 1), 0);
      EXPECT_TRUE(has_key(store, u"Third"));
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_with(said, sync), c.said ? 1 : 0) << said;
  }
}

// The temporary files left in `folder` (their names end in ".new").
int temporaries_in(const std::string& folder) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().ends_with(".new")) ++count;
  return count;
}

// In a mount namespace of its own, on a small file system mounted at argv[1]: a
// store with keys, its store.sync removed (as after a restart) and the disk
// filled. Says "skip <why>" when it can't mount one; else "<read> <write>
// <temporaries left>" for a read and a write on the full disk, then, once space is
// freed, "<write> <what a new store object misses of what was acknowledged>".
KVN_TEST_CHILD(registry_on_full_disk) {
  if (argc < 2) return 1;
  const std::string mount_point = argv[1];
  if (const auto why = kvn::testing::mount_small_disk(mount_point, "1m")) {
    kvn::testing::child_say("skip " + *why);
    return 0;
  }
  const std::string folder = mount_point + "/registry";
  if (::mkdir(folder.c_str(), 0755) != 0) return 2;
  {
    registry_store store(folder);
    if (add_keys(store, u"Kept", 3) != 0) return 3;
  }
  if (::unlink((folder + "/store.sync").c_str()) != 0) return 4;
  const std::string filler = mount_point + "/filler";
  if (!kvn::testing::fill_disk(filler)) return 5;
  std::vector<std::u16string> acknowledged = {u"Kept"};
  {
    registry_store store(folder);
    bool found = false;
    const LONG read = look_up(store, u"Kept", found);
    const LONG wrote = add_keys(store, u"OnTheFullDisk", 1);
    if (wrote == 0) acknowledged.push_back(u"OnTheFullDisk");
    kvn::testing::child_say(std::to_string(read) + " " + std::to_string(wrote) + " " +
                            std::to_string(temporaries_in(folder)));
    if (::unlink(filler.c_str()) != 0) return 7;
    const LONG after = add_keys(store, u"AfterSpaceWasFreed", 1);
    if (after == 0) acknowledged.push_back(u"AfterSpaceWasFreed");
    registry_store fresh(folder);
    std::string missing;
    for (const auto& key : acknowledged)
      if (!has_key(fresh, key)) missing += std::string(key.begin(), key.end()) + ",";
    kvn::testing::child_say(std::to_string(after) + " [" + missing + "]");
  }
  return 0;
}

TEST(RegistryStoreDamage, MakingTheSyncFileOnAFullDiskFailsWithoutAFault) {
  const std::string mount_point = fresh_folder("full-disk");
  auto child = child_process::start("registry_on_full_disk", {mount_point});
  const std::string on_full_disk = child.read_line(std::chrono::seconds(120)).value_or("<no answer>");
  const std::string after = child.read_line(std::chrono::seconds(120)).value_or("<no answer>");
  EXPECT_EQ(child.wait_for(std::chrono::seconds(60)), 0);
  if (on_full_disk.starts_with("skip ")) GTEST_SKIP() << on_full_disk.substr(5);
  // Each call fails with ERROR_DISK_FULL or works, and leaves no temporary file.
  std::istringstream said(on_full_disk);
  LONG read = -1, wrote = -1;
  int temporaries = -1;
  said >> read >> wrote >> temporaries;
  for (LONG s : {read, wrote}) EXPECT_TRUE(s == 0 || s == static_cast<LONG>(ERROR_DISK_FULL)) << on_full_disk;
  EXPECT_EQ(temporaries, 0) << on_full_disk;
  EXPECT_EQ(after, "0 []");
}

TEST(RegistryStoreDamage, AFailedReservationForTheSyncFileIsReported) {
  // The reservation of a new store.sync's blocks fails as on a full disk, over a
  // quota, or with an I/O error.
  struct Case {
    int error;
    LONG status;
  };
  const Case cases[] = {{ENOSPC, static_cast<LONG>(ERROR_DISK_FULL)},
                        {EDQUOT, static_cast<LONG>(ERROR_DISK_FULL)},
                        {EIO, static_cast<LONG>(ERROR_REGISTRY_IO_FAILED)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    const std::string folder = store_with_keys("reservation");
    ASSERT_EQ(::unlink((folder + "/store.sync").c_str()), 0);
    registry_store store(folder);
    store.set_sync_reserver([&](int, off_t) { return c.error; });
    bool found = false;
    EXPECT_EQ(look_up(store, u"Kept", found), c.status);
    EXPECT_EQ(add_keys(store, u"Refused", 1), c.status);
    EXPECT_EQ(temporaries_in(folder), 0);
    EXPECT_EQ(file_size(folder + "/store.sync"), -1);
    // Once blocks can be had again, the next call works.
    store.set_sync_reserver({});
    EXPECT_EQ(add_keys(store, u"After", 1), 0);
    registry_store fresh(folder);
    EXPECT_TRUE(has_key(fresh, u"Kept"));
    EXPECT_TRUE(has_key(fresh, u"After"));
    EXPECT_FALSE(has_key(fresh, u"Refused"));
  }
}

// Makes store.sync again in the store argv[1] (whose store.sync was removed) and is killed
// (SIGKILL) while its temporary is being made, before it takes the name.
KVN_TEST_CHILD(registry_sync_maker_killed) {
  registry_store store(argv[1]);
  store.set_sync_reserver([](int, off_t) {
    ::kill(::getpid(), SIGKILL);
    return 0;
  });
  bool found = false;
  kvn::testing::child_say("not killed: " + std::to_string(look_up(store, u"Kept", found)));
  return 1;
}

// On a machine opened to every account (its folder 0777), a maker of store.sync killed
// before its temporary took the name leaves it as no file another account may write (nor
// hard-link: the kernel links only a file its linker may write); the next process removes
// it, and the store.sync it places is as open as the machine folder.
TEST(RegistryStoreDamage, ATemporaryAKilledMakerLeavesIsNoFileOthersMayWrite) {
  const std::string machine_folder = fresh_folder("opened-sync");
  ASSERT_EQ(::chmod(machine_folder.c_str(), 0777), 0);
  const std::string folder = machine_folder + "/registry";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  {
    registry_store store(folder);
    ASSERT_EQ(add_keys(store, u"Kept", 1), 0);
  }
  ASSERT_EQ(::unlink((folder + "/store.sync").c_str()), 0);
  auto killed = child_process::start("registry_sync_maker_killed", {folder});
  EXPECT_EQ(killed.wait_for(std::chrono::seconds(60)).value_or(-1), 128 + SIGKILL)
      << killed.read_line(std::chrono::seconds(1)).value_or("");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().starts_with("store.sync.")) left.push_back(entry.path());
  ASSERT_EQ(left.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::lstat(left[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << std::oct << (st.st_mode & 07777);

  EXPECT_EQ(use_in_other_process(folder, "Kept", "After"), "0 found 0");
  EXPECT_EQ(temporaries_in(folder), 0);
  ASSERT_EQ(::lstat((folder + "/store.sync").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u) << std::oct << (st.st_mode & 07777);
}

// The SQLite header's write and read format versions (bytes 18 and 19): 1 for a
// rollback journal, 2 for a write-ahead log.
std::string journal_versions(const std::string& folder) {
  const std::string bytes = file_bytes(folder + "/store.db");
  if (bytes.size() < 20) return "<short>";
  return std::to_string(bytes[18]) + " " + std::to_string(bytes[19]);
}

TEST(RegistryStoreDamage, AStoreLeftInRollbackJournalModeIsSwitchedToWal) {
  // As a maker killed between placing a new store.db and switching it leaves it.
  const std::string folder = store_with_keys("rollback-journal");
  run_sql(folder, "PRAGMA journal_mode=DELETE");
  ASSERT_EQ(journal_versions(folder), "1 1");
  {
    registry_store store(folder);
    EXPECT_EQ(add_keys(store, u"Added", 2), 0);
  }
  EXPECT_EQ(journal_versions(folder), "2 2");
  registry_store store(folder);
  const std::vector<std::vector<std::u16string>> keys = {
      {u"MACHINE", u"Kept", u"0"}, {u"MACHINE", u"Kept", u"1"},  {u"MACHINE", u"Kept", u"2"},
      {u"MACHINE", u"Added", u"0"}, {u"MACHINE", u"Added", u"1"}};
  for (const auto& path : keys)
    EXPECT_EQ(store.read([&](const registry_tree& tree) {
      return static_cast<LONG>(tree.resolve(path) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    }),
              0)
        << std::string(path[1].begin(), path[1].end()) << " " << static_cast<char>(path[2][0]);
}

TEST(RegistryStoreDamage, TheLineSaysWhichFileToRemove) {
  // Files that hold no keys are named alone: removing them is enough. The database
  // and its log hold the keys: restore them from a copy or start empty. Either way the
  // line names the copy to keep first.
  struct Case {
    const char* file;
    const char* kind;
    bool folder_advised;
  };
  const Case cases[] = {
      {"store.sync", "fifo", false},       {"store.sync", "folder", false}, {"store.changed", "link", false},
      {"store.db-shm", "folder", false},   {"store.db-shm", "link", false}, {"store.db", "fifo", true},
      {"store.db-wal", "folder", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.kind);
    const std::string folder = fresh_folder(std::string("advice-") + c.kind);
    const std::string path = folder + "/" + c.file;
    const std::string kind = c.kind;
    if (kind == "fifo") { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }
    if (kind == "folder") { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); }
    if (kind == "link") { ASSERT_EQ(::symlink((folder + "/elsewhere").c_str(), path.c_str()), 0); }
    ::testing::internal::CaptureStderr();
    {
      registry_store store(folder);
      bool found = false;
      EXPECT_EQ(look_up(store, u"Kept", found), kCorrupt);
      EXPECT_EQ(add_keys(store, u"After", 1), kCorrupt);
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_with(said, path), 1) << said;
    EXPECT_EQ(lines_with(said, "keep a copy of the folder first (cp -a " + folder + " " + folder + ".kept), then "
                               "restore the file from a backup, or remove the folder " + folder),
              c.folder_advised ? 1 : 0)
        << said;
    EXPECT_EQ(lines_with(said, "keep a copy of it first (cp -a " + path + " " + path + ".kept), then remove " + path),
              c.folder_advised ? 0 : 1)
        << said;
  }
}

TEST(RegistryStoreDamage, FilesLeftByKilledCreatorsAreRemoved) {
  const std::string folder = store_with_keys("leftovers");
  const std::vector<std::string> left = {"store.db.4242.17.new", "store.db.4242.17.new-journal",
                                         "store.sync.4343.18.new"};
  for (const auto& name : left) std::ofstream(folder + "/" + name) << "half made";
  std::ofstream(folder + "/store.db.kept") << "not a file the store makes";
  // Removed once per process: by the next process that opens the store.
  EXPECT_EQ(use_in_other_process(folder, "Kept", "After"), "0 found 0");
  for (const auto& name : left) EXPECT_EQ(file_size(folder + "/" + name), -1) << name;
  EXPECT_GT(file_size(folder + "/store.db.kept"), 0);
}

// Waits for the parent's word, then opens the store in argv[1] and adds MACHINE\<argv[2]>.
KVN_TEST_CHILD(registry_first_opener) {
  if (argc < 3) return 1;
  kvn::testing::child_say("ready");
  if (!kvn::testing::child_hear()) return 2;
  registry_store store(argv[1]);
  std::string add(argv[2]);
  kvn::testing::child_say("added " + std::to_string(add_keys(store, std::u16string(add.begin(), add.end()), 1)));
  return 0;
}

TEST(RegistryStoreDamage, TheFirstOpenOfANewStoreStillWorks) {
  // Two processes opening a new store at the same moment.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string folder = fresh_folder("first-open");
    auto one = child_process::start("registry_first_opener", {folder, "One"});
    auto two = child_process::start("registry_first_opener", {folder, "Two"});
    ASSERT_EQ(one.read_line(std::chrono::seconds(60)), "ready");
    ASSERT_EQ(two.read_line(std::chrono::seconds(60)), "ready");
    one.write_line("go");
    two.write_line("go");
    EXPECT_EQ(one.read_line(std::chrono::seconds(120)), "added 0");
    EXPECT_EQ(two.read_line(std::chrono::seconds(120)), "added 0");
    EXPECT_EQ(one.wait(), 0);
    EXPECT_EQ(two.wait(), 0);
    registry_store store(folder);
    EXPECT_TRUE(has_key(store, u"One"));
    EXPECT_TRUE(has_key(store, u"Two"));
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename();
      EXPECT_TRUE(name == "store.db" || name == "store.db-wal" || name == "store.db-shm" || name == "store.sync" ||
                  name == "store.changed")
          << name;
    }
  }
  // A first initialisation cut short left an empty database and nothing else.
  const std::string folder = fresh_folder("first-open-cut");
  { std::ofstream(folder + "/store.db"); }
  registry_store store(folder);
  EXPECT_EQ(add_keys(store, u"Made", 1), 0);
  EXPECT_TRUE(has_key(store, u"Made"));
  EXPECT_GT(file_size(folder + "/store.db"), 0);
}

// store.db and its log: what the store must leave as they are when it refuses them
// (a log absent before may be there empty after: SQLite opens it).
std::string store_files(const std::string& folder) {
  const std::string log = file_bytes(folder + "/store.db-wal");
  return file_bytes(folder + "/store.db") + "|" + (log.empty() ? "<absent>" : log);
}

TEST(RegistryStoreDamage, AStoreThatReadsAsNewButHoldsKeysIsRefusedAndLeftAlone) {
  // What SQLite reads through a garbled shared index: a page 1 without the tables,
  // or a meta table without the format row, of a store that holds keys.
  struct Case {
    const char* what;
    registry_store::misread misread;
  };
  for (const Case& c : {Case{"no tables", registry_store::misread::no_tables},
                        Case{"no format and no key", registry_store::misread::no_format}}) {
    SCOPED_TRACE(c.what);
    const std::string folder = store_with_keys(std::string("reads-as-new-") + c.what);
    const std::string before = store_files(folder);
    const std::string sync = file_bytes(folder + "/store.sync");
    ::testing::internal::CaptureStderr();
    {
      registry_store store(folder);
      store.set_misread(c.misread);
      bool found = false;
      EXPECT_EQ(look_up(store, u"Kept", found), kCorrupt);
      EXPECT_EQ(add_keys(store, u"After", 1), kCorrupt);
      EXPECT_EQ(look_up(store, u"Kept", found), kCorrupt);
      EXPECT_NE(store.damage().find(folder + "/store.db"), std::string::npos) << store.damage();
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_with(said, folder + "/store.db is damaged"), 1) << said;
    EXPECT_TRUE(store_files(folder) == before) << "the database or its log was written";
    // store.sync's lock words change with each lock; its counter does not.
    EXPECT_EQ(file_bytes(folder + "/store.sync").size(), sync.size());
    // Every key still there for the next process.
    EXPECT_EQ(use_in_other_process(folder, "Kept", "After"), "0 found 0");
  }
}

TEST(RegistryStoreDamage, ANewStoreIsMadeWhateverItsFirstOpenFinds) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> prepare;
  };
  const Case cases[] = {
      {"absent", [](const std::string&) {}},
      {"empty", [](const std::string& f) { std::ofstream(f + "/store.db"); }},
      // An earlier version's first initialisation cut short after switching to WAL.
      {"one page without a log",
       [](const std::string& f) {
         { std::ofstream(f + "/store.db"); }
         run_sql(f, "PRAGMA journal_mode=WAL");
         ASSERT_GT(file_size(f + "/store.db"), 0);
         ASSERT_LE(file_size(f + "/store.db"), 65536);
         ASSERT_LE(file_size(f + "/store.db-wal"), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = fresh_folder(std::string("new-") + c.what);
    c.prepare(folder);
    {
      registry_store store(folder);
      EXPECT_EQ(add_keys(store, u"Made", 1), 0);
      EXPECT_TRUE(has_key(store, u"Made"));
    }
    EXPECT_EQ(use_in_other_process(folder, "Made", "After"), "0 found 0");
  }
}

// Adds MACHINE\<argv[2]><i> for i below argv[3], one update each, and says
// "<i> <status>" after each; with argv[4] "reopen", through a new store object each
// time (as a tool run once per value), which checks the store as it opens it.
KVN_TEST_CHILD(registry_counted_writer) {
  if (argc < 5) return 1;
  const std::string prefix(argv[2]);
  const int count = std::stoi(argv[3]);
  const bool reopen = std::string(argv[4]) == "reopen";
  auto store = std::make_unique<registry_store>(argv[1]);
  for (int i = 0; i < count; ++i) {
    if (reopen) store = std::make_unique<registry_store>(argv[1]);
    const std::string name = prefix + std::to_string(i);
    kvn::testing::child_say(std::to_string(i) + " " +
                            std::to_string(add_keys(*store, std::u16string(name.begin(), name.end()), 1)));
  }
  return 0;
}

// Reads MACHINE\<argv[i]> for each later argument: "<status> <names missing>".
KVN_TEST_CHILD(registry_key_checker) {
  if (argc < 2) return 1;
  registry_store store(argv[1]);
  std::string missing;
  LONG result = static_cast<LONG>(ERROR_SUCCESS);
  for (int i = 2; i < argc && result == 0; ++i) {
    const std::string name(argv[i]);
    bool found = false;
    result = look_up(store, std::u16string(name.begin(), name.end()), found);
    if (result == 0 && !found) missing += " " + name;
  }
  kvn::testing::child_say(std::to_string(result) + missing);
  return 0;
}

// Overwrites `length` bytes of store.db-shm at `offset` (within the file) with `rng`'s bytes.
void garble_index(const std::string& folder, std::size_t offset, std::size_t length, std::mt19937& rng) {
  const int fd = ::open((folder + "/store.db-shm").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;  // not made yet
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<off_t>(offset) < st.st_size) {
    length = std::min<std::size_t>(length, static_cast<std::size_t>(st.st_size) - offset);
    std::string bytes(length, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
  }
  ::close(fd);
}

// How many mappings this process has (lines of /proc/self/maps).
int mapping_count() {
  std::ifstream maps("/proc/self/maps");
  int lines = 0;
  for (std::string line; std::getline(maps, line);) ++lines;
  return lines;
}

// The index's frame count in its first header copy (bytes 16-19 of store.db-shm, in the
// machine's byte order), which SQLite takes back unchecked when it rolls a write
// transaction back.
void set_indexed_frames(const std::string& folder, std::uint32_t frames) {
  const int fd = ::open((folder + "/store.db-shm").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, &frames, sizeof frames, 16), static_cast<ssize_t>(sizeof frames));
  ::close(fd);
}

// A frame count that the index's region 2000 holds (64 MiB into the file), where the
// store's log holds a few dozen frames: a garbled count. SQLite would grow the shared
// file to that region and map every region before it, one mapping each; a random count
// reaches past the process's limit of mappings.
TEST(RegistryStoreDamage, AGarbledFrameCountMakesTheStoreMapNoRegionItsLogCannotNeed) {
  constexpr std::uint32_t kFarFrame = 4062 + 1999 * 4096 + 1;
  const std::string folder = store_with_keys("far-region");
  registry_store store(folder);
  ASSERT_EQ(add_keys(store, u"Before", 1), 0);
  const off_t index_size = file_size(folder + "/store.db-shm");
  const int mappings = mapping_count();
  // Garbled by another process while this one's update holds the write transaction;
  // the update then fails and SQLite rolls the transaction back.
  constexpr LONG kRefused = static_cast<LONG>(ERROR_INVALID_PARAMETER);
  EXPECT_EQ(store.update([&](registry_tree&) {
    set_indexed_frames(folder, kFarFrame);
    return kRefused;
  }),
            kRefused);
  EXPECT_LT(mapping_count(), mappings + 64);
  EXPECT_EQ(file_size(folder + "/store.db-shm"), index_size);
  // SQLite finds the header copies different at the next transaction and rebuilds the
  // index from the log.
  EXPECT_EQ(add_keys(store, u"After", 1), 0);
  EXPECT_TRUE(has_key(store, u"Kept"));
  EXPECT_TRUE(has_key(store, u"Before"));
  EXPECT_EQ(use_in_other_process(folder, "After", "Next"), "0 found 0");
}

// A log of more frames than the index's first region holds: the next region is used by
// every process, to read and to write.
TEST(RegistryStoreDamage, ALogThatFillsTheFirstIndexRegionIsStillReadAndWritten) {
  const std::string folder = store_with_keys("long-log");
  registry_store store(folder);
  ASSERT_TRUE(has_key(store, u"Kept"));
  // A reader holding its snapshot keeps the checkpoints from taking the log's frames
  // back into the database, so the log keeps every frame of the next write.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2((folder + "/store.db").c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(reader);
  // 24 values of 1 MiB: more than 4062 pages of 4 KiB in one commit.
  EXPECT_EQ(store.update([&](registry_tree& tree) {
    auto* hive = tree.top().child(u"MACHINE");
    auto& big = tree.add_child(*hive, u"Big", false);
    for (int i = 0; i < 24; ++i) {
      const std::string name = std::to_string(i);
      auto& key = tree.add_child(big, std::u16string(name.begin(), name.end()), false);
      tree.set_value(key, u"v", REG_BINARY, std::string(1 << 20, static_cast<char>('a' + i)));
    }
    return static_cast<LONG>(ERROR_SUCCESS);
  }),
            0);
  EXPECT_GT(file_size(folder + "/store.db-wal"), 32 + 4062 * (24 + 4096));
  EXPECT_EQ(use_in_other_process(folder, "Big", "After"), "0 found 0");
  EXPECT_TRUE(has_key(store, u"After"));
  EXPECT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_close(reader), SQLITE_OK);
  EXPECT_EQ(add_keys(store, u"Last", 1), 0);
  EXPECT_EQ(use_in_other_process(folder, "Last", "Next"), "0 found 0");
}

// Random garbles of the shared index (64 B, 2 KiB, the whole first region) under two
// writer processes. Afterwards a fresh process either answers ERROR_REGISTRY_CORRUPT,
// with the database and its log unchanged by it, or reads a store that still holds
// every key it held before the run: the store is never taken for a new one, and a
// garble never ends a writer (the frame count of a garbled header copy once made
// SQLite map regions up to 2 GiB into the index until the process ran out of
// mappings). A value a writer had acknowledged can still be missing: SQLite checks
// only the index's header, and a garble past it (the page-to-frame tables, which no
// checksum covers) can make it read an older version of a page and write the next
// commit over it; see registry_store.cpp, new_store_locked.
TEST(RegistryStoreDamage, AGarbledIndexUnderTwoWritersNeverMakesANewStore) {
  constexpr int kWrites = 40;  // per writer
  constexpr std::size_t kRegion = 32768;  // SQLite's first region of the shared index
  for (const std::size_t garble : {std::size_t{64}, std::size_t{2048}, kRegion}) {
    SCOPED_TRACE(garble);
    const std::string folder = store_with_keys("garbled-index-" + std::to_string(garble));
    std::mt19937 rng(95);
    auto one = child_process::start("registry_counted_writer", {folder, "One", std::to_string(kWrites), "keep"});
    auto two = child_process::start("registry_counted_writer", {folder, "Two", std::to_string(kWrites), "reopen"});
    std::vector<std::string> acknowledged = {"Kept"};
    // One garble after each answer of either writer.
    for (int i = 0; i < kWrites; ++i) {
      for (auto* writer : {&one, &two}) {
        auto line = writer->read_line(std::chrono::seconds(60));
        ASSERT_TRUE(line.has_value());
        std::istringstream words(*line);
        int index = -1;
        LONG result = -1;
        words >> index >> result;
        ASSERT_EQ(index, i) << *line;
        // Anything else failed the write, which then holds nothing.
        if (result == 0) acknowledged.push_back((writer == &one ? "One" : "Two") + std::to_string(i));
        const std::size_t offset = garble == kRegion ? 0 : rng() % (kRegion - garble);
        garble_index(folder, offset, garble, rng);
      }
    }
    EXPECT_EQ(one.wait_for(std::chrono::seconds(60)), 0);
    EXPECT_EQ(two.wait_for(std::chrono::seconds(60)), 0);
    const std::string before = store_files(folder);
    std::vector<std::string> args = {folder};
    args.insert(args.end(), acknowledged.begin(), acknowledged.end());
    auto checker = child_process::start("registry_key_checker", args);
    const auto said = checker.read_line(std::chrono::seconds(120));
    EXPECT_EQ(checker.wait_for(std::chrono::seconds(60)), 0);
    ASSERT_TRUE(said.has_value());
    // A refusal changed nothing; a store read holds what it held before the run.
    if (said->rfind(std::to_string(kCorrupt), 0) == 0) {
      EXPECT_TRUE(store_files(folder) == before) << "a refused store was written";
    } else {
      EXPECT_EQ(said->rfind("0", 0), 0u) << *said;
      EXPECT_EQ(said->find(" Kept"), std::string::npos) << *said;
    }
  }
}

// A store user that lives across the test's steps: "write <name>" adds MACHINE\<name>
// and says the status; "has <name>" says "found" or "missing"; "end" ends it.
KVN_TEST_CHILD(registry_store_on_command) {
  if (argc < 2) return 1;
  registry_store store(argv[1]);
  while (auto line = kvn::testing::child_hear()) {
    const std::string name = line->substr(line->find(' ') + 1);
    const std::u16string key(name.begin(), name.end());
    if (line->rfind("write ", 0) == 0) {
      kvn::testing::child_say(std::to_string(add_keys(store, key, 1)));
    } else if (line->rfind("has ", 0) == 0) {
      bool found = false;
      const LONG read = look_up(store, key, found);
      kvn::testing::child_say(read != 0 ? std::to_string(read) : found ? "found" : "missing");
    } else {
      break;
    }
  }
  return 0;
}

// The generation of the store's last commit, as its writers leave it in store.changed.
std::uint64_t last_generation(const std::string& folder) {
  const std::string bytes = file_bytes(folder + "/store.changed");
  std::uint64_t generation = 0;
  if (bytes.size() >= sizeof generation) std::memcpy(&generation, bytes.data(), sizeof generation);
  return generation;
}

TEST(RegistryStoreDamage, AChangeCounterSetNearItsEndNeverComesBackToAValueItHad) {
  // store.db keeps the counter as a signed 64-bit integer. Rows: the value store.sync's
  // counter is given between two processes' writes, how many of this process's writes
  // are acknowledged after it before one is refused, and the file a refusal names.
  constexpr std::uint64_t last = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  struct Case {
    const char* what;
    std::uint64_t counter;
    std::optional<int> acknowledged;  // nullopt: none is refused
    const char* named;                // the file the line on standard error names
  };
  const Case cases[] = {
      {"just below the bound: the writes up to it go on, the next ones are refused", last - 2, 2, "/store.db"},
      {"past the bound (a counter that would wrap through the retired mark to 0): the file is made again "
       "from the store's own counter",
       ~std::uint64_t{0} - 2, std::nullopt, "/store.sync"},
  };
  constexpr int kWrites = 12;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = fresh_folder("counter-end");
    std::vector<std::string> acknowledged;
    registry_store store(folder);
    auto other = child_process::start("registry_store_on_command", {folder});
    const auto ask = [&](const std::string& line) {
      other.write_line(line);
      return other.read_line(std::chrono::seconds(60)).value_or("<no answer>");
    };
    ASSERT_EQ(ask("write Other0"), "0");
    acknowledged.push_back("Other0");
    ASSERT_EQ(add_keys(store, u"Mine0", 1), 0);
    acknowledged.push_back("Mine0");
    // The other process's copy is at the store's generation now, and stays there while
    // it does nothing.
    ASSERT_EQ(ask("has Mine0"), "found");
    const std::uint64_t others_copy = last_generation(folder);

    ::testing::internal::CaptureStderr();
    overwrite_file(folder + "/store.sync", 48,
                   std::string(reinterpret_cast<const char*>(&c.counter), sizeof c.counter));
    // This process writes until one write is refused, or until the store's counter
    // has come back to the other's copy (where a counter that wraps lets the other
    // process take its copy for current and write it back over these writes).
    int refused_after = -1;
    LONG refusal = 0;
    for (int i = 1; i <= kWrites; ++i) {
      const std::string name = "Mine" + std::to_string(i);
      const LONG status = add_keys(store, std::u16string(name.begin(), name.end()), 1);
      if (status != 0) {
        refused_after = i - 1;
        refusal = status;
        break;
      }
      acknowledged.push_back(name);
      if (last_generation(folder) == others_copy) break;
    }
    const std::string other_wrote = ask("write Other1");
    if (other_wrote == "0") acknowledged.push_back("Other1");
    const std::string said = ::testing::internal::GetCapturedStderr();

    if (c.acknowledged) {
      EXPECT_EQ(refused_after, *c.acknowledged);
      EXPECT_EQ(refusal, kCorrupt);
      EXPECT_EQ(other_wrote, std::to_string(kCorrupt)) << "the other process's write past the bound";
      EXPECT_NE(store.damage().find(folder + c.named), std::string::npos) << store.damage();
    } else {
      EXPECT_EQ(refused_after, -1) << refusal;
      EXPECT_EQ(other_wrote, "0");
    }
    EXPECT_GE(lines_with(said, folder + c.named), 1) << said;
    EXPECT_NE(last_generation(folder), others_copy);
    // Every acknowledged value is there, for both processes and a new one.
    for (const auto& name : acknowledged) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(has_key(store, std::u16string(name.begin(), name.end())));
      EXPECT_EQ(ask("has " + name), "found");
      EXPECT_EQ(use_in_other_process(folder, name, "SeenBy" + name), "0 found " + other_wrote);
    }
    other.write_line("end");
    EXPECT_EQ(other.wait_for(std::chrono::seconds(60)), 0);
  }
}

}  // namespace
}  // namespace kvn::platform
