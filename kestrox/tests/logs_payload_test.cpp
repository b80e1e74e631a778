// The logs payload in process: names, readiness over the last seven days, the file
// groups with their filters, the content search and the settings registry export.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <typeinfo>

#include "framework/core/exceptions.h"
#include "framework/core/process_storage.h"
#include "framework/core/text_conversion.h"
#include "framework/instkit/product_identity.h"
#include "framework/instkit/product_paths.h"
#include "framework/instkit/tests/identity_override.h"
#include "framework/log/log_module.h"
#include "framework/log/tests/sink_capture.h"
#include "framework/system/registry.h"
#include "kestrox/file_search.h"
#include "kestrox/globals.h"
#include "kestrox/logs_payload.h"
#include "kestrox/registry_export.h"
#include "platform/files/paths.h"
#include "testing/child_process.h"

namespace kvn::kestrox {
namespace {

// Gives the host-side name of a file on the emulated C: drive: host_of("lp/logs/") is the folder
// the code under test sees as C:\lp\logs. KVN_MACHINE has to be set, because a std::string can't
// be built from the null pointer getenv returns otherwise.
std::string host_of(const std::string& windows_tail) {
  return std::string(std::getenv("KVN_MACHINE")) + "/drive_c/" + windows_tail;
}

// Binary mode keeps "\r\n" and filler bytes exactly as given. The temporary stream closes at the
// end of its statement, so the file is complete when the function returns. An existing file is
// replaced.
void write_host(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Globals is one shared instance that outlives each test, so this fixture puts the fields that
// decide names and readiness into a known state. Derived fixtures must call this SetUp first.
class LogsPayloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& globals = Globals::Instance();
    globals.stateManager.history.clear();
    globals.stateManager.dailyCount = 0;
    globals.product = 12;
    globals.version = "24.1.1.0";
    kvn::log::SetConsoleOutput(log_.get(), 0);
  }
  void TearDown() override {
    // The sink points into log_, a member of the fixture, so it is detached before the fixture is
    // destroyed.
    kvn::log::SetConsoleOutput(nullptr, 2);
    Globals::Instance().stateManager.modified = false;
  }
  bool logged(const std::string& text) const { return log_.text().find(text) != std::string::npos; }

