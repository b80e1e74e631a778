/*
 * Covers the storage of named, typed values that the whole process shares: one block, found
 * through a window class, with the entries in a balanced tree. Most tests go through get_value and
 * set_value; the structural ones take storage_lock and read the block directly. Entries outlive
 * the test that made them, so cases that need fresh names or an unused storage run in a process of
 * their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "framework/core/process_storage.h"
#include "platform/system/heap.h"
#include "platform/loader/module.h"
#include "platform/ui/window_class.h"
#include "testing/child_process.h"

namespace {

using namespace kvn::storage;

TEST(ProcessStorage, SetReturnsThePreviousValueAndGetReadsTheCurrentOne) {
  KVN_TEST_IN_OWN_PROCESS();  // the state it checks is made once per process
  int first = 1;
  int second = 2;
  EXPECT_EQ(get_value<int*>("test::absent"), nullptr);
  EXPECT_EQ(set_value<int*>("test::value", &first), nullptr);
  EXPECT_EQ(get_value<int*>("test::value"), &first);
  EXPECT_EQ(set_value<int*>("test::value", &second), &first);
  EXPECT_EQ(get_value<int*>("test::value"), &second);
  // Plain pointer-sized numbers are values too.
  EXPECT_EQ(set_value<std::uint64_t>("test::number", 42u), 0u);
  EXPECT_EQ(get_value<std::uint64_t>("test::number"), 42u);
}

TEST(ProcessStorage, AnotherTypeThrowsBadCastAndLeavesTheEntry) {
  KVN_TEST_IN_OWN_PROCESS();  // the state it checks is made once per process
  int value = 7;
  set_value<int*>("test::typed", &value);
  // An entry remembers the type it was set with. Reading or writing it as another type throws, and
  // even the attempt to store null changes nothing.
  EXPECT_THROW(get_value<long*>("test::typed"), std::bad_cast);
  EXPECT_THROW(set_value<char*>("test::typed", nullptr), std::bad_cast);
  EXPECT_EQ(get_value<int*>("test::typed"), &value);
  // The lock was left: another thread can still use the storage.
  std::thread other([] { EXPECT_EQ(get_value<int*>("test::absent"), nullptr); });
  other.join();
}

// Checks a subtree, adds its nodes to `count` and returns its height, 0 when empty. `low` and
// `high` are exclusive bounds handed down from the ancestors, empty for none: a left child gets
// its parent's name as `high`, a right child as `low`. This also finds a node that fits its parent
// but lies on the wrong side of a node further up.
std::int64_t checked_height(const tree_node* node, const tree_node* parent, std::string_view low, std::string_view high,
                            std::size_t& count) {
  if (node == nullptr) return 0;
  ++count;
  EXPECT_EQ(node->parent, parent);
  EXPECT_TRUE(low.empty() || node->name.view() > low);
  EXPECT_TRUE(high.empty() || node->name.view() < high);
  const std::int64_t left = checked_height(node->left, node, low, node->name.view(), count);
  const std::int64_t right = checked_height(node->right, node, node->name.view(), high, count);
  // The AVL rule: the two sides of a node differ in height by at most one.
  EXPECT_LE(std::abs(left - right), 1) << node->name.view();
  EXPECT_EQ(node->height, 1 + std::max(left, right));
  return 1 + std::max(left, right);
}

TEST(ProcessStorage, ManyNamesStayBalancedOrderedAndReadable) {
  KVN_TEST_IN_OWN_PROCESS();  // the state it checks is made once per process
  // The storage may already hold entries, so the final count is compared with this one and not
  // with zero.
  const std::size_t before = [] {
    process_storage& storage = get_process_storage();
    storage_lock hold(storage);
    return storage.count;
  }();
  // The ascending names add 100000 to each number. All then have six digits, so their order as
  // text is their order as numbers.
  std::vector<int> order(2000);
  std::iota(order.begin(), order.end(), 0);
  std::vector<int> shuffled = order;
  // A fixed seed gives the same insertion order on every run.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
  // Ascending names (the worst case for an unbalanced tree), then random ones.
  for (int i : order) set_value<std::uint64_t>("asc::" + std::to_string(100000 + i), static_cast<std::uint64_t>(i));
  for (int i : shuffled) set_value<std::uint64_t>("rnd::" + std::to_string(i), static_cast<std::uint64_t>(i) + 1);
  for (int i : shuffled) set_value<std::uint64_t>("rnd::" + std::to_string(i), static_cast<std::uint64_t>(i) + 2);

  for (int i : order) {
    EXPECT_EQ(get_value<std::uint64_t>("asc::" + std::to_string(100000 + i)), static_cast<std::uint64_t>(i));
    EXPECT_EQ(get_value<std::uint64_t>("rnd::" + std::to_string(i)), static_cast<std::uint64_t>(i) + 2);
  }
  process_storage& storage = get_process_storage();
  // The walk reads nodes without get_value, so it has to hold the lock itself.
  storage_lock hold(storage);
  std::size_t count = 0;
  const std::int64_t height = checked_height(storage.root, nullptr, {}, {}, count);
  EXPECT_EQ(count, storage.count);
  // 2000 ascending and 2000 random names are new. The second pass over the random ones only
  // replaces values.
  EXPECT_EQ(storage.count, before + 4000);
  // An AVL tree is at most about 1.44 * log2(n) high. For 4000 entries the limit here is about 18,
  // while ascending names in an unbalanced tree would make a chain of 2000.
  EXPECT_LE(height, 1.45 * std::log2(static_cast<double>(storage.count)) + 1);
}

TEST(ProcessStorage, BlockIsTheWindowProcedureOfTheStorageClassAndComesFromTheProcessHeap) {
  process_storage& storage = get_process_storage();
  WNDCLASSEXW found{};
  found.cbSize = sizeof(found);
  ASSERT_TRUE(GetClassInfoExW(GetModuleHandleW(nullptr), L"{9C7565A2-47C2-4869-B388-8C7F9AD8E577}", &found));
  // The window class serves as a directory entry: its procedure field carries the block's address,
  // so code that knows the class name can find the block.
  EXPECT_EQ(reinterpret_cast<void*>(found.lpfnWndProc), &storage);
  EXPECT_EQ(HeapSize(GetProcessHeap(), 0, &storage), sizeof(process_storage));
  EXPECT_EQ(storage.tree_heap, GetProcessHeap());
  EXPECT_EQ(storage.empty_entry.cell, nullptr);
}

TEST(ProcessStorage, ConcurrentFirstUsesEndWithOneBlock) {
  std::vector<std::thread> threads;
  std::vector<process_storage*> seen(8);
  // Each thread writes only its own slot of `seen`, which has its full size already, so the slots
  // need no lock.
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { seen[t] = &get_process_storage(); });
  for (auto& thread : threads) thread.join();
  for (process_storage* block : seen) EXPECT_EQ(block, seen[0]);
}

TEST(ProcessStorage, ABlockRegisteredByAnotherImageIsAdopted) {
  KVN_TEST_IN_OWN_PROCESS();  // the state it checks is made once per process
  // Another image of the process won the registration before this one looked.
  WNDCLASSEXW existing{};
  if (GetClassInfoExW(GetModuleHandleW(nullptr), storage_class_name, &existing))
    GTEST_SKIP() << "the storage of this process exists already (run the case in a process of its own)";
  // Zeroed memory already makes an empty tree with no root and no entries. Only the lock and the
  // heap handles need values.
  auto* block = static_cast<process_storage*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(process_storage)));
  InitializeCriticalSection(&block->lock);
  block->tree_heap = GetProcessHeap();
  block->empty_entry.type_name.heap = GetProcessHeap();
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = reinterpret_cast<WNDPROC>(block);
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = storage_class_name;
  // Registration comes last because it publishes the block: from then on a lookup can find it and
  // enter its lock.
  ASSERT_NE(RegisterClassExW(&window_class), 0);
  EXPECT_EQ(&get_process_storage(), block);
}

TEST(ProcessStorage, SharedCriticalSectionIsCreatedOnceUnderItsName) {
  CRITICAL_SECTION* first = get_shared_critical_section(settings_config_lock_name);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(get_shared_critical_section(settings_config_lock_name), first);
  // The section is an ordinary entry under its name, so reading it back needs exactly this pointer
  // type.
  EXPECT_EQ(get_value<CRITICAL_SECTION*>(settings_config_lock_name), first);
  EnterCriticalSection(first);
  LeaveCriticalSection(first);
}

TEST(ProcessStorage, StorePathsAreWideCopiesWhosePreviousBufferIsReturned) {
  KVN_TEST_IN_OWN_PROCESS();  // the state it checks is made once per process
  wchar_t* ini = detail::heap_string::copy_wide(L"C:\\ProgramData\\settings.ini");
  EXPECT_STREQ(ini, L"C:\\ProgramData\\settings.ini");
  // The path has 27 characters and the terminator makes 28, so the buffer is allocated to the
  // exact size.
  EXPECT_EQ(HeapSize(GetProcessHeap(), 0, ini), 28 * sizeof(wchar_t));
  EXPECT_EQ(set_value<wchar_t*>(settings_store_path_ini_name, ini), nullptr);
  // Setting a value frees nothing. The old buffer comes back to the caller, who must free it,
  // while the new empty copy stays in the storage.
  wchar_t* replaced = set_value<wchar_t*>(settings_store_path_ini_name, detail::heap_string::copy_wide(L""));
  EXPECT_EQ(replaced, ini);
  detail::heap_string::free_wide(replaced);
  EXPECT_STREQ(get_value<wchar_t*>(settings_store_path_ini_name), L"");
}

}  // namespace
