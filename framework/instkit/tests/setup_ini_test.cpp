// The setup file record: the drawn identifier, the persistent identity, the
// parse of "setup.ini" and the build-number completion.
#include "framework/instkit/setup_ini.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/core/base64.h"
#include "framework/core/format_guid.h"
#include "framework/instkit/tests/identity_override.h"
#include "framework/system/registry.h"
#include "platform/base/utf16.h"
#include "testing/child_process.h"

namespace kvn::instkit {
namespace {

using instkit_tests::narrow;
using instkit_tests::set_string;
using instkit_tests::write_text_file;

// The test program's own brand keeps its persistent identity here.
const wchar_t* const persistent_key = L"OstrelPersistentStorage";
// load_text and the tests that write the file themselves spell this folder out again in the path
// of setup.ini, so the literals have to change together with it.
const wchar_t* const setup_folder = L"C:\\Setup";

// Writes the text as setup.ini and loads it into a new record, so values the text leaves out show
// the constructor's or Load's defaults. A failed load is only recorded as an error and the record
// is still returned.
SetupIni load_text(const std::string& text) {
  write_text_file(L"C:\\Setup\\setup.ini", text);
  SetupIni setup;
  setup.SetFolder(setup_folder);
  EXPECT_TRUE(setup.Load());
  return setup;
}

// Accepts lower-case hex only, with hyphens at 8, 13, 18 and 23. Index 14 is the version digit.
// Index 19 carries the variant in its top two bits, binary 10, which leaves 8, 9, a or b.
bool is_version4_guid(const std::wstring& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != L'-') return false;
    } else if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) {
      return false;
    }
  }
  return text[14] == L'4' && std::wstring(L"89ab").find(text[19]) != std::wstring::npos;
}

TEST(SetupIniIdentifier, DrawnIdentifiersAreVersion4) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  // Each constructor draws anew, so repeated draws give wrongly set version or variant bits many
  // chances to show.
  for (int i = 0; i < 50; ++i) {
    const SetupIni setup;
    EXPECT_TRUE(is_version4_guid(setup.guid)) << narrow(setup.guid);
  }
  // r1's bytes then r2's, little-endian, with version and variant bits set.
  const GUID guid = detail::make_installation_guid(0x0123456789ABCDEFull, 0xFEDCBA9876543210ull);
  // The low half of r1 gives 89abcdef, the next 16 bits 4567, and the top 0123 becomes 4123 once
  // its first digit is the version. r2 starts with byte 0x10, which the variant bits turn into
  // 0x90; the rest follow in memory order.
  EXPECT_EQ(format_guid(guid), L"89abcdef-4567-4123-9032-547698badcfe");
  // With all bits set, the fixed bits must be cleared: ffff becomes 4fff and the byte ff becomes
  // bf. The all-zero case below checks that they are also set.
  EXPECT_EQ(format_guid(detail::make_installation_guid(~0ull, ~0ull)), L"ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(format_guid(detail::make_installation_guid(0, 0)), L"00000000-0000-4000-8000-000000000000");
}

