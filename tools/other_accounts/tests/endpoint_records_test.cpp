// The endpoint map's records on a machine folder its owner opened to every account: a
// record counts only when its file belongs to the account of the live process it names,
// and another account's file at a process's record name never keeps that process from
// entering its elements.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/machine.h"
#include "platform/base/utf16.h"
#include "platform/rpc/detail/endpoint_map_form.h"
#include "platform/rpc/rpc.h"
#include "testing/child_process.h"
#include "testing/other_users.h"
#include "testing/program_run.h"
#include "testing/rpc_endpoint.h"
#include "tools/other_accounts/tests/accounts.h"

namespace kvn {
namespace {

using testing::child_process;
using namespace std::chrono_literals;
using namespace other_accounts;

constexpr RPC_SYNTAX_IDENTIFIER kInterfaceId = {
    {0x2b6f31c4, 0x77a0, 0x4d19, {0x9e, 0x05, 0x3a, 0x61, 0xc8, 0x12, 0xd4, 0x7b}}, {1, 0}};
constexpr const char* kInterfaceText = "2b6f31c4-77a0-4d19-9e05-3a61c812d47b";
RPC_SERVER_INTERFACE interface_spec = {sizeof(RPC_SERVER_INTERFACE), kInterfaceId, {}, nullptr, 0, nullptr, nullptr,
                                       nullptr, 0};


// The endpoints the map lists for the test's interface, sorted, comma-separated.
std::string listed_endpoints() {
  RPC_EP_INQ_HANDLE inquiry = nullptr;
  RPC_IF_ID wanted{kInterfaceId.SyntaxGUID, kInterfaceId.SyntaxVersion.MajorVersion,
                   kInterfaceId.SyntaxVersion.MinorVersion};
  if (const RPC_STATUS begun = RpcMgmtEpEltInqBegin(nullptr, RPC_C_EP_MATCH_BY_IF, &wanted, RPC_C_VERS_ALL, nullptr,
                                                    &inquiry);
      begun != RPC_S_OK)
    return "inquiry " + std::to_string(begun);
  std::vector<std::string> endpoints;
  for (;;) {
    RPC_IF_ID id{};
    RPC_BINDING_HANDLE binding = nullptr;
    if (RpcMgmtEpEltInqNextW(inquiry, &id, &binding, nullptr, nullptr) != RPC_S_OK) break;
    RPC_WSTR text = nullptr;
    RPC_WSTR endpoint = nullptr;
    RpcBindingToStringBindingW(binding, &text);
    RpcStringBindingParseW(text, nullptr, nullptr, nullptr, &endpoint, nullptr);
    endpoints.push_back(platform::to_utf8(endpoint ? endpoint : L""));
    RpcStringFreeW(&endpoint);
    RpcStringFreeW(&text);
    RpcBindingFree(&binding);
  }
  RpcMgmtEpEltInqDone(&inquiry);
  std::sort(endpoints.begin(), endpoints.end());
  std::string joined;
  for (const auto& e : endpoints) joined += (joined.empty() ? "" : ",") + e;
  return joined;
}

// A process of the machine: says "pid <pid>"; per line of the parent "register <endpoint>"
// enters it and says "registered <status>", "list" says "listed <endpoints>", "quit" ends.
KVN_TEST_CHILD(endpoint_map_process) {
  testing::child_say("pid " + std::to_string(::getpid()));
  while (auto line = testing::child_hear()) {
    if (*line == "quit") break;
    if (line->rfind("register ", 0) == 0)
      testing::child_say("registered " + std::to_string(testing::register_local_endpoint(
                                             &interface_spec, platform::from_utf8(line->substr(9)))));
    else if (*line == "list")
      testing::child_say("listed " + listed_endpoints());
  }
  return 0;
}

// The start time of process `pid` in clock ticks since boot (field 22 of its stat).
std::string start_time_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  return field;
}

class EndpointRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why_not = testing::why_other_accounts_cannot_run(); !why_not.empty()) GTEST_SKIP() << why_not;
    make_opened_machine_used_by_owner(folder_);
  }

  // A process of `uid` on the machine, and its pid.
  child_process start(uid_t uid, pid_t* pid) {
    const child_process::other_user user{uid, uid, {"KVN_MACHINE=" + folder_}};
    auto child = child_process::start_as(&user, "endpoint_map_process");
    const std::string said = child.read_line_unless_hung(60s).value_or("nothing said");
    EXPECT_EQ(said.rfind("pid ", 0), 0u) << said;
    *pid = said.rfind("pid ", 0) == 0 ? static_cast<pid_t>(std::stol(said.substr(4))) : 0;
    return child;
  }

  // Puts a file of `uid` (mode 0644) holding `text` at rpc/<name>, as that account could.
  void plant(const std::string& name, uid_t uid, const std::string& text) {
    const std::string path = folder_ + "/rpc/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(::fchown(fd, uid, uid), 0);
    ASSERT_EQ(::fchmod(fd, 0644), 0);
    ::close(fd);
  }

  static std::string ask(child_process& child, const std::string& line) {
    child.write_line(line);
    return child.read_line_unless_hung(60s).value_or("nothing said");
  }

  std::string folder_;
};

