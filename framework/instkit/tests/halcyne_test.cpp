/*
 * Checks how the framework's folders, registry keys, INI values, XML version documents and reboot
 * marks are looked up, by planting registry values and files and reading them back through the
 * functions under test. Every test moves to its own process first, then most of them set a running
 * identity, because the results depend on the running brand. Lookups are often repeated after the
 * planted data changes, so the order of the statements matters. The volatile-key tests share one
 * root key below HKEY_LOCAL_MACHINE, which the small helpers in the middle create, mark, list and
 * read.
 */
#include <gtest/gtest.h>

#include <string>

#include "framework/core/exceptions.h"
#include "framework/instkit/halcyne_paths.h"
#include "framework/instkit/halcyne_state.h"
#include "framework/instkit/tests/identity_override.h"
#include "framework/log/log_module.h"
#include "framework/log/tests/sink_capture.h"
#include "framework/system/registry.h"
#include "platform/base/errors.h"
#include "platform/base/utf16.h"
#include "testing/child_process.h"

namespace kvn::instkit {
namespace {

using namespace product_info;
using instkit_tests::narrow;
using instkit_tests::scoped_identity;
using instkit_tests::set_dword;
using instkit_tests::set_string;
using instkit_tests::write_text_file;

// The key expected for brand 1. The override values for the program and data folders are planted
// directly in it.
const std::wstring framework_key = L"SYSTEM\\Software\\Korvane Software\\Halcyne";

// The brand argument, not the running identity, picks the company in a path: brand 2 gives another
// company's folders while a brand 1 product runs. Where a product id is passed instead, its prefix
// picks the company and the whole id becomes the last folder.
TEST(HalcyneFolders, OverridesAndFallbacks) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  scoped_identity running(L"korvane-antivirus", false);
  EXPECT_EQ(get_halcyne_registry_key(1), framework_key);
  EXPECT_EQ(get_halcyne_registry_key(0), framework_key);  // brand 0: the running brand's company
  EXPECT_EQ(get_halcyne_company_software_key(2), L"Software\\Ostrel");
  EXPECT_EQ(get_product_halcyne_data_dir(1), L"C:\\ProgramData\\Korvane Software\\Halcyne");
  EXPECT_EQ(get_product_halcyne_program_dir(2), L"C:\\Program Files\\Common Files\\Ostrel\\Halcyne");
  EXPECT_EQ(get_product_halcyne_common_files_dir(L"korvane-vpn"),
            L"C:\\Program Files\\Common Files\\Korvane Software\\Halcyne\\korvane-vpn");

  set_string(HKEY_LOCAL_MACHINE, framework_key, L"OverrideProgramFolder", L"D:\\Common");
  // The override replaces the whole path; no company or framework folder is appended to it.
  EXPECT_EQ(get_product_halcyne_program_dir(1), L"D:\\Common");
  // An empty override is the folder: no fallback.
  set_string(HKEY_LOCAL_MACHINE, framework_key, L"OverrideDataFolder", L"");
  EXPECT_EQ(get_product_halcyne_data_dir(1), L"");
  // A value of another type selects the fallback.
  set_dword(HKEY_LOCAL_MACHINE, framework_key, L"OverrideDataFolder", 1);
  // The same call gave the fallback, then the empty override, and now the fallback again, so the
  // override must be read from the registry on every call and not kept.
  EXPECT_EQ(get_product_halcyne_data_dir(1), L"C:\\ProgramData\\Korvane Software\\Halcyne");

  // A plain throw check could not see the code and the text, so the error is caught by hand. The
  // failure line inside reports a call that returns normally.
  try {
    get_product_halcyne_common_files_dir(L"");
    ADD_FAILURE() << "no error for an empty product id";
  } catch (const exceptions::error& e) {
    EXPECT_EQ(e.code(), -1);
    EXPECT_EQ(std::string(e.what()), "Empty product id for get_product_halcyne_common_files_dir.");
  }
}

// The defaults are read before the file exists and the values after it is written, in one process.
// A getter that remembered the missing file would fail the second half.
TEST(HalcyneIni, ValuesAndDefaults) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  scoped_identity running(L"korvane-antivirus", false);
  const std::wstring id = L"korvane-vpn";
  EXPECT_EQ(get_halcyne_ini_path(L"C:\\F", id), L"C:\\F\\korvane-vpn\\halcyne.ini");
  // Without the file: the defaults.
  EXPECT_EQ(get_halcyne_company_install_path(id), L"C:\\Program Files\\Korvane Software");
  EXPECT_EQ(get_halcyne_product_dir_value(id), L"");
  // -1 stands for an edition that is not known; 0 would look like a real number.
  EXPECT_EQ(get_halcyne_edition(id), -1);
  EXPECT_FALSE(is_halcyne_part_installed(id, L"core"));
  // The company path has a default, but without a product directory the joined folder is empty and
  // does not fall back to the company folder, which other products may share.
  EXPECT_EQ(get_halcyne_product_program_folder(id), L"");
  EXPECT_EQ(get_halcyne_product_registry_subkey(id, L""), L"");