// The blocks build on one another: registry values written in one are still there in the next, so
// their order matters. Each block constructs a new record because the persistent identity is read
// on construction, without any Load.
TEST(SetupIniIdentifier, PersistentIdentity) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  {
    // No persistent key: empty identity.
    const SetupIni setup;
    EXPECT_EQ(setup.persistent_guid, L"");
    EXPECT_EQ(setup.persistent_guid_created, 0);
    EXPECT_EQ(setup.uninstall_timestamp, 0u);
    EXPECT_GT(setup.guid_created, 1700000000);
  }
  {
    // The key without a GUID: the identifier just drawn, with its time.
    set_string(HKEY_CLASSES_ROOT, persistent_key, L"Other", L"x");
    const SetupIni setup;
    EXPECT_EQ(setup.persistent_guid, setup.guid);
    EXPECT_EQ(setup.persistent_guid_created, setup.guid_created);
  }
  {
    set_string(HKEY_CLASSES_ROOT, persistent_key, L"GUID", L"kept-guid");
    // Leading blanks are skipped and reading stops at the x. The number needs more than 32 bits,
    // so a narrower conversion would show here.
    set_string(HKEY_CLASSES_ROOT, persistent_key, L"GuidCreated", L"  1234567890123x");
    // Eight different bytes make a truncated or reordered read visible.
    const std::uint64_t stamp = 0x1122334455667788ull;
    registry::set_value(registry::key_vessel(HKEY_CLASSES_ROOT, persistent_key), L"AvUninstallTimestamp", &stamp,
                        sizeof stamp, REG_QWORD);
    const SetupIni setup;
    EXPECT_EQ(setup.persistent_guid, L"kept-guid");
    EXPECT_EQ(setup.persistent_guid_created, 1234567890123);
    EXPECT_EQ(setup.uninstall_timestamp, stamp);
  }
  {
    // GuidCreated of another type reads as 0; a GUID of another type as absent.
    const std::uint32_t number = 5;
    // Replaces the text value with a number under the same name, while the GUID from the block
    // above stays in place.
    registry::set_value(registry::key_vessel(HKEY_CLASSES_ROOT, persistent_key), L"GuidCreated", &number,
                        sizeof number, REG_DWORD);
    SetupIni setup;
    EXPECT_EQ(setup.persistent_guid, L"kept-guid");
    EXPECT_EQ(setup.persistent_guid_created, 0);
    registry::set_value(registry::key_vessel(HKEY_CLASSES_ROOT, persistent_key), L"GUID", &number, sizeof number,
                        REG_DWORD);
    // With the GUID unusable, the key counts as one that has none, and the identifier drawn by
    // this constructor is taken.
    const SetupIni other;
    EXPECT_EQ(other.persistent_guid, other.guid);
  }
}

TEST(SetupIniLoad, CommonAndInstallerValues) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  const SetupIni setup = load_text(
      "[Common]\nGUID=file-guid\nGuidCreated=77\nEdition=3\nRealEdition=5\nNewEdition=x\nSubEdition=sub\n"
      "NewSubEdition=nsub\nProductId=pid\nBuildId=b1\nCookie=c1\nDebug=2\nPsh=p1\nGaCid=g1\n"
      "PreviousEditions=3,,12, x\nNewDirectoryName=Ignored\n"
      "[NewInstaller]\nDirectory=Next\nLauncher=run.exe\nParams=-q\n");
  EXPECT_EQ(setup.guid, L"file-guid");
  EXPECT_EQ(setup.guid_created, 77);
  EXPECT_EQ(setup.edition, 3);
  EXPECT_EQ(setup.real_edition, 5);
  // Text without a number gives -1, the same value as an edition that is not in the file, and not
  // 0.
  EXPECT_EQ(setup.new_edition, -1);
  EXPECT_EQ(setup.subedition, L"sub");
  EXPECT_EQ(setup.new_subedition, L"nsub");
  EXPECT_EQ(setup.product_id, L"pid");
  EXPECT_EQ(setup.build_id, L"b1");
  EXPECT_EQ(setup.cookie, L"c1");
  // Debug=2 counts as on; the value does not have to be 1.
  EXPECT_TRUE(setup.debug);
  EXPECT_EQ(setup.psh, L"p1");
  EXPECT_EQ(setup.ga_cid, L"g1");
  // The empty item between the two commas is dropped, but the item " x" stays in the list as 0,
  // unlike the -1 of a single edition field.
  EXPECT_EQ(setup.previous_editions, (std::vector<std::int32_t>{3, 12, 0}));
  // Directory in [NewInstaller] wins over NewDirectoryName in [Common], which is used only when
  // the former is missing.
  EXPECT_EQ(setup.new_installer.directory, L"Next");
  EXPECT_EQ(setup.new_installer.launcher, L"run.exe");
  EXPECT_EQ(setup.new_installer.params, L"-q");
  EXPECT_EQ(setup.ini_path, L"C:\\Setup\\setup.ini");
  // Both programs' parts are always there.
  EXPECT_EQ(setup.parts.count(L"program"), 1u);
  EXPECT_EQ(setup.parts.count(L"zav"), 1u);
}

