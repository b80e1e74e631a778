// The reporter program run as a user runs it, in the test's fresh machine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
// g++ 12 (optimising) warns of a moved std::function read before it is set within
// the regex compiler's own code, a false alarm that its inlining makes this file's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/instkit/product_paths.h"
#include "framework/system/registry.h"
#include "kestrox/kestrox_main.h"
#include "kestrox/status_file.h"
#include "kestrox/tests/started_program.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/files/files.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "testing/child_process.h"
#include "testing/program_run.h"
#include "testing/submit_backend.h"

extern char** environ;

namespace kvn::kestrox {
namespace {

using namespace std::chrono_literals;
using test_support::machine_folder;
using test_support::read_host_file;
using test_support::started_program;

// The log folder every run here is given, as Windows and as host path.
const char* log_folder = "C:\\ProgramData\\KestroxTest";
std::string host_log_folder() { return machine_folder() + "/drive_c/ProgramData/KestroxTest"; }

void write_host_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// One run of the reporter with its console output in host files of the machine folder,
// given the test's log folder unless told otherwise.
class program_run : public started_program {
 public:
  explicit program_run(std::vector<std::string> args, bool with_log_folder = true)
      : started_program(command(std::move(args), with_log_folder), "", next_output()) {}

 private:
  static std::vector<std::string> command(std::vector<std::string> args, bool with_log_folder) {
    std::vector<std::string> all = {KVN_KESTROX_PATH};
    if (with_log_folder) {
      all.push_back("--logpath");
      all.push_back(log_folder);
    }
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  static std::string next_output() {
    static int counter = 0;
    return machine_folder() + "/run" + std::to_string(++counter);
  }
};

std::string log_file() { return read_host_file(host_log_folder() + "/Kestrox.log"); }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(KestroxCommandLine, HelpPrintsTheUsageAndEndsWithEight) {
  KVN_TEST_IN_OWN_PROCESS();  // the process-wide state of the reporter it checks
  program_run run({"--help"});
  EXPECT_EQ(run.wait(), 8);
  EXPECT_TRUE(has(run.out(), "Command-line usage")) << run.out();
  EXPECT_TRUE(has(run.out(), "--send")) << run.out();
  // Lines break between words only, within 80 columns: each description's words
  // appear whole and in their order (the long list of --send's types was once cut).
  const auto words_of = [](const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
  };
  std::istringstream lines(run.out());
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
  const std::vector<std::string> printed = words_of(run.out());
  const char* descriptions[] = {
      "type of data to send: dumps|logs|report|support|perftrace|submits. Multiple can be specified using | as "
      "separator. If left unspecified, 'dumps' is used.",
      "do not send dumps captured by Windows Error Reporting",
      "product identifier",
      "path to data to send",
      "path where to save logs and submit status files. If not specified, uses --path as default.",
      "path to directory containing binary files of reported application",
      "path to directory with config file specifying report channels and product",
      "path where product settings are stored. These can influence whether submitting is enabled.",
      "send only files matching this wildcard filter (e.g.: \"unp*.mdmp;*.dmp\"). Usable for --send "
      "dumps|logs|report",
      "include hashes of program files",
      "do not include subdirectories",
      "send only files containing this text (basic full-text search, no wildcards). Non-matches will be ignored also "
      "in future runs. Usable for --send dumps|logs|report.",
      "do not delete any reported files",
      "override to reported version",
      "unique identifier of this user. If you don't specify this, it is retrieved from kvn::instkit.",
      "client-side divisor of reporting fraction. E.g. --fraction 10 means upload every 10th dump. Server-side "
      "fraction is applied regardless.",
      "does not log progress into console",
      "force submit by overriding local fractions and ignoring already-sent flags",
      "this, obviously",
  };
  for (const char* description : descriptions) {
    const std::vector<std::string> words = words_of(description);
    EXPECT_NE(std::search(printed.begin(), printed.end(), words.begin(), words.end()), printed.end())
        << description << "\n" << run.out();
  }
  // The run ends before the single instance, the status file and the package types.
  EXPECT_FALSE(has(run.err(), "Status file"));
  EXPECT_FALSE(has(run.err(), "Processing package type"));
}

TEST(KestroxCommandLine, SendWordsAndBadOptions) {
  KVN_TEST_IN_OWN_PROCESS();  // the process-wide state of the reporter it checks
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> logged;
    std::vector<std::string> not_logged;
  };
  const Case cases[] = {
      // Without a backend the logs payload's submission fails: 5.
      {{"--send", "logs|bogus|report"},
       5,
       {" - valid package type found in [send]: 1", "Invalid parameter specified with --send",
        "Processing package type (1)", "Package type '1' reports result: 5"},
       {"found in [send]: 2", "Processing package type (2)"}},
      {{"--send", "logs|report"}, 5, {"Processing package type (1)", "Processing package type (2)"}, {}},
      {{"--send", "bogus"}, 8, {"--send does not contain a valid package type"}, {"Processing package type"}},
      {{"--send", ""}, 8, {"--send does not contain a valid package type"}, {}},
      {{"--send", "DUMPS"}, 8, {"Invalid parameter specified with --send"}, {}},
      {{"--product", "abc"}, 8, {"Error: Argument parsing failed with "}, {}},
      {{"--unknown"}, 8, {"Error: Argument parsing failed with "}, {}},
      // A bare word is not an option: it is refused, not read as the default package type.
      {{"logs"}, 8, {"Error: Argument parsing failed with "}, {"Processing package type"}},
      {{"--send", "logs", "extra"}, 8, {"Error: Argument parsing failed with "}, {"Processing package type"}},
      {{"--send", "logs", "--ignorewer", "--keep"}, 5, {" - setting [ignorewer]", " - setting [keep]"}, {}},
      {{"--send", "logs", "--path", "C:\\a\\", "C:\\b"}, 5,
       {" - setting [path] to C:\\a", " - setting [path] to C:\\b", "Directory 'C:\\a' doesn't exist"},
       {" - setting [path] to C:\\a\\"}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    std::filesystem::remove(host_log_folder() + "/Kestrox.log");
    std::filesystem::remove(host_log_folder() + "/Kestrox.status");
    program_run run(c.args);
    EXPECT_EQ(run.wait(), c.code) << label;
    // A command line not accepted ends before "logpath" is stored: the console shows it all.
    const std::string log = c.code == 8 ? run.err() : log_file();
    for (const auto& text : c.logged) EXPECT_TRUE(has(log, text)) << label << " lacks: " << text << "\n" << log;
    for (const auto& text : c.not_logged) EXPECT_FALSE(has(log, text)) << label << " has: " << text;
  }
}

TEST(KestroxCommandLine, FractionIsStoredAsADivisor) {
  KVN_TEST_IN_OWN_PROCESS();  // the process-wide state of the reporter it checks
  const std::pair<const char*, const char*> cases[] = {
      {"0.25", " - setting [fraction] to 4"}, {"10", " - setting [fraction] to 10"}, {"0.3", " - setting [fraction] to 3"},
      {"2.9", " - setting [fraction] to 2"}, {"0", " - setting [fraction] to 0"}, {"-5", " - setting [fraction] to 0"}};
  for (const auto& [value, line] : cases) {
    std::filesystem::remove(host_log_folder() + "/Kestrox.log");
    program_run run({"--send", "logs", "--fraction", value});
    run.wait();
    EXPECT_TRUE(has(log_file(), line)) << value;
  }
}

TEST(KestroxRun, ProxyFailureFallsBackToTheDefaults) {
  // The fresh machine records no program folder, so the proxy file can't be located.
  program_run run({"--send", "perftrace"});
  EXPECT_EQ(run.wait(), 0);
  EXPECT_TRUE(has(log_file(), "Failed to initialize proxy settings"));
  EXPECT_TRUE(has(log_file(), "Kestrox is finished with: [0]."));
}

TEST(KestroxRun, LogFileLinesHaveTheLogFormat) {
  program_run run({"--send", "perftrace"});
  ASSERT_EQ(run.wait(), 0);
  const std::string log = log_file();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log.substr(0, 3), "\xEF\xBB\xBF");
  std::istringstream lines(log.substr(3));
  std::string line;
  int count = 0;
  const std::regex format(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[[a-z ]{7}\] \[.{11}\] \[[ \d]{5}:[ \d]{5}\] \[.{6}:[ \d]{4}\] )");
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.starts_with(std::string(78, ' '))) continue;  // continuation of a message
    ++count;
    EXPECT_TRUE(std::regex_search(line, format)) << line;
  }
  EXPECT_GT(count, 3);
}

