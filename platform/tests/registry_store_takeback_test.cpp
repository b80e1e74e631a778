// A store.db that another account put in place of the store's while the machine was
// opened is made again by the owner's (here root's) process on the closed machine, with
// its content: only where no other connection has the store open, and a connection
// that opened the old file just before it was replaced opens the new one instead of
// using, or switching to WAL mode, the old one.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// Adds MACHINE\argv[2] to the store argv[1] and says the status; with argv[3], keeps the
// store open (in WAL mode) until told, then adds MACHINE\argv[3] and says that status.
KVN_TEST_CHILD(takeback_adds_key) {
  registry_store store(argv[1]);
  child_say(std::to_string(add_key(store, argv[2])));
  if (argc < 4) return 0;
  child_hear();
  child_say(std::to_string(add_key(store, argv[3])));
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
    registry_store first(folder_);
    ASSERT_EQ(add_key(first, "Before"), 0);
  }

  // Another account's copy of store.db put in its place, as it could while the machine
  // was opened (the store closed meanwhile: its log is in the database); kept_ links it.
  void replace_store_db() {
    const std::string db = folder_ + "/store.db";
    const std::string copy = folder_ + "/others-copy";
    std::filesystem::copy_file(db, copy);
    ASSERT_EQ(::chown(copy.c_str(), kOtherAccount, kOtherAccount), 0);
    ASSERT_EQ(::chmod(copy.c_str(), 0666), 0);
    ASSERT_EQ(::link(copy.c_str(), kept_.c_str()), 0);
    ASSERT_EQ(::rename(copy.c_str(), db.c_str()), 0);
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

  // The other account's file is no longer the store's, and SQLite left it in rollback
  // mode (its header's write and read versions 1): nothing switched it to WAL mode, whose
  // log and index by store.db's name belong to the new file.
  void expect_taken_back() {
    const struct stat db = stat_of(folder_ + "/store.db");
    EXPECT_EQ(db.st_uid, 0u);
    EXPECT_EQ(db.st_mode & 07777, 0600u);
    const struct stat old = stat_of(kept_);
    EXPECT_NE(db.st_ino, old.st_ino);
    std::ifstream in(kept_, std::ios::binary);
    const std::string header(std::istreambuf_iterator<char>(in), {});
    ASSERT_GE(header.size(), 20u);
    EXPECT_EQ(header[18], 1);
    EXPECT_EQ(header[19], 1);
  }

  std::string machine_;
  std::string folder_;
  std::string kept_;
};

// With another process's connection open (an owner's running service that opened the
// store while the machine was opened), nothing is taken back, by either process, and the
// calls name the file and its owner once; the first call after that connection closed
// takes it back, with every value committed meanwhile.
TEST_F(RegistryStoreTakeback, WaitsForOtherConnectionsToCloseAndLosesNothing) {
  replace_store_db();
  // Opened while the machine is opened (where nothing is taken back), then closed.
  ASSERT_EQ(::chmod(machine_.c_str(), 0777), 0);
  auto running = child_process::start("takeback_adds_key", {folder_, "Running", "Last"});
  ASSERT_EQ(running.read_line(60s).value_or("nothing said"), "0");
  ASSERT_EQ(::chmod(machine_.c_str(), 0755), 0);

  registry_store owner(folder_);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(add_key(owner, "WhileRunning"), 0);
  EXPECT_EQ(add_key(owner, "WhileRunning2"), 0);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stat_of(folder_ + "/store.db").st_uid, kOtherAccount);
  const std::string line = folder_ + "/store.db belongs to " + account_of(kOtherAccount);
  const auto first = said.find(line);
  EXPECT_NE(first, std::string::npos) << said;
  EXPECT_EQ(said.find(line, first + 1), std::string::npos) << said;

  running.write_line("go");
  EXPECT_EQ(running.read_line(60s).value_or("nothing said"), "0");
  running.write_line("end");
  EXPECT_EQ(running.wait_for(60s).value_or(-1), 0);

  EXPECT_EQ(add_key(owner, "After"), 0);
  expect_taken_back();
  EXPECT_EQ(keys_seen_by_another_process({"Before", "Running", "WhileRunning", "WhileRunning2", "Last", "After"}),
            "has Before Running WhileRunning WhileRunning2 Last After");
}

// A connection that opened the other account's file just before another process took it
// back (nothing read yet: it holds no lock) finds the old file in rollback mode: it opens
// the store again and writes to the new file, leaving the old one as it was.
TEST_F(RegistryStoreTakeback, AConnectionOpenedOnTheReplacedFileOpensTheNewOne) {
  replace_store_db();
  registry_store late(folder_);
  bool taken = false;
  late.set_after_database_open([&] {
    if (taken) return;
    taken = true;
    auto owner = child_process::start("takeback_adds_key", {folder_, "TakenBack"});
    EXPECT_EQ(owner.read_line(60s).value_or("nothing said"), "0");
    EXPECT_EQ(owner.wait_for(60s).value_or(-1), 0);
    EXPECT_EQ(stat_of(folder_ + "/store.db").st_uid, 0u);
  });
  EXPECT_EQ(add_key(late, "Late"), 0);
  EXPECT_TRUE(taken);
  expect_taken_back();
  EXPECT_EQ(keys_seen_by_another_process({"Before", "TakenBack", "Late"}), "has Before TakenBack Late");
  // The new file's log and index are the owner's, and its later writers find them whole.
  EXPECT_EQ(add_key(late, "Later"), 0);
  EXPECT_EQ(keys_seen_by_another_process({"Before", "TakenBack", "Late", "Later"}), "has Before TakenBack Late Later");
  for (const char* name : {"store.db-wal", "store.db-shm"}) {
    EXPECT_EQ(stat_of(folder_ + "/" + name).st_uid, 0u) << name;
  }
}

}  // namespace
}  // namespace kvn::platform