TEST(SetupIniLoad, DefaultsOfAnEmptyFile) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  SetupIni setup;
  const std::wstring drawn = setup.guid;
  setup.SetFolder(setup_folder);
  EXPECT_FALSE(setup.Load());  // no file: nothing changes
  EXPECT_EQ(setup.guid, drawn);
  EXPECT_NE(setup.guid_created, 0);
  // The program and zav parts are added by a load that finds its file, not by the constructor, so
  // looking them up with at() before that would throw.
  EXPECT_TRUE(setup.parts.empty());

  write_text_file(L"C:\\Setup\\setup.ini", "[Common]\nNewDirectoryName=Alt\n");
  EXPECT_TRUE(setup.Load());
  // A file without GUID keeps the drawn identifier, but the missing GuidCreated still resets the
  // time to 0. After a load the two need not belong together.
  EXPECT_EQ(setup.guid, drawn);
  EXPECT_EQ(setup.guid_created, 0);
  EXPECT_EQ(setup.edition, -1);
  EXPECT_EQ(setup.real_edition, -1);
  EXPECT_EQ(setup.new_installer.directory, L"Alt");
  EXPECT_EQ(setup.new_installer.launcher, L"instkit.exe");
  EXPECT_FALSE(setup.debug);

  const SetupIni plain = load_text("");
  EXPECT_EQ(plain.new_installer.directory, L"New");
  EXPECT_TRUE(plain.previous_editions.empty());
  EXPECT_FALSE(plain.delayed_installation.session_id.has_value());
}

// Builds a CmdLine value as the file stores it: base64 over the UTF-16 little-endian bytes,
// without a terminating null.
std::string base64_of_utf16(const std::wstring& text) {
  const std::string bytes = platform::to_utf16le_bytes(text);
  // The pointer refers into the local string, which must stay alive until the encoding is done.
  const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return narrow(base64_encode(begin, begin + bytes.size()));
}

