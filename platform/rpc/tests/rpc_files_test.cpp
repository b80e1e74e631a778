// The endpoint's socket file in an rpc/ folder that someone else may write: a link put
// in place of the new socket before its mode is set, a server of a folder owned by
// another uid, and a client that finds a link at the socket's name.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>

#include "platform/base/detail/server_name_lock.h"
#include "platform/base/machine.h"
#include "platform/base/utf16.h"
#include "platform/rpc/accounts.h"
#include "platform/rpc/detail/rpc_internal.h"
#include "platform/rpc/tests/rpc_test_interface.h"
#include "testing/child_process.h"
#include "testing/other_users.h"
#include "testing/temp_machine.h"

using kvn::testing::child_process;
using namespace rpc_test;

namespace {

namespace detail = kvn::platform::rpc::detail;

std::string socket_path(const std::wstring& endpoint) {
  return detail::rpc_folder() + "/" + detail::endpoint_hash(endpoint) + ".sock";
}

// --- the socket replaced between bind and the mode change ----------------------------------

std::string g_scratch;
std::string g_bound_at;

// Renames a link to the scratch file over the endpoint's new socket file at its temporary
// name, as the owner of the folder could.
void plant_link_over_socket(const std::string& bound) {
  g_bound_at = bound;
  const std::string link = bound + ".planted";
  if (::symlink(g_scratch.c_str(), link.c_str()) != 0 || ::rename(link.c_str(), bound.c_str()) != 0)
    std::perror("planting the link");
}

TEST(RpcEndpointFiles, SocketReplacedByALinkBeforeItsModeIsSetFailsAndLeavesTheTargetAlone) {
  const std::wstring endpoint = unique_name(L"replaced");
  g_scratch = kvn::platform::machine::current().root() + "/scratch";
  FILE* scratch = std::fopen(g_scratch.c_str(), "w");
  ASSERT_NE(scratch, nullptr);
  std::fclose(scratch);
  ASSERT_EQ(::chmod(g_scratch.c_str(), 0600), 0);

  kvn::platform::detail::set_server_socket_bound_hook_for_testing(&plant_link_over_socket);
  const RPC_STATUS status =
      RpcServerUseProtseqEpW(const_cast<wchar_t*>(L"ncalrpc"), 10, const_cast<wchar_t*>(endpoint.c_str()), nullptr);
  kvn::platform::detail::set_server_socket_bound_hook_for_testing(nullptr);
  EXPECT_EQ(status, RPC_S_ACCESS_DENIED);
  struct stat st{};
  ASSERT_EQ(::stat(g_scratch.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nothing was put at the name, and the temporary name is gone with what was planted there.
  EXPECT_NE(::lstat(socket_path(endpoint).c_str(), &st), 0);
  ASSERT_FALSE(g_bound_at.empty());
  EXPECT_NE(::lstat(g_bound_at.c_str(), &st), 0);

  // The endpoint was closed, its name let go: a second registration takes it.
  EXPECT_EQ(
      RpcServerUseProtseqEpW(const_cast<wchar_t*>(L"ncalrpc"), 10, const_cast<wchar_t*>(endpoint.c_str()), nullptr),
      RPC_S_OK);
  ASSERT_EQ(::stat(g_scratch.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// What put_folder_at_the_name puts at g_endpoint_socket: an empty folder, or one with an
// entry.
std::string g_endpoint_socket;
bool g_with_entry = false;

void put_folder_at_the_name(const std::string&) {
  EXPECT_EQ(::mkdir(g_endpoint_socket.c_str(), 0755), 0);
  if (g_with_entry) {
    EXPECT_EQ(::mkdir((g_endpoint_socket + "/entry").c_str(), 0755), 0);
  }
}

// A folder put at the endpoint's socket file name once its socket is bound (at its
// temporary name), as another process could: an empty one is removed and the endpoint
// served; one with an entry stays, and the registration answers RPC_S_ACCESS_DENIED with
// one line naming it and whose it is, and lets the name go.
TEST(RpcEndpointFiles, AFolderPutAtTheSocketsNameAfterItsBindIsRemovedOrNamed) {
  for (const bool with_entry : {false, true}) {
    SCOPED_TRACE(with_entry ? "a folder with an entry" : "an empty folder");
    const std::wstring endpoint = unique_name(with_entry ? L"full-folder" : L"empty-folder");
    g_endpoint_socket = socket_path(endpoint);
    g_with_entry = with_entry;
    kvn::platform::detail::set_server_socket_bound_hook_for_testing(&put_folder_at_the_name);
    ::testing::internal::CaptureStderr();
    const RPC_STATUS status =
        RpcServerUseProtseqEpW(const_cast<wchar_t*>(L"ncalrpc"), 10, const_cast<wchar_t*>(endpoint.c_str()), nullptr);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    kvn::platform::detail::set_server_socket_bound_hook_for_testing(nullptr);
    struct stat st{};
    if (!with_entry) {
      EXPECT_EQ(status, RPC_S_OK);
      EXPECT_EQ(lines, "");
      ASSERT_EQ(::lstat(g_endpoint_socket.c_str(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
      continue;
    }
    EXPECT_EQ(status, RPC_S_ACCESS_DENIED);
    EXPECT_EQ(lines, "rpc: the socket file " + g_endpoint_socket + " is a folder of " +
                         kvn::platform::account_of(::geteuid()) + " and can't be removed (it is not empty); the endpoint " +
                         kvn::platform::to_utf8(endpoint) + " is not served\n");
    std::filesystem::remove_all(g_endpoint_socket);
    EXPECT_EQ(
        RpcServerUseProtseqEpW(const_cast<wchar_t*>(L"ncalrpc"), 10, const_cast<wchar_t*>(endpoint.c_str()), nullptr),
        RPC_S_OK);
  }
  for (const auto& entry : std::filesystem::directory_iterator(detail::rpc_folder()))
    EXPECT_NE(entry.path().filename().string().rfind(".bound-", 0), 0u) << entry.path();
}


// --- a root server on a machine folder owned by a user ---------------------------------------

constexpr uid_t folder_owner = 65534;

// Becomes `folder_owner` and calls the endpoint argv[1] of the machine folder argv[2] once.
KVN_TEST_CHILD(rpc_folder_owner_client) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(folder_owner) != 0 || ::setuid(folder_owner) != 0) {
    kvn::testing::child_say("cannot become the folder's owner");
    return 1;
  }
  kvn::platform::machine::switch_to(argv[2]);
  RPC_BINDING_HANDLE h = bind_to(kvn::platform::from_utf8(argv[1]));
  LONG result = -1;
  const RPC_STATUS st = rpc_test::Sleep(h, 0, &result);
  RpcBindingFree(&h);
  kvn::testing::child_say("status " + std::to_string(st) + " result " + std::to_string(result));
  return 0;
}

// Serves argv[1] as root in the machine folder argv[2] (another uid's), says the
// registration's status and the socket file's mode and owner, and serves until told to
// quit. A process of its own: the server takes the folder's owner once per process, and
// the test process must keep its own.
KVN_TEST_CHILD(rpc_root_server_of_owned_folder) {
  kvn::platform::machine::switch_to(argv[2]);
  const std::wstring name = kvn::platform::from_utf8(argv[1]);
  const RPC_STATUS status = serve(name);
  struct stat st{};
  const bool socket = ::lstat(socket_path(name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  kvn::testing::child_say(fmt::format("ready {} {:o} {}", status, socket ? st.st_mode & 0777 : 0,
                                      socket ? st.st_uid : 0));
  while (auto line = kvn::testing::child_hear())
    if (*line == "quit") break;
  return 0;
}

// Root's socket file is given to the owner, 0600 on a closed machine (the owner's and
// root's processes reach it), as open as the folder on an opened one; the owner's client
// reaches root's server on both.
TEST(RpcEndpointFiles, OwnerOfTheMachineFolderReachesTheEndpointOfARootServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "serving a folder of another uid as root needs root";
  const std::string root = kvn::platform::machine::current().root();
  if (const std::string closed = kvn::testing::folder_above_closed_to_others(root); !closed.empty())
    GTEST_SKIP() << closed << " can't be passed by other users";
  ASSERT_EQ(::chmod(root.c_str(), 0711), 0);
  struct row {
    const char* machine;
    mode_t mode;
    std::string ready;
  };
  const std::string owner = std::to_string(folder_owner);
  const row rows[] = {{"closed", 0755, "ready 0 600 " + owner}, {"opened", 0777, "ready 0 666 " + owner}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.machine);
    const std::string folder = root + "/" + r.machine;
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chown(folder.c_str(), folder_owner, folder_owner), 0);
    ASSERT_EQ(::chmod(folder.c_str(), r.mode), 0);
    const std::wstring name = unique_name(L"owned");
    auto server = child_process::start("rpc_root_server_of_owned_folder", {kvn::platform::to_utf8(name), folder});
    EXPECT_EQ(server.read_line().value_or("none"), r.ready);
    auto child = child_process::start("rpc_folder_owner_client", {kvn::platform::to_utf8(name), folder});
    EXPECT_EQ(child.read_line().value_or("none"), "status 0 result 0");
    EXPECT_EQ(child.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
    server.write_line("quit");
    EXPECT_EQ(server.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  }
}

// Serves argv[1] as root in the machine folder argv[2], says "ready <status> <socket
// file name>" and serves until told to quit.
KVN_TEST_CHILD(rpc_root_server_of_a_folder) {
  kvn::platform::machine::switch_to(argv[2]);
  const std::wstring name = kvn::platform::from_utf8(argv[1]);
  const RPC_STATUS status = serve(name);
  kvn::testing::child_say(fmt::format("ready {} {}.sock", status, detail::endpoint_hash(name)));
  while (auto line = kvn::testing::child_hear())
    if (*line == "quit") break;
  return 0;
}

// The owner moves its machine folder away while a root server serves it and links the
// name to the folder of another account: a caller of that account is still refused (the
// machine's owner is the one recorded when the server took the folder).
TEST(RpcEndpointFiles, RootServerRefusesAForeignCallerAfterTheMachineFolderWasSwapped) {
  if (::geteuid() != 0) GTEST_SKIP() << "serving a folder of another uid as root needs root";
  const std::string root = kvn::platform::machine::current().root();
  if (const std::string closed = kvn::testing::folder_above_closed_to_others(root); !closed.empty())
    GTEST_SKIP() << closed << " can't be passed by other users";
  ASSERT_EQ(::chmod(root.c_str(), 0711), 0);
  const uid_t foreign = kvn::testing::standard_user_uid();
  const std::string owned = root + "/owned", theirs = root + "/theirs";
  for (const auto& [folder, uid] : {std::pair{owned, folder_owner}, std::pair{theirs, foreign}}) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chown(folder.c_str(), uid, uid), 0);
  }
  // Opened by its owner, so that the socket file lets the foreign caller connect and
  // the server's accept check, not the file's mode, refuses it.
  ASSERT_EQ(::chmod(owned.c_str(), 0777), 0);
  const std::wstring name = unique_name(L"swapped");
  auto server = child_process::start("rpc_root_server_of_a_folder", {kvn::platform::to_utf8(name), owned});
  const std::string ready = server.read_line().value_or("none");
  ASSERT_EQ(ready.rfind("ready 0 ", 0), 0u) << ready;
  const std::string socket = ready.substr(8);
  const std::string moved = owned + "-moved";
  ASSERT_EQ(::rename(owned.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(theirs.c_str(), owned.c_str()), 0);
  ASSERT_EQ(::lchown(owned.c_str(), folder_owner, folder_owner), 0);
  std::string said;
  const std::string command = "timeout 120 python3 " KVN_RPC_HOSTILE_CLIENT " '" + moved + "/rpc' '" + socket + "' " +
                              interface_text() + " --as-uid " + std::to_string(foreign);
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) said += buffer;
    ::pclose(pipe);
  }
  EXPECT_EQ(said, "other_uid closed\n");
  server.write_line("quit");
  EXPECT_EQ(server.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
}

// --- a link at the socket's name to a server of another machine folder ------------------------

// Serves argv[1] in the machine folder it was started in until told to quit.
KVN_TEST_CHILD(rpc_other_machine_server) {
  kvn::testing::child_say("ready " + std::to_string(serve(kvn::platform::from_utf8(argv[1]))));
  while (auto line = kvn::testing::child_hear())
    if (*line == "quit") break;
  return 0;
}

TEST(RpcEndpointFiles, ClientRefusesALinkAtTheSocketNameToAnotherMachinesServer) {
  const std::wstring theirs = unique_name(L"theirs"), ours = unique_name(L"ours");
  kvn::testing::temp_machine other;  // KVN_MACHINE names another folder while it lives
  auto child = child_process::start("rpc_other_machine_server", {kvn::platform::to_utf8(theirs)});
  ASSERT_EQ(child.read_line().value_or("none"), "ready 0");
  const std::string their_socket = other.host_path() + "/rpc/" + detail::endpoint_hash(theirs) + ".sock";
  ASSERT_EQ(::symlink(their_socket.c_str(), socket_path(ours).c_str()), 0);

  // The link leads to a live server: a connect that follows it gets through.
  {
    sockaddr_un addr{};
    unsigned length = 0;
    ASSERT_TRUE(detail::endpoint_address(ours, &addr, &length));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), length), 0);
    ::close(fd);
  }
  RPC_BINDING_HANDLE h = bind_to(ours);
  LONG result = -1;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(rpc_test::Sleep(h, 0, &result), RPC_S_SERVER_UNAVAILABLE);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  RpcBindingFree(&h);
  child.write_line("quit");
  EXPECT_EQ(child.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
}

// --- the rpc/ folder replaced by a link ------------------------------------------------------

// What a folder holds: each name with its kind, inode, mode, owner, size, change time and
// content.
using folder_listing = std::map<std::string, std::string>;

folder_listing list_folder(const std::string& folder) {
  folder_listing out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    struct stat st{};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    std::ostringstream text;
    text << std::oct << st.st_mode << std::dec << ' ' << st.st_ino << ' ' << st.st_uid << ' ' << st.st_size << ' '
         << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec << ' ' << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec;
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(entry.path());
      text << ' ' << std::string(std::istreambuf_iterator<char>(in), {});
    }
    out[entry.path().filename()] = text.str();
  }
  return out;
}

// Serves argv[1] in its machine folder, lists the endpoint map, says the registration's
// status and ends (its endpoint files are removed at exit).
KVN_TEST_CHILD(rpc_server_in_linked_folder) {
  const RPC_STATUS status = serve(kvn::platform::from_utf8(argv[1]));
  RPC_EP_INQ_HANDLE inquiry = nullptr;
  if (RpcMgmtEpEltInqBegin(nullptr, RPC_C_EP_ALL_ELTS, nullptr, 0, nullptr, &inquiry) == RPC_S_OK)
    RpcMgmtEpEltInqDone(&inquiry);
  kvn::testing::child_say("status " + std::to_string(status));
  return 0;
}

// Replaces the machine's rpc/ folder with a link to `target`, in which the endpoint's
// lock and socket files and a stale endpoint map record are planted; a server started
// afterwards in a child is refused with 5 and changes nothing in `target`, also as it
// ends.
void expect_linked_rpc_folder_refused(const std::string& target) {
  const std::string rpc = kvn::platform::machine::current().root() + "/rpc";
  const std::wstring name = unique_name(L"linked");
  for (const auto& [file, text] : std::map<std::string, std::string>{
           {detail::endpoint_hash(name) + ".lock", "planted lock\n"},
           {detail::endpoint_hash(name) + ".sock", "planted socket\n"},
           {"ep-1.rec", "kvn-rpc-endpoint-map 1\nprocess 1 1\n"}}) {
    std::ofstream(target + "/" + file) << text;
    ASSERT_EQ(::chmod((target + "/" + file).c_str(), 0600), 0);
  }
  std::filesystem::remove_all(rpc);
  ASSERT_EQ(::symlink(target.c_str(), rpc.c_str()), 0);
  const folder_listing before = list_folder(target);

  auto child = child_process::start("rpc_server_in_linked_folder", {kvn::platform::to_utf8(name)});
  EXPECT_EQ(child.read_line().value_or("none"), "status " + std::to_string(RPC_S_ACCESS_DENIED));
  EXPECT_EQ(child.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  EXPECT_EQ(list_folder(target), before);
}

TEST(RpcEndpointFiles, RpcFolderReplacedByALinkIsRefusedAndItsTargetLeftAlone) {
  const std::string target = kvn::platform::machine::current().root() + "/scratch";
  ASSERT_TRUE(std::filesystem::create_directory(target));
  expect_linked_rpc_folder_refused(target);
}

// The same as root on a machine folder of another uid, the link leading to a folder only
// root may use.
TEST(RpcEndpointFiles, RootServerRefusesALinkedRpcFolderOfAUsersMachine) {
  if (::geteuid() != 0) GTEST_SKIP() << "serving a folder of another uid as root needs root";
  const std::string root = kvn::platform::machine::current().root();
  const std::string target = root + "/root-only";
  ASSERT_TRUE(std::filesystem::create_directory(target));
  ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
  ASSERT_EQ(::lchown(root.c_str(), folder_owner, folder_owner), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.path() != target) {
      ASSERT_EQ(::lchown(entry.path().c_str(), folder_owner, folder_owner), 0) << entry.path();
    }
  expect_linked_rpc_folder_refused(target);
}

// --- whom a client reaches ----------------------------------------------------------------------

// Serves argv[1] in its machine folder (KVN_MACHINE), says "ready <status>" and serves
// until told to quit.
KVN_TEST_CHILD(rpc_account_server) {
  kvn::testing::child_say("ready " + std::to_string(serve(kvn::platform::from_utf8(argv[1]))));
  while (auto line = kvn::testing::child_hear())
    if (*line == "quit") break;
  return 0;
}

std::vector<std::string> g_client_log;
void keep_client_log(const char* line) { g_client_log.emplace_back(line); }

// Calls the endpoint argv[1] of its machine folder once, through a binding narrowed to
// its own account's and root's servers when argv[2] is "own"; says "status <status>",
// then each log line of the runtime ("log <line>"), then "end".
KVN_TEST_CHILD(rpc_account_client) {
  kvn::platform::rpc::set_log_sink(&keep_client_log);
  RPC_BINDING_HANDLE h = bind_to(kvn::platform::from_utf8(argv[1]));
  RPC_STATUS st = std::string(argv[2]) == "own" ? kvn::platform::rpc::binding_require_own_server(h) : RPC_S_OK;
  LONG result = -1;
  if (st == RPC_S_OK) st = rpc_test::Sleep(h, 0, &result);
  RpcBindingFree(&h);
  kvn::testing::child_say("status " + std::to_string(st));
  for (const std::string& line : g_client_log) kvn::testing::child_say("log " + line);
  kvn::testing::child_say("end");
  return 0;
}

// On a machine its owner opened to every account, a server of each account (root, the
// owner, another one): a client reaches a server of root, of the machine folder's owner
// or of its own account, where that server accepts it; another account's server is
// absent to it (1722, one line naming the endpoint and the account) and gets nothing.
// A binding narrowed to the client's own account reaches only its own and root's.
TEST(RpcEndpointFiles, ClientReachesOnlyServersOfRootTheOwnerOrItsOwnAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "servers and clients of several accounts need root";
  const std::string root = kvn::platform::machine::current().root();
  if (const std::string closed = kvn::testing::folder_above_closed_to_others(root); !closed.empty())
    GTEST_SKIP() << closed << " can't be passed by other users";
  ASSERT_EQ(::chmod(root.c_str(), 0711), 0);
  constexpr uid_t owner = 4242, other = folder_owner;
  const std::string folder = root + "/opened";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  const std::vector<std::string> environment = {"KVN_MACHINE=" + folder};
  std::map<uid_t, std::wstring> names;
  std::vector<child_process> servers;
  // Root first: the machine is used by root before another account comes.
  for (const uid_t account : {uid_t{0}, owner, other}) {
    names[account] = unique_name(L"account" + std::to_wstring(account));
    const child_process::other_user user{account, account, environment};
    servers.push_back(child_process::start_as(&user, "rpc_account_server", {kvn::platform::to_utf8(names[account])}));
    ASSERT_EQ(servers.back().read_line(std::chrono::seconds(60)).value_or("none"), "ready 0");
  }
  struct row {
    uid_t client;
    uid_t server;
    bool own_only;
    RPC_STATUS status;
  };
  const row rows[] = {
      {owner, 0, false, RPC_S_OK},         {owner, owner, false, RPC_S_OK},
      {owner, other, false, RPC_S_SERVER_UNAVAILABLE},
      {0, 0, false, RPC_S_OK},             {0, owner, false, RPC_S_OK},
      {0, other, false, RPC_S_SERVER_UNAVAILABLE},
      {other, other, false, RPC_S_OK},
      {0, 0, true, RPC_S_OK},              {0, owner, true, RPC_S_SERVER_UNAVAILABLE},
      {owner, owner, true, RPC_S_OK},      {owner, 0, true, RPC_S_OK},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(fmt::format("client {} server {}{}", r.client, r.server, r.own_only ? " own only" : ""));
    const child_process::other_user user{r.client, r.client, environment};
    auto client = child_process::start_as(&user, "rpc_account_client",
                                          {kvn::platform::to_utf8(names[r.server]), r.own_only ? "own" : "any"});
    EXPECT_EQ(client.read_line(std::chrono::seconds(60)).value_or("none"), "status " + std::to_string(r.status));
    std::vector<std::string> told;
    for (std::string line; (line = client.read_line(std::chrono::seconds(60)).value_or("end")) != "end";)
      if (line.find("not used") != std::string::npos) told.push_back(line);
    EXPECT_EQ(client.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
    if (r.status == RPC_S_OK) {
      EXPECT_EQ(told, std::vector<std::string>{});
      continue;
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find(kvn::platform::to_utf8(names[r.server])), std::string::npos) << told[0];
    EXPECT_NE(told[0].find("runs as " + kvn::platform::account_of(r.server)), std::string::npos) << told[0];
  }
  for (auto& server : servers) {
    server.write_line("quit");
    EXPECT_EQ(server.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  }
}

// As an account the machine folder is not opened to: serves, calls and lists the
// endpoint map of the machine, and says "serve <status> call <status> inquire <status>".
KVN_TEST_CHILD(rpc_calls_of_a_refused_account) {
  kvn::platform::rpc::set_log_sink(&keep_client_log);
  const std::wstring name = unique_name(L"refused");
  const RPC_STATUS served = serve(name);
  RPC_BINDING_HANDLE h = bind_to(name);
  LONG result = -1;
  const RPC_STATUS called = rpc_test::Sleep(h, 0, &result);
  RpcBindingFree(&h);
  RPC_EP_INQ_HANDLE inquiry = nullptr;
  const RPC_STATUS inquired = RpcMgmtEpEltInqBegin(nullptr, RPC_C_EP_ALL_ELTS, nullptr, 0, nullptr, &inquiry);
  if (inquiry != nullptr) RpcMgmtEpEltInqDone(&inquiry);
  kvn::testing::child_say(fmt::format("serve {} call {} inquire {}", served, called, inquired));
  return 0;
}

// A closed machine's RPC calls answer RPC_S_ACCESS_DENIED to another account, none throws.
TEST(RpcEndpointFiles, CallsOfAnAccountTheMachineIsClosedToAnswerAccessDenied) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's process needs root";
  const std::string root = kvn::platform::machine::current().root();
  if (const std::string closed = kvn::testing::folder_above_closed_to_others(root); !closed.empty())
    GTEST_SKIP() << closed << " can't be passed by other users";
  ASSERT_EQ(::chmod(root.c_str(), 0711), 0);
  const std::string folder = root + "/closed";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
  const child_process::other_user user{folder_owner, folder_owner, {"KVN_MACHINE=" + folder}};
  auto child = child_process::start_as(&user, "rpc_calls_of_a_refused_account");
  EXPECT_EQ(child.read_line(std::chrono::seconds(60)).value_or("none"), "serve 5 call 5 inquire 5");
  EXPECT_EQ(child.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
}

}  // namespace
