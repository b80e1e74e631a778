// The installation queries over the setup installer's state and over the
// installer framework's layout.
#include "framework/instkit/installation_queries.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "framework/instkit/halcyne_paths.h"
#include "framework/instkit/product_paths.h"
#include "framework/instkit/tests/identity_override.h"
#include "framework/system/files.h"
#include "framework/system/hardware_id.h"
#include "framework/system/registry.h"
#include "platform/base/machine.h"
#include "platform/system/hardware_facts.h"
#include "testing/child_process.h"

namespace kvn::instkit {
namespace {

using instkit_tests::scoped_identity;
using instkit_tests::set_dword;
using instkit_tests::set_string;
using instkit_tests::write_text_file;

const wchar_t* const product_key = L"SOFTWARE\\Ostrel\\Antivirus";

// Records the three folders in the 32-bit view, the one the folder lookup reads, and puts
// setup.ini into the recorded setup folder. Call it before the first query, since the loaded state
// can be served from a process-wide cache.
void install(const std::string& setup_text) {
  set_string(HKEY_LOCAL_MACHINE, product_key, L"ProgramFolder", L"C:\\Prog", KEY_WOW64_32KEY);
  set_string(HKEY_LOCAL_MACHINE, product_key, L"DataFolder", L"C:\\Data", KEY_WOW64_32KEY);
  set_string(HKEY_LOCAL_MACHINE, product_key, L"SetupFolder", L"C:\\Setup", KEY_WOW64_32KEY);
  write_text_file(L"C:\\Setup\\setup.ini", setup_text);
}

// The values are picked to tell the fields apart: RealEdition is left out, PreviousEditions has an
// empty and a non-numeric element, and the groups hold one part that is on and one that is off.
const std::string full_setup =
    "[Common]\nGUID=install-guid\nEdition=3\nProductId=ostrel-av\nCookie=c\nSubEdition=sub\nPsh=p\nGaCid=g\n"
    "PreviousEditions=3,,12, x\n"
    "[DelayedInstallation]\nIsNeeded=1\n"
    "[parts.program.current]\nname=Program\nversion=1500\n"
    "[parts.program.groups]\nmain=1\noff=0\n";

// The hardware identifier reads only the facts the test gives the machine.
class InstallationQueries : public ::testing::Test {
 protected:
  // Host facts are read from a folder without any, so the hardware identifier does not vary with
  // the computer that runs the tests.
  void SetUp() override {
    platform::set_host_facts_root_for_testing(platform::machine::current().folder("empty_host"));
  }
  void TearDown() override { platform::set_host_facts_root_for_testing(std::nullopt); }
};

TEST_F(InstallationQueries, InstallationInfoFromTheSetupFile) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  install(full_setup);
  // The marker files are empty: their presence alone sets the flags.
  write_text_file(L"C:\\Setup\\SnxReboot.txt", "");
  write_text_file(L"C:\\Setup\\FwReboot.txt", "");
  // A decoy: with a setup folder recorded, a Reboot.txt here must not set reboot_pending.
  write_text_file(files::combine_path(product_info::get_persistent_data_dir(), L"Reboot.txt"), "");
  set_string(HKEY_CLASSES_ROOT, L"OstrelPersistentStorage", L"GUID", L"kept");
  InstallationInfo info;
  ASSERT_TRUE(GetInstallationInfo(info));
  EXPECT_EQ(info.program_folder, L"C:\\Prog");
  EXPECT_EQ(info.setup_folder, L"C:\\Setup");
  EXPECT_EQ(info.guid, L"install-guid");
  EXPECT_EQ(info.persistent_guid, L"kept");
  EXPECT_EQ(info.cookie, L"c");
  EXPECT_EQ(info.edition, 3);
  EXPECT_EQ(info.real_edition, 3);  // no RealEdition: the edition
  // "3,,12, x" gives three numbers: the empty element is dropped, while " x" is kept and reads as
  // 0.
  EXPECT_EQ(info.previous_editions, (std::vector<std::int32_t>{3, 12, 0}));
  EXPECT_EQ(info.subedition, L"sub");
  EXPECT_EQ(info.psh, L"p");
  EXPECT_EQ(info.gacid, L"g");
  EXPECT_FALSE(info.reboot_pending);  // the setup folder decides, not the persistent data folder
  EXPECT_TRUE(info.snx_reboot_pending);
  EXPECT_TRUE(info.fw_reboot_pending);
  EXPECT_TRUE(info.delayed_installation_needed);
  // No serial source and no firmware table: the pair of digests is all zeros.
  EXPECT_EQ(info.hardware_id, std::wstring(64, L'0'));
}

TEST_F(InstallationQueries, HardwareIdIsThePairOfDigestsInUpperCaseHex) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  install(full_setup);
  // One serial is enough to make the digests differ from the all-zero text of a machine without
  // facts.
  std::ofstream(platform::machine_hardware_file("disk0.serial"), std::ios::binary) << "DISK-SERIAL-7";
  InstallationInfo info;
  ASSERT_TRUE(GetInstallationInfo(info));
  ASSERT_EQ(info.hardware_id.size(), 64u);
  for (wchar_t c : info.hardware_id) EXPECT_TRUE((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F'));
  EXPECT_NE(info.hardware_id, std::wstring(64, L'0'));
  // The pair takes 32 bytes, and two hex digits for each byte make the 64 characters checked
  // above.
  BYTE pair[32];
  systools::GetHardwareId(nullptr, pair);
  EXPECT_EQ(info.hardware_id, systools::hardware_id_text());
  // Checks the digit order on the first byte: high half first, so a byte 0xA7 would be written as
  // "A7".
  EXPECT_EQ(info.hardware_id.substr(0, 2), std::wstring(1, L"0123456789ABCDEF"[pair[0] >> 4]) +
                                               L"0123456789ABCDEF"[pair[0] & 0x0F]);
}

TEST_F(InstallationQueries, RealEditionAndRebootInTheSetupFolder) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  // Edition and RealEdition differ here, so a mix-up of the two fields would show.
  install("[Common]\nEdition=3\nRealEdition=5\nProductId=p\n"
          "[parts.program.current]\nname=P\nversion=1\n[parts.program.groups]\nmain=1\n");
  // The counterpart of the decoy in the first test: the same file name counts when it lies in the
  // setup folder.
  write_text_file(L"C:\\Setup\\Reboot.txt", "");
  InstallationInfo info;
  ASSERT_TRUE(GetInstallationInfo(info));
  EXPECT_EQ(info.edition, 3);
  EXPECT_EQ(info.real_edition, 5);
  EXPECT_TRUE(info.reboot_pending);
  EXPECT_FALSE(info.snx_reboot_pending);
}

// A false result does not mean an untouched record: the reboot flag and the hardware identifier
// are still filled in, and the edition is -1 for unknown.
TEST_F(InstallationQueries, NoInstallationState) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  write_text_file(files::combine_path(product_info::get_persistent_data_dir(), L"Reboot.txt"), "");
  InstallationInfo info;
  EXPECT_FALSE(GetInstallationInfo(info));
  EXPECT_TRUE(info.reboot_pending);  // from the persistent data folder
  EXPECT_EQ(info.edition, -1);
  EXPECT_EQ(info.hardware_id.size(), 64u);