TEST(SetupIniLoad, DelayedInstallation) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  // Entry numbers keep only their low byte, and 0 is no entry: 256 becomes 0 and is skipped, abc
  // reads as 0 and is skipped too, and 257 becomes 1.
  const SetupIni setup = load_text(
      "[DelayedInstallation]\nIsNeeded=1\nSessionId=x\nCmdLine=" + base64_of_utf16(L"setup.exe /delayed \u00e9") +
      "\n[DelayedInstallation.0]\nSetupStartType=Progress\n"
      "[DelayedInstallation.256]\nSetupStartType=Progress\n"
      "[DelayedInstallation.abc]\nSetupStartType=Progress\n"
      "[DelayedInstallation.2]\nSetupStartType=progress\nSetupProgressType=NAG\nUiStartType=welcome\n"
      "[DelayedInstallation.2.Components]\nscanner=1\nfirewall=0\n"
      "[DelayedInstallation.3]\nSetupStartType=whatever\nSetupProgressType=dialog\n"
      "[DelayedInstallation.1]\nSetupStartType=ShellIcon\n"
      "[DelayedInstallation.257]\nSetupStartType=Silent\n[DelayedInstallation.257.Components]\nlate=1\n");
  const DelayedInstallation& delayed = setup.delayed_installation;
  EXPECT_TRUE(delayed.is_needed);
  // An unreadable SessionId is present with value 0, whereas a missing one leaves the optional
  // empty.
  EXPECT_EQ(delayed.session_id, 0);
  EXPECT_EQ(delayed.cmd_line, L"setup.exe /delayed \u00e9");
  ASSERT_EQ(delayed.entries.size(), 3u);  // 0, 256 and abc are skipped
  const DelayedEntry& two = delayed.entries.at(2);
  // Type names match without regard to case: the file has progress, NAG and welcome.
  EXPECT_EQ(two.setup_start_type, SetupStartType::Progress);
  // Pins the numeric value of the enumerator, so reordering the enumeration fails here.
  EXPECT_EQ(static_cast<int>(two.setup_start_type), 3);
  EXPECT_EQ(two.setup_progress_type, SetupProgressType::Nag);
  EXPECT_EQ(two.ui_start_type, UiStartType::Welcome);
  // Only the names in the Components section count: firewall=0 is listed just like scanner=1.
  EXPECT_EQ(two.components, (std::set<std::wstring, utf16_less>{L"firewall", L"scanner"}));
  const DelayedEntry& three = delayed.entries.at(3);
  // An unknown start type falls back to Silent, as does the UiStartType this section leaves out.
  EXPECT_EQ(three.setup_start_type, SetupStartType::Silent);
  EXPECT_EQ(three.setup_progress_type, SetupProgressType::Dialog);
  EXPECT_EQ(three.ui_start_type, UiStartType::Silent);
  // 1 and 257 share entry 1: 257 comes later in map order and wins.
  EXPECT_EQ(delayed.entries.at(1).setup_start_type, SetupStartType::Silent);
  EXPECT_EQ(delayed.entries.at(1).components, (std::set<std::wstring, utf16_less>{L"late"}));

  // Three characters without padding are not a complete base64 group. The command line ends up
  // empty and the load still succeeds.
  const SetupIni odd = load_text("[DelayedInstallation]\nCmdLine=abc\n");
  EXPECT_EQ(odd.delayed_installation.cmd_line, L"");
  EXPECT_FALSE(odd.delayed_installation.is_needed);
  EXPECT_FALSE(odd.delayed_installation.session_id.has_value());
}

TEST(SetupIniLoad, PartSectionsAndGroups) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  const SetupIni setup = load_text(
      "[parts.program.current]\nname=Main\nversion=70000\ntime=1600000000123\ndsa=0aFF10\n"
      "[parts.program.latest]\nname=Main\nversion=2300\ndsa=0g\n"
      "[parts.program.groups]\ng=0\nui=1\n"
      "[parts.setup.groups]\ng=1\n"
      "[parts.zav.current]\nversion=1500\n"
      "[product.groups]\nignored=1\n");
  const PartInfo& program = setup.parts.at(L"program");
  // Part sections are named parts.<part>.<current, latest or groups>, and the middle piece becomes
  // the key in the parts map.
  EXPECT_EQ(program.current.name, L"Main");
  EXPECT_EQ(program.current.version, 70000u);  // above 65535: left as read
  EXPECT_EQ(program.current.time, 1600000000123);
  // Two hex digits make one byte, in either case: 0aFF10 gives 0A, FF, 10.
  EXPECT_EQ(program.current.dsa, (std::vector<std::uint8_t>{0x0A, 0xFF, 0x10}));
  // A completed version holds the major number in the top byte, the minor in the next and the
  // build in the low 16 bits.
  EXPECT_EQ(program.latest.version, 8u * 16777216u + 2300u);  // no edition: 8.0
  EXPECT_TRUE(program.latest.dsa.empty());  // an invalid digit keeps the earlier (empty) bytes
  EXPECT_EQ(program.groups.size(), 2u);     // product.groups only fills empty groups
  EXPECT_EQ(setup.parts.at(L"zav").current.version, 1500u);  // only program and setup are completed
  // "program" comes before "setup" in map order and decides.
  EXPECT_FALSE(setup.IsGroupSelected(L"g"));
  // Only program lists ui, so its value there decides. A group that no part lists counts as not
  // selected.
  EXPECT_TRUE(setup.IsGroupSelected(L"ui"));
  EXPECT_FALSE(setup.IsGroupSelected(L"none"));
}

