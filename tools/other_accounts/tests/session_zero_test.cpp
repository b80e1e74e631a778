// Session 0 of a machine opened to other accounts, end to end with real accounts: it
// belongs to nobody. Another account's tray client there is reached by the owner's tray
// server (in session 0 itself or in another) and gets its notes and replies; the owner's
// and root's clients take its name over (the owner's from root's too, never the other way
// round), and the client that lost it gets no more notes and sends nothing more.
// The tray client and server children are session_accounts_test.cpp's. A client that
// meets a server of an account it does not trust says so once per name, not at each try.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf16.h"
#include "platform/files/files.h"
#include "platform/pipes/named_pipe.h"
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

const std::map<std::string, uid_t>& actors() {
  static const std::map<std::string, uid_t> accounts = {{"owner", kOwner}, {"root", 0}, {"other", kOthers[0].uid}};
  return accounts;
}

// One step: `actor` starts a tray client in session 0 (when `say` is null) or is told
// `say`; `expect` is the line it answers.
struct step {
  const char* actor;  // "server" or a key of actors()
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
      // The owner's server in session 0 itself counted the owner as session 0's account
      // and took the other account's client for an untrusted server.
      {"TheOwnersServerInSessionZeroReachesAnotherAccountsClientUntilTheOwnersTakesItsName",
       "0",
       {{"other", nullptr, "started"},
        {"server", "send 0 first", "sent re:first"},
        {"other", "notes", "notes first"},
        {"other", "send", "sent re:uid 65534"},
        {"owner", nullptr, "started"},
        {"server", "send 0 second", "sent re:second"},
        {"owner", "notes", "notes second"},
        {"other", "notes", "notes first"},
        {"other", "send", "send 5 "},
        {"owner", "send", "sent re:uid 4242"}}},
      {"RootsClientTakesTheNameFromAnotherAccountsAndGivesItUpToTheOwners",
       "1",
       {{"other", nullptr, "started"},
        {"server", "send 0 first", "sent re:first"},
        {"root", nullptr, "started"},
        {"server", "send 0 second", "sent re:second"},
        {"root", "notes", "notes second"},
        {"other", "notes", "notes first"},
        {"other", nullptr, "not started 5 "},
        {"owner", nullptr, "started"},
        {"server", "send 0 third", "sent re:third"},
        {"owner", "notes", "notes third"},
        {"root", "notes", "notes second"},
        {"root", "send", "send 5 "},
        {"root", nullptr, "not started 5 "}}},
  };
  return table;
}

// The owner's machine folder, opened to every account before the owner's first use.
class SessionZeroMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why_not = testing::why_other_accounts_cannot_run(); !why_not.empty()) GTEST_SKIP() << why_not;
    make_opened_machine_used_by_owner(folder_);
  }

  child_process start(uid_t uid, const char* session, const char* child) {
    const child_process::other_user user{uid, uid, {"KVN_MACHINE=" + folder_, std::string("KVN_SESSION_ID=") + session}};
    return child_process::start_as(&user, child, {kOwnersTray});
  }

  std::string folder_;
};

class SessionZero : public SessionZeroMachine, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SessionZero, BelongsToNobodyAndItsClientIsReached) {
  const row& r = rows()[GetParam()];
  std::map<std::string, child_process> running;
  running.emplace("server", start(kOwner, r.server_session, "session_tray_server"));
  ASSERT_EQ(running.at("server").read_line(60s).value_or("nothing said"), "serving");
  for (std::size_t i = 0; i < r.steps.size(); ++i) {
    const step& s = r.steps[i];
    std::string answer;
    if (s.say == nullptr) {
      // A client that did not start ends on its own; one still running keeps its place.
      auto& client = running.emplace(std::string(s.actor) + "#" + std::to_string(i),
                                     start(actors().at(s.actor), "0", "session_tray_client"))
                         .first->second;
      answer = client.read_line(60s).value_or("nothing said");
      if (answer == "started") {
        running.erase(s.actor);
        running.emplace(s.actor, std::move(client));
      } else {
        EXPECT_EQ(client.wait_for(60s).value_or(-1), 0) << s.actor;
      }
      running.erase(std::string(s.actor) + "#" + std::to_string(i));
    } else {
      auto& actor = running.at(s.actor);
      actor.write_line(s.say);
      answer = actor.read_line(60s).value_or("nothing said");
    }
    EXPECT_EQ(answer, s.expect) << "step " << i << " (" << s.actor << ")";
  }
  for (auto& [key, child] : running) {
    child.write_line(key == "server" ? "stop" : "quit");
    EXPECT_EQ(child.wait_for(60s).value_or(-1), 0) << key;
  }
}

TEST_F(SessionZeroMachine, AClientSaysOnceThatItTakesAnUntrustedServerForNone) {
  auto server = start(kOthers[0].uid, "3", "session_tray_server");
  ASSERT_EQ(server.read_line(60s).value_or("nothing said"), "serving");
  auto client = start(kOwner, "1", "tries_an_untrusted_server");
  EXPECT_EQ(client.read_line(60s).value_or("nothing said"), "errors 2,2,2,2,2,2 lines 1");
  EXPECT_EQ(client.wait_for(60s).value_or(-1), 0);
  server.write_line("stop");
  EXPECT_EQ(server.wait_for(60s).value_or(-1), 0);
}

std::vector<std::size_t> row_indexes() {
  std::vector<std::size_t> indexes;
  for (std::size_t i = 0; i < rows().size(); ++i) indexes.push_back(i);
  return indexes;
}

INSTANTIATE_TEST_SUITE_P(OpenedMachine, SessionZero, ::testing::ValuesIn(row_indexes()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) { return rows()[info.param].name; });

}  // namespace
}  // namespace kvn
