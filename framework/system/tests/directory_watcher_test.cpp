/*
 * Makes real file changes and checks which notifications reach a callback, first through the
 * dispatcher alone, then through folder watchers and the orchestrator that shares them. Callbacks
 * run on another thread, so a recorder collects them under a lock and the test waits for a count.
 * Many tests then sleep a little longer, so that a surplus call would be seen too. Cookies keep
 * registrations alive and are held in local variables for as long as calls are expected. Recorders
 * are declared before whatever calls them, so they are destroyed later.
 */
#include "framework/system/directory_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/system/files.h"
#include "platform/base/errors.h"
#include "platform/files/directory_changes.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/files/io_object.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"

namespace kvn::files {
namespace {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The calls a callback received, with their times.
class recorder {
 public:
  // The time is taken under the lock, so the order of calls_ is also the order of the times.
  void operator()(WatcherChangeType type) {
    std::lock_guard guard(mutex_);
    calls_.push_back({type, clock::now()});
    changed_.notify_all();
  }
  // Waits up to 10 s until at least `count` calls came.
  bool wait_for(std::size_t count) {
    // The condition is checked before the first wait, so calls that came earlier count as well.
    // The limit is 60 s, after which the result is false.
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, 60s, [&] { return calls_.size() >= count; });
  }
  // Returns a copy, which the test can examine while further calls arrive.
  std::vector<WatcherChangeType> types() {
    std::lock_guard guard(mutex_);
    std::vector<WatcherChangeType> out;
    for (const auto& c : calls_) out.push_back(c.type);
    return out;
  }
  // Needs at least one recorded call, as front() of an empty vector is undefined; call wait_for(1)
  // first.
  clock::time_point first_time() {
    std::lock_guard guard(mutex_);
    return calls_.front().at;
  }
  // The mutex makes a recorder impossible to copy into a std::function, so the lambda holds a
  // pointer to it. The recorder must therefore outlive the dispatcher or registration that was
  // given the callback.
  std::function<void(WatcherChangeType)> callback() {
    return [this](WatcherChangeType type) { (*this)(type); };
  }