TEST(SetupIniLoad, GroupsFromTheProductAndScannerSections) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  const SetupIni setup = load_text(
      "[product.groups]\nav=5\noff=0\nbad=x\n"
      "[products.zav.scanner.current]\nversion=42\ntime=7\n"
      "[products.zav.scanner.latest]\nversion=43\n"
      "[products.zav.scanner.groups]\nengine=2\n");
  const PartInfo& program = setup.parts.at(L"program");
  // Values taken from [product.groups] are reduced to 0 or 1: 5 becomes 1, and the unreadable x
  // becomes 0.
  EXPECT_EQ(program.groups, (std::map<std::wstring, std::int32_t, utf16_less>{{L"av", 1}, {L"bad", 0}, {L"off", 0}}));
  const PartInfo& zav = setup.parts.at(L"zav");
  EXPECT_EQ(zav.current.version, 42u);
  EXPECT_EQ(zav.current.time, 7);
  EXPECT_EQ(zav.latest.version, 43u);
  // The scanner groups keep their number as read, 2 here, and a nonzero value is enough for
  // IsGroupSelected.
  EXPECT_EQ(zav.groups.at(L"engine"), 2);
  EXPECT_TRUE(setup.IsGroupSelected(L"av"));
  EXPECT_TRUE(setup.IsGroupSelected(L"engine"));
}

TEST(SetupIniLoad, ProductPartLists) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  // Entries in the part lists read name,version,time under the part's name. The time may be empty,
  // as in program=x,2100, but short=a,b has too few fields and adds no part.
  const SetupIni setup = load_text(
      "[Common]\nEdition=17\n"
      "[parts.setup.current]\nname=Setup\nversion=5\n"
      "[product.parts.current]\nprogram=x,2100,\nsetup=y,9,9\nother=iex,1,2\nshort=a,b\nneg=n,-1,3\n"
      "[product.parts.latest]\nprogram=z,2600,99\n");
  const PartInfo& program = setup.parts.at(L"program");
  EXPECT_EQ(program.current.name, L"x");
  EXPECT_EQ(program.current.version, 10u * 16777216u + 2100u);  // completed like any program version
  EXPECT_EQ(program.current.time, 0);
  EXPECT_EQ(program.latest.name, L"z");
  // Edition 17 gives 10.0 for build 2100 above but 10.3 for build 2600, so the build number also
  // has a say in the minor version.
  EXPECT_EQ(program.latest.version, 10u * 16777216u + 3u * 65536u + 2600u);
  EXPECT_EQ(program.latest.time, 99);
  // A current version already read is not replaced.
  EXPECT_EQ(setup.parts.at(L"setup").current.name, L"Setup");
  EXPECT_EQ(setup.parts.at(L"setup").current.version, 10u * 16777216u + 5u);
  EXPECT_EQ(setup.parts.count(L"other"), 0u);
  EXPECT_EQ(setup.parts.count(L"short"), 0u);
  // A negative version wraps to unsigned 32 bits instead of being rejected: -1 becomes 0xFFFFFFFF.
  EXPECT_EQ(setup.parts.at(L"neg").current.version, 0xFFFFFFFFu);
}

