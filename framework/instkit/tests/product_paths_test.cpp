#include "framework/instkit/product_paths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <string>

#include "framework/core/exceptions.h"
#include "framework/core/fatal.h"
#include "framework/instkit/tests/identity_override.h"
#include "framework/system/files.h"
#include "platform/loader/module_resources.h"
#include "testing/child_process.h"

namespace kvn::product_info {
namespace {

using instkit_tests::narrow;
using instkit_tests::scoped_identity;
using instkit_tests::set_dword;
using instkit_tests::set_string;
using instkit_tests::write_text_file;

TEST(ProductRegistrySubkey, ProductNamesByTypeAndBrand) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  scoped_identity running(L"korvane-antivirus", false);
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"korvane-antivirus", L"SOFTWARE\\Korvane Software\\Korvane"},
      // Type 0 takes the running brand's short name whatever the product id's brand.
      {L"ostrel-antivirus", L"SOFTWARE\\Ostrel\\Korvane"},
      {L"korvane-vpn", L"SOFTWARE\\Korvane Software\\Tunnelor"},
      {L"ostrel-vpn", L"SOFTWARE\\Ostrel\\Veilpath"},
      {L"marrowfen-vpn", L"SOFTWARE\\Marrowfen\\Zirkon! Pro VPN"},
      {L"pellior-vpn", L"SOFTWARE\\Pellior\\VPN"},
      {L"graybeck-vpn", L"SOFTWARE\\Graybeck\\VPN"},
      {L"korvane-suite", L"SOFTWARE\\Korvane Software\\Brisken"},
      {L"ostrel-suite", L"SOFTWARE\\Ostrel\\BrisKen"},
      {L"pellior-suite", L"SOFTWARE\\Pellior\\Tidyfen"},
      {L"graybeck-suite", L"SOFTWARE\\Graybeck\\Toolmere"},
      {L"mallowby-passwords", L"SOFTWARE\\Mallowby\\Voltmoor"},
      {L"korvane-backup", L"SOFTWARE\\Korvane Software\\Leakwarden"},
      {L"ostrel-firewall", L"SOFTWARE\\Ostrel\\Trailmask"},
      {L"mallowby-firewall", L"SOFTWARE\\Mallowby\\Quillet"},
      {L"korvane-mailguard", L"SOFTWARE\\Korvane Software\\Gearmend"},
      {L"korvane-dustwick", L"SOFTWARE\\Korvane Software\\Dustwick"},
      {L"ostrel-dustwickx", L"SOFTWARE\\Ostrel\\Dustwick"},
      {L"korvane-gathwell", L"SOFTWARE\\Korvane Software\\Gathwell"},
      {L"ostrel-halcyne", L"SYSTEM\\Software\\Ostrel\\Halcyne"},
  };
  for (const auto& [product_id, expected] : cases)
    EXPECT_EQ(get_product_registry_subkey(product_id, L""), expected) << narrow(product_id);
}

TEST(ProductRegistrySubkey, UnknownCompanyOrProductIsFatal) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  scoped_identity running(L"korvane-antivirus", false);
  for (const wchar_t* product_id : {L"Korvane-antivirus", L"marrowfen-firewall", L"korvane-browser",
                                    L"mallowby-suite", L"korvane-av-defs", L"korvane-nothing"}) {
    try {
      get_product_registry_subkey(product_id, L"");
      ADD_FAILURE() << "no error for " << narrow(product_id);
    } catch (const exceptions::fatal& e) {
      EXPECT_EQ(e.code(), 192);
      EXPECT_EQ(std::string(e.what()), "Unable to determine registry subkey for product '" + narrow(product_id) + "'!");
    }
  }
  try {
    get_product_registry_subkey(L"korvane", L"");
    ADD_FAILURE() << "no error for an id without '-'";
  } catch (const exceptions::error& e) {
    EXPECT_EQ(e.code(), 87);
  }
}

TEST(ProductRegistrySubkey, InstallerFrameworkAnswerComesFirst) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  scoped_identity running(L"korvane-antivirus", true);
  const std::wstring ini = L"C:\\ProgramData\\Korvane Software\\Halcyne\\korvane-vpn\\halcyne.ini";
  EXPECT_EQ(get_product_registry_subkey(L"korvane-vpn", L""), L"SOFTWARE\\Korvane Software\\Tunnelor");
  write_text_file(ini, "[korvane-vpn]\nproduct-reg-key=Tunnel\\Main\n[vpnmod]\nreg-key=Module\n");
  EXPECT_EQ(get_product_registry_subkey(L"korvane-vpn", L""), L"Software\\Korvane Software\\Tunnel\\Main");
  EXPECT_EQ(get_product_registry_subkey(L"korvane-vpn", L"vpnmod"), L"Software\\Korvane Software\\Module");
  // A module whose section has no reg-key falls back to the table.
  EXPECT_EQ(get_product_registry_subkey(L"korvane-vpn", L"other"), L"SOFTWARE\\Korvane Software\\Tunnelor");
}