  kvn::log::testing::captured_stream log_;
};

TEST_F(LogsPayloadTest, NamesAndSubTypesByMask) {
  struct Case {
    std::uint32_t mask;
    std::int32_t sub_type;
    const wchar_t* name;
  };
  // The last row is the fallback: mask 7 fits no known payload, yet gets sub type 100 like plain
  // logs. Only the name and the logged line tell the two apart.
  for (const Case& c : {Case{logs_mask, 100, L"LogFiles-12-24.1.1.0"}, Case{report_mask, 102, L"LogFilesWithReport-12-24.1.1.0"},
                        Case{support_mask, 103, L"SupportPackage-12-24.1.1.0"}, Case{7, 100, L"Unknown-12-24.1.1.0"}}) {
    LogsPayload payload(1, c.mask, default_log_file_masks, 0);
    EXPECT_EQ(payload.GetSubType(), c.sub_type) << c.mask;
    EXPECT_EQ(payload.GetName(), c.name);
    EXPECT_EQ(payload.GetType(), Logs);
  }
  EXPECT_TRUE(logged("Unsupported logs payload type: 7"));
}

TEST_F(LogsPayloadTest, ReadinessLooksAtTheLastSevenDays) {
  // Ages are in ticks of 100 ns: 3600 s * 10,000,000 = 36,000,000,000.
  constexpr std::int64_t hour = 36000000000;
  constexpr std::int64_t day = 24 * hour;
  struct Case {
    std::vector<std::pair<std::int64_t, std::int32_t>> entries;  // {age, state}, oldest first
    bool force;
    std::int32_t readiness;
    const char* line;
  };
  // The rows sit in pairs around each limit. A send 6 days ago blocks and one 8 days ago doesn't;
  // a postponement blocks after 1 hour but not after 3. Three failures within the week are too
  // many, and SubmitFailed, Error and UnknownResponse count together. Force gets past a NotWanted
  // entry that is 6 days old.
  const Case cases[] = {
      {{}, false, ReadyToSend, nullptr},
      {{{8 * day, Sent}}, false, ReadyToSend, nullptr},
      {{{6 * day, Sent}}, false, ReadinessRetryIntervalNotReached, "Regular log send interval not reached yet, skipping..."},
      {{{6 * day, NotWanted}}, true, ReadyToSend, nullptr},
      {{{1 * hour, Postponed}}, false, ReadinessRetryIntervalNotReached, "Retry interval not reached yet, skipping..."},
      {{{3 * hour, Postponed}}, false, ReadyToSend, nullptr},
      {{{5 * hour, SubmitFailed}, {4 * hour, Error}, {3 * hour, UnknownResponse}},
       false, TooManyFailures, "Too many failures sending logs in this interval, skipping..."},
      // The oldest failure lies outside the seven days: two remain.
      {{{8 * day, SubmitFailed}, {4 * hour, Error}, {3 * hour, SubmitFailed}}, false, ReadyToSend, nullptr},
  };
  for (const auto& c : cases) {
    // Runs the reset again for each row, since entries left by the previous row would change the
    // readiness of this one.
    SetUp();
    LogsPayload payload(1, logs_mask, default_log_file_masks, 0);
    // The payload finds its past sends by type and name, so the entries must go under exactly this
    // pair. The reference writes straight into the shared state that GetReadiness consults.
    auto& history = Globals::Instance().stateManager.history[{Logs, payload.GetName()}];
    for (const auto& [age, state] : c.entries) history.push_back({NowTicks() - age, state});
    EXPECT_EQ(payload.GetReadiness(c.force), c.readiness) << ::testing::PrintToString(c.entries);
    // A null line means the row expects no particular message, not that nothing was logged.
    if (c.line) { EXPECT_TRUE(logged(c.line)) << c.line; }
  }
}

// A machine with product files in a log folder, a sub-folder and a setup folder.
class LogsPayloadFiles : public LogsPayloadTest {
 protected:
  void SetUp() override {
    LogsPayloadTest::SetUp();
    // Only a.log gets the word "needle", which the content filter test relies on. The mixed case
    // in Product.LOG and 1wpr_record_.ETL tests how masks and delete rules treat case and
    // position.
    for (const char* name : {"a.log", "Product.LOG", "b.txt", "sub/c.ini", "wpr_record_1.etl", "1wpr_record_.ETL",
                             "x.taskperflog.gz", "license.txt"})
      write_host(host_of("lp/logs/") + name, std::string("text of ") + name + (name == std::string("a.log") ? " needle" : ""));
    write_host(host_of("lp/setup/setup.ini"), "[a]\r\n");
    write_host(host_of("lp/setup/config.def"), "[b]\r\n");
    auto& globals = Globals::Instance();
    globals.paths = {L"C:\\lp\\logs"};
    globals.configPath = L"C:\\lp\\setup";
    // This folder is never created, so a lookup there has nothing to find.
    globals.persistentLogPath = L"C:\\lp\\missing";
    globals.noRecurse = false;
    globals.contentFilter.clear();
  }