// One malformed entry is skipped alone: the load succeeds and the rest is read.
TEST(SetupIniLoad, AMalformedPartListEntryIsSkipped) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  write_text_file(L"C:\\Setup\\setup.ini",
                  "[Common]\nEdition=1\nCookie=after\n"
                  "[product.parts.current]\nalpha=a,b,c\nbig=b,4294967296,1\nprogram=a,b,c\nzeta=z,7,8\n"
                  "[product.parts.latest]\nprogram=p,1500,3\n");
  SetupIni setup;
  setup.SetFolder(setup_folder);
  // Declared outside the macro so that the result can be checked after the no-throw assertion has
  // wrapped the call.
  bool loaded = false;
  ASSERT_NO_THROW(loaded = setup.Load());
  EXPECT_TRUE(loaded);
  EXPECT_EQ(setup.cookie, L"after");
  EXPECT_EQ(setup.parts.count(L"alpha"), 0u);
  // 4294967296 is one more than 32 bits can hold, so the entry is dropped, not clamped or wrapped.
  EXPECT_EQ(setup.parts.count(L"big"), 0u);
  // The program part exists after any successful load, so the rejected entry shows as an empty
  // name and not as a missing part.
  EXPECT_EQ(setup.parts.at(L"program").current.name, L"");
  EXPECT_EQ(setup.parts.at(L"zeta").current.version, 7u);
  // 8 * 16777216 + 1500: the bad current entry does not stop the latest one from being read and
  // completed as 8.0.
  EXPECT_EQ(setup.parts.at(L"program").latest.version, 134219228u);
}

TEST(SetupIniLoad, BuildNumberCompletionByEdition) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  struct Case {
    std::int32_t edition;
    std::uint32_t version;
    std::uint32_t expected;
  };
  // Packs a version the way the completed numbers are laid out, so the table can state major,
  // minor and build.
  const auto v = [](std::uint32_t major, std::uint32_t minor, std::uint32_t build) {
    return major * 16777216u + minor * 65536u + build;
  };
  // Only 1 to 65535 are completed; 0 and larger values come back unchanged, so completing a
  // finished number again does nothing. The result depends on both inputs: build 1500 is 8.0 for
  // edition 1 but 10.0 for edition 17, and build 2215 is 10.3 for edition 25 but 8.0 for edition
  // 34.
  const Case cases[] = {
      {1, 1500, 134219228u}, {17, 1500, 167773660u}, {-1, 1500, v(8, 0, 1500)}, {0, 100, v(8, 0, 100)},
      {2, 720, v(5, 0, 720)}, {3, 721, v(5, 1, 721)}, {12, 909, v(5, 1, 909)}, {15, 910, v(6, 0, 910)},
      {16, 1383, v(7, 0, 1383)}, {19, 1996, v(9, 0, 1996)}, {21, 2022, v(10, 0, 2022)}, {33, 2209, v(10, 2, 2209)},
      {25, 2215, v(10, 3, 2215)}, {34, 2215, v(8, 0, 2215)}, {14, 2504, v(10, 0, 2504)}, {18, 2505, v(10, 2, 2505)},
      {20, 2506, v(10, 3, 2506)}, {-15, 1, v(8, 0, 1)}, {1, 0, 0}, {1, 65535, v(10, 3, 65535)}, {1, 65536, 65536},
      {1, 134219228u, 134219228u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::complete_build_number(c.version, c.edition), c.expected) << c.edition << " " << c.version;
  }
  // The same rule seen through a whole load, where an empty Edition gives 8.0 for this build. The
  // first pair fixes the element type that the braces after it convert to.
  for (const auto& [edition, expected] : {std::pair{"1", 134219228u}, {"17", 167773660u}, {"", 134219228u}}) {
    const SetupIni setup = load_text(std::string("[Common]\nEdition=") + edition +
                                     "\n[parts.program.current]\nversion=1500\n");
    EXPECT_EQ(setup.parts.at(L"program").current.version, expected) << edition;
  }
}

TEST(SetupIniLoad, CaseOfPartNamesMatters) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  const SetupIni setup = load_text("[parts.Program.current]\nname=Upper\nversion=3\n");
  EXPECT_EQ(setup.parts.at(L"Program").current.name, L"Upper");
  EXPECT_EQ(setup.parts.at(L"Program").current.version, 3u);  // only "program" is completed
  // Program and program are separate keys, so the one that a load adds by itself stays empty
  // beside the one from the file.
  EXPECT_EQ(setup.parts.at(L"program").current.name, L"");
}

