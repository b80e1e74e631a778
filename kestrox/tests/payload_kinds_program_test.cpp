// Dumps, performance traces and custody requests reported by the program end to end,
// against the stand-in backend: what it asks, what it uploads, what it leaves behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/file_functions.h"
#include "framework/core/text_conversion.h"
#include "framework/gpb/gpb.h"
#include "framework/system/registry.h"
#include "kestrox/status_file.h"
#include "kestrox/tests/payload_kinds_fixture.h"
#include "testing/submit_backend.h"

extern char** environ;

namespace kvn::kestrox {
namespace {

using namespace std::chrono_literals;
using namespace kvn::kestrox::testing;

const std::wstring folder = L"C:\\ProgramData\\KestroxTest";

std::string read_host(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

// Runs the program to its end (bounded) and gives its exit code.
int run_program(std::vector<std::string> args) {
  const std::string out = std::string(std::getenv("KVN_MACHINE")) + "/run.out";
  args.insert(args.begin(), {KVN_KESTROX_PATH, "--logpath", "C:\\ProgramData\\KestroxTest"});
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -2;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
}

class PayloadKindsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(folder + L"\\settings\\settings.ini",
               "\xEF\xBB\xBF[Velloway]\r\nkorvane_velloway_001=" + backend_.base_url() + "\r\n");
  }
  int run(const std::string& type, const std::wstring& path, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--send", type, "--path", kvn::to_narrow(path), "--product", "12",
                                     "--settingspath", "C:\\ProgramData\\KestroxTest\\settings"};
    args.insert(args.end(), more.begin(), more.end());
    return run_program(args);
  }
  std::string log() const { return read_host(host_of(folder + L"\\Kestrox.log")); }
  std::string status() const { return read_host(host_of(folder + L"\\Kestrox.status")); }
  std::string body(const kvn::testing::backend_record& upload) const {
    return read_host(backend_.records_dir() + "/" + upload.json["body_file"].asString());
  }
  // The name in a gzip member's header.
  static std::string gzip_name(const std::string& member) {
    if (member.size() < 10 || static_cast<unsigned char>(member[0]) != 0x1f || (member[3] & 0x08) == 0) return {};
    return member.substr(10, member.find('\0', 10) - 10);
  }
  std::string gunzip(const kvn::testing::backend_record& upload) const {
    const std::string in = backend_.records_dir() + "/" + upload.json["body_file"].asString();
    const std::string out = std::string(std::getenv("KVN_MACHINE")) + "/gunzipped";
    EXPECT_EQ(std::system(("gzip -dc '" + in + "' > '" + out + "'").c_str()), 0);
    return read_host(out);
  }

  kvn::testing::submit_backend backend_;
};

TEST_F(PayloadKindsProgram, DumpIsSentAsItsGzipWithTheDumpTime) {
  const std::wstring dumps = folder + L"\\dumps";
  const std::wstring dump = dumps + L"\\unp123i-unhandled.mdmp";
  write_file(dump, "MDMP crash bytes");
  write_file(dumps + L"\\unp123.tmp", "not a dump");
  struct stat st {};
  ASSERT_EQ(::stat(host_of(dump).c_str(), &st), 0);

  ASSERT_EQ(run("dumps", dumps), 3) << log();
  const auto records = backend_.records();
  ASSERT_EQ(records.size(), 2u) << log();
  const auto& metadata = records[0].json["payload_winqual"];
  EXPECT_EQ(metadata["type"].asInt(), 1) << records[0].json;
  EXPECT_EQ(metadata["timestamp"].asInt64(), static_cast<std::int64_t>(st.st_mtime));
  EXPECT_EQ(metadata["file_names"][0].asString(), "dumps\\unp123i-unhandled.mdmp");
  EXPECT_TRUE(has(log(), "About to submit payload of type (1.1)"));
  EXPECT_EQ(records[1].kind, "upload");
  EXPECT_EQ(gzip_name(body(records[1])), "unp123i-unhandled.mdmp");
  EXPECT_EQ(gunzip(records[1]), "MDMP crash bytes");
  EXPECT_TRUE(has(status(), "1|C:\\ProgramData\\KestroxTest\\dumps\\unp123i-unhandled.mdmp|")) << status();

  // The next run finds it reported.
  EXPECT_EQ(run("dumps", dumps), 0);
  EXPECT_TRUE(has(log(), "Dump already reported, skipping..."));
  EXPECT_EQ(backend_.records().size(), 2u);
}

