// Root on a machine folder that another account owns, where what the owner gets holds what
// root read: the host's services listed into the owner's registry are read as the owner could
// read them (an older listing of root's is listed again); a rename's check whether the target
// is the source passes no /proc link swapped in after the mapping; a share lock root's rights
// alone could take is not taken; and without openat2 no path is looked at with the owner's
// identity at all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/machine.h"
#include "platform/base/utf16.h"
#include "platform/files/detail/file_rename.h"
#include "platform/files/files.h"
#include "platform/registry/detail/registry_tree.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_store.h"
#include "platform/services/service_manager.h"
#include "platform/system/hardware_facts.h"
#include "testing/child_process.h"
#include "testing/owners_machine.h"
#include "testing/system_call_filter.h"

namespace kvn::platform {
namespace {

using kvn::testing::child_process;
using kvn::testing::make_folder;
using kvn::testing::owner_account;
using kvn::testing::write_file;

std::string windows_form(std::string host) {
  std::replace(host.begin(), host.end(), '/', '\\');
  return "Z:" + host;
}

// The lines a child says until "end".
std::vector<std::string> lines_until_end(child_process& child) {
  std::vector<std::string> lines;
  for (std::string line; (line = child.read_line(std::chrono::seconds(60)).value_or("end")) != "end";)
    lines.push_back(line);
  return lines;
}

std::size_t count_of(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// Root test that needs a machine folder of another account below the test's own.
class RootOnTheOwnersMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why_not = kvn::testing::why_owners_machine_cannot_run(); !why_not.empty())
      GTEST_SKIP() << why_not;
    above_ = machine::current().root();
  }
  std::string above_;
};

// ---- The service listing ----------------------------------------------------------

std::string dword_bytes(DWORD value) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

std::string text_bytes(const std::wstring& text) { return to_utf16le_bytes(text) + std::string(2, '\0'); }

const std::vector<std::u16string> services_key{u"MACHINE", u"SYSTEM", u"CurrentControlSet", u"Services"};

// What root's own listing made before listings were read as the owner could read them: the
// unit's tokens, and the mark of that listing.
void write_roots_old_listing() {
  registry_store::machine_store().update([](detail::registry_tree& tree) {
    detail::registry_key_node* key = &tree.top();
    for (const auto& part : services_key) key = key->child(part) ? key->child(part) : &tree.add_child(*key, part, false);
    auto& secret = tree.add_child(*key, u"kvn-secret", false);
    tree.set_value(secret, u"Type", REG_DWORD, dword_bytes(SERVICE_WIN32_OWN_PROCESS));
    tree.set_value(secret, u"Start", REG_DWORD, dword_bytes(SERVICE_AUTO_START));
    tree.set_value(secret, u"ErrorControl", REG_DWORD, dword_bytes(SERVICE_ERROR_NORMAL));
    tree.set_value(secret, u"ImagePath", REG_EXPAND_SZ, text_bytes(L"/opt/rootunit/secret-daemon --token=ROOTUNIT-ARG"));
    tree.set_value(secret, u"DisplayName", REG_SZ, text_bytes(L"ROOTUNIT-DESCRIPTION"));
    tree.set_value(secret, u"ObjectName", REG_SZ, text_bytes(L"rootunit-user"));
    tree.set_value(secret, u"CurrentState", REG_DWORD, dword_bytes(SERVICE_RUNNING));
    tree.set_value(secret, u"ProcessId", REG_DWORD, dword_bytes(4321));
    // A program's own key beside it.
    auto& own = tree.add_child(*key, u"Partmgr", false);
    tree.set_value(own, u"EnableCounterForIoctl", REG_DWORD, dword_bytes(1));
    tree.set_value(tree.top(), u"KvnHostServicesListed", REG_DWORD, dword_bytes(1));
    return static_cast<LONG>(ERROR_SUCCESS);
  });
}

