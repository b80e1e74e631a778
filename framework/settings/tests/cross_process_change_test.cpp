// A change made by one process reaches a listener in another process's settings
// module through the INI file's watch.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/core/text_conversion.h"
#include "framework/settings/tests/module_test_support.h"
#include "testing/child_process.h"

namespace kvn::settings {
namespace {

using namespace std::chrono_literals;

constexpr const wchar_t* kWatched = L"diziv://settings/Common/Watched";

// Child: a module over the parent's folders that watches one property and
// reports each change it is told of, until the parent closes its input.
KVN_TEST_CHILD(settings_change_listener) {
  if (argc < 2) return 2;
  const std::wstring root = kvn::to_wide(argv[1]);
  kvn::settings::testing::publish_store_folders(root + L"ini", root + L"def");
  auto module = std::make_shared<SettingsModule>();

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::wstring> seen;
  auto cookie = module->RegisterPropertyChanged2(
      PropertyPath(kWatched), [&](const PropertyPath& path, const kvn::settings_lite::Value& value) {
        std::lock_guard<std::mutex> hold(mutex);
        seen = path.Text() + L"=" + value.ToWString();
        changed.notify_all();
      });
  // The first read opens the store, and with it the watch of its file.
  std::wstring value;
  module->GetPropertyOrDefault(PropertyPath(kWatched), value);
  kvn::testing::child_say("ready");

  std::unique_lock<std::mutex> hold(mutex);
  if (!changed.wait_for(hold, 30s, [&] { return seen.has_value(); })) {
    kvn::testing::child_say("no change");
    return 1;
  }
  kvn::testing::child_say("changed " + kvn::to_narrow(*seen));
  return 0;
}

class CrossProcessChangeTest : public kvn::settings::testing::ModuleTest {};

TEST_F(CrossProcessChangeTest, WriteInOneProcessReachesListenerInAnother) {
  auto child = kvn::testing::child_process::start("settings_change_listener", {kvn::to_narrow(root)});
  ASSERT_EQ(child.read_line(30s), "ready");
  ASSERT_EQ(module->WriteProperty(kWatched, L"from the parent"), 0);
  EXPECT_EQ(child.read_line(40s), "changed diziv://settings/Common/Watched=from the parent");
  EXPECT_EQ(child.wait_for(10s), 0);
}

}  // namespace
}  // namespace kvn::settings
