// What the tests of other accounts do on the owner's machine folder: run the build's
// programs and this binary's children as one of the accounts, on a machine opened to
// every account and used once by the owner; and the children several of them start
// (a program started in place of the child, a tray server, a walk below the machine
// that opens what it can). Also what they read back: a file's status, the lines of a
// program's output that name something.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "pipelane/pipelane.h"
#include "pipelane/tests/recorder.h"
#include "platform/base/machine.h"
#include "platform/base/utf16.h"
#include "testing/child_process.h"
#include "testing/other_users.h"
#include "testing/program_run.h"
#include "tools/other_accounts/tests/accounts.h"

namespace kvn::other_accounts {

// Becomes the program argv[1] with the words after it; says why where it can't.
KVN_SHARED_TEST_CHILD(turns_into_program) {
  ::execv(argv[1], argv + 1);
  testing::child_say(std::string("not started: ") + std::strerror(errno));
  return 127;
}

// A tray server argv[1]: says "serving" (or "no server") and serves until told.
KVN_SHARED_TEST_CHILD(serves_its_tray) {
  pipelane::testing::Recorder calls;
  void* server = StartTrayServer(platform::from_utf8(argv[1]).c_str(), &calls, &pipelane::testing::Recorder::Callback);
  testing::child_say(server != nullptr ? "serving" : "no server");
  if (server == nullptr) return 1;
  testing::child_hear();
  return StopServer(server) ? 0 : 2;
}

// Another account's walk below the machine folder `root`: each file and folder below it
// that it can open read-only (a link not followed, a folder it can't enter passed over)
// is given to `use(fd, path below root)`, which closes the descriptor or keeps it.
template <class Use>
void open_each_below(const std::string& root, Use&& use) {
  namespace fs = std::filesystem;
  const fs::path top = root;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    use(fd, it->path().lexically_relative(top).string());
  }
}

// Root puts the account `other`'s copies of the registry's store.sync and store.changed
// of the machine `folder` at their names, 0666, as an earlier build left them (every
// account of an opened machine made them again after removing them).
inline void others_copies_in_place(const std::string& folder, uid_t other) {
  for (const char* name : {"store.sync", "store.changed"}) {
    const std::string file = folder + "/registry/" + name;
    std::filesystem::copy_file(file, file + ".others");
    ASSERT_EQ(::chown((file + ".others").c_str(), other, other), 0);
    ASSERT_EQ(::chmod((file + ".others").c_str(), 0666), 0);
    ASSERT_EQ(::rename((file + ".others").c_str(), file.c_str()), 0);
  }
}

// The status of `path` (a link not followed); st_ino 0 where there is none.
inline struct stat status_of(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) st.st_ino = 0;
  return st;
}

// The lines of `text` that contain `part`.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) found.push_back(line);
  return found;
}

// This test binary's path.
inline std::string this_binary() {
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  self.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return self;
}

// Runs programs and this binary's children as the machine's accounts on the machine
// folder folder_ (the fixture's to set).
class runs_as_accounts {
 protected:
  // The program `program` (its path first) run as `uid` on the machine, to its end.
  testing::program_outcome run_program_as(uid_t uid, const std::vector<std::string>& program) {
    std::vector<std::string> args = run_as_words(uid);
    args.insert(args.end(), program.begin(), program.end());
    return testing::run_program(args, platform::machine::current().root() + "/run" + std::to_string(++runs_),
                                {"KVN_MACHINE=" + folder_});
  }

  // As run_program_as: "<exit code> <output><errors>" ("no end" for a program still
  // running at the bound).
  std::string run_as(uid_t uid, const std::vector<std::string>& program) {
    const auto ran = run_program_as(uid, program);
    return (ran.code ? std::to_string(*ran.code) : std::string("no end")) + " " + ran.out + ran.err;
  }

  // The build's regtool with `words`, run as `uid` (as run_as).
  std::string regtool(uid_t uid, const std::vector<std::string>& words) {
    std::vector<std::string> args = {KVN_REGTOOL_PATH};
    args.insert(args.end(), words.begin(), words.end());
    return run_as(uid, args);
  }

  // This binary's child `child` run as `uid` on the machine, in the session `session`.
  testing::child_process start(uid_t uid, const char* child, const std::vector<std::string>& args,
                               const char* session = "1") {
    const testing::child_process::other_user user{
        uid, uid, {"KVN_MACHINE=" + folder_, std::string("KVN_SESSION_ID=") + session}};
    return testing::child_process::start_as(&user, child, args);
  }

  std::string folder_;
  int runs_ = 0;
};

// As runs_as_accounts, on a machine opened to its group G only (`Group`): programs and this
// binary's children run as an account with G besides its own group, under umask 077.
template <gid_t Group>
class runs_in_group : public runs_as_accounts {
 protected:
  static constexpr gid_t kGroup = Group;

  // The words that run `program` as `uid` with G.
  static std::vector<std::string> in_group_words(uid_t uid, const std::vector<std::string>& program) {
    std::vector<std::string> words = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                      "--regid=" + std::to_string(uid), "--groups=" + std::to_string(kGroup),
                                      "/bin/sh", "-c", "umask 077 && exec \"$0\" \"$@\""};
    words.insert(words.end(), program.begin(), program.end());
    return words;
  }

  // `program` run as `uid` with G, to its end.
  testing::program_outcome in_group(uid_t uid, const std::vector<std::string>& program) {
    return testing::run_program(in_group_words(uid, program),
                                platform::machine::current().root() + "/run" + std::to_string(++runs_),
                                {"KVN_MACHINE=" + folder_});
  }

  // This binary's child `child` run as `uid` with G, in the session `session`.
  testing::child_process start_in_group(uid_t uid, const char* child, const std::vector<std::string>& args,
                                        const char* session = "1") {
    std::vector<std::string> program = {"/usr/bin/env", std::string("KVN_TEST_CHILD=") + child, this_binary()};
    program.insert(program.end(), args.begin(), args.end());
    return start(0, "turns_into_program", in_group_words(uid, program), session);
  }
};

// A test on the owner's machine opened to every account before its first use, then used
// once by the owner (make_opened_machine_used_by_owner); skipped where other accounts
// can't run.
class opened_machine_test : public ::testing::Test, public runs_as_accounts {
 protected:
  void SetUp() override {
    if (const std::string why_not = testing::why_other_accounts_cannot_run(); !why_not.empty()) GTEST_SKIP() << why_not;
    make_opened_machine_used_by_owner(folder_);
  }
};

}  // namespace kvn::other_accounts
