// Writes and deletions through the settings interface: the values of each type,
// lists, the refusals of sections and wildcards, deletions by a null text or a
// location without key, legacy paths, the bytes write by path text, and the
// product plug-in's remote store taking the writes first.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "framework/settings/src/property/settings_module.h"
#include "framework/settings/tests/module_test_support.h"
#include "framework/settings/tests/store_test_support.h"
#include "testing/child_process.h"

namespace kvn::settings {
namespace {

using kvn::settings::testing::LogCapture;
using kvn::settings::testing::ModuleTest;
using kvn::settings::testing::ScriptedRemoteStore;
using kvn::settings_lite::Value;

class SettingsWrites : public ModuleTest {
 protected:
  // The stored text of a path, or "<none>".
  std::wstring Stored(const wchar_t* path) {
    const auto value = module->settingsLite.Read(PropertyPath(path));
    return value ? value->value.ToWString() : L"<none>";
  }
  std::wstring IniFile() const { return root + L"ini\\file.ini"; }
};

TEST_F(SettingsWrites, EachTypeIsStoredAndReadBack) {
  EXPECT_EQ(module->WriteProperty(L"diziv://settings/W/Text", L"x"), 0);
  EXPECT_EQ(module->WriteProperty(PropertyPath(L"diziv://settings/W/Int32"), std::int32_t{-5}), 0);
  EXPECT_EQ(module->WriteProperty(L"diziv://settings/W/Int64", std::int64_t{1} << 40), 0);
  EXPECT_EQ(module->WriteProperty(L"diziv://settings/W/Blob", std::vector<std::uint8_t>{1, 2, 3}), 0);
  EXPECT_EQ(Stored(L"diziv://settings/W/Text"), L"x");
  EXPECT_EQ(Stored(L"diziv://settings/W/Int32"), L"-5");
  EXPECT_EQ(Stored(L"diziv://settings/W/Int64"), L"1099511627776");
  std::wstring text;
  EXPECT_EQ(module->GetPropertyOrDefault(L"diziv://settings/W/Text", text), 0);
  EXPECT_EQ(text, L"x");
  std::vector<std::uint8_t> blob;
  EXPECT_EQ(module->GetPropertyOrDefault(L"diziv://settings/W/Blob", blob), 0);
  EXPECT_EQ(blob, (std::vector<std::uint8_t>{1, 2, 3}));

  // INI files named by their path.
  EXPECT_EQ(module->WriteProperty(IniFile().c_str(), L"S", L"K", std::int32_t{7}), 0);
  EXPECT_EQ(module->WriteProperty(IniFile().c_str(), L"S", L"T", std::wstring(L"t")), 0);
  std::int32_t number = 0;
  EXPECT_EQ(module->GetPropertyOrDefault(IniFile().c_str(), L"S", L"K", 0, &number), 0);
  EXPECT_EQ(number, 7);
  EXPECT_EQ(module->WriteProperty(nullptr, L"S", L"K", std::int32_t{7}), 87);
}

TEST_F(SettingsWrites, ListsAreStoredAsOneJoinedText) {
  EXPECT_EQ(module->WriteProperty(L"diziv://settings/L/Two", std::vector<std::wstring>{L"a", L"b"}), 0);
  EXPECT_EQ(Stored(L"diziv://settings/L/Two"), L"a;b");
  std::vector<std::wstring> list;
  EXPECT_EQ(module->GetPropertyOrDefault(L"diziv://settings/L/Two", list), 0);
  EXPECT_EQ(list, (std::vector<std::wstring>{L"a", L"b"}));
  // An element holding the separator keeps it: it is escaped, and reads back whole.
  EXPECT_EQ(module->WriteProperty(L"diziv://settings/L/One", std::vector<std::wstring>{L"a;b"}), 0);
  EXPECT_EQ(module->GetPropertyOrDefault(L"diziv://settings/L/One", list), 0);
  EXPECT_EQ(list, std::vector<std::wstring>{L"a;b"});
}

TEST_F(SettingsWrites, SectionsAndWildcardsAreRefused) {
  LogCapture log;
  struct Case {
    const wchar_t* section;
    int code;
  };
  const Case cases[] = {
      {L"", 87},
      {L"***TaskGUID***", 87},
      {L"***ProviderINI***", 87},
      {L"x***TaskGUID***", 0},
      {L"***taskguid***", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(module->WriteProperty(IniFile().c_str(), c.section, L"K", std::int64_t{1}), c.code)
        << kvn::to_narrow(c.section);
    EXPECT_EQ(module->WriteProperty(IniFile().c_str(), c.section, L"K", std::wstring(L"v")), c.code);
  }
  EXPECT_EQ(module->WriteProperty(PropertyPath(L"diziv://settings/***TaskGUID***/K"), L"v"), 87);
  const auto lines = log.Messages(L"settings");
  std::size_t empty = 0;
  std::size_t wildcard = 0;
  for (const std::wstring& line : lines) {
    empty += line.find(L"Property section cannot be empty") != std::wstring::npos;
    wildcard += line.find(L"Property path should have its wildcards already substituted") != std::wstring::npos;
  }
  EXPECT_EQ(empty, 2u);
  EXPECT_EQ(wildcard, 5u);
  // An empty section is refused before the legacy check.
  EXPECT_EQ(module->WriteProperty(PropertyPath(L"diziv://korvane5"), L"v"), 87);
  EXPECT_TRUE(log.Messages(L"whitelabel").empty());
}

TEST_F(SettingsWrites, NullTextsAndKeylessLocationsDelete) {
  ASSERT_EQ(module->WriteProperty(L"diziv://settings/D/A", L"a"), 0);
  ASSERT_EQ(module->WriteProperty(L"diziv://settings/D/B", L"b"), 0);
  EXPECT_EQ(module->WriteProperty(L"diziv://settings/D/A", static_cast<const wchar_t*>(nullptr)), 0);
  EXPECT_EQ(Stored(L"diziv://settings/D/A"), L"<none>");
  EXPECT_EQ(Stored(L"diziv://settings/D/B"), L"b");
  EXPECT_EQ(module->DeleteProperty(L"diziv://settings/D/B"), 0);
  EXPECT_EQ(Stored(L"diziv://settings/D/B"), L"<none>");

  // Every type's write to a location without key deletes the section.
  for (int kind = 0; kind < 4; ++kind) {
    ASSERT_EQ(module->WriteProperty(IniFile().c_str(), L"S", L"K", std::wstring(L"v")), 0);
    const std::int32_t code =
        kind == 0   ? module->WriteProperty(IniFile().c_str(), L"S", L"", std::int32_t{1})
        : kind == 1 ? module->WriteProperty(IniFile().c_str(), L"S", L"", std::int64_t{1})
        : kind == 2 ? module->WriteProperty(IniFile().c_str(), L"S", L"", std::wstring(L"w"))
                    : module->WriteProperty(IniFile().c_str(), L"S", L"", std::vector<std::uint8_t>{1});
    EXPECT_EQ(code, 0) << kind;
    std::wstring text = L"gone";
    EXPECT_EQ(module->GetPropertyOrDefault(IniFile().c_str(), L"S", L"K", L"gone", &text), 3) << kind;
  }
  // A deletion by location takes a null key as the whole section.
  ASSERT_EQ(module->WriteProperty(IniFile().c_str(), L"S", L"K", std::wstring(L"v")), 0);
  EXPECT_EQ(module->DeleteProperty(IniFile().c_str(), L"S", nullptr), 0);
  std::wstring text;
  EXPECT_EQ(module->GetPropertyOrDefault(IniFile().c_str(), L"S", L"K", L"", &text), 3);
}

TEST_F(SettingsWrites, LegacyPathsAreWrittenAfterAWarning) {
  LogCapture log;
  EXPECT_EQ(module->WriteProperty(PropertyPath(L"diziv://korvane5/Legacy/K"), L"v"), 0);
  EXPECT_EQ(Stored(L"diziv://settings/Legacy/K"), L"v");
  EXPECT_EQ(log.Messages(L"whitelabel"),
            std::vector<std::wstring>{L"WriteProperty invoked with obsolete path \"diziv://korvane5/Legacy/K\""});
  EXPECT_EQ(module->DeleteProperty(PropertyPath(L"diziv://korvane5/Legacy/K")), 0);
  EXPECT_EQ(Stored(L"diziv://settings/Legacy/K"), L"<none>");
  EXPECT_EQ(log.Messages(L"whitelabel").back(), L"DeleteProperty invoked with obsolete path \"diziv://korvane5/Legacy/K\"");
}

TEST_F(SettingsWrites, BytesByPathTextAnswer87ForEveryFailure) {
  LogCapture log;
  EXPECT_EQ(module->WriteProperty(L"nothere://s/S/K", std::vector<std::uint8_t>{1}), 87);
  EXPECT_EQ(module->WriteProperty(static_cast<const wchar_t*>(nullptr), std::vector<std::uint8_t>{1}), 87);
  EXPECT_EQ(module->WriteProperty(L"diziv://settings/***TaskGUID***/K", std::vector<std::uint8_t>{1}), 87);
  std::vector<std::wstring> lines;
  for (const std::wstring& line : log.Messages(L"settings"))
    if (line.find(L"Error setting property") != std::wstring::npos) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(L"Error setting property"), std::wstring::npos) << kvn::to_narrow(lines[0]);
  EXPECT_NE(lines[0].find(L"Path schema points to an unknown store type"), std::wstring::npos);
}

// The plug-in of the remote-store test: its remote store answers from `script`.
ScriptedRemoteStore::Script script;
RemoteStore* create_remote_store() { return new ScriptedRemoteStore(script); }
void plugin_with_remote_store(ProductPluginDescriptor* descriptor) {
  descriptor->entries[1] = reinterpret_cast<void*>(&create_remote_store);
}

class SettingsWritesRemote : public SettingsWrites {
 protected:
  void SetUp() override {
    testing::publish_plugin(testing::entry_of(reinterpret_cast<const void*>(&plugin_with_remote_store)), L"");
    SettingsWrites::SetUp();
  }
  void TearDown() override {
    SettingsWrites::TearDown();
    testing::publish_plugin(L"", L"");
  }
};

TEST_F(SettingsWritesRemote, TheRemoteStoreTakesWritesFirst) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  // A client with RPC marshaling on delegates to the plug-in's remote store.
  ASSERT_TRUE(module->IsRpcMarshaling());
  script.code = 0;
  EXPECT_EQ(module->WriteProperty(L"diziv://settings/R/Text", L"x"), 0);
  EXPECT_EQ(module->WriteProperty(L"diziv://settings/R/Int32", std::int32_t{1}), 0);
  EXPECT_EQ(module->WriteProperty(L"diziv://settings/R/Int64", std::int64_t{2}), 0);
  EXPECT_EQ(module->WriteProperty(L"diziv://settings/R/Blob", std::vector<std::uint8_t>{3}), 0);
  EXPECT_EQ(module->WriteProperty(L"diziv://settings/R/List", std::vector<std::wstring>{L"a", L"b"}), 0);
  EXPECT_EQ(module->WriteProperty(L"diziv://settings/R/Text", static_cast<const wchar_t*>(nullptr)), 0);
  script.code = 1168;
  EXPECT_EQ(module->DeleteProperty(L"diziv://settings/R/Text"), 1168);
  EXPECT_EQ(script.calls, (std::vector<std::wstring>{L"WriteString x R/Text", L"WriteInt32 R/Int32",
                                                      L"WriteInt64 R/Int64", L"WriteBlob R/Blob",
                                                      L"WriteString a;b R/List", L"Delete R/Text",
                                                      L"Delete R/Text"}));
  EXPECT_EQ(Stored(L"diziv://settings/R/Int32"), L"<none>");

  // A remote store that fails leaves the write to the local store.
  script.fail = true;
  EXPECT_EQ(module->WriteProperty(L"diziv://settings/R/Local", std::int32_t{4}), 0);
  EXPECT_EQ(Stored(L"diziv://settings/R/Local"), L"4");
  EXPECT_EQ(script.calls.back(), L"WriteInt32 R/Local");
}

}  // namespace
}  // namespace kvn::settings
