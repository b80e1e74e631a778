/*
 * Tests how AccessorBase handles its change callback when it is replaced, cleared or called from
 * several threads. A stub accessor pushes change records through NotifyChange on demand, and a
 * small signal class fixes the order of the threads where a test needs one. The last test drops
 * that ordering and lets replacement and delivery race.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/settings_accessor/accessor_base.h"

namespace kvn::settings_accessor {
namespace {

using kvn::settings_lite::Value;

// An accessor without a store that lets the test deliver records.
class DeliveringAccessor : public AccessorBase {
 public:
  DeliveringAccessor() : AccessorBase(kRead) {}
  std::optional<StoredValue> Read(std::wstring_view, std::wstring_view) override { return std::nullopt; }
  void Write(std::wstring_view, std::wstring_view, const StoredValue&) override {}
  void DeleteSection(std::wstring_view) override {}
  void DeleteValue(std::wstring_view, std::wstring_view) override {}
  std::vector<std::wstring> Enumerate(std::wstring_view) override { return {}; }

  void Deliver(const std::wstring& key) {
    Change::Record record;
    record.type = ChangeType::Modified;
    record.section = L"S";
    record.key = key;
    NotifyChange(record);
  }
  bool Has() const { return HasChangeCallback(); }
};

// A one-shot signal with a bounded wait.
class Signal {
 public:
  void Set() {
    const std::lock_guard lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  // The flag stays set, so a Wait that starts after Set returns true at once. False means ten
  // seconds passed without a Set.
  bool Wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

TEST(AccessorBaseCallback, ReplacingDuringADeliveryKeepsTheRunningCallbackAlive) {
  DeliveringAccessor accessor;
  Signal entered;
  Signal replaced;
  std::atomic<std::size_t> old_seen{0};
  std::atomic<int> new_calls{0};
  // The captured text lives in the callback object: reading it after the
  // replacement reads freed memory unless the delivery keeps the callback alive.
  const std::wstring payload(200, L'x');
  accessor.SetChangeCallback([&, payload](ChangeType, std::wstring_view, std::wstring_view, const Value&) {
    entered.Set();
    // Holds the delivery inside the old callback until the main thread has installed the new one,
    // so the read of payload below happens after the replacement.
    replaced.Wait();
    old_seen = payload.size();
  });
  std::thread delivery([&] { accessor.Deliver(L"k"); });
  ASSERT_TRUE(entered.Wait());
  // Runs while the old callback is still blocked. If SetChangeCallback waited for running
  // deliveries, it would hold up replaced.Set() until the callback's own wait timed out.
  accessor.SetChangeCallback([&](ChangeType, std::wstring_view, std::wstring_view, const Value&) { ++new_calls; });
  replaced.Set();
  delivery.join();
  EXPECT_EQ(old_seen.load(), 200u);
  // The only delivery so far had already entered the old callback, so the replacement must not
  // receive that record as well.
  EXPECT_EQ(new_calls.load(), 0);
  // Deliveries that start after the replacement returned use the new callback.
  accessor.Deliver(L"k");
  EXPECT_EQ(new_calls.load(), 1);
}

TEST(AccessorBaseCallback, ClearedCallbackIsNotCalledAndDeliveryIsQuiet) {
  DeliveringAccessor accessor;
  int calls = 0;
  accessor.SetChangeCallback([&](ChangeType, std::wstring_view, std::wstring_view, const Value&) { ++calls; });
  EXPECT_TRUE(accessor.Has());
  accessor.Deliver(L"k");
  // An empty function clears the callback; the delivery after it must neither throw nor raise the
  // count.
  accessor.SetChangeCallback(ChangeCallback());
  EXPECT_FALSE(accessor.Has());
  accessor.Deliver(L"k");
  EXPECT_EQ(calls, 1);
}

TEST(AccessorBaseCallback, ConcurrentReplacementAndDeliveryStress) {
  DeliveringAccessor accessor;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> total{0};
  auto make = [&](std::size_t n) {
    // Each callback owns its own text of 64 to 127 characters (n = 70 gives 70), so a callback
    // destroyed during its call would be read after its memory was freed.
    return [&total, text = std::wstring(64 + n % 64, L'y')](ChangeType, std::wstring_view, std::wstring_view,
                                                             const Value&) { total += text.size(); };
  };
  // Installed before the threads start, so even the first delivery finds a callback and adds to
  // total.
  accessor.SetChangeCallback(make(0));
  std::atomic<int> deliveries{0};
  std::vector<std::thread> deliverers;
  for (int t = 0; t < 2; ++t)
    deliverers.emplace_back([&] {
      while (!stop.load()) {
        accessor.Deliver(L"k");
        ++deliveries;
      }
    });
  // Replaces until the deliverers have run alongside for a while (bounded for a
  // loaded machine).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Goes on until 20000 is reached and 2000 deliveries have run, whichever comes later, unless the
  // deadline ends it first.
  for (std::size_t i = 1; (i < 20000 || deliveries.load() < 2000) && std::chrono::steady_clock::now() < deadline; ++i)
    accessor.SetChangeCallback(make(i));
  // The deliverers loop until they see this flag, so it must be set before the joins.
  stop = true;
  for (auto& thread : deliverers) thread.join();
  EXPECT_GT(total.load(), 0u);
}

}  // namespace
}  // namespace kvn::settings_accessor
