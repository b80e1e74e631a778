/*
 * Tests registry change watching in two layers and then together. The watcher tests run a real
 * registry_change_watcher over a key below HKEY_CURRENT_USER: they write to the registry, and a
 * recording observer, called on the watch thread, collects events that the test thread waits for.
 * The detection tests use no watcher; they call the observer methods of
 * registry_value_change_detection themselves, in the order a watcher could, and compare the
 * reported value changes exactly. The last test joins both layers and lets a child process make
 * the changes. The tests share one registry tree, so each begins by deleting it.
 */
#include "framework/system/registry_change_watcher.h"
#include "framework/system/registry_value_change_detection.h"

#include <gtest/gtest.h>

#include <xxhash.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/text_conversion.h"
#include "framework/core/tests/dump_recorder.h"
#include "framework/log/logger.h"
#include "platform/base/errors.h"
#include "platform/system/heap.h"
#include "platform/threads/thread.h"
#include "testing/child_process.h"

namespace kvn::registry {
namespace {

using namespace std::chrono_literals;

// Root of everything the tests write. The tests delete this tree as a whole, so it must never name
// a key that holds anything else.
const std::wstring watched_sub_key = L"SOFTWARE\\kvn_watch_test";

// An empty `below` names the watched key itself; L"B\\C" names SOFTWARE\kvn_watch_test\B\C. The
// observer reports paths in this same relative form, which is why an event of the watched key ends
// in an empty path.
key_vessel at(const std::wstring& below = {}) {
  return key_vessel(HKEY_CURRENT_USER, below.empty() ? watched_sub_key : watched_sub_key + L"\\" + below);
}

// The handle is closed at once, so that no handle of the test stays open on a key that is deleted
// later.
void create(const std::wstring& below) { close_key(create_key(*at(below).path())); }

void write_dword(const std::wstring& below, const wchar_t* name, DWORD value) {
  set_value(at(below), name, &value, sizeof value, REG_DWORD);
}

void write_string(const std::wstring& below, const wchar_t* name, const std::wstring& text) {
  // The size counts the terminator, so L"text" is stored as 5 characters. The sizes expected
  // further down include it too.
  set_value(at(below), name, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)), REG_SZ);
}

// Takes the type apart from the bytes, so that a test can store the same bytes again under another
// type.
void write_bytes(const std::wstring& below, const wchar_t* name, const std::string& bytes, DWORD type) {
  set_value(at(below), name, bytes.data(), static_cast<DWORD>(bytes.size()), type);
}

std::string narrow(std::wstring_view text) { return kvn::to_narrow(text); }

std::wstring current_thread_description() {
  PWSTR description = nullptr;
  if (FAILED(GetThreadDescription(GetCurrentThread(), &description)) || description == nullptr) return {};
  // The description is allocated for the caller, so it is copied before LocalFree releases it.
  std::wstring copy = description;
  LocalFree(description);
  return copy;
}

// A logger that keeps the text of every record, for the texts the code logs.
class recording_logger_type : public log::Logger {
 public:
  void Log(int level, const log::Location& location, std::string_view text) override {
    {
      // Records arrive on the watch thread while the test thread counts them. The lock covers the
      // list alone and is released before the base class logs.
      const std::lock_guard lock(mutex_);
      texts_.emplace_back(text);
    }
    log::Logger::Log(level, location, text);
  }
  // No level is filtered out, so a count of zero means that the text was really not logged.
  bool IsEnabled(int) override { return true; }

