// regtool as a program, with words and files it can't use and changes the registry
// refuses: the exit code and the one line it says, which gives the reason (errno's
// text for a file, who may write for a refused change).
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/base/machine.h"
#include "testing/other_users.h"
#include "testing/program_run.h"

namespace {

constexpr const char* kNotAdministrator =
    ": access denied: only root or the owner of the machine folder writes the machine-wide keys\n";
constexpr const char* kPredefined = ": a predefined key or hive is never deleted\n";

struct row {
  std::vector<std::string> args;  // after the program's path
  int code;
  std::string out;  // what standard output starts with
  std::string err;  // all of standard error
};

// A usage error's standard error: the one line that names the word and points to the usage.
std::string wrong(const std::string& what) { return "regtool: " + what + "; see regtool --help\n"; }

std::string machine_root() { return kvn::platform::machine::current().root(); }

// A .reg file in the machine folder with `line` after the header and an empty line (line 3).
std::string reg_file(const std::string& name, const std::string& line) {
  const std::string path = machine_root() + "/" + name;
  std::ofstream(path) << "Windows Registry Editor Version 5.00\n\n" << line << "\n";
  return path;
}

// Runs the rows' program, before it `prefix` (a command that runs it as another account).
void run_rows(const std::vector<row>& rows, const std::vector<std::string>& prefix = {}) {
  int index = 0;
  for (const row& r : rows) {
    std::vector<std::string> args = prefix;
    args.push_back(KVN_REGTOOL_PATH);
    args.insert(args.end(), r.args.begin(), r.args.end());
    std::string label;
    for (const auto& a : args) label += a + " ";
    SCOPED_TRACE(label);
    const auto ran = kvn::testing::run_program(args, machine_root() + "/regtool" + std::to_string(++index));
    EXPECT_EQ(ran.code, r.code) << ran.out << ran.err;
    EXPECT_EQ(ran.out.rfind(r.out, 0), 0u) << ran.out;
    EXPECT_EQ(ran.err, r.err);
  }
}

TEST(RegtoolProgram, HelpFilesItCannotUseAndKeysNoAccountDeletesSayWhy) {
  const std::string root = machine_root();
  const std::string missing_folder = root + "/no-such-folder/out.reg";
  const std::string missing_file = root + "/no-such.reg";
  const std::string folder = root + "/a-folder.reg";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string software = reg_file("software.reg", "[-HKEY_LOCAL_MACHINE\\SOFTWARE]");
  const std::string hive = reg_file("hive.reg", "[-HKEY_USERS\\S-1-5-18]");
  run_rows({
      {{"--help"}, 0, "usage:\n", ""},
      // A wrong word: one line naming it.
      {{}, 1, "", wrong("missing command (export, import, query or set)")},
      {{"--frob"}, 1, "", wrong("unknown option --frob")},
      {{"frob"}, 1, "", wrong("unknown command frob")},
      {{"--help", "extra"}, 1, "", wrong("unexpected argument extra")},
      // A KEY or FILE that starts with "-" is an unknown option, not a key or file of
      // that name; "-" alone is standard output (standard input for import), and
      // "./-name" names such a file.
      {{"export", "HKLM\\SOFTWARE", "--typo"}, 1, "", wrong("unknown option --typo")},
      {{"export", "HKLM\\SOFTWARE", "-h"}, 1, "", wrong("unknown option -h")},
      {{"import", "--typo"}, 1, "", wrong("unknown option --typo")},
      {{"query", "-x"}, 1, "", wrong("unknown option -x")},
      {{"export"}, 1, "", wrong("export: missing KEY")},
      {{"import"}, 1, "", wrong("import: missing FILE")},
      {{"set", "HKLM\\SOFTWARE\\X", "n"}, 1, "", wrong("set: missing TYPE")},
      {{"query", "HKLM\\SOFTWARE", "n", "extra"}, 1, "", wrong("query: unexpected argument extra")},
      {{"set", "HKLM\\SOFTWARE\\X", "n", "REG_SZ", "v", "extra"}, 1, "", wrong("set: unexpected argument extra")},
      {{"export", "HKLM\\SOFTWARE", "-"}, 0, "Windows Registry Editor Version 5.00", ""},
      {{"export", "HKLM\\SOFTWARE", missing_folder}, 2, "",
       "regtool: cannot write " + missing_folder + ": No such file or directory\n"},
      {{"import", missing_file}, 2, "", "regtool: cannot read " + missing_file + ": No such file or directory\n"},
      {{"import", folder}, 2, "", "regtool: cannot read " + folder + ": Is a directory\n"},
      {{"import", software}, 2, "", std::string("regtool: line 3: cannot delete the key: error 5") + kPredefined},
      {{"import", hive}, 2, "", std::string("regtool: line 3: cannot delete the key: error 5") + kPredefined},
  });
}

// An account that is neither root nor the machine folder's owner, on a machine the
// owner opened to it: a standard user of the machine, which is refused the machine-wide
// keys; a predefined key stays refused for the reason that holds for every account.
TEST(RegtoolProgram, AStandardUsersRefusalSaysWhoWritesTheMachineWideKeys) {
  if (::geteuid() != 0) GTEST_SKIP() << "running regtool as an account that does not own the machine folder needs root";
  if (const std::string closed = kvn::testing::folder_above_closed_to_others(machine_root()); !closed.empty())
    GTEST_SKIP() << closed << " can't be passed by other users";
  ASSERT_FALSE(kvn::testing::switch_to_opened_machine("opened").empty());
  const std::string create = reg_file("create.reg", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Refused]");
  const std::string software = reg_file("software.reg", "[-HKEY_LOCAL_MACHINE\\SOFTWARE]");
  run_rows(
      {
          {{"import", create}, 2, "", std::string("regtool: line 3: cannot create the key: error 5") + kNotAdministrator},
          {{"import", software}, 2, "", std::string("regtool: line 3: cannot delete the key: error 5") + kPredefined},
      },
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
}

}  // namespace
