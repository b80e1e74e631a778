// Task properties: the wildcard substitution, reads that start from the
// template's default, the integer read's range, buffer reads, and labels stored
// as references to the caller's string resources.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "framework/settings/src/property/settings_module.h"
#include "framework/settings/src/task/task_properties.h"
#include "framework/settings/tests/module_test_support.h"
#include "framework/settings/tests/store_test_support.h"

namespace kvn::settings {
namespace {

using kvn::settings::testing::error_of;
using kvn::settings::testing::LogCapture;
using kvn::settings::testing::ModuleTest;

constexpr const wchar_t* kTask = L"{5E1D2A7C-0B44-4D7E-9C31-2F8A6B1D0E55}";
constexpr const wchar_t* kLabel = L"diziv://settings/***TaskGUID***/Label";
constexpr const wchar_t* kCount = L"diziv://settings/***TaskGUID***/Count";

// Sets a default for two wildcard templates before each test and puts a map in place of the
// module's string loading. The base SetUp has to run first, because the lines after it already use
// module.
class SettingsTaskProperties : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_EQ(module->SetDefault(kLabel, std::wstring(L"default label")), 0u);
    ASSERT_EQ(module->SetDefault(kCount, std::int32_t{5}), 0u);
    // Answers only for the fixture's own handle and for identifiers in strings_; everything else
    // gives nullopt. The map is looked up at each call, so a test that erases an entry changes
    // what the next call finds.
    tasks().loadString = [this](HMODULE handle, unsigned id) -> std::optional<std::wstring> {
      if (handle != resources_) return std::nullopt;
      const auto found = strings_.find(id);
      if (found == strings_.end()) return std::nullopt;
      return found->second;
    };
  }
  TaskProperties& tasks() { return module->taskProperties; }
  // Reads the settings store directly instead of through TaskProperties, so a label kept as a
  // reference shows its raw form, such as *@1003, and not the text it stands for.
  std::wstring Stored(const std::wstring& path) {
    const auto value = module->settingsLite.Read(PropertyPath(path));
    return value ? value->value.ToWString() : L"<none>";
  }
  std::wstring TaskPath(const wchar_t* key) { return std::wstring(L"diziv://settings/") + kTask + L"/" + key; }

  // Only compared, never dereferenced here, so any value other than null will do.
  HMODULE resources_ = reinterpret_cast<HMODULE>(0x10000);
  // Identifier 1004 is left out on purpose of the lookup, so 1005 lies behind a gap in the
  // numbering.
  std::map<unsigned, std::wstring> strings_ = {
      {1000, L"Scan"}, {1001, L"Quick scan"}, {1002, L"Full scan"}, {1003, L"Boot scan"}, {1005, L"Late"}};
};

TEST(SettingsTaskWildcard, SubstitutionNeedsTheExactWildcard) {
  EXPECT_EQ(SubstituteTaskWildcard(PropertyPath(kLabel), kTask).Text(), std::wstring(L"diziv://settings/") + kTask + L"/Label");
  // Three near misses: the wildcard in lower case, the wildcard with an extra character in its
  // path segment, and no wildcard. Each must throw with code 87, ERROR_INVALID_PARAMETER.
  for (const wchar_t* bad : {L"diziv://settings/***taskguid***/Label", L"diziv://settings/x***TaskGUID***/Label",
                             L"diziv://settings/S/Label"})
    EXPECT_EQ(error_of([&] { SubstituteTaskWildcard(PropertyPath(bad), kTask); }),
              std::make_pair(87, std::string("Task wildcard not found in property path")))
        << kvn::to_narrow(bad);
}

TEST_F(SettingsTaskProperties, ReadsStartFromTheTemplatesDefault) {
  std::wstring text = L"caller";
  EXPECT_EQ(tasks().GetString(nullptr, kTask, kLabel, text), 0u);
  EXPECT_EQ(text, L"default label");
  // The write goes to the path with the task's identifier filled in, so the template keeps its
  // default and only this task's reads change from "default label" to "mine".
  ASSERT_EQ(tasks().SetString(nullptr, kTask, kLabel, L"mine"), 0u);
  EXPECT_EQ(Stored(TaskPath(L"Label")), L"mine");
  EXPECT_EQ(tasks().GetString(nullptr, kTask, kLabel, text), 0u);
  EXPECT_EQ(text, L"mine");
  // Without a default nothing is read.
  text = L"caller";
  // Code 3 is ERROR_PATH_NOT_FOUND. The caller's string must survive it, unlike the integer read
  // below, which sets its output to 0 in the same case.
  EXPECT_EQ(tasks().GetString(nullptr, kTask, L"diziv://settings/***TaskGUID***/Other", text), 3u);
  EXPECT_EQ(text, L"caller");

  // Exactly enough for "mine": four characters and the terminator. With a size of 4 the call
  // answers 122, ERROR_INSUFFICIENT_BUFFER, yet still leaves three characters and a terminator,
  // "min".
  wchar_t buffer[5];
  EXPECT_EQ(tasks().GetStringToBuffer(nullptr, kTask, kLabel, buffer, 5), 0u);
  EXPECT_EQ(std::wstring(buffer), L"mine");
  EXPECT_EQ(tasks().GetStringToBuffer(nullptr, kTask, kLabel, buffer, 4), 122u);
  EXPECT_EQ(std::wstring(buffer), L"min");
  // A null buffer and a size of zero are argument errors, kept apart from the 122 of a buffer that
  // is merely too short.
  EXPECT_EQ(tasks().GetStringToBuffer(nullptr, kTask, kLabel, nullptr, 4), 87u);
  EXPECT_EQ(tasks().GetStringToBuffer(nullptr, kTask, kLabel, buffer, 0), 87u);
}

