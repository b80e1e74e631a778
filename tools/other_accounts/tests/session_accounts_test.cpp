// Sessions of a machine opened to other accounts, end to end with real accounts: a session
// belongs to the account that holds it. Another account's tray client that names the
// owner's session (or a third account's) does not start; the owner's client takes over a
// session another account holds, and from then on that account's client gets no note of
// the owner's server and its next send is refused. Every session record stays 0644.
// Session 0 belongs to nobody: another account's tray client there is reached by the
// owner's tray server (in session 0 itself or in another) and gets its notes and replies;
// the owner's and root's clients take its name over (the owner's from root's too, never
// the other way round). A client that meets a server of an account it does not trust says
// so once per name, not at each try.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pipelane/impl/pipe_client.h"
#include "pipelane/pipelane.h"
#include "pipelane/tests/recorder.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf16.h"
#include "platform/files/files.h"
#include "platform/pipes/named_pipe.h"
#include "platform/pipes/pipe_name.h"
#include "platform/pipes/session.h"
#include "platform/pipes/wts.h"
#include "testing/child_process.h"
#include "testing/other_users.h"
#include "testing/program_run.h"
#include "tools/other_accounts/tests/accounts.h"

namespace kvn {
namespace {

using testing::child_process;
using namespace std::chrono_literals;

using namespace other_accounts;

constexpr const char* kOwnersTray = "\\\\.\\pipe\\OwnersTray";

// Who acts in a row: the owner, root, another account and a third one (without a name).
const std::map<std::string, uid_t>& actors() {
  static const std::map<std::string, uid_t> accounts = {
      {"owner", kOwner}, {"root", 0}, {"other", kOthers[0].uid}, {"third", kOthers[1].uid}};
  return accounts;
}

// The last line on this process's standard error (captured in `captured`) that the
// sessions area said; empty when none.
std::string last_session_line(int captured) {
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(captured, buffer, sizeof buffer, at);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
  std::string last;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.rfind("sessions:", 0) == 0) last = line;
    start = end + 1;
  }
  return last;
}

// As another account (umask 077), or the owner: a tray client of the server argv[1] in
// the session its KVN_SESSION_ID names. Says "started", or "not started <error> <the
// sessions area's line>" and ends. Then, per line of the parent: "notes" says the notes
// it got ("notes a,b"); "send" sends "uid <uid>" asking for a reply and says "sent <reply>"
// or "send <error> <the sessions area's last line>"; "quit" stops it.
KVN_TEST_CHILD(session_tray_client) {
  ::umask(077);
  const int captured = ::memfd_create("stderr", MFD_CLOEXEC);
  if (captured < 0 || ::dup2(captured, 2) < 0) return 3;
  pipelane::testing::Recorder notes;
  void* client = StartTrayClient(&notes, &pipelane::testing::Recorder::Callback, platform::from_utf8(argv[1]).c_str());
  if (client == nullptr) {
    const DWORD error = GetLastError();
    testing::child_say("not started " + std::to_string(error) + " " + last_session_line(captured));
    return 0;
  }
  testing::child_say("started");
  while (auto line = testing::child_hear()) {
    if (*line == "quit") break;
    if (*line == "notes") {
      std::string said = "notes ";
      for (const auto& note : notes.Messages()) said += (said.size() > 6 ? "," : "") + note.data;
      testing::child_say(said);
    } else if (*line == "send") {
      PIPE_MSG message = pipelane::testing::Message(40, 1, "uid " + std::to_string(::getuid()));
      PIPE_MSG reply{};
      const bool sent = SendMsgToServer(client, &message, &reply);
      const DWORD error = GetLastError();
      testing::child_say(sent ? "sent " + pipelane::testing::DataOf(reply)
                              : "send " + std::to_string(error) + " " + last_session_line(captured));
      FreePipeData(message.data);
      if (sent) FreePipeData(reply.data);
    }
  }
  StopClient(client);
  return 0;
}

// The owner's tray server argv[1]. Says "serving"; per line of the parent "send <session>
// <text>" sends the note <text> to that session asking for a reply and says "sent <reply>"
// or "failed"; "stop" stops it.
KVN_TEST_CHILD(session_tray_server) {
  pipelane::testing::Recorder calls;
  void* server = StartTrayServer(platform::from_utf8(argv[1]).c_str(), &calls, &pipelane::testing::Recorder::Callback);
  if (server == nullptr) {
    testing::child_say("no server");
    return 1;
  }
  testing::child_say("serving");
  while (auto line = testing::child_hear()) {
    if (*line == "stop") break;
    const std::size_t cut = line->find(' ', 5);
    const auto session = static_cast<std::uint32_t>(std::stoul(line->substr(5, cut - 5)));
    PIPE_MSG note = pipelane::testing::Message(50, 1, line->substr(cut + 1));
    PIPE_MSG reply{};
    const bool sent = SendMsgToTrayClient(server, session, &note, &reply);
    testing::child_say(sent ? "sent " + pipelane::testing::DataOf(reply) : "failed");
    FreePipeData(note.data);
    if (sent) FreePipeData(reply.data);
  }
  return StopServer(server) ? 0 : 2;
}