  // Product values lie in the section named by the id, the edition in "<id>.product", the parts in
  // "<id>.groups", and a module's values in a section with the module's bare name.
  write_text_file(L"C:\\ProgramData\\Korvane Software\\Halcyne\\korvane-vpn\\halcyne.ini",
                  "[korvane-vpn]\n"
                  "company-install-path=D:\\Apps\n"
                  "product-dir=Tunnel\n"
                  "program-data-dir=TunnelData\n"
                  "product-reg-key=Tunnel\n"
                  "install_guid=0f1e2d3c\n"
                  "cookie=crumb\n"
                  "psh=p1\n"
                  "gacid=g1\n"
                  "[korvane-vpn.product]\n"
                  "Edition=3\n"
                  "SubEdition=pro\n"
                  "[korvane-vpn.groups]\n"
                  "core=1\n"
                  "extra=0\n"
                  "[vpnmod]\n"
                  "data-dir=ModData\n"
                  "reg-key=ModKey\n");
  EXPECT_EQ(get_halcyne_company_install_path(id), L"D:\\Apps");
  EXPECT_EQ(get_halcyne_product_dir_value(id), L"Tunnel");
  EXPECT_EQ(get_halcyne_program_data_dir_value(id), L"TunnelData");
  EXPECT_EQ(get_halcyne_data_dir_value(id, L"vpnmod"), L"ModData");
  EXPECT_EQ(get_halcyne_install_guid(id), L"0f1e2d3c");
  EXPECT_EQ(get_halcyne_cookie(id), L"crumb");
  EXPECT_EQ(get_halcyne_psh(id), L"p1");
  EXPECT_EQ(get_halcyne_gacid(id), L"g1");
  EXPECT_EQ(get_halcyne_edition(id), 3);
  EXPECT_EQ(get_halcyne_sub_edition(id), L"pro");
  EXPECT_TRUE(is_halcyne_part_installed(id, L"core"));
  // A part listed with 0 counts as not installed, just like one that is not listed.
  EXPECT_FALSE(is_halcyne_part_installed(id, L"extra"));
  EXPECT_FALSE(is_halcyne_part_installed(id, L"missing"));
  // Joined from two values of the file: "D:\Apps" and "Tunnel" give "D:\Apps\Tunnel".
  EXPECT_EQ(get_halcyne_product_program_folder(id), L"D:\\Apps\\Tunnel");
  EXPECT_EQ(get_halcyne_product_registry_subkey(id, L""), L"Software\\Korvane Software\\Tunnel");
  // The module's key takes the place of the product's key below the company key: "ModKey" replaces
  // "Tunnel" and is not put under it.
  EXPECT_EQ(get_halcyne_product_registry_subkey(id, L"vpnmod"), L"Software\\Korvane Software\\ModKey");
  // An unknown module gives an empty text, not the product's own key, so a caller must check for
  // empty before opening anything.
  EXPECT_EQ(get_halcyne_product_registry_subkey(id, L"nomod"), L"");
}

// The prefix "other" names no known brand, which gives brand 0. The INI file is then looked for in
// the running company's folder, and the default install path and the registry key use that company
// too.
TEST(HalcyneIni, BrandZeroTakesTheRunningBrand) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  scoped_identity running(L"graybeck-antivirus");
  write_text_file(L"C:\\ProgramData\\Graybeck\\Halcyne\\other-antivirus\\halcyne.ini",
                  "[other-antivirus]\nproduct-dir=Other\nproduct-reg-key=OtherKey\n");
  EXPECT_EQ(get_halcyne_product_dir_value(L"other-antivirus"), L"Other");
  EXPECT_EQ(get_halcyne_company_install_path(L"other-antivirus"), L"C:\\Program Files\\Graybeck");
  EXPECT_EQ(get_halcyne_product_registry_subkey(L"other-antivirus", L""), L"Software\\Graybeck\\OtherKey");
  // Without '-' the whole text is the brand part (brand 0): nothing is thrown.
  EXPECT_EQ(get_halcyne_product_dir_value(L"other"), L"");
}