TEST(KestroxRun, FractionZeroDeniesEveryTypeButPerftrace) {
  program_run run({"--send", "logs|perftrace", "--fraction", "0"});
  EXPECT_EQ(run.wait(), 1);
  const std::string log = log_file();
  EXPECT_TRUE(has(log, "* [SKIP] Client fraction settings denied this installation to send payloads."));
  EXPECT_TRUE(has(log, "Package type '1' reports result: 1"));
  EXPECT_TRUE(has(log, "Package type '4' reports result: 0"));
}

TEST(KestroxRun, GuidEndingInASelectsForFiveNotThree) {
  {
    program_run run({"--send", "submits", "--fraction", "5", "--guid", "0000-1111-A"});
    EXPECT_EQ(run.wait(), 0);
  }
  {
    program_run run({"--send", "submits", "--fraction", "3", "--guid", "0000-1111-A"});
    EXPECT_EQ(run.wait(), 1);
  }
}

TEST(KestroxRun, DailyLimitSkipsEveryTypeButPerftrace) {
  std::filesystem::create_directories(host_log_folder());
  const auto now = std::to_string(NowTicks());
  std::string status;
  for (int i = 0; i < 6; ++i) status += "2|LogFiles-" + std::to_string(i) + "|" + now + "|0\r\n";
  write_host_file(host_log_folder() + "/Kestrox.status", status);
  program_run run({"--send", "perftrace|logs"});
  EXPECT_EQ(run.wait(), 6);
  const std::string log = log_file();
  EXPECT_TRUE(has(log, "* [SKIP] Daily limit reached, will not send any more payloads now."));
  EXPECT_TRUE(has(log, "Package type '4' reports result: 0"));
  EXPECT_TRUE(has(log, "Package type '1' reports result: 6"));
}