// As an account the machine refuses: the session calls answer instead of throwing. Says
// "parent <error>", "own <error>" (0: answered a session) and "sessions <ids>".
KVN_TEST_CHILD(session_calls_of_a_refused_account) {
  DWORD session = 0;
  const BOOL parent = ProcessIdToSessionId(static_cast<DWORD>(::getppid()), &session);
  testing::child_say("parent " + std::to_string(parent ? 0 : GetLastError()));
  const BOOL own = ProcessIdToSessionId(static_cast<DWORD>(::getpid()), &session);
  testing::child_say("own " + std::to_string(own ? 0 : GetLastError()));
  PWTS_SESSION_INFOW info = nullptr;
  DWORD count = 0;
  std::string ids = "sessions";
  if (WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count)) {
    for (DWORD i = 0; i < count; ++i) ids += " " + std::to_string(info[i].SessionId);
    WTSFreeMemory(info);
  }
  testing::child_say(ids);
  return 0;
}

// Waits for and opens the pipe argv[1] three times over, then says "errors <the opens'
// and waits' errors> lines <how many lines of its standard error say a server was
// taken as none>".
KVN_TEST_CHILD(tries_an_untrusted_server) {
  const int captured = ::memfd_create("stderr", MFD_CLOEXEC);
  if (captured < 0 || ::dup2(captured, 2) < 0) return 3;
  const std::wstring name = platform::from_utf8(argv[1]);
  std::string errors;
  for (int i = 0; i < 3; ++i) {
    WaitNamedPipeW(name.c_str(), 100);
    errors += std::to_string(GetLastError()) + ",";
    HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    errors += std::to_string(pipe == INVALID_HANDLE_VALUE ? GetLastError() : 0) + (i < 2 ? "," : "");
    if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
  }
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::pread(captured, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  int lines = 0;
  for (std::size_t at = text.find("taken as no server"); at != std::string::npos;
       at = text.find("taken as no server", at + 1))
    ++lines;
  testing::child_say("errors " + errors + " lines " + std::to_string(lines));
  return 0;
}

// A bare server of the pipe argv[1] (the first instance), serving it, or with argv[2]
// "lock only" holding its lock but not its socket file (removed: nothing serves the name).
// Says "holding" (or "not holding <error>"); at any line of the parent lets the name go and
// says "let go".
KVN_TEST_CHILD(holds_a_pipe_name) {
  const std::wstring name = platform::from_utf8(argv[1]);
  HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    testing::child_say("not holding " + std::to_string(GetLastError()));
    return 0;
  }
  if (std::string(argv[2]) == "lock only") {
    const std::string socket =
        platform::machine::current().root() + "/pipes/" + platform::pipe_name::parse(name)->socket_file();
    if (::unlink(socket.c_str()) != 0) {
      testing::child_say("socket file not removed: " + socket);
      return 1;
    }
  }
  testing::child_say("holding");
  testing::child_hear();
  CloseHandle(pipe);
  testing::child_say("let go");
  return 0;
}