  // Counts the records that contain `text` anywhere, so a test can search for the fixed part of a
  // message. A record counts once however often the text occurs in it.
  std::size_t count(const std::string& text) {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(texts_.begin(), texts_.end(), [&](const std::string& t) { return t.find(text) != std::string::npos; }));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

std::shared_ptr<recording_logger_type> recording_logger() { return log::Logger::Create<recording_logger_type>(); }

std::size_t count_messages(recording_logger_type& logger, const std::wstring& text) {
  return logger.count(narrow(text));
}

// Waits (at most 30 s) until `text` was logged.
bool wait_for_message(recording_logger_type& logger, const std::wstring& text) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls, as the logger signals nothing. The texts are searched before the deadline is checked,
  // so a message that is already there is found on the first pass.
  while (count_messages(logger, text) == 0) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

const std::wstring missing_key_warning = L"Registration failed because watched key does not exist";

// Records the observer calls as "started:<reload>", "value:<path>",
// "added:<path>", "deleted:<path>" and lets the test wait for them.
class recording_observer : public registry_change_observer_intf {
 public:
  void on_watch_started(const watch_key& key, bool reload) override {
    EXPECT_NE(key.get(), nullptr);
    record(reload ? "started:1" : "started:0");
  }
  void on_value_changed(const std::wstring& path, const watch_key&) override {
    record("value:" + narrow(path));
    // The event is recorded above, before the throw, so a failed call still counts as one. The
    // exchange makes just one call fail: after the tree was rebuilt, calls for A succeed again.
    if (path == L"A" && fail_value_of_a.exchange(false)) throw exceptions::registry_error(31, L"observer failed");
    // Only the watched key itself has an empty path, so writes to sub-keys never stop at the gate.
    if (path.empty()) {
      std::unique_lock lock(gate_mutex_);
      if (gate_closed_) {
        in_callback = true;
        // The wait releases gate_mutex_, which lets open_gate take it. The limit frees the watch
        // thread even when a test returns early on a failed assertion and never opens the gate.
        gate_.wait_for(lock, 30s, [&] { return !gate_closed_; });
      }
    }
    if (hold_value_calls) {
      in_callback = true;
      std::this_thread::sleep_for(500ms);
      // Set only after the sleep: a stop() that returned without waiting for this call would find
      // it still false.
      callback_finished = true;
    }
  }
  void on_key_added(const std::wstring& path, const watch_key& key) override {
    // The handle must name a key that exists at the time of the call, not one that has already
    // been deleted.
    EXPECT_TRUE(key_exists(key_vessel(key.get())));
    record("added:" + narrow(path));
  }
  void on_key_deleted(const std::wstring& path) override { record("deleted:" + narrow(path)); }

  // Waits until `event` was recorded (at most 30 s); true when it was.
  bool wait_for(const std::string& event, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mutex_);
    // Looks at all events since the last clear, so an event that came before the call satisfies it
    // at once. A test that expects the same event a second time has to call clear first. A timeout
    // of 0 ms only checks what is already there.
    return changed_.wait_for(lock, timeout, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
  }
  std::size_t count(const std::string& event) {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event));
  }
  std::vector<std::string> events() {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    const std::lock_guard lock(mutex_);
    events_.clear();
  }
  // While closed, a value call for the watched key itself waits for open_gate,
  // holding the watch thread inside one cycle.
  void close_gate() {
    const std::lock_guard lock(gate_mutex_);
    gate_closed_ = true;
  }
  void open_gate() {
    const std::lock_guard lock(gate_mutex_);
    gate_closed_ = false;
    gate_.notify_all();
  }
  // in_callback is never set back, so this tells only of the first held call of an observer. That
  // is enough, as each test has an observer of its own.
  bool wait_in_callback() {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!in_callback && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    return in_callback;
  }

  // Description of the thread that made the first recorded call. While it is empty, record asks
  // again.
  std::wstring thread_name;
  std::atomic<bool> hold_value_calls{false};
  std::atomic<bool> fail_value_of_a{false};
  std::atomic<bool> in_callback{false};
  std::atomic<bool> callback_finished{false};

 private:
  void record(std::string event) {
    const std::lock_guard lock(mutex_);
    // Asked here because record runs inside the observer calls, on the thread that the watcher
    // calls from.
    if (thread_name.empty()) thread_name = current_thread_description();
    events_.push_back(std::move(event));
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  // Separate from mutex_, so that the test can still read and await events while the watch thread
  // stands at the gate. record has released mutex_ before the gate is locked, so the two are not
  // held together.
  std::mutex gate_mutex_;
  std::condition_variable gate_;
  bool gate_closed_ = false;
};

// The watcher gets a plain pointer to `observer`. Each test keeps its watcher in a local variable,
// which is destroyed before the fixture's members, so the observer outlives the watch thread.
class RegistryChangeWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // Removes what an earlier test left. The flag is true here, where the key may be missing, and
    // false where a test knows that it exists.
    delete_key(at(), true);
    create(L"A");
    write_dword(L"A", L"v", 1);
  }

  std::unique_ptr<registry_change_watcher> make_watcher(std::uint64_t settle_ms = 100,
                                                        std::uint64_t max_wait_ms = 500) {
    return std::make_unique<registry_change_watcher>(key_path(HKEY_CURRENT_USER, watched_sub_key), &observer, logger,
                                                     settle_ms, max_wait_ms);
  }

  // on_watch_started comes before the nodes are armed: write to the watched key
  // until a change is reported, so that every node of the first build is armed.
  void wait_until_watching(std::chrono::milliseconds settle, const char* started = "started:0") {
    // A fatal assertion leaves only this helper, not the test that called it. Callers therefore
    // wrap the call in ASSERT_NO_FATAL_FAILURE, which ends the test as well.
    ASSERT_TRUE(observer.wait_for(started));
    for (DWORD probe = 0; probe < 50; ++probe) {
      write_dword({}, L"probe", probe);
      // A report comes only after the settle delay, so each probe waits that long and 500 ms more:
      // 600 ms for a delay of 100 ms. A probe written before the nodes were armed may go unseen,
      // hence the repetition.
      if (observer.wait_for("value:", settle + 500ms)) break;
    }
    ASSERT_TRUE(observer.wait_for("value:", 0ms));
    // Drops the started and probe events. Without this a later wait for "value:" would be met by a
    // probe instead of the test's own write.
    observer.clear();
  }

  recording_observer observer;
  std::shared_ptr<recording_logger_type> logger = recording_logger();
};

