// Other accounts on a machine folder that an ordinary account owns and its own
// processes made: what another account (nobody, and a second ordinary uid with no name)
// gets from regtool, named events, its profile, the machine's other calls and Pipelane,
// on a machine as the programs make it (closed), opened by its owner before or after its
// first use, and open to all from the start where the other account comes first (and is
// refused until the owner has used it). After each row the owner still writes HKLM and
// every entry of its own keeps its owner and mode. Beside the table: what another account
// can do to the owner's files of a closed machine (the lock table) and of an opened one
// (its shared places, the registry's and objects' files, a third account's profile), and
// the reporter's record of a machine it may not use.
#include <gtest/gtest.h>

#include <fcntl.h>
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
#include "platform/files/file_locks.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "platform/files/volumes.h"
#include "platform/http/trust_store.h"
#include "platform/processes/process_creation.h"
#include "platform/services/service_manager.h"
#include "platform/sync/event.h"
#include "platform/system/environment.h"
#include "platform/system/firmware_table.h"
#include "platform/system/known_folders.h"
#include "testing/child_process.h"
#include "tools/other_accounts/tests/accounts.h"
#include "testing/other_users.h"
#include "testing/program_run.h"

namespace kvn {
namespace {

using testing::child_process;
using namespace std::chrono_literals;

using namespace other_accounts;

constexpr const char* kOwnersEvent = "Global\\OwnersEvent";
constexpr const char* kOwnersTray = "\\\\.\\pipe\\OwnersTray";
constexpr const char* kRootsTray = "\\\\.\\pipe\\RootsTray";

// What the child "calls" says: each call that needs the machine, "5" where it failed
// with ERROR_ACCESS_DENIED, "-" otherwise (served, or failed for another reason: no
// such device, no firmware table on this host).
constexpr const char* kCallsRefused =
    "calls environment 5 expand 5 temp 5 volumes 5 dos-device 5 firmware 5 disk 5 services 5 process 5 trust 5";
constexpr const char* kCallsServed =
    "calls environment - expand - temp - volumes - dos-device - firmware - disk - services - process - trust -";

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
      // Every call that needs the machine answers 5 to an account it refuses, none throws.
      {"TheMachinesCalls", {{false, {"calls"}}}, {kCallsRefused}, {kCallsServed}},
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
    } else if (what == "calls") {
      std::string said = "calls";
      const auto note = [&said](const char* call, bool failed) {
        said += std::string(" ") + call + (failed && GetLastError() == ERROR_ACCESS_DENIED ? " 5" : " -");
      };
      wchar_t buffer[4096];
      SetLastError(0);
      note("environment", GetEnvironmentVariableW(L"KVN_MACHINE", buffer, 4096) == 0);
      SetLastError(0);
      note("expand", ExpandEnvironmentStringsW(L"%TEMP%", buffer, 4096) == 0);
      SetLastError(0);
      note("temp", GetTempPathW(4096, buffer) == 0);
      HANDLE volumes = FindFirstVolumeW(buffer, 4096);
      note("volumes", volumes == INVALID_HANDLE_VALUE);
      if (volumes != INVALID_HANDLE_VALUE) FindVolumeClose(volumes);
      note("dos-device", QueryDosDeviceW(L"C:", buffer, 4096) == 0);
      std::vector<unsigned char> table(1 << 16);
      note("firmware", GetSystemFirmwareTable(RSMB_PROVIDER, 0, table.data(), static_cast<DWORD>(table.size())) == 0);
      HANDLE disk = CreateFileW(L"\\\\.\\PhysicalDrive0", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
      note("disk", disk == INVALID_HANDLE_VALUE);
      if (disk != INVALID_HANDLE_VALUE) CloseHandle(disk);
      SC_HANDLE services = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
      note("services", services == nullptr);
      if (services != nullptr) CloseServiceHandle(services);
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION started{};
      wchar_t line[] = L"C:\\Windows\\no-such-program.exe";
      note("process", !CreateProcessW(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started));
      // The trust store, asked from the TLS library's callback: no context is touched
      // where no CA file is taken.
      errno = 0;
      const bool trusted = platform::add_machine_trust(nullptr);
      said += std::string(" trust ") + (!trusted && errno == EACCES ? "5" : "-");
      testing::child_say(said);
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

// other_account_acts with the same words, and after its line each line the machine's
// calls wrote to the standard error, then "end".
KVN_TEST_CHILD(acts_and_tells) {
  int lines[2];
  if (::pipe2(lines, O_NONBLOCK | O_CLOEXEC) != 0 || ::dup2(lines[1], 2) < 0) return 1;
  const int acted = kvn_test_child_other_account_acts(argc, argv);
  testing::child_say_lines_of(lines[0]);
  return acted;
}

// The owner's process that holds a range of C:\ProgramData\ranges.bin with LockFileEx:
// says "locked" (or "lock <error>") and holds it until told.
KVN_TEST_CHILD(holds_a_range) {
  HANDLE file = CreateFileW(L"C:\\ProgramData\\ranges.bin", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    testing::child_say("open " + std::to_string(GetLastError()));
    return 1;
  }
  DWORD put = 0;
  OVERLAPPED at{};
  const bool locked = WriteFile(file, std::string(64, 'o').data(), 64, &put, nullptr) &&
                      LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 16, 0, &at);
  testing::child_say(locked ? "locked" : "lock " + std::to_string(GetLastError()));
  testing::child_hear();
  CloseHandle(file);
  return 0;
}

// A second process of the owner: writes the first bytes of C:\ProgramData\ranges.bin,
// "write <error>" (33: the range is locked by another process).
KVN_TEST_CHILD(writes_the_range) {
  HANDLE file = CreateFileW(L"C:\\ProgramData\\ranges.bin", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    testing::child_say("open " + std::to_string(GetLastError()));
    return 1;
  }
  DWORD put = 0;
  const bool written = WriteFile(file, "xxxx", 4, &put, nullptr);
  testing::child_say("write " + std::to_string(written ? 0 : GetLastError()));
  CloseHandle(file);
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

// The owner's home with its machine folder's path, regtool and child processes of
// the accounts on it.
class OwnersMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why_not = testing::why_other_accounts_cannot_run(); !why_not.empty()) GTEST_SKIP() << why_not;
    owners_machine_folder(folder_);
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
    std::vector<std::string> args = {KVN_REGTOOL_PATH};
    args.insert(args.end(), words.begin(), words.end());
    return run_as(uid, args);
  }