TEST(SetupIniLoad, ASecondLoadKeepsWhatTheNewFileDoesNotMention) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  SetupIni setup;
  setup.SetFolder(setup_folder);
  write_text_file(L"C:\\Setup\\setup.ini",
                  "[Common]\nPreviousEditions=1,2\n[DelayedInstallation]\nSessionId=4\n[DelayedInstallation.5]\n"
                  "[parts.extra.groups]\nx=1\n");
  ASSERT_TRUE(setup.Load());
  write_text_file(L"C:\\Setup\\setup.ini", "[Common]\nPreviousEditions=9\n[DelayedInstallation]\n");
  ASSERT_TRUE(setup.Load());
  // The list is replaced, not appended to, when the new file names it.
  EXPECT_EQ(setup.previous_editions, (std::vector<std::int32_t>{9}));
  EXPECT_EQ(setup.parts.at(L"extra").groups.at(L"x"), 1);
  // The first file's [DelayedInstallation.5] has no values, yet the header alone made an entry.
  EXPECT_EQ(setup.delayed_installation.entries.count(5), 1u);
  // A section that is present but lacks SessionId leaves the earlier 4 alone.
  EXPECT_EQ(setup.delayed_installation.session_id, 4);
}

TEST(SetupIniNumbers, CLibraryConversions) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  // One text with its result from each conversion. The signed ones give 0 without digits and clamp
  // to their range, while the unsigned one returns nothing for both missing digits and numbers too
  // large, so its callers can tell a real 0 from bad text.
  struct Case {
    const wchar_t* text;
    std::int32_t int32;
    std::int64_t int64;
    std::optional<std::uint32_t> uint32;
  };
  const Case cases[] = {
      {L"12", 12, 12, 12u},
      {L"  -7x", -7, -7, 0xFFFFFFF9u},
      {L"+5", 5, 5, 5u},
      {L"", 0, 0, std::nullopt},
      {L" x", 0, 0, std::nullopt},
      {L"-", 0, 0, std::nullopt},
      {L"4294967295", 2147483647, 4294967295, 4294967295u},
      {L"4294967296", 2147483647, 4294967296, std::nullopt},
      {L"-2147483649", -2147483647 - 1, -2147483649, 2147483647u},
      {L"99999999999999999999999", 2147483647, 9223372036854775807, std::nullopt},
      {L"-99999999999999999999999", -2147483647 - 1, -9223372036854775807 - 1, std::nullopt},
  };
  // For the unsigned conversion a minus sign wraps: -2147483649 becomes 4294967296 - 2147483649 =
  // 2147483647, while the signed 32-bit result stops at the minimum.
  for (const Case& c : cases) {
    EXPECT_EQ(detail::to_int32(c.text), c.int32) << narrow(c.text);
    EXPECT_EQ(detail::to_int64(c.text), c.int64) << narrow(c.text);
    EXPECT_EQ(detail::to_uint32(c.text), c.uint32) << narrow(c.text);
  }
}

TEST(SetupIniOrder, PartNamesInUtf16UnitOrder) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  const utf16_less less;
  // Upper case sorts before lower case by unit value, 0x50 against 0x70, and the two names stay
  // distinct keys.
  EXPECT_TRUE(less(L"Program", L"program"));
  EXPECT_TRUE(less(L"a", L"ab"));
  // A character above U+FFFF orders by its lead surrogate, before U+E000.
  EXPECT_TRUE(less(L"\U0001F600", L"\uE000"));
  // U+1F600 is the pair D83D DE00, and D83D is below E000. Comparing whole code points would give
  // the opposite order, and with it a different map order and a different part deciding in
  // IsGroupSelected.
  EXPECT_FALSE(less(L"\uE000", L"\U0001F600"));
  // Both characters share the lead surrogate D83D, so the trail units DE00 and DE01 decide.
  EXPECT_TRUE(less(L"\U0001F600", L"\U0001F601"));
}

}  // namespace
}  // namespace kvn::instkit
