// The store paths: folders and fixed files from the configuration, the files of
// stores, the stores and factories wired into the light settings layer, the
// stacked "config" store and the property cache of a removed store.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/settings_accessor/ini_accessor.h"
#include "framework/settings_accessor/registry_accessor.h"
#include "framework/settings_accessor/settings_config.h"
#include "framework/settings_accessor/store_paths.h"
#include "framework/settings_accessor/tests/ini_test_support.h"

namespace kvn::settings {
namespace {

using kvn::settings_accessor::StoredValue;
using kvn::settings_accessor::testing::error_of;
using kvn::settings_accessor::testing::read_text;
using kvn::settings_accessor::testing::write_text;
using kvn::settings_lite::SettingsLite;
using kvn::settings_lite::Value;

// Builds the paths for calls on the light layer. The calls on KorvaneStorePaths in these tests get
// a PropertyPath made directly from the text.
kvn::settings_lite::PropertyPath P(std::wstring_view text) {
  kvn::settings_lite::PropertyPath path;
  path.Split(text);
  path.Compose(path.Scheme(), path.Store(), path.Section(), path.Key());
  return path;
}

std::wstring text_of(const std::optional<StoredValue>& value) {
  return value ? value->value.ToWString() : L"<none>";
}

// The two texts outlast the local config object, and KorvaneStorePaths picks them up without being
// handed them. They also outlast a test, which is why TearDown publishes empty ones.
void publish(const std::wstring& ini, const std::wstring& def) {
  SettingsConfig config;
  config.StorePathIni = ini;
  config.StorePathDef = def;
  config.PublishStorePaths();
}

// What the settings module gives its store paths.
class FakeOwner : public IStorePathsOwner {
 public:
  const ProductPluginDescriptor* GetProductPluginDescriptor() const override { return descriptor; }
  SettingsLite& GetSettingsLite() override { return lite; }
  SRWLOCK& GetPropertyCacheLock() override { return cache_lock; }
  PropertyPathMap* GetPropertyCache() override { return cache; }

  // Null means that the product has no plug-in. A test that wants one must set this before it
  // calls make().
  const ProductPluginDescriptor* descriptor = nullptr;
  SettingsLite lite;
  SRWLOCK cache_lock = SRWLOCK_INIT;
  // Null means that there is no cache. The owner does not own the map: a test points this at a
  // local one.
  PropertyPathMap* cache = nullptr;
};

class StorePathsTest : public ::testing::Test {
 protected:
  // The parent comes first because CreateDirectoryW makes one level at a time. The results are
  // ignored, since the call fails when an earlier test has already made the folder.
  void SetUp() override {
    CreateDirectoryW(L"C:\\sp", nullptr);
    CreateDirectoryW(L"C:\\sp\\ini", nullptr);
    CreateDirectoryW(L"C:\\sp\\def", nullptr);
  }
  void TearDown() override {
    // The object goes before the texts are emptied, so it cannot take up the empty configuration
    // at a late query.
    paths_.reset();
    publish(L"", L"");
  }
  // The texts must be published before the object is built: the constructor already sets up the
  // stores from them, and several tests read through the layer right after this call.
  KorvaneStorePaths& make(const std::wstring& ini, const std::wstring& def) {
    publish(ini, def);
    paths_ = std::make_unique<KorvaneStorePaths>(owner_);
    return *paths_;
  }

