// Other accounts on a machine folder that an ordinary account owns and its own
// processes made: what another account (nobody, and a second ordinary uid with no name)
// gets from regtool, named events, its profile and Pipelane, on a machine as the
// programs make it (closed), opened by its owner before or after its first use, and
// open to all from the start and used first by the other account. After each row the
// owner still writes HKLM and every entry of its own keeps its owner and mode.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "pipelane/pipelane.h"
#include "pipelane/tests/recorder.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/machine.h"
#include "platform/base/utf16.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "platform/sync/event.h"
#include "platform/system/known_folders.h"
#include "testing/child_process.h"
#include "testing/other_users.h"
#include "testing/program_run.h"

namespace kvn {
namespace {

using testing::child_process;
using namespace std::chrono_literals;

constexpr uid_t kOwner = 4242;
// The other accounts, each in a session of its own: one with a name, one without.
struct other_account {
  uid_t uid;
  const char* session;
};
constexpr other_account kOthers[] = {{65534, "3"}, {4243, "4"}};
constexpr const char* kOwnersEvent = "Global\\OwnersEvent";
constexpr const char* kOwnersTray = "\\\\.\\pipe\\OwnersTray";
constexpr const char* kRootsTray = "\\\\.\\pipe\\RootsTray";

// What a machine folder has been through when the other account comes.
enum class machine_state { closed, opened_before_first_use, opened_after_owner_used, open_to_all_used_first_by_other };

const char* name_of(machine_state state) {
  switch (state) {
    case machine_state::closed: return "Closed";
    case machine_state::opened_before_first_use: return "OpenedBeforeFirstUse";
    case machine_state::opened_after_owner_used: return "OpenedAfterTheOwnerUsedIt";
    case machine_state::open_to_all_used_first_by_other: return "OpenToAllUsedFirstByAnother";
  }
  return "";
}

void PrintTo(machine_state state, std::ostream* out) { *out << name_of(state); }

// One thing the other account does: regtool with `words`, or this binary's child
// other_account_acts with them. "{uid}" in a word or an answer stands for the account's uid.
struct step {
  bool regtool;
  std::vector<std::string> words;
};

// A row: the steps, what each answers on a closed machine and on an opened one
// ("<exit code> <output>" for regtool, the child's line otherwise; "{refused}" is the
// closed machine's one line), and which server the opened machine's messages reach.
struct row {
  const char* name;
  std::vector<step> steps;
  std::vector<std::string> closed;
  std::vector<std::string> opened;
  const char* server = nullptr;
};

const std::vector<row>& rows() {
  static const std::vector<row> table = {
      {"HkcuWriteAndReadBack",
       {{true, {"set", "HKCU\\Software\\Other", "Account", "REG_SZ", "uid {uid}"}},
        {true, {"query", "HKCU\\Software\\Other", "Account"}},
        // The owner's HKCU is not this account's.
        {true, {"query", "HKCU\\Software\\Owner", "Account"}}},
       {"2 {refused}", "2 {refused}", "2 {refused}"},
       {"0 ", "0 HKEY_CURRENT_USER\\Software\\Other\n    Account    REG_SZ    uid {uid}\n",
        "2 regtool: cannot open HKCU\\Software\\Owner: error 2\n"}},
      {"HklmWrite",
       {{true, {"set", "HKLM\\SOFTWARE\\Other", "Account", "REG_SZ", "uid {uid}"}}},
       {"2 {refused}"},
       {"2 regtool: cannot create HKLM\\SOFTWARE\\Other: error 5: access denied: only root or the "
        "owner of the machine folder writes the machine-wide keys\n"}},
      {"ANamedEventOfItsOwn", {{false, {"event", "Global\\Other{uid}"}}}, {"event 5"}, {"event 0"}},
      {"TheOwnersNamedEvent", {{false, {"event", kOwnersEvent}}}, {"event 5"}, {"event 5"}},
      {"AFileInItsProfile", {{false, {"profile-file"}}}, {"file 5"}, {"file 0"}},
      {"ATrayClientToTheOwnersServer", {{false, {"tray", kOwnersTray}}}, {"client not started"},
       {"sent re:uid {uid}"}, kOwnersTray},
      {"ATrayClientToRootsServer", {{false, {"tray", kRootsTray}}}, {"client not started"}, {"sent re:uid {uid}"},
       kRootsTray},
  };
  return table;
}

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// As another account, with umask 077: does what argv[1..] says and says one line.
// "event NAME": creates the named event, "event <error>" (0: made or opened);
// "profile-file": writes a file in the account's profile, "file <error>";
// "tray PIPE": a tray client of the server PIPE sends "uid <uid>" and asks for a reply,
// "sent <reply>", "send <error>", or "client not started".
KVN_TEST_CHILD(other_account_acts) {
  ::umask(077);
  const std::string what = argv[1];
  try {
    if (what == "event") {
      HANDLE event = CreateEventW(nullptr, TRUE, FALSE, platform::from_utf8(argv[2]).c_str());
      const DWORD error = event != nullptr ? 0 : GetLastError();
      if (event != nullptr) CloseHandle(event);
      testing::child_say("event " + std::to_string(error));
    } else if (what == "profile-file") {
      const std::wstring path = platform::known_folder_path(platform::known_folder::user_profile) + L"\\mine.txt";
      HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      DWORD error = file != INVALID_HANDLE_VALUE ? 0 : GetLastError();
      DWORD put = 0;
      if (file != INVALID_HANDLE_VALUE && !WriteFile(file, "mine", 4, &put, nullptr)) error = GetLastError();
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
      testing::child_say("file " + std::to_string(error));
    } else if (what == "tray") {
      pipelane::testing::Recorder calls;
      void* client = StartTrayClient(&calls, &pipelane::testing::Recorder::Callback,
                                     platform::from_utf8(argv[2]).c_str());
      if (client == nullptr) {
        testing::child_say("client not started");
        return 0;
      }
      PIPE_MSG message = pipelane::testing::Message(40, 1, "uid " + std::to_string(::getuid()));
      PIPE_MSG reply{};
      const bool sent = SendMsgToServer(client, &message, &reply);
      testing::child_say(sent ? "sent " + pipelane::testing::DataOf(reply) : "send " + std::to_string(GetLastError()));
      FreePipeData(message.data);
      if (sent) FreePipeData(reply.data);
      StopClient(client);
    }
  } catch (const std::exception& e) {
    testing::child_say(std::string("exception: ") + e.what());
  }
  return 0;
}

// The owner's or root's per-machine programs: serves the tray server argv[1] and, with
// argv[2], holds the named event argv[2]. Says "serving", then "got <type> <data>" for
// each message, and at the next line stops.
KVN_TEST_CHILD(serves_the_machine) {
  pipelane::testing::Recorder calls;
  calls.before_answer = [](const PIPE_MSG& message) {
    testing::child_say("got " + std::to_string(message.type) + " " + pipelane::testing::DataOf(message));
  };
  HANDLE event = nullptr;
  if (argc > 2) {
    event = CreateEventW(nullptr, TRUE, FALSE, platform::from_utf8(argv[2]).c_str());
    if (event == nullptr) {
      testing::child_say("no event " + std::to_string(GetLastError()));
      return 1;
    }
  }
  void* server = StartTrayServer(platform::from_utf8(argv[1]).c_str(), &calls, &pipelane::testing::Recorder::Callback);
  if (server == nullptr) {
    testing::child_say("no server");
    return 1;
  }
  testing::child_say("serving");
  testing::child_hear();
  const bool stopped = StopServer(server);
  if (event != nullptr) CloseHandle(event);
  return stopped ? 0 : 2;
}

// Every entry below `root` (the folder itself too) that `uid` owns: its owner and mode.
std::map<std::string, std::pair<uid_t, mode_t>> entries_of(const std::string& root, uid_t uid) {
  namespace fs = std::filesystem;
  std::map<std::string, std::pair<uid_t, mode_t>> found;
  auto note = [&](const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && st.st_uid == uid) found[path] = {st.st_uid, st.st_mode};
  };
  note(root);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    note(it->path().string());
  return found;
}

// How the refusal names an account: its name, or its number where it has none.
std::string account_name(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

class OtherAccounts : public ::testing::TestWithParam<std::tuple<machine_state, std::size_t>> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "running real second accounts needs root";
    const std::string root = platform::machine::current().root();
    if (const std::string closed = testing::folder_above_closed_to_others(root); !closed.empty())
      GTEST_SKIP() << closed << " can't be passed by other users";
    ASSERT_EQ(::chmod(root.c_str(), 0711), 0);
    // The owner's home, where its programs make the machine folder on first use.
    const std::string home = root + "/home";
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(::chown(home.c_str(), kOwner, kOwner), 0);
    folder_ = home + "/machine";
  }

