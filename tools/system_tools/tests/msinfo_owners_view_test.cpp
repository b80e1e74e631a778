// msinfo32's report made by root on a machine folder that another account owns tells of the
// host what the owner could read: a process of a third account, whose image the owner may not
// read, by its command name without a path; on root's own machine by its image's path.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/base/machine.h"
#include "platform/base/utf16.h"
#include "testing/child_process.h"
#include "testing/other_users.h"
#include "tools/system_tools/system_tools.h"

namespace kvn::system_tools {
namespace {

using testing::child_process;
constexpr uid_t owner_account = 65534;
constexpr uid_t third_account = 4243;

// A process that waits until it hears "end" (or its input closes).
KVN_TEST_CHILD(third_account_waits) {
  testing::child_say("waiting");
  while (auto line = testing::child_hear())
    if (*line == "end") break;
  return 0;
}

// Uses the machine folder argv[1] as root and writes the report to C:\tasks.nfo; says the
// tool's exit code and error text.
KVN_TEST_CHILD(root_writes_the_msinfo_report) {
  platform::machine::switch_to(argv[1]);
  std::string out, err;
  const int code = run_msinfo32({"/nfo", "C:\\tasks.nfo"}, out, err);
  testing::child_say("exit " + std::to_string(code) + " " + err);
  return 0;
}

std::string make_folder(const std::string& host, uid_t owner, mode_t mode) {
  EXPECT_EQ(::mkdir(host.c_str(), mode), 0) << host;
  EXPECT_EQ(::chown(host.c_str(), owner, owner), 0) << host;
  EXPECT_EQ(::chmod(host.c_str(), mode), 0) << host;
  return host;
}

// The Running Tasks row of process `pid` in the report `host` (UTF-16LE with a mark), as
// "<name> | <path>", or "no row".
std::string task_row(const std::string& host, pid_t pid) {
  std::ifstream file(host, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  const std::string data = bytes.str();
  if (data.size() < 2) return "no report";
  const std::string text = platform::to_utf8(platform::from_utf16le_bytes(data.data() + 2, data.size() - 2));
  const std::string id = "<Process_ID><![CDATA[" + std::to_string(pid) + "]]></Process_ID>";
  const auto at = text.find(id);
  if (at == std::string::npos) return "no row";
  const auto start = text.rfind("<Data>", at);
  const auto field = [&](const std::string& tag) {
    const std::string open = "<" + tag + "><![CDATA[";
    const auto from = text.find(open, start);
    if (from == std::string::npos || from > at) return std::string("?");
    const auto begin = from + open.size();
    return text.substr(begin, text.find("]]>", begin) - begin);
  };
  return field("Name") + " | " + field("Path");
}

TEST(MsinfoOwnersView, RunningTasksNameAThirdAccountsProcessByCommandNameAloneOnTheOwnersMachine) {
  if (const std::string why_not = testing::why_other_accounts_cannot_run(); !why_not.empty()) GTEST_SKIP() << why_not;
  const std::string above = platform::machine::current().root();
  if (::chmod(above.c_str(), 0711) != 0) GTEST_SKIP() << "can't open " << above << " to other users";
  const child_process::other_user third{third_account, third_account, {}};
  auto waits = child_process::start_as(&third, "third_account_waits");
  ASSERT_EQ(waits.read_line(std::chrono::seconds(60)).value_or("nothing said"), "waiting");
  char image[4096];
  const ssize_t length = ::readlink("/proc/self/exe", image, sizeof image - 1);
  ASSERT_GT(length, 0);
  const std::string path(image, static_cast<std::size_t>(length));
  // The kernel's command name: the image's name cut to 15 bytes.
  const std::string command = path.substr(path.rfind('/') + 1).substr(0, 15);

  struct row {
    uid_t machine_owner;
    std::string said;
  };
  const row rows[] = {
      {owner_account, command + " | Not Available"},
      {0, path.substr(path.rfind('/') + 1) + " | " + path},
  };
  int round = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.machine_owner);
    const std::string machine = make_folder(above + "/msinfo-" + std::to_string(++round), r.machine_owner, 0755);
    make_folder(machine + "/drive_c", r.machine_owner, 0755);
    auto root = child_process::start("root_writes_the_msinfo_report", {machine});
    EXPECT_EQ(root.read_line(std::chrono::seconds(120)).value_or("nothing said"), "exit 0 ");
    EXPECT_EQ(root.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
    EXPECT_EQ(task_row(machine + "/drive_c/tasks.nfo", waits.pid()), r.said);
  }
  waits.write_line("end");
  EXPECT_EQ(waits.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
}

}  // namespace
}  // namespace kvn::system_tools
