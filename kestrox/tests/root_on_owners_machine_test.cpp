// The reporter's programs as root on a machine folder that belongs to a user (uid
// 65534, the machine's administrator): root's support report runs no program the
// owner placed at a tool's place (the tools program answers instead) and keeps its
// tools when root works in a folder only root may enter, and root's
// dumps, by the outside dumper or by the crash guard's own writer, are root's alone
// (0600) in the owner's dump folder, never written into a file the owner made first,
// and still written when root's build lies in a folder only root may enter.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "diagnostics/report_gatherer.h"
#include "framework/core/text_conversion.h"
#include "kestrox/payload_contents.h"
#include "kestrox/report_collectors.h"
#include "platform/base/machine.h"
#include "testing/child_process.h"
#include "testing/minidump_reader.h"
#include "testing/owners_machine.h"
#include "testing/program_run.h"
#include "tools/dumpwright/dumpwright.h"

namespace kvn::kestrox {
namespace {

using kvn::testing::child_process;
using kvn::testing::make_folder;
using kvn::testing::owner_account;
using kvn::testing::owners_machine;

struct file_facts {
  uid_t uid = 99;
  unsigned mode = 0;
  std::string content;
};

file_facts facts_of(const std::string& host) {
  file_facts facts;
  struct stat st {};
  if (::lstat(host.c_str(), &st) != 0) return facts;
  facts.uid = st.st_uid;
  facts.mode = st.st_mode & 07777;
  std::ifstream in(host, std::ios::binary);
  facts.content.assign(std::istreambuf_iterator<char>(in), {});
  return facts;
}

std::vector<std::string> entries_of(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

// Uses the machine folder argv[1] as root (its layout and the tools' places are made),
// says "ready" and waits; then, working in the host folder argv[2] where one is given,
// collects the IP configuration and the routing table as the support report does and
// says, for each report, whether the tools program wrote it ("<file> tool") or something
// else did ("<file> other: <text>").
KVN_TEST_CHILD(root_collects_tool_reports) {
  kvn::platform::machine::switch_to(argv[1]);
  kvn::testing::child_say("ready");
  kvn::testing::child_hear();
  if (argc > 2 && ::chdir(argv[2]) != 0) return 3;
  std::vector<FileInfo> contents;
  CollectReports(0x100000 | 0x400000, contents, DefaultReportHosts());
  for (const auto& info : contents) {
    auto& stream = info.content->GetReadStream()->GetStream();
    const std::string text(std::istreambuf_iterator<char>(stream), {});
    const bool tool = text.find("Windows IP Configuration") != std::string::npos ||
                      text.find("IPv4 Route Table") != std::string::npos;
    std::string said = kvn::to_narrow(info.content->GetPath()) + (tool ? " tool" : " other: " + text);
    for (char& c : said)
      if (c == '\n' || c == '\r') c = ' ';
    kvn::testing::child_say(said);
  }
  kvn::testing::child_say("end");
  return 0;
}

// Lets root_collects_tool_reports go on: both reports come from the tools program, and
// the child ends 0.
void expect_reports_of_the_tools(child_process& root) {
  root.write_line("go on");
  std::vector<std::string> said;
  for (std::string line; (line = root.read_line(std::chrono::seconds(120)).value_or("end")) != "end";)
    said.push_back(line);
  EXPECT_EQ(said, (std::vector<std::string>{"IpConfig.txt tool", "RoutingTable.txt tool"}));
  EXPECT_EQ(root.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
}

TEST(MachineOfAnotherUid, RootsSupportReportRunsNoProgramTheOwnerPlaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "a machine folder of another uid needs root";
  std::string why;
  const std::string folder = owners_machine("owners-tools", why);
  if (folder.empty()) GTEST_SKIP() << why;
  // What the programs leave when they run as root: only root may write here.
  const std::string marks = make_folder(folder + "-marks", 0, 0700);
  // A harmless program of root's that the owner links a tool's place to.
  const std::string harmless = make_folder(folder + "-harmless", 0, 0755) + "/harmless";
  std::ofstream(harmless) << "#!/bin/sh\ntouch " << marks << "/netstat\necho harmless\n";
  ASSERT_EQ(::chmod(harmless.c_str(), 0755), 0);

  auto root = child_process::start("root_collects_tool_reports", {folder});
  ASSERT_EQ(root.read_line(std::chrono::seconds(60)).value_or("nothing said"), "ready");
  const std::string system32 = folder + "/drive_c/Windows/System32";
  ::unlink((system32 + "/ipconfig.exe").c_str());
  std::ofstream(system32 + "/ipconfig.exe") << "#!/bin/sh\nid > " << marks << "/ipconfig\necho planted\n";
  ASSERT_EQ(::chown((system32 + "/ipconfig.exe").c_str(), owner_account, owner_account), 0);
  ASSERT_EQ(::chmod((system32 + "/ipconfig.exe").c_str(), 0755), 0);
  ::unlink((system32 + "/NETSTAT.EXE").c_str());
  ASSERT_EQ(::symlink(harmless.c_str(), (system32 + "/NETSTAT.EXE").c_str()), 0);
  ASSERT_EQ(::lchown((system32 + "/NETSTAT.EXE").c_str(), owner_account, owner_account), 0);

  expect_reports_of_the_tools(root);
  EXPECT_EQ(entries_of(marks), std::vector<std::string>{});
}

// Root working in a folder below one only root may enter (as from root's own home): the
// owner's rights can't look that folder up, and its tools still start there and report.
TEST(MachineOfAnotherUid, RootsSupportReportFromAFolderOnlyRootMayEnterHasItsToolReports) {
  if (::geteuid() != 0) GTEST_SKIP() << "a machine folder of another uid needs root";
  std::string why;
  const std::string folder = owners_machine("owners-reports", why);
  if (folder.empty()) GTEST_SKIP() << why;
  const std::string working = make_folder(make_folder(folder + "-roots", 0, 0700) + "/work", 0, 0755);

  auto root = child_process::start("root_collects_tool_reports", {folder, working});
  ASSERT_EQ(root.read_line(std::chrono::seconds(60)).value_or("nothing said"), "ready");
  expect_reports_of_the_tools(root);
}

// Holds still until told, for a dumper to dump.
KVN_TEST_CHILD(holds_still) {
  kvn::testing::child_say("holding");
  kvn::testing::child_hear();
  return 0;
}

// Root's outside dumper, started without the service as a crashing root process starts
// it, on the owner's machine: a fresh name gets root's private dump, a name the owner
// made first is left as the owner made it.
TEST(MachineOfAnotherUid, RootsDumperWritesRootsPrivateDumpAndNoFileTheOwnerMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "a machine folder of another uid needs root";
  std::string why;
  const std::string folder = owners_machine("owners-dumper", why);
  if (folder.empty()) GTEST_SKIP() << why;
  const std::string dumps = folder + "/drive_c/ProgramData/Dumps";
  std::ofstream(dumps + "/taken.mdmp") << "the owner's";
  ASSERT_EQ(::chown((dumps + "/taken.mdmp").c_str(), owner_account, owner_account), 0);
  ASSERT_EQ(::chmod((dumps + "/taken.mdmp").c_str(), 0644), 0);
  auto held = child_process::start("holds_still");
  ASSERT_EQ(held.read_line(std::chrono::seconds(60)).value_or("nothing said"), "holding");

  struct row {
    const char* name;
    int code;
    file_facts after;
  };
  const row rows[] = {
      {"fresh.mdmp", kvn::dumpwright::exit_written, {0, 0600, "MDMP"}},
      {"taken.mdmp", kvn::dumpwright::exit_no_file, {owner_account, 0644, "the owner's"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto ran = kvn::testing::run_program(
        {KVN_DUMPWRIGHT_PATH, "--pid", std::to_string(held.pid()), "--dump_file",
         std::string("C:\\ProgramData\\Dumps\\") + r.name},
        folder + "-" + r.name, {"KVN_MACHINE=" + folder});
    EXPECT_EQ(ran.code, r.code) << ran.err;
    const file_facts after = facts_of(dumps + "/" + r.name);
    EXPECT_EQ(after.uid, r.after.uid);
    EXPECT_EQ(after.mode, r.after.mode) << std::oct << after.mode;
    EXPECT_EQ(after.content.substr(0, r.after.content.size()), r.after.content);
  }
  held.write_line("done");
  EXPECT_EQ(held.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
}

// A root program's crash on the owner's machine, its build (the crashing program, and
// the outside dumper beside it or not) in a folder only root may enter: the dump is
// written, by the dumper or by the crash guard's own writer, and is root's alone.
TEST(MachineOfAnotherUid, RootsCrashInARootOnlyBuildLeavesRootsPrivateDump) {
  if (::geteuid() != 0) GTEST_SKIP() << "a machine folder of another uid needs root";
  struct row {
    const char* what;
    bool dumper_beside;
    const char* comment;
  };
  const row rows[] = {
      {"with the dumper beside", true, "comment Dumped by Dumpwright"},
      {"alone", false, "comment Dumped by CrashHandler"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::string why;
    const std::string folder = owners_machine(std::string("owners-crash-") + (r.dumper_beside ? "dumper" : "alone"), why);
    if (folder.empty()) GTEST_SKIP() << why;
    const std::string build = make_folder(folder + "-build", 0, 0700);
    namespace fs = std::filesystem;
    fs::copy_file(KVN_CRASH_DEMO_PATH, build + "/kvn_crash_demo");
    if (r.dumper_beside) fs::copy_file(KVN_DUMPWRIGHT_PATH, build + "/Dumpwright.exe");
    const auto ran = kvn::testing::run_program({build + "/kvn_crash_demo", "C:\\ProgramData\\Dumps"}, build + "/demo",
                                               {"KVN_MACHINE=" + folder});
    EXPECT_NE(ran.out.find("crash guard installed"), std::string::npos) << ran.out << ran.err;
    const std::string dumps = folder + "/drive_c/ProgramData/Dumps";
    const auto names = entries_of(dumps);
    ASSERT_EQ(names.size(), 1u) << "exit " << ran.code.value_or(-1) << "\n" << ran.out << ran.err;
    const file_facts dump = facts_of(dumps + "/" + names[0]);
    EXPECT_EQ(dump.uid, 0u);
    EXPECT_EQ(dump.mode, 0600u) << std::oct << dump.mode;
    const auto facts = kvn::testing::read_minidump(dumps + "/" + names[0]);
    ASSERT_EQ(facts.exit_code, 0) << facts.error;
    EXPECT_EQ(facts.with("comment"), std::vector<std::string>{r.comment});
  }
}

}  // namespace
}  // namespace kvn::kestrox
