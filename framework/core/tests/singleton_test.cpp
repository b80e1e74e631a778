#include "framework/core/singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "framework/core/global_lock.h"
#include "framework/core/lifetime_exceptions.h"
#include "framework/core/once_singleton.h"
#include "framework/core/tests/dump_recorder.h"
#include "testing/child_process.h"

namespace kvn::lifetime {
namespace {

using impl::at_exit_actions;

std::atomic<int> g_created{0};
std::atomic<int> g_destroyed{0};

struct counted {
  counted() { ++g_created; }
  ~counted() { ++g_destroyed; }
  int value = 7;
};

class Singleton : public ::testing::Test {
 protected:
  void SetUp() override {
    g_created = 0;
    g_destroyed = 0;
  }
  void TearDown() override { at_exit_actions::run(0); }
};

TEST_F(Singleton, RacingThreadsCreateOnce) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  static basic_singleton<counted, const_longevity_traits<10>> singleton;
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::vector<counted*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = &singleton.get();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_created.load(), 1);
  for (counted* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->value, 7);
  EXPECT_TRUE(singleton.is_alive());
}

std::atomic<int> g_attempts{0};
struct throwing {
  throwing() {
    ++g_attempts;
    throw std::runtime_error("constructor failed");
  }
};

TEST_F(Singleton, FailedCreationStaysFailed) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  static basic_singleton<throwing, const_longevity_traits<10>> singleton;
  try {
    singleton.get();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "constructor failed");  // the creating caller sees the cause
  }
  for (int i = 0; i < 2; ++i) {
    try {
      singleton.get();
      FAIL() << "no exception";
    } catch (const object_creation_error& e) {
      EXPECT_STREQ(e.what(), "Object creation failed");
      EXPECT_EQ(e.code(), -1);
    }
  }
  std::thread later([&] { EXPECT_THROW(singleton.get(), object_creation_error); });
  later.join();
  EXPECT_FALSE(singleton.is_alive());
  EXPECT_EQ(g_attempts.load(), 1);
}

TEST_F(Singleton, WaitersWakeWhenTheCreatorFails) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  struct slow_failure {
    slow_failure() {
      // Let the other thread start waiting for this creation (it may also come
      // late; both paths give the same answer).
      std::this_thread::yield();
      throw std::runtime_error("no");
    }
  };
  static basic_singleton<slow_failure, const_longevity_traits<10>> singleton;
  std::latch start(2);
  std::thread creator([&] {
    start.arrive_and_wait();
    EXPECT_ANY_THROW(singleton.get());
  });
  std::thread waiter([&] {
    start.arrive_and_wait();
    EXPECT_ANY_THROW(singleton.get());
  });
  creator.join();
  waiter.join();
  EXPECT_THROW(singleton.get(), object_creation_error);
}

TEST_F(Singleton, DestroyedByItsExitNodeInLongevityOrder) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  static basic_singleton<counted, const_longevity_traits<200999>> early;
  std::vector<int> order;
  at_exit_actions::add(create_at_exit_action_node(301001, [&] { order.push_back(301001); }));
  at_exit_actions::add(create_at_exit_action_node(10, [&] { order.push_back(10); }));
  early.get();
  at_exit_actions::add(create_at_exit_action_node(200999, [&] {
    order.push_back(200998);
    EXPECT_EQ(g_destroyed.load(), 0);  // added later: runs first among equals
  }));
  at_exit_actions::run(100000);
  EXPECT_EQ(order, (std::vector<int>{301001, 200998}));
  EXPECT_EQ(g_destroyed.load(), 1);
  try {
    early.get();
    FAIL() << "no exception";
  } catch (const object_already_destroyed& e) {
    EXPECT_STREQ(e.what(), "Object was already destroyed");
  }
  EXPECT_FALSE(early.is_alive());
  EXPECT_EQ(g_created.load(), 1);  // never created again
  at_exit_actions::run(0);
  EXPECT_EQ(order, (std::vector<int>{301001, 200998, 10}));
}

TEST_F(Singleton, SharedPointerObjectsStartEmpty) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  static basic_singleton<std::shared_ptr<counted>, const_longevity_traits<10>> holder;
  std::shared_ptr<counted>& cell = holder.get();
  EXPECT_EQ(cell, nullptr);
  cell = std::make_shared<counted>();
  std::weak_ptr<counted> watch = cell;
  at_exit_actions::run(0);
  EXPECT_TRUE(watch.expired());
}

std::atomic<int> g_longevity_queries{0};
struct computed_longevity {
  static std::uint32_t longevity() {
    ++g_longevity_queries;
    return 201007;
  }
};

TEST_F(Singleton, LongevityComputedAtCreation) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  static basic_singleton<counted, computed_longevity> singleton;
  EXPECT_EQ(g_longevity_queries.load(), 0);
  singleton.get();
  singleton.get();
  EXPECT_EQ(g_longevity_queries.load(), 1);
  at_exit_actions::run(201008);
  EXPECT_TRUE(singleton.is_alive());
  at_exit_actions::run(201007);
  EXPECT_FALSE(singleton.is_alive());
}

TEST_F(Singleton, OutsideStaticStorageFailsWithADump) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  kvn::testing::dump_recorder recorder;
  using slot_type = basic_singleton<counted, const_longevity_traits<10>>;
  alignas(slot_type) unsigned char buffer[sizeof(slot_type)];
  std::memset(buffer, 0xA5, sizeof(buffer));  // what automatic storage may hold
  auto* automatic = new (buffer) slot_type;   // default-initialised: the bytes stay
  try {
    automatic->instance();
    FAIL() << "no exception";
  } catch (const kvn::exceptions::fatal& e) {
    EXPECT_STREQ(e.what(),
                 "lifetime_object must be allocated on static memory (static or global variable or member of such a "
                 "variable).");
  }
  EXPECT_EQ(g_created.load(), 0);
  auto dumps = recorder.dumps();
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].code, 0xCEDE0703u);
}

TEST_F(Singleton, GlobalLockLivesUntilTheLastNode) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  threading::critical_section* first = &global_lock::get_global_mutex();
  EXPECT_EQ(&global_lock::get_global_mutex(), first);
  at_exit_actions::run(1);
  EXPECT_EQ(&global_lock::get_global_mutex(), first);
  { global_lock hold; }
  at_exit_actions::run(0);
  // A later use makes a new one, again destroyed last.
  { global_lock hold; }
}

struct versioned {
  int major = 10;
};

TEST(OnceSingleton, SharedUntilReleased) {
  KVN_TEST_IN_OWN_PROCESS();  // the state it checks is made once per process
  kvn::testing::dump_recorder recorder;
  static once_singleton<versioned> singleton;
  std::shared_ptr<versioned> first = singleton.get();
  EXPECT_EQ(first, singleton.get());
  EXPECT_EQ(first->major, 10);
  singleton.release();
  EXPECT_EQ(first->major, 10);  // copies stay valid
  try {
    singleton.get();
    FAIL() << "no exception";
  } catch (const kvn::exceptions::fatal& e) {
    EXPECT_EQ(static_cast<unsigned>(e.code()), 0xC0000005u);
    EXPECT_STREQ(e.what(), "Singleton already destroyed");
  }
  EXPECT_EQ(recorder.dumps().size(), 1u);
}

}  // namespace
}  // namespace kvn::lifetime