TEST_F(RegistryChangeWatcher, ValueChangesAndSubKeysAddedAndDeletedReachTheObserver) {
  auto watcher = make_watcher();
  watcher->start();
  ASSERT_NO_FATAL_FAILURE(wait_until_watching(100ms));
  // The thread carries the watched key in its description, which tells several watchers in one
  // process apart.
  EXPECT_EQ(observer.thread_name, L"registry change watcher: " + watched_sub_key);

  write_dword({}, L"top", 1);
  EXPECT_TRUE(observer.wait_for("value:"));
  write_dword(L"A", L"v", 2);
  EXPECT_TRUE(observer.wait_for("value:A"));

  // A new sub-tree is reported once, at its top, and its nodes all exist.
  create(L"B\\C");
  ASSERT_TRUE(observer.wait_for("added:B"));
  write_dword(L"B\\C", L"deep", 3);
  EXPECT_TRUE(observer.wait_for("value:B\\C"));
  // B\C was created together with B. Only the top of the new tree is announced, yet the write to
  // "deep" above was reported, so the node below it is watched too.
  EXPECT_EQ(observer.count("added:B\\C"), 0u);

  delete_key(at(L"B"), false);
  EXPECT_TRUE(observer.wait_for("deleted:B"));

  // A sub-key deleted and later created again is watched as a new key.
  delete_key(at(L"A"), false);
  // The deletion has to be reported before A is created again. If both fell into one cycle,
  // neither a deletion nor an addition would be reported, as the next test shows.
  ASSERT_TRUE(observer.wait_for("deleted:A"));
  create(L"A");
  ASSERT_TRUE(observer.wait_for("added:A"));
  // "value:A" is already recorded from the write near the start, so it must go before the wait
  // below can prove anything.
  observer.clear();
  write_dword(L"A", L"again", 4);
  EXPECT_TRUE(observer.wait_for("value:A"));

  watcher->stop();
  EXPECT_EQ(count_messages(*logger, L"requesting watch thread " + watched_sub_key + L" termination"), 1u);
  EXPECT_EQ(count_messages(*logger, L"watch thread ended gracefully " + watched_sub_key), 1u);
}

TEST_F(RegistryChangeWatcher, SubKeyDeletedAndCreatedAgainWithinOneCycleIsRestored) {
  auto watcher = make_watcher(100, 5000);
  watcher->start();
  ASSERT_NO_FATAL_FAILURE(wait_until_watching(100ms));
  // While the watch thread is held in a cycle, the key is deleted, created again
  // and written: the next cycle finds the node's handles naming a deleted key
  // while a key of the same name exists.
  observer.close_gate();
  // A write to the watched key itself leads to a call with an empty path, which stops at the
  // closed gate.
  write_dword({}, L"hold", 1);
  ASSERT_TRUE(observer.wait_in_callback());
  delete_key(at(L"A"), false);
  create(L"A");
  write_dword(L"A", L"after", 1);
  observer.open_gate();
  ASSERT_TRUE(observer.wait_for("value:A"));
  observer.clear();
  // The first "value:A" could come from restoring the node alone. This second write shows that the
  // restored node is armed on the new key.
  write_dword(L"A", L"later", 2);
  EXPECT_TRUE(observer.wait_for("value:A"));
  EXPECT_EQ(observer.count("deleted:A"), 0u);
  EXPECT_EQ(observer.count("added:A"), 0u);
}

