// Registry behaviour across processes: real child processes of this binary share
// the test's machine and change the registry while the test watches.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>

#include "platform/sync/event.h"
#include "platform/base/handle_table.h"
#include "platform/registry/registry.h"
#include "platform/sync/wait.h"
#include "platform/registry/registry_bytes.h"
#include "platform/registry/registry_notify.h"
#include "platform/tests/registry_test_support.h"
#include "platform/base/utf16.h"
#include "testing/child_process.h"

namespace kvn::platform {
namespace {

using kvn::testing::child_hear;
using kvn::testing::child_process;
using kvn::testing::child_say;
using testing::create;
using testing::get_dword;
using testing::scoped_key;
using testing::set_dword;

// Runs registry commands from the parent, one per line, answering "ok <status>".
KVN_TEST_CHILD(registry_agent) {
  while (auto line = child_hear()) {
    std::istringstream in(*line);
    std::string command, path, name;
    in >> command >> path;
    std::wstring key_path = from_utf8(path);
    LONG status = 0;
    if (command == "set") {
      DWORD value = 0;
      in >> name >> value;
      scoped_key key;
      status = create(HKEY_LOCAL_MACHINE, key_path, key);
      if (status == 0) status = set_dword(key.get(), from_utf8(name), value);
    } else if (command == "multi") {
      scoped_key key;
      status = create(HKEY_LOCAL_MACHINE, key_path, key);
      const wchar_t data[] = L"a\0b\0";
      if (status == 0)
        status = RegSetValueExW(key.get(), L"list", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data), sizeof(data));
    } else if (command == "delete") {
      status = RegDeleteTreeW(HKEY_LOCAL_MACHINE, key_path.c_str());
    } else if (command == "bulk") {
      std::string prefix;
      int count = 0;
      in >> prefix >> count;
      scoped_key key;
      status = create(HKEY_LOCAL_MACHINE, key_path, key);
      for (int i = 0; i < count && status == 0; ++i)
        status = set_dword(key.get(), from_utf8(prefix + std::to_string(i)), static_cast<DWORD>(i));
    } else if (command == "quit") {
      return 0;
    }
    child_say("ok " + std::to_string(status));
  }
  return 0;
}

// Writes values to one key without end, reporting progress every 25 writes.
KVN_TEST_CHILD(registry_spinner) {
  scoped_key key;
  if (create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Spin", key) != 0) return 1;
  std::string filler(300, 'x');
  for (DWORD i = 0;; ++i) {
    std::wstring text = from_utf8(filler + std::to_string(i));
    if (testing::set_text(key.get(), L"value" + std::to_wstring(i % 50), text) != 0) return 2;
    if (i % 25 == 0) child_say("progress");
  }
}

class agent {
 public:
  agent() : child_(child_process::start("registry_agent")) {}
  ~agent() {
    child_.write_line("quit");
    child_.wait_for(std::chrono::seconds(10));
  }
  // `bound` only catches a hang: a command's time grows with the load of the machine.
  std::string run(const std::string& command, std::chrono::seconds bound = std::chrono::seconds(120)) {
    child_.write_line(command);
    return child_.read_line(bound).value_or("<no answer>");
  }

 private:
  child_process child_;
};

TEST(RegistryAcrossProcesses, ValuesWrittenByOneAreReadByAnother) {
  agent other;
  ASSERT_EQ(other.run("set SOFTWARE\\Shared\\Key Answer 42"), "ok 0");
  scoped_key key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Shared\\Key", 0, KEY_READ, key.out()), 0);
  EXPECT_EQ(get_dword(key.get(), L"answer"), 42u);
  ASSERT_EQ(other.run("set SOFTWARE\\Shared\\Key Answer 43"), "ok 0");
  EXPECT_EQ(get_dword(key.get(), L"Answer"), 43u);

  ASSERT_EQ(other.run("multi SOFTWARE\\Shared\\Key"), "ok 0");
  registry_stored_value stored;
  ASSERT_EQ(registry_query_stored_value(key.get(), L"list", stored), 0);
  EXPECT_EQ(stored.type, REG_MULTI_SZ);
  EXPECT_EQ(stored.bytes, std::string("a\0\0\0b\0\0\0\0\0", 10));
}

TEST(RegistryAcrossProcesses, SubtreeWatchSeesAnotherProcess) {
  agent other;
  ASSERT_EQ(other.run("set SOFTWARE\\Watched\\One\\Two seed 0"), "ok 0");
  scoped_key key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Watched", 0, KEY_READ, key.out()), 0);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);

  // The change comes after arming and before the wait begins.
  ASSERT_EQ(RegNotifyChangeKeyValue(key.get(), TRUE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), 0);
  ASSERT_EQ(other.run("set SOFTWARE\\Watched\\One\\Two v 1"), "ok 0");
  EXPECT_EQ(WaitForSingleObject(event, 20000), WAIT_OBJECT_0);

  // A names-only watch of the key itself ignores that, but not the key's deletion.
  ASSERT_EQ(RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_NAME, event, TRUE), 0);
  ASSERT_EQ(other.run("set SOFTWARE\\Watched v 2"), "ok 0");
  registry_notifier::instance().check();
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_EQ(other.run("delete SOFTWARE\\Watched"), "ok 0");
  EXPECT_EQ(WaitForSingleObject(event, 20000), WAIT_OBJECT_0);
  LONG status = 0;
  get_dword(key.get(), L"v", &status);
  EXPECT_EQ(status, static_cast<LONG>(ERROR_KEY_DELETED));
  EXPECT_EQ(RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_NAME, event, TRUE),
            static_cast<LONG>(ERROR_KEY_DELETED));
  CloseHandle(event);
}