TEST(ProductDataFolder, RegistryViewsThenFallback) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  const ProductIdentity ostrel = detail::build_identity(L"ostrel-antivirus", L"");
  scoped_identity running(L"ostrel-antivirus", false);
  EXPECT_EQ(detail::compute_product_data_dir(ostrel), L"C:\\ProgramData\\Ostrel\\Antivirus");
  // Present only in the 32-bit view: found on the third attempt.
  set_string(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel\\Antivirus", L"DataFolder", L"D:\\Data32", KEY_WOW64_32KEY);
  EXPECT_EQ(detail::compute_product_data_dir(ostrel), L"D:\\Data32");
  set_string(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel\\Antivirus", L"DataFolder", L"D:\\Data64", KEY_WOW64_64KEY);
  EXPECT_EQ(detail::compute_product_data_dir(ostrel), L"D:\\Data64");
  EXPECT_EQ(get_current_product_data_dir(), L"D:\\Data64");
  // Computed once: a later change is not seen.
  set_string(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel\\Antivirus", L"DataFolder", L"D:\\Later", KEY_WOW64_64KEY);
  EXPECT_EQ(get_current_product_data_dir(), L"D:\\Data64");
}

TEST(ProductDataFolder, DustwickFallsBackNextToTheProgram) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  scoped_identity running(L"ostrel-dustwick", false);
  const std::wstring expected = files::join_path(files::get_directory(files::get_module_path()), L"Data");
  EXPECT_EQ(detail::compute_product_data_dir(detail::build_identity(L"ostrel-dustwick", L"")), expected);
  EXPECT_EQ(detail::compute_product_data_dir(detail::build_identity(L"ostrel-dustwickx", L"")), expected);
}

TEST(ProductDataFolder, InstallerFrameworkFolders) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  scoped_identity running(L"graybeck-antivirus");  // brand 6: always laid out by the framework
  const ProductIdentity graybeck = detail::build_identity(L"graybeck-antivirus", L"");
  ASSERT_TRUE(graybeck.halcyne_enabled);
  // Nothing recorded by the framework: the registry and the fallback as usual.
  EXPECT_EQ(detail::compute_product_data_dir(graybeck), L"C:\\ProgramData\\Graybeck\\Antivirus");
  write_text_file(L"C:\\ProgramData\\Graybeck\\Halcyne\\graybeck-antivirus\\halcyne.ini",
                  "[graybeck-antivirus]\nproduct-dir=AV\n");
  EXPECT_EQ(detail::compute_product_data_dir(graybeck), L"C:\\ProgramData\\Graybeck\\AV");
  // The framework itself.
  EXPECT_EQ(detail::compute_product_data_dir(detail::build_identity(L"graybeck-halcyne", L"")),
            L"C:\\ProgramData\\Graybeck\\Halcyne");
  // A main product with a module id asks for the module's folder under the brand's
  // type-19 product id, and takes the answer even when empty.
  ProductIdentity with_module = graybeck;
  with_module.module_id = L"scanner";
  EXPECT_EQ(detail::compute_product_data_dir(with_module), L"");
  write_text_file(L"C:\\ProgramData\\Graybeck\\Halcyne\\graybeck-gathwell\\halcyne.ini", "[scanner]\ndata-dir=Scan\n");
  EXPECT_EQ(detail::compute_product_data_dir(with_module), L"C:\\ProgramData\\Graybeck\\Scan");
}

TEST(ProductProgramFolder, RegistryOrInstallerFramework) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  scoped_identity running(L"ostrel-antivirus", false);
  const ProductIdentity ostrel = detail::build_identity(L"ostrel-antivirus", L"");
  try {
    detail::compute_product_program_dir(ostrel);
    ADD_FAILURE() << "no error without a program folder";
  } catch (const exceptions::error& e) {
    EXPECT_EQ(e.code(), 192);
    EXPECT_EQ(std::string(e.what()), "Unable to determine program folder of product 'ostrel-antivirus'!");
  }
  set_string(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel\\Antivirus", L"ProgramFolder", L"D:\\Prog32", KEY_WOW64_32KEY);
  EXPECT_EQ(detail::compute_product_program_dir(ostrel), L"D:\\Prog32");

  ProductIdentity framework = ostrel;
  framework.halcyne_enabled = true;
  EXPECT_THROW(detail::compute_product_program_dir(framework), exceptions::error);  // no registry fallback
  write_text_file(L"C:\\ProgramData\\Ostrel\\Halcyne\\ostrel-antivirus\\halcyne.ini",
                  "[ostrel-antivirus]\nproduct-dir=Antivirus\n");
  EXPECT_EQ(detail::compute_product_program_dir(framework), L"C:\\Program Files\\Ostrel\\Antivirus");
}