  // The owner's folder made by hand (before any program uses it), with `mode`.
  void owner_makes_folder(mode_t mode) {
    ASSERT_EQ(::mkdir(folder_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(folder_.c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(::chmod(folder_.c_str(), mode), 0);
  }

  // regtool run as `uid` (umask 077 for an account other than the owner) on the
  // machine: "<exit code> <standard output><standard error>".
  std::string regtool(uid_t uid, const std::vector<std::string>& words) {
    std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(uid), "--clear-groups", "/bin/sh", "-c",
                                     uid == kOwner ? "exec \"$0\" \"$@\"" : "umask 077 && exec \"$0\" \"$@\"",
                                     KVN_REGTOOL_PATH};
    args.insert(args.end(), words.begin(), words.end());
    const auto ran = testing::run_program(args, platform::machine::current().root() + "/regtool" +
                                                    std::to_string(++runs_),
                                          {"KVN_MACHINE=" + folder_});
    return (ran.code ? std::to_string(*ran.code) : std::string("no end")) + " " + ran.out + ran.err;
  }

  // The owner's first use: a value of HKLM (it administers the machine) and of its HKCU.
  void owner_uses_machine() {
    EXPECT_EQ(regtool(kOwner, {"set", "HKLM\\SOFTWARE\\Owner", "Account", "REG_SZ", "owner"}), "0 ");
    EXPECT_EQ(regtool(kOwner, {"set", "HKCU\\Software\\Owner", "Account", "REG_SZ", "owner"}), "0 ");
  }

  // A process of `uid` in `session` on the machine, running `child` with `args`.
  child_process start(uid_t uid, const char* session, const char* child, const std::vector<std::string>& args) {
    const child_process::other_user user{uid, uid, {"KVN_MACHINE=" + folder_, std::string("KVN_SESSION_ID=") + session}};
    return child_process::start_as(&user, child, args);
  }

  std::string folder_;
  int runs_ = 0;
};

TEST_P(OtherAccounts, AnswerAndTheOwnersMachineKept) {
  const auto [state, index] = GetParam();
  const row& r = rows()[index];
  const bool opened = state != machine_state::closed;
  switch (state) {
    case machine_state::closed:
      owner_uses_machine();
      break;
    case machine_state::opened_before_first_use:
      owner_makes_folder(0755);
      testing::open_machine_to_other_users(folder_);
      owner_uses_machine();
      break;
    case machine_state::opened_after_owner_used:
      owner_uses_machine();
      testing::open_machine_to_other_users(folder_);
      break;
    case machine_state::open_to_all_used_first_by_other:
      owner_makes_folder(0777);
      EXPECT_EQ(regtool(kOthers[0].uid, {"set", "HKCU\\Software\\First", "Account", "REG_SZ", "first"}), "0 ");
      owner_uses_machine();
      break;
  }
  if (HasFailure()) return;

  // The owner's and root's per-machine programs: each serves a tray server; the owner's
  // holds a named event.
  auto owners = start(kOwner, "1", "serves_the_machine", {kOwnersTray, kOwnersEvent});
  ASSERT_EQ(owners.read_line(60s).value_or("nothing said"), "serving");
  auto roots = start(0, "0", "serves_the_machine", {kRootsTray});
  ASSERT_EQ(roots.read_line(60s).value_or("nothing said"), "serving");
  const auto owners_entries = entries_of(folder_, kOwner);

  const std::string refused = "regtool: the machine folder " + folder_ + " belongs to " + account_name(kOwner) +
                              " (uid " + std::to_string(kOwner) +
                              "); another account uses it only where its owner opens it to others (group or other "
                              "write on the folder)\n";
  const auto& expected = opened ? r.opened : r.closed;
  for (const other_account& other : kOthers) {
    const std::string uid = std::to_string(other.uid);
    SCOPED_TRACE("uid " + uid);
    for (std::size_t i = 0; i < r.steps.size(); ++i) {
      std::vector<std::string> words;
      for (const std::string& word : r.steps[i].words) words.push_back(replaced(word, "{uid}", uid));
      std::string answer;
      if (r.steps[i].regtool) {
        answer = regtool(other.uid, words);
      } else {
        auto acts = start(other.uid, other.session, "other_account_acts", words);
        answer = acts.read_line(60s).value_or("nothing said");
        EXPECT_EQ(acts.wait_for(60s).value_or(-1), 0);
      }
      EXPECT_EQ(answer, replaced(replaced(expected[i], "{refused}", refused), "{uid}", uid)) << "step " << i;
    }
  }

  // The owner's machine is still the owner's: each of its entries as it was, and its HKLM written.
  for (const auto& [path, owner_and_mode] : owners_entries) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      ADD_FAILURE() << path << " of the owner's is gone";
      continue;
    }
    EXPECT_EQ(st.st_uid, owner_and_mode.first) << path;
    EXPECT_EQ(st.st_mode, owner_and_mode.second) << path;
  }
  EXPECT_EQ(regtool(kOwner, {"set", "HKLM\\SOFTWARE\\Owner", "After", "REG_SZ", r.name}), "0 ");

