#include "platform/registry/registry_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/detail/shared_file.h"
#include "platform/base/machine.h"
#include "platform/registry/registry.h"
#include "platform/tests/fifo_support.h"
#include "testing/child_process.h"
#include "testing/file_lock.h"
#include "testing/proc_status.h"

namespace kvn::platform {
namespace {

using detail::registry_tree;

// A folder of its own for each call (tests run repeated in one machine).
std::string fresh_folder(const std::string& name) {
  static std::atomic<int> serial{0};
  return machine::current().folder("store-tests/" + name + "-" + std::to_string(serial++));
}

LONG add_key(registry_store& store, const std::u16string& name, bool is_volatile) {
  return store.update([&](registry_tree& tree) {
    auto* machine_hive = tree.top().child(u"MACHINE");
    auto* parent = machine_hive->child(u"Parent");
    if (!parent) parent = &tree.add_child(*machine_hive, u"Parent", false);
    auto& key = tree.add_child(*parent, name, is_volatile);
    tree.set_value(key, u"v", REG_DWORD, std::string("\1\0\0\0", 4));
    return static_cast<LONG>(ERROR_SUCCESS);
  });
}

bool has_key(registry_store& store, const std::u16string& name) {
  bool found = false;
  EXPECT_EQ(store.read([&](const registry_tree& tree) {
    found = tree.resolve({u"MACHINE", u"Parent", name}) != nullptr;
    return static_cast<LONG>(ERROR_SUCCESS);
  }),
            0);
  return found;
}

TEST(RegistryStore, VolatileKeysEndWithTheBoot) {
  std::string folder = fresh_folder("volatile");
  {
    registry_store first_boot(folder, "boot-1");
    ASSERT_EQ(add_key(first_boot, u"Kept", false), 0);
    ASSERT_EQ(add_key(first_boot, u"Fleeting", true), 0);
    registry_store same_boot(folder, "boot-1");
    EXPECT_TRUE(has_key(same_boot, u"Fleeting"));
  }
  registry_store next_boot(folder, "boot-2");
  EXPECT_TRUE(has_key(next_boot, u"Kept"));
  EXPECT_FALSE(has_key(next_boot, u"Fleeting"));
}

TEST(RegistryStore, FailedUpdateLeavesNoTrace) {
  registry_store store(fresh_folder("failed"));
  ASSERT_EQ(add_key(store, u"Before", false), 0);
  EXPECT_EQ(store.update([](registry_tree& tree) {
    tree.add_child(tree.top(), u"Half", false);
    return static_cast<LONG>(ERROR_ACCESS_DENIED);
  }),
            static_cast<LONG>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(store.read([](const registry_tree& tree) {
    EXPECT_EQ(tree.top().child(u"Half"), nullptr);
    EXPECT_NE(tree.resolve({u"MACHINE", u"Parent", u"Before"}), nullptr);
    return static_cast<LONG>(ERROR_SUCCESS);
  }),
            0);
}

// Writes a store file of the earlier format (one file for the whole tree) with
// one key below MACHINE\Parent.
std::string earlier_store_bytes(const std::string& boot_id) {
  registry_tree tree;
  tree.boot_id = boot_id;
  auto& machine_hive = tree.add_child(tree.top(), u"MACHINE", false);
  tree.add_child(tree.top(), u"USER", false);
  auto& parent = tree.add_child(machine_hive, u"Parent", false);
  auto& key = tree.add_child(parent, u"Key", false);
  tree.set_value(key, u"v", REG_SZ, std::string("x\0\0\0", 4));
  return tree.serialize();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST(RegistryStore, AStoreFileOfTheEarlierFormatIsTakenOver) {
  const std::string folder = fresh_folder("take-over");
  write_file(folder + "/store", earlier_store_bytes(current_boot_id()));
  write_file(folder + "/store.tmp", "left by a killed writer");
  {
    registry_store store(folder);
    EXPECT_EQ(store.read([](const registry_tree& tree) {
      const auto* key = tree.resolve({u"MACHINE", u"Parent", u"Key"});
      EXPECT_NE(key, nullptr);
      if (key) { EXPECT_NE(key->value(u"V"), nullptr); }
      return static_cast<LONG>(ERROR_SUCCESS);
    }),
              0);
    // New keys get ids of their own after the ones taken over.
    ASSERT_EQ(add_key(store, u"After", false), 0);
  }
  EXPECT_FALSE(exists(folder + "/store"));
  EXPECT_FALSE(exists(folder + "/store.tmp"));
  registry_store again(folder);
  EXPECT_TRUE(has_key(again, u"Key"));
  EXPECT_TRUE(has_key(again, u"After"));
}

TEST(RegistryStore, DamagedFilesAreReportedNotTrusted) {
  const std::string good = earlier_store_bytes(current_boot_id());
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x20;
  struct Case {
    const char* what;
    const char* file;
    std::string bytes;
  };
  const Case cases[] = {
      {"earlier store empty", "store", ""},
      {"earlier store, magic only", "store", good.substr(0, 8)},
      {"earlier store cut in the middle", "store", good.substr(0, good.size() / 2)},
      {"earlier store, last byte missing", "store", good.substr(0, good.size() - 1)},
      {"earlier store, one bit flipped", "store", flipped},
      {"store database of garbage", "store.db", std::string(8192, '\x7f')},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = fresh_folder("damaged" + std::to_string(round++));
    write_file(folder + "/" + c.file, c.bytes);
    registry_store store(folder);
    EXPECT_EQ(store.read([](const registry_tree&) { return static_cast<LONG>(ERROR_SUCCESS); }),
              static_cast<LONG>(ERROR_REGISTRY_CORRUPT));
    EXPECT_EQ(add_key(store, u"Other", false), static_cast<LONG>(ERROR_REGISTRY_CORRUPT));
    // Nothing replaces what could not be read.
    if (std::string(c.file) == "store") { EXPECT_TRUE(exists(folder + "/store")); }
  }
}

using kvn::platform::tests::returns_in_time;

TEST(RegistryStore, AFifoInPlaceOfItsFilesHoldsNoCall) {
  for (const char* name : {"store", "store.db", "store.db-wal", "store.sync", "store.changed"}) {
    SCOPED_TRACE(name);
    const std::string folder = fresh_folder(std::string("fifo-") + name);
    ASSERT_EQ(::mkfifo((folder + "/" + name).c_str(), 0644), 0);
    EXPECT_TRUE(returns_in_time(folder + "/" + name, [folder] {
      registry_store store(folder);
      EXPECT_NE(store.read([](const registry_tree&) { return static_cast<LONG>(ERROR_SUCCESS); }), 0);
      EXPECT_NE(add_key(store, u"Next", false), 0);
    }));
  }
}

// Adds a chain of `levels` keys below the top.
LONG add_chain(registry_store& store, std::size_t levels) {
  return store.update([&](registry_tree& tree) {
    auto* key = &tree.top();
    for (std::size_t i = 0; i < levels; ++i) key = &tree.add_child(*key, i ? u"d" : u"Chain", false);
    return static_cast<LONG>(ERROR_SUCCESS);
  });
}

TEST(RegistryStore, KeysBeyondTheDepthLimitAreNeverSaved) {
  std::string folder = fresh_folder("parse-back");
  registry_store store(folder);
  ASSERT_EQ(add_key(store, u"Before", false), 0);
  std::uint64_t writes = store.write_count();
  EXPECT_EQ(add_chain(store, detail::kMaxKeyDepth + 1), static_cast<LONG>(ERROR_CANTWRITE));
  EXPECT_EQ(store.write_count(), writes);
  for (registry_store* reader : {&store, new registry_store(folder)}) {
    EXPECT_EQ(reader->read([](const registry_tree& tree) {
      EXPECT_EQ(tree.top().child(u"Chain"), nullptr);
      EXPECT_NE(tree.resolve({u"MACHINE", u"Parent", u"Before"}), nullptr);
      return static_cast<LONG>(ERROR_SUCCESS);
    }),
              0);
    if (reader != &store) delete reader;
  }
  // The deepest key the writer accepts is one another reader reads back.
  ASSERT_EQ(add_chain(store, detail::kMaxKeyDepth), 0);
  EXPECT_EQ(store.write_count(), writes + 1);
  registry_store other(folder);
  EXPECT_EQ(other.read([](const registry_tree& tree) {
    EXPECT_NE(tree.top().child(u"Chain"), nullptr);
    return static_cast<LONG>(ERROR_SUCCESS);
  }),
            0);
}

TEST(RegistryStore, SeesChangesOfAnotherStoreObject) {
  std::string folder = fresh_folder("shared");
  registry_store one(folder), two(folder);
  ASSERT_EQ(add_key(one, u"A", false), 0);
  EXPECT_TRUE(has_key(two, u"A"));
  ASSERT_EQ(add_key(two, u"B", false), 0);
  EXPECT_TRUE(has_key(one, u"B"));
  EXPECT_TRUE(has_key(one, u"A"));
  // Values, deleted keys and keys made again under a deleted name come across too,
  // each object reading the store whole only once.
  ASSERT_EQ(one.update([](registry_tree& tree) {
    auto* parent = tree.resolve({u"MACHINE", u"Parent"});
    tree.remove(*parent->child(u"A"));
    tree.set_value(*parent->child(u"B"), u"v", REG_DWORD, std::string("\7\0\0\0", 4));
    return static_cast<LONG>(ERROR_SUCCESS);
  }),
            0);
  EXPECT_FALSE(has_key(two, u"A"));
  ASSERT_EQ(add_key(two, u"A", false), 0);
  for (registry_store* store : {&one, &two}) {
    EXPECT_EQ(store->read([](const registry_tree& tree) {
      const auto* b = tree.resolve({u"MACHINE", u"Parent", u"B"});
      EXPECT_EQ(b ? b->value(u"v")->data : "", std::string("\7\0\0\0", 4));
      EXPECT_NE(tree.resolve({u"MACHINE", u"Parent", u"A"}), nullptr);
      return static_cast<LONG>(ERROR_SUCCESS);
    }),
              0);
    EXPECT_EQ(store->full_loads(), 1u);
  }
}

TEST(RegistryStore, AReaderFarBehindReadsTheStoreAgain) {
  std::string folder = fresh_folder("behind");
  registry_store writer(folder), reader(folder);
  writer.set_log_window(4);
  ASSERT_EQ(add_key(writer, u"First", false), 0);
  EXPECT_TRUE(has_key(reader, u"First"));
  for (int i = 0; i < 20; ++i) ASSERT_EQ(add_key(writer, u"K" + std::u16string(1, u'a' + i), false), 0);
  EXPECT_TRUE(has_key(reader, u"Kt"));
  EXPECT_EQ(reader.full_loads(), 2u);
  // Within the window, the changed keys alone.
  ASSERT_EQ(add_key(writer, u"Last", false), 0);
  EXPECT_TRUE(has_key(reader, u"Last"));
  EXPECT_EQ(reader.full_loads(), 2u);
}

// Holds the store's writer lock (inside an update) until killed.
KVN_TEST_CHILD(registry_lock_holder) {
  if (argc < 2) return 1;
  registry_store store(argv[1]);
  store.update([](registry_tree& tree) {
    tree.add_child(*tree.top().child(u"MACHINE"), u"Uncommitted", false);
    kvn::testing::child_say("holding");
    kvn::testing::child_hear();  // until the parent says or kills
    return static_cast<LONG>(ERROR_SUCCESS);
  });
  return 0;
}

TEST(RegistryStore, AWriterHeldUpIsWaitedForWithABound) {
  std::string folder = fresh_folder("held");
  { registry_store init(folder); ASSERT_EQ(add_key(init, u"Before", false), 0); }
  auto holder = kvn::testing::child_process::start("registry_lock_holder", {folder});
  ASSERT_EQ(holder.read_line(std::chrono::seconds(60)), "holding");
  registry_store store(folder);
  store.set_lock_wait_limit(std::chrono::milliseconds(200));
  // Readers don't wait for a writer; writers wait no longer than the limit.
  EXPECT_TRUE(has_key(store, u"Before"));
  EXPECT_EQ(add_key(store, u"Blocked", false), static_cast<LONG>(ERROR_TIMEOUT));
  // A writer killed while holding the lock stops nobody, and its change is not there.
  holder.kill(SIGKILL);
  EXPECT_EQ(holder.wait(), 128 + SIGKILL);
  store.set_lock_wait_limit(std::chrono::seconds(20));
  ASSERT_EQ(add_key(store, u"After", false), 0);
  EXPECT_TRUE(has_key(store, u"After"));
  EXPECT_EQ(store.read([](const registry_tree& tree) {
    EXPECT_EQ(tree.resolve({u"MACHINE", u"Uncommitted"}), nullptr);
    return static_cast<LONG>(ERROR_SUCCESS);
  }),
            0);
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies the regular files of one folder into another, as a copy of a machine does.
void copy_folder(const std::string& from, const std::string& to) {
  for (const auto& entry : std::filesystem::directory_iterator(from))
    if (entry.is_regular_file())
      std::filesystem::copy_file(entry.path(), to + "/" + entry.path().filename().string(),
                                 std::filesystem::copy_options::overwrite_existing);
}

// The time an add_key takes, with its status.
std::pair<LONG, std::chrono::milliseconds> timed_add_key(registry_store& store, const std::u16string& name) {
  const auto start = std::chrono::steady_clock::now();
  LONG s = add_key(store, name, false);
  return {s, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

TEST(RegistryStore, ALockHeldInAnotherCopyOrBootIsNotWaitedFor) {
  const std::string folder = fresh_folder("copied");
  { registry_store init(folder); ASSERT_EQ(add_key(init, u"Before", false), 0); }
  auto holder = kvn::testing::child_process::start("registry_lock_holder", {folder});
  ASSERT_EQ(holder.read_line(std::chrono::seconds(60)), "holding");

  // A copy of the machine taken while the lock was held: its lock names a writer
  // that is not at work there. The holder still holds the original's.
  const std::string copy = fresh_folder("copied-copy");
  copy_folder(folder, copy);
  {
    registry_store in_copy(copy);
    const auto [status, took] = timed_add_key(in_copy, u"InTheCopy");
    EXPECT_EQ(status, 0);
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_TRUE(has_key(in_copy, u"InTheCopy"));
  }
  {
    registry_store original(folder);
    original.set_lock_wait_limit(std::chrono::milliseconds(200));
    EXPECT_EQ(add_key(original, u"Blocked", false), static_cast<LONG>(ERROR_TIMEOUT));
    EXPECT_FALSE(has_key(original, u"InTheCopy"));
  }

  // The state a power loss leaves: the lock held by a writer of the last boot. Its
  // holder's death is not recorded (the file is put back as it was while held),
  // and the file says it was made in another boot.
  const std::string sync = folder + "/store.sync";
  std::string held = file_bytes(sync);
  holder.kill(SIGKILL);
  EXPECT_EQ(holder.wait(), 128 + SIGKILL);
  const std::string boot = current_boot_id();
  if (auto at = held.find(boot); at != std::string::npos) held[at] = held[at] == '0' ? '1' : '0';
  {
    int fd = ::open(sync.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, held.data(), held.size(), 0), static_cast<ssize_t>(held.size()));
    ::close(fd);
  }
  registry_store after(folder);
  const auto [status, took] = timed_add_key(after, u"AfterTheRestart");
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_TRUE(has_key(after, u"Before"));
}

// The tickets the writers' lock's line has handed out: its first word, at store.sync's
// second page (0 while the file has no line).
std::uint32_t writer_tickets(const std::string& folder) {
  const int fd = ::open((folder + "/store.sync").c_str(), O_RDONLY | O_CLOEXEC);
  std::uint32_t next = 0;
  if (fd >= 0) {
    if (::pread(fd, &next, sizeof next, 4096) != static_cast<ssize_t>(sizeof next)) next = 0;
    ::close(fd);
  }
  return next;
}

// Waits (60 s at most) until the writers' line has handed out `count` tickets.
bool writer_line_reaches(const std::string& folder, std::uint32_t count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (writer_tickets(folder) < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Opens the store of the folder argv[1] (a read), says "ready", and once told adds the
// key argv[2] with a limit of 60 s; at its first take of the writers' lock after that
// (inside the section) appends argv[2] and a newline to the file argv[3]. Says the
// write's status.
KVN_TEST_CHILD(registry_writer_in_line) {
  static const int log = ::open(argv[3], O_WRONLY | O_APPEND | O_CLOEXEC);
  static const std::string mark = std::string(argv[2]) + "\n";
  if (log < 0) return 1;
  registry_store store(argv[1]);
  store.set_lock_wait_limit(std::chrono::seconds(60));
  if (!has_key(store, u"Before")) return 1;
  testing::child_say("ready");
  if (!testing::child_hear()) return 1;
  detail::set_shared_section_hook_for_testing([] {
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) [[maybe_unused]] ssize_t n = ::write(log, mark.data(), mark.size());
  });
  testing::child_say(std::to_string(add_key(store, std::u16string(argv[2], argv[2] + std::strlen(argv[2])), false)));
  return 0;
}

// Writers of other processes that came one after another while the writers' lock was
// held get it in that order as it is let go, whatever their tries.
TEST(RegistryStore, WritersOfSeveralProcessesGetTheLockInTheOrderTheyCame) {
  const std::string folder = fresh_folder("writers-in-order");
  { registry_store init(folder); ASSERT_EQ(add_key(init, u"Before", false), 0); }
  const std::string log = folder + "/../writers-in-order-" + std::to_string(::getpid()) + ".log";
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(log_fd, 0);
  ::close(log_fd);
  // Held as any process may hold it: the kernel's write lock on byte 0, through a
  // description of this test's own.
  const int holder = ::open((folder + "/store.sync").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(kvn::testing::take_lock(holder, "ofd-write", 0, 1));
  constexpr int writers = 5;
  const std::uint32_t before = writer_tickets(folder);
  std::vector<testing::child_process> children;
  for (int i = 0; i < writers; ++i)
    children.push_back(testing::child_process::start("registry_writer_in_line", {folder, "W" + std::to_string(i), log}));
  for (auto& child : children) ASSERT_EQ(child.read_line(std::chrono::seconds(60)), "ready");
  std::string came;
  for (int i = 0; i < writers; ++i) {
    children[i].write_line("go");
    came += "W" + std::to_string(i) + "\n";
    // The next one starts once this one is in the line.
    ASSERT_TRUE(writer_line_reaches(folder, before + static_cast<std::uint32_t>(i) + 1)) << "writer " << i;
  }
  ::close(holder);
  for (auto& child : children) EXPECT_EQ(child.read_line(std::chrono::seconds(60)), "0");
  for (auto& child : children) EXPECT_EQ(child.wait(), 0);
  std::ifstream in(log);
  const std::string taken((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(taken, came);
  std::filesystem::remove(log);
}

TEST(RegistryStore, ALockFreedWithoutAWakeIsTaken) {
  const std::string folder = fresh_folder("lost-wake");
  { registry_store init(folder); ASSERT_EQ(add_key(init, u"Before", false), 0); }
  // The writers' lock is the kernel's write lock on store.sync's byte 0; its waiters
  // line up in the file's second page.
  const int fd = ::open((folder + "/store.sync").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Held through a description of this test's own that never wakes the line.
  ASSERT_TRUE(kvn::testing::take_lock(fd, "ofd-write", 0, 1));
  registry_store waiter(folder);
  // A waiter that never looked again would wait out this limit and fail its write.
  waiter.set_lock_wait_limit(std::chrono::seconds(60));
  std::atomic<pid_t> waiter_thread{0};
  auto result = std::async(std::launch::async, [&] {
    waiter_thread = ::gettid();
    return add_key(waiter, u"After", false);
  });
  // The waiter takes a ticket, then sleeps in a futex wait on its place's word.
  const auto asleep = [&] {
    return writer_tickets(folder) != 0 && waiter_thread != 0 &&
           kvn::testing::in_futex_call(::getpid(), waiter_thread.load());
  };
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!asleep() && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(asleep());
  // Freed as by an unlock whose wake went to a waiter that died before taking it.
  // (or by a holder killed between its release and the counter's raise).
  ::close(fd);
  EXPECT_EQ(result.get(), 0);
  EXPECT_TRUE(has_key(waiter, u"After"));
}

// Writes a key to the store of the folder argv[1] and keeps it open, then for each four
// words after it opens the first of them, a file of the folder ("." for the folder
// itself), read-only and takes the lock the second names over as many bytes as the third
// says from the byte the fourth says ("posix-read", "ofd-read" or "flock-ex":
// testing/file_lock.h). Says "locked" and holds them until told.
KVN_TEST_CHILD(registry_file_locker) {
  if (argc < 6 || (argc - 2) % 4 != 0) return 1;
  // Kept open: SQLite's store.db-shm lasts while a connection is open.
  registry_store store(argv[1]);
  if (add_key(store, u"Locker", false) != 0) return 2;
  bool locked = true;
  for (int at = 2; locked && at + 3 < argc; at += 4) {
    const std::string path = std::string(argv[1]) + "/" + argv[at];
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    locked = fd >= 0 && kvn::testing::take_lock(fd, argv[at + 1], std::stoll(argv[at + 3]), std::stoll(argv[at + 2]));
  }
  kvn::testing::child_say(locked ? "locked" : "not locked: " + std::to_string(errno));
  kvn::testing::child_hear();
  return 0;
}

// A reader's lock another process of this account takes on the store's files keeps the
// writers out only for the wait limit, and the line said names that process: the
// writers' lock (byte 0 of store.sync, by a POSIX or an open-file-description lock) and
// SQLite's log writer's lock (byte 120 of store.db-shm). The folder's lock, under which the
// first open of the store in a process sweeps what killed makers left, is only tried
// there: held, the call goes on at once, and says nothing of it. The limit is 5 s here, so
// that a loaded machine's naming of the holder fits beside a wait below two limits.
TEST(RegistryStore, AWaitPastItsLimitNamesTheProcessHoldingTheLock) {
  struct Case {
    const char* name;
    std::vector<std::string> locks;  // per lock: the file, the kind, its length and start
    LONG status;
    std::vector<const char*> lines;  // the start of each line, the folder after it
  };
  constexpr std::chrono::milliseconds limit(5000);
  const Case cases[] = {
      {"writers' lock by a POSIX lock", {"store.sync", "posix-read", "1", "0"}, static_cast<LONG>(ERROR_TIMEOUT),
       {"registry: the writers' lock of "}},
      {"writers' lock by an OFD lock", {"store.sync", "ofd-read", "0", "0"}, static_cast<LONG>(ERROR_TIMEOUT),
       {"registry: the writers' lock of "}},
      {"the log writer's lock", {"store.db-shm", "posix-read", "1", "120"}, static_cast<LONG>(ERROR_TIMEOUT),
       {"registry: the registry's database "}},
      {"the folder's lock", {".", "flock-ex", "0", "0"}, static_cast<LONG>(ERROR_SUCCESS), {}},
      {"the folder's lock, then the writers' lock",
       {".", "flock-ex", "0", "0", "store.sync", "posix-read", "1", "0"}, static_cast<LONG>(ERROR_TIMEOUT),
       {"registry: the writers' lock of "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = fresh_folder("held-by");
    std::vector<std::string> args = {folder};
    args.insert(args.end(), c.locks.begin(), c.locks.end());
    auto locker = kvn::testing::child_process::start("registry_file_locker", args);
    ASSERT_EQ(locker.read_line(std::chrono::seconds(60)).value_or("nothing said"), "locked");
    ::testing::internal::CaptureStderr();
    LONG status;
    std::chrono::steady_clock::duration took{};
    {
      registry_store store(folder);
      store.set_lock_wait_limit(limit);
      const auto start = std::chrono::steady_clock::now();
      status = add_key(store, u"Held", false);
      took = std::chrono::steady_clock::now() - start;
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(said.find("registry: the registry folder "), std::string::npos) << said;
    if (c.status == ERROR_SUCCESS) {
      EXPECT_LT(took, limit);
    } else {
      EXPECT_GE(took, limit);
    }
    // The folder's lock held too: within one limit, where a wait for it would add a second.
    // (Only there: naming an open-file-description lock's holder looks through every
    // process's open files, which a loaded machine makes slow.)
    if (c.locks.size() > 4) {
      EXPECT_LT(took, 2 * limit);
    }
    const std::string holder = "(held by process " + std::to_string(locker.pid()) + " (kvn_platform_tests) of ";
    for (const char* start : c.lines) {
      const auto line = said.find(std::string(start) + folder);
      ASSERT_NE(line, std::string::npos) << said;
      EXPECT_NE(said.find(holder, line), std::string::npos) << said;
    }
    locker.write_line("let go");
    EXPECT_EQ(locker.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
    // Let go, the same store writes at once.
    registry_store store(folder);
    EXPECT_EQ(add_key(store, u"Free", false), 0);
  }
}

// The store calls a registry function makes share one deadline: once the first waited out
// the limit for a held lock, the next one of the same function (a function opened inside
// it included) tries its lock once and answers at once, naming the holder; the next
// function waits a limit of its own.
TEST(RegistryStore, ARegistryFunctionsCallsShareOneDeadline) {
  const std::string folder = fresh_folder("one-deadline");
  auto locker = kvn::testing::child_process::start("registry_file_locker", {folder, "store.sync", "posix-read", "1", "0"});
  ASSERT_EQ(locker.read_line(std::chrono::seconds(60)).value_or("nothing said"), "locked");
  constexpr std::chrono::milliseconds limit(2000);
  registry_store store(folder);
  store.set_lock_wait_limit(limit);
  const std::string holder = "(held by process " + std::to_string(locker.pid()) + " ";
  {
    const auto opened = std::chrono::steady_clock::now();
    const registry_function_deadline function;
    EXPECT_EQ(add_key(store, u"First", false), static_cast<LONG>(ERROR_TIMEOUT));
    EXPECT_GE(std::chrono::steady_clock::now() - opened, limit);
    const registry_function_deadline inner;
    ::testing::internal::CaptureStderr();
    const auto [status, took] = timed_add_key(store, u"Second");
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, static_cast<LONG>(ERROR_TIMEOUT));
    EXPECT_LT(took, limit / 2);
    EXPECT_NE(said.find(holder), std::string::npos) << said;
  }
  {
    const registry_function_deadline next;
    const auto [status, took] = timed_add_key(store, u"Next");
    EXPECT_EQ(status, static_cast<LONG>(ERROR_TIMEOUT));
    EXPECT_GE(took, limit * 9 / 10);
  }
  locker.write_line("let go");
  EXPECT_EQ(locker.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  const registry_function_deadline after;
  EXPECT_EQ(add_key(store, u"Free", false), 0);
}

// The store files of `folder` this process has open: each descriptor's target.
std::vector<std::string> store_files_open(const std::string& folder) {
  const std::string real = std::filesystem::canonical(folder).string();
  std::vector<std::string> found;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code unread;
    const std::string target = std::filesystem::read_symlink(fd.path(), unread).string();
    if (!unread && target.rfind(real + "/store.db", 0) == 0) found.push_back(target);
  }
  return found;
}

// The watch's look at a store that makes no call lets go of its connection where its
// database was renamed over, or where a take-back raised its ask in store.sync; a look
// that finds neither keeps it.
TEST(RegistryStore, AnIdleStoreLetsGoOfDisplacedFilesOrWhenATakeBackAsks) {
  const std::string folder = fresh_folder("let-go");
  registry_store idle(folder);
  ASSERT_EQ(add_key(idle, u"Before", false), 0);
  ASSERT_NE(store_files_open(folder), std::vector<std::string>{});
  idle.let_go_if_displaced();
  EXPECT_NE(store_files_open(folder), std::vector<std::string>{});

  // The ask: the word after the writers' lock's words (the 8-byte magic, 12 bytes of lock).
  {
    const int fd = ::open((folder + "/store.sync").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* memory = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(memory, MAP_FAILED);
    reinterpret_cast<std::atomic<std::uint32_t>*>(static_cast<char*>(memory) + 20)->fetch_add(1);
    ::munmap(memory, 4096);
  }
  idle.let_go_if_displaced();
  EXPECT_EQ(store_files_open(folder), std::vector<std::string>{});
  EXPECT_TRUE(has_key(idle, u"Before"));
  idle.let_go_if_displaced();
  EXPECT_NE(store_files_open(folder), std::vector<std::string>{});

  // Renamed over: the displaced file is let go, not kept open deleted.
  const std::string db = folder + "/store.db";
  std::filesystem::copy_file(db, db + ".copy");
  ASSERT_EQ(::rename((db + ".copy").c_str(), db.c_str()), 0);
  idle.let_go_if_displaced();
  EXPECT_EQ(store_files_open(folder), std::vector<std::string>{});
  EXPECT_EQ(add_key(idle, u"After", false), 0);
  EXPECT_TRUE(has_key(idle, u"Before"));
}

}  // namespace
}  // namespace kvn::platform
