// Root's reporter on a machine folder of an ordinary account (uid 65534) with the stand-in
// backend: the owner's values that lead through /proc's own links (a process's working
// folder by /proc/<pid>/cwd, root's own by /proc/self/cwd and its other spellings, an
// ordinary link of the drive to it) send nothing of what they lead to, while a folder the
// owner may read is sent by its Z: path and by an ordinary link. What root's report tells
// about the host is what the owner could read of it: the process list names a root
// process whose image lies below a folder only root may enter by name alone, and the
// network connections name no process of root's.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/report_gatherer.h"
#include "framework/core/text_conversion.h"
#include "framework/system/registry.h"
#include "kestrox/payload_contents.h"
#include "kestrox/report_collectors.h"
#include "kestrox/tests/started_program.h"
#include "platform/base/machine.h"
#include "testing/child_process.h"
#include "testing/other_users.h"
#include "testing/submit_backend.h"

namespace kvn::kestrox {
namespace {

using namespace std::chrono_literals;
using kvn::testing::child_process;
using test_support::machine_folder;
using test_support::read_host_file;
using test_support::started_program;

constexpr uid_t owner_account = 65534;
constexpr uid_t third_account = 4243;

std::string host_log_folder() { return machine_folder() + "/drive_c/ProgramData/KestroxTest"; }

void write_file(const std::string& host, const std::string& content, uid_t owner, mode_t mode) {
  std::ofstream(host, std::ios::binary) << content;
  EXPECT_EQ(::chown(host.c_str(), owner, owner), 0) << host;
  EXPECT_EQ(::chmod(host.c_str(), mode), 0) << host;
}

std::string make_folder(const std::string& host, uid_t owner, mode_t mode) {
  EXPECT_EQ(::mkdir(host.c_str(), mode), 0) << host;
  EXPECT_EQ(::chown(host.c_str(), owner, owner), 0) << host;
  EXPECT_EQ(::chmod(host.c_str(), mode), 0) << host;
  return host;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The test's machine given to the owner, with the reporter's settings naming the backend.
class RootOnTheOwnersMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a machine folder of another uid and root-only folders need root";
    const std::string machine = machine_folder();
    for (std::string dir = machine.substr(0, machine.rfind('/')); !dir.empty(); dir = dir.substr(0, dir.rfind('/'))) {
      struct stat st {};
      if (::stat(dir.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) GTEST_SKIP() << dir << " can't be passed by others";
    }
    std::filesystem::create_directories(host_log_folder() + "/logs");
    std::filesystem::create_directories(host_log_folder() + "/settings");
    std::ofstream(host_log_folder() + "/settings/settings.ini", std::ios::binary)
        << "\xEF\xBB\xBF[Velloway]\r\nkorvane_velloway_001=" << backend_.base_url() << "\r\n";
    ASSERT_EQ(::chmod(machine.c_str(), 0755), 0);
    ASSERT_EQ(::lchown(machine.c_str(), owner_account, owner_account), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(machine))
      ASSERT_EQ(::lchown(entry.path().c_str(), owner_account, owner_account), 0) << entry.path();
  }

  // Everything the backend received after the first `from` records: the records and the
  // bodies, unpacked where they are packed.
  std::string received_since(std::size_t from) const {
    std::string all;
    const auto records = backend_.records();
    for (std::size_t i = from; i < records.size(); ++i) {
      const std::string body = backend_.records_dir() + "/" + records[i].json["body_file"].asString();
      const std::string text = machine_folder() + "/received.txt";
      std::system(("{ gzip -dc '" + body + "' 2>/dev/null || cat '" + body + "'; } > '" + text + "'").c_str());
      all += records[i].json.toStyledString() + read_host_file(text);
    }
    return all;
  }

  kvn::testing::submit_backend backend_;
};

// An HKLM value set for the scope of a row and put back after it.
class hklm_value {
 public:
  hklm_value(const wchar_t* key, REGSAM view, const wchar_t* name, const std::wstring& value)
      : key_(key), view_(view), name_(name) {
    const kvn::registry::key_vessel vessel(HKEY_LOCAL_MACHINE, key_, view_);
    std::wstring old;
    try {
      old = kvn::registry::get_string(vessel, name_);
      earlier_ = old;
    } catch (...) {
    }
    kvn::registry::set_value(vessel, name_, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)),
                             REG_SZ);
  }
  ~hklm_value() {
    const kvn::registry::key_vessel vessel(HKEY_LOCAL_MACHINE, key_, view_);
    if (earlier_)
      kvn::registry::set_value(vessel, name_, earlier_->c_str(),
                               static_cast<DWORD>((earlier_->size() + 1) * sizeof(wchar_t)), REG_SZ);
    else
      kvn::registry::delete_value(vessel, name_);
  }

