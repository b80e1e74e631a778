#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/core/tests/dump_recorder.h"
#include "framework/core/text_conversion.h"
#include "framework/instkit/product_paths.h"
#include "framework/log/log.h"
#include "framework/log/tests/sink_capture.h"
#include "framework/settings_accessor/property_path.h"
#include "platform/registry/registry.h"

namespace kvn::settings {
namespace {

// The code of the property_error that `action` throws (0 when none).
template <typename Action>
int property_error_code(Action&& action, std::string* message = nullptr) {
  // Only property_error is turned into a code; any other exception passes through and fails the
  // test.
  try {
    action();
  } catch (const kvn::exceptions::property_error& e) {
    // The message is written only on a throw, so a string reused after a call that doesn't throw
    // keeps its older text.
    if (message != nullptr) *message = e.what();
    return e.code();
  }
  return 0;
}

// Sends the default logger's warnings to a stream for the test's length.
class WarningCapture {
 public:
  WarningCapture() : logger_(kvn::log::GetLogger()) {
    // Without a default logger nothing is captured and lines() stays empty.
    if (logger_ != nullptr) logger_->SetStreamOutput(stream_.get(), kvn::log::level::warning);
  }
  ~WarningCapture() {
    // The destructor body runs before the members are destroyed, so the logger lets go of the
    // stream while it still exists.
    if (logger_ != nullptr) logger_->SetStreamOutput(nullptr, 9);
  }
  std::vector<std::string> lines() const { return stream_.lines(); }