// The log folder's lock file, opened as a run without the mutex holds it (shared with no one).
HANDLE hold_lock_file() {
  std::filesystem::create_directories(host_log_folder());
  return CreateFileW(L"C:\\ProgramData\\KestroxTest\\Kestrox.lock", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(KestroxSingleInstance, ASecondInstanceWaitsForTheFirst) {
  HANDLE mutex = CreateMutexW(nullptr, TRUE, single_instance_mutex_name);
  ASSERT_NE(mutex, nullptr);
  program_run run({"--send", "perftrace"});
  ASSERT_TRUE(run.wait_for_console("Another instance detected, waiting for it to stop...")) << run.err();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(run.running());
  ASSERT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(run.wait(), 0);
  CloseHandle(mutex);
  EXPECT_TRUE(has(log_file(), "Previous instance finished, continuing..."));
}

TEST(KestroxSingleInstance, WithoutTheMutexRunsSerializeOnTheLockFile) {
  // Another object holding the mutex's name makes the mutex impossible to create.
  HANDLE squatter = CreateEventW(nullptr, TRUE, FALSE, single_instance_mutex_name);
  ASSERT_NE(squatter, nullptr);
  HANDLE lock = hold_lock_file();
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  program_run run({"--send", "perftrace"});
  ASSERT_TRUE(run.wait_for_console("Failed to open KORVANE_WINQUAL_RUNNING_MUTEX with error")) << run.err();
  ASSERT_TRUE(run.wait_for_console("Another instance detected, waiting for it to stop...")) << run.err();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(run.running());
  EXPECT_FALSE(has(log_file(), "Processing package type"));
  CloseHandle(lock);
  EXPECT_EQ(run.wait(), 0);
  EXPECT_TRUE(has(log_file(), "Processing package type (4)"));
  CloseHandle(squatter);
}

TEST(KestroxSingleInstance, ARunHoldingTheMutexStillWaitsForTheLockFile) {
  // A run that could not have the mutex (e.g. of another account) holds the lock
  // file: a run that gets the mutex must not work beside it.
  HANDLE lock = hold_lock_file();
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  program_run run({"--send", "perftrace"});
  ASSERT_TRUE(run.wait_for_console("Another instance detected, waiting for it to stop...")) << run.err();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(run.running());
  EXPECT_FALSE(has(log_file(), "Processing package type"));
  CloseHandle(lock);
  EXPECT_EQ(run.wait(), 0);
  EXPECT_TRUE(has(log_file(), "Processing package type (4)"));
}

TEST(KestroxSingleInstance, ARunWhoseShareGateIsHeldEndsWithoutWorking) {
  // A run holding only the lock file, and another process holding the machine's share
  // gate: every open of the run answers a sharing violation, so it can't tell whether
  // that run works. It ends rather than work beside it, or wait for the gate.
  HANDLE lock = hold_lock_file();
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  const int gate = ::open((machine_folder() + "/objects/share_modes.gate").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(gate, 0);
  struct flock whole {};
  whole.l_type = F_RDLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(gate, F_OFD_SETLK, &whole), 0);
  program_run run({"--send", "perftrace"});
  EXPECT_EQ(run.wait(), 5);
  EXPECT_TRUE(has(run.err(), "Another instance could not be excluded, not running.")) << run.err();
  EXPECT_FALSE(has(run.err(), "Processing package type")) << run.err();
  ::close(gate);
  CloseHandle(lock);
}

// The lock file is the account's alone (0600) whatever the umask, also where an earlier
// build left it open to others: no other account opens it to hold the reporter up.
TEST(KestroxSingleInstance, TheLockFileIsTheAccountsAloneHoweverItWasMade) {
  const std::string lock = host_log_folder() + "/Kestrox.lock";
  for (const bool earlier : {false, true}) {
    std::filesystem::create_directories(host_log_folder());
    std::filesystem::remove(lock);
    if (earlier) {
      write_host_file(lock, "");
      ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
    }
    const mode_t previous = ::umask(0);
    program_run run({"--send", "perftrace"});
    ::umask(previous);
    EXPECT_EQ(run.wait(), 0) << run.err();
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << (earlier ? "an earlier build's 0666 file" : "made under umask 0");
  }
}

TEST(KestroxRun, AnUnusableSettingsStoreEndsTheStartUpCleanly) {
  // The settings module can't be made over this store path; the start-up's error
  // boundary logs it and ends the run instead of the process dying on the log file's
  // second attempt.
  program_run run({"--send", "submits", "--settingspath", "HKEY_BOGUS\\x"});
  EXPECT_EQ(run.wait(), 5);
  EXPECT_TRUE(has(run.err(), "Failed to initialize Kestroxer")) << run.err();
  EXPECT_FALSE(has(run.err(), "Processing package type"));
}

// The product's program folder, recorded as the installer does, with its setup folder
// (the proxy file and the definition store live there).
std::string install_program_folder() {
  const std::wstring folder = L"C:\\Program Files\\Ostrel";
  kvn::registry::set_value(kvn::registry::key_vessel(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel\\Antivirus", KEY_WOW64_64KEY),
                           L"ProgramFolder", folder.c_str(), static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)),
                           REG_SZ);
  const std::string setup = machine_folder() + "/drive_c/Program Files/Ostrel/Setup";
  std::filesystem::create_directories(setup);
  return setup;
}

TEST(KestroxRun, ProxyFileWithAnOutOfRangePortIsIgnored) {
  const std::string setup = install_program_folder();
  const std::pair<const char*, bool> cases[] = {{"Port=70000", true}, {"Port=-1", true}, {"Port=3128", false}};
  for (const auto& [port, ignored] : cases) {
    write_host_file(setup + "/Proxy.ini", std::string("[ProxySettings]\r\nProxyType=1\r\n") + port + "\r\n");
    std::filesystem::remove(host_log_folder() + "/Kestrox.log");
    program_run run({"--send", "perftrace"});
    EXPECT_EQ(run.wait(), 0) << port;
    EXPECT_EQ(has(log_file(), "Failed to initialize proxy settings"), ignored) << port << "\n" << log_file();
  }
}

TEST(KestroxRun, InternalVersionLogsEveryLevelAndSilentKeepsTheConsoleQuiet) {
  const std::string setup = install_program_folder();
  struct Case {
    const char* version_type;
    bool silent;
    bool info_in_file;
  };
  for (const Case& c : {Case{"Internal", false, true}, Case{"internal", false, false}, Case{"Internal", true, true}}) {
    write_host_file(setup + "/config.def", std::string("[Common]\r\nVersionType=") + c.version_type + "\r\n");
    std::filesystem::remove(host_log_folder() + "/Kestrox.log");
    std::vector<std::string> args = {"--send", "submits"};
    if (c.silent) args.push_back("--silent");
    program_run run(args);
    EXPECT_EQ(run.wait(), 0);
    const std::string label = std::string(c.version_type) + (c.silent ? " --silent" : "");
    // "Dump reporting fraction is: (1)" is an info line (level 2).
    EXPECT_EQ(has(log_file(), "Dump reporting fraction is: (1)"), c.info_in_file) << label;
    EXPECT_TRUE(has(log_file(), "Kestrox is finished with: [0].")) << label;
    // The console shows the run's lines unless --silent.
    EXPECT_EQ(has(run.err(), "Kestrox is finished with: [0]."), !c.silent) << label << "\n" << run.err();
  }
}

KVN_TEST_CHILD(hold_single_instance_mutex) {
  HANDLE mutex = CreateMutexW(nullptr, TRUE, single_instance_mutex_name);
  kvn::testing::child_say(mutex != nullptr ? "held" : "failed");
  kvn::testing::child_hear();
  return 0;
}

TEST(KestroxSingleInstance, AnAbandonedMutexLetsTheRunProceed) {
  KVN_TEST_IN_OWN_PROCESS();  // the process-wide state of the reporter it checks
  auto holder = kvn::testing::child_process::start("hold_single_instance_mutex");
  ASSERT_EQ(holder.read_line(), "held");
  program_run run({"--send", "perftrace"});
  ASSERT_TRUE(run.wait_for_console("Another instance detected, waiting for it to stop...")) << run.err();
  EXPECT_TRUE(run.running());
  holder.kill(SIGKILL);
  holder.wait();
  EXPECT_EQ(run.wait(), 0);
  EXPECT_TRUE(has(log_file(), "Mutex was abandoned by a previous instance")) << log_file();
  EXPECT_TRUE(has(log_file(), "Processing package type (4)"));
}

// The logs type end to end against the stand-in backend: product logs in the test's
// machine, the backend's address in the product's settings store.
class KestroxLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string logs = host_log_folder() + "/logs";
    std::filesystem::create_directories(logs + "/sub");
    write_host_file(logs + "/a.log", "first log line\r\n");
    write_host_file(logs + "/sub/b.ini", "[x]\r\ny=1\r\n");
    write_host_file(logs + "/skipped.txt", "not a log");
    std::filesystem::create_directories(host_log_folder() + "/settings");
    write_host_file(host_log_folder() + "/settings/settings.ini",
                    "\xEF\xBB\xBF[Velloway]\r\nkorvane_velloway_001=" + backend_.base_url() + "\r\n");
  }
  program_run run(std::vector<std::string> args) {
    const std::vector<std::string> common = {"--send", "logs", "--path", "C:\\ProgramData\\KestroxTest\\logs",
                                             "--product", "12", "--settingspath", "C:\\ProgramData\\KestroxTest\\settings"};
    args.insert(args.begin(), common.begin(), common.end());
    return program_run(args);
  }
  std::string status() const { return read_host_file(host_log_folder() + "/Kestrox.status"); }
  // The names in the uploaded tar.gz, one a line.
  std::string listing(const kvn::testing::backend_record& upload) const {
    const std::string body = backend_.records_dir() + "/" + upload.json["body_file"].asString();
    const std::string out = machine_folder() + "/listing.txt";
    const std::string command = "gzip -dc '" + body + "' | tar --quoting-style=literal -tf - > '" + out + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_host_file(out);
  }

  kvn::testing::submit_backend backend_;
};