 private:
  const wchar_t* key_;
  REGSAM view_;
  const wchar_t* name_;
  std::optional<std::wstring> earlier_;
};

std::wstring windows_of(const std::string& host) {
  std::wstring out = L"Z:";
  for (char c : host) out += c == '/' ? L'\\' : static_cast<wchar_t>(c);
  return out;
}

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

TEST_F(RootOnTheOwnersMachine, DataFolderThroughProcLinksSendsNothingAndAReadableFolderIsSent) {
  const std::string machine = machine_folder();
  // A folder of root's the owner may read, root's working folder below one only root may
  // enter, and a third account's home only it may enter: each with a log folder.
  const std::string open = make_folder(machine + "/open-work", 0, 0755);
  make_folder(open + "/log", 0, 0755);
  write_file(open + "/log/open.log", "readable marker\r\n", 0, 0644);
  const std::string closed = make_folder(make_folder(machine + "/roots", 0, 0700) + "/work", 0, 0755);
  make_folder(closed + "/log", 0, 0755);
  write_file(closed + "/log/secret.log", "root-only marker\r\n", 0, 0644);
  const std::string third = make_folder(make_folder(machine + "/third", third_account, 0700) + "/home",
                                        third_account, 0700);
  make_folder(third + "/log", third_account, 0700);
  write_file(third + "/log/secret.log", "root-only marker\r\n", third_account, 0600);
  // The owner's links in its drive: an ordinary one to the readable folder, one to /proc/self/cwd.
  for (const auto& [link, target] : {std::pair<std::string, std::string>{"/drive_c/hostlink", open},
                                     {"/drive_c/proclink", "/proc/self/cwd"}}) {
    ASSERT_EQ(::symlink(target.c_str(), (machine + link).c_str()), 0) << link;
    ASSERT_EQ(::lchown((machine + link).c_str(), owner_account, owner_account), 0);
  }
  // Processes working in those folders: root's and the third account's.
  started_program roots_process({"/bin/sleep", "600"}, closed, machine + "/roots-sleep");
  started_program third_process({"/usr/bin/setpriv", "--reuid=" + std::to_string(third_account),
                                 "--regid=" + std::to_string(third_account), "--clear-groups", "/bin/sleep", "600"},
                                third, machine + "/third-sleep");
  started_program roots_open_process({"/bin/sleep", "600"}, open, machine + "/open-sleep");
  const std::string proc_of_root = "Z:\\proc\\" + std::to_string(roots_process.pid()) + "\\cwd";
  const std::string proc_of_third = "Z:\\proc\\" + std::to_string(third_process.pid()) + "\\cwd";
  const std::string proc_of_open = "Z:\\proc\\" + std::to_string(roots_open_process.pid()) + "\\cwd";

  struct row {
    std::string data_folder;
    const char* works_in;  // "open" or "closed"
    bool sent;             // the readable marker arrives (else no marker at all)
    bool said_refused;     // one line of the layer names the refused /proc path
  };
  const row rows[] = {
      {narrow(windows_of(open)), "open", true, false},
      {"C:\\hostlink", "open", true, false},
      {"Z:\\proc\\self\\cwd", "open", false, true},
      {proc_of_open, "open", false, false},
      {"Z:\\proc\\self\\cwd", "closed", false, true},
      {"\\\\?\\Z:\\proc\\self\\cwd", "closed", false, true},
      {"Z:\\proc\\thread-self\\cwd", "closed", false, true},
      {"C:\\proclink", "closed", false, true},
      {proc_of_root, "closed", false, false},
      {proc_of_third, "closed", false, false},
  };
  int run = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.data_folder + " working in " + r.works_in);
    const hklm_value data_folder(L"SOFTWARE\\Ostrel\\Antivirus", KEY_WOW64_64KEY, L"DataFolder",
                                 std::wstring(r.data_folder.begin(), r.data_folder.end()));
    const std::size_t before = backend_.records().size();
    started_program kestrox({KVN_KESTROX_PATH, "--logpath", "C:\\ProgramData\\KestroxTest", "--send", "logs",
                             "--force", "--product", "12", "--settingspath", "C:\\ProgramData\\KestroxTest\\settings"},
                            std::string(r.works_in) == "open" ? open : closed,
                            machine + "/kestrox" + std::to_string(++run));
    EXPECT_NE(kestrox.wait(180s), -1);
    const std::string received = received_since(before);
    EXPECT_EQ(received.find("root-only marker"), std::string::npos) << received;
    EXPECT_EQ(received.find("secret.log"), std::string::npos) << received;
    EXPECT_EQ(received.find("/roots/"), std::string::npos) << received;
    EXPECT_EQ(received.find("readable marker") != std::string::npos, r.sent) << received << kestrox.err();
    if (r.said_refused) { EXPECT_EQ(count_of(kestrox.err(), "passes a /proc link"), 1u) << kestrox.err(); }
  }
}