  // Name -> delete flag of the collected contents.
  std::map<std::wstring, bool> collect(const std::wstring& masks = default_log_file_masks) {
    // Bit 0x20 selects the registry export, as ContentFilterDropsExports shows by using it alone.
    // Clearing it leaves just the file groups, so the result doesn't depend on registry contents.
    LogsPayload payload(1, logs_mask & ~0x20u, masks, 0);
    payload.AttachContents();
    std::map<std::wstring, bool> out;
    for (const auto& info : payload.contents) {
      const std::wstring path = info.content->GetPath();
      // The key is the part after the last backslash. Two files of the same name in different
      // folders would share one entry, so the fixture keeps its file names distinct.
      out[path.substr(path.find_last_of(L'\\') + 1)] = info.deleteAfterSubmit;
    }
    return out;
  }
};

TEST_F(LogsPayloadFiles, GroupsMasksAndDeleteFlags) {
  // Nine of the ten files written: b.txt matches no default mask, while license.txt is taken
  // although it is also a .txt. Both .etl files are attached, but only wpr_record_1.etl is marked
  // for deletion, so the extension alone doesn't decide the flag.
  const std::map<std::wstring, bool> expected = {
      {L"a.log", false},           {L"Product.LOG", false},       {L"c.ini", false},       {L"wpr_record_1.etl", true},
      {L"1wpr_record_.ETL", false}, {L"x.taskperflog.gz", true},  {L"license.txt", false}, {L"setup.ini", false},
      {L"config.def", false}};
  EXPECT_EQ(collect(), expected);
  // Groups that fail end alone.
  EXPECT_TRUE(logged("Error while attaching content 2"));
  EXPECT_TRUE(logged("Error while attaching content 4"));

  // The file c.ini exists only in the sub-folder, so its absence shows that the search stayed at
  // the top level.
  Globals::Instance().noRecurse = true;
  EXPECT_EQ(collect().count(L"c.ini"), 0u);
}

TEST_F(LogsPayloadFiles, InvalidFilterSendsEverything) {
  const auto all = collect(L"*.log;*a*a*");
  EXPECT_TRUE(logged("Failed to generate log file list"));
  // Eight files from the log folder plus two from the setup folder. Had the masks been applied,
  // b.txt would be missing.
  EXPECT_EQ(all.size(), 10u);
  EXPECT_EQ(all.count(L"b.txt"), 1u);
}

TEST_F(LogsPayloadFiles, ContentFilterKeepsFilesHoldingTheText) {
  Globals::Instance().contentFilter = "needle";
  const auto kept = collect();
  EXPECT_EQ(kept, (std::map<std::wstring, bool>{{L"a.log", false}}));
  // The filter lives in Globals and the base SetUp doesn't reset it, so it would carry over into
  // tests of other fixtures.
  Globals::Instance().contentFilter.clear();
}

TEST(FileContainsText, FindsTextAcrossWindows) {
  // 9 MiB of filler: the windows of 4 MiB advance by 4 MiB - 64 KiB.
  const std::size_t size = 9u << 20;
  std::string data(size, 'x');
  // The text starts at 4,194,301, so the first window holds just "nee". The second window starts
  // at 4,194,304 - 65,536 = 4,128,768 and holds all 18 bytes, which is why the windows must
  // overlap.
  const std::size_t boundary = (4u << 20) - 3;  // straddles the end of the first window
  const std::string text = "needle-in-haystack";
  data.replace(boundary, text.size(), text);
  // The last four bytes fall in the third window, which starts at 8,257,536 and is shorter than 4
  // MiB. This checks that a partial final window is searched to its end.
  data.replace(size - 4, 4, "tail");
  write_host(host_of("fs/big.bin"), data);
  write_host(host_of("fs/empty.bin"), "");
  const std::wstring big = L"C:\\fs\\big.bin";
  EXPECT_TRUE(FileContainsText(text, big));
  EXPECT_TRUE(FileContainsText("tail", big));
  EXPECT_TRUE(FileContainsText("xxxxneedle", big));
  // The text in the file is followed by 'x', so a match of the first 18 characters must not count
  // for the longer text.
  EXPECT_FALSE(FileContainsText("needle-in-haystacks", big));
  EXPECT_FALSE(FileContainsText("z", big));
  EXPECT_TRUE(FileContainsText("", L"C:\\fs\\missing.bin"));  // not opened
  EXPECT_THROW(FileContainsText("a", L"C:\\fs\\missing.bin"), kvn::exceptions::error);
  // An empty file throws just like a missing one, so callers can't take false as the answer for a
  // file that could not be searched.
  EXPECT_THROW(FileContainsText("a", L"C:\\fs\\empty.bin"), kvn::exceptions::error);
}

// The product's settings stores in the registry.
class RegistryExport : public LogsPayloadTest {
 protected:
  void SetUp() override {
    LogsPayloadTest::SetUp();
    // The override comes before the subkey is read, so that properties_ is formed under the test's
    // product identity. Being optional, it can be built here and is released with the fixture.
    identity_.emplace(L"korvane-antivirus", false);
    properties_ = kvn::product_info::get_current_product_registry_subkey() + L"\\properties";
  }
  // The key is appended to properties_, so L"" means the properties key itself and other keys
  // start with a backslash. The 64-bit registry view is named explicitly, and size is in bytes.
  void set(const std::wstring& key, const wchar_t* name, const void* data, DWORD size, DWORD type) {
    kvn::registry::set_value(kvn::registry::key_vessel(HKEY_LOCAL_MACHINE, properties_ + key, KEY_WOW64_64KEY), name, data,
                             size, type);
  }
  void set_text(const std::wstring& key, const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ) {
    set(key, name, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)), type);
  }
  void set_dword(const std::wstring& key, const wchar_t* name, DWORD value) { set(key, name, &value, 4, REG_DWORD); }
  std::optional<kvn::instkit_tests::scoped_identity> identity_;
  std::wstring properties_;
};