  // Declared before paths_, which is built on it, so the owner is destroyed after it.
  FakeOwner owner_;
  std::unique_ptr<KorvaneStorePaths> paths_;
};

TEST(StorePathsHelpers, FoldersNamesAndRegistryLocations) {
  // An empty text stays empty. A lone backslash would turn "no folder" into the root of the
  // current drive.
  EXPECT_EQ(EnsureTrailingBackslash(L""), L"");
  EXPECT_EQ(EnsureTrailingBackslash(L"D:\\s"), L"D:\\s\\");
  EXPECT_EQ(EnsureTrailingBackslash(L"D:\\s\\"), L"D:\\s\\");
  // A slash does not count as the ending, so a backslash is added after it.
  EXPECT_EQ(EnsureTrailingBackslash(L"D:/s/"), L"D:/s/\\");
  EXPECT_EQ(SettingsIniFileName(kvn::product_info::brand_korvane), L"korvane5.ini");
  EXPECT_EQ(SettingsIniFileName(kvn::product_info::brand_ostrel), L"settings.ini");

  EXPECT_EQ(JoinRegistryPath(L"A\\B", L"c"), L"A\\B\\c");
  // One leading slash of the second part is dropped, and a separator at the end of the first part
  // is kept as it is, be it "\" or "/". With an empty first part no separator is put in front.
  EXPECT_EQ(JoinRegistryPath(L"A\\B\\", L"/c"), L"A\\B\\c");
  EXPECT_EQ(JoinRegistryPath(L"A\\B/", L"c"), L"A\\B/c");
  EXPECT_EQ(JoinRegistryPath(L"", L"c"), L"c");

  // The text is split at the first backslash. The hive name is matched without case, and all that
  // follows, "K\L", is the sub key.
  const auto [hive, sub_key] = ParseRegistryLocation(L"hkey_local_machine\\K\\L");
  EXPECT_EQ(hive, HKEY_LOCAL_MACHINE);
  EXPECT_EQ(sub_key, L"K\\L");
  // The backslash is required, but the sub key after it may be empty. Without the backslash, as in
  // the next check, even a valid hive name is refused with 13.
  EXPECT_EQ(ParseRegistryLocation(L"HKEY_CURRENT_CONFIG\\").first, HKEY_CURRENT_CONFIG);
  EXPECT_EQ(error_of([] { ParseRegistryLocation(L"HKEY_LOCAL_MACHINE"); }),
            std::make_pair(13, std::string("Path is missing delimiter, splitting hive and path within")));
  // The whole name has to match: a known hive name with one more letter is an unsupported hive,
  // not a prefix match.
  EXPECT_EQ(error_of([] { ParseRegistryLocation(L"HKEY_LOCAL_MACHINEX\\K"); }),
            std::make_pair(161, std::string("Unsupported registry hive")));
}

TEST_F(StorePathsTest, FoldersAndFixedFilesFollowTheConfiguration) {
  auto& paths = make(L"D:\\s", L"C:\\sp\\def");
  EXPECT_EQ(paths.GetIniStorePath(), L"D:\\s\\");
  EXPECT_EQ(paths.GetSettingsIniPath(), L"D:\\s\\settings.ini");
  EXPECT_EQ(paths.GetDefStorePath(), L"C:\\sp\\def\\");
  EXPECT_EQ(paths.GetServersDefPath(), L"C:\\sp\\def\\servers.def");
  EXPECT_EQ(paths.GetConfigDefPath(), L"C:\\sp\\def\\config.def");
  EXPECT_EQ(paths.GetServersDefName(), L"servers.def");
  EXPECT_EQ(paths.GetConfigDefName(), L"config.def");

  struct Case {
    const wchar_t* path;
    const wchar_t* file;
  };
  // For "diziv" and "rador" the file is the folder, the store name and the ending ".ini" or
  // ".def". A dot in the name cuts off the rest, so "x.y" gives "x.ini", and section and key play
  // no part. For "registry" and "mem" there is no folder, and the store name comes back alone.
  const Case cases[] = {
      {L"diziv://other", L"D:\\s\\other.ini"},
      {L"diziv://x.y/S/K", L"D:\\s\\x.ini"},
      {L"diziv://settings", L"D:\\s\\settings.ini"},
      {L"rador://config", L"C:\\sp\\def\\config.def"},
      {L"rador://servers", L"C:\\sp\\def\\servers.def"},
      {L"rador://product", L"C:\\sp\\def\\product.def"},
      {L"registry://LocalMachine", L"LocalMachine"},
      {L"mem://anything", L"anything"},
  };
  for (const auto& c : cases) EXPECT_EQ(paths.GetStoreFilePath(PropertyPath(c.path)), c.file) << to_narrow(c.path);
  // A scheme that has no rule for a location is an error and does not give an empty text.
  EXPECT_EQ(error_of([&] { paths.GetStoreFilePath(PropertyPath(L"rescfg://x")); }),
            std::make_pair(13, std::string("Property path points to an invalid location")));

  // A configuration published later is picked up at the next query.
  publish(L"C:\\sp\\ini\\", L"C:\\sp\\def");
  EXPECT_EQ(paths.GetSettingsIniPath(), L"C:\\sp\\ini\\settings.ini");
}

TEST_F(StorePathsTest, StoreNamesThatLeaveTheFolderAreRefused) {
  auto& paths = make(L"C:\\sp\\ini", L"C:\\sp\\def");
  // These names would lead to a parent, a subfolder, another drive or a server share if they were
  // simply joined to the folder. "x..y" stays inside but is refused as well, because ".." is not
  // accepted anywhere in a name.
  for (const wchar_t* store : {L"..\\x", L"a\\b", L"C:x", L"..", L"x..y", L"\\\\server\\share\\x"}) {
    for (const StoreType type : {StoreTypeDiziv, StoreTypeRador}) {
      const std::wstring text = std::wstring(StoreTypeToScheme(type)) + L"://" + store + L"/S/K";
      EXPECT_EQ(error_of([&] { paths.GetStoreFilePath(PropertyPath(text)); }).first, 13) << to_narrow(text);
      // The write does not go through GetStoreFilePath in this test but through the layer, so the
      // refusal must hold on that way too, with the same code and message.
      EXPECT_EQ(error_of([&] { owner_.lite.Write(P(text), StoredValue(Value(L"v"))); }),
                std::make_pair(13, std::string("Property path points to an invalid location")))
          << to_narrow(text);
    }
  }
  // A NUL ends the file name where the file system reads it: "secret\0" would
  // open the folder's file "secret" instead of an ".ini" file.
  write_text(L"C:\\sp\\ini\\secret", "[S]\r\nK=keep\r\n");
  const std::wstring with_nul(L"diziv://secret\0/S/K", 19);
  EXPECT_EQ(error_of([&] { paths.GetStoreFilePath(PropertyPath(with_nul)); }).first, 13);
  EXPECT_EQ(error_of([&] { owner_.lite.Write(P(with_nul), StoredValue(Value(L"v"))); }).first, 13);
  // The unchanged content shows that the write was refused before anything reached the file.
  EXPECT_EQ(read_text(L"C:\\sp\\ini\\secret"), "[S]\r\nK=keep\r\n");
  // "/" cannot reach a store through a path, but a factory may be called directly.
  EXPECT_EQ(error_of([] { iniAccessorCreator(L"C:\\sp\\ini\\", L"ini")(L"a/b"); }).first, 13);
  // A plain name passes the same factory, so the refusal above is due to the slash and not to the
  // folder or the ending.
  EXPECT_NE(iniAccessorCreator(L"C:\\sp\\ini\\", L"ini")(L"plain"), nullptr);
  // Locations of the store table are not store names.
  paths.AddStore(StoreTypeDiziv, L"extra", L"C:\\sp\\other\\..\\ini\\extra.ini");
  // The location comes back as it was given, with ".." left in. Windows resolves "other\.." when
  // the file is opened, so the write below ends up in the "ini" folder although "other" is not
  // created by SetUp.
  EXPECT_EQ(paths.GetStoreFilePath(PropertyPath(L"diziv://extra")), L"C:\\sp\\other\\..\\ini\\extra.ini");
  owner_.lite.Write(P(L"diziv://extra/S/K"), StoredValue(Value(L"v")));
  EXPECT_NE(read_text(L"C:\\sp\\ini\\extra.ini").find("K=v"), std::string::npos);
}

TEST_F(StorePathsTest, AbsentFoldersSetUpNoStores) {
  auto& paths = make(L":none:", L":none:");
  // ":none:" is still treated as text and gets its backslash, but no store and no factory is
  // registered for it, which the errors with code -1 show.
  EXPECT_EQ(paths.GetIniStorePath(), L":none:\\");
  EXPECT_EQ(error_of([&] { owner_.lite.Read(P(L"diziv://settings/S/K")); }),
            std::make_pair(-1, std::string("no accessor for scheme diziv")));
  EXPECT_EQ(error_of([&] { owner_.lite.Read(P(L"rador://config/S/K")); }),
            std::make_pair(-1, std::string("no accessor for scheme rador")));
  // No "settings" store was set up, so there is nothing to remove and the result is false.
  EXPECT_FALSE(paths.RemoveStore(StoreTypeDiziv, L"settings"));
}

TEST_F(StorePathsTest, WithoutADefinitionFolderOrProgramFolderThereIsNoDefinitionStore) {
  // The test program has no recorded program folder: no folder of the current
  // directory is taken in its place.
  auto& paths = make(L"C:\\sp\\ini", L"");
  // An empty definition folder gives kNoFolder, not an empty text: joined with a file name, an
  // empty one would make a path relative to the current directory.
  EXPECT_EQ(paths.GetDefStorePath(), std::wstring(kNoFolder));
  EXPECT_EQ(error_of([&] { owner_.lite.Read(P(L"rador://config/S/K")); }),
            std::make_pair(-1, std::string("no accessor for scheme rador")));
}

TEST_F(StorePathsTest, AliasesRouteToTheSettingsFileAndOutsideChangesReachHandlers) {
  make(L"C:\\sp\\ini", L"C:\\sp\\def");
  // Written after make(), so the value read below cannot come from whatever the file held when the
  // stores were set up.
  write_text(L"C:\\sp\\ini\\settings.ini", "[Sec]\r\nKey=1\r\n");
  EXPECT_EQ(text_of(owner_.lite.Read(P(L"korvanecfg://korvane5/Sec/Key"))), L"1");
  // Set under the real names and read under the aliases, so the default is looked up with the
  // mapped path. The attribute 1 shows that the answer is the default.
  owner_.lite.SetDefault(P(L"diziv://settings/Sec/Default"), StoredValue(Value(L"d"), 1));
  const auto fallback = owner_.lite.Read(P(L"korvanecfg://korvane5/Sec/Default"));
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->attribute, 1);