// "Name=value ..." of a key's values in name order; "none" for no key.
std::string values_of(const detail::registry_key_node* key) {
  if (key == nullptr) return "none";
  std::map<std::string, std::string> values;
  for (const auto& value : key->values) {
    std::string text;
    if (value.type == REG_DWORD && value.data.size() == 4) {
      DWORD number = 0;
      std::memcpy(&number, value.data.data(), 4);
      text = std::to_string(number);
    } else {
      text = to_utf8(from_utf16le_bytes(value.data.data(), value.data.size() & ~std::size_t{1}));
      while (!text.empty() && text.back() == '\0') text.pop_back();
    }
    values[to_utf8(std::wstring(value.name.begin(), value.name.end()))] = text;
  }
  std::string said;
  for (const auto& [name, text] : values) said += (said.empty() ? "" : " ") + name + "=" + text;
  return said;
}

// Clears CAP_SETUID and CAP_SETGID from the calling thread's effective set: root that
// can't take another account's identity.
bool drop_identity_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~((1u << CAP_SETUID) | (1u << CAP_SETGID));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Uses the machine folder argv[1] as root with the host read below argv[2]. argv[3] holds
// "old" to find the registry as root's listing of before left it, "nocaps" to run without
// the capabilities that take the owner's identity. Opens the service manager, then says the
// values of the services kvn-secret and kvn-open, the program's key Partmgr and the mark:
// "secret <values>", "open <values>", "own <values>", "mark <value|none>", "end".
KVN_TEST_CHILD(root_lists_the_hosts_services) {
  const std::string how = argv[3];
  if (how.find("nocaps") != std::string::npos && !drop_identity_capabilities()) return 3;
  machine::switch_to(argv[1]);
  set_host_facts_root_for_testing(std::string(argv[2]));
  if (how.find("old") != std::string::npos) write_roots_old_listing();
  const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
  if (manager == nullptr) return 2;
  CloseServiceHandle(manager);
  registry_store::machine_store().read([](const detail::registry_tree& tree) {
    const auto* services = tree.resolve(services_key);
    const auto child = [&](std::u16string_view name) { return services ? services->child(name) : nullptr; };
    kvn::testing::child_say("secret " + values_of(child(u"kvn-secret")));
    kvn::testing::child_say("open " + values_of(child(u"kvn-open")));
    kvn::testing::child_say("own " + values_of(child(u"Partmgr")));
    const auto* mark = tree.top().value(u"KvnHostServicesListed");
    DWORD value = 0;
    if (mark && mark->data.size() == 4) std::memcpy(&value, mark->data.data(), 4);
    kvn::testing::child_say("mark " + (mark ? std::to_string(value) : std::string("none")));
    return static_cast<LONG>(ERROR_SUCCESS);
  });
  kvn::testing::child_say("end");
  return 0;
}

// A host (laid out like "/", passable by everyone) with a unit only root may read, whose
// .wants link and control group only root may see, beside a unit everyone may read.
std::string make_host_with_a_roots_unit(const std::string& above) {
  const std::string host = make_folder(above + "/host", 0, 0755);
  std::string units = host;
  for (const char* sub : {"/lib", "/systemd", "/system"}) units = make_folder(units + sub, 0, 0755);
  write_file(units + "/kvn-secret.service",
             "[Unit]\nDescription=ROOTUNIT-DESCRIPTION\n[Service]\nUser=rootunit-user\n"
             "ExecStart=/opt/rootunit/secret-daemon --token=ROOTUNIT-ARG\n",
             0, 0600);
  write_file(units + "/kvn-open.service", "[Unit]\nDescription=Open daemon\n[Service]\nExecStart=/usr/bin/opend\n", 0,
             0644);
  std::string wants = host;
  for (const char* sub : {"/etc", "/systemd", "/system"}) wants = make_folder(wants + sub, 0, 0755);
  wants = make_folder(wants + "/multi-user.target.wants", 0, 0700);
  EXPECT_EQ(::symlink((units + "/kvn-secret.service").c_str(), (wants + "/kvn-secret.service").c_str()), 0);
  std::string group = host;
  for (const char* sub : {"/sys", "/fs", "/cgroup", "/system.slice"}) group = make_folder(group + sub, 0, 0755);
  group = make_folder(group + "/kvn-secret.service", 0, 0700);
  write_file(group + "/cgroup.procs", "4321\n", 0, 0644);
  return host;
}