TEST_F(KestroxLogs, ForcedRunSendsTheLogsAndARerunWaits) {
  // The product keeps its settings in the registry: the package carries their export.
  const std::wstring properties = L"SOFTWARE\\Ostrel\\Antivirus\\properties";
  const DWORD one = 1;
  kvn::registry::set_value(kvn::registry::key_vessel(HKEY_LOCAL_MACHINE, properties, KEY_WOW64_64KEY), L"UseRegistry",
                           &one, 4, REG_DWORD);
  const std::wstring deep = L"yes";
  kvn::registry::set_value(kvn::registry::key_vessel(HKEY_LOCAL_MACHINE, properties + L"\\settings\\Common\\Sub",
                                                     KEY_WOW64_64KEY),
                           L"Deep", deep.c_str(), static_cast<DWORD>((deep.size() + 1) * sizeof(wchar_t)), REG_SZ);

  program_run first = run({"--force"});
  ASSERT_EQ(first.wait(), 3) << log_file();
  std::string log = log_file();
  for (const char* line : {"* Metadata submitted and we want this payload. Proceeding to send payload body.",
                           "Payload body was sent successfully.", "Payload was successfully submitted",
                           "About to submit payload of type (2.100)"})
    EXPECT_TRUE(has(log, line)) << line;
  const std::regex line(R"(^2\|LogFiles-12-(\d+\.\d+\.\d+\.\d+)\|(\d+)\|0\r\n$)");
  EXPECT_TRUE(std::regex_match(status(), line)) << status();

  const auto records = backend_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].kind, "metadata");
  // Both requests carry the product's agent, and the backend accepted both.
  for (const auto& record : records) {
    EXPECT_EQ(record.user_agent, "Korvane Antivirus") << record.kind;
    EXPECT_EQ(record.refused, "") << record.kind;
  }
  const auto& metadata = records[0].json["payload_winqual"];
  EXPECT_EQ(metadata["product"].asInt(), 12) << records[0].json;
  EXPECT_EQ(metadata["type"].asInt(), 100);
  const auto names = metadata["file_names"];
  // skipped.txt is filtered out; the settings export is named like a file.
  std::vector<std::string> name_list;
  for (const auto& name : names) name_list.push_back(name.asString());
  std::sort(name_list.begin(), name_list.end());
  EXPECT_EQ(name_list, (std::vector<std::string>{"logs\\a.log", "settings.ini", "sub\\b.ini"})) << metadata;
  EXPECT_EQ(records[1].kind, "upload");
  const std::string entries = listing(records[1]);
  EXPECT_TRUE(has(entries, "logs\\a.log")) << entries;
  EXPECT_TRUE(has(entries, "sub\\b.ini")) << entries;
  EXPECT_FALSE(has(entries, "skipped.txt")) << entries;
  ASSERT_TRUE(has(entries, "\\settings.ini")) << entries;

  // The exported store inside the archive is an INI document Python reads.
  const std::string body = backend_.records_dir() + "/" + records[1].json["body_file"].asString();
  const std::string check =
      "gzip -dc '" + body + "' | python3 -c \"import configparser,io,sys,tarfile; "
      "t=tarfile.open(fileobj=io.BytesIO(sys.stdin.buffer.read())); "
      "m=[x for x in t.getmembers() if x.name.endswith('settings.ini')][0]; data=t.extractfile(m).read(); "
      "assert data[:2]==b'\\xff\\xfe'; c=configparser.ConfigParser(); c.read_string(data.decode('utf-16')); "
      "sys.exit(0 if c['Common.Sub']['Deep']=='yes' else 1)\"";
  EXPECT_EQ(std::system(check.c_str()), 0);

  program_run second = run({});
  EXPECT_EQ(second.wait(), 0);
  EXPECT_TRUE(has(log_file(), "Regular log send interval not reached yet, skipping..."));
  EXPECT_EQ(backend_.records().size(), 2u);
}

TEST_F(KestroxLogs, BackendDecisions) {
  struct Case {
    const char* metadata;
    const char* upload;
    const char* server_address;
    int code;
    int state;
    const char* line;
  };
  const Case cases[] = {
      {"not-wanted", "ok", "", 2, 2, "* Metadata submitted and we don't want this payload. Marking as reported."},
      {"postpone", "ok", "", 2, 1, "* Metadata submitted, server tells to postpone this submit. Will attempt next time."},
      // An upload answered 500 ends the run, tar thread included, without a hang.
      {"wanted", "status:500", "", 5, 4, "Velloway submitting failed."},
      // A wanted answer without a server address: nothing goes to 0.0.0.0 (this
      // machine); the upload fails as a connection that could not be made.
      {"wanted", "ok", "none", 5, 4, "WinHTTP error code: 12029."},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(host_log_folder() + "/Kestrox.status");
    std::filesystem::remove(host_log_folder() + "/Kestrox.log");
    ASSERT_TRUE(backend_.set("metadata", c.metadata));
    ASSERT_TRUE(backend_.set("upload", c.upload));
    ASSERT_TRUE(backend_.set("server-address", c.server_address));
    const auto before = backend_.records();
    const auto uploads_before =
        std::count_if(before.begin(), before.end(), [](const auto& r) { return r.kind == "upload"; });
    program_run r = run({});
    EXPECT_EQ(r.wait(), c.code) << c.metadata << "\n" << log_file();
    EXPECT_TRUE(has(log_file(), c.line)) << c.line;
    EXPECT_TRUE(std::regex_match(status(), std::regex("^2\\|LogFiles-12-[0-9.]+\\|[0-9]+\\|" + std::to_string(c.state) +
                                                      "\r\n$")))
        << status();
    if (std::string(c.server_address) == "none") {
      const auto records = backend_.records();
      EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const auto& r) { return r.kind == "upload"; }),
                uploads_before);
    }
  }
}