TEST_F(RegistryChangeWatcher, WatchedKeyDeletedIsWatchedAgainOnceCreated) {
  auto watcher = make_watcher(50, 200);
  watcher->start();
  ASSERT_NO_FATAL_FAILURE(wait_until_watching(50ms));
  delete_key(at(), false);
  // An empty path after "deleted:" is the watched key itself.
  ASSERT_TRUE(observer.wait_for("deleted:"));
  ASSERT_TRUE(wait_for_message(*logger, missing_key_warning));
  std::this_thread::sleep_for(700ms);  // several more retry cycles while the key is missing

  // Writing the value also brings the missing key back. The watcher then has to report a start
  // with reload set, since changes may have been missed in between.
  write_dword({}, L"back", 1);
  ASSERT_NO_FATAL_FAILURE(wait_until_watching(50ms, "started:1"));
  // One warning for the whole absence, however many retries were made.
  EXPECT_EQ(count_messages(*logger, missing_key_warning), 1u);
}

TEST_F(RegistryChangeWatcher, MissingWatchedKeyIsRetriedAndLoggedOnceUntilCreated) {
  delete_key(at(), false);
  auto watcher = make_watcher(50, 100);
  watcher->start();
  ASSERT_TRUE(wait_for_message(*logger, missing_key_warning));
  std::this_thread::sleep_for(700ms);  // several more retry cycles
  // A watcher that finds no key calls nothing, not even on_watch_started, until the key exists.
  EXPECT_EQ(observer.events(), std::vector<std::string>{});
  EXPECT_EQ(count_messages(*logger, missing_key_warning), 1u);

  create({});
  // This is the first start that the observer hears of, yet it is a reload, as the watcher already
  // failed to register before it.
  ASSERT_NO_FATAL_FAILURE(wait_until_watching(50ms, "started:1"));
  EXPECT_EQ(count_messages(*logger, missing_key_warning), 1u);
}

TEST_F(RegistryChangeWatcher, BurstOfWritesWithinTheSettleDelayGivesOneCall) {
  // The delay is far longer than ten writes should take, so that all of them fall into one settle
  // period.
  auto watcher = make_watcher(3000, 60000);
  watcher->start();
  ASSERT_NO_FATAL_FAILURE(wait_until_watching(3000ms));
  const auto begin = std::chrono::steady_clock::now();
  for (DWORD i = 0; i < 10; ++i) write_dword(L"A", L"burst", i);
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(observer.wait_for("value:A"));
  // Leaves time for a second report, which a wait for the first one alone would not notice.
  std::this_thread::sleep_for(1000ms);
  // Slow writes could be spread over more than one settle period and rightly give several calls.
  // The limit stays 500 ms below the delay of 3000 ms, and above it the test is skipped instead of
  // failed.
  if (took > 2500ms) GTEST_SKIP() << "ten writes took longer than the settle delay on this machine";
  EXPECT_EQ(observer.count("value:A"), 1u);
}

TEST_F(RegistryChangeWatcher, AFailedSignalInACycleRebuildsTheTreeAndRequestsADump) {
  // Collects the dump requests made from here on, so that the test can inspect them.
  kvn::testing::dump_recorder dumps;
  auto watcher = make_watcher(100, 5000);
  watcher->start();
  ASSERT_NO_FATAL_FAILURE(wait_until_watching(100ms));
  // Two signals in one cycle, in either order: the failure of one still rebuilds.
  observer.fail_value_of_a = true;
  observer.close_gate();
  write_dword({}, L"hold", 1);
  ASSERT_TRUE(observer.wait_in_callback());
  // The watch thread stands at the gate, so this signal and the next one pile up and are handled
  // in the cycle that follows.
  write_dword(L"A", L"v", 7);
  write_dword({}, L"top", 7);
  // Time for both signals to reach the queue; one that comes later is dropped
  // with the old tree, so the root's second call is not asserted.
  std::this_thread::sleep_for(300ms);
  observer.open_gate();
  ASSERT_TRUE(observer.wait_for("started:1"));
  // Exactly the call that threw. After the rebuild the observer gets a reload and not a repeated
  // value call.
  EXPECT_EQ(observer.count("value:A"), 1u);
  // The failure is logged twice with different texts: here with the node that failed, below by the
  // step that processes the whole cycle.
  EXPECT_EQ(count_messages(*logger, L"Exception during on_value_changed(), for node A"), 1u);
  const std::string unexpected = "Unexpected exception during registry_change_watcher::processChangeEvent";
  EXPECT_EQ(count_messages(*logger, to_wide(unexpected)), 1u);
  const auto requests = dumps.dumps();
  ASSERT_EQ(requests.size(), 1u);
  // The mask picks the dump reason out of the code, so other bits in it don't matter.
  EXPECT_EQ(requests[0].code & kvn::exceptions::dump_reason_mask, kvn::exceptions::dump_reason_standard);
  EXPECT_EQ(requests[0].message, unexpected);
}