// The owner's machine gets the host's services as the owner could read them, in a fresh
// registry and in one an older listing of root's filled (then marked anew); root's own
// machine gets root's view; root that can't take the owner's identity lists nothing and
// leaves the registry as it found it.
TEST_F(RootOnTheOwnersMachine, ServicesListedIntoTheOwnersRegistryAreWhatTheOwnerCouldRead) {
  const std::string host = make_host_with_a_roots_unit(above_);
  const std::string owners_view = "secret CurrentState=1 DisplayName=kvn-secret ErrorControl=1 ObjectName=LocalSystem "
                                  "Start=3 Type=16";
  const std::string roots_view =
      "secret CurrentState=4 DisplayName=ROOTUNIT-DESCRIPTION ErrorControl=1 "
      "ImagePath=/opt/rootunit/secret-daemon --token=ROOTUNIT-ARG ObjectName=rootunit-user ProcessId=4321 Start=2 "
      "Type=16";
  const std::string open = "open CurrentState=1 DisplayName=Open daemon ErrorControl=1 ImagePath=/usr/bin/opend "
                           "ObjectName=LocalSystem Start=3 Type=16";
  const std::string own = "own EnableCounterForIoctl=1";
  struct row {
    uid_t machine_owner;
    const char* how;
    std::vector<std::string> said;
  };
  const row rows[] = {
      {owner_account, "fresh", {owners_view, open, "own none", "mark 2"}},
      {0, "fresh", {roots_view, open, "own none", "mark 2"}},
      // The older listing's keys are written again; a key it did not make keeps its values,
      // and a unit it did not list is not added.
      {owner_account, "old", {owners_view, "open none", own, "mark 2"}},
      {owner_account, "old nocaps", {roots_view, "open none", own, "mark 1"}},
      {owner_account, "fresh nocaps", {"secret none", "open none", "own none", "mark none"}},
  };
  int round = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.machine_owner) + " " + r.how);
    const std::string machine = make_folder(above_ + "/services-" + std::to_string(++round), r.machine_owner, 0755);
    auto root = child_process::start("root_lists_the_hosts_services", {machine, host, r.how});
    EXPECT_EQ(lines_until_end(root), r.said);
    EXPECT_EQ(root.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  }
}

// ---- A rename's look at its target -----------------------------------------------

std::string g_swapped_folder;  // the owner's folder the hook swaps for a link to /proc/self/cwd

void swap_folder_for_cwd_link() {
  if (g_swapped_folder.empty()) return;
  if (::rename(g_swapped_folder.c_str(), (g_swapped_folder + ".old").c_str()) != 0 ||
      ::symlink("/proc/self/cwd", g_swapped_folder.c_str()) != 0 ||
      ::lchown(g_swapped_folder.c_str(), owner_account, owner_account) != 0)
    std::abort();
  g_swapped_folder.clear();
}