// Starts at index 2 to skip the byte order mark, then joins each low and high byte into one unit.
// An odd byte at the end is ignored.
std::wstring utf16le_text(const std::vector<std::uint8_t>& bytes) {
  std::wstring text;
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) text += static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8));
  return text;
}

TEST_F(RegistryExport, StoresBecomeUtf16IniDocuments) {
  KVN_TEST_IN_OWN_PROCESS();  // the process-wide state of the reporter it checks
  set_dword(L"", L"UseRegistry", 1);
  set_text(L"\\settings\\Common", L"Language", L"en");
  set_dword(L"\\settings\\Common", L"Enabled", 1);
  // Larger than 4,294,967,295, so a conversion through 32 bits would show up in the text.
  const std::uint64_t big = 5000000000;
  set(L"\\settings\\Common", L"Big", &big, 8, REG_QWORD);
  // These four bytes are "hi" in UTF-16LE, and the export is expected to show the binary value as
  // that text.
  const std::uint8_t hi[] = {'h', 0, 'i', 0};
  set(L"\\settings\\Common", L"Bin", hi, 4, REG_BINARY);
  set(L"\\settings\\Common", L"Multi", L"a\0b\0", 5 * sizeof(wchar_t), REG_MULTI_SZ);
  // Neither this value nor the REG_MULTI_SZ one appears in the expected text: these types are left
  // out of the export.
  set_text(L"\\settings\\Common", L"Expand", L"x", REG_EXPAND_SZ);
  set_text(L"\\settings\\Common\\Sub", L"Deep", L"yes");
  // A value directly under the store belongs to no section, so it has no place in the document.
  set_text(L"\\settings", L"Top", L"not exported");
  set_dword(L"\\other\\Section", L"N", 2);

  LogsPayload payload(1, logs_mask, default_log_file_masks, 0);
  ExportRegistrySettings(payload);
  ASSERT_EQ(payload.contents.size(), 2u);  // one per store, in the listed order
  EXPECT_EQ(payload.contents[0].folder, kvn::product_info::get_brand_short_name());
  EXPECT_FALSE(payload.contents[0].deleteAfterSubmit);
  EXPECT_EQ(payload.contents[0].content->GetPath(), L"other.ini");
  const auto& settings = payload.contents[1].content;
  EXPECT_EQ(settings->GetPath(), L"settings.ini");
  // The export lives in memory and its path is just a name, so nothing may open it as a file.
  EXPECT_FALSE(settings->IsFile());

  std::vector<std::uint8_t> bytes;
  // Serialises the store a second time, independently of the payload, to compare the size and
  // inspect the bytes.
  ASSERT_TRUE(ExportStore(L"settings").serialize(bytes));
  EXPECT_EQ(settings->GetSize(), static_cast<std::int64_t>(bytes.size()));
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xFE);
  const std::wstring text = utf16le_text(bytes);
  // Each section opens with a blank line, and the values come out sorted by name although Language
  // was written first. The nested key Common\Sub becomes the section Common.Sub.
  EXPECT_EQ(text,
            L"\r\n[Common]\r\nBig=5000000000\r\nBin=hi\r\nEnabled=1\r\nLanguage=en\r\n\r\n[Common.Sub]\r\nDeep=yes\r\n")
      << kvn::to_narrow(text);

  // Python's configparser reads the document as it is.
  const std::string file = host_of("settings_export.ini");
  // The bytes go out with their byte order mark, from which Python's utf-16 decoder learns the
  // byte order.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::string command = "python3 -c \"import configparser,sys; c=configparser.ConfigParser(); "
                              "c.read(sys.argv[1], encoding='utf-16'); "
                              "sys.exit(0 if c['Common.Sub']['Deep']=='yes' and c['Common']['Language']=='en' else 1)\" " +
                              file;
  EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST_F(RegistryExport, WhenTheProductUsesTheRegistry) {
  KVN_TEST_IN_OWN_PROCESS();  // the process-wide state of the reporter it checks
  set_text(L"\\settings\\Common", L"Language", L"en");
  // Missing value, no installation state: the value is written and the stores export.
  EXPECT_TRUE(UsesRegistrySettings());
  EXPECT_EQ(kvn::registry::get_dword(kvn::registry::key_vessel(HKEY_LOCAL_MACHINE, properties_, KEY_WOW64_64KEY),
                                     L"UseRegistry"),
            1u);
  // An explicit 0 is respected and not overwritten like the missing value was, and the store
  // written above is then not exported.
  set_dword(L"", L"UseRegistry", 0);
  EXPECT_FALSE(UsesRegistrySettings());
  LogsPayload payload(1, logs_mask, default_log_file_masks, 0);
  ExportRegistrySettings(payload);
  EXPECT_TRUE(payload.contents.empty());
  // A module of the host process overrides the registry.
  kvn::storage::set_value<bool>("kvn::settings_av::UseRegistry", true);
  // The registry still holds 0 here, so true can only come from the process storage.
  EXPECT_TRUE(UsesRegistrySettings());
  kvn::storage::set_value<bool>("kvn::settings_av::UseRegistry", false);
}