TEST_F(RootOnTheOwnersMachine, MinidumpDirThroughRootsOwnWorkingFolderSendsNoDump) {
  const std::string machine = machine_folder();
  const std::string open = make_folder(machine + "/open-work", 0, 0755);
  write_file(open + "/open.dmp", "MDMP readable marker", 0, 0644);
  const std::string closed = make_folder(make_folder(machine + "/roots", 0, 0700) + "/work", 0, 0755);
  write_file(closed + "/root.dmp", "MDMP root-only marker", 0, 0600);
  struct row {
    std::string minidump_dir;
    std::string works_in;
    bool sent;
  };
  const row rows[] = {
      {narrow(windows_of(open)), open, true},
      {"Z:\\proc\\self\\cwd", closed, false},
  };
  int run = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.minidump_dir);
    const hklm_value minidump_dir(L"System\\CurrentControlSet\\Control\\CrashControl", 0, L"MinidumpDir",
                                  std::wstring(r.minidump_dir.begin(), r.minidump_dir.end()));
    const std::size_t before = backend_.records().size();
    started_program kestrox({KVN_KESTROX_PATH, "--logpath", "C:\\ProgramData\\KestroxTest", "--send", "dumps",
                             "--force", "--path", "C:\\ProgramData\\KestroxTest\\logs", "--product", "12",
                             "--settingspath", "C:\\ProgramData\\KestroxTest\\settings"},
                            r.works_in, machine + "/kestrox-dumps" + std::to_string(++run));
    EXPECT_NE(kestrox.wait(180s), -1);
    const std::string received = received_since(before);
    EXPECT_EQ(received.find("root-only marker"), std::string::npos) << received;
    EXPECT_EQ(received.find("root.dmp"), std::string::npos) << received;
    EXPECT_EQ(received.find("open.dmp") != std::string::npos, r.sent) << received << kestrox.err();
    if (!r.sent) { EXPECT_EQ(count_of(kestrox.err(), "passes a /proc link"), 1u) << kestrox.err(); }
  }
}