  EXPECT_FALSE(IsPartInstalled(L"main"));
  // Both start at 7 so that the checks can tell a written value from an untouched one. On failure
  // the version becomes 0xFFFFFFFF, but the running version keeps its 7.
  std::uint32_t version = 7;
  std::uint32_t running = 7;
  EXPECT_FALSE(GetProgramVersion(&version, &running));
  EXPECT_EQ(version, 0xFFFFFFFFu);
  EXPECT_EQ(running, 7u);  // left untouched
  EXPECT_FALSE(GetProgramVersion(nullptr, nullptr));
}

TEST_F(InstallationQueries, PartsAndVersionsFromTheSetupFile) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  install(full_setup);
  EXPECT_TRUE(IsPartInstalled(L"main"));
  // A group listed with 0 counts as not installed, just like one that is not listed.
  EXPECT_FALSE(IsPartInstalled(L"off"));
  EXPECT_FALSE(IsPartInstalled(L"missing"));

  std::uint32_t version = 0;
  std::uint32_t running = 0;
  ASSERT_TRUE(GetProgramVersion(&version, &running));
  // 134219228 is 0x080005DC: major 8 in the top byte, minor 0, and 1500 (0x05DC) in the low 16
  // bits.
  EXPECT_EQ(version, 134219228u);   // 1500 completed for edition 3: 8.0
  EXPECT_EQ(running, 0xFFFFFFFFu);  // no running version recorded
  // Written after a query that found nothing. The next call sees it, so the running version is
  // read again and not kept with the cached setup state.
  set_dword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel\\Antivirus\\Volatile", L"RunningVersion", 0x0A000010);
  // Either pointer may be null; the other value is still delivered.
  ASSERT_TRUE(GetProgramVersion(nullptr, &running));
  EXPECT_EQ(running, 0x0A000010u);
  EXPECT_TRUE(GetProgramVersion(nullptr, nullptr));
}

