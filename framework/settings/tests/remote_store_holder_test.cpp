/*
 * Checks where a RemoteStoreHolder gets its store and how often it asks for one. The holder calls
 * its factory on the first question put to it while enabled, and keeps the outcome, even a null
 * one. The first tests hand factories straight to a holder and question it from one or several
 * threads. The last one puts a creating function into a plug-in descriptor and reads a property
 * through a whole module, so the value passes from the plug-in's store through the holder to the
 * caller.
 */
#include "framework/settings/src/rpc/remote_store_holder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/settings/src/rpc/store_id.h"

namespace kvn::settings {
namespace {

// Reads return 3 and leave the output alone, the other calls return 0. The holder tests care only
// that a store object exists.
class NullRemoteStore final : public RemoteStore {
 public:
  std::uint32_t Delete(const StoreLocation*) override { return 0; }
  std::uint32_t ReadBlob(const StoreLocation*, std::vector<std::uint8_t>*) override { return 3; }
  std::uint32_t Reserved(const StoreLocation*) override { return 0; }
  std::uint32_t ReadString(const StoreLocation*, std::wstring*) override { return 3; }
  std::uint32_t ReadInt64(const StoreLocation*, std::int64_t*) override { return 3; }
  std::uint32_t ReadInt32(const StoreLocation*, std::int32_t*) override { return 3; }
  std::uint32_t WriteBlob(const StoreLocation*, const std::vector<std::uint8_t>&) override { return 0; }
  std::uint32_t WriteString(const StoreLocation*, const std::wstring&) override { return 0; }
  std::uint32_t WriteInt64(const StoreLocation*, std::int64_t) override { return 0; }
  std::uint32_t WriteInt32(const StoreLocation*, std::int32_t) override { return 0; }
  std::uint32_t Enumerate(const StoreLocation*, std::vector<PropertyPath>*) override { return 0; }
};

// A one-shot gate with a bounded wait.
class Gate {
 public:
  // The flag stays set, so a Wait that starts after Open returns at once and no wake-up is lost.
  void Open() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> hold(mutex_);
    // Returns the flag, not the reason for waking: true once opened, false when the limit runs out
    // first. The predicate also absorbs spurious wake-ups.
    return changed_.wait_for(hold, limit, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

TEST(RemoteStoreHolderTest, WithoutPluginNoRemoteStore) {
  // Calling an empty std::function throws, so the holder has to notice that there is no factory
  // and answer without calling it.
  RemoteStoreHolder holder(nullptr, RemoteStoreFactory{});
  EXPECT_FALSE(holder.IsAvailable());
  EXPECT_EQ(holder.Get(), nullptr);
}

TEST(RemoteStoreHolderTest, PluginThatCreatesNothing) {
  int calls = 0;
  RemoteStoreHolder holder(nullptr, [&] {
    ++calls;
    return std::unique_ptr<RemoteStore>();
  });
  EXPECT_FALSE(holder.IsAvailable());
  EXPECT_FALSE(holder.IsAvailable());
  // Two questions, one call: a null result counts as an answer and is not asked for again.
  EXPECT_EQ(calls, 1);
}

TEST(RemoteStoreHolderTest, DisabledResolvesNothingUntilEnabled) {
  int calls = 0;
  RemoteStoreHolder holder(nullptr, [&] {
    ++calls;
    return std::make_unique<NullRemoteStore>();
  });
  // The switch has to go off before the first question, because that question would settle the
  // outcome.
  holder.SetEnabled(false);
  EXPECT_FALSE(holder.IsAvailable());
  EXPECT_EQ(calls, 0);
  holder.SetEnabled(true);
  EXPECT_TRUE(holder.IsAvailable());
  EXPECT_EQ(calls, 1);
  // Once resolved, the answer no longer depends on the switch.
  holder.SetEnabled(false);
  EXPECT_TRUE(holder.IsAvailable());
  EXPECT_NE(holder.Get(), nullptr);
}

TEST(RemoteStoreHolderTest, ConcurrentFirstCallersMakeOneCreateCall) {
  std::atomic<int> calls{0};
  RemoteStoreHolder holder(nullptr, [&] {
    calls.fetch_add(1);
    // Keeps the first call running long enough for the other threads to arrive in the middle of
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::make_unique<NullRemoteStore>();
  });
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<int> available{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Each thread counts itself in and spins until all eight are there, so the questions start
      // nearly together.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      if (holder.IsAvailable()) available.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(available.load(), kThreads);
}

// A caller that arrives while the first caller is still creating the store
// waits for it and sees the store, never "no remote store".
TEST(RemoteStoreHolderTest, CallerDuringCreationSeesTheStore) {
  // The factory opens the first gate to show that it is running, then stays at the second until
  // the test lets it go. That pins the moment at which the second caller arrives.
  Gate entered;
  Gate release;
  RemoteStoreHolder holder(nullptr, [&] {
    entered.Open();
    EXPECT_TRUE(release.Wait());
    return std::make_unique<NullRemoteStore>();
  });
  // A plain bool is enough for the two results, since they are read only after join. second_done
  // is read while its thread may be running, so it is atomic.
  bool first = false;
  std::thread creator([&] { first = holder.IsAvailable(); });
  ASSERT_TRUE(entered.Wait());
  std::atomic<bool> second_done{false};
  bool second = false;
  std::thread asker([&] {
    second = holder.IsAvailable();
    second_done.store(true);
  });
  // Time for a wrong early answer to show up. A slow machine only weakens this check; it can't
  // make it fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_done.load()) << "the second caller answered before the store existed";
  // Has to come before the joins: both threads depend on the factory returning.
  release.Open();
  creator.join();
  asker.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
}

}  // namespace
}  // namespace kvn::settings

// The holder of a module takes its remote store from the module's product
// plug-in: a client with RPC marshaling on reads its stores through it.
#include "framework/settings/tests/module_test_support.h"
#include "testing/child_process.h"

namespace kvn::settings {
namespace {

// At namespace scope because the creating function goes into the table as a plain function pointer
// and can't capture a counter.
std::atomic<int> g_created{0};

class FixedRemoteStore final : public RemoteStore {
 public:
  std::uint32_t Delete(const StoreLocation*) override { return 0; }
  std::uint32_t ReadBlob(const StoreLocation*, std::vector<std::uint8_t>*) override { return 3; }
  std::uint32_t Reserved(const StoreLocation*) override { return 0; }
  std::uint32_t ReadString(const StoreLocation*, std::wstring* value) override {
    *value = L"remote";
    return 0;
  }
  std::uint32_t ReadInt64(const StoreLocation*, std::int64_t*) override { return 3; }
  std::uint32_t ReadInt32(const StoreLocation*, std::int32_t* value) override {
    *value = 77;
    return 0;
  }
  std::uint32_t WriteBlob(const StoreLocation*, const std::vector<std::uint8_t>&) override { return 0; }
  std::uint32_t WriteString(const StoreLocation*, const std::wstring&) override { return 0; }
  std::uint32_t WriteInt64(const StoreLocation*, std::int64_t) override { return 0; }
  std::uint32_t WriteInt32(const StoreLocation*, std::int32_t) override { return 0; }
  std::uint32_t Enumerate(const StoreLocation*, std::vector<PropertyPath>*) override { return 0; }
};

// Keeps no pointer to the new object, so ownership goes to whoever calls it.
RemoteStore* CreateFixedRemoteStore() {
  g_created.fetch_add(1);
  return new FixedRemoteStore();
}
void LoadPluginWithRemoteStore(ProductPluginDescriptor* descriptor) {
  // The entry is an untyped pointer, so the signature is lost here: a caller has to cast it back
  // to exactly this function type.
  descriptor->entries[1] = reinterpret_cast<void*>(&CreateFixedRemoteStore);
}

class ModuleRemoteStoreTest : public kvn::settings::testing::ModuleTest {
 protected:
  void SetUp() override {
    // Published before the base class sets up, so the entry is already in place when the module
    // comes into being.
    kvn::settings::testing::publish_plugin(
        kvn::settings::testing::entry_of(reinterpret_cast<const void*>(&LoadPluginWithRemoteStore)), L"");
    ModuleTest::SetUp();
  }
  void TearDown() override {
    // The reverse order of SetUp: the entry is replaced only after the base class has torn down.
    ModuleTest::TearDown();
    kvn::settings::testing::publish_plugin(L"", L"");
  }
};

TEST_F(ModuleRemoteStoreTest, ClientReadsThroughThePluginsRemoteStore) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  ASSERT_NE(module->GetProductPlugin(), nullptr);
  ASSERT_TRUE(module->IsRpcMarshaling());
  std::int32_t number = 0;
  EXPECT_EQ(module->GetPropertyOrDefault(PropertyPath(L"diziv://settings/Common/X"), number), 0);
  // The variable started at 0, so 77 can only have come from FixedRemoteStore.
  EXPECT_EQ(number, 77);
  EXPECT_TRUE(module->remoteStoreHolder.IsAvailable());
  // The read and the question after it shared one store. The counter covers the whole process,
  // which is another reason to run in a process of its own.
  EXPECT_EQ(g_created.load(), 1);
}

}  // namespace
}  // namespace kvn::settings