TEST_F(RegistryChangeWatcher, StopWaitsForARunningCallbackAndEndsTheCalls) {
  auto watcher = make_watcher(20, 200);
  watcher->start();
  ASSERT_NO_FATAL_FAILURE(wait_until_watching(20ms));
  observer.hold_value_calls = true;
  write_dword(L"A", L"v", 5);
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!observer.in_callback && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(observer.in_callback);

  // This signal is pending when stop is called. Whether it is still delivered is left open; only
  // calls after stop has returned are ruled out.
  write_dword({}, L"during", 1);  // signalled while the callback runs
  watcher->stop();
  // True only if stop waited out the 500 ms that the observer sleeps in its callback.
  EXPECT_TRUE(observer.callback_finished);
  // Taken after stop returned. The write below would add to it if the watch thread were still
  // alive.
  const std::size_t calls = observer.events().size();
  write_dword(L"A", L"v", 6);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(observer.events().size(), calls);
  watcher.reset();  // destruction after stop does nothing more
}

TEST_F(RegistryChangeWatcher, StopOfAWatcherNeverStartedLogsNothing) {
  auto watcher = make_watcher();
  // Neither stop nor the destructor may announce the end of a thread that was never started.
  watcher->stop();
  watcher.reset();
  EXPECT_EQ(count_messages(*logger, L"requesting watch thread"), 0u);
}

// Value change detection, driven directly with keys of the test tree.

struct change {
  change_type type;
  std::string path;
  std::string name;
  // Zero for a removed value, as is the size: only its path and name are still known.
  DWORD data_type;
  std::uint64_t size;
  // Compares all five fields, so comparing two vectors checks the order of the changes as well as
  // their content.
  bool operator==(const change&) const = default;
};

std::ostream& operator<<(std::ostream& out, const change& c) {
  return out << "{" << static_cast<int>(c.type) << ", '" << c.path << "', '" << c.name << "', " << c.data_type << ", "
             << c.size << "}";
}

// SetUp creates the values in the order d, s, b. Tests below rely on this, since values are walked
// in creation order and b is therefore the last one, at index 2.
class RegistryValueChangeDetection : public ::testing::Test {
 protected:
  void SetUp() override {
    delete_key(at(), true);
    create({});
    write_dword({}, L"d", 1);
    write_string({}, L"s", L"text");
    write_bytes({}, L"b", std::string("\x01\x02\x03\x04", 4), REG_BINARY);
  }

  watch_key open(const std::wstring& below = {}) { return watch_key(key_path(*at(below).path())); }

  // Hands over the changes and leaves the list empty, so each check sees only what came since the
  // one before.
  std::vector<change> take() { return std::exchange(changes, {}); }

  std::vector<change> changes;
  std::shared_ptr<recording_logger_type> logger = recording_logger();
  // Declared after `changes` and `logger`, as the callback fills the first and the constructor
  // takes the second.
  registry_value_change_detection detection{
      [this](change_type type, std::wstring_view path, std::wstring_view name, raw_value_view view) {
        changes.push_back({type, narrow(path), narrow(name), view.type, view.size});
        if (type == change_type::removed) {
          EXPECT_EQ(view.data, nullptr);
        }
      },
      logger};
};

