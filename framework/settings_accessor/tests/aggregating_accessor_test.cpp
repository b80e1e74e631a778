// The aggregating accessor: reads through its layers, the forwarding of the
// layers' changes, writes through a stack of one layer, enumeration and the
// hand-over between stacks.
#include "framework/settings_accessor/aggregating_accessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/settings_accessor/tests/ini_test_support.h"

namespace kvn::settings_accessor {
namespace {

using namespace testing;
using settings_lite::Value;

// A layer whose content and reports the test drives.
class test_layer : public AccessorBase {
 public:
  test_layer() : AccessorBase(3) {}

  std::optional<StoredValue> Read(std::wstring_view section, std::wstring_view key) override {
    if (fail_reads) throw std::runtime_error("read failed");
    const auto found = values.find({std::wstring(section), std::wstring(key)});
    if (found == values.end()) return std::nullopt;
    return found->second;
  }
  void Write(std::wstring_view section, std::wstring_view key, const StoredValue& value) override {
    calls.push_back(L"Write " + std::wstring(section) + L" " + std::wstring(key) + L" " + value.value.ToWString());
  }
  void DeleteSection(std::wstring_view section) override { calls.push_back(L"DeleteSection " + std::wstring(section)); }
  void DeleteValue(std::wstring_view section, std::wstring_view key) override {
    calls.push_back(L"DeleteValue " + std::wstring(section) + L" " + std::wstring(key));
  }
  std::vector<std::wstring> Enumerate(std::wstring_view) override {
    ++enumerations;
    return names;
  }
  void StopExternalWatch() override {
    AccessorBase::StopExternalWatch();
    calls.push_back(L"StopExternalWatch");
  }
  // Keeps the callback as a delivery under way holds it.
  void SetChangeCallback(const ChangeCallback& callback) override {
    AccessorBase::SetChangeCallback(callback);
    if (callback) held_callback = callback;
  }

  // Changes the content and reports it as a store does.
  void set(const std::wstring& section, const std::wstring& key, Value value) {
    const bool had = values.count({section, key}) != 0;
    values[{section, key}] = StoredValue(value);
    if (HasChangeCallback())
      NotifyChange({had ? ChangeType::Modified : ChangeType::Added, section, key, StoredValue(value)});
  }
  void remove(const std::wstring& section, const std::wstring& key) {
    values.erase({section, key});
    if (HasChangeCallback()) NotifyChange({ChangeType::Removed, section, key, StoredValue()});
  }