// Each rewrite of the file adds a value of higher rank: first only product-dir, then
// program-data-dir, which wins over it, then the module's data-dir, which wins over both.
TEST(HalcyneIni, DataFolderFallbackChain) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  scoped_identity running(L"korvane-antivirus", false);
  // The product's INI file lies in its own brand's folder; the base folder is the running company's.
  const std::wstring ini = L"C:\\ProgramData\\Ostrel\\Halcyne\\ostrel-vpn\\halcyne.ini";
  // Ends in a backslash, so the folder names below can be appended directly.
  const std::wstring base = L"C:\\ProgramData\\Korvane Software\\";
  EXPECT_EQ(get_halcyne_product_data_folder(L"ostrel-vpn", L"mod"), L"");
  write_text_file(ini, "[ostrel-vpn]\nproduct-dir=Prod\n[mod]\nother=1\n");
  EXPECT_EQ(get_halcyne_product_data_folder(L"ostrel-vpn", L"mod"), base + L"Prod");
  write_text_file(ini, "[ostrel-vpn]\nproduct-dir=Prod\nprogram-data-dir=ProgData\n[mod]\nother=1\n");
  EXPECT_EQ(get_halcyne_product_data_folder(L"ostrel-vpn", L"mod"), base + L"ProgData");
  write_text_file(ini, "[ostrel-vpn]\nproduct-dir=Prod\nprogram-data-dir=ProgData\n[mod]\ndata-dir=ModData\n");
  EXPECT_EQ(get_halcyne_product_data_folder(L"ostrel-vpn", L"mod"), base + L"ModData");
  // With an empty module name the module step is skipped, so the answer is program-data-dir
  // although the file still holds the module's data-dir.
  EXPECT_EQ(get_halcyne_product_data_folder(L"ostrel-vpn", L""), base + L"ProgData");
}

TEST(ProductInfoDocument, Versions) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  struct Case {
    const char* name;
    std::string content;
    files::file_version expected;
  };
  // The bytes FF FE are the little-endian mark, and the text follows as raw UTF-16 bytes. Half of
  // those are zero for plain ASCII, so the content is kept in a std::string, which carries its
  // length, and not in a C string.
  const std::string utf16 = [] {
    std::string bytes = "\xFF\xFE";
    bytes += platform::to_utf16le_bytes(L"<?xml version=\"1.0\" encoding=\"utf-16\"?>"
                                        L"<product-info><version>5.6.7.8</version></product-info>");
    return bytes;
  }();
  // Missing fields are 0, so "7.2" reads as 7.2.0.0. In the malformed case the version element is
  // complete and only the root is left open, yet the result is all zeros: nothing is taken from a
  // document that does not parse.
  const Case cases[] = {
      {"four fields", "<product-info><name>x</name><version>1.2.3.4</version></product-info>", {1, 2, 3, 4}},
      {"two fields", "<product-info><version>7.2</version></product-info>", {7, 2, 0, 0}},
      {"UTF-8 with a mark", "\xEF\xBB\xBF<product-info><version>9.0.1.2</version></product-info>", {9, 0, 1, 2}},
      {"UTF-16 with a mark", utf16, {5, 6, 7, 8}},
      {"first of two", "<product-info><version>3.1</version><version>4.1</version></product-info>", {3, 1, 0, 0}},
      {"not a number", "<product-info><version>beta</version></product-info>", {0, 0, 0, 0}},
      {"no version", "<product-info><name>x</name></product-info>", {0, 0, 0, 0}},
      {"other root", "<info><version>1.2.3.4</version></info>", {0, 0, 0, 0}},
      {"malformed", "<product-info><version>1.2.3.4</version>", {0, 0, 0, 0}},
      {"empty file", "", {0, 0, 0, 0}},
  };
  const std::wstring path = L"C:\\Docs\\product-info.xml";
  // All cases reuse one path, so a result remembered by path would show up as the previous case's
  // version.
  for (const Case& c : cases) {
    write_text_file(path, c.content);
    const files::file_version v = get_product_info_version(path);
    EXPECT_EQ(v, c.expected) << c.name << ": " << v.major << "." << v.minor << "." << v.build << "." << v.revision;
  }
  // A missing file gives the same zeros as an unreadable one, without an exception; callers can't
  // tell the two apart by the result.
  EXPECT_EQ(get_product_info_version(L"C:\\Docs\\missing.xml"), (files::file_version{}));
}