// As another account (umask 077), or the owner: a tray client of the server argv[1] in the
// session its KVN_SESSION_ID names, which waits up to argv[2] ms for a held name, paused
// after a create that failed because another process held the name: says "paused" there
// and goes on at the parent's next line. Then
// says "started" or "not started <error>", and "took <ms> held <n> unremovable <m>": how
// long the start took, and how many lines of its standard error named the name's holder
// and a file it can't remove. A started client stops at the parent's next line.
KVN_TEST_CHILD(paused_tray_client) {
  ::umask(077);
  const int captured = ::memfd_create("stderr", MFD_CLOEXEC);
  if (captured < 0 || ::dup2(captured, 2) < 0) return 3;
  pipelane::SetNameHandOverWaitForTesting(static_cast<DWORD>(std::stoul(argv[2])));
  pipelane::SetNameRetryHookForTesting([] {
    testing::child_say("paused");
    testing::child_hear();
  });
  pipelane::testing::Recorder notes;
  const auto start = std::chrono::steady_clock::now();
  void* client = StartTrayClient(&notes, &pipelane::testing::Recorder::Callback, platform::from_utf8(argv[1]).c_str());
  const DWORD error = GetLastError();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::pread(captured, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  const auto count = [&](const char* what) {
    int lines = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++lines;
    return std::to_string(lines);
  };
  testing::child_say(client != nullptr ? "started" : "not started " + std::to_string(error));
  testing::child_say("took " + std::to_string(took.count()) + " held " + count("is held by another server") +
                     " unremovable " + count("can't be removed"));
  if (client != nullptr) {
    testing::child_hear();
    StopClient(client);
  }
  return 0;
}

// One step of a row: `actor` starts a tray client in `session` (when `say` is null) or is
// told `say`; `expect` is the line it answers. "{owner}", "{other}" and "{third}" stand for
// "<name> (uid N)" of that account. A client that does not start leaves the actor's
// running one in its place.
struct step {
  const char* actor;  // "server" or a key of actors()
  const char* session;
  const char* say;
  const char* expect;
};

struct row {
  const char* name;
  const char* server_session;  // the owner's tray server's session
  std::vector<step> steps;
};

const std::vector<row>& rows() {
  static const std::vector<row> table = {
      {"TheOwnersSessionIsRefusedBeforeAndAfterItsTrayClientStarts",
       "1",
       {{"other", "1", nullptr, "not started 5 sessions: session 1 is held by {owner}"},
        {"owner", "1", nullptr, "started"},
        {"server", nullptr, "send 1 hello", "sent re:hello"},
        {"owner", nullptr, "notes", "notes hello"},
        {"owner", nullptr, "send", "sent re:uid 4242"},
        {"other", "1", nullptr, "not started 5 sessions: session 1 is held by {owner}"},
        {"third", "1", nullptr, "not started 5 sessions: session 1 is held by {owner}"}}},
      {"AnotherAccountsSessionIsTakenOverByTheOwner",
       "1",
       {{"other", "6", nullptr, "started"},
        {"server", nullptr, "send 6 first", "sent re:first"},
        {"other", nullptr, "notes", "notes first"},
        {"third", "6", nullptr, "not started 5 sessions: session 6 is held by {other}"},
        {"owner", "6", nullptr, "started"},
        {"server", nullptr, "send 6 second", "sent re:second"},
        {"owner", nullptr, "notes", "notes second"},
        {"other", nullptr, "notes", "notes first"},
        {"other", nullptr, "send", "send 5 sessions: session 6 is held by {owner}"},
        {"owner", nullptr, "send", "sent re:uid 4242"}}},
      // Session 0: the owner's server in session 0 itself reaches another account's client
      // until the owner's own client takes the name.
      {"TheOwnersServerInSessionZeroReachesAnotherAccountsClientUntilTheOwnersTakesItsName",
       "0",
       {{"other", "0", nullptr, "started"},
        {"server", nullptr, "send 0 first", "sent re:first"},
        {"other", nullptr, "notes", "notes first"},
        {"other", nullptr, "send", "sent re:uid 65534"},
        {"owner", "0", nullptr, "started"},
        {"server", nullptr, "send 0 second", "sent re:second"},
        {"owner", nullptr, "notes", "notes second"},
        {"other", nullptr, "notes", "notes first"},
        {"other", nullptr, "send", "send 5 "},
        {"owner", nullptr, "send", "sent re:uid 4242"}}},
      {"RootsClientTakesSessionZerosNameFromAnotherAccountsAndGivesItUpToTheOwners",
       "1",
       {{"other", "0", nullptr, "started"},
        {"server", nullptr, "send 0 first", "sent re:first"},
        {"root", "0", nullptr, "started"},
        {"server", nullptr, "send 0 second", "sent re:second"},
        {"root", nullptr, "notes", "notes second"},
        {"other", nullptr, "notes", "notes first"},
        {"other", "0", nullptr, "not started 5 "},
        {"owner", "0", nullptr, "started"},
        {"server", nullptr, "send 0 third", "sent re:third"},
        {"owner", nullptr, "notes", "notes third"},
        {"root", nullptr, "notes", "notes second"},
        {"root", nullptr, "send", "send 5 "},
        {"root", "0", nullptr, "not started 5 "}}},
  };
  return table;
}

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// The owner's machine folder, opened to every account before the owner's first use.
class SessionOwnersMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why_not = testing::why_other_accounts_cannot_run(); !why_not.empty()) GTEST_SKIP() << why_not;
    make_opened_machine_used_by_owner(folder_);
  }

  // A process of `uid` in `session` on the machine, running `child` with `args`.
  child_process start(uid_t uid, const char* session, const char* child, const std::vector<std::string>& args) {
    const child_process::other_user user{uid, uid, {"KVN_MACHINE=" + folder_, std::string("KVN_SESSION_ID=") + session}};
    return child_process::start_as(&user, child, args);
  }

  std::string folder_;
};