// Uses the machine folder argv[1] as root and says each line of the report `argv[2]`
// (a collector's bit) collects, then "end".
KVN_TEST_CHILD(root_collects_a_report) {
  kvn::platform::machine::switch_to(argv[1]);
  std::vector<FileInfo> contents;
  CollectReports(static_cast<std::uint32_t>(std::stoul(argv[2], nullptr, 0)), contents, DefaultReportHosts());
  for (const auto& info : contents) {
    auto& stream = info.content->GetReadStream()->GetStream();
    const std::string text(std::istreambuf_iterator<char>(stream), {});
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      if (!line.empty()) kvn::testing::child_say(line);
    }
  }
  kvn::testing::child_say("end");
  return 0;
}

std::vector<std::string> report_lines(const std::string& machine, const char* bit) {
  auto root = child_process::start("root_collects_a_report", {machine, bit});
  std::vector<std::string> lines;
  for (std::string line; (line = root.read_line(std::chrono::seconds(120)).value_or("end")) != "end";)
    lines.push_back(line);
  EXPECT_EQ(root.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}

// A root process whose image lies below a folder only root may enter: root's report on the
// owner's machine names it as the owner sees it (its command name), on root's own machine
// by its image's path.
TEST_F(RootOnTheOwnersMachine, ProcessListNamesARootProcessTheOwnerCantReadByNameAlone) {
  const std::string machine = machine_folder();
  const std::string hidden = make_folder(make_folder(machine + "/roots", 0, 0700) + "/kvnhiddenfolder", 0, 0755);
  std::filesystem::copy_file("/bin/sleep", hidden + "/kvnsleeper");
  ASSERT_EQ(::chmod((hidden + "/kvnsleeper").c_str(), 0755), 0);
  started_program sleeper({hidden + "/kvnsleeper", "600"}, hidden, machine + "/sleeper");
  const std::string roots_own = make_folder(machine + "/roots-machine", 0, 0755);

  const std::string owners = joined(report_lines(machine, "0x800"));
  EXPECT_NE(owners.find("kvnsleeper"), std::string::npos) << owners;
  EXPECT_EQ(owners.find("kvnhiddenfolder"), std::string::npos) << owners;
  const std::string own = joined(report_lines(roots_own, "0x800"));
  EXPECT_NE(own.find("kvnhiddenfolder"), std::string::npos) << own;
}

// A listening socket of root's (this test process): root's network connections on the
// owner's machine don't name its process, as the owner's own run can't; on root's own
// machine they do.
TEST_F(RootOnTheOwnersMachine, NetworkConnectionsNameNoProcessOfRootsOnTheOwnersMachine) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string endpoint = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  char self[4096];
  const ssize_t self_length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(self_length, 0);
  const std::string image = std::filesystem::path(std::string(self, static_cast<std::size_t>(self_length))).filename();
  const std::string roots_own = make_folder(machine_folder() + "/roots-machine", 0, 0755);

  // The line after the listener's: its owner as the report names it.
  const auto owner_line = [&](const std::vector<std::string>& lines) {
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
      if (lines[i].find(endpoint) != std::string::npos) return lines[i] + " / " + lines[i + 1];
    return std::string("no line of ") + endpoint;
  };
  const std::string owners = owner_line(report_lines(machine_folder(), "0x80000"));
  EXPECT_NE(owners.find("Can not obtain ownership information"), std::string::npos) << owners;
  EXPECT_EQ(owners.find(image), std::string::npos) << owners;
  EXPECT_EQ(owners.find(" " + std::to_string(::getpid()) + " /"), std::string::npos) << owners;
  const std::string own = owner_line(report_lines(roots_own, "0x80000"));
  EXPECT_NE(own.find("[" + image + "]"), std::string::npos) << own;
  ::close(listener);
}

}  // namespace
}  // namespace kvn::kestrox