// Uses the machine folder argv[1] as root, working in argv[2]; renames C:\src.txt to
// C:\dir\target.txt, by MoveFileExW (argv[3] "move") or through a handle ("handle"), with
// C:\dir swapped for a link to /proc/self/cwd once the target is mapped. Says "error <code>"
// (0 for a rename made), then each line of its standard error, then "end".
KVN_TEST_CHILD(root_renames_into_a_swapped_folder) {
  int lines[2];
  if (::pipe2(lines, O_NONBLOCK | O_CLOEXEC) != 0 || ::dup2(lines[1], 2) < 0) return 1;
  machine::switch_to(argv[1]);
  if (::chdir(argv[2]) != 0) return 2;
  g_swapped_folder = std::string(argv[1]) + "/drive_c/dir";
  detail::set_rename_mapped_hook_for_testing(&swap_folder_for_cwd_link);
  DWORD error = 0;
  if (std::string(argv[3]) == "move") {
    if (!MoveFileExW(L"C:\\src.txt", L"C:\\dir\\target.txt", 0)) error = GetLastError();
  } else {
    HANDLE file = CreateFileW(L"C:\\src.txt", DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 3;
    const std::wstring name = L"C:\\dir\\target.txt";
    std::vector<std::byte> storage(offsetof(FILE_RENAME_INFO, FileName) + (name.size() + 1) * sizeof(WCHAR));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
    rename->FileNameLength = static_cast<DWORD>(name.size() * sizeof(WCHAR));
    std::wmemcpy(rename->FileName, name.c_str(), name.size());
    if (!SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(storage.size())))
      error = GetLastError();
    CloseHandle(file);
  }
  detail::set_rename_mapped_hook_for_testing(nullptr);
  kvn::testing::child_say("error " + std::to_string(error));
  kvn::testing::child_say_lines_of(lines[0]);
  return 0;
}

// Root's working folder, below a folder only root may enter, holds target.txt as the
// source file itself (a hard link): the rename's look at the target, through the folder the
// owner swapped for /proc/self/cwd after the mapping, is refused with one line instead of
// taking root's file for the source.
TEST_F(RootOnTheOwnersMachine, RenameLooksAtItsTargetThroughNoProcLinkSwappedInAfterTheMapping) {
  for (const char* how : {"move", "handle"}) {
    SCOPED_TRACE(how);
    const std::string machine = make_folder(above_ + "/rename-" + how, owner_account, 0755);
    make_folder(machine + "/drive_c", owner_account, 0755);
    write_file(machine + "/drive_c/src.txt", "source", owner_account, 0644);
    make_folder(machine + "/drive_c/dir", owner_account, 0755);
    write_file(machine + "/drive_c/dir/target.txt", "owner's target", owner_account, 0644);
    const std::string work = make_folder(make_folder(above_ + "/roots-" + how, 0, 0700) + "/work", 0, 0755);
    ASSERT_EQ(::link((machine + "/drive_c/src.txt").c_str(), (work + "/target.txt").c_str()), 0);

    auto root = child_process::start("root_renames_into_a_swapped_folder", {machine, work, how});
    const std::vector<std::string> said = lines_until_end(root);
    EXPECT_EQ(root.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said[0], "error 5");
    EXPECT_EQ(count_of(said, "passes a /proc link"), 1u) << ::testing::PrintToString(said);
    EXPECT_TRUE(std::filesystem::exists(machine + "/drive_c/src.txt"));
    EXPECT_TRUE(std::filesystem::exists(work + "/target.txt"));
  }
}

// ---- Share locks of a file the owner can't read ----------------------------------

// Uses the machine folder argv[1] as root; opens C:\secret.txt for DELETE alone with share
// 0 and says "opened" (or "error <code>"); holds it until it hears "end".
KVN_TEST_CHILD(root_opens_for_delete_alone) {
  machine::switch_to(argv[1]);
  HANDLE file = CreateFileW(L"C:\\secret.txt", DELETE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    kvn::testing::child_say("error " + std::to_string(GetLastError()));
    return 0;
  }
  kvn::testing::child_say("opened");
  while (auto line = kvn::testing::child_hear())
    if (*line == "end") break;
  CloseHandle(file);
  return 0;
}

