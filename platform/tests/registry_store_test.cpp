#include "platform/registry/registry_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>

#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/registry/registry.h"
#include "platform/tests/fifo_support.h"

namespace kvn::platform {
namespace {

using detail::registry_tree;

std::string fresh_folder(const std::string& name) { return machine::current().folder("store-tests/" + name); }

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

TEST(RegistryStore, DamagedFilesAreReportedNotTrusted) {
  std::string folder = fresh_folder("damaged");
  {
    registry_store store(folder);
    ASSERT_EQ(add_key(store, u"Key", false), 0);
  }
  std::ifstream in(folder + "/store", std::ios::binary);
  std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(good.size(), 40u);

  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x20;
  const Case cases[] = {
      {"empty", ""},
      {"magic only", good.substr(0, 8)},
      {"cut in the middle", good.substr(0, good.size() / 2)},
      {"last byte missing", good.substr(0, good.size() - 1)},
      {"one bit flipped", flipped},
      {"garbage", std::string(4096, '\x7f')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(folder + "/store", std::ios::binary | std::ios::trunc) << c.bytes;
    registry_store store(folder);
    EXPECT_EQ(store.read([](const registry_tree&) { return static_cast<LONG>(ERROR_SUCCESS); }),
              static_cast<LONG>(ERROR_REGISTRY_CORRUPT));
    EXPECT_EQ(add_key(store, u"Other", false), static_cast<LONG>(ERROR_REGISTRY_CORRUPT));
  }
  // A leftover temporary file of a killed writer is never read.
  std::ofstream(folder + "/store", std::ios::binary | std::ios::trunc) << good;
  std::ofstream(folder + "/store.tmp", std::ios::binary | std::ios::trunc) << good.substr(0, 20);
  registry_store store(folder);
  EXPECT_TRUE(has_key(store, u"Key"));
  ASSERT_EQ(add_key(store, u"After", false), 0);
  EXPECT_TRUE(has_key(store, u"After"));
}

using kvn::platform::tests::returns_in_time;

TEST(RegistryStore, AFifoInPlaceOfItsFilesHoldsNoCall) {
  const std::string folder = fresh_folder("fifo");
  {
    registry_store store(folder);
    ASSERT_EQ(add_key(store, u"Key", false), 0);
  }
  // In place of the temporary file: writes make their own and go on. (SIGPIPE is
  // ignored meanwhile: a write released into a FIFO would otherwise end the test.)
  struct sigpipe_ignored {
    sigpipe_ignored() { saved = std::signal(SIGPIPE, SIG_IGN); }
    ~sigpipe_ignored() { std::signal(SIGPIPE, saved); }
    void (*saved)(int);
  } ignore_sigpipe;
  ASSERT_EQ(::mkfifo((folder + "/store.tmp").c_str(), 0644), 0);
  EXPECT_TRUE(returns_in_time(folder + "/store.tmp", [folder] {
    registry_store store(folder);
    EXPECT_EQ(add_key(store, u"Next", false), 0);
    EXPECT_TRUE(has_key(store, u"Next"));
  }));
  // In place of the store: reads and writes fail instead of waiting.
  ASSERT_EQ(::unlink((folder + "/store").c_str()), 0);
  ASSERT_EQ(::mkfifo((folder + "/store").c_str(), 0644), 0);
  EXPECT_TRUE(returns_in_time(folder + "/store", [folder] {
    registry_store store(folder);
    EXPECT_NE(store.read([](const registry_tree&) { return static_cast<LONG>(ERROR_SUCCESS); }), 0);
  }));
}

// Adds a chain of `levels` keys below the top.
LONG add_chain(registry_store& store, std::size_t levels) {
  return store.update([&](registry_tree& tree) {
    auto* key = &tree.top();
    for (std::size_t i = 0; i < levels; ++i) key = &tree.add_child(*key, i ? u"d" : u"Chain", false);
    return static_cast<LONG>(ERROR_SUCCESS);
  });
}

TEST(RegistryStore, ContentThatWouldNotParseBackIsNeverSaved) {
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
  // The deepest key the writer accepts is one the reader reads back.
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
}

}  // namespace
}  // namespace kvn::platform