TEST(RegistryAcrossProcesses, NotificationArgumentsAreChecked) {
  scoped_key key;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\NotifyArgs", key), 0);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_NAME, nullptr, TRUE),
            static_cast<LONG>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_NAME, event, FALSE),
            static_cast<LONG>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_NAME, reinterpret_cast<HANDLE>(key.get()), TRUE),
            static_cast<LONG>(ERROR_INVALID_HANDLE));
  // Closing the key's handle sets the event of its armed watch.
  ASSERT_EQ(RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_NAME, event, TRUE), 0);
  key.reset();
  EXPECT_EQ(WaitForSingleObject(event, 20000), WAIT_OBJECT_0);
  CloseHandle(event);
}

TEST(RegistryAcrossProcesses, HandleOfAKeyDeletedElsewhereFails) {
  agent other;
  ASSERT_EQ(other.run("set SOFTWARE\\Doomed v 1"), "ok 0");
  scoped_key key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Doomed", 0, KEY_READ, key.out()), 0);
  ASSERT_EQ(other.run("delete SOFTWARE\\Doomed"), "ok 0");
  LONG status = 0;
  get_dword(key.get(), L"v", &status);
  EXPECT_EQ(status, static_cast<LONG>(ERROR_KEY_DELETED));
  // The same name created again is another key; the old handle stays dead.
  ASSERT_EQ(other.run("set SOFTWARE\\Doomed v 2"), "ok 0");
  get_dword(key.get(), L"v", &status);
  EXPECT_EQ(status, static_cast<LONG>(ERROR_KEY_DELETED));
}

TEST(RegistryAcrossProcesses, ConcurrentWritersLoseNothing) {
  agent first, second;
  // Each write rewrites the key's row with all its values (up to 2000) and the other
  // writer reads it back: 40-90 s on two cores shared with two busy loops, longer at
  // a load of 60 on the whole machine. Bounded below ctest's 300 s per test case.
  constexpr auto kBound = std::chrono::seconds(280);
  auto start = std::chrono::steady_clock::now();
  auto a = std::async(std::launch::async, [&] { return first.run("bulk SOFTWARE\\Bulk first_ 1000", kBound); });
  auto b =
      std::async(std::launch::async, [&] { return second.run("bulk SOFTWARE\\Bulk second_ 1000", kBound); });
  EXPECT_EQ(a.get(), "ok 0");
  EXPECT_EQ(b.get(), "ok 0");
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("2 x 1000 writes from two processes: %lld ms\n", static_cast<long long>(elapsed.count()));
  scoped_key key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Bulk", 0, KEY_READ, key.out()), 0);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                             nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(values, 2000u);
  EXPECT_EQ(get_dword(key.get(), L"first_999"), 999u);
  EXPECT_EQ(get_dword(key.get(), L"second_500"), 500u);
}

TEST(RegistryAcrossProcesses, WriterKilledMidWayLeavesAReadableKey) {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Spin");  // left by an earlier run in this machine
  auto spinner = child_process::start("registry_spinner");
  for (int i = 0; i < 8; ++i) ASSERT_EQ(spinner.read_line(std::chrono::seconds(60)), "progress");
  spinner.kill(SIGKILL);
  EXPECT_EQ(spinner.wait(), 128 + SIGKILL);

  scoped_key key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Spin", 0, KEY_READ, key.out()), 0);
  std::vector<registry_stored_value> values;
  ASSERT_EQ(registry_enum_stored_values(key.get(), values), 0);
  EXPECT_EQ(values.size(), 50u);
  for (const auto& v : values) {
    EXPECT_EQ(v.type, REG_SZ);
    std::wstring text = from_utf16le_bytes(v.bytes.data(), v.bytes.size());
    EXPECT_EQ(text.substr(0, 300), std::wstring(300, L'x'));
    EXPECT_EQ(text.back(), L'\0');
  }
  // And the store takes new writes.
  EXPECT_EQ(set_dword(key.get(), L"after", 1), static_cast<LONG>(ERROR_ACCESS_DENIED));  // read-only handle
  scoped_key writable;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Spin", writable), 0);
  EXPECT_EQ(set_dword(writable.get(), L"after", 1), 0);
}

}  // namespace
}  // namespace kvn::platform