TEST(ProductFolders, RunningBrandNames) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  scoped_identity running(L"korvane-antivirus", false);
  EXPECT_EQ(get_current_product_registry_subkey(), L"SOFTWARE\\Korvane Software\\Korvane");
  EXPECT_EQ(get_current_product_properties_key(), L"SOFTWARE\\Korvane Software\\Korvane\\properties");
  EXPECT_EQ(get_company_registry_key(), L"SOFTWARE\\Korvane Software");
  EXPECT_EQ(get_persistent_storage_name(), L"KorvanePersistentStorage");
  EXPECT_EQ(get_company_common_data_dir(), L"C:\\ProgramData\\Korvane Software");
  EXPECT_EQ(get_persistent_data_dir(), L"C:\\ProgramData\\Korvane Software\\Persistent Data\\Korvane");
  EXPECT_EQ(get_subscriptions_dir(), L"C:\\ProgramData\\Korvane Software\\Subscriptions");
  EXPECT_EQ(get_default_settings_store_path(), L"C:\\ProgramData\\Korvane Software\\Korvane");
}

TEST(ProductFolders, UseRegistrySelectsTheRegistryStore) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  scoped_identity running(L"korvane-antivirus", false);
  set_dword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Korvane Software\\Korvane\\properties", L"UseRegistry", 1);
  EXPECT_EQ(get_default_settings_store_path(),
            L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvane Software\\Korvane\\properties");
}

TEST(ProductFolders, JoinedNames) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  const std::pair<const wchar_t*, const wchar_t*> log_cases[] = {
      {L"", L"log"}, {L"C:\\Data", L"C:\\Data\\log"}, {L"C:\\Data\\", L"C:\\Data\\log"}};
  for (const auto& [folder, expected] : log_cases) EXPECT_EQ(get_log_dir(folder), expected) << narrow(folder);
  EXPECT_EQ(get_proxy_ini_path(L"C:\\Data"), L"C:\\Data\\settings\\proxy.ini");
}

TEST(ProductFolders, TryGetStringLeavesTheOutputOnFailure) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  std::wstring out = L"unchanged";
  EXPECT_FALSE(try_get_string(registry::key_vessel(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nothing"), L"X", out));
  EXPECT_EQ(out, L"unchanged");
  set_dword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Something", L"X", 5);
  EXPECT_FALSE(try_get_string(registry::key_vessel(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Something"), L"X", out));
  EXPECT_EQ(out, L"unchanged");
  set_string(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Something", L"Y", L"text");
  EXPECT_TRUE(try_get_string(registry::key_vessel(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Something"), L"Y", out));
  EXPECT_EQ(out, L"text");
}

// The test program's own version resource names the product: brand 2, type 0.
TEST(ProductIdentityOwnResource, TestProgramIsBrand2MainProduct) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  const ProductIdentity& identity = get_product_identity();
  EXPECT_EQ(identity.product_id, L"ostrel-antivirus");
  EXPECT_EQ(identity.brand_id, 2);
  EXPECT_EQ(identity.product_type, 0);
  EXPECT_EQ(identity.module_id, L"");  // the resource's "antivirus" is dropped for type 0
  EXPECT_EQ(identity.company, L"Ostrel");
  EXPECT_FALSE(identity.halcyne_enabled);
  EXPECT_EQ(get_brand_short_name(), L"Antivirus");
  const auto module_id = read_version_string(platform::module_resource_image(nullptr), L"ModuleId");
  EXPECT_EQ(std::u16string(module_id.view()), u"antivirus");
  EXPECT_EQ(get_current_product_registry_subkey(), L"SOFTWARE\\Ostrel\\Antivirus");
}

// Runs the brand probe program in place of this child.
KVN_TEST_CHILD(brand_probe) {
  char path[] = KVN_BRAND_PROBE_PATH;
  char* probe_argv[] = {path, nullptr};
  execv(path, probe_argv);
  return 127;
}

std::map<std::string, std::string> run_brand_probe() {
  auto child = kvn::testing::child_process::start("brand_probe");
  std::map<std::string, std::string> lines;
  while (auto line = child.read_line(std::chrono::seconds(30))) {
    const auto equals = line->find('=');
    if (equals != std::string::npos) lines[line->substr(0, equals)] = line->substr(equals + 1);
  }
  EXPECT_EQ(child.wait_for(std::chrono::seconds(30)), 0) << lines["error"];
  return lines;
}

// Type-0 names follow the running brand: a program whose resource is brand 1.
TEST(ProductIdentityOwnResource, Brand1ProgramNames) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  auto lines = run_brand_probe();
  EXPECT_EQ(lines["product_id"], "korvane-antivirus");
  EXPECT_EQ(lines["brand"], "1");
  EXPECT_EQ(lines["type"], "0");
  EXPECT_EQ(lines["subkey"], "SOFTWARE\\Korvane Software\\Korvane");
  EXPECT_EQ(lines["storage"], "KorvanePersistentStorage");
  EXPECT_EQ(lines["store"], "C:\\ProgramData\\Korvane Software\\Korvane");

  set_dword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Korvane Software\\Korvane\\properties", L"UseRegistry", 1);
  lines = run_brand_probe();
  EXPECT_EQ(lines["store"], "HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvane Software\\Korvane\\properties");
}

}  // namespace
}  // namespace kvn::product_info
