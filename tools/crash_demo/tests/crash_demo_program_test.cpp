// The crash demo as a program, with arguments it cannot crash with as it should: a
// dump folder that is no existing folder of the machine or one it may not write, and
// "--help", end it with an exit code and a line, before any crash.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/base/machine.h"
#include "testing/program_run.h"

namespace {

// Runs the demo on the test's machine (KVN_MACHINE is inherited), its output in files
// of the machine folder.
kvn::testing::program_outcome run_demo(const std::vector<std::string>& args) {
  std::vector<std::string> all = {KVN_CRASH_DEMO_PATH};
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

TEST(CrashDemoProgram, AFolderClosedToItsAccountEndsItWithOneLineAndNoCrash) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes in a 0555 folder";
  const std::string folder = kvn::platform::machine::current().root() + "/drive_c/ReadOnlyDumps";
  ASSERT_EQ(::mkdir(folder.c_str(), 0555), 0);
  const auto ran = run_demo({"C:\\ReadOnlyDumps"});
  EXPECT_EQ(ran.code, 2) << ran.out << ran.err;
  EXPECT_EQ(ran.err, "kvn_crash_demo: cannot write in C:\\ReadOnlyDumps: access denied (error 5)\n");
  EXPECT_EQ(ran.out, "");
}

TEST(CrashDemoProgram, HelpPrintsTheUsage) {
  const auto ran = run_demo({"--help"});
  EXPECT_EQ(ran.code, 0) << ran.out << ran.err;
  EXPECT_EQ(ran.out.rfind("usage: kvn_crash_demo DUMP_FOLDER", 0), 0u) << ran.out;
  EXPECT_EQ(ran.err, "");
}

}  // namespace