 private:
  std::shared_ptr<kvn::log::ILogger> logger_;
  kvn::log::testing::captured_stream stream_;
};

TEST(PropertyPath, ParsesAndNormalizes) {
  struct Case {
    std::wstring text;
    std::wstring normalized;
    // Schemes are matched with case: "DIZIV" gives the unknown type, although its store, section
    // and key are still split out.
    StoreType type;
    std::wstring store, section, key;
    // The valid cases have a known scheme and a store; section and key may both be missing.
    bool valid;
  };
  // The store ends at the first slash, the key starts after the last one and the section is what
  // lies between, so "config/A/B/C" gives "config", "A/B" and "C". A single part after the store
  // is a section, not a key. Trailing slashes are dropped. An empty part cuts off what follows it:
  // "settings//Key" keeps just the store, and an empty store loses section and key too. Text
  // without a separator becomes the scheme.
  const Case cases[] = {
      {L"diziv://", L"diziv://", StoreTypeDiziv, L"", L"", L"", false},
      {L"diziv://settings", L"diziv://settings", StoreTypeDiziv, L"settings", L"", L"", true},
      {L"diziv://settings/", L"diziv://settings", StoreTypeDiziv, L"settings", L"", L"", true},
      {L"diziv://settings/Sec/", L"diziv://settings/Sec", StoreTypeDiziv, L"settings", L"Sec", L"", true},
      {L"diziv://settings/Sec", L"diziv://settings/Sec", StoreTypeDiziv, L"settings", L"Sec", L"", true},
      {L"rador://config/A/B/C", L"rador://config/A/B/C", StoreTypeRador, L"config", L"A/B", L"C", true},
      {L"registry://LocalMachine/Sub/Key/Value", L"registry://LocalMachine/Sub/Key/Value", StoreTypeRegistry,
       L"LocalMachine", L"Sub/Key", L"Value", true},
      {L"mem://m/S\\x/K", L"mem://m/S\\x/K", StoreTypeMem, L"m", L"S\\x", L"K", true},
      {L"rescfg://r/S/K", L"rescfg://r/S/K", StoreTypeRescfg, L"r", L"S", L"K", true},
      {L"diziv://settings//Key", L"diziv://settings", StoreTypeDiziv, L"settings", L"", L"", true},
      {L"diziv:///S/K", L"diziv://", StoreTypeDiziv, L"", L"", L"", false},
      {L"DIZIV://settings/S/K", L"DIZIV://settings/S/K", StoreTypeUnknown, L"settings", L"S", L"K", false},
      {L"plain", L"plain://", StoreTypeUnknown, L"", L"", L"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kvn::to_narrow(c.text));
    const PropertyPath path(c.text);
    EXPECT_EQ(path.Text(), c.normalized);
    EXPECT_EQ(path.Type(), c.type);
    EXPECT_EQ(path.Store(), c.store);
    EXPECT_EQ(path.Section(), c.section);
    EXPECT_EQ(path.Key(), c.key);
    EXPECT_EQ(path.IsValid(), c.valid);
    // GetPath throws for a path that is not valid, whereas Text can be read either way.
    if (c.valid) {
      EXPECT_EQ(path.GetPath(), c.normalized);
    }
  }
}

TEST(PropertyPath, AnEmptyTextIsAnUnknownSchemeAndNotValid) {
  // Created before the path so that warnings from both building and reading it are captured.
  WarningCapture warnings;
  const PropertyPath path(L"");
  EXPECT_EQ(path.Text(), L"://");
  EXPECT_TRUE(path.Scheme().empty() && path.Store().empty() && path.Section().empty() && path.Key().empty());
  EXPECT_EQ(path.Type(), StoreTypeUnknown);
  std::string message;
  EXPECT_EQ(property_error_code([&] { (void)path.GetPath(); }, &message), 4317);
  EXPECT_EQ(message, "Path is not valid");
  const auto lines = warnings.lines();
  // Building the path, reading its parts and the failed GetPath log one warning in total.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("using unknown schema "), std::string::npos);
}

TEST(PropertyPath, CopiesAndMovesOwnTheirViews) {
  // Short enough for the string's inline buffer, so a move really changes where the text lives.
  PropertyPath original(L"mem://m/S/K");
  PropertyPath copy(original);
  PropertyPath moved(std::move(original));
  // Overwrites the source, so a copy or a moved path that still viewed its buffer would now show
  // the wrong parts.
  original = PropertyPath(L"diziv://other/X/Y");
  for (const PropertyPath* path : {&copy, &moved}) {
    EXPECT_EQ(path->Scheme(), L"mem");
    EXPECT_EQ(path->Store(), L"m");
    EXPECT_EQ(path->Section(), L"S");
    EXPECT_EQ(path->Key(), L"K");
    EXPECT_EQ(path->Type(), StoreTypeMem);
    // Equal text alone could come from another object's buffer; the address range proves that the
    // key lies within this path's own text.
    EXPECT_GE(path->Key().data(), path->Text().data());
    EXPECT_LT(path->Key().data(), path->Text().data() + path->Text().size());
  }
  copy = moved;
  EXPECT_EQ(copy.Key().data(), copy.Text().data() + copy.Text().size() - 1);

  // Composing from the path's own parts.
  moved.Compose(moved.Key(), moved.Section(), moved.Store(), moved.Scheme());
  // The arguments view the text being replaced, so Compose must finish reading them before it
  // drops that text. They are taken as scheme, store, section and key, which reverses the path
  // here.
  EXPECT_EQ(moved.Text(), L"K://S/m/mem");
}

TEST(PropertyPath, ComposesFromParts) {
  EXPECT_EQ(PropertyPath(StoreTypeRegistry, L"LocalMachine", L"A/B", L"C").GetPath(),
            L"registry://LocalMachine/A/B/C");
  EXPECT_EQ(PropertyPath(StoreTypeDiziv, L"settings").GetPath(), L"diziv://settings");
  EXPECT_EQ(PropertyPath(StoreTypeDiziv, L"settings", L"", L"Key").Text(), L"diziv://settings");

  std::string message;
  // The constructor rejects a type it has no scheme for, with the same code as StoreTypeToScheme.
  EXPECT_EQ(property_error_code([] { PropertyPath(static_cast<StoreType>(4), L"s"); }, &message), 13);
  EXPECT_EQ(message, "Store type is unknown");
  EXPECT_EQ(property_error_code([] { (void)StoreTypeToScheme(StoreTypeUnknown); }), 13);
  EXPECT_EQ(StoreTypeToScheme(StoreTypeRescfg), L"rescfg");
  // Legacy schemes map to the current types, so converting the type back to a scheme gives the
  // current name, here "diziv".
  EXPECT_EQ(SchemeToStoreType(L"korvanecfg"), StoreTypeDiziv);
  EXPECT_EQ(SchemeToStoreType(L"korvanedef"), StoreTypeRador);
}

TEST(PropertyPath, FiltersCompareStoreSectionAndKeyWithoutCase) {
  const PropertyPath path(L"diziv://Settings/Main/Key");
  const PropertyPath same_in_other_case(L"diziv://settings/MAIN/key");
  EXPECT_TRUE(path.IsCoveredBy(same_in_other_case));
  EXPECT_TRUE(same_in_other_case.IsCoveredBy(path));
  EXPECT_TRUE(path.Matches(same_in_other_case));
  EXPECT_TRUE(same_in_other_case.Matches(path));

  // The argument is the filter: parts it leaves out are not compared, so a store alone covers
  // every section and key in it.
  EXPECT_TRUE(path.IsCoveredBy(PropertyPath(L"diziv://settings")));
  EXPECT_TRUE(path.IsCoveredBy(PropertyPath(L"diziv://settings/main")));
  EXPECT_FALSE(path.IsCoveredBy(PropertyPath(L"diziv://settings/other")));
  EXPECT_FALSE(path.IsCoveredBy(PropertyPath(L"rador://settings/main")));
  // A filter that is not valid throws instead of giving false.
  EXPECT_EQ(property_error_code([&] { (void)path.IsCoveredBy(PropertyPath(L"diziv://")); }), 4317);

  // Matches works the other way round: the object is the filter and the argument the path. A
  // default-constructed filter accepts this path.
  EXPECT_TRUE(PropertyPath().Matches(path));
  EXPECT_FALSE(PropertyPath(L"rador://settings").Matches(path));
  EXPECT_TRUE(PropertyPath(L"diziv://SETTINGS/main").Matches(path));
  // "other" is parsed as the key here, and it differs from "Key".
  EXPECT_FALSE(PropertyPath(L"diziv://settings/main/other").Matches(path));
}

TEST(PropertyPath, LegacyPathsAreRewrittenWithAWarningAndADumpRequestEach) {
  struct Case {
    std::wstring text;
    std::wstring rewritten;
    // Fragments to look for in the logged lines, in the order they are logged.
    std::vector<std::string> warnings;
  };
  // The store is rewritten before the scheme, so the first case's second warning already shows
  // "settings" with the old scheme. The last two cases stay as they are: the old store name is
  // replaced under "diziv" but not under "rador", and it is compared with case.
  const Case cases[] = {
      {L"korvanecfg://korvane5/S/K", L"diziv://settings/S/K",
       {"Attempted to use company-specific property path: korvanecfg://korvane5/S/K. Please update 'korvane5' "
        "to 'settings",
        "Attempted to use company-specific property schema: korvanecfg://settings/S/K. Please update it to "
        "diziv://"}},
      {L"diziv://korvane5/S/K", L"diziv://settings/S/K",
       {"Attempted to use company-specific property path: diziv://korvane5/S/K. Please update 'korvane5' to "
        "'settings"}},
      {L"korvanedef://config/S/K", L"rador://config/S/K",
       {"Attempted to use company-specific property schema: korvanedef://config/S/K. Please update it to "
        "rador://"}},
      {L"rador://korvane5/S/K", L"rador://korvane5/S/K", {}},
      {L"diziv://Korvane5/S/K", L"diziv://Korvane5/S/K", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kvn::to_narrow(c.text));
    WarningCapture warnings;
    // Both recorders are new for each case, so counts don't carry over.
    kvn::testing::dump_recorder dumps;
    const PropertyPath path = KorvanePropertyPath(c.text);
    EXPECT_EQ(path.GetPath(), c.rewritten);
    const auto lines = warnings.lines();
    const auto requests = dumps.dumps();
    // The counts must agree before the loop indexes all three lists with one variable.
    ASSERT_EQ(lines.size(), c.warnings.size());
    ASSERT_EQ(requests.size(), c.warnings.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(c.warnings[i]), std::string::npos) << lines[i];
      EXPECT_EQ(requests[i].code, 0xCEDE0000u | 0x100u | 3u);
      // Searching from position 0 for a match at 0 tests for a prefix; the path quoted after it is
      // not compared.
      EXPECT_EQ(requests[i].message.rfind("KorvanePropertyPath invoked with obsolete path \"", 0), 0u);
      EXPECT_EQ(requests[i].message.back(), '"');
    }
  }

  // A legacy path that is not valid fails where its text is read.
  kvn::testing::dump_recorder dumps;
  EXPECT_EQ(property_error_code([] { (void)KorvanePropertyPath(std::wstring(L"korvanecfg://")); }), 4317);
  // The failure comes before any dump is requested.
  EXPECT_TRUE(dumps.dumps().empty());
}

TEST(RegistryStores, NamesGiveHivesAndBaseKeysWithCase) {
  EXPECT_EQ(RegistryStoreToHive(L"LocalMachine"), HKEY_LOCAL_MACHINE);
  EXPECT_EQ(RegistryStoreToHive(L"CurrentUser"), HKEY_CURRENT_USER);
  EXPECT_EQ(RegistryStoreToHive(L"ClassesRoot"), HKEY_CLASSES_ROOT);
  // ControlSet shares the LocalMachine hive and differs in its base key, checked below.
  EXPECT_EQ(RegistryStoreToHive(L"ControlSet"), HKEY_LOCAL_MACHINE);
  std::string message;
  // Registry store names are matched with case, unlike the stores in path filters.
  EXPECT_EQ(property_error_code([] { (void)RegistryStoreToHive(L"localmachine"); }, &message), 87);
  EXPECT_EQ(message, "Invalid registry store string");

  EXPECT_EQ(RegistryStoreToSubKey(L"ControlSet"), L"SYSTEM\\CurrentControlSet");
  // The other base keys are the running brand's (the test program carries the
  // product's version resource).
  const auto expect_base_key = [](std::wstring_view store, const std::wstring& (*lookup)()) {
    SCOPED_TRACE(kvn::to_narrow(store));
    EXPECT_EQ(RegistryStoreToSubKey(store), lookup());
  };
  expect_base_key(L"LocalMachine", &kvn::product_info::get_company_registry_key);
  expect_base_key(L"CurrentUser", &kvn::product_info::get_company_registry_key);
  // Here an unknown name gives the company key, whereas RegistryStoreToHive throws for a name it
  // doesn't know.
  expect_base_key(L"Unknown", &kvn::product_info::get_company_registry_key);
  expect_base_key(L"ClassesRoot", &kvn::product_info::get_persistent_storage_name);
}

}  // namespace
}  // namespace kvn::settings