TEST_F(SettingsTaskProperties, IntegersAndTheirRange) {
  std::int32_t value = -1;
  EXPECT_EQ(tasks().GetInt32(nullptr, kTask, kCount, &value), 0u);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(tasks().SetInt32(nullptr, kTask, kCount, 12), 0u);
  EXPECT_EQ(tasks().GetInt32(nullptr, kTask, kCount, &value), 0u);
  EXPECT_EQ(value, 12);
  // Starts at a value that is neither 0 nor the stored 12, so the check for 0 proves that the
  // failed read wrote to it.
  value = -1;
  EXPECT_EQ(tasks().GetInt32(nullptr, kTask, L"diziv://settings/***TaskGUID***/None", &value), 3u);
  EXPECT_EQ(value, 0);
  // A stored value beyond int32 is an error; the caller's value stays.
  ASSERT_EQ(module->WriteProperty(TaskPath(L"Count").c_str(), std::int64_t{4294967296}), 0);
  value = 7;
  // The stored 4294967296 is 2 to the power 32, above the int32 maximum of 2147483647. The answer
  // 4294967295 is the unsigned 32-bit form of -1.
  EXPECT_EQ(tasks().GetInt32(nullptr, kTask, kCount, &value), 4294967295u);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(tasks().GetInt32(nullptr, kTask, kCount, nullptr), 87u);
  EXPECT_EQ(tasks().GetInt32(nullptr, nullptr, kCount, &value), 87u);
}

TEST_F(SettingsTaskProperties, AWildcardInOtherCaseIsRefused) {
  LogCapture log;
  const wchar_t* lower = L"diziv://settings/***taskguid***/Other";
  // The default exists under the very path that is read, so the 87 below comes from the wildcard
  // check; a missing default would have answered 3.
  ASSERT_EQ(module->SetDefault(lower, std::wstring(L"d")), 0u);
  std::wstring text;
  EXPECT_EQ(tasks().GetString(nullptr, kTask, lower, text), 87u);
  EXPECT_EQ(tasks().SetString(nullptr, kTask, lower, L"v"), 87u);
  EXPECT_EQ(tasks().SetInt32(nullptr, kTask, lower, 1), 87u);
  std::size_t refused = 0;
  // Each matching line adds 1, so the total of 3 means that the read and both writes each logged
  // their refusal once.
  for (const std::wstring& line : log.Messages(L"settings"))
    refused += line.find(L"Task wildcard not found in property path") != std::wstring::npos;
  EXPECT_EQ(refused, 3u);
}

TEST_F(SettingsTaskProperties, MissingArgumentsOfSetStringAnswer87Silently) {
  LogCapture log;
  EXPECT_EQ(tasks().SetString(nullptr, nullptr, kLabel, L"v"), 87u);
  EXPECT_EQ(tasks().SetString(nullptr, kTask, nullptr, L"v"), 87u);
  EXPECT_EQ(tasks().SetString(nullptr, kTask, kLabel, nullptr), 87u);
  EXPECT_TRUE(log.Messages(L"settings").empty());
  std::wstring text;
  EXPECT_EQ(tasks().GetString(nullptr, nullptr, kLabel, text), 87u);
  // The same missing task identifier that SetString refuses without a log line makes GetString
  // write exactly one.
  EXPECT_EQ(log.Messages(L"settings").size(), 1u);
}

TEST_F(SettingsTaskProperties, LabelsEqualToAResourceAreStoredAsReferences) {
  ASSERT_EQ(tasks().SetString(resources_, kTask, kLabel, L"Boot scan"), 0u);
  // The reference is the prefix *@ followed by the identifier, here 1003 for "Boot scan".
  EXPECT_EQ(Stored(TaskPath(L"Label")), L"*@1003");
  std::wstring text;
  EXPECT_EQ(tasks().GetString(resources_, kTask, kLabel, text), 0u);
  EXPECT_EQ(text, L"Boot scan");
  // Without the module the reference is the text.
  EXPECT_EQ(tasks().GetString(nullptr, kTask, kLabel, text), 0u);
  EXPECT_EQ(text, L"*@1003");
  // Without a module handle the label is stored as it is.
  ASSERT_EQ(tasks().SetString(nullptr, kTask, kLabel, L"Boot scan"), 0u);
  EXPECT_EQ(Stored(TaskPath(L"Label")), L"Boot scan");
  // Other keys never become references.
  ASSERT_EQ(module->SetDefault(L"diziv://settings/***TaskGUID***/Name", std::wstring()), 0u);
  // "Scan" equals string 1000, so only the key name keeps it from being stored as *@1000.
  ASSERT_EQ(tasks().SetString(resources_, kTask, L"diziv://settings/***TaskGUID***/Name", L"Scan"), 0u);
  EXPECT_EQ(Stored(TaskPath(L"Name")), L"Scan");
  // The search ends at the first identifier without a string.
  strings_.erase(1001);
  // "Late" is still in the map under 1005, but the search stops before reaching it and the label
  // is kept as plain text.
  ASSERT_EQ(tasks().SetString(resources_, kTask, kLabel, L"Late"), 0u);
  EXPECT_EQ(Stored(TaskPath(L"Label")), L"Late");
  // A reference to a string the module lacks reads as empty.
  ASSERT_EQ(module->WriteProperty(TaskPath(L"Label").c_str(), L"*@1001"), 0);
  text = L"x";
  // The call still succeeds: 1001 was erased above, so the text is replaced by an empty string
  // instead of an error being returned.
  EXPECT_EQ(tasks().GetString(resources_, kTask, kLabel, text), 0u);
  EXPECT_EQ(text, L"");
}

}  // namespace
}  // namespace kvn::settings
