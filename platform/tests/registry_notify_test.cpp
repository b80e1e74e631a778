/*
 * Checks which registry changes complete a watch armed through registry_watch_key, and which
 * arguments and handles it refuses. The probe turns the watch's callback into a future; the tests
 * create keys under SOFTWARE\Notify, arm it, make a change and then ask that future. A probe has
 * to be armed before it is queried, because its future has no state until then. Expected firings
 * get up to 20 seconds, while silence is judged straight after a forced comparison.
 */
#include "platform/registry/registry_notify.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "platform/registry/registry.h"
#include "platform/tests/registry_test_support.h"

namespace kvn::platform {
namespace {

using testing::create;
using testing::scoped_key;
using testing::set_dword;

// A watch armed through registry_watch_key, observed through a promise.
class watch_probe {
 public:
  LONG arm(HKEY key, bool subtree, DWORD filter) {
    // The callback shares ownership of the promise, so the promise outlives this call and even the
    // probe for as long as the callback is kept.
    auto promise = std::make_shared<std::promise<void>>();
    // Replaced before the registration is tried, so a refused arm also drops the earlier future;
    // ask about firing only after arm returned 0.
    fired_ = promise->get_future();
    return registry_watch_key(key, subtree, filter, [promise] { promise->set_value(); });
  }
  // Waiting does not consume the future, so a probe that has fired keeps answering true.
  bool fired_within(std::chrono::seconds limit) { return fired_.wait_for(limit) == std::future_status::ready; }
  // Compares with the store now; a watch that should fire has fired when this returns false.
  bool still_quiet() {
    registry_notifier::instance().check();
    return fired_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  }

 private:
  std::future<void> fired_;
};

TEST(RegistryNotify, FiltersAndSubtreeDecideWhatFires) {
  enum class action { set_value, set_child_value, add_sub_key, add_grandchild, delete_value };
  struct Case {
    const char* what;
    bool subtree;
    DWORD filter;
    action change;
    bool fires;
  };
  const Case cases[] = {
      {"value write, names only", false, REG_NOTIFY_CHANGE_NAME, action::set_value, false},
      {"value write, last set", false, REG_NOTIFY_CHANGE_LAST_SET, action::set_value, true},
      {"value deleted, last set", false, REG_NOTIFY_CHANGE_LAST_SET, action::delete_value, true},
      {"sub-key added, names", false, REG_NOTIFY_CHANGE_NAME, action::add_sub_key, true},
      {"sub-key added, last set only", false, REG_NOTIFY_CHANGE_LAST_SET, action::add_sub_key, false},
      {"child value, no subtree", false, REG_NOTIFY_CHANGE_LAST_SET, action::set_child_value, false},
      {"child value, subtree", true, REG_NOTIFY_CHANGE_LAST_SET, action::set_child_value, true},
      {"grandchild added, no subtree", false, REG_NOTIFY_CHANGE_NAME, action::add_grandchild, false},
      {"grandchild added, subtree", true, REG_NOTIFY_CHANGE_NAME, action::add_grandchild, true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A separate key per row, Filters0 to Filters8, keeps one row's changes away from another's
    // watch.
    std::wstring path = L"SOFTWARE\\Notify\\Filters" + std::to_wstring(round++);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());  // left by an earlier run in this machine
    scoped_key key, child, extra;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, path, key), 0);
    ASSERT_EQ(create(key.get(), L"child", child), 0);
    // Made before arming, like "child", so that the setup is not itself the change seen; the
    // delete_value row needs it to exist.
    ASSERT_EQ(set_dword(key.get(), L"old", 1), 0);
    watch_probe probe;
    ASSERT_EQ(probe.arm(key.get(), c.subtree, c.filter), 0);
    switch (c.change) {
      case action::set_value: ASSERT_EQ(set_dword(key.get(), L"v", 1), 0); break;
      case action::set_child_value: ASSERT_EQ(set_dword(child.get(), L"v", 1), 0); break;
      case action::add_sub_key: ASSERT_EQ(create(key.get(), L"second", extra), 0); break;
      case action::add_grandchild: ASSERT_EQ(create(child.get(), L"below", extra), 0); break;
      case action::delete_value: ASSERT_EQ(RegDeleteValueW(key.get(), L"old"), 0); break;
    }
    if (c.fires) {
      EXPECT_TRUE(probe.fired_within(std::chrono::seconds(20)));
    } else {
      EXPECT_TRUE(probe.still_quiet());
    }
    // For a row that stayed quiet, this shows that its watch was really armed; for one that fired,
    // the next check passes at once.
    key.reset();  // closing the handle ends an armed watch
    EXPECT_TRUE(probe.fired_within(std::chrono::seconds(20)));
  }
}

TEST(RegistryNotify, FiresOnceWhenTheKeyIsDeleted) {
  scoped_key key, other;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Notify\\Deleted", key), 0);
  watch_probe probe;
  ASSERT_EQ(probe.arm(key.get(), false, REG_NOTIFY_CHANGE_LAST_SET), 0);
  // The filter asks for value writes only, yet deleting the key must complete the watch, even with
  // its handle still open.
  ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Notify\\Deleted"), 0);
  EXPECT_TRUE(probe.fired_within(std::chrono::seconds(20)));
  // Arming on a deleted key is refused.
  EXPECT_EQ(probe.arm(key.get(), false, REG_NOTIFY_CHANGE_LAST_SET), static_cast<LONG>(ERROR_KEY_DELETED));
}

TEST(RegistryNotify, RefusesBadArguments) {
  scoped_key key;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Notify\\Args", key), 0);
  watch_probe probe;
  EXPECT_EQ(probe.arm(key.get(), false, 0), static_cast<LONG>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(probe.arm(key.get(), false, 0x100), static_cast<LONG>(ERROR_INVALID_PARAMETER));
  scoped_key no_notify;
  // Opened without KEY_NOTIFY, so arming fails on access although the filter is valid.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Notify\\Args", 0, KEY_QUERY_VALUE, no_notify.out()), 0);
  EXPECT_EQ(probe.arm(no_notify.get(), false, REG_NOTIFY_CHANGE_NAME), static_cast<LONG>(ERROR_ACCESS_DENIED));
}

}  // namespace
}  // namespace kvn::platform