  // The program `args` run as `uid` (umask 077 for an account other than the owner),
  // KVN_MACHINE naming the machine: "<exit code> <output><errors>".
  std::string run_as(uid_t uid, const std::vector<std::string>& program) {
    std::vector<std::string> args = run_as_words(uid);
    args.insert(args.end(), program.begin(), program.end());
    const auto ran = testing::run_program(args, platform::machine::current().root() + "/run" +
                                                    std::to_string(++runs_),
                                          {"KVN_MACHINE=" + folder_});
    return (ran.code ? std::to_string(*ran.code) : std::string("no end")) + " " + ran.out + ran.err;
  }

  // A shell command run as `uid` in the machine folder (as run_as).
  std::string shell_as(uid_t uid, const std::string& command) {
    return run_as(uid, {"/bin/sh", "-c", "cd \"$KVN_MACHINE\" && " + command});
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

class OtherAccounts : public OwnersMachine,
                      public ::testing::WithParamInterface<std::tuple<machine_state, std::size_t>> {};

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
      // Refused until the owner (or root) has used it: nothing of the machine is made by
      // an account whose files the owner's processes would take.
      owner_makes_folder(0777);
      EXPECT_EQ(regtool(kOthers[0].uid, {"set", "HKCU\\Software\\First", "Account", "REG_SZ", "first"}),
                "2 regtool: the machine folder " + folder_ + " of " + account_name(kOwner) + " (uid " +
                    std::to_string(kOwner) + ") is opened to other accounts, but neither its owner nor root has used "
                    "it yet\n");
      EXPECT_EQ(entries_of(folder_, kOthers[0].uid), (std::map<std::string, std::pair<uid_t, mode_t>>{}));
      owner_uses_machine();
      break;
  }
  if (HasFailure()) return;

  // The owner's and root's per-machine programs: each serves a tray server; the owner's
  // holds a named event.
  auto owners = start(kOwner, "1", "serves_the_machine", {kOwnersTray, kOwnersEvent});
  ASSERT_EQ(owners.read_line_unless_hung(60s).value_or("nothing said"), "serving");
  auto roots = start(0, "0", "serves_the_machine", {kRootsTray});
  ASSERT_EQ(roots.read_line_unless_hung(60s).value_or("nothing said"), "serving");
  const auto owners_entries = entries_of(folder_, kOwner);

