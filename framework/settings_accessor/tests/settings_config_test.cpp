/*
 * Checks that the settings configuration is shared through named entries of the process storage:
 * one lock, two store folder paths and, for each module, its own lists of plug-in functions. The
 * tests publish text under those names and have a SettingsConfig load it back, holding the Guard
 * around each load. A function travels as text, its address written as 16 hexadecimal digits, so
 * the tests build entries from functions of their own and compare the parsed pointers. The storage
 * outlives a single test, so what one test publishes stays there until it is replaced.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/core/process_storage.h"
#include "framework/core/text_conversion.h"
#include "framework/settings_accessor/settings_config.h"
#include "platform/loader/module.h"
#include "testing/host_modules.h"

namespace kvn::settings {
namespace {

int loads = 0;
void plugin_load_a(ProductPluginDescriptor*) { ++loads; }
// Stores the descriptor's own address in slot 2, which lets a test tell that this function was the
// one called.
void plugin_load_b(ProductPluginDescriptor* descriptor) { descriptor->entries[2] = descriptor; }
void plugin_unload() {}

// The list entry of an address: its bytes lowest first in hexadecimal.
std::wstring entry_of(const void* address, bool upper_case = false) {
  // ModuleSuffix puts an underscore before the digits; a list entry has none, so the first
  // character is dropped.
  std::string digits = ModuleSuffix(address).substr(1);
  if (upper_case)
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return kvn::to_wide(digits);
}

// Replaces both lists of this module under one hold of the lock, so that code taking the same lock
// never sees a new load list beside an old unload list.
void publish_lists(const std::wstring& load, const std::wstring& unload) {
  SettingsConfig::Guard guard;
  for (const auto& [name, text] : {std::pair{ProductPluginLoadFnEntryName(), load},
                                   std::pair{ProductPluginUnloadFnEntryName(), unload}}) {
    // The storage gets a heap copy of its own and hands back the pointer it held before, which is
    // then the caller's to free.
    wchar_t* previous = kvn::storage::set_value<wchar_t*>(name, kvn::storage::detail::heap_string::copy_wide(text));
    kvn::storage::detail::heap_string::free_wide(previous);
  }
}

TEST(SettingsConfig, TheLockIsTheOneInTheProcessStorage) {
  SettingsConfig first;
  SettingsConfig second;
  CRITICAL_SECTION* lock = SettingsConfig::Lock();
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(kvn::storage::get_value<CRITICAL_SECTION*>(kvn::storage::settings_config_lock_name), lock);
  SettingsConfig::Guard outer;
  SettingsConfig::Guard inner;  // the lock is recursive for its owner
}

TEST(SettingsConfig, PublishedStorePathsAreLoadedBack) {
  SettingsConfig writer;
  writer.StorePathIni = L"C:\\ProgramData\\Ostrel\\settings\\";
  writer.StorePathDef = L"C:\\Program Files\\Ostrel\\setup";
  writer.PublishStorePaths();

  SettingsConfig reader;
  {
    // Scoped so that the lock is held for the load only.
    SettingsConfig::Guard guard;
    reader.LoadStorePaths();
  }
  EXPECT_EQ(reader.StorePathIni, writer.StorePathIni);
  EXPECT_EQ(reader.StorePathDef, writer.StorePathDef);

  // Empty texts are published as empty entries, not as missing ones.
  SettingsConfig{}.PublishStorePaths();
  const wchar_t* ini = kvn::storage::get_value<wchar_t*>(kvn::storage::settings_store_path_ini_name);
  ASSERT_NE(ini, nullptr);
  EXPECT_STREQ(ini, L"");
  SettingsConfig::Guard guard;
  // The reader still holds the paths loaded above, so empty results show that an empty entry
  // overwrites them.
  reader.LoadStorePaths();
  EXPECT_EQ(reader.StorePathIni, L"");
  EXPECT_EQ(reader.StorePathDef, L"");
}

TEST(SettingsConfig, TheModuleSuffixIsTheLoadAddressLowestByteFirst) {
  // The address 0x00007ff612340000 has the bytes 00 00 34 12 f6 7f 00 00 from the lowest up, two
  // digits each.
  EXPECT_EQ(ModuleSuffix(reinterpret_cast<const void*>(0x00007ff612340000ull)), "_00003412f67f0000");
  EXPECT_EQ(ProductPluginLoadFnEntryName().rfind("kvn::settings::SettingsConfig::ProductPluginLoadFn_", 0), 0u);
  // Eight address bytes give 16 digits; the underscore is already counted in the prefix.
  EXPECT_EQ(ProductPluginUnloadFnEntryName().size(),
            std::string("kvn::settings::SettingsConfig::ProductPluginUnloadFn_").size() + 16);
  // All zeros would be the suffix of a null module address.
  EXPECT_NE(ProductPluginLoadFnEntryName(), "kvn::settings::SettingsConfig::ProductPluginLoadFn_0000000000000000");
}

TEST(SettingsConfig, PluginListsSkipEmptyAndRepeatedEntriesAndTheLastIsCurrent) {
  const std::wstring a = entry_of(reinterpret_cast<const void*>(&plugin_load_a));
  // In upper case, so the parser has to take hexadecimal letters of either case.
  const std::wstring b = entry_of(reinterpret_cast<const void*>(&plugin_load_b), true);
  const std::wstring u = entry_of(reinterpret_cast<const void*>(&plugin_unload));
  // Splits into a, an empty entry, a again and b; what remains is a, b in order of first
  // appearance, with b current.
  publish_lists(a + L";;" + a + L";" + b, u);

  SettingsConfig config;
  {
    SettingsConfig::Guard guard;
    config.LoadProductPluginFns();
  }
  EXPECT_EQ(config.ProductPluginLoadFns, (std::vector<ProductPluginLoadFn>{&plugin_load_a, &plugin_load_b}));
  EXPECT_EQ(config.ProductPluginLoad, &plugin_load_b);
  EXPECT_EQ(config.ProductPluginUnloadFns, std::vector<ProductPluginUnloadFn>{&plugin_unload});
  ProductPluginDescriptor descriptor;
  config.ProductPluginLoad(&descriptor);
  EXPECT_EQ(descriptor.entries[2], &descriptor);

  publish_lists(L"", L"");
  SettingsConfig::Guard guard;
  // Loads into the config filled above: empty lists must clear the vectors and reset both current
  // pointers to null, not leave the old functions in place.
  config.LoadProductPluginFns();
  EXPECT_TRUE(config.ProductPluginLoadFns.empty());
  EXPECT_EQ(config.ProductPluginLoad, nullptr);
  EXPECT_EQ(config.ProductPluginUnload, nullptr);
}

// Only entries of exactly 16 digits that name an address inside a loaded image
// are taken: shorter or longer entries and addresses of data outside every image
// are refused, the good entries around them kept.
TEST(SettingsConfig, PluginEntriesThatAreNotCodeAddressesAreRefused) {
  const std::wstring a = entry_of(reinterpret_cast<const void*>(&plugin_load_a));
  // Kept allocated for the whole test, so its address is that of live memory that belongs to no
  // image.
  auto heap_block = std::make_unique<char[]>(64);
  const std::wstring heap = entry_of(heap_block.get());
  // In order: 15, 14 and 2 digits, then 18 and 20, then two entries of the right length, a heap
  // address and null.
  const std::wstring refused[] = {
      a.substr(0, 15), a.substr(0, 14), a.substr(0, 2), a + L"00", a + L"0000", heap, L"0000000000000000",
  };
  for (const std::wstring& entry : refused) {
    SCOPED_TRACE(kvn::to_narrow(entry));
    EXPECT_EQ(ParseProductPluginFunctionList(entry + L";" + a),
              std::vector<void*>{reinterpret_cast<void*>(&plugin_load_a)});
    EXPECT_TRUE(ParseProductPluginFunctionList(entry).empty());
  }

  // The refused heap entry comes last in the load list, so the current function must be the last
  // accepted one, a. The unload list holds nothing else and leaves its pointer null.
  publish_lists(a + L";" + heap, heap);
  SettingsConfig config;
  SettingsConfig::Guard guard;
  config.LoadProductPluginFns();
  EXPECT_EQ(config.ProductPluginLoad, &plugin_load_a);
  EXPECT_EQ(config.ProductPluginUnload, nullptr);
}

TEST(SettingsConfig, APluginEntryWithANonHexCharacterFails) {
  try {
    (void)ParseProductPluginFunctionList(L"00000000000000zz");
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid hex_char_value<wchar_t>");
  }
}

}  // namespace
}  // namespace kvn::settings

namespace kvn::settings {
namespace {

// The test module, loaded through its Windows path on the host drive.
HMODULE load_config_module() { return kvn::testing::load_host_module(KVN_SETTINGS_CONFIG_MODULE_PATH); }

using kvn::testing::module_function;

// Another module of the process shares the lock and the store folders, but reads
// the plug-in lists under names of its own.
TEST(SettingsConfig, AnotherModuleSharesTheLockAndFoldersButNotThePluginLists) {
  HMODULE module = load_config_module();
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module_function<void* (*)()>(module, "config_module_lock")(), SettingsConfig::Lock());

  SettingsConfig writer;
  writer.StorePathIni = L"D:\\Settings\\";
  writer.PublishStorePaths();
  wchar_t ini[256] = {};
  module_function<void (*)(wchar_t*)>(module, "config_module_store_path_ini")(ini);
  EXPECT_STREQ(ini, L"D:\\Settings\\");

  char name[256] = {};
  module_function<void (*)(char*)>(module, "config_module_load_fn_entry_name")(name);
  // The suffix comes from each module's own load address, so the names differ while their lengths
  // agree.
  EXPECT_NE(std::string(name), ProductPluginLoadFnEntryName());
  EXPECT_EQ(std::string(name).size(), ProductPluginLoadFnEntryName().size());

  // A list published for the module is the module's alone.
  void* module_load = reinterpret_cast<void*>(GetProcAddress(module, "config_module_plugin_load"));
  ASSERT_NE(module_load, nullptr);
  {
    SettingsConfig::Guard guard;
    // Published by hand under the module's name, since publish_lists writes only to the names of
    // the test's own module. The previous text is freed as there.
    kvn::storage::detail::heap_string::free_wide(kvn::storage::set_value<wchar_t*>(
        name, kvn::storage::detail::heap_string::copy_wide(entry_of(module_load))));
  }
  EXPECT_EQ(module_function<void* (*)()>(module, "config_module_current_load_fn")(), module_load);
  // Empties this module's lists, so a function found by the load below could only have come from
  // the other module's entry.
  publish_lists(L"", L"");
  SettingsConfig config;
  SettingsConfig::Guard guard;
  config.LoadProductPluginFns();
  EXPECT_EQ(config.ProductPluginLoad, nullptr);
  FreeLibrary(module);
}

}  // namespace
}  // namespace kvn::settings