TEST_F(InstallationQueries, MalformedPartListEntryDoesNotStopTheQueries) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  // The extra section follows a sound setup text. An entry that cannot be parsed must neither
  // throw nor cost the other sections their values, so the part and the cookie are still found.
  install(full_setup + "[product.parts.current]\nprogram=a,b,c\nextra=e,1,2\n");
  bool installed = false;
  ASSERT_NO_THROW(installed = IsPartInstalled(L"main"));
  EXPECT_TRUE(installed);
  InstallationInfo info;
  EXPECT_TRUE(GetInstallationInfo(info));
  EXPECT_EQ(info.cookie, L"c");
}

// Major takes the top 8 bits, minor the next 8 and build the low 16, so 5.1.20 packs to 05 01
// 0014.
TEST(ProgramVersionPacking, MajorMinorBuild) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  EXPECT_EQ(pack_program_version(5, 1, 20), 0x05010014u);
  // Numbers too big for their field are cut to its low bits and do not spill into the neighbour:
  // 300 is 0x12C and leaves 0x2C.
  EXPECT_EQ(pack_program_version(300, 2, 7), 0x2C020007u);
  // Minor 513 is 0x201 and leaves 0x01, with major still 1; 65535 is the largest build that fits.
  EXPECT_EQ(pack_program_version(1, 513, 65535), 0x0101FFFFu);
}

// Inherits the empty host facts and adds the ini path of the product that its tests run as.
class FrameworkQueries : public InstallationQueries {
 protected:
  const std::wstring ini = L"C:\\ProgramData\\Ostrel\\Halcyne\\ostrel-antivirus\\halcyne.ini";
};