// A new machine holds Windows' kernel dump settings: a dumps run of a product that
// lists kernel dumps (12) finds both sources without an error and offers a
// minidump of the kernel's folder, which it leaves in place. The product's program
// folder is recorded as the installer does, so that nothing else is missing.
TEST_F(PayloadKindsProgram, NewMachineOffersKernelMinidumpsWithoutErrors) {
  const std::wstring program_folder = L"C:\\Program Files\\Ostrel\\Antivirus";
  kvn::registry::set_value(kvn::registry::key_vessel(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel\\Antivirus", KEY_WOW64_64KEY),
                           L"ProgramFolder", program_folder.c_str(),
                           static_cast<DWORD>((program_folder.size() + 1) * sizeof(wchar_t)), REG_SZ);
  ASSERT_TRUE(kvn::files::create_directories(program_folder + L"\\Setup"));
  const std::wstring dumps = folder + L"\\dumps";
  ASSERT_TRUE(kvn::files::create_directories(dumps));
  const std::wstring minidump = L"C:\\Windows\\Minidump\\121426-01.dmp";
  write_file(minidump, "MDMP kernel bytes");

  ASSERT_EQ(run("dumps", dumps), 3) << log();
  const std::string text = log();
  EXPECT_FALSE(has(text, "[error  ]")) << text;
  const auto records = backend_.records();
  ASSERT_EQ(records.size(), 2u) << text;
  EXPECT_EQ(records[0].json["payload_winqual"]["type"].asInt(), 2) << records[0].json;
  EXPECT_EQ(gunzip(records[1]), "MDMP kernel bytes");
  EXPECT_TRUE(has(status(), "1|C:\\Windows\\Minidump\\121426-01.dmp|")) << status();
  EXPECT_TRUE(exists(minidump));
}

TEST_F(PayloadKindsProgram, TraceIsSentWithItsCompanionsAsATarAndDeleted) {
  const std::wstring traces = folder + L"\\traces";
  write_file(traces + L"\\boot.etl", "trace");
  write_file(traces + L"\\boot.etl.txt", "notes");
  write_file(traces + L"\\boot.xml", "<x/>");

  ASSERT_EQ(run("perftrace", traces), 3) << log();
  const auto records = backend_.records();
  ASSERT_EQ(records.size(), 2u) << log();
  EXPECT_EQ(records[0].json["payload_winqual"]["type"].asInt(), 200);
  EXPECT_EQ(gzip_name(body(records[1])), "boot.tar");
  const std::string tar = gunzip(records[1]);
  for (const char* name : {"traces\\boot.etl", "traces\\boot.etl.txt", "traces\\boot.xml"}) EXPECT_TRUE(has(tar, name)) << name;
  EXPECT_TRUE(has(status(), "5|boot|")) << status();
  for (const wchar_t* name : {L"\\boot.etl", L"\\boot.etl.txt", L"\\boot.xml"}) EXPECT_FALSE(exists(traces + name));
}

// A queued custody request (file path and metadata) as its bytes.
std::string custody_request(const std::string& file, const std::string& metadata) {
  com::korvane::vw::plugins::submit::QueuedSubmit message;
  message.set_client_id(1);
  message.set_file_path(file);
  message.set_metadata(metadata);
  return message.SerializeAsString();
}

TEST_F(PayloadKindsProgram, CustodyRequestIsSentVerbatimAndOthersAreRefused) {
  const std::wstring queue = folder + L"\\queue";
  write_file(queue + L"\\sample.bin", "suspicious bytes");
  write_file(L"C:\\secret.txt", "secret");
  const std::string metadata("\x0a\x03" "abc\x00\xff", 7);
  const auto request = [&](const std::wstring& name, const std::string& file) {
    const std::wstring path = queue + L"\\" + name;
    write_file(path, custody_request(file, metadata));
    set_times(path, NowTicks() - 5 * tick_hour);
    return path;
  };
  const std::wstring good = request(L"good.submit", kvn::to_narrow(queue) + "\\sample.bin");
  const std::wstring outside = request(L"outside.submit", "C:\\secret.txt");

  ASSERT_EQ(run("submits", queue), 3) << log();
  const auto records = backend_.records();
  ASSERT_EQ(records.size(), 2u) << log();
  EXPECT_EQ(records[0].json["request"]["payload"].asString(), hex(metadata)) << records[0].json;
  EXPECT_FALSE(records[0].json.isMember("payload_winqual") && records[0].json["payload_winqual"].isMember("guid"));
  EXPECT_EQ(gzip_name(body(records[1])), "sample.bin");
  EXPECT_EQ(gunzip(records[1]), "suspicious bytes");
  const std::string text = log();
  EXPECT_TRUE(has(text, "suspicious file was successfully sent to custody.")) << text;
  EXPECT_TRUE(has(text, "names a file that lies outside the payload directories")) << text;
  EXPECT_FALSE(exists(good));
  EXPECT_FALSE(exists(outside));
  EXPECT_TRUE(exists(queue + L"\\sample.bin"));
}

// A request of an account that is neither root nor the program's own is refused and
// left where it is, the file it names too.
TEST_F(PayloadKindsProgram, CustodyRequestOfAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "a request another account owns needs root to make (chown)";
  const std::wstring queue = folder + L"\\queue";
  write_file(queue + L"\\sample.bin", "suspicious bytes");
  const std::wstring foreign = queue + L"\\foreign.submit";
  write_file(foreign, custody_request(kvn::to_narrow(queue) + "\\sample.bin", "meta"));
  set_times(foreign, NowTicks() - 5 * tick_hour);
  ASSERT_EQ(::chown(host_of(foreign).c_str(), 4242, 4242), 0);

  EXPECT_EQ(run("submits", queue), 0) << log();
  EXPECT_TRUE(backend_.records().empty());
  EXPECT_TRUE(has(log(), "foreign.submit' is not owned by a trusted account, refused")) << log();
  EXPECT_TRUE(exists(foreign));
  EXPECT_TRUE(exists(queue + L"\\sample.bin"));
}

TEST_F(PayloadKindsProgram, OnlyRefusedRequestsUploadNothing) {
  const std::wstring queue = folder + L"\\queue";
  write_file(queue + L"\\sample.bin", "suspicious bytes");
  std::filesystem::create_symlink(host_of(queue + L"\\sample.bin"), host_of(queue + L"\\link.bin"));
  com::korvane::vw::plugins::submit::QueuedSubmit message;
  message.set_client_id(1);
  message.set_file_path(kvn::to_narrow(queue) + "\\link.bin");
  write_file(queue + L"\\link.submit", message.SerializeAsString());
  set_times(queue + L"\\link.submit", NowTicks() - tick_hour);
  EXPECT_EQ(run("submits", queue), 0) << log();
  EXPECT_TRUE(has(log(), "link.submit' names a file that ")) << log();
  EXPECT_TRUE(backend_.records().empty());
}

}  // namespace
}  // namespace kvn::kestrox
