// The crash demo as a program, with arguments it cannot crash with as it should: a
// dump folder that is no existing folder of the machine or one it may not write, and
// "--help", end it with an exit code and a line, before any crash.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/machine.h"
#include "testing/other_users.h"
#include "testing/program_run.h"

namespace {

// Runs the demo on the test's machine (KVN_MACHINE is inherited), its output in files
// of the machine folder; before it `prefix` (a command that runs it as another account).
kvn::testing::program_outcome run_demo(const std::vector<std::string>& args,
                                       const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> all = prefix;
  all.push_back(KVN_CRASH_DEMO_PATH);
  all.insert(all.end(), args.begin(), args.end());
  return kvn::testing::run_program(all, kvn::platform::machine::current().root() + "/demo");
}

TEST(CrashDemoProgram, AFolderThatIsNoExistingFolderEndsItWithOneLineAndNoCrash) {
  const std::string root = kvn::platform::machine::current().root();
  std::ofstream(root + "/drive_c/plain") << "a file where a folder is needed";
  for (const std::string folder : {"C:\\No Such Folder", "C:\\plain"}) {
    SCOPED_TRACE(folder);
    const auto ran = run_demo({folder});
    EXPECT_EQ(ran.code, 2) << ran.out << ran.err;
    EXPECT_EQ(ran.err, "kvn_crash_demo: " + folder + " is not an existing folder\n");
    // The crashing thread was never started.
    EXPECT_EQ(ran.out.find("writes to address"), std::string::npos) << ran.out;
  }
}

// An existing folder the demo may not write: a dump there would be lost with the crash,
// so it says so and ends before crashing. Z: is read-only to every account, root
// included.
TEST(CrashDemoProgram, AFolderItCannotWriteEndsItWithOneLineAndNoCrash) {
  const auto ran = run_demo({"Z:\\tmp"});
  EXPECT_EQ(ran.code, 2) << ran.out << ran.err;
  EXPECT_EQ(ran.err, "kvn_crash_demo: cannot write in Z:\\tmp: access denied (error 5)\n");
  EXPECT_EQ(ran.out, "");
}

// Existing folders closed to an account that is not root (root writes in and enters
// every folder): one it may not write in, and one below a folder it may not enter, which
// the crash guard takes for no folder at all. As root the demo runs as uid 65534 on a
// machine opened to that account before its first use.
TEST(CrashDemoProgram, AFolderClosedToItsAccountEndsItWithOneLineAndNoCrash) {
  std::string root = kvn::platform::machine::current().root();
  std::vector<std::string> as_other_account;
  if (::geteuid() == 0) {
    for (const std::string& path : {root, std::string(KVN_CRASH_DEMO_PATH)})
      if (const std::string closed = kvn::testing::folder_above_closed_to_others(path); !closed.empty())
        GTEST_SKIP() << closed << " can't be passed by uid 65534, which runs the demo for root";
    root = kvn::testing::switch_to_opened_machine("opened");
    ASSERT_FALSE(root.empty());
    as_other_account = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  ASSERT_EQ(::mkdir((root + "/drive_c/ReadOnlyDumps").c_str(), 0555), 0);
  ASSERT_EQ(::mkdir((root + "/drive_c/Locked").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/drive_c/Locked/Dumps").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root + "/drive_c/Locked").c_str(), 0), 0);
  for (const std::string folder : {"C:\\ReadOnlyDumps", "C:\\Locked\\Dumps"}) {
    SCOPED_TRACE(folder);
    const auto ran = run_demo({folder}, as_other_account);
    EXPECT_EQ(ran.code, 2) << ran.out << ran.err;
    EXPECT_EQ(ran.err, "kvn_crash_demo: cannot write in " + folder + ": access denied (error 5)\n");
    EXPECT_EQ(ran.out, "");
  }
}

TEST(CrashDemoProgram, HelpPrintsTheUsage) {
  const auto ran = run_demo({"--help"});
  EXPECT_EQ(ran.code, 0) << ran.out << ran.err;
  EXPECT_EQ(ran.out.rfind("usage: kvn_crash_demo DUMP_FOLDER", 0), 0u) << ran.out;
  EXPECT_EQ(ran.err, "");
}

}  // namespace