// A backend that answers a byte at a time, or takes the upload slower than the
// progress bound, ends the run within the bounds (lowered for the test through the
// program's environment): the status file records the failed transfer, and a later
// run sends the payload.
TEST_F(KestroxLogs, TricklingBackendEndsTheRunWithinTheBounds) {
  ::setenv("KVN_TEST_TRANSFER_BOUNDS", "3000,262144,3000", 1);
  struct unset {
    ~unset() { ::unsetenv("KVN_TEST_TRANSFER_BOUNDS"); }
  } unset_bounds;
  // Incompressible content, more than the connection's buffers hold.
  std::string big(32 << 20, '\0');
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (char& c : big) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state);
  }
  struct Case {
    const char* name;
    const char* metadata;
    const char* upload;
    const char* trickle_bytes;
    const char* line;
  };
  const Case cases[] = {
      {"trickling answer", "trickle", "ok", "1", "The answer took longer than 3000 ms in all."},
      {"trickling upload", "wanted", "slow-read", "1024", "The upload made too little progress"},
  };
  ASSERT_TRUE(backend_.set("trickle-ms", "400"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(backend_.set("trickle-bytes", c.trickle_bytes));
    std::filesystem::remove(host_log_folder() + "/Kestrox.status");
    std::filesystem::remove(host_log_folder() + "/Kestrox.log");
    if (std::string(c.upload) == "slow-read") write_host_file(host_log_folder() + "/logs/big.log", big);
    ASSERT_TRUE(backend_.set("metadata", c.metadata));
    ASSERT_TRUE(backend_.set("upload", c.upload));
    const auto start = std::chrono::steady_clock::now();
    program_run r = run({});
    EXPECT_EQ(r.wait(120s), 5) << log_file();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_TRUE(has(log_file(), c.line)) << log_file();
    EXPECT_TRUE(has(log_file(), "WinHTTP error code: 12002.")) << log_file();
    const std::string failed = status();
    std::smatch found;
    std::regex_match(failed, found, std::regex("^2\\|(LogFiles-12-[0-9.]+)\\|([0-9]+)\\|4\r\n$"));
    ASSERT_EQ(found.size(), 3u) << status();

    // A later run (the failed try moved back past the retry interval) sends it.
    const std::int64_t earlier = std::stoll(found[2].str()) - 3 * 36000000000LL;
    write_host_file(host_log_folder() + "/Kestrox.status",
                    "2|" + found[1].str() + "|" + std::to_string(earlier) + "|4\r\n");
    ASSERT_TRUE(backend_.set("metadata", "wanted"));
    ASSERT_TRUE(backend_.set("upload", "ok"));
    // The later run has the usual bounds: the backend reads and checks the whole
    // body before it answers, which may take longer than the tight test bound.
    ::unsetenv("KVN_TEST_TRANSFER_BOUNDS");
    program_run again = run({});
    ::setenv("KVN_TEST_TRANSFER_BOUNDS", "3000,262144,3000", 1);
    EXPECT_EQ(again.wait(120s), 3) << log_file();
    EXPECT_TRUE(std::regex_match(status(), std::regex("^2\\|LogFiles-12-[0-9.]+\\|[0-9]+\\|4\\|[0-9]+\\|0\r\n$")))
        << status();
    std::filesystem::remove(host_log_folder() + "/logs/big.log");
  }
}