TEST_F(FrameworkQueries, InstallationInfoFromTheFrameworkFiles) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  // Must exist before the first query: the flag in this identity sends the queries to the
  // framework's files instead of setup.ini.
  scoped_identity running(L"ostrel-antivirus", true);
  install(full_setup);  // not read under the framework
  write_text_file(ini,
                  "[ostrel-antivirus]\ninstall_guid=fw-guid\ncookie=fw-cookie\npsh=fw-psh\ngacid=fw-gacid\n"
                  "product-dir=Antivirus\n[ostrel-antivirus.product]\nEdition=12\nSubEdition=fw-sub\n");
  // No reboot marker file is written in this test; this volatile value is what makes
  // reboot_pending true.
  set_dword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halcyne_Volatile\\ostrel-antivirus", L"", 1);
  InstallationInfo info;
  // Filled beforehand to show that the query empties the list instead of leaving the caller's old
  // content.
  info.previous_editions = {1, 2};
  ASSERT_TRUE(GetInstallationInfo(info));
  EXPECT_EQ(info.program_folder, L"C:\\Program Files\\Ostrel\\Antivirus");
  EXPECT_EQ(info.setup_folder, info.program_folder);
  EXPECT_EQ(info.guid, L"fw-guid");
  // A fixed text: it comes back although the test records no persistent GUID.
  EXPECT_EQ(info.persistent_guid, L"persistentGuid");
  EXPECT_EQ(info.cookie, L"fw-cookie");
  EXPECT_EQ(info.edition, 12);
  // One Edition value serves both fields.
  EXPECT_EQ(info.real_edition, 12);
  EXPECT_TRUE(info.previous_editions.empty());
  EXPECT_EQ(info.subedition, L"fw-sub");
  EXPECT_EQ(info.psh, L"fw-psh");
  EXPECT_EQ(info.gacid, L"fw-gacid");
  EXPECT_TRUE(info.reboot_pending);
  EXPECT_FALSE(info.snx_reboot_pending);
  EXPECT_FALSE(info.fw_reboot_pending);
  // The setup text installed above asks for a delayed installation, so false here also shows that
  // it was not consulted.
  EXPECT_FALSE(info.delayed_installation_needed);
  EXPECT_EQ(info.hardware_id, std::wstring(64, L'0'));
}

TEST_F(FrameworkQueries, PartsAndVersions) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  scoped_identity running(L"ostrel-antivirus", true);
  // The product's own file claims zav_defs_boot as well, so the next checks show which of the two
  // files is believed for that part.
  write_text_file(ini, "[ostrel-antivirus.groups]\nmain=1\nzav_defs_boot=1\n");
  write_text_file(L"C:\\ProgramData\\Ostrel\\Halcyne\\ostrel-av-defs\\halcyne.ini",
                  "[ostrel-av-defs.groups]\nzav_defs_boot=0\n");
  EXPECT_TRUE(IsPartInstalled(L"main"));
  EXPECT_FALSE(IsPartInstalled(L"zav_defs_boot"));  // the definitions product's file decides
  // Only the file changes between the two checks, so the answer must come from a new read and not
  // from a cache.
  write_text_file(L"C:\\ProgramData\\Ostrel\\Halcyne\\ostrel-av-defs\\halcyne.ini",
                  "[ostrel-av-defs.groups]\nzav_defs_boot=1\n");
  EXPECT_TRUE(IsPartInstalled(L"zav_defs_boot"));

  const std::wstring common = product_info::get_product_halcyne_common_files_dir(L"ostrel-antivirus");
  std::uint32_t version = 1;
  std::uint32_t running_version = 1;
  // Unlike the setup installer's case, a missing version document is not a failure: the call
  // succeeds with zeros.
  EXPECT_TRUE(GetProgramVersion(&version, &running_version));
  EXPECT_EQ(version, 0u);  // no document: packed from zeros
  EXPECT_EQ(running_version, 0u);
  // With no document in the running folder, this one supplies both versions. The fourth number, 3,
  // has no place in the packed value.
  write_text_file(common + L"\\product-info.xml", "<product-info><version>5.1.20.3</version></product-info>");
  EXPECT_TRUE(GetProgramVersion(&version, &running_version));
  EXPECT_EQ(version, 0x05010014u);
  EXPECT_EQ(running_version, 0x05010014u);
  // A document in the running folder changes the running version only; 300 is cut to 0x2C as in
  // the packing test.
  write_text_file(common + L"\\running\\product-info.xml",
                  "<product-info><version>300.2.7.0</version></product-info>");
  EXPECT_TRUE(GetProgramVersion(&version, &running_version));
  EXPECT_EQ(version, 0x05010014u);
  EXPECT_EQ(running_version, 0x2C020007u);
  EXPECT_TRUE(GetProgramVersion(nullptr, nullptr));
}

}  // namespace
}  // namespace kvn::instkit