TEST(ProductInfoDocument, RunningVersionBeforeInstalled) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  scoped_identity running(L"korvane-antivirus", false);
  const std::wstring folder = L"C:\\Program Files\\Common Files\\Korvane Software\\Halcyne\\korvane-vpn";
  EXPECT_EQ(get_product_info_path(folder), folder + L"\\product-info.xml");
  EXPECT_EQ(get_running_product_info_path(folder), folder + L"\\running\\product-info.xml");
  EXPECT_EQ(get_halcyne_running_version(L"korvane-vpn"), (files::file_version{}));
  write_text_file(folder + L"\\product-info.xml", "<product-info><version>2.0.0.1</version></product-info>");
  EXPECT_EQ(get_halcyne_running_version(L"korvane-vpn"), (files::file_version{2, 0, 0, 1}));
  write_text_file(folder + L"\\running\\product-info.xml", "<product-info><version>2.1</version></product-info>");
  EXPECT_EQ(get_halcyne_running_version(L"korvane-vpn"), (files::file_version{2, 1, 0, 0}));
  EXPECT_THROW(get_halcyne_running_version(L""), exceptions::error);
}

TEST(ProductInfoDocument, DefinitionsProductId) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  scoped_identity running(L"korvane-antivirus", false);
  EXPECT_EQ(get_zav_product_id(), L"korvane-av-defs");
  // Compares addresses: both calls must refer to the same object, so callers may hold on to the
  // reference.
  EXPECT_EQ(&get_zav_product_id(), &get_zav_product_id());
}

const std::wstring volatile_root = L"SOFTWARE\\Halcyne_Volatile";

// Creates the key with any missing parents, or opens it if it exists; the options then have no
// effect. The caller owns the handle and must close it. A failure is only recorded, and the handle
// returned is null.
HKEY create(const std::wstring& sub_key, DWORD options) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, sub_key.c_str(), 0, nullptr, options, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS)
      << narrow(sub_key);
  return key;
}

// The mark is the key's default value, hence the empty value name. An empty optional leaves the
// key without a mark, which is a different case from a mark of 0.
void create_marked(const std::wstring& name, std::optional<std::uint32_t> mark, DWORD options) {
  HKEY key = create(volatile_root + L"\\" + name, options);
  if (mark) {
    EXPECT_EQ(RegSetValueExW(key, L"", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*mark), 4), ERROR_SUCCESS);
  }
  RegCloseKey(key);
}

std::vector<std::wstring> volatile_subkeys() {
  return registry::enum_subkeys(registry::key_vessel(HKEY_LOCAL_MACHINE, volatile_root));
}

std::uint32_t mark_of(const std::wstring& name) {
  return registry::get_dword(registry::key_vessel(HKEY_LOCAL_MACHINE, volatile_root + L"\\" + name), L"");
}

// Captures console log output for its lifetime, so it must be made before the calls whose messages
// are checked. The destructor body detaches the stream before the member is destroyed, which keeps
// the log from writing to a dead object.
struct captured_log {
  captured_log() { log::SetConsoleOutput(stream.get(), 0); }
  ~captured_log() { log::SetConsoleOutput(nullptr, 0); }
  bool holds(const std::string& text) const { return stream.text().find(text) != std::string::npos; }
  log::testing::captured_stream stream;
};

// Goes through the three states of the root key: absent, which reports that nothing was tested,
// then non-volatile, then volatile.
TEST(HalcyneVolatileKey, TestTellsVolatileFromNot) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  captured_log log;
  const volatile_test_result absent = test_halcyne_volatile_key(HKEY_LOCAL_MACHINE);
  EXPECT_FALSE(absent.tested);

  RegCloseKey(create(volatile_root, REG_OPTION_NON_VOLATILE));
  const volatile_test_result plain = test_halcyne_volatile_key(HKEY_LOCAL_MACHINE);
  EXPECT_TRUE(plain.tested);
  EXPECT_FALSE(plain.is_volatile);
  EXPECT_TRUE(volatile_subkeys().empty());  // the test key is removed again
  EXPECT_TRUE(log.holds("[error  ] [halcyne_fwk]"));
  // Matched to the letter, with the bracketed prefix, so a change to the logged text or its prefix
  // breaks this check.
  EXPECT_TRUE(log.holds("[C2D408: 705] Halcyne_Volatile is NOT volatile!!!"));

  // An existing key keeps its kind, so it has to be deleted before it can be created as volatile.
  // The delete also fails if a sub-key is left over, and going on after that would test the old
  // key, hence the ASSERT.
  ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, volatile_root.c_str()), ERROR_SUCCESS);
  RegCloseKey(create(volatile_root, REG_OPTION_VOLATILE));
  const volatile_test_result marked = test_halcyne_volatile_key(HKEY_LOCAL_MACHINE);
  EXPECT_TRUE(marked.tested);
  EXPECT_TRUE(marked.is_volatile);
  EXPECT_TRUE(volatile_subkeys().empty());
  EXPECT_TRUE(log.holds("[C2D408: 699] Halcyne_Volatile is volatile"));
}