  const std::string refused = "regtool: the machine folder " + folder_ + " belongs to " + account_name(kOwner) +
                              " (uid " + std::to_string(kOwner) +
                              "); another account uses it only where its owner opens it to that account (group "
                              "write for the folder's group's members, other write for every account)\n";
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
        answer = acts.read_line_unless_hung(60s).value_or("nothing said");
        EXPECT_EQ(acts.wait_for_unless_hung(60s).value_or(-1), 0);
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

// On a closed machine the lock table is the owner's 0644: another account can't zero the
// counts, so a second process of the owner still meets the range the first one locked.
TEST_F(OwnersMachine, AClosedMachinesLockTableIsNotWritableByAnotherAccount) {
  // Closed as 0755 (others pass the folder, not its places), not 0700, which keeps them
  // out of the folder itself.
  owner_makes_folder(0755);
  owner_uses_machine();
  auto holder = start(kOwner, "1", "holds_a_range", {});
  ASSERT_EQ(holder.read_line_unless_hung(60s).value_or("nothing said"), "locked");
  const std::string table = folder_ + "/objects/byte_range_locks.table";
  struct stat st{};
  ASSERT_EQ(::stat(table.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, kOwner);
  for (const other_account& other : kOthers) {
    SCOPED_TRACE("uid " + std::to_string(other.uid));
    // The counts only, not the table's mark at its end: a table with its mark is trusted.
    const std::string zeroed =
        shell_as(other.uid, "dd if=/dev/zero of=objects/byte_range_locks.table bs=4 count=4095 conv=notrunc 2>&1");
    EXPECT_EQ(zeroed.substr(0, 2), "1 ") << zeroed;
    EXPECT_NE(zeroed.find("Permission denied"), std::string::npos) << zeroed;
    auto writer = start(kOwner, "1", "writes_the_range", {});
    EXPECT_EQ(writer.read_line_unless_hung(60s).value_or("nothing said"), "write 33");
    EXPECT_EQ(writer.wait_for_unless_hung(60s).value_or(-1), 0);
  }
  holder.write_line("end");
  EXPECT_EQ(holder.wait_for_unless_hung(60s).value_or(-1), 0);
}

// The reporter run by another account on a closed machine ends with 5 and says why, in
// the sentence regtool says it in.
TEST_F(OwnersMachine, TheReporterSaysWhyItCantUseAClosedMachine) {
  owner_uses_machine();
  for (const other_account& other : kOthers) {
    SCOPED_TRACE("uid " + std::to_string(other.uid));
    const std::string ran = run_as(other.uid, {KVN_KESTROX_PATH});
    EXPECT_EQ(ran.substr(0, 2), "5 ") << ran;
    EXPECT_NE(ran.find("the machine folder " + folder_ + " belongs to " + account_name(kOwner) + " (uid " +
                       std::to_string(kOwner) +
                       "); another account uses it only where its owner opens it to that account (group write "
                       "for the folder's group's members, other write for every account)"),
              std::string::npos)
        << ran;
  }
}

// On a machine opened before its first use, after the owner used it: what another account
// does by hand to the owner's shared places and files. The owner's next call either is
// served as before (the change was refused) or fails naming the entry and its owner.
TEST_F(OwnersMachine, AnOpenedMachinesSharedPlacesAndFilesStayTheOwners) {
  struct tamper {
    const char* name;
    const char* command;    // run by the other account in the machine folder
    bool event;             // the owner's next call: its named event, else its regtool set of HKLM
    const char* named;      // the entry the owner's call names ("" when the call is served)
  };
  const tamper cases[] = {
      {"chmod objects", "chmod 755 objects", true, ""},
      {"chmod registry", "chmod 755 registry", false, ""},
      {"plant .namespace.lock", "rm -f objects/.namespace.lock; : > objects/.namespace.lock", true, ""},
      {"move objects", "mv objects objects.away && mkdir objects", true, "objects"},
      {"move registry", "mv registry registry.away && mkdir registry", false, "registry"},
      // registry/ is sticky: the owner's store files are not removed, so none is planted.
      {"plant store.sync", "rm -f registry/store.sync && : > registry/store.sync", false, ""},
      {"plant store.db-wal", "rm -f registry/store.db-wal && : > registry/store.db-wal", false, ""},
  };
  const std::string home = folder_.substr(0, folder_.rfind('/'));
  const other_account& other = kOthers[0];
  int made = 0;
  for (const tamper& t : cases) {
    SCOPED_TRACE(t.name);
    folder_ = home + "/machine-" + std::to_string(++made);
    owner_makes_folder(0755);
    testing::open_machine_to_other_users(folder_);
    owner_uses_machine();
    shell_as(other.uid, t.command);
    const std::string entry = folder_ + "/" + t.named;
    const std::string named = std::string(t.named).empty()
                                  ? std::string()
                                  : entry + " belongs to " + account_name(other.uid) + " (uid " +
                                        std::to_string(other.uid) + ")";
    if (t.event) {
      auto owners = start(kOwner, "1", "acts_and_tells", {"event", kOwnersEvent});
      const std::string said = owners.read_line_unless_hung(60s).value_or("nothing said");
      std::string lines;
      for (std::string line; (line = owners.read_line_unless_hung(60s).value_or("end")) != "end";) lines += line + "\n";
      EXPECT_EQ(owners.wait_for_unless_hung(60s).value_or(-1), 0);
      EXPECT_EQ(said, named.empty() ? "event 0" : "event 5") << lines;
      if (!named.empty()) {
        EXPECT_NE(lines.find(named), std::string::npos) << lines;
      }
    } else {
      const std::string answer = regtool(kOwner, {"set", "HKLM\\SOFTWARE\\Owner", "Again", "REG_SZ", t.name});
      if (named.empty()) {
        EXPECT_EQ(answer, "0 ");
      } else {
        EXPECT_TRUE(answer.starts_with("2 ") && answer.find(named) != std::string::npos) << answer;
      }
    }
  }
}

// A profile another account made in C:\Users for a third account before that account's
// first use is not the third account's profile: its calls there answer 5 and one line
// names the folder and its owner.
TEST_F(OwnersMachine, AThirdAccountsProfileMadeByAnotherIsNotUsed) {
  owner_makes_folder(0755);
  testing::open_machine_to_other_users(folder_);
  owner_uses_machine();
  const other_account& maker = kOthers[0];
  const other_account& third = kOthers[1];  // no name: its profile is C:\Users\<uid>
  const std::string profile = "drive_c/Users/" + std::to_string(third.uid);
  EXPECT_EQ(shell_as(maker.uid, "mkdir -m 777 " + profile), "0 ");
  auto acts = start(third.uid, third.session, "acts_and_tells", {"profile-file"});
  EXPECT_EQ(acts.read_line_unless_hung(60s).value_or("nothing said"), "file 5");
  std::vector<std::string> lines;
  for (std::string line; (line = acts.read_line_unless_hung(60s).value_or("end")) != "end";) lines.push_back(line);
  EXPECT_EQ(acts.wait_for_unless_hung(60s).value_or(-1), 0);
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("machine: ")) << lines[0];
  // A line writes each backslash of what it names doubled.
  EXPECT_TRUE(lines[0].ends_with("/Users/" + std::to_string(third.uid) + " belongs to " + account_name(maker.uid) +
                                 " (uid " + std::to_string(maker.uid) + "), not to " + std::to_string(third.uid) +
                                 " (uid " + std::to_string(third.uid) + "); it is not used as its profile C:\\\\Users\\\\" +
                                 std::to_string(third.uid)))
      << lines[0];
  // Nothing of the third account's is in the other account's folder.
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/" + profile + "/mine.txt"));
}

// Another account's crash dump in its profile, written without a dump service, is its
// own and 0600 whatever its umask: neither the owner nor a third account reads it.
TEST_F(OwnersMachine, AnotherAccountsDumpInItsProfileIsItsAloneWhateverItsUmask) {
  owner_makes_folder(0755);
  testing::open_machine_to_other_users(folder_);
  owner_uses_machine();
  const other_account& writer = kOthers[0];
  const other_account& third = kOthers[1];
  const std::string name = account_name(writer.uid);
  // Its first use makes its profile; then its dump folder there, under umask 022.
  EXPECT_EQ(regtool(writer.uid, {"set", "HKCU\\Software\\Mine", "Account", "REG_SZ", "mine"}), "0 ");
  const std::string dumps = "drive_c/Users/" + name + "/AppData/Local/CrashDumps";
  EXPECT_EQ(shell_as(writer.uid, "umask 022 && mkdir -p " + dumps), "0 ");
  const std::string crash = run_as(writer.uid, {"/bin/sh", "-c", "umask 022 && exec \"$0\" \"$@\"", KVN_CRASH_DEMO_PATH,
                                                "C:\\Users\\" + name + "\\AppData\\Local\\CrashDumps"});
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder_ + "/" + dumps))
    found.push_back(entry.path().string());
  ASSERT_EQ(found.size(), 1u) << crash;
  struct stat st {};
  ASSERT_EQ(::stat(found[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << found[0];
  EXPECT_EQ(st.st_uid, writer.uid);
  for (const uid_t reader : {kOwner, third.uid})
    EXPECT_FALSE(shell_as(reader, "cat '" + found[0] + "' > /dev/null").starts_with("0 ")) << reader;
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