  std::map<std::pair<std::wstring, std::wstring>, StoredValue> values;
  std::vector<std::wstring> names;
  std::vector<std::wstring> calls;
  ChangeCallback held_callback;
  int enumerations = 0;
  bool fail_reads = false;
};

class AggregatingAccessorTest : public ::testing::Test {
 protected:
  std::shared_ptr<aggregating_accessor> stack_of(const std::vector<std::shared_ptr<test_layer>>& layers) {
    auto stack = std::make_shared<aggregating_accessor>();
    for (const auto& layer : layers) stack->AddAccessor(layer);
    stack->SetChangeCallback(records.callback());
    return stack;
  }
  static std::wstring text_of(const std::optional<StoredValue>& read) {
    return read ? read->value.ToWString() : L"<none>";
  }
  recorder records;
  std::shared_ptr<test_layer> first = std::make_shared<test_layer>();
  std::shared_ptr<test_layer> second = std::make_shared<test_layer>();
};

TEST_F(AggregatingAccessorTest, TheFirstLayerHoldingAValueAnswersAndItsChangesCount) {
  first->set(L"s", L"k", Value(std::int32_t{1}));
  second->set(L"s", L"k", Value(std::int32_t{2}));
  auto stack = stack_of({first, second});
  EXPECT_EQ(text_of(stack->Read(L"s", L"k")), L"1");

  // The second layer is hidden while the first holds the key.
  second->set(L"s", L"k", Value(std::int32_t{3}));
  EXPECT_EQ(records.size(), 0u);
  // Once the first layer lets it go, the second layer's value shows.
  first->remove(L"s", L"k");
  EXPECT_EQ(records.take(), (std::vector<record>{{ChangeType::Modified, L"s", L"k", L"3"}}));
  // Now the second layer answers: its changes are passed on.
  second->set(L"s", L"k", Value(std::int32_t{4}));
  EXPECT_EQ(records.take(), (std::vector<record>{{ChangeType::Modified, L"s", L"k", L"4"}}));

  // A layer that fails to read counts as not holding the value.
  first->set(L"s", L"j", Value(std::int32_t{5}));
  second->set(L"s", L"j", Value(std::int32_t{6}));
  records.take();
  first->fail_reads = true;
  EXPECT_EQ(text_of(stack->Read(L"s", L"j")), L"6");
}

TEST_F(AggregatingAccessorTest, AKeyNoLayerHoldsIsReportedWhenItComesAndGoes) {
  auto stack = stack_of({first, second});
  EXPECT_FALSE(stack->Read(L"s", L"k").has_value());
  second->set(L"s", L"k", Value(std::int32_t{5}));
  second->remove(L"s", L"k");
  // A key never read through the stack is read on its change.
  first->set(L"s", L"never", Value(std::int32_t{7}));
  EXPECT_EQ(records.take(), (std::vector<record>{{ChangeType::Modified, L"s", L"k", L"5"},
                                                 {ChangeType::Removed, L"s", L"k", L"<empty>"},
                                                 {ChangeType::Modified, L"s", L"never", L"7"}}));
}

TEST_F(AggregatingAccessorTest, OneLayerIsPassedThrough) {
  auto stack = stack_of({first});
  first->set(L"s", L"k", Value(std::int32_t{1}));
  first->set(L"s", L"k", Value(std::int32_t{2}));
  first->remove(L"s", L"k");
  EXPECT_EQ(records.take(), (std::vector<record>{{ChangeType::Added, L"s", L"k", L"1"},
                                                 {ChangeType::Modified, L"s", L"k", L"2"},
                                                 {ChangeType::Removed, L"s", L"k", L"<empty>"}}));
  stack->Write(L"s", L"k", StoredValue(Value(std::int32_t{3})));
  stack->DeleteValue(L"s", L"k");
  stack->DeleteSection(L"s");
  EXPECT_EQ(first->calls, (std::vector<std::wstring>{L"Write s k 3", L"DeleteValue s k", L"DeleteSection s"}));
}

TEST_F(AggregatingAccessorTest, WritesThroughNoneOrSeveralLayersAreRefused) {
  for (const auto& layers : {std::vector<std::shared_ptr<test_layer>>{}, {first, second}}) {
    auto stack = stack_of(layers);
    const std::vector<std::function<void()>> operations = {
        [&] { stack->Write(L"s", L"k", StoredValue(Value(true))); },
        [&] { stack->DeleteSection(L"s"); },
        [&] { stack->DeleteValue(L"s", L"k"); },
    };
    for (const auto& operation : operations) {
      try {
        operation();
        ADD_FAILURE() << "accepted with " << layers.size() << " layers";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Operation not supported");
      }
    }
  }
  EXPECT_TRUE(first->calls.empty());
  EXPECT_TRUE(second->calls.empty());
}

TEST_F(AggregatingAccessorTest, EnumerationJoinsTheLayersNamesInOrder) {
  first->names = {L"A", L"b"};
  second->names = {L"B", L"c", L"b"};
  auto stack = stack_of({first, second});
  EXPECT_EQ(stack->Enumerate(L"s"), (std::vector<std::wstring>{L"A", L"b", L"B", L"c"}));
}

TEST_F(AggregatingAccessorTest, WithoutExternalWatchEveryChangeIsReread) {
  first->set(L"s", L"k", Value(std::int32_t{1}));
  second->set(L"s", L"k", Value(std::int32_t{2}));
  auto stack = stack_of({first, second});
  stack->StopExternalWatch();
  EXPECT_EQ(first->calls, std::vector<std::wstring>{L"StopExternalWatch"});
  EXPECT_EQ(second->calls, std::vector<std::wstring>{L"StopExternalWatch"});
  EXPECT_EQ(text_of(stack->Read(L"s", L"k")), L"1");
  second->set(L"s", L"k", Value(std::int32_t{3}));
  EXPECT_EQ(records.take(), (std::vector<record>{{ChangeType::Modified, L"s", L"k", L"1"}}));
  // The read was not recorded: a new stack has nothing to compare.
  auto next = stack_of({second});
  next->TakeOverFrom(*stack);
  EXPECT_EQ(records.size(), 0u);
}

TEST_F(AggregatingAccessorTest, TakingOverReportsWhatTheNewStackAnswersOtherwise) {
  first->set(L"s", L"k", Value(std::int32_t{1}));
  first->set(L"s", L"gone", Value(std::int32_t{1}));
  first->set(L"s", L"same", Value(std::wstring(L"1")));
  auto old_stack = stack_of({first});
  for (const wchar_t* key : {L"k", L"gone", L"same", L"new"}) old_stack->Read(L"s", key);

  second->set(L"s", L"k", Value(std::int32_t{2}));
  second->set(L"s", L"same", Value(std::int32_t{1}));
  second->set(L"s", L"new", Value(std::int32_t{7}));
  auto new_stack = stack_of({second});
  records.take();
  new_stack->TakeOverFrom(*old_stack);
  auto got = records.take();
  std::sort(got.begin(), got.end(), [](const record& a, const record& b) { return a.key < b.key; });
  EXPECT_EQ(got, (std::vector<record>{{ChangeType::Removed, L"s", L"gone", L"<empty>"},
                                      {ChangeType::Modified, L"s", L"k", L"2"},
                                      {ChangeType::Modified, L"s", L"new", L"7"}}));
  // The old stack had been read: every layer of the new one is asked once.
  EXPECT_EQ(second->enumerations, 1);
}

TEST_F(AggregatingAccessorTest, AnEndedStackNoLongerHearsItsLayers) {
  {
    auto stack = stack_of({first, second});
    stack->Read(L"s", L"k");
  }
  first->set(L"s", L"k", Value(std::int32_t{1}));
  EXPECT_EQ(records.size(), 0u);
}

// A delivery that took the stack's forwarder just before the stack ended calls it
// afterwards: the call must find the stack gone and do nothing.
TEST_F(AggregatingAccessorTest, ADeliveryHoldingTheForwarderOfAnEndedStackDoesNothing) {
  ChangeCallback held;
  {
    auto stack = stack_of({first, second});
    stack->Read(L"s", L"k");
    held = first->held_callback;
    ASSERT_TRUE(held);
  }
  held(ChangeType::Added, L"s", L"k", Value(std::int32_t{1}));
  EXPECT_EQ(records.size(), 0u);
}

// A layer delivering on its own thread while the stack ends: every change either
// reaches the stack's callback before the end or nothing at all.
TEST_F(AggregatingAccessorTest, AStackEndingWhileALayerDeliversIsLeftCleanly) {
  for (int round = 0; round < 20; ++round) {
    auto layer = std::make_shared<test_layer>();
    auto stack = std::make_shared<aggregating_accessor>();
    stack->AddAccessor(layer);
    std::atomic<int> delivered{0};
    stack->SetChangeCallback([&delivered](ChangeType, std::wstring_view, std::wstring_view, const Value&) {
      delivered.fetch_add(1);
    });
    std::atomic<bool> started{false};
    std::thread deliverer([&] {
      for (int i = 0; i < 200; ++i) {
        layer->set(L"s", L"k", Value(std::int32_t{i}));
        started.store(true);
      }
    });
    while (!started.load()) std::this_thread::yield();
    stack.reset();
    const int after_end = delivered.load();
    deliverer.join();
    EXPECT_EQ(delivered.load(), after_end);
  }
}

}  // namespace
}  // namespace kvn::settings_accessor