// A non-volatile key is made volatile again; each sub-key keeps its own mark.
TEST(HalcyneVolatileKey, RebootCheckRepairsTheKey) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  // This also creates the root, as non-volatile; a volatile root would refuse these non-volatile
  // sub-keys.
  create_marked(L"korvane-vpn", 1, REG_OPTION_NON_VOLATILE);
  create_marked(L"korvane-unmarked", std::nullopt, REG_OPTION_NON_VOLATILE);
  create_marked(L"korvane-idle", 0, REG_OPTION_NON_VOLATILE);

  // The query answers from the mark and, as a side effect, rebuilds the root as volatile; the
  // checks below look at the result of that rebuild.
  EXPECT_TRUE(is_halcyne_reboot_pending(L"korvane-vpn", L""));
  const volatile_test_result after = test_halcyne_volatile_key(HKEY_LOCAL_MACHINE);
  EXPECT_TRUE(after.tested);
  EXPECT_TRUE(after.is_volatile);
  // The sub-key without a mark is not carried over; those marked 0 and 1 are.
  EXPECT_EQ(volatile_subkeys(), (std::vector<std::wstring>{L"korvane-idle", L"korvane-vpn"}));
  EXPECT_EQ(mark_of(L"korvane-vpn"), 1u);
  EXPECT_EQ(mark_of(L"korvane-idle"), 0u);
  // The re-created sub-keys are volatile too: no non-volatile key fits below them.
  HKEY child = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (volatile_root + L"\\korvane-vpn\\child").c_str(), 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &child, nullptr),
            ERROR_CHILD_MUST_BE_VOLATILE);
  EXPECT_TRUE(is_halcyne_reboot_pending(L"korvane-vpn", L""));
  EXPECT_FALSE(is_halcyne_reboot_pending(L"korvane-idle", L""));
  EXPECT_FALSE(is_halcyne_reboot_pending(L"korvane-unmarked", L""));
}

// A product that was not waiting for a reboot is still not waiting after the repair.
TEST(HalcyneVolatileKey, RepairKeepsAnIdleMark) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  create_marked(L"korvane-idle", 0, REG_OPTION_NON_VOLATILE);
  EXPECT_FALSE(is_halcyne_reboot_pending(L"korvane-idle", L""));  // read before the repair
  EXPECT_TRUE(test_halcyne_volatile_key(HKEY_LOCAL_MACHINE).is_volatile);
  EXPECT_FALSE(is_halcyne_reboot_pending(L"korvane-idle", L""));
  // The rebuild must copy the mark's value. Writing 1 for every sub-key found would turn an idle
  // product into one waiting for a reboot.
  EXPECT_EQ(mark_of(L"korvane-idle"), 0u);
}

// An empty flag name asks for the default value, another name for the value of that name. The
// default is 0 here while "Pending" is 1, so an answer taken from the wrong value would be
// noticed.
TEST(HalcyneVolatileKey, NamedFlagValues) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  RegCloseKey(create(volatile_root, REG_OPTION_VOLATILE));
  create_marked(L"korvane-vpn", 0, REG_OPTION_VOLATILE);
  set_dword(HKEY_LOCAL_MACHINE, volatile_root + L"\\korvane-vpn", L"Pending", 1);
  set_dword(HKEY_LOCAL_MACHINE, volatile_root + L"\\korvane-vpn", L"Other", 2);
  EXPECT_TRUE(is_halcyne_reboot_pending(L"korvane-vpn", L"Pending"));
  EXPECT_FALSE(is_halcyne_reboot_pending(L"korvane-vpn", L"Other"));  // only 1 counts
  EXPECT_FALSE(is_halcyne_reboot_pending(L"korvane-vpn", L""));
  // A product without a sub-key is simply not waiting for a reboot; no error is raised.
  EXPECT_FALSE(is_halcyne_reboot_pending(L"korvane-none", L"Pending"));
}

}  // namespace
}  // namespace kvn::instkit