// Root's DELETE-only open with share 0 of a file in the owner's drive: a file the owner may
// read carries root's share bytes (another process's read is refused with 32); one only root
// may read carries none, so root's rights take no lock the owner's could not.
TEST_F(RootOnTheOwnersMachine, DeleteOnlyOpenHoldsNoShareByteOfAFileTheOwnerCantRead) {
  const std::string machine = make_folder(above_ + "/share-machine", owner_account, 0755);
  make_folder(machine + "/drive_c", owner_account, 0755);
  struct row {
    mode_t mode;
    DWORD other_error;
  };
  for (const row& r : {row{0644, ERROR_SHARING_VIOLATION}, row{0600, ERROR_SUCCESS}}) {
    SCOPED_TRACE(r.mode);
    write_file(machine + "/drive_c/secret.txt", "root's", 0, r.mode);
    auto root = child_process::start("root_opens_for_delete_alone", {machine});
    ASSERT_EQ(root.read_line(std::chrono::seconds(60)).value_or("nothing said"), "opened");
    // This process is root on its own machine: it reads the file through Z: with root's rights.
    const std::wstring path = from_utf8(windows_form(machine + "/drive_c/secret.txt"));
    HANDLE other = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(other == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS, r.other_error);
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
    root.write_line("end");
    EXPECT_EQ(root.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  }
}

// ---- Without openat2 ----------------------------------------------------------------

DWORD attributes_error(const wchar_t* path) {
  return GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_SUCCESS;
}

// In a process whose openat2 answers ENOSYS: uses the machine folder argv[1] as root,
// working in argv[2]; says "cwd <error> plain <error> read <error>" for the attributes of
// Z:\proc\self\cwd\secret.txt and C:\plain.txt and a read open of the latter, then each line
// of its standard error, then "end".
KVN_TEST_CHILD(root_looks_without_openat2) {
  int lines[2];
  if (::pipe2(lines, O_NONBLOCK | O_CLOEXEC) != 0 || ::dup2(lines[1], 2) < 0) return 1;
  // openat2 answers ENOSYS, as on a kernel before 5.6.
  if (!kvn::testing::refuse_system_call(SYS_openat2, SECCOMP_RET_ERRNO | ENOSYS)) return 2;
  machine::switch_to(argv[1]);
  if (::chdir(argv[2]) != 0) return 3;
  const DWORD cwd = attributes_error(L"Z:\\proc\\self\\cwd\\secret.txt");
  const DWORD plain = attributes_error(L"C:\\plain.txt");
  HANDLE file = CreateFileW(L"C:\\plain.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  const DWORD read = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  kvn::testing::child_say("cwd " + std::to_string(cwd) + " plain " + std::to_string(plain) + " read " +
                          std::to_string(read));
  kvn::testing::child_say_lines_of(lines[0]);
  return 0;
}

// Without openat2 nothing can look at a path without passing /proc's links: root with the
// owner's identity refuses every such look with 50 and one line, a plain drive path
// included; root on its own machine looks as before.
TEST_F(RootOnTheOwnersMachine, WithoutOpenat2RootLooksAtNothingWithTheOwnersIdentity) {
  const std::string work = make_folder(make_folder(above_ + "/roots-noopenat2", 0, 0700) + "/work", 0, 0755);
  write_file(work + "/secret.txt", "root's", 0, 0644);
  struct row {
    uid_t machine_owner;
    const char* said;
    std::size_t lines;
  };
  int round = 0;
  for (const row& r : {row{owner_account, "cwd 50 plain 50 read 50", 1}, row{0, "cwd 0 plain 0 read 0", 0}}) {
    SCOPED_TRACE(r.machine_owner);
    const std::string machine = make_folder(above_ + "/noopenat2-" + std::to_string(++round), r.machine_owner, 0755);
    make_folder(machine + "/drive_c", r.machine_owner, 0755);
    write_file(machine + "/drive_c/plain.txt", "plain", r.machine_owner, 0644);
    auto root = child_process::start("root_looks_without_openat2", {machine, work});
    const std::vector<std::string> said = lines_until_end(root);
    EXPECT_EQ(root.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said[0], r.said);
    EXPECT_EQ(count_of(said, "openat2"), r.lines) << ::testing::PrintToString(said);
    EXPECT_EQ(count_of(said, "passes a /proc link"), 0u) << ::testing::PrintToString(said);
  }
}

}  // namespace
}  // namespace kvn::platform