class SessionAccounts : public SessionOwnersMachine, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SessionAccounts, ASessionIsItsHoldersAndSessionZeroNobodys) {
  const row& r = rows()[GetParam()];
  std::map<std::string, child_process> running;
  running.emplace("server", start(kOwner, r.server_session, "session_tray_server", {kOwnersTray}));
  ASSERT_EQ(running.at("server").read_line_unless_hung(60s).value_or("nothing said"), "serving");
  for (std::size_t i = 0; i < r.steps.size(); ++i) {
    const step& s = r.steps[i];
    std::string expected = s.expect;
    for (const auto& [key, uid] : actors())
      expected = replaced(expected, "{" + key + "}", account_name(uid) + " (uid " + std::to_string(uid) + ")");
    std::string answer;
    if (s.say == nullptr) {
      auto client = start(actors().at(s.actor), s.session, "session_tray_client", {kOwnersTray});
      answer = client.read_line_unless_hung(60s).value_or("nothing said");
      if (answer == "started") {
        running.erase(s.actor);
        running.emplace(s.actor, std::move(client));
      } else {
        EXPECT_EQ(client.wait_for_unless_hung(60s).value_or(-1), 0) << s.actor;
      }
    } else {
      auto& actor = running.at(s.actor);
      actor.write_line(s.say);
      answer = actor.read_line_unless_hung(60s).value_or("nothing said");
    }
    EXPECT_EQ(answer, expected) << "step " << i << " (" << s.actor << ")";
  }
  // Every account reads the records, none but its maker writes one.
  namespace fs = std::filesystem;
  std::error_code ec;
  int records = 0;
  for (const auto& entry : fs::directory_iterator(folder_ + "/sessions", ec)) {
    struct stat st{};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << entry.path() << " of uid " << st.st_uid;
    ++records;
  }
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_GT(records, 0);
  for (auto& [key, child] : running) {
    child.write_line(key == "server" ? "stop" : "quit");
    EXPECT_EQ(child.wait_for_unless_hung(60s).value_or(-1), 0) << key;
  }
}

// The machine closed again by its owner: another account's session calls answer 5.
TEST_F(SessionOwnersMachine, ClosedAgainAnotherAccountsSessionCallsAnswerFive) {
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  auto server = start(kOwner, "1", "session_tray_server", {kOwnersTray});
  ASSERT_EQ(server.read_line_unless_hung(60s).value_or("nothing said"), "serving");
  auto refused = start(65534, "1", "session_calls_of_a_refused_account", {});
  std::vector<std::string> said;
  while (auto line = refused.read_line_unless_hung(60s)) said.push_back(*line);
  EXPECT_EQ(said, (std::vector<std::string>{"parent 5", "own 5", "sessions 0"}));
  EXPECT_EQ(refused.wait_for_unless_hung(60s).value_or(-1), 0);
  server.write_line("stop");
  EXPECT_EQ(server.wait_for_unless_hung(60s).value_or(-1), 0);
}

// A client that meets a server of an account it does not trust (another account's, in
// session 3) takes it for no server and says so once, not at each try.
TEST_F(SessionOwnersMachine, AClientSaysOnceThatItTakesAnUntrustedServerForNone) {
  auto server = start(kOthers[0].uid, "3", "session_tray_server", {kOwnersTray});
  ASSERT_EQ(server.read_line_unless_hung(60s).value_or("nothing said"), "serving");
  auto client = start(kOwner, "1", "tries_an_untrusted_server", {kOwnersTray});
  EXPECT_EQ(client.read_line_unless_hung(60s).value_or("nothing said"), "errors 2,2,2,2,2,2 lines 1");
  EXPECT_EQ(client.wait_for_unless_hung(60s).value_or(-1), 0);
  server.write_line("stop");
  EXPECT_EQ(server.wait_for_unless_hung(60s).value_or(-1), 0);
}