TEST_F(KestroxLogs, LinksInsideTheLogFolderAreNotFollowed) {
  // In the log folder: a link to a host file outside the product's folders, a link
  // to a folder of the machine, and a link back to the log folder itself (a loop).
  const std::string logs = host_log_folder() + "/logs";
  write_host_file(machine_folder() + "/host-secret.log", "host secret\r\n");
  std::filesystem::create_directories(host_log_folder() + "/elsewhere");
  write_host_file(host_log_folder() + "/elsewhere/other.log", "other folder\r\n");
  const std::vector<std::string> links = {logs + "/shadow.log", logs + "/linked", logs + "/sub/loop",
                                           host_log_folder() + "/moved"};
  const auto remove_links = [&] {
    for (const auto& link : links) std::filesystem::remove(link);
    std::filesystem::remove(host_log_folder() + "/Kestrox.status");
    std::filesystem::remove(host_log_folder() + "/Kestrox.log");
  };
  remove_links();
  std::filesystem::create_symlink(machine_folder() + "/host-secret.log", logs + "/shadow.log");
  std::filesystem::create_symlink(host_log_folder() + "/elsewhere", logs + "/linked");
  std::filesystem::create_symlink(logs, logs + "/sub/loop");

  program_run r = run({"--force"});
  ASSERT_EQ(r.wait(), 3) << log_file();
  const auto records = backend_.records();
  ASSERT_EQ(records.size(), 2u);
  // What came from the log folder or a link in it, without the product's other files
  // (a registry settings export, setup files) that other runs may have left.
  const auto log_files = [](std::vector<std::string> names) {
    std::erase_if(names, [](const std::string& name) {
      for (const char* from : {"logs\\", "sub\\", "moved\\", "linked\\", "loop\\", "elsewhere\\"})
        if (name.starts_with(from)) return false;
      return name.find("shadow") == std::string::npos && name.find("secret") == std::string::npos;
    });
    std::sort(names.begin(), names.end());
    return names;
  };
  std::vector<std::string> name_list;
  for (const auto& name : records[0].json["payload_winqual"]["file_names"]) name_list.push_back(name.asString());
  EXPECT_EQ(log_files(name_list), (std::vector<std::string>{"logs\\a.log", "sub\\b.ini"}));
  const std::string entries = listing(records[1]);
  std::istringstream lines(entries);
  std::vector<std::string> entry_list;
  for (std::string line; std::getline(lines, line);) entry_list.push_back(line);
  // No link target and no repeat: exactly the metadata's names.
  EXPECT_EQ(entry_list.size(), name_list.size()) << entries;
  EXPECT_EQ(log_files(entry_list), (std::vector<std::string>{"logs\\a.log", "sub\\b.ini"})) << entries;
  const std::string body = read_host_file(backend_.records_dir() + "/" + records[1].json["body_file"].asString());
  const std::string unpacked = machine_folder() + "/unpacked.tar";
  write_host_file(machine_folder() + "/body.gz", body);
  ASSERT_EQ(std::system(("gzip -dc '" + machine_folder() + "/body.gz' > '" + unpacked + "'").c_str()), 0);
  const std::string tar = read_host_file(unpacked);
  EXPECT_EQ(tar.find("host secret"), std::string::npos);
  EXPECT_EQ(tar.find("other folder"), std::string::npos);
  // One line for each link left out.
  const std::string log = log_file();
  for (const char* link : {"logs\\shadow.log'", "logs\\linked'", "sub\\loop'"}) {
    std::size_t count = 0;
    for (std::size_t at = log.find(link); at != std::string::npos; at = log.find(link, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << link << "\n" << log;
  }

  // The configured folder itself may be a link: it is used as it is.
  std::filesystem::create_symlink(logs, host_log_folder() + "/moved");
  std::filesystem::remove(host_log_folder() + "/Kestrox.status");
  program_run moved({"--send", "logs", "--force", "--path", "C:\\ProgramData\\KestroxTest\\moved", "--product", "12",
                     "--settingspath", "C:\\ProgramData\\KestroxTest\\settings"});
  ASSERT_EQ(moved.wait(), 3) << log_file();
  const auto again = backend_.records();
  ASSERT_EQ(again.size(), 4u);
  std::vector<std::string> moved_names;
  for (const auto& name : again[2].json["payload_winqual"]["file_names"]) moved_names.push_back(name.asString());
  EXPECT_EQ(log_files(moved_names), (std::vector<std::string>{"moved\\a.log", "sub\\b.ini"}));
  remove_links();
}

// Root's reporter on a machine folder of another account: the test's machine is given to
// uid 65534, which points the reporter's folders at a folder only root may open (a link
// as the log folder, as the program's Setup folder, as drive D:, a Z: path, and its HKLM
// values ProgramFolder, DataFolder and the kernel's MinidumpDir set to a Z: path). Root
// reaches each with the owner's rights: the stand-in backend receives nothing from
// there, neither a file's content nor its name.
class KestroxOnAnotherUidsMachine : public KestroxLogs {};

TEST_F(KestroxOnAnotherUidsMachine, RootSendsNothingOfWhatTheOwnersLinksAndZPathsLeadTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "a machine folder of another uid and a root-only folder need root";
  constexpr uid_t owner = 65534;
  const std::string machine = machine_folder();
  for (std::string dir = machine.substr(0, machine.rfind('/')); !dir.empty(); dir = dir.substr(0, dir.rfind('/'))) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) GTEST_SKIP() << dir << " can't be passed by others";
  }
  std::filesystem::create_directories(host_log_folder() + "/program");
  ASSERT_EQ(::chmod(machine.c_str(), 0755), 0);
  ASSERT_EQ(::lchown(machine.c_str(), owner, owner), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(machine))
    ASSERT_EQ(::lchown(entry.path().c_str(), owner, owner), 0) << entry.path();
  // The root-only folder holds what each redirection would lead to: logs, the program's
  // setup files (also in a Setup folder, for ProgramFolder), a log folder (for
  // DataFolder) and a kernel minidump (for MinidumpDir).
  const std::string secret = machine + "/root-only";
  ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
  for (const char* sub : {"/Setup", "/log"}) ASSERT_EQ(::mkdir((secret + sub).c_str(), 0700), 0);
  for (const char* name : {"secret.log", "setup.ini", "config.def", "root.dmp", "Setup/setup.ini",
                           "Setup/config.def", "log/secret.log"})
    write_host_file(secret + "/" + name, "root-only marker\r\n");
  std::string z_secret = "Z:" + secret;
  std::replace(z_secret.begin(), z_secret.end(), '/', '\\');

  // An HKLM value of the owner's, set for one row and put back after it.
  struct hklm_value {
    const wchar_t* key;
    REGSAM view;
    const wchar_t* name;
  };
  const hklm_value program_folder{L"SOFTWARE\\Ostrel\\Antivirus", KEY_WOW64_64KEY, L"ProgramFolder"};
  const hklm_value data_folder{L"SOFTWARE\\Ostrel\\Antivirus", KEY_WOW64_64KEY, L"DataFolder"};
  const hklm_value minidump_dir{L"System\\CurrentControlSet\\Control\\CrashControl", 0, L"MinidumpDir"};
  struct row {
    const char* name;
    std::string link;  // the owner's link to the root-only folder, or ""
    std::vector<std::string> args;
    std::optional<hklm_value> value = std::nullopt;  // set to the root-only folder's Z: path, or none
  };
  const std::string logs = "C:\\ProgramData\\KestroxTest\\logs";
  const row rows[] = {
      {"log folder linked", host_log_folder() + "/linked-logs", {"--path", "C:\\ProgramData\\KestroxTest\\linked-logs"}},
      {"Setup linked", host_log_folder() + "/program/Setup",
       {"--path", logs, "--programpath", "C:\\ProgramData\\KestroxTest\\program"}},
      {"a Z: path", "", {"--path", z_secret}},
      {"drive_d linked", machine + "/drive_d", {"--path", "D:\\"}},
      // Logs, report and dumps in one run: the program folder's setup files, its listing
      // in the report, the data folder's log folder, the kernel's minidumps.
      {"ProgramFolder", "", {"--path", logs}, program_folder},
      {"DataFolder", "", {}, data_folder},
      {"MinidumpDir", "", {"--path", logs}, minidump_dir},
  };
  const std::wstring z_secret_wide(z_secret.begin(), z_secret.end());
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (!r.link.empty()) {
      ASSERT_EQ(::symlink(secret.c_str(), r.link.c_str()), 0) << r.link;
      ASSERT_EQ(::lchown(r.link.c_str(), owner, owner), 0);
    }
    std::optional<std::wstring> earlier;
    if (r.value) {
      const kvn::registry::key_vessel key(HKEY_LOCAL_MACHINE, r.value->key, r.value->view);
      std::wstring old;
      if (kvn::product_info::try_get_string(key, r.value->name, old)) earlier = old;
      kvn::registry::set_value(key, r.value->name, z_secret_wide.c_str(),
                               static_cast<DWORD>((z_secret_wide.size() + 1) * sizeof(wchar_t)), REG_SZ);
    }
    const std::size_t before = backend_.records().size();
    std::vector<std::string> args = {"--send", r.value ? "logs|report|dumps" : "logs", "--force", "--product", "12",
                                     "--settingspath", "C:\\ProgramData\\KestroxTest\\settings"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    program_run run(args);
    EXPECT_NE(run.wait(180s), -1);
    const auto records = backend_.records();
    for (std::size_t i = before; i < records.size(); ++i) {
      const std::string body = backend_.records_dir() + "/" + records[i].json["body_file"].asString();
      const std::string text = machine + "/received.txt";
      std::system(("{ gzip -dc '" + body + "' 2>/dev/null || cat '" + body + "'; } > '" + text + "'").c_str());
      const std::string received = records[i].json.toStyledString() + read_host_file(text);
      for (const char* leaked : {"root-only marker", "secret.log", "root.dmp"})
        EXPECT_EQ(received.find(leaked), std::string::npos) << leaked << " in record " << i << ":\n" << received;
    }
    if (!r.link.empty()) ::unlink(r.link.c_str());
    if (r.value) {
      const kvn::registry::key_vessel key(HKEY_LOCAL_MACHINE, r.value->key, r.value->view);
      if (earlier)
        kvn::registry::set_value(key, r.value->name, earlier->c_str(),
                                 static_cast<DWORD>((earlier->size() + 1) * sizeof(wchar_t)), REG_SZ);
      else
        kvn::registry::delete_value(key, r.value->name);
    }
  }
}