  // What each server got: one message of each other account on an opened machine, to the
  // server the row's clients sent to.
  for (auto* server : {&owners, &roots}) {
    const char* name = server == &owners ? kOwnersTray : kRootsTray;
    SCOPED_TRACE(name);
    std::vector<std::string> got;
    if (opened && r.server != nullptr && std::string(r.server) == name)
      for (const other_account& other : kOthers) got.push_back("got 40 uid " + std::to_string(other.uid));
    std::vector<std::string> said;
    server->write_line("stop");
    while (auto line = server->read_line(60s)) said.push_back(*line);
    EXPECT_EQ(said, got);
    EXPECT_EQ(server->wait_for(60s).value_or(-1), 0);
  }
}

std::vector<std::size_t> row_indexes() {
  std::vector<std::size_t> indexes;
  for (std::size_t i = 0; i < rows().size(); ++i) indexes.push_back(i);
  return indexes;
}

INSTANTIATE_TEST_SUITE_P(
    EveryStateAndAct, OtherAccounts,
    ::testing::Combine(::testing::Values(machine_state::closed, machine_state::opened_before_first_use,
                                         machine_state::opened_after_owner_used,
                                         machine_state::open_to_all_used_first_by_other),
                       ::testing::ValuesIn(row_indexes())),
    [](const ::testing::TestParamInfo<std::tuple<machine_state, std::size_t>>& info) {
      return std::string(name_of(std::get<0>(info.param))) + "_" + rows()[std::get<1>(info.param)].name;
    });

}  // namespace
}  // namespace kvn