// The owner's tray client in session 6 (or a third account's) whose first create another
// process's hold on the name refused, paused there: a name given up in the pause is taken
// without waiting out the client's limit; a lock held by a process that serves nothing is
// waited for until the limit from the failed create, once, and then answered with 5, its
// holder named once; a create refused because another account's socket file can't be
// removed answers 5 at once (the client is never paused). The client's limit is 10 s here
// (3 s by default): a loaded machine's start and pause fit within it.
TEST_F(SessionOwnersMachine, ATrayClientTakesANameFreedAfterItsFailedCreate) {
  struct Case {
    const char* name;
    const char* holding;   // how another account holds the client pipe's name: "serving",
                           // "lock only", or "killed" (its files left)
    uid_t client;
    bool paused;           // the client meets the held name and is paused
    bool let_go_in_pause;  // the holder lets the name go in the pause
    const char* answer;
    int held_lines;
    int unremovable_lines;
  };
  const Case cases[] = {
      {"the holder gives the name up in the pause", "serving", kOwner, true, true, "started", 0, 0},
      {"a lock held by a process that serves nothing", "lock only", kOwner, true, false, "not started 5", 1, 0},
      {"another account's socket file it can't remove", "killed", kOthers[1].uid, false, false, "not started 5", 0, 1},
  };
  constexpr int kLimitMs = 10000;
  const std::string client_pipe = platform::to_utf8(pipelane::ClientPipeName(platform::from_utf8(kOwnersTray), 6));
  const std::string home = std::filesystem::path(folder_).parent_path();
  int machines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a machine of its own, opened and used by the owner as SetUp's.
    if (machines++ > 0) {
      folder_ = home + "/machine-" + std::to_string(machines);
      ASSERT_NO_FATAL_FAILURE(open_machine_used_by_owner(folder_));
    }
    auto server = start(kOwner, "1", "session_tray_server", {kOwnersTray});
    ASSERT_EQ(server.read_line_unless_hung(60s).value_or("nothing said"), "serving");
    auto holder = start(kOthers[0].uid, kOthers[0].session, "holds_a_pipe_name",
                        {client_pipe, std::string(c.holding) == "lock only" ? "lock only" : "serving"});
    ASSERT_EQ(holder.read_line_unless_hung(60s).value_or("nothing said"), "holding");
    if (std::string(c.holding) == "killed") {
      holder.kill(SIGKILL);
      holder.wait_for_unless_hung(60s);
    }
    auto client = start(c.client, "6", "paused_tray_client", {kOwnersTray, std::to_string(kLimitMs)});
    std::string said = client.read_line_unless_hung(60s).value_or("nothing said");
    if (c.paused) {
      ASSERT_EQ(said, "paused");
      if (c.let_go_in_pause) {
        holder.write_line("let go");
        ASSERT_EQ(holder.read_line_unless_hung(60s).value_or("nothing said"), "let go");
        EXPECT_EQ(holder.wait_for_unless_hung(60s).value_or(-1), 0);
      }
      client.write_line("go");
      said = client.read_line_unless_hung(60s).value_or("nothing said");
    }
    EXPECT_EQ(said, c.answer);
    const std::string timing = client.read_line_unless_hung(60s).value_or("nothing said");
    int took = -1, held = -1, unremovable = -1;
    ASSERT_EQ(std::sscanf(timing.c_str(), "took %d held %d unremovable %d", &took, &held, &unremovable), 3) << timing;
    // `took` runs from the client's start, before its failed create: a lock kept to the end
    // is waited for the whole limit, and once (below two limits); a name given up in the
    // pause, or a create refused otherwise, is answered before the limit.
    if (c.paused && !c.let_go_in_pause) {
      EXPECT_GE(took, kLimitMs) << timing;
      EXPECT_LT(took, 2 * kLimitMs) << timing;
    } else {
      EXPECT_LT(took, kLimitMs) << timing;
    }
    EXPECT_EQ(held, c.held_lines) << timing;
    EXPECT_EQ(unremovable, c.unremovable_lines) << timing;
    if (said == "started") client.write_line("quit");
    EXPECT_EQ(client.wait_for_unless_hung(60s).value_or(-1), 0);
    if (std::string(c.holding) != "killed" && !c.let_go_in_pause) {
      holder.write_line("let go");
      EXPECT_EQ(holder.wait_for_unless_hung(60s).value_or(-1), 0);
    }
    server.write_line("stop");
    EXPECT_EQ(server.wait_for_unless_hung(60s).value_or(-1), 0);
  }
}

std::vector<std::size_t> row_indexes() {
  std::vector<std::size_t> indexes;
  for (std::size_t i = 0; i < rows().size(); ++i) indexes.push_back(i);
  return indexes;
}

INSTANTIATE_TEST_SUITE_P(OpenedMachine, SessionAccounts, ::testing::ValuesIn(row_indexes()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) { return rows()[info.param].name; });

}  // namespace
}  // namespace kvn