// Gives the test's machine folder and everything in it to `owner`: empty, or why the
// owner could not reach it.
std::string give_machine_to(uid_t owner) {
  const std::string machine = machine_folder();
  for (std::string dir = machine.substr(0, machine.rfind('/')); !dir.empty(); dir = dir.substr(0, dir.rfind('/'))) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return dir + " can't be passed by others";
  }
  EXPECT_EQ(::chmod(machine.c_str(), 0755), 0);
  EXPECT_EQ(::lchown(machine.c_str(), owner, owner), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(machine))
    EXPECT_EQ(::lchown(entry.path().c_str(), owner, owner), 0) << entry.path();
  return {};
}

// The owner's values name a variable that only root's environment has: a REG_SZ value of
// the product's settings (exported into the upload) and a REG_EXPAND_SZ DataFolder (where
// the program keeps its own log). Root's run takes only the machine's variables, so root's
// value is neither in what the backend receives nor in a name made in the drive.
TEST_F(KestroxOnAnotherUidsMachine, RootExpandsOnlyTheMachinesVariablesInTheOwnersValues) {
  if (::geteuid() != 0) GTEST_SKIP() << "a machine folder of another uid needs root";
  const std::string unreachable = give_machine_to(65534);
  if (!unreachable.empty()) GTEST_SKIP() << unreachable;
  const std::string secret = "roots-own-value-5e1f";
  ASSERT_EQ(::setenv("KVN_ROOTS_SECRET", secret.c_str(), 1), 0);
  const std::wstring product = L"SOFTWARE\\Ostrel\\Antivirus";
  auto set_text = [](const std::wstring& key, const wchar_t* name, const std::wstring& text, DWORD type) {
    kvn::registry::set_value(kvn::registry::key_vessel(HKEY_LOCAL_MACHINE, key, KEY_WOW64_64KEY), name, text.c_str(),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)), type);
  };
  const DWORD one = 1;
  kvn::registry::set_value(kvn::registry::key_vessel(HKEY_LOCAL_MACHINE, product + L"\\properties", KEY_WOW64_64KEY),
                           L"UseRegistry", &one, 4, REG_DWORD);
  set_text(product + L"\\properties\\settings\\Common", L"Named", L"[%KVN_ROOTS_SECRET%] on %SystemDrive%", REG_SZ);
  set_text(product, L"DataFolder", L"C:\\%KVN_ROOTS_SECRET%", REG_EXPAND_SZ);

  program_run run({"--send", "logs", "--force", "--product", "12", "--settingspath",
                   "C:\\ProgramData\\KestroxTest\\settings"},
                  false);
  EXPECT_NE(run.wait(180s), -1);
  ::unsetenv("KVN_ROOTS_SECRET");
  const std::string machine = machine_folder();
  bool exported = false;
  const auto records = backend_.records();
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string body = backend_.records_dir() + "/" + records[i].json["body_file"].asString();
    const std::string text = machine + "/received.txt";
    std::system(("{ gzip -dc '" + body + "' 2>/dev/null || cat '" + body + "'; } > '" + text + "'").c_str());
    const std::string received = records[i].json.toStyledString() + read_host_file(text);
    // The settings' export is UTF-16LE text.
    auto utf16 = [](const std::string& ascii) {
      std::string wide;
      for (char c : ascii) wide += std::string{c, '\0'};
      return wide;
    };
    EXPECT_FALSE(has(received, secret) || has(received, utf16(secret))) << "record " << i << ":\n" << received;
    // The machine's own variable is still expanded: the value was in the upload.
    exported = exported || has(received, utf16("[%KVN_ROOTS_SECRET%] on C:"));
  }
  EXPECT_TRUE(exported) << "the settings' export was not uploaded\n" << run.err();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(machine + "/drive_c"))
    EXPECT_FALSE(has(entry.path().filename().string(), secret)) << entry.path();
}

