// The property store server: store locations, reads with the defaults and the
// quote rule, buffer reads, writes and deletes, enumeration, the store-access
// log, the termination of the store notifications and the check of locations
// named by another process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "framework/settings/src/store/property_store_server.h"
#include "framework/settings/tests/store_test_support.h"
#include "framework/settings_accessor/stored_value.h"
#include "framework/settings_accessor/value.h"

namespace kvn::settings {
namespace {

using kvn::settings::testing::error_of;
using kvn::settings::testing::publish_store_folders;
using kvn::settings::testing::LogCapture;
using kvn::settings::testing::TestOwner;
using kvn::settings_accessor::ChangeType;
using kvn::settings_accessor::StoredValue;
using kvn::settings_lite::Value;

// The running test's name, used for the owner and as part of the registry sections, which keeps
// the tests' sections apart. GoogleTest has a current test only while one runs, so this must be
// called from a test or its fixture, not from a static initializer.
std::wstring test_name() {
  return kvn::to_wide(::testing::UnitTest::GetInstance()->current_test_info()->name());
}

TEST(SettingsStoreLocation, BadPartsAreRefusedWith87InOrder) {
  struct Case {
    std::int32_t type;
    const wchar_t* physical;
    const wchar_t* section;
    const wchar_t* key;
    const char* message;
  };
  // The first two rows hold several faults at once to pin the order: with type 0, an empty
  // physical path and a line break in the section, the type is reported; with a good type, the
  // empty path is reported before the line break. The remaining rows try the line break in the
  // key, the section and the physical path.
  const Case cases[] = {
      {0, L"", L"S\n", L"K", "Invalid store specified"},
      {1, L"", L"S\n", L"K", "PhysicalPath cannot be empty"},
      {1, L"C:\\a.ini", L"S", L"K\nX", "Illegal characters in path"},
      {4, L"C:\\a.ini", L"S\rX", L"K", "Illegal characters in path"},
      {3, L"Local\nMachine", L"S", L"K", "Illegal characters in path"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of([&] { StoreLocation(c.type, c.physical, c.section, c.key); }),
              std::make_pair(87, std::string(c.message)))
        << c.message;
  // A location made from a property path has its own message when the scheme names no store. The
  // other two faults give the same messages as a location made from parts.
  EXPECT_EQ(error_of([] { StoreLocation(PropertyPath(L"nothere://s/S/K"), L"C:\\a.ini"); }),
            std::make_pair(87, std::string("Invalid store specified, check your property path")));
  EXPECT_EQ(error_of([] { StoreLocation(PropertyPath(L"diziv://s/S/K"), L""); }),
            std::make_pair(87, std::string("PhysicalPath cannot be empty")));
  EXPECT_EQ(error_of([] { StoreLocation(PropertyPath(L"diziv://s/S/K\n"), L"C:\\a.ini"); }),
            std::make_pair(87, std::string("Illegal characters in path")));
}

TEST(SettingsStoreLocation, PropertyPathOfALocation) {
  // Made from parts: the store name is the file's name up to its first dot.
  const StoreLocation parts(1, L"C:\\x.y\\settings.old.ini", L"S", L"K");
  // "settings.old.ini" gives "settings". The dot in the folder "x.y" does not count, because only
  // the file's name is cut.
  EXPECT_EQ(parts.GetPropertyPath().Text(), L"diziv://settings/S/K");
  EXPECT_EQ(parts.GetPropertyPath().Type(), StoreTypeDiziv);
  // For the registry the physical path itself is the store name. The slash in the section stays as
  // it is, and an empty key adds no trailing slash.
  EXPECT_EQ(StoreLocation(3, L"LocalMachine", L"A/B", L"").GetPropertyPath().Text(), L"registry://LocalMachine/A/B");
  // Type 4 has no scheme of its own, so no property path can be formed and code 13 is thrown.
  // Enumeration of such a file fails with the same code.
  EXPECT_EQ(error_of([] { StoreLocation(4, L"C:\\f.ini", L"S", L"K").GetPropertyPath(); }),
            std::make_pair(13, std::string("Store type is unknown")));
  // Made from a path: the path itself.
  const StoreLocation made(PropertyPath(L"rador://config/Sec/Key"), L"C:\\def\\other.def");
  // Section and key are taken from the property path. The file is called "other", yet the path
  // below still says "config": the name is not derived from the file here.
  EXPECT_EQ(made.section, L"Sec");
  EXPECT_EQ(made.key, L"Key");
  EXPECT_EQ(made.GetPropertyPath().Text(), L"rador://config/Sec/Key");
}

TEST(SettingsStoreServerText, QuoteRule) {
  struct Case {
    std::int32_t type;
    const wchar_t* stored;
    const wchar_t* read;
  };
  // A text loses one quote at each end when it begins and ends with the same quote doubled. Four
  // characters are the least that can hold this, so '''' becomes '' while ''' stays. The rows show
  // the rule at work for types 1, 2, 4 and 6.
  const Case cases[] = {
      {1, L"\"\"abc\"\"", L"\"abc\""},
      {4, L"''x''", L"'x'"},
      {2, L"''''", L"''"},
      {6, L"''x''", L"'x'"},
      {1, L"\"ab\"", L"\"ab\""},      // one quote at each end stays
      {1, L"'''", L"'''"},            // three characters stay
      {1, L"\"\"x''", L"\"\"x''"},    // the ends must be the same quote
      {3, L"''x''", L"''x''"},        // not for the registry
      {5, L"''x''", L"''x''"},        // nor for memory stores
  };
  for (const Case& c : cases) {
    // The rule edits the text in place, so each row works on its own copy.
    std::wstring text = c.stored;
    ApplyQuoteRule(c.type, text);
    EXPECT_EQ(text, c.read) << c.type << " " << kvn::to_narrow(c.stored);
  }
}

TEST(SettingsStoreServerText, ValuesInTheAccessLog) {
  struct Case {
    Value value;
    const wchar_t* shown;
    const wchar_t* hidden;
  };
  // The hidden form keeps the type and a length whose unit depends on the type: bytes for numbers,
  // narrow strings and blobs, characters for wide strings, elements for lists. The narrow string
  // "n\xC3\xA4" is two characters but three bytes of UTF-8, so it shows 3. A blob is shown in
  // Base64, where 1, 2, 3 gives AQID. An empty value has nothing to hide and looks the same in
  // both forms.
  const Case cases[] = {
      {Value(), L"Variant(empty)", L"Variant(empty)"},
      {Value(true), L"Variant(bool: true)", L"Variant(bool: <hidden, length 1>)"},
      {Value(std::int32_t{-5}), L"Variant(int32_t: -5)", L"Variant(int32_t: <hidden, length 4>)"},
      {Value(std::int64_t{1} << 40), L"Variant(int64_t: 1099511627776)", L"Variant(int64_t: <hidden, length 8>)"},
      {Value(std::uint32_t{7}), L"Variant(uint32_t: 7)", L"Variant(uint32_t: <hidden, length 4>)"},
      {Value(std::uint64_t{8}), L"Variant(uint64_t: 8)", L"Variant(uint64_t: <hidden, length 8>)"},
      {Value(std::string("n\xC3\xA4")), L"Variant(string: 'n\u00E4')", L"Variant(string: <hidden, length 3>)"},
      {Value(std::wstring(L"secret")), L"Variant(wstring: 'secret')", L"Variant(wstring: <hidden, length 6>)"},
      {Value(std::vector<std::wstring>{L"a", L"b"}), L"Variant(wstring_list: a,b)",
       L"Variant(wstring_list: <hidden, length 2>)"},
      {Value(std::vector<std::uint8_t>{1, 2, 3}), L"Variant(blob: AQID)", L"Variant(blob: <hidden, length 3>)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatStoreValue(c.value, false), c.shown);
    EXPECT_EQ(FormatStoreValue(c.value, true), c.hidden);
  }
  // The words match in any case and anywhere in the name: "KeyId" begins with one, "apikey" ends
  // with one. "Kex" shows that a near match is not enough, and an empty key is not secret.
  for (const wchar_t* key : {L"RMCPassword", L"Key", L"KeyId", L"apikey", L"ClientSecret", L"TOKEN"})
    EXPECT_TRUE(IsSecretKeyName(key)) << kvn::to_narrow(key);
  for (const wchar_t* key : {L"LogMaxSize", L"Enabled", L"Kex", L""}) EXPECT_FALSE(IsSecretKeyName(key));
}

class SettingsStoreServer : public ::testing::Test {
 protected:
  // Builds the location the way a property path is resolved: the path gives type, section and key,
  // the owner's store paths give the file.
  StoreLocation At(const wchar_t* text) {
    const PropertyPath path(text);
    return StoreLocation(path, owner_.paths->GetStoreFilePath(path));
  }
  // Names a file directly by its path, with type INI file. Such a location has no property path
  // behind it, which the tests on defaults and enumeration rely on.
  StoreLocation IniFile(const wchar_t* section, const wchar_t* key) {
    return StoreLocation(StoreTypeIniFile, owner_.IniFolder() + L"file.ini", section, key);
  }
  // Puts the default straight into the owner's settings, past the server. It goes in under the
  // mapped path and with attribute 1, which a read of the stored value has to hand back.
  void SetDefault(const wchar_t* text, const wchar_t* value) {
    owner_.lite.SetDefault(owner_.lite.path_mapper(PropertyPath(text)), StoredValue(Value(value), 1));
  }

  // The owner must be declared before the server: the server is given its address, and members are
  // destroyed in reverse order, so the owner outlives it.
  TestOwner owner_{test_name()};
  PropertyStoreServer server_{&owner_};
};

TEST_F(SettingsStoreServer, ReadsFindStoredValuesThenDefaults) {
  SetDefault(L"diziv://settings/S/OnlyDefault", L"d");
  ASSERT_EQ(server_.WriteValue(At(L"diziv://settings/S/Stored"), Value(L"v")), 0u);
  // A marker value, set again before the missing read below, to show that a read that finds
  // nothing leaves the output alone.
  std::wstring text = L"untouched";
  EXPECT_EQ(server_.ReadString(At(L"diziv://settings/S/Stored"), text), 0u);
  EXPECT_EQ(text, L"v");
  // A default is reported with 3567 instead of 0, so a caller can tell it from a stored value
  // although the text is filled in both cases.
  EXPECT_EQ(server_.ReadString(At(L"diziv://settings/S/OnlyDefault"), text), 3567u);
  EXPECT_EQ(text, L"d");
  const auto stored = server_.ReadValue(At(L"diziv://settings/S/OnlyDefault"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->attribute, 1);
  text = L"untouched";
  EXPECT_EQ(server_.ReadString(At(L"diziv://settings/S/Missing"), text), 3u);
  EXPECT_EQ(text, L"untouched");
  // An INI file named by its path knows no defaults.
  const StoreLocation file(StoreTypeIniFile, owner_.paths->GetSettingsIniPath(), L"S", L"OnlyDefault");
  EXPECT_EQ(server_.ReadString(file, text), 3u);
  EXPECT_EQ(server_.ReadString(StoreLocation(StoreTypeIniFile, owner_.paths->GetSettingsIniPath(), L"S", L"Stored"),
                               text),
            0u);
  EXPECT_EQ(text, L"v");
  // A list does not read as text.
  ASSERT_EQ(server_.WriteValue(At(L"mem://m/S/List"), Value(std::vector<std::wstring>{L"a"})), 0u);
  // The failed conversion is thrown with code 1804, not returned like the codes above.
  EXPECT_EQ(error_of([&] { server_.ReadString(At(L"mem://m/S/List"), text); }).first, 1804);
}

TEST_F(SettingsStoreServer, QuotedTextsLoseOneLevelOfQuotesInIniStoresOnly) {
  // The same quoted text goes into a named INI store, an INI file given by its path and the
  // registry. The flags below belong to these entries by index.
  const StoreLocation locations[] = {At(L"diziv://settings/Q/K"), IniFile(L"Q", L"K"),
                                     StoreLocation(3, L"CurrentUser", L"kvn_settings_tests\\" + test_name(), L"K")};
  const bool unquoted[] = {true, true, false};
  for (std::size_t i = 0; i < std::size(locations); ++i) {
    const StoreLocation& location = locations[i];
    ASSERT_EQ(server_.WriteValue(location, Value(L"''x''")), 0u) << i;
    std::wstring text;
    EXPECT_EQ(server_.ReadStringUnquoted(location, text), 0u);
    EXPECT_EQ(text, unquoted[i] ? L"'x'" : L"''x''") << i;
    wchar_t buffer[8] = {};
    // The buffer read applies the quote rule just as ReadStringUnquoted does, so both must agree
    // for every location.
    EXPECT_EQ(server_.ReadStringToBuffer(location, buffer, 8), 0u);
    EXPECT_EQ(std::wstring(buffer), unquoted[i] ? L"'x'" : L"''x''") << i;
    // The plain read leaves the text as it is stored.
    EXPECT_EQ(server_.ReadString(location, text), 0u);
    EXPECT_EQ(text, L"''x''");
  }
  // The registry value is not kept in one of the test's own files, so it is taken away here.
  EXPECT_EQ(server_.Delete(locations[2]), 0u);
}

TEST_F(SettingsStoreServer, BufferReads) {
  ASSERT_EQ(server_.WriteValue(At(L"diziv://settings/B/K"), Value(L"abc")), 0u);
  SetDefault(L"diziv://settings/B/D", L"''d''");
  wchar_t buffer[8];
  // The '#' fill makes it visible whether a call touched the buffer, even by writing just a
  // terminator.
  std::fill(std::begin(buffer), std::end(buffer), L'#');
  EXPECT_EQ(server_.ReadStringToBuffer(At(L"diziv://settings/B/K"), buffer, 0), 122u);
  EXPECT_EQ(buffer[0], L'#');
  // "abc" with its terminator needs exactly four characters, so this is the smallest capacity that
  // succeeds.
  EXPECT_EQ(server_.ReadStringToBuffer(At(L"diziv://settings/B/K"), buffer, 4), 0u);
  EXPECT_EQ(std::wstring(buffer), L"abc");
  // With room for three, "ab" and a terminator are written and 122 is returned. The buffer still
  // held "abc" from the call before, so the terminator must really have replaced the 'c'.
  EXPECT_EQ(server_.ReadStringToBuffer(At(L"diziv://settings/B/K"), buffer, 3), 122u);
  EXPECT_EQ(std::wstring(buffer), L"ab");
  // A default counts as found and keeps its quotes.
  EXPECT_EQ(server_.ReadStringToBuffer(At(L"diziv://settings/B/D"), buffer, 8), 0u);
  EXPECT_EQ(std::wstring(buffer), L"''d''");
  std::fill(std::begin(buffer), std::end(buffer), L'#');
  EXPECT_EQ(server_.ReadStringToBuffer(At(L"diziv://settings/B/Missing"), buffer, 8), 3u);
  EXPECT_EQ(buffer[0], L'#');
  EXPECT_EQ(server_.ReadStringToBuffer(At(L"diziv://settings/B/K"), nullptr, 8), 87u);
}

TEST_F(SettingsStoreServer, WritesDeletesAndTheCacheOfDeletedPaths) {
  const StoreLocation key = At(L"diziv://settings/W/K");
  ASSERT_EQ(server_.WriteValue(key, Value(std::int32_t{5})), 0u);
  ASSERT_EQ(server_.WriteString(At(L"diziv://settings/W/L"), L"text"), 0u);
  std::wstring text;
  EXPECT_EQ(server_.ReadString(key, text), 0u);
  EXPECT_EQ(text, L"5");
  // The two writes above asked for no change resolution. The count of one further down therefore
  // comes from the delete alone.
  EXPECT_TRUE(owner_.resolutions.empty());

  // A null text deletes the value; the cached entry of the path is resolved away.
  EXPECT_EQ(server_.WriteString(key, nullptr), 0u);
  EXPECT_EQ(server_.ReadString(key, text), 3u);
  ASSERT_EQ(owner_.resolutions.size(), 1u);
  EXPECT_EQ(owner_.resolutions[0].kind, ChangeType::Removed);
  EXPECT_EQ(owner_.resolutions[0].path, L"diziv://settings/W/K");
  EXPECT_FALSE(owner_.resolutions[0].value.has_value());
  // Origin 2 is the one the cache records for a value read from the path's own store, so the
  // resolution is aimed at that kind of entry.
  EXPECT_EQ(owner_.resolutions[0].origin, 2);

  // A write without a key deletes the whole section.
  LogCapture log;
  // Logging is switched on only now, so the first captured line belongs to the write without a
  // key. It must be logged as the delete it turns into, not as a write.
  owner_.logging = true;
  EXPECT_EQ(server_.WriteValue(At(L"diziv://settings/W"), Value(L"ignored")), 0u);
  // "L" was never deleted by name and its write succeeded above, so answer 3 shows that it went
  // with its section.
  EXPECT_EQ(server_.ReadString(At(L"diziv://settings/W/L"), text), 3u);
  const auto lines = log.Messages(L"settings");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find(L"Operation: delete"), std::wstring::npos) << kvn::to_narrow(lines[0]);
  // The resolution names the section's path, without a key, since the whole section is gone.
  EXPECT_EQ(owner_.resolutions.back().path, L"diziv://settings/W");

  // The registry's deletes leave the cache alone.
  const std::size_t resolved = owner_.resolutions.size();
  const StoreLocation registry(3, L"CurrentUser", L"kvn_settings_tests\\" + test_name(), L"");
  // Nothing in this test has written to this registry section, and deleting it still answers 0.
  // The number of resolutions must stay as it was.
  EXPECT_EQ(server_.Delete(registry), 0u);
  EXPECT_EQ(owner_.resolutions.size(), resolved);

  // INI files named by their path.
  EXPECT_EQ(server_.WriteValue(IniFile(L"S", L"K"), Value(std::int64_t{7})), 0u);
  EXPECT_EQ(server_.ReadString(IniFile(L"S", L"K"), text), 0u);
  EXPECT_EQ(text, L"7");
  EXPECT_EQ(server_.Delete(IniFile(L"S", L"K")), 0u);
  EXPECT_EQ(server_.ReadString(IniFile(L"S", L"K"), text), 3u);
}

TEST_F(SettingsStoreServer, FailuresBecomeCodes) {
  StoreLocation bad = At(L"diziv://settings/S/K");
  // The type is changed after construction, so the constructor's own checks do not see it and the
  // failure comes from the server when it has to pick a store.
  bad.storeType = 9;
  // A value read throws its failure, while write, delete and enumerate return it. The code -1 then
  // appears as 4294967295, its value as an unsigned 32-bit number.
  EXPECT_EQ(error_of([&] { server_.ReadValue(bad); }),
            std::make_pair(-1, std::string("StoreServer: unknown store type, unable to pick an implementation")));
  std::vector<PropertyPath> paths(1);
  EXPECT_EQ(server_.WriteValue(bad, Value(L"x")), 4294967295u);
  EXPECT_EQ(server_.Delete(bad), 4294967295u);
  EXPECT_EQ(server_.Enumerate(bad, paths), 4294967295u);
  // The vector went in with one path and still has it: a failed enumeration leaves the caller's
  // list as it was.
  EXPECT_EQ(paths.size(), 1u);
  // The INI accessor refuses a key holding "=".
  EXPECT_EQ(server_.WriteValue(IniFile(L"S", L"a=b"), Value(L"x")), 87u);
}

TEST_F(SettingsStoreServer, Enumeration) {
  ASSERT_EQ(server_.WriteValue(At(L"diziv://settings/E/One"), Value(L"1")), 0u);
  ASSERT_EQ(server_.WriteValue(At(L"diziv://settings/E/Two"), Value(L"2")), 0u);
  std::vector<PropertyPath> paths;
  EXPECT_EQ(server_.Enumerate(At(L"diziv://settings/E"), paths), 0u);
  std::vector<std::wstring> texts;
  for (const PropertyPath& path : paths) {
    texts.push_back(path.Text());
    EXPECT_EQ(path.Type(), StoreTypeDiziv);
  }
  // Sorted before the comparison, so the test does not depend on the order in which the store
  // lists its keys.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::wstring>{L"diziv://settings/E/One", L"diziv://settings/E/Two"}));
  // An INI file named by its path has no scheme to name its properties by.
  EXPECT_EQ(server_.WriteValue(IniFile(L"E", L"K"), Value(L"1")), 0u);
  EXPECT_EQ(server_.Enumerate(IniFile(L"E", L""), paths), 13u);
  // The list still holds the two paths of the first enumeration, so the failed one neither cleared
  // nor extended it.
  EXPECT_EQ(paths.size(), 2u);
}

TEST_F(SettingsStoreServer, AccessLogLines) {
  LogCapture log;
  std::wstring text;
  server_.ReadString(At(L"diziv://settings/L/Missing"), text);
  // With logging off the same read leaves no line. It is repeated below with logging on, so the
  // flag is the only difference.
  EXPECT_TRUE(log.Messages(L"settings").empty());

  owner_.logging = true;
  server_.ReadString(At(L"diziv://settings/L/Missing"), text);
  server_.WriteValue(At(L"diziv://settings/L/Size"), Value(std::int32_t{12}));
  // The key contains "Password", so the text must not reach the log. "hunter2" has seven
  // characters, which is the length shown, both for this write and for the read that follows.
  server_.WriteValue(At(L"diziv://settings/L/RMCPassword"), Value(L"hunter2"));
  server_.ReadString(At(L"diziv://settings/L/RMCPassword"), text);
  const std::wstring file = owner_.paths->GetSettingsIniPath();
  // One line per call, in call order. The line of the missing value ends after the key, because
  // with result 3 there is no value to show.
  const std::vector<std::wstring> expected = {
      L"[settings module] Property Store Access | Result: 3, Operation: read, StoreType: 1, StorePath: '" + file +
          L"', Section: 'L', Key: 'Missing'",
      L"[settings module] Property Store Access | Result: 0, Operation: write, StoreType: 1, StorePath: '" + file +
          L"', Section: 'L', Key: 'Size', Value: Variant(int32_t: 12)",
      L"[settings module] Property Store Access | Result: 0, Operation: write, StoreType: 1, StorePath: '" + file +
          L"', Section: 'L', Key: 'RMCPassword', Value: Variant(wstring: <hidden, length 7>)",
      L"[settings module] Property Store Access | Result: 0, Operation: read, StoreType: 1, StorePath: '" + file +
          L"', Section: 'L', Key: 'RMCPassword', Value: Variant(wstring: <hidden, length 7>)",
  };
  EXPECT_EQ(log.Messages(L"settings"), expected);
}

TEST_F(SettingsStoreServer, TerminateStoreStopsTheNotificationsOnce) {
  auto& storages = owner_.lite.GetStorages();
  // Opened before the termination, so the test also covers an accessor that already exists and not
  // just the flags of the storages.
  auto accessor = owner_.lite.GetIniAccessorForFile(owner_.IniFolder() + L"watched.ini");
  server_.TerminateStore();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The flags may drop some time after TerminateStore has returned, so the test polls every 5 ms.
  // The limit of 20 seconds lets a flag that never drops fail the test instead of hanging it.
  while ((storages.ExternalWatchEnabled || storages.WriteNotificationsEnabled || accessor->ExternalWatchEnabled() ||
          accessor->WriteNotificationsEnabled()) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Checked one by one after the wait, so that a timeout names the flag that stayed on.
  EXPECT_FALSE(storages.ExternalWatchEnabled);
  EXPECT_FALSE(storages.WriteNotificationsEnabled);
  EXPECT_FALSE(accessor->ExternalWatchEnabled());
  EXPECT_FALSE(accessor->WriteNotificationsEnabled());
  // Both stopped: nothing more to do.
  server_.TerminateStore();
}

TEST_F(SettingsStoreServer, LocationsNamedByAnotherProcess) {
  struct Case {
    std::int32_t type;
    std::wstring physical;
    bool allowed;
  };
  const std::wstring ini = owner_.IniFolder();
  const std::wstring def = owner_.DefFolder();
  std::wstring upper = ini;
  // An upper-case copy of the folder, to show that paths are compared without regard to case, as
  // Windows file names are.
  for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(c));
  // Type 4 must name a file below one of the two folders once ".." is worked out.
  // "sub\..\..\x.ini" ends one level above the folder and is refused, also when written with
  // forward slashes. The folder itself, a relative name and a name with a colon, which on NTFS
  // opens another stream of the file, are refused too. Type 3 must be exactly one of the two root
  // names. Types 1, 2 and 5 pass whatever their physical path says.
  const Case cases[] = {
      {4, ini + L"settings.ini", true},
      {4, def + L"config.def", true},
      {4, upper + L"Other.INI", true},
      {4, ini + L"sub\\x.ini", true},
      {4, ini + L"..\\..\\x.ini", false},
      {4, ini + L"sub\\..\\..\\x.ini", false},
      {4, ini + L"sub/../../x.ini", false},
      {4, ini + L"x.ini:stream", false},
      {4, ini, false},
      {4, ini.substr(0, ini.size() - 1) + L"x\\a.ini", false},  // a sibling whose name begins alike
      {4, L"C:\\Windows\\win.ini", false},
      {4, L"settings.ini", false},
      {3, L"LocalMachine", true},
      {3, L"CurrentUser", true},
      {3, L"ControlSet", false},
      {3, L"ClassesRoot", false},
      {3, L"x\\LocalMachine", false},
      {1, L"C:\\anywhere\\settings.ini", true},
      {2, L"C:\\anywhere\\config.def", true},
      {5, L"m", true},
  };
  for (const Case& c : cases) {
    const StoreLocation location(c.type, c.physical, L"S", L"K");
    // error_of gives code 0 and an empty text when nothing was thrown, which is how an allowed
    // location shows here.
    EXPECT_EQ(error_of([&] { server_.CheckForeignLocation(location); }),
              c.allowed ? std::make_pair(0, std::string())
                        : std::make_pair(5, std::string("Access to the store location is denied")))
        << c.type << " " << kvn::to_narrow(c.physical);
  }
}

TEST_F(SettingsStoreServer, NoForeignIniFilesWithoutConfiguredFolders) {
  // Publishes empty folder names after the fixture was set up. The file below is one the previous
  // test allows, so the refusal comes from the missing configuration alone: no folder means no
  // access, not access everywhere.
  publish_store_folders(L"", L"");
  const StoreLocation location(4, owner_.IniFolder() + L"settings.ini", L"S", L"K");
  EXPECT_EQ(error_of([&] { server_.CheckForeignLocation(location); }).first, 5);
}

}  // namespace
}  // namespace kvn::settings

namespace kvn::settings {
namespace {

using kvn::settings::testing::ScriptedRemoteStore;

class SettingsStoreServerRemote : public SettingsStoreServer {
 protected:
  // Until this is called the owner has no remote store, and calls that try it first stay local.
  // Each request makes a new ScriptedRemoteStore over the same script_, so answers can be changed
  // between calls and the recorded calls add up in one list.
  void UseRemote() {
    owner_.remote = [this] { return std::make_unique<ScriptedRemoteStore>(script_); };
  }
  // Whether the termination task stopped the local stores' notifications.
  bool Terminated() {
    auto& storages = owner_.lite.GetStorages();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The notifications may stop some time after the call that asked for it, so this waits for
    // both flags, for 20 seconds at the longest.
    while ((storages.ExternalWatchEnabled || storages.WriteNotificationsEnabled) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The flags are read again after the loop, so running out of time gives false.
    return !storages.ExternalWatchEnabled && !storages.WriteNotificationsEnabled;
  }

  ScriptedRemoteStore::Script script_;
};

TEST_F(SettingsStoreServerRemote, WritesGoToTheRemoteStoreFirst) {
  UseRemote();
  script_.code = 1234;
  // The remote store's code is passed on unchanged, even though it is not 0. A code counts as an
  // answer; the local store is not tried after it.
  EXPECT_EQ(server_.WriteStringRemoteFirst(owner_.holder, At(L"diziv://settings/R/K"), L"v"), 1234u);
  EXPECT_EQ(server_.WriteStringRemoteFirst(owner_.holder, At(L"diziv://settings/R/K"), nullptr), 1234u);
  // The null text reached the remote store as a delete, the same rule as for a local write.
  EXPECT_EQ(script_.calls, (std::vector<std::wstring>{L"WriteString v R/K", L"Delete R/K"}));
  EXPECT_TRUE(Terminated());
  std::wstring text;
  // Answer 3 shows that the write of "v" was not also made in the local store.
  EXPECT_EQ(server_.ReadString(At(L"diziv://settings/R/K"), text), 3u);

  // A failing remote store leaves the write to the local store.
  script_.fail = true;
  // Now the remote store fails instead of answering with a code, so the result 0 is that of the
  // local write, and the read below finds the text.
  EXPECT_EQ(server_.WriteStringRemoteFirst(owner_.holder, At(L"diziv://settings/R/K"), L"local"), 0u);
  EXPECT_EQ(server_.ReadString(At(L"diziv://settings/R/K"), text), 0u);
  EXPECT_EQ(text, L"local");
}

TEST_F(SettingsStoreServerRemote, WithoutARemoteStoreEverythingIsLocal) {
  ASSERT_EQ(server_.WriteStringRemoteFirst(owner_.holder, At(L"diziv://settings/N/K"), L"v"), 0u);
  std::vector<PropertyPath> paths;
  ASSERT_EQ(server_.EnumerateRemoteFirst(owner_.holder, At(L"diziv://settings/N"), paths), 0u);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].Text(), L"diziv://settings/N/K");
  // In mode 10 a read by location asks a remote store if there is one, as the last test shows.
  // Here there is none, so the local value is found and the quote rule still applies.
  owner_.mode = 10;
  std::wstring text;
  ASSERT_EQ(server_.WriteValue(At(L"diziv://settings/N/Q"), Value(L"\"\"q\"\"")), 0u);
  EXPECT_TRUE(server_.ReadStringByLocation(At(L"diziv://settings/N/Q"), text));
  EXPECT_EQ(text, L"\"q\"");
  // The notifications are still on: without a remote store nothing asked for the local stores to
  // be terminated.
  EXPECT_TRUE(owner_.lite.GetStorages().ExternalWatchEnabled);
}

TEST_F(SettingsStoreServerRemote, EnumerationByTheRemoteStoreHasNoLocalFallback) {
  UseRemote();
  script_.code = 3;
  std::vector<PropertyPath> paths;
  // The remote code 3 is returned as it is, together with the path the remote store delivered. It
  // does not lead to a local enumeration.
  EXPECT_EQ(server_.EnumerateRemoteFirst(owner_.holder, At(L"diziv://settings/E"), paths), 3u);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].Text(), L"diziv://remote/S/K");
  EXPECT_TRUE(Terminated());
}

TEST_F(SettingsStoreServerRemote, ReadStringByLocationLooksOnlyAtTheOwnStore) {
  SetDefault(L"diziv://settings/M/OnlyDefault", L"d");
  ASSERT_EQ(server_.WriteValue(At(L"diziv://settings/M/Stored"), Value(L"''s''")), 0u);
  std::wstring text;
  // Local stores (mode 13): a default does not count; the quote rule applies.
  EXPECT_TRUE(server_.ReadStringByLocation(At(L"diziv://settings/M/Stored"), text));
  EXPECT_EQ(text, L"'s'");
  // ReadString would answer this path with the default and code 3567. This read gives false, just
  // as for a value that does not exist.
  EXPECT_FALSE(server_.ReadStringByLocation(At(L"diziv://settings/M/OnlyDefault"), text));
  EXPECT_FALSE(server_.ReadStringByLocation(At(L"diziv://settings/M/Missing"), text));
  StoreLocation unknown = At(L"diziv://settings/M/Stored");
  unknown.storeType = 7;
  // An unknown store type gives false here, while ReadValue throws for one.
  EXPECT_FALSE(server_.ReadStringByLocation(unknown, text));

  // A client with a remote store asks it; the local stores are stopped then.
  UseRemote();
  owner_.mode = 10;
  script_.text = L"remote";
  // The local store has no such key, so both the success and the text come from the remote store.
  EXPECT_TRUE(server_.ReadStringByLocation(At(L"diziv://settings/M/Missing"), text));
  EXPECT_EQ(text, L"remote");
  script_.code = 3;
  // "Stored" does exist locally, yet the remote store's 3 decides and the read gives false.
  EXPECT_FALSE(server_.ReadStringByLocation(At(L"diziv://settings/M/Stored"), text));
  // Exactly the two reads made in mode 10 reached the remote store, each with its section and key.
  EXPECT_EQ(script_.calls, (std::vector<std::wstring>{L"ReadString M/Missing", L"ReadString M/Stored"}));
  EXPECT_TRUE(Terminated());
}

}  // namespace
}  // namespace kvn::settings