 private:
  struct call {
    WatcherChangeType type;
    clock::time_point at;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<call> calls_;
};

std::string names(const std::vector<WatcherChangeType>& types) {
  std::string out;
  for (WatcherChangeType t : types) out += std::string(to_display_name(t)) + " ";
  return out;
}

void write_file(const std::wstring& path, const std::string& text) { set_file_content(path, text.data(), text.size()); }

void append(const std::wstring& path, const std::string& text) {
  const HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  // A fatal assertion leaves only this function, not the calling test. The file must already
  // exist, because OPEN_EXISTING does not create it.
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

TEST(CallbackDispatcher, ABurstOfModifiedGivesOneDelayedCall) {
  recorder calls;
  {
    callback_dispatcher dispatcher(calls.callback());
    const auto start = clock::now();
    for (int i = 0; i < 20; ++i) dispatcher.submit(WatcherChangeType::modified);
    // The length of the burst decides which check is fair: if a slow machine needs 3 ms for the 20
    // submits, a delivery may fall in the middle and a second call is legitimate.
    const auto burst = clock::now() - start;
    ASSERT_TRUE(calls.wait_for(1));
    std::this_thread::sleep_for(200ms);
    EXPECT_GE(calls.first_time() - start, 2ms);
    // Every submit before the first delivery was due joins it.
    if (burst < 2ms) { EXPECT_EQ(calls.types(), std::vector<WatcherChangeType>{WatcherChangeType::modified}); }
    else EXPECT_LE(calls.types().size(), 20u);
  }
  // The value 4 is outside the four named changes and must still give a printable text.
  for (auto [type, name] : {std::pair{0u, "added"}, {1u, "modified"}, {2u, "removed"}, {3u, "renamed"}, {4u, "<Unknown>"}})
    EXPECT_STREQ(to_display_name(static_cast<WatcherChangeType>(type)), name);
}

TEST(CallbackDispatcher, OtherChangesComeAtOnceAndDropAWaitingModified) {
  recorder calls;
  callback_dispatcher dispatcher(calls.callback());
  const auto start = clock::now();
  dispatcher.submit(WatcherChangeType::modified);
  dispatcher.submit(WatcherChangeType::removed);
  // If 2 ms or more pass between the two submits, "modified" may already have been delivered. Then
  // only the last call is certain to be "removed".
  const auto between = clock::now() - start;
  ASSERT_TRUE(calls.wait_for(1));
  std::this_thread::sleep_for(200ms);
  const auto types = calls.types();
  if (between < 2ms) { EXPECT_EQ(types, std::vector<WatcherChangeType>{WatcherChangeType::removed}) << names(types); }
  EXPECT_EQ(types.back(), WatcherChangeType::removed) << names(types);
}

TEST(CallbackDispatcher, CallbackErrorsAreLoggedAndDropped) {
  recorder calls;
  int thrown = 0;
  std::promise<void> first_call;
  std::future<void> first_called = first_call.get_future();
  // Only the callback touches the counter. The promise is fulfilled before the throw, and on the
  // first call only, since a second set_value would itself throw.
  callback_dispatcher dispatcher([&](WatcherChangeType type) {
    if (thrown++ == 0) {
      first_call.set_value();
      throw exceptions::error(5, "refused");
    }
    calls(type);
  });
  dispatcher.submit(WatcherChangeType::added);
  // The second change is submitted once the first one was handled (and threw).
  ASSERT_EQ(first_called.wait_for(60s), std::future_status::ready);
  dispatcher.submit(WatcherChangeType::renamed);
  ASSERT_TRUE(calls.wait_for(1));
  // The first change threw before it was recorded, so "renamed" alone shows that the dispatcher
  // survived the exception.
  EXPECT_EQ(calls.types(), std::vector<WatcherChangeType>{WatcherChangeType::renamed});
}

TEST(DirectoryWatcher, AWriteGivesOneModifiedAndADeleteGivesRemoved) {
  write_file(L"C:\\w\\a.ini", "[s]\n");
  write_file(L"C:\\w\\b.ini", "[s]\n");
  recorder calls;
  // The name is given in other letter case than the file on disk; matching must ignore case.
  auto cookie = file_watching_orchestrator::instance().get_watcher_for_file(L"C:\\w\\A.INI", calls.callback());
  // A change to the neighbour goes first. If names were not filtered, this callback would hear of
  // it.
  append(L"C:\\w\\b.ini", "other=1\n");
  append(L"C:\\w\\a.ini", "k=1\n");
  ASSERT_TRUE(calls.wait_for(1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls.types(), std::vector<WatcherChangeType>{WatcherChangeType::modified}) << names(calls.types());

  // A write and a delete right after it: "removed" comes, and no "modified" after it.
  append(L"C:\\w\\a.ini", "k=2\n");
  ASSERT_TRUE(DeleteFileW(L"C:\\w\\a.ini"));
  // The count includes the call from the first write, so 2 means one new call.
  ASSERT_TRUE(calls.wait_for(2));
  std::this_thread::sleep_for(300ms);
  const auto types = calls.types();
  EXPECT_EQ(types.back(), WatcherChangeType::removed) << names(types);
  // At most the first "modified", a second one delivered before the delete was seen, and
  // "removed".
  EXPECT_LE(types.size(), 3u) << names(types);
}

TEST(DirectoryWatcher, AFolderThatAppearsLaterReportsItsFilesAsAdded) {
  recorder calls;
  recorder other;
  // Neither C:\later nor its subfolder exists yet, so the watcher has to follow the chain as it
  // appears.
  auto cookie = file_watching_orchestrator::instance().get_watcher_for_file(L"C:\\later\\deep\\a.ini", calls.callback());
  auto unrelated =
      file_watching_orchestrator::instance().get_watcher_for_file(L"C:\\later\\deep\\none.ini", other.callback());
  // The chain appears in two steps; the folder comes whole, with its files, by a rename.
  ASSERT_TRUE(CreateDirectoryW(L"C:\\later", nullptr));
  write_file(L"C:\\staging\\deep\\a.ini", "[s]\n");
  write_file(L"C:\\staging\\deep\\b.ini", "[s]\n");
  // Gives the watcher time to notice C:\later before the next level arrives.
  std::this_thread::sleep_for(200ms);
  // The rename moves the folder as one entry, with no separate event for the files inside.
  // Reporting a.ini as added requires looking into the new folder, and none.ini, which is not
  // there, must stay silent.
  ASSERT_TRUE(MoveFileExW(L"C:\\staging\\deep", L"C:\\later\\deep", 0));
  ASSERT_TRUE(calls.wait_for(1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls.types(), std::vector<WatcherChangeType>{WatcherChangeType::added}) << names(calls.types());
  EXPECT_TRUE(other.types().empty());

  // Changes inside are reported from now on.
  append(L"C:\\later\\deep\\a.ini", "k=1\n");
  ASSERT_TRUE(calls.wait_for(2));
  EXPECT_EQ(calls.types().back(), WatcherChangeType::modified);
}

TEST(DirectoryWatcher, ADeletedFolderIsWatchedAgainWhenItReturns) {
  write_file(L"C:\\gone\\a.ini", "[s]\n");
  recorder calls;
  auto cookie = file_watching_orchestrator::instance().get_watcher_for_file(L"C:\\gone\\a.ini", calls.callback());
  ASSERT_TRUE(DeleteFileW(L"C:\\gone\\a.ini"));
  ASSERT_TRUE(RemoveDirectoryW(L"C:\\gone"));
  // Waiting for the removal first keeps the two phases apart: the folder returns only after its
  // loss was reported.
  ASSERT_TRUE(calls.wait_for(1));
  write_file(L"C:\\staging\\gone\\a.ini", "[s]\n");
  ASSERT_TRUE(MoveFileExW(L"C:\\staging\\gone", L"C:\\gone", 0));
  ASSERT_TRUE(calls.wait_for(2));
  const auto types = calls.types();
  EXPECT_EQ(types.front(), WatcherChangeType::removed) << names(types);
  EXPECT_EQ(types.back(), WatcherChangeType::added) << names(types);
}

TEST(DirectoryWatcher, AnOverflowReportsModifiedToEveryWatchedFile) {
  write_file(L"C:\\many\\a.ini", "[s]\n");
  write_file(L"C:\\many\\b.ini", "[s]\n");
  recorder a, b;
  auto& orchestrator = file_watching_orchestrator::instance();
  auto cookie_a = orchestrator.get_watcher_for_file(L"C:\\many\\a.ini", a.callback());
  auto cookie_b = orchestrator.get_watcher_for_file(L"C:\\many\\b.ini", b.callback());
  // A folder callback that holds the watcher's completion until the test lets
  // it go, so that the changes made meanwhile pile up beyond the buffer.
  const HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The callback refers to both events, so the registration is dropped below before they are
  // closed. Its wait ends after 10 s even if the test fails before setting the event.
  auto hold = orchestrator.find_watcher(L"C:\\many")->watch_directory([&](std::wstring_view name, WatcherChangeType) {
    if (name == L"trigger") {
      SetEvent(held);
      WaitForSingleObject(release, 10000);
    }
  });
  write_file(L"C:\\many\\trigger", "");
  // The files must not be written before the callback is blocked, or their changes would be
  // fetched one after another and nothing would pile up.
  ASSERT_EQ(WaitForSingleObject(held, 10000), WAIT_OBJECT_0);
  // Each name takes 122 or 124 bytes in UTF-16, so the 100 names alone need 12380 bytes.
  for (int i = 0; i < 100; ++i) write_file(L"C:\\many\\" + std::wstring(60, L'x') + std::to_wstring(i), "");
  SetEvent(release);
  ASSERT_TRUE(a.wait_for(1));
  ASSERT_TRUE(b.wait_for(1));
  // Neither file was touched; since the lost changes could have concerned them, each gets exactly
  // one "modified".
  EXPECT_EQ(a.types(), std::vector<WatcherChangeType>{WatcherChangeType::modified});
  EXPECT_EQ(b.types(), std::vector<WatcherChangeType>{WatcherChangeType::modified});
  hold.reset();
  CloseHandle(release);
  CloseHandle(held);
}

TEST(FileWatchingOrchestrator, PathsOfOneFolderShareOneWatcherWhileCookiesLive) {
  auto& orchestrator = file_watching_orchestrator::instance();
  recorder calls;
  // The slashes and the letter case differ between the two paths, yet both must lead to the same
  // watcher. Its path keeps the spelling of the first request, with backslashes.
  auto first = orchestrator.get_watcher_for_file(L"C:/x/a.ini", calls.callback());
  auto second = orchestrator.get_watcher_for_file(L"C:\\X\\b.ini", calls.callback());
  auto watcher = orchestrator.find_watcher(L"c:\\x");
  ASSERT_NE(watcher, nullptr);
  EXPECT_EQ(watcher->registration_count(), 2u);
  EXPECT_EQ(watcher->path(), L"C:\\x");
  // This local pointer would keep the watcher alive by itself. Without it, the null result further
  // down shows that the cookies were its last owners.
  watcher.reset();
  first.reset();
  EXPECT_EQ(orchestrator.find_watcher(L"C:\\x")->registration_count(), 1u);
  second.reset();
  EXPECT_EQ(orchestrator.find_watcher(L"C:\\x"), nullptr);
  auto again = orchestrator.get_watcher_for_file(L"C:\\x\\a.ini", calls.callback());
  EXPECT_NE(orchestrator.find_watcher(L"C:\\x"), nullptr);
}

TEST(DirectoryWatcher, ARelativePathIsMadeAbsolute) {
  // The current directory belongs to the whole process, so the change outlasts this test. The
  // constructor resolves the relative path against it: rel\dir becomes C:\rel\dir.
  ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\"));
  auto watcher = std::make_shared<directory_watcher>(L"rel\\dir", FILE_NOTIFY_CHANGE_FILE_NAME);
  EXPECT_EQ(watcher->path(), L"C:\\rel\\dir");
}

}  // namespace
}  // namespace kvn::files