  kvn::settings_accessor::testing::recorder heard;
  // The change is made outside the layer, so the handler may run on another thread while the test
  // looks at the list.
  std::mutex mutex;
  std::vector<std::wstring> paths_heard;
  // The path is stored before the recorder is told, so once wait_for(1) succeeds the list has an
  // entry to look at. The inner scope frees the mutex before the recorder is called.
  auto handle = owner_.lite.AddChangeHandler(
      [&](kvn::settings_accessor::ChangeType type, const kvn::settings_lite::PropertyPath& path, const Value& value) {
        {
          const std::lock_guard lock(mutex);
          paths_heard.push_back(path.Text());
        }
        heard.callback()(type, path.Section(), path.Key(), value);
      },
      P(L""));
  kvn::settings_accessor::testing::write_text_locked(L"C:\\sp\\ini\\settings.ini", "[Sec]\r\nKey=2\r\n");
  ASSERT_TRUE(heard.wait_for(1));
  const std::lock_guard lock(mutex);
  // Only the first entry is checked, since one change of the file might be reported more than
  // once.
  EXPECT_EQ(paths_heard.front(), L"diziv://settings/Sec/Key");
}

TEST_F(StorePathsTest, TheConfigStoreStacksItsLayers) {
  // "Both" stands in both files and "OnlyIni" in one, so the reads show which layer answered and
  // whether a missing key falls through to the next.
  write_text(L"C:\\sp\\def\\config.def", "[S]\r\nBoth=def\r\n");
  write_text(L"C:\\sp\\ini\\settings.ini", "[S]\r\nBoth=ini\r\nOnlyIni=ini\r\n");
  auto& paths = make(L"C:\\sp\\ini", L"C:\\sp\\def");
  EXPECT_EQ(text_of(owner_.lite.Read(P(L"rador://config/S/Both"))), L"def");
  EXPECT_EQ(text_of(owner_.lite.Read(P(L"rador://config/S/OnlyIni"))), L"<none>");
  // The new layer is appended at the end. Earlier layers win, so "Both" still gives "def", and
  // just the key that the first layer lacks is taken from the settings file.
  paths.UpdateStores([](StoreLayers& layers) { layers.emplace_back(StoreTypeDiziv, L"settings"); });
  EXPECT_EQ(text_of(owner_.lite.Read(P(L"rador://config/S/Both"))), L"def");
  EXPECT_EQ(text_of(owner_.lite.Read(P(L"korvanedef://config/S/OnlyIni"))), L"ini");
  // A layer type without a scheme leaves the layers as they were.
  EXPECT_EQ(error_of([&] {
              paths.UpdateStores([](StoreLayers& layers) { layers.emplace_back(static_cast<StoreType>(4), L"x"); });
            }).first,
            13);
  // "OnlyIni" can come from the added layer alone, so finding it proves that the failed update did
  // not take that layer away.
  EXPECT_EQ(text_of(owner_.lite.Read(P(L"rador://config/S/OnlyIni"))), L"ini");
}

TEST_F(StorePathsTest, StoresAreAddedReplacedAndRemovedWithTheirCachedValues) {
  PropertyPathMap cache;
  // Hands the cache to the store paths through the owner, so that RemoveStore can drop the values
  // of the store it removes.
  owner_.cache = &cache;
  auto& paths = make(L"C:\\sp\\ini", L"C:\\sp\\def");
  auto& storages = owner_.lite.GetStorages();
  const auto first = storages.GetAccessor(L"diziv", L"settings");
  // The same file in another case is not a change: the accessor stays the same object. A different
  // file, as in the next AddStore, replaces it.
  paths.AddStore(StoreTypeDiziv, L"settings", L"c:\\SP\\INI\\SETTINGS.INI");
  EXPECT_EQ(storages.GetAccessor(L"diziv", L"settings"), first);
  paths.AddStore(StoreTypeDiziv, L"settings", L"C:\\sp\\ini\\moved.ini");
  const auto moved = storages.GetAccessor(L"diziv", L"settings");
  ASSERT_NE(moved, first);
  EXPECT_EQ(std::dynamic_pointer_cast<kvn::settings_accessor::IniAccessor>(moved)->path(), L"C:\\sp\\ini\\moved.ini");

  // Two entries belong to "settings" and one to "other". Removing an unknown store leaves all
  // three, while removing "settings" takes its two, whatever their section, and leaves one.
  cache.Entries()[L"diziv://settings/S/K"] = StoredValue(Value(L"1"));
  cache.Entries()[L"diziv://settings/T/K"] = StoredValue(Value(L"1"));
  cache.Entries()[L"diziv://other/S/K"] = StoredValue(Value(L"1"));
  EXPECT_FALSE(paths.RemoveStore(StoreTypeDiziv, L"never"));
  EXPECT_EQ(cache.Entries().size(), 3u);
  EXPECT_TRUE(paths.RemoveStore(StoreTypeDiziv, L"settings"));
  EXPECT_EQ(cache.Entries().size(), 1u);
  EXPECT_EQ(cache.Entries().count(L"diziv://other/S/K"), 1u);
  // The generic storage of the folder serves the store again.
  const auto generic = storages.GetAccessor(L"diziv", L"settings");
  // The path is again the folder with "settings.ini". The location "moved.ini" went away with the
  // removed store.
  EXPECT_EQ(std::dynamic_pointer_cast<kvn::settings_accessor::IniAccessor>(generic)->path(),
            L"C:\\sp\\ini\\settings.ini");

  paths.SetDefaultStore(StoreTypeRador, L"config");
  EXPECT_EQ(paths.GetDefaultStore().Text(), L"rador://config");
  EXPECT_EQ(paths.GetDefaultStorePath()->Type(), StoreTypeRador);
  paths.ResetDefaultStore();
  // After the reset the two getters differ: GetDefaultStore gives an empty path of unknown type,
  // while GetDefaultStorePath gives no value at all.
  EXPECT_EQ(paths.GetDefaultStore().Type(), StoreTypeUnknown);
  EXPECT_TRUE(paths.GetDefaultStore().Text().empty());
  EXPECT_FALSE(paths.GetDefaultStorePath().has_value());
}

TEST_F(StorePathsTest, ARegistryFolderSelectsRegistryAccessors) {
  auto& paths = make(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\StorePathsTest", L":none:");
  // A folder that starts with a hive name is joined as a registry path, and the store name gets no
  // ".ini" ending.
  EXPECT_EQ(paths.GetSettingsIniPath(), L"HKEY_LOCAL_MACHINE\\SOFTWARE\\StorePathsTest\\settings");
  auto& storages = owner_.lite.GetStorages();
  // "settings" has a store of its own and "other" is made on demand by the factory of the scheme,
  // so both ways of getting an accessor are checked.
  for (const wchar_t* store : {L"settings", L"other"})
    EXPECT_NE(std::dynamic_pointer_cast<kvn::settings_accessor::RegistryAccessor>(storages.GetAccessor(L"diziv", store)),
              nullptr)
        << to_narrow(store);
  owner_.lite.Write(P(L"diziv://other/S/K"), StoredValue(Value(L"v")));
  EXPECT_EQ(text_of(owner_.lite.Read(P(L"diziv://other/S/K"))), L"v");
  // In the registry too, a backslash in the store name would lead to a deeper key, and it is
  // refused with the same code as for files.
  EXPECT_EQ(error_of([&] { owner_.lite.Read(P(L"diziv://a\\b/S/K")); }).first, 13);
  // Accessors of the "registry" scheme never watch.
  const auto registry = storages.GetAccessor(L"registry", L"LocalMachine");
  EXPECT_FALSE(registry->ExternalWatchEnabled());
}

// The machine's service configuration is read through "registry://ControlSet" but
// never changed through it; the product's own registry stores stay writable.
TEST_F(StorePathsTest, TheControlSetStoreIsReadOnly) {
  make(L"C:\\sp\\ini", L"C:\\sp\\def");
  HKEY key = nullptr;
  // The value is put there with the Windows calls directly, because the layer is expected to
  // refuse any write to this place.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\KvnTest", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD start = 3;
  ASSERT_EQ(RegSetValueExW(key, L"Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start), sizeof start),
            ERROR_SUCCESS);
  RegCloseKey(key);
  // The store stands for "SYSTEM\CurrentControlSet". The last part of the path is the name of the
  // value, and the parts before it name the key.
  const auto path = P(L"registry://ControlSet/Services/KvnTest/Start");
  const auto read = owner_.lite.Read(path);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->value.ToInt32(), 3);
  EXPECT_EQ(error_of([&] { owner_.lite.Write(path, StoredValue(Value(std::uint32_t{4}))); }).first, 5);
  EXPECT_EQ(error_of([&] { owner_.lite.Delete(path); }).first, 5);
  // Read again after both refusals: the value still exists, so the delete did nothing, and it is
  // still 3, so the 4 was not written.
  ASSERT_TRUE(owner_.lite.Read(path).has_value());
  EXPECT_EQ(owner_.lite.Read(path)->value.ToInt32(), 3);
  // The same kind of write succeeds in another registry store, so the refusal belongs to
  // "ControlSet" and not to the scheme.
  const auto own = P(L"registry://LocalMachine/StorePathsTest/K");
  owner_.lite.Write(own, StoredValue(Value(std::uint32_t{4})));
  ASSERT_TRUE(owner_.lite.Read(own).has_value());
  EXPECT_EQ(owner_.lite.Read(own)->value.ToInt32(), 4);
}

// A product's store-paths plug-in: names the file of the store "special" only,
// and records the refreshes it is asked for.
class TestPlugin : public IStorePathsPlugin {
 public:
  // Static because the instance is made through Make and the test gets no pointer to it. The list
  // outlives a test, so it has to be cleared before use.
  static inline std::vector<std::wstring> refreshes;
  static inline SettingsLite* made_for = nullptr;
  void GetStoreFilePath(std::wstring& out, const PropertyPath& path) override {
    // The exception is how the plug-in declines a path. The caller then names the file itself, as
    // the store "other" shows in the test below.
    if (path.Store() != L"special") throw kvn::exceptions::error(2, "not mine");
    out = L"X:\\plugin\\special.ini";
  }
  void RefreshStores(std::wstring_view ini_folder, std::wstring_view def_folder) override {
    refreshes.push_back(std::wstring(ini_folder) + L"|" + std::wstring(def_folder));
  }
  // The new object is handed over as a raw pointer, so releasing it is up to the caller.
  static IStorePathsPlugin* Make(SettingsLite* lite) {
    made_for = lite;
    return new TestPlugin();
  }
};

TEST_F(StorePathsTest, APluginAnswersFirstAndSetsUpTheStoresItself) {
  ProductPluginDescriptor descriptor;
  // The descriptor holds untyped pointers, so the compiler cannot check the signature of Make
  // against what the caller expects. Changing one means changing the other.
  descriptor.entries[2] = reinterpret_cast<void*>(&TestPlugin::Make);
  // Must be set before make(), because the plug-in is created and asked for its first refresh
  // while the store paths are being built.
  owner_.descriptor = &descriptor;
  TestPlugin::refreshes.clear();
  auto& paths = make(L"C:\\sp\\ini", L"C:\\sp\\def");
  EXPECT_EQ(TestPlugin::made_for, &owner_.lite);
  // One refresh came from the construction, and both folders arrive with the trailing backslash
  // already added.
  EXPECT_EQ(TestPlugin::refreshes, std::vector<std::wstring>{L"C:\\sp\\ini\\|C:\\sp\\def\\"});
  EXPECT_EQ(paths.GetStoreFilePath(PropertyPath(L"diziv://special")), L"X:\\plugin\\special.ini");
  EXPECT_EQ(paths.GetStoreFilePath(PropertyPath(L"diziv://other")), L"C:\\sp\\ini\\other.ini");
  // The plug-in set up no "diziv" store; the own setup did not run.
  EXPECT_EQ(error_of([&] { owner_.lite.Read(P(L"diziv://settings/S/K")); }).first, -1);
  // Publishing the same texts again applies nothing; new ones apply once.
  publish(L"C:\\sp\\ini", L"C:\\sp\\def");
  // Called for its effect and not its result: a query is what compares the published texts with
  // those last applied.
  paths.GetIniStorePath();
  publish(L"C:\\sp\\ini2", L"C:\\sp\\def");
  paths.GetIniStorePath();
  paths.GetDefStorePath();
  // The first refresh is from the construction and the second from the change to "ini2". The
  // repeated texts and the second getter added none.
  EXPECT_EQ(TestPlugin::refreshes.size(), 2u);
  EXPECT_EQ(TestPlugin::refreshes.back(), L"C:\\sp\\ini2\\|C:\\sp\\def\\");
}

TEST(PropertyPathMap, EraseByExactPathOrByPrefix) {
  PropertyPathMap cache;
  EXPECT_NO_THROW(cache.Erase(PropertyPath(L"nothere://")));  // empty map, no key
  for (const wchar_t* text : {L"diziv://settings/S/K", L"diziv://settings/S/L", L"diziv://settings/T/K",
                              L"diziv://other/S/K"})
    cache.Entries()[text] = StoredValue(Value(L"1"));
  // Four entries become three: with a key in the path one entry goes, here "S/K".
  cache.Erase(PropertyPath(L"diziv://SETTINGS/s/k"));  // a key: exact path without case
  EXPECT_EQ(cache.Entries().size(), 3u);
  // Without a key the text is compared as a prefix and case counts, so "SETTINGS" matches nothing.
  // In the spelling of the entries it then removes "S/L" and leaves "T/K" and the entry of
  // "other".
  cache.Erase(PropertyPath(L"diziv://SETTINGS/S"));  // no key: prefix with case
  EXPECT_EQ(cache.Entries().size(), 3u);
  cache.Erase(PropertyPath(L"diziv://settings/S"));
  EXPECT_EQ(cache.Entries().size(), 2u);
  // The map still has two entries here, and the unknown scheme is an error, whereas the call on
  // the empty map at the top passed quietly.
  EXPECT_EQ(error_of([&] { cache.Erase(PropertyPath(L"nothere://x")); }).first, 4317);
}

}  // namespace
}  // namespace kvn::settings