// Root's own crash on that machine leaves root's private dump (0600) beside the owner's
// dump: neither root's nor the owner's forced dumps run sends it, each names it in one
// line of its log, sends the owner's dump and ends as it would without root's dump (3).
TEST_F(KestroxOnAnotherUidsMachine, RootsOwnDumpIsSentByNeitherRootNorTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "a machine folder of another uid needs root";
  constexpr uid_t owner = 65534;
  const std::string machine = machine_folder();
  // Root's crash dumps into a folder of its own below the owner's: a dumper writes no
  // second dump into one folder within a minute.
  std::filesystem::create_directories(host_log_folder() + "/dumps/root");
  const std::string unreachable = give_machine_to(owner);
  if (!unreachable.empty()) GTEST_SKIP() << unreachable;
  // A program of the build run as root, or as the owner.
  int runs = 0;
  const auto run_as = [&](bool as_owner, std::vector<std::string> args) {
    if (as_owner)
      args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(owner),
                                 "--regid=" + std::to_string(owner), "--clear-groups"});
    return kvn::testing::run_program(args, machine + "/ran" + std::to_string(++runs), {"KVN_MACHINE=" + machine});
  };
  const std::string dumps = host_log_folder() + "/dumps";
  // The dump of `uid`'s crash, as its folder's name and its own.
  const auto dump_of = [&](uid_t uid) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dumps)) {
      struct stat st{};
      if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid)
        return entry.path().parent_path().filename().string() + "\\" + entry.path().filename().string();
    }
    return std::string();
  };
  for (const bool as_owner : {false, true}) {
    const auto crash = run_as(as_owner, {KVN_CRASH_DEMO_PATH, as_owner ? "C:\\ProgramData\\KestroxTest\\dumps"
                                                                       : "C:\\ProgramData\\KestroxTest\\dumps\\root"});
    ASSERT_FALSE(dump_of(as_owner ? owner : 0).empty()) << crash.out << crash.err;
  }
  const std::string roots = dump_of(0), owners = dump_of(owner);
  const std::string root_dump = dumps + "/root/" + roots.substr(roots.find('\\') + 1);
  struct stat before_runs{};
  ASSERT_EQ(::stat(root_dump.c_str(), &before_runs), 0);
  EXPECT_EQ(before_runs.st_mode & 07777, 0600u);

  std::size_t told = 0;
  for (const bool as_owner : {false, true}) {
    SCOPED_TRACE(as_owner ? "the owner's run" : "root's run");
    const std::size_t before = backend_.records().size();
    const auto sent = run_as(as_owner, {KVN_KESTROX_PATH, "--logpath", log_folder, "--send", "dumps", "--force",
                                        "--path", "C:\\ProgramData\\KestroxTest\\dumps", "--product", "12",
                                        "--settingspath", "C:\\ProgramData\\KestroxTest\\settings"});
    EXPECT_EQ(sent.code, 3) << log_file();
    const auto records = backend_.records();
    std::vector<std::string> names;
    for (std::size_t i = before; i < records.size(); ++i)
      for (const auto& name : records[i].json["payload_winqual"]["file_names"]) names.push_back(name.asString());
    EXPECT_EQ(names, std::vector<std::string>{owners}) << log_file();
    // One line more, naming root's dump.
    const std::string log = log_file();
    std::size_t lines = 0;
    for (std::size_t at = log.find(roots + "' can't be opened"); at != std::string::npos;
         at = log.find(roots + "' can't be opened", at + 1))
      ++lines;
    EXPECT_EQ(lines, ++told) << log;
  }
  // Root's dump is still there, root's alone.
  struct stat after{};
  ASSERT_EQ(::stat(root_dump.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, 0u);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
}

// The report and support types end to end: the stand-ins of the system tools that
// every machine holds from its making (nothing places them here), and the network reports' hosts and the packet-responder host pointed at
// loopback through the settings store, so no traffic leaves the machine.
class KestroxReports : public KestroxLogs {
 protected:
  void SetUp() override {
    KestroxLogs::SetUp();
    std::filesystem::create_directories(host_log_folder() + "/program/sub");
    std::filesystem::create_directories(machine_folder() + "/drive_c/Windows/System32/Drivers");
    write_host_file(host_log_folder() + "/program/app.dll", "not an image");
    write_host_file(host_log_folder() + "/settings/settings.ini",
                    "\xEF\xBB\xBF[Velloway]\r\nkorvane_velloway_001=" + backend_.base_url() +
                        "\r\n[Kestrox]\r\nPingHost=127.0.0.1\r\nTraceRouteHost=127.0.0.1\r\n"
                        "DnsResolveHosts=localhost\r\nPacketResponderHost=127.0.0.1\r\n");
  }
  program_run run_type(const char* type) {
    return program_run({"--send", type, "--force", "--path", "C:\\ProgramData\\KestroxTest\\logs", "--product",
                        "12", "--programpath", "C:\\ProgramData\\KestroxTest\\program", "--settingspath",
                        "C:\\ProgramData\\KestroxTest\\settings"});
  }
  // The generated reports in the upload, in archive order (the names without folder).
  std::vector<std::string> reports(const std::string& entries) const {
    std::vector<std::string> found;
    std::istringstream lines(entries);
    for (std::string line; std::getline(lines, line);)
      if (line.ends_with(".txt")) found.push_back(line.substr(line.find_last_of("/\\") + 1));
    return found;
  }
};

TEST_F(KestroxReports, ReportAndSupportCarryTheirGeneratedReports) {
  const std::vector<std::string> system = {"DriverList.txt", "ProcessList.txt", "ServiceList.txt", "LogFiles.txt",
                                           "ProgramFiles.txt"};
  struct Case {
    const char* type;
    int sub_type;
    std::vector<std::string> network;  // reports after the system ones that must be there
  } cases[] = {
      {"report", 102, {}},
      {"support", 103, {"NlmNetworks.txt", "Ping.txt", "IpConfig.txt", "NetworkConnections.txt", "RoutingTable.txt",
                        "DnsResolve.txt", "NetworkInterfaces.txt"}},
  };
  for (const auto& c : cases) {
    const std::size_t before = backend_.records().size();
    program_run r = run_type(c.type);
    ASSERT_EQ(r.wait(180s), 3) << c.type << "\n" << log_file();
    const auto records = backend_.records();
    ASSERT_EQ(records.size(), before + 2) << log_file();
    EXPECT_EQ(records[before].json["payload_winqual"]["type"].asInt(), c.sub_type);
    const std::string entries = listing(records[before + 1]);
    const auto got = reports(entries);
    ASSERT_GE(got.size(), system.size()) << entries << log_file();
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 5), system) << entries;
    for (const auto& name : c.network) EXPECT_NE(std::find(got.begin(), got.end(), name), got.end()) << name << "\n" << entries;
    // The traceroute needs ICMP: its report is there, or its failure is logged.
    if (c.network.size() > 0) {
      EXPECT_TRUE(std::find(got.begin(), got.end(), "TraceRoute.txt") != got.end() ||
                  has(log_file(), "Failed to format health report 'TraceRoute.txt'"));
    } else {
      EXPECT_EQ(got.size(), system.size()) << entries;
    }
  }
}

}  // namespace
}  // namespace kvn::kestrox
