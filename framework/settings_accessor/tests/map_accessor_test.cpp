/*
 * Exercises the in-memory settings accessor through writes, reads, enumeration and deletes, and
 * compares the change records it delivers with what each operation should report. The fixture
 * installs a callback before each test that appends every record to a shared vector. Delivery
 * happens inside the changing call, so the tests inspect the vector right after it returns and
 * clear it when earlier records would distort a count. Tests about failing callbacks replace the
 * fixture's callback, and the last two build their own accessor.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/settings_accessor/map_accessor.h"

namespace kvn::settings_accessor {
namespace {

using kvn::settings_lite::Value;

// The callback receives section and key as views, so they are copied into owned strings that stay
// usable after it returns.
struct Seen {
  ChangeType type;
  std::wstring section;
  std::wstring key;
  Value value;
};

// A map accessor whose change callback records what it is told.
class MapAccessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    accessor_->SetChangeCallback([this](ChangeType type, std::wstring_view section, std::wstring_view key,
                                        const Value& value) {
      seen_.push_back({type, std::wstring(section), std::wstring(key), value});
    });
  }

  std::shared_ptr<AccessorBase> accessor_ = MakeMapAccessor();
  std::vector<Seen> seen_;
};

TEST_F(MapAccessorTest, SectionsAndKeysMatchWithoutCase) {
  accessor_->Write(L"Main", L"Key", StoredValue(Value(std::int32_t{5}), 1));
  const auto read = accessor_->Read(L"main", L"KEY");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->value.ToInt32(), 5);
  EXPECT_EQ(read->attribute, 1);
  // Enumerate gives the key as it was written, "Key", not the "KEY" used to read it.
  EXPECT_EQ(accessor_->Enumerate(L"MAIN"), std::vector<std::wstring>{L"Key"});
  EXPECT_FALSE(accessor_->Read(L"Main", L"Other").has_value());
  EXPECT_FALSE(accessor_->Read(L"Other", L"Key").has_value());
  EXPECT_TRUE(accessor_->Enumerate(L"Missing").empty());
  EXPECT_EQ(accessor_->AccessFlags(), 3);
}

TEST_F(MapAccessorTest, WritesReportAddedThenModifiedAndNothingForAnEqualValue) {
  accessor_->Write(L"S", L"K", StoredValue(Value(std::int32_t{5})));
  // A record carries the spelling the caller passed, so this change is reported as "s" and "k"
  // although the entry was created as "S" and "K".
  accessor_->Write(L"s", L"k", StoredValue(Value(std::int32_t{6})));
  // A wide "6" equals the stored int32 6: stored, but not reported.
  accessor_->Write(L"S", L"K", StoredValue(Value(L"6"), 1));
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].type, ChangeType::Added);
  EXPECT_EQ(seen_[0].section, L"S");
  EXPECT_EQ(seen_[0].value.ToInt32(), 5);
  EXPECT_EQ(seen_[1].type, ChangeType::Modified);
  EXPECT_EQ(seen_[1].section, L"s");
  EXPECT_EQ(seen_[1].key, L"k");
  // The third write gave no record yet replaced the entry: its type is now a wide string and its
  // attribute is 1.
  const auto read = accessor_->Read(L"S", L"K");
  EXPECT_EQ(read->value.Index(), Value::kWString);
  EXPECT_EQ(read->attribute, 1);

  // A key that holds an empty value gets Added again.
  accessor_->Write(L"S", L"Empty", StoredValue());
  accessor_->Write(L"S", L"Empty", StoredValue(Value(true)));
  // The two writes to "Empty" add one record between them, from 2 to 3.
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[2].type, ChangeType::Added);
}

TEST_F(MapAccessorTest, DeletesReportRemovedWithEmptyValues) {
  for (const wchar_t* key : {L"a", L"b", L"c"}) accessor_->Write(L"S", key, StoredValue(Value(key)));
  // Drops the three Added records so that the counts below cover deletes alone.
  seen_.clear();
  accessor_->DeleteValue(L"S", L"missing");
  accessor_->DeleteValue(L"missing", L"a");
  EXPECT_TRUE(seen_.empty());

  accessor_->DeleteValue(L"s", L"A");
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].type, ChangeType::Removed);
  EXPECT_EQ(seen_[0].key, L"A");
  EXPECT_TRUE(seen_[0].value.IsEmpty());

  // Puts "a" back so the section holds three keys again and its deletion must report three
  // records.
  accessor_->Write(L"S", L"a", StoredValue(Value(L"again")));
  seen_.clear();
  accessor_->DeleteSection(L"s");
  ASSERT_EQ(seen_.size(), 3u);
  std::vector<std::wstring> keys;
  for (const Seen& s : seen_) {
    EXPECT_EQ(s.type, ChangeType::Removed);
    // The section is spelled as passed to DeleteSection, while the keys keep their stored
    // spelling.
    EXPECT_EQ(s.section, L"s");
    EXPECT_TRUE(s.value.IsEmpty());
    keys.push_back(s.key);
  }
  // Sorted first because the test sets no order for the removals within a section.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::wstring>{L"a", L"b", L"c"}));
  EXPECT_TRUE(accessor_->Enumerate(L"S").empty());

  // An emptied section stays; deleting it again reports nothing.
  accessor_->Write(L"T", L"x", StoredValue(Value(1)));
  accessor_->DeleteValue(L"T", L"x");
  seen_.clear();
  accessor_->DeleteSection(L"T");
  accessor_->DeleteSection(L"T");
  EXPECT_TRUE(seen_.empty());
}

TEST_F(MapAccessorTest, StoppedWriteNotificationsReportNothing) {
  accessor_->StopWriteNotifications();
  EXPECT_FALSE(accessor_->WriteNotificationsEnabled());
  // Runs through adding, changing, deleting and deleting a whole section, so no kind of change
  // slips past the switch.
  accessor_->Write(L"S", L"K", StoredValue(Value(1)));
  accessor_->Write(L"S", L"K", StoredValue(Value(2)));
  accessor_->DeleteValue(L"S", L"K");
  accessor_->Write(L"S", L"K", StoredValue(Value(3)));
  accessor_->DeleteSection(L"S");
  EXPECT_TRUE(seen_.empty());
  // The two switches are independent: stopping write notifications leaves the external watch on.
  EXPECT_TRUE(accessor_->ExternalWatchEnabled());
  accessor_->StopExternalWatch();
  EXPECT_FALSE(accessor_->ExternalWatchEnabled());
}

// Records are delivered after the lock is released, so a callback may call back
// into the accessor; a framework error from the callback does not stop the
// remaining records, any other exception leaves the operation.
TEST_F(MapAccessorTest, CallbacksMayReenterAndFrameworkErrorsAreDropped) {
  int calls = 0;
  accessor_->SetChangeCallback([&](ChangeType, std::wstring_view section, std::wstring_view key, const Value&) {
    ++calls;
    (void)accessor_->Read(section, key);
    (void)accessor_->Enumerate(section);
    throw kvn::exceptions::error(5, "refused");
  });
  accessor_->Write(L"S", L"a", StoredValue(Value(1)));
  accessor_->Write(L"S", L"b", StoredValue(Value(1)));
  accessor_->DeleteSection(L"S");
  // Two writes give one call each and the section's two keys one each, 2 + 2 = 4, so the error
  // thrown for the first removal didn't suppress the second.
  EXPECT_EQ(calls, 4);

  accessor_->SetChangeCallback(
      [](ChangeType, std::wstring_view, std::wstring_view, const Value&) { throw std::runtime_error("other"); });
  EXPECT_THROW(accessor_->Write(L"S", L"c", StoredValue(Value(1))), std::runtime_error);
  // The value is stored before its record is delivered, so it stays although Write threw.
  EXPECT_TRUE(accessor_->Read(L"S", L"c").has_value());
}

TEST(MapAccessor, WithoutCallbackNothingIsDelivered) {
  MapAccessor accessor;
  accessor.Write(L"S", L"K", StoredValue(Value(1)));
  accessor.DeleteSection(L"S");
  EXPECT_TRUE(accessor.Enumerate(L"S").empty());
}

TEST(MapAccessor, ThreadsWriteAndReadTogether) {
  auto accessor = MakeMapAccessor();
  // Atomic because the callback runs on the writing threads, several at once.
  std::atomic<int> added{0};
  accessor->SetChangeCallback([&](ChangeType type, std::wstring_view, std::wstring_view, const Value&) {
    if (type == ChangeType::Added) ++added;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&accessor, t] {
      for (int i = 0; i < 200; ++i) {
        // Thread and pass numbers make each key unique, such as "3_199", so every write is an
        // Added one: 4 * 200 = 800.
        const std::wstring key = std::to_wstring(t) + L"_" + std::to_wstring(i);
        accessor->Write(L"Shared", key, StoredValue(Value(i)));
        // A failed ASSERT returns from this lambda alone, ending one thread's loop while the
        // others go on.
        ASSERT_TRUE(accessor->Read(L"SHARED", key).has_value());
        (void)accessor->Enumerate(L"shared");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(added.load(), 800);
  EXPECT_EQ(accessor->Enumerate(L"Shared").size(), 800u);
}

}  // namespace
}  // namespace kvn::settings_accessor
