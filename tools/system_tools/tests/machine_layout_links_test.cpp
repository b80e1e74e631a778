// A machine's layout made by root on a machine folder that belongs to a user, whose
// parts the user replaced by links to a folder only root may use: neither opening the
// machine (its folders and the tools' links) nor installing the tools acts there.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "platform/base/machine.h"
#include "testing/child_process.h"
#include "testing/system_tools.h"
#include "tools/system_tools/system_tools.h"

namespace kvn::system_tools {
namespace {

using testing::child_process;
constexpr uid_t owner_account = 65534;

// Opens the machine folder argv[1], then installs the tools in it, and says
// "opened 1 installed <0|1> <the install's error>" (or "opened 0 <why>").
KVN_TEST_CHILD(open_machine_and_install) {
  try {
    platform::machine::switch_to(argv[1]);
  } catch (const std::exception& e) {
    testing::child_say(std::string("opened 0 ") + e.what());
    return 0;
  }
  std::string error;
  const bool installed = install_system_tools(testing::system_tools_program(), error);
  testing::child_say(std::string("opened 1 installed ") + (installed ? "1 " : "0 ") + error);
  return 0;
}

// Every entry below `folder`: its kind, owner, mode, size, change time and link target.
void describe(const std::string& folder, const std::string& below, std::map<std::string, std::string>& out) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                       std::to_string(st.st_gid) + " " + std::to_string(st.st_size) + " " +
                       std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX] = {};
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
      text += " -> " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    out[below + name] = text;
    if (S_ISDIR(st.st_mode)) describe(path, below + name + "/", out);
  }
  ::closedir(dir);
}

std::map<std::string, std::string> contents(const std::string& folder) {
  std::map<std::string, std::string> out;
  describe(folder, "", out);
  return out;
}

std::string joined(const std::map<std::string, std::string>& entries) {
  std::string text;
  for (const auto& [name, what] : entries) text += name + " " + what + "\n";
  return text;
}

TEST(MachineLayoutThroughLinks, RootMakesAndInstallsNothingWhereAUsersLinkLeadsOutOfTheDrive) {
  if (::geteuid() != 0) GTEST_SKIP() << "a machine folder of another uid and a root-only folder need root";
  struct row {
    const char* linked;          // below the machine folder
    const char* made_before;     // folders the user made before linking (or "")
    bool installed;              // whether every tool can still be placed
  };
  const row rows[] = {
      {"drive_c", "", false},
      {"drive_c/Windows/System32", "drive_c/Windows", false},
      {"drive_c/Users", "drive_c", true},
  };
  int round = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.linked);
    const std::string base = platform::machine::current().root() + "/layout-" + std::to_string(++round);
    const std::string machine = base + "/machine";
    const std::string scratch = base + "/scratch";
    ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(machine.c_str(), 0755), 0);
    ASSERT_EQ(::chown(machine.c_str(), owner_account, owner_account), 0);
    // The scratch folder only root may use: a regular file and a dangling link of root's,
    // named as tools' places are.
    ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
    std::ofstream(scratch + "/ipconfig.exe") << "root's own file\n";
    ASSERT_EQ(::symlink((scratch + "/gone").c_str(), (scratch + "/nslookup.exe").c_str()), 0);
    // The user's folders on the way, and the user's link.
    std::string made;
    for (std::string rest = r.made_before; !rest.empty();) {
      const auto slash = rest.find('/');
      made += (made.empty() ? "" : "/") + rest.substr(0, slash);
      rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
      const std::string folder = machine + "/" + made;
      ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
      ASSERT_EQ(::chown(folder.c_str(), owner_account, owner_account), 0);
    }
    const std::string link = machine + "/" + r.linked;
    ASSERT_EQ(::symlink(scratch.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), owner_account, owner_account), 0);
    const auto before = contents(scratch);

    auto child = child_process::start("open_machine_and_install", {machine});
    const std::string said = child.read_line(std::chrono::seconds(60)).value_or("nothing said");
    EXPECT_EQ(child.wait_for(std::chrono::seconds(60)).value_or(-1), 0);

    EXPECT_EQ(said.rfind(std::string("opened 1 installed ") + (r.installed ? "1" : "0"), 0), 0u) << said;
    EXPECT_EQ(joined(contents(scratch)), joined(before));
    // The rest of the layout is made.
    struct stat st{};
    EXPECT_EQ(::stat((machine + "/objects").c_str(), &st), 0);
    if (r.installed) {
      EXPECT_EQ(::stat((machine + "/drive_c/Windows/System32/ipconfig.exe").c_str(), &st), 0);
    }
  }
}

}  // namespace
}  // namespace kvn::system_tools