TEST_F(EndpointRecords, ARecordCountsOnlyWhenItBelongsToTheAccountOfItsProcess) {
  pid_t owners = 0, readers = 0;
  auto owner = start(kOwner, &owners);
  auto reader = start(0, &readers);
  ASSERT_GT(owners, 0);
  // A well-formed record under the live owner's process, with its start time: only the
  // file's account tells it from the owner's own.
  const std::string record = "kvn-rpc-endpoint-map 1\nprocess " + std::to_string(owners) + " " +
                             start_time_of(owners) + "\nelement " + kInterfaceText + " 1 0 " +
                             "00000000-0000-0000-0000-000000000000 " +
                             platform::rpc::detail::endpoint_map_field("forged") + " x\n";
  const std::string name = "ep-" + std::to_string(owners) + ".rec";
  plant(name, kOthers[0].uid, record);
  EXPECT_EQ(ask(reader, "list"), "listed ");
  // The same file of the owner's account is the owner's process's record.
  ASSERT_EQ(::chown((folder_ + "/rpc/" + name).c_str(), kOwner, kOwner), 0);
  EXPECT_EQ(ask(reader, "list"), "listed forged");
  for (auto* child : {&owner, &reader}) {
    child->write_line("quit");
    EXPECT_EQ(child->wait_for(60s).value_or(-1), 0);
  }
}

TEST_F(EndpointRecords, AnotherAccountsFileAtAProcesssRecordNameKeepsNoElementOut) {
  pid_t thirds = 0, readers = 0;
  auto third = start(kOthers[1].uid, &thirds);
  auto reader = start(0, &readers);
  ASSERT_GT(thirds, 0);
  plant("ep-" + std::to_string(thirds) + ".rec", kOthers[0].uid, "planted\n");
  EXPECT_EQ(ask(third, "register third-first"), "registered 0");
  EXPECT_EQ(ask(reader, "list"), "listed third-first");
  // Written again where it went (the same interface and object: the endpoint replaced).
  EXPECT_EQ(ask(third, "register third-second"), "registered 0");
  EXPECT_EQ(ask(reader, "list"), "listed third-second");
  // Gone when its process ends; the planted file stays, and counts for nothing.
  third.write_line("quit");
  EXPECT_EQ(third.wait_for_unless_hung(60s).value_or(-1), 0);
  EXPECT_EQ(ask(reader, "list"), "listed ");
  reader.write_line("quit");
  EXPECT_EQ(reader.wait_for_unless_hung(60s).value_or(-1), 0);
}

// A root service under umask 077 on the owner's closed machine: its record is 0644, so
// the owner's processes read it and list its endpoint (a record its umask kept 0600 would
// be skipped, and discovery would miss the service).
TEST(ClosedMachineEndpointRecords, ARootServiceUnderUmask077IsListedByTheOwnersProcess) {
  if (const std::string why_not = testing::why_other_accounts_cannot_run(); !why_not.empty()) GTEST_SKIP() << why_not;
  std::string folder;
  ASSERT_NO_FATAL_FAILURE(owners_machine_folder(folder));
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(folder.c_str(), kOwner, kOwner), 0);
  std::vector<std::string> args = run_as_words(kOwner);
  args.insert(args.end(), {KVN_REGTOOL_PATH, "set", "HKLM\\SOFTWARE\\Owner", "Account", "REG_SZ", "owner"});
  const auto used = testing::run_program(args, platform::machine::current().root() + "/regtool",
                                         {"KVN_MACHINE=" + folder});
  ASSERT_EQ(used.code, 0) << used.out << used.err;
  const auto start = [&](uid_t uid) {
    const child_process::other_user user{uid, uid, {"KVN_MACHINE=" + folder}};
    auto child = child_process::start_as(&user, "endpoint_map_process");
    const std::string said = child.read_line_unless_hung(60s).value_or("nothing said");
    EXPECT_EQ(said.rfind("pid ", 0), 0u) << said;
    return child;
  };
  const mode_t umask_before = ::umask(077);
  auto service = start(0);
  ::umask(umask_before);
  auto owner = start(kOwner);
  const auto ask = [](child_process& child, const std::string& line) {
    child.write_line(line);
    return child.read_line_unless_hung(60s).value_or("nothing said");
  };
  EXPECT_EQ(ask(service, "register root-service"), "registered 0");
  EXPECT_EQ(ask(owner, "list"), "listed root-service");
  for (auto* child : {&service, &owner}) {
    child->write_line("quit");
    EXPECT_EQ(child->wait_for(60s).value_or(-1), 0);
  }
}

}  // namespace
}  // namespace kvn
