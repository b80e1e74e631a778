// SQLite's shared index of the registry store (registry/store.db-shm) cut short (truncated
// to 0) by another process while a writer's store maps it, at the store's own level:
// inside a write's transaction, where SQLite has to read pages through the index (the
// writer's cut between two writes, through the registry functions, is a row of
// cut_shared_file_crash_test.cpp), and between two writes while another process holds
// the store. The write answers an error or success, the next write succeeds, the store
// reports no damage, and every value acknowledged before, during and after the cut is
// there, in the writer and in a fresh process. Before the store's VFS watched the
// index, the writer ended with a bus error at its first access after the cut; with the
// index watched but no commit hook, the write inside the transaction committed the
// database's older page and its neighbours lost their acknowledged values. Each writer
// is a child process, so that a bus error ends the child only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/base/utf16.h"
#include "platform/exceptions/exception.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_store.h"
#include "testing/child_process.h"
#include "testing/other_users.h"

namespace kvn::platform {
namespace {

namespace fs = std::filesystem;
using detail::registry_key_node;
using detail::registry_tree;
using kvn::testing::child_hear;
using kvn::testing::child_process;
using kvn::testing::child_say;

constexpr uid_t owner_account = 65534;
constexpr int kKeys = 24;      // keys written before the cut, twice
constexpr int kRounds = 4;     // values a key is given in turn
// The key the write that meets the cut changes: one in the middle, on a page of the store
// that the writer's reading of the other connection's change does not touch.
constexpr int kCutKey = kKeys / 2;

// Value `round` of key number i: long enough that the keys fill a few pages of the store.
std::string value_of(int i, int round) {
  return std::string(300, static_cast<char>('a' + (i + round) % 26)) + std::to_string(i) + "." + std::to_string(round);
}

std::u16string key_name(int i) { return u"k" + to_utf16(from_utf8(std::to_string(i))); }

// Sets MACHINE\<group>\k<i> = value_of(i, round) in one update, running `inside` in the
// update's transaction first.
LONG put(registry_store& store, const std::u16string& group, int i, int round,
         const std::function<void()>& inside = {}) {
  return store.update([&](registry_tree& tree) {
    if (inside) inside();
    registry_key_node* machine = tree.resolve({u"MACHINE"});
    if (!machine) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    registry_key_node* parent = machine->child(group);
    if (!parent) parent = &tree.add_child(*machine, group, false);
    registry_key_node* key = parent->child(key_name(i));
    if (!key) key = &tree.add_child(*parent, key_name(i), false);
    tree.set_value(*key, u"v", REG_BINARY, value_of(i, round));
    return static_cast<LONG>(ERROR_SUCCESS);
  });
}

// "values <status>", then "<i>:<round>" for each key below `group` that holds one of its
// values ("<i>:?" for one that holds anything else).
std::string values_line(registry_store& store, const std::u16string& group, int count) {
  std::string present;
  const LONG s = store.read([&](const registry_tree& tree) {
    for (int i = 0; i < count; ++i) {
      const registry_key_node* key = tree.resolve({u"MACHINE", group, key_name(i)});
      const auto* value = key ? key->value(u"v") : nullptr;
      if (!value) continue;
      std::string round = "?";
      for (int r = 0; r < kRounds; ++r)
        if (value->data == value_of(i, r)) round = std::to_string(r);
      present += " " + std::to_string(i) + ":" + round;
    }
    return static_cast<LONG>(ERROR_SUCCESS);
  });
  return "values " + std::to_string(s) + present;
}

void say_set(int i, int round, LONG status) {
  child_say("set " + std::to_string(i) + " " + std::to_string(round) + " " + std::to_string(status));
}

// argv[1]: the group's name; argv[2]: where the cut comes ("between" two writes, or
// "inside" a write's transaction); argv[3]: "checkpointed" or "log-only". Says
// "set <key> <round> <status>" for every write, "ready" where the parent is to cut the
// index (then waits for a line), "damage <what>" after the write that met the cut, and
// at the end the values it reads back.
//
// The keys' first values are copied into the database when their store closes, the
// last connection, which checkpoints ("checkpointed"), or stay in the log when it
// closes while another connection is open ("log-only": the database then holds none of
// the keys' pages). Their second values stay in the log. After another connection's
// commit the writer's connection reads its pages afresh, so the write that meets the
// cut reads its key's page through the index: a zeroed index would give it the
// database's older page, with the first values of its neighbours, or none.
KVN_TEST_CHILD(index_writer) {
  if (argc < 3) return 2;
  const std::u16string group = to_utf16(from_utf8(argv[1]));
  const std::string point = argv[2];
  const std::string folder = machine::current().folder("registry");
  const bool log_only = argc > 3 && std::string(argv[3]) == "log-only";
  std::optional<registry_store> first(std::in_place, folder);
  for (int i = 0; i < kKeys; ++i) say_set(i, 0, put(*first, group, i, 0));
  if (!log_only) first.reset();
  registry_store store(folder);
  for (int i = 0; i < kKeys; ++i) {
    say_set(i, 1, put(store, group, i, 1));
    first.reset();
  }
  {
    registry_store other(folder);
    say_set(kKeys, 1, put(other, group, kKeys, 1));
  }
  const auto meet = [] {
    child_say("ready");
    child_hear();
  };
  LONG cut_write;
  if (point == "inside") {
    bool met = false;
    cut_write = put(store, group, kCutKey, 2, [&] {
      if (!std::exchange(met, true)) meet();
    });
  } else {
    meet();
    cut_write = put(store, group, kCutKey, 2);
  }
  say_set(kCutKey, 2, cut_write);
  // What SQLite read through the zeroed index is no damage of the store.
  child_say("damage " + store.damage());
  say_set(kCutKey + 1, 3, put(store, group, kCutKey + 1, 3));
  child_say(values_line(store, group, kKeys + 1));
  return 0;
}

// argv[1]: the group; argv[2]: how many keys. Says what a fresh store reads.
KVN_TEST_CHILD(index_reader) {
  if (argc < 3) return 2;
  registry_store store(machine::current().folder("registry"));
  child_say(values_line(store, to_utf16(from_utf8(argv[1])), std::stoi(argv[2])));
  return 0;
}

// argv[1]: the group; argv[2]: how many keys. Holds the store open through the cut:
// says what it reads, then, after a line from the parent, what it reads again.
KVN_TEST_CHILD(index_holder) {
  if (argc < 3) return 2;
  registry_store store(machine::current().folder("registry"));
  const std::u16string group = to_utf16(from_utf8(argv[1]));
  child_say(values_line(store, group, std::stoi(argv[2])));
  child_hear();
  child_say(values_line(store, group, std::stoi(argv[2])));
  return 0;
}

// argv[1]: a file to cut to 0 bytes. Says "cut" or "failed <errno>".
KVN_TEST_CHILD(index_cutter) {
  if (argc < 2) return 2;
  const int fd = ::open(argv[1], O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) {
    child_say("failed " + std::to_string(errno));
    return 0;
  }
  ::close(fd);
  child_say("cut");
  return 0;
}

// The round of each key a "values 0 ..." line names (-1: a value of no round); the whole
// line fails the test otherwise.
std::map<int, int> rounds_in(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  LONG status = -1;
  in >> word >> status;
  EXPECT_EQ(word, "values") << line;
  EXPECT_EQ(status, ERROR_SUCCESS) << line;
  std::map<int, int> rounds;
  for (std::string item; in >> item;) {
    const auto colon = item.find(':');
    rounds[std::stoi(item.substr(0, colon))] = item.substr(colon + 1) == "?" ? -1 : std::stoi(item.substr(colon + 1));
  }
  return rounds;
}

// One table: where the cut meets the writer. As root the machine folder is given to the
// owner account (65534), whose process cuts the file (SQLite gives store.db-shm to the
// database's owner); as any other account the writer's own account cuts it.
TEST(CutSqliteIndex, StoreDbShmCutUnderAWriterGivesAnErrorOrSuccessAndLosesNoAcknowledgedValue) {
  // A machine of its own: the folder may be given to the owner account.
  KVN_TEST_IN_OWN_PROCESS();
  struct cut_case {
    const char* what;
    const char* point;
    const char* content;  // where the keys' first values are: "checkpointed" or "log-only"
    bool holder;          // another process holds the store open through the cut, and reads after it
  };
  const cut_case cases[] = {
      {"store.db-shm under a writer, cut inside a write's transaction", "inside", "checkpointed", false},
      {"store.db-shm under a writer, cut inside a write's transaction, every key in the log", "inside", "log-only",
       false},
      {"store.db-shm under a writer and another process holding it, cut between two writes", "between",
       "checkpointed", true},
  };
  const std::string root = machine::current().root();
  const std::string registry = machine::current().folder("registry");
  const bool as_owner = ::geteuid() == 0 && kvn::testing::folder_above_closed_to_others(root).empty();
  if (as_owner) {
    ASSERT_EQ(::lchown(root.c_str(), owner_account, owner_account), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root))
      ASSERT_EQ(::lchown(entry.path().c_str(), owner_account, owner_account), 0) << entry.path();
  }
  const child_process::other_user owner{owner_account, owner_account, {}};
  static int run = 0;
  // A row's fatal failure ends that row only.
  const auto run_case = [&](const cut_case& c) {
    const std::string group = "CutIndex" + std::to_string(::getpid()) + "_" + std::to_string(++run);
    auto writer = child_process::start("index_writer", {group, c.point, c.content});
    std::map<int, int> acknowledged;  // key -> its last acknowledged round
    // Reads the answer to a write: "set <key> <round> <status>".
    const auto expect_set = [&](int i, int round, bool must_succeed) {
      const auto line = writer.read_line(std::chrono::seconds(60));
      ASSERT_TRUE(line) << "no answer for key " << i << " round " << round << "; the writer ended with "
                        << writer.wait() << " (a bus error ends it with "
                        << exit_status_for_exception(EXCEPTION_IN_PAGE_ERROR) << ")";
      std::istringstream in(*line);
      std::string word;
      int n = -1, r = -1;
      LONG status = -1;
      in >> word >> n >> r >> status;
      ASSERT_EQ(word + " " + std::to_string(n) + " " + std::to_string(r),
                "set " + std::to_string(i) + " " + std::to_string(round));
      if (must_succeed) { EXPECT_EQ(status, ERROR_SUCCESS) << *line; }
      else EXPECT_TRUE(status == ERROR_SUCCESS || status == ERROR_REGISTRY_IO_FAILED) << *line;
      if (status == ERROR_SUCCESS) acknowledged[i] = round;
    };
    for (int round : {0, 1})
      for (int i = 0; i < kKeys; ++i) ASSERT_NO_FATAL_FAILURE(expect_set(i, round, true));
    ASSERT_NO_FATAL_FAILURE(expect_set(kKeys, 1, true));
    std::optional<child_process> holder;
    if (c.holder) {
      const std::vector<std::string> args = {group, std::to_string(kKeys + 1)};
      holder.emplace(as_owner ? child_process::start_as(&owner, "index_holder", args)
                              : child_process::start("index_holder", args));
      const auto before = holder->read_line(std::chrono::seconds(60));
      ASSERT_TRUE(before);
      EXPECT_EQ(rounds_in(*before).size(), static_cast<std::size_t>(kKeys + 1)) << *before;
    }
    ASSERT_EQ(writer.read_line(std::chrono::seconds(60)), "ready");
    {
      const std::vector<std::string> args = {registry + "/store.db-shm"};
      auto cutter = as_owner ? child_process::start_as(&owner, "index_cutter", args)
                             : child_process::start("index_cutter", args);
      ASSERT_EQ(cutter.read_line(std::chrono::seconds(60)), "cut");
      ASSERT_EQ(cutter.wait(), 0);
    }
    struct stat st {};
    ASSERT_EQ(::stat((registry + "/store.db-shm").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    writer.write_line("go");
    ASSERT_NO_FATAL_FAILURE(expect_set(kCutKey, 2, false));
    EXPECT_EQ(writer.read_line(std::chrono::seconds(60)), "damage ");
    ASSERT_NO_FATAL_FAILURE(expect_set(kCutKey + 1, 3, true));
    const auto in_writer = writer.read_line(std::chrono::seconds(60));
    ASSERT_TRUE(in_writer);
    EXPECT_EQ(writer.wait(), 0);
    auto reader = child_process::start("index_reader", {group, std::to_string(kKeys + 1)});
    const auto in_fresh = reader.read_line(std::chrono::seconds(60));
    ASSERT_TRUE(in_fresh);
    EXPECT_EQ(reader.wait(), 0);
    std::vector<std::string> seen = {*in_writer, *in_fresh};
    if (holder) {
      holder->write_line("again");
      const auto in_holder = holder->read_line(std::chrono::seconds(60));
      ASSERT_TRUE(in_holder) << "the holder ended with " << holder->wait();
      EXPECT_EQ(holder->wait(), 0);
      seen.push_back(*in_holder);
    }
    // Every key holds its last acknowledged value, or a later one whose write failed.
    for (const std::string& line : seen) {
      const std::map<int, int> rounds = rounds_in(line);
      for (const auto& [key, round] : acknowledged) {
        const auto found = rounds.find(key);
        EXPECT_TRUE(found != rounds.end() && found->second >= round)
            << "key " << key << " lost its acknowledged value " << round << ": " << line;
      }
    }
  };
  for (const cut_case& c : cases) {
    SCOPED_TRACE(c.what);
    SCOPED_TRACE(as_owner ? "root writes, the machine folder's owner cuts" : "the writer's own account cuts");
    run_case(c);
  }
}

}  // namespace
}  // namespace kvn::platform