TEST_F(RegistryExport, ContentFilterDropsExports) {
  KVN_TEST_IN_OWN_PROCESS();  // the process-wide state of the reporter it checks
  set_dword(L"", L"UseRegistry", 1);
  set_text(L"\\settings\\Common", L"Language", L"en");
  Globals::Instance().paths.clear();
  // The text "en" occurs both in the export and in the decoy file, so an empty result can't be
  // explained by a plain mismatch.
  Globals::Instance().contentFilter = "en";
  // A file of the export's name in the current folder, holding the text, must not
  // stand in for the export.
  write_host(host_of("cwd/settings.ini"), "[Common]\r\nLanguage=en\r\n");
  // The current folder belongs to the whole process, so the old one is kept here and restored at
  // the end.
  wchar_t before[MAX_PATH] = {};
  ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, before), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\cwd"));
  LogsPayload payload(1, 0x20, default_log_file_masks, 0);
  payload.AttachContents();
  // A failed search drops the content instead of sending it unfiltered.
  EXPECT_TRUE(payload.contents.empty());
  EXPECT_TRUE(logged("Failed to search file 'settings.ini' for match."));
  Globals::Instance().contentFilter.clear();
  ASSERT_TRUE(SetCurrentDirectoryW(before));
}

}  // namespace
}  // namespace kvn::kestrox