TEST_F(RegistryValueChangeDetection, ReportsExactlyTheAddedModifiedAndRemovedValues) {
  // A first start without reload only takes the snapshot and reports nothing. The cases below are
  // compared with it.
  detection.on_watch_started(open(), false);
  EXPECT_EQ(take(), std::vector<change>{});

  struct Case {
    const char* what;
    // A plain function pointer is enough, as the lambdas capture nothing and reach the key through
    // the helpers.
    void (*apply)();
    std::vector<change> expected;
  };
  // The cases build on one another and must keep their order. Types are not compared: the same
  // bytes stored as REG_DWORD give no change. In "text changed" the character outside the basic
  // plane is one wchar_t, so t, e, it, t and the terminator make 5.
  const Case cases[] = {
      {"same data again", [] { write_dword({}, L"d", 1); }, {}},
      {"same bytes, other type",
       [] { write_bytes({}, L"b", std::string("\x01\x02\x03\x04", 4), REG_DWORD); },
       {}},
      {"dword changed", [] { write_dword({}, L"d", 2); }, {{change_type::modified, "", "d", REG_DWORD, 4}}},
      {"text changed",
       [] { write_string({}, L"s", L"te\U0001F600t"); },
       {{change_type::modified, "", "s", REG_SZ, 5 * sizeof(WCHAR)}}},
      {"value added", [] { write_dword({}, L"new", 7); }, {{change_type::added, "", "new", REG_DWORD, 4}}},
      {"value deleted", [] { delete_value(at(), L"b"); }, {{change_type::removed, "", "b", 0, 0}}},
      {"added, modified and removed at once",
       [] {
         // Before this case the key holds d, s and new. Values still present are reported first,
         // in the order of the walk (new modified, zz added), then the missing ones in name order
         // (d, s).
         delete_value(at(), L"d");
         write_dword({}, L"new", 8);
         write_dword({}, L"zz", 9);
         delete_value(at(), L"s");
       },
       {{change_type::modified, "", "new", REG_DWORD, 4},
        {change_type::added, "", "zz", REG_DWORD, 4},
        {change_type::removed, "", "d", 0, 0},
        {change_type::removed, "", "s", 0, 0}}},
      {"nothing left", [] { delete_tree(at()); },
       {{change_type::removed, "", "new", 0, 0}, {change_type::removed, "", "zz", 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.apply();
    detection.on_value_changed(L"", open());
    EXPECT_EQ(take(), c.expected);
  }
}

TEST_F(RegistryValueChangeDetection, AKeyAlreadyInTheSnapshotIsComparedNotEnteredTwice) {
  detection.on_watch_started(open(), false);
  create(L"S\\T");
  write_dword(L"S\\T", L"t", 1);
  // The deeper key is in the snapshot before its parent is loaded (as a
  // subclass entering values of its own puts it there).
  detection.on_key_added(L"S\\T", open(L"S\\T"));
  EXPECT_EQ(take(), (std::vector<change>{{change_type::added, "S\\T", "t", REG_DWORD, 4}}));
  write_dword(L"S", L"s", 1);
  write_dword(L"S\\T", L"u", 2);
  // Loading S walks down into S\T, which is cached with t already. That key is compared, so only u
  // is new; entering it again would report t a second time.
  detection.on_key_added(L"S", open(L"S"));
  EXPECT_EQ(take(), (std::vector<change>{{change_type::added, "S", "s", REG_DWORD, 4},
                                         {change_type::added, "S\\T", "u", REG_DWORD, 4}}));
  EXPECT_EQ(std::count_if(detection.cache().begin(), detection.cache().end(),
                          [](const key_data& k) { return k.path == L"S\\T"; }),
            1);
  // Deleting S takes everything below it along: its own value first, then those of S\T in name
  // order.
  detection.on_key_deleted(L"S");
  EXPECT_EQ(take(), (std::vector<change>{{change_type::removed, "S", "s", 0, 0},
                                         {change_type::removed, "S\\T", "t", 0, 0},
                                         {change_type::removed, "S\\T", "u", 0, 0}}));
}

TEST_F(RegistryValueChangeDetection, SubKeysAddedAndDeletedReportTheirWholeTreeInPathOrder) {
  detection.on_watch_started(open(), false);
  create(L"S\\T");
  write_dword(L"S\\T", L"t", 1);
  // s2 is written before s1 on purpose, so that the order of creation and the order of names give
  // different results below.
  write_dword(L"S", L"s2", 2);
  write_dword(L"S", L"s1", 1);
  detection.on_key_added(L"S", open(L"S"));
  // Values in enumeration (creation) order, the key's own before those below it.
  EXPECT_EQ(take(), (std::vector<change>{{change_type::added, "S", "s2", REG_DWORD, 4},
                                         {change_type::added, "S", "s1", REG_DWORD, 4},
                                         {change_type::added, "S\\T", "t", REG_DWORD, 4}}));
  ASSERT_NE(detection.find_cached_key(L"S\\T"), nullptr);

  detection.on_key_deleted(L"S");
  // Cached values in name order.
  EXPECT_EQ(take(), (std::vector<change>{{change_type::removed, "S", "s1", 0, 0},
                                         {change_type::removed, "S", "s2", 0, 0},
                                         {change_type::removed, "S\\T", "t", 0, 0}}));
  EXPECT_EQ(detection.find_cached_key(L"S"), nullptr);
  EXPECT_EQ(detection.find_cached_key(L"S\\T"), nullptr);
  // Only S and the keys below it leave the snapshot; the watched key, with its empty path, stays.
  EXPECT_NE(detection.find_cached_key(L""), nullptr);

  // A second deletion finds nothing cached. It reports no change and leaves one log record.
  detection.on_key_deleted(L"S");
  EXPECT_EQ(take(), std::vector<change>{});
  EXPECT_EQ(count_messages(*logger, L"none of the cached keys matched for deletion of S"), 1u);
}

TEST_F(RegistryValueChangeDetection, ReloadReportsEveryValueAddedAndTheGoneOnesRemoved) {
  create(L"S");
  write_dword(L"S", L"gone_with_key", 1);
  detection.on_watch_started(open(), false);
  EXPECT_EQ(take(), std::vector<change>{});

  // Changes while the watcher was failing: none of them was signalled.
  delete_value(at(), L"s");
  write_dword({}, L"d", 5);
  delete_key(at(L"S"), false);
  // With reload set every present value is reported as added, even b, which didn't change. What
  // only the old snapshot knew then follows as removed: s, and the value of the deleted key S.
  detection.on_watch_started(open(), true);
  EXPECT_EQ(take(), (std::vector<change>{{change_type::added, "", "d", REG_DWORD, 4},
                                         {change_type::added, "", "b", REG_BINARY, 4},
                                         {change_type::removed, "", "s", 0, 0},
                                         {change_type::removed, "S", "gone_with_key", 0, 0}}));
  // Only the watched key is left; S went with the old snapshot.
  EXPECT_EQ(detection.cache().size(), 1u);

  // The new snapshot alone is compared from now on.
  write_dword({}, L"d", 6);
  detection.on_value_changed(L"", open());
  EXPECT_EQ(take(), (std::vector<change>{{change_type::modified, "", "d", REG_DWORD, 4}}));
}

TEST_F(RegistryValueChangeDetection, CallbackFailuresAreLoggedAndTheWalkGoesOn) {
  int calls = 0;
  registry_value_change_detection throwing(
      [&](change_type, std::wstring_view, std::wstring_view, raw_value_view) {
        ++calls;
        throw std::runtime_error("observer failed");
      },
      logger);
  throwing.on_watch_started(open(), true);
  // Each of d, s and b reaches the callback, although every call throws.
  EXPECT_EQ(calls, 3);

  registry_value_change_detection empty(change_callback{}, logger);
  empty.on_watch_started(open(), true);
  // Calling an empty callback fails like a throwing one, once for each value: 3 from `throwing`
  // and 3 from `empty` make 6.
  EXPECT_EQ(count_messages(*logger, L"Exception caught while distributing registry change notification"), 6u);
}

// Between the listing of a walk (the last value listed) and its fetch, the
// first listed value is deleted and a new one added, `deletions_left` times.
int deletions_left = 0;
// Numbers the added values n0, n1 and so on. No name repeats, so each deletion is matched by one
// new value and the key keeps three.
int new_values = 0;

LONG enum_value_then_delete_first(HKEY key, DWORD index, LPWSTR name, LPDWORD length, LPDWORD reserved, LPDWORD type,
                                  LPBYTE data, LPDWORD data_length) {
  // The real call comes first, so the walk still gets the last value, and the deletion happens
  // only after the listing has named all three.
  const LONG status = RegEnumValueW(key, index, name, length, reserved, type, data, data_length);
  if (status == 0 && index == 2 && deletions_left > 0) {
    // Lowered once for each disturbed walk, so the test can read from it how many walks were made.
    --deletions_left;
    wchar_t first[64];
    DWORD first_length = 64;
    EXPECT_EQ(RegEnumValueW(key, 0, first, &first_length, nullptr, nullptr, nullptr, nullptr), 0);
    delete_value(at(), std::wstring_view(first, first_length));
    write_dword({}, (L"n" + std::to_wstring(new_values++)).c_str(), 1);
  }
  return status;
}

TEST_F(RegistryValueChangeDetection, AValueDeletedBeforeTheFetchRestartsTheWalkAtMostFiveTimes) {
  const detail::registry_calls saved = detail::calls();
  // The table of registry calls is shared by the whole process, so the saved one has to be put
  // back at the end of the test.
  detail::calls().enum_value = &enum_value_then_delete_first;
  new_values = 0;

  // The first walk lists d, s, b; then d is deleted and n0 added. Fetching d fails, and the second
  // walk finds s, b, n0. The first walk must not leave any reported change behind.
  deletions_left = 1;
  detection.on_watch_started(open(), true);
  EXPECT_EQ(take(), (std::vector<change>{{change_type::added, "", "s", REG_SZ, 5 * sizeof(WCHAR)},
                                         {change_type::added, "", "b", REG_BINARY, 4},
                                         {change_type::added, "", "n0", REG_DWORD, 4}}));

  deletions_left = 5;
  EXPECT_THROW(detection.on_value_changed(L"", open()), exceptions::key_not_exists);
  // Five walks were disturbed and the fifth failure was thrown. A sixth walk would have found all
  // its values and succeeded.
  EXPECT_EQ(deletions_left, 0);
  detail::calls() = saved;
}

TEST(RegistryValueHash, IsXxh64OfTheStoredBytes) {
  const std::wstring text = L"a\U0001F600";
  const raw_value_view string_view{REG_SZ, reinterpret_cast<const std::uint8_t*>(text.c_str()),
                                   (text.size() + 1) * sizeof(WCHAR)};
  // UTF-16LE: 'a', the surrogate pair, the terminator.
  const char stored[] = {'a', 0, '\x3D', '\xD8', '\x00', '\xDE', 0, 0};
  // The hash is taken over the stored UTF-16LE form with seed 0, whatever the width of wchar_t in
  // memory.
  EXPECT_EQ(hash_value_data(string_view), XXH64(stored, sizeof stored, 0));
  const std::uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(hash_value_data({REG_BINARY, bytes, 3}), XXH64(bytes, 3, 0));
  // An empty value may come with a null pointer; its hash is that of zero bytes.
  EXPECT_EQ(hash_value_data({REG_BINARY, nullptr, 0}), XXH64(nullptr, 0, 0));
}

TEST(RegistryOrdinalOrder, ComparesUtf16UnitsThenLength) {
  // The order respects case: 'A' (0x41) comes before 'a' (0x61).
  EXPECT_TRUE(ordinal_less(L"A", L"a"));
  EXPECT_TRUE(ordinal_less(L"ab", L"abc"));
  EXPECT_FALSE(ordinal_less(L"abc", L"abc"));
  // U+1F600 is D83D DE00 in UTF-16, which orders before U+FFFD.
  EXPECT_TRUE(ordinal_less(L"x\U0001F600", L"x\uFFFD"));
  EXPECT_FALSE(ordinal_less(L"x\uFFFD", L"x\U0001F600"));
}

// The watcher and the detection together, with changes made by another process.

KVN_TEST_CHILD(registry_watch_writer) {
  // Blocks until the parent sends a line, so nothing is written before the parent knows that the
  // tree is being watched.
  kvn::testing::child_hear();
  write_dword({}, L"from_child", 42);
  create(L"child_key");
  write_string(L"child_key", L"name", L"value");
  kvn::testing::child_say("written");
  return 0;
}

TEST(RegistryWatchAcrossProcesses, ChangesOfAnotherProcessAreReportedAsValues) {
  delete_key(at(), true);
  create({});
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<change> changes;
  auto logger = recording_logger();
  registry_value_change_detection detection(
      [&](change_type type, std::wstring_view path, std::wstring_view name, raw_value_view view) {
        // The callback runs on the watch thread, while the test thread reads `changes` under the
        // same mutex.
        const std::lock_guard lock(mutex);
        changes.push_back({type, narrow(path), narrow(name), view.type, view.size});
        changed.notify_all();
      },
      logger);
  registry_change_watcher watcher(key_path(HKEY_CURRENT_USER, watched_sub_key), &detection, logger, 50, 500);
  watcher.start();

  // The child writes once the first snapshot was taken and the tree is armed: a
  // value written here is then reported.
  bool watching = false;
  // Writes the probe until one is reported. A probe that was already in the first snapshot gives
  // no change, so a later one with another number is needed.
  for (DWORD probe = 0; probe < 50 && !watching; ++probe) {
    write_dword({}, L"probe", probe);
    std::unique_lock lock(mutex);
    watching = changed.wait_for(lock, 1s, [&] { return !changes.empty(); });
  }
  ASSERT_TRUE(watching);
  auto child = kvn::testing::child_process::start("registry_watch_writer");
  child.write_line("go");
  ASSERT_EQ(child.read_line(), "written");
  ASSERT_EQ(child.wait_for(30s), 0);

  const change from_child{change_type::added, "", "from_child", REG_DWORD, 4};
  // Five letters and the terminator. The value may be found while the new key is loaded or through
  // a later signal; both give the same record.
  const change child_value{change_type::added, "child_key", "name", REG_SZ, 6 * sizeof(WCHAR)};
  std::unique_lock lock(mutex);
  const bool both = changed.wait_for(lock, 30s, [&] {
    // Exactly one each, so a value reported twice fails the test as well.
    return std::count(changes.begin(), changes.end(), from_child) == 1 &&
           std::count(changes.begin(), changes.end(), child_value) == 1;
  });
  EXPECT_TRUE(both) << ::testing::PrintToString(changes);
  // stop waits for a running callback, and the callback needs this mutex. Holding it here could
  // block both threads for good.
  lock.unlock();
  watcher.stop();
}

}  // namespace
}  // namespace kvn::registry
