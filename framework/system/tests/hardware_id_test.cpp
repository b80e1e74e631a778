// The hardware identifier: disk serials by majority, the SMBIOS fields, the digests
// and their caching, against facts the test gives the machine.
#include "framework/system/hardware_id.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "platform/base/machine.h"
#include "platform/registry/registry_users.h"
#include "platform/system/hardware_facts.h"
#include "testing/child_process.h"
#include "testing/owners_machine.h"

namespace kvn::systools {
namespace {

std::string hex(const BYTE* bytes, std::size_t n) {
  std::string text;
  char digits[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
    text += digits;
  }
  return text;
}

// One SMBIOS structure: its formatted area (type and length filled in) and strings.
std::string structure(BYTE type, std::vector<BYTE> formatted, const std::vector<std::string>& strings) {
  formatted[0] = type;
  formatted[1] = static_cast<BYTE>(formatted.size());
  std::string bytes(formatted.begin(), formatted.end());
  for (const auto& s : strings) bytes += s + '\0';
  if (strings.empty()) bytes += '\0';
  bytes += '\0';
  return bytes;
}

std::string raw_table(BYTE major, BYTE minor, const std::string& structures) {
  std::string raw(8, '\0');
  raw[1] = static_cast<char>(major);
  raw[2] = static_cast<char>(minor);
  const auto length = static_cast<DWORD>(structures.size());
  std::memcpy(raw.data() + 4, &length, 4);
  return raw + structures;
}

// A table with every structure the identifier reads, and some it must skip.
std::string fixture_structures() {
  std::vector<BYTE> system(0x1B, 0);
  system[4] = 1;
  system[7] = 2;
  for (int i = 0; i < 16; ++i) system[8 + i] = static_cast<BYTE>(0x10 + i);
  std::vector<BYTE> board(0x0F, 0);
  board[7] = 1;
  board[8] = 2;
  std::vector<BYTE> enclosure(0x15, 0);
  enclosure[7] = 1;  // no asset tag
  std::vector<BYTE> processor(0x30, 0);
  for (int i = 0; i < 8; ++i) processor[8 + i] = static_cast<BYTE>(0xA1 + i);
  processor[32] = 1;
  processor[33] = 2;
  std::vector<BYTE> memory1(0x28, 0);
  memory1[24] = 1;
  memory1[25] = 2;
  memory1[26] = 3;
  std::vector<BYTE> memory2(0x28, 0);
  memory2[24] = 1;
  memory2[26] = 2;
  memory2[25] = 9;  // beyond its strings: empty
  std::vector<BYTE> battery(0x1A, 0);
  battery[7] = 1;
  std::vector<BYTE> power(0x16, 0);
  power[8] = 1;
  power[9] = 2;
  power[10] = 3;
  std::vector<BYTE> second_system(0x1B, 0);
  second_system[7] = 1;
  return structure(1, system, {"Maker", "  SYS-SERIAL-01 \t"}) + structure(2, board, {"BOARD-SN", "BOARD-TAG"}) +
         structure(3, enclosure, {"ENC-SN"}) + structure(4, processor, {"CPU-SN", "CPU-TAG"}) +
         structure(17, memory1, {"M1-SN", "M1-TAG", "X1"}) + structure(17, memory2, {"M2-SN", "X2"}) +
         structure(1, second_system, {"IGNORED"}) + structure(22, battery, {"BAT-SN"}) +
         structure(39, power, {"PSU-SN", "PSU-TAG", "PSU-PN"}) + structure(127, std::vector<BYTE>(4, 0), {});
}

class HardwareIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty host: no disks, no firmware table; the machine's files are the only facts.
    platform::set_host_facts_root_for_testing(platform::machine::current().folder("empty_host"));
    platform::set_registry_effective_uid_for_testing(0);
  }
  void TearDown() override {
    platform::set_host_facts_root_for_testing(std::nullopt);
    platform::set_registry_effective_uid_for_testing(std::nullopt);
  }
  static void machine_file(const std::string& name, const std::string& content) {
    std::ofstream out(platform::machine_hardware_file(name), std::ios::binary | std::ios::trunc);
    out << content;
  }
};

TEST_F(HardwareIdTest, WithoutAnySerialItIsTheDigestOfZerosAndIsComputedAgain) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  BYTE id[16];
  BYTE pair[32];
  EXPECT_EQ(GetHardwareId(id, pair), 0u);
  EXPECT_EQ(hex(id, 16), "70BC8F4B72A86921468BF8E8441DCE51");
  EXPECT_EQ(hex(pair, 32), std::string(64, '0'));
  EXPECT_EQ(hardware_id_text(), std::wstring(64, L'0'));

  // A serial that appears later is found by the next call, which then keeps its result.
  machine_file("disk0.serial", "LATE-SERIAL");
  GetHardwareId(id, pair);
  EXPECT_NE(hex(id, 16), "70BC8F4B72A86921468BF8E8441DCE51");
  EXPECT_NE(hex(pair, 16), std::string(32, '0'));
  EXPECT_EQ(hex(pair + 16, 16), std::string(32, '0'));
  const std::string kept = hex(id, 16);
  machine_file("disk0.serial", "OTHER-SERIAL");
  GetHardwareId(id, nullptr);
  EXPECT_EQ(hex(id, 16), kept);
}

TEST_F(HardwareIdTest, EqualsAnIndependentComputationOverTheSameFacts) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  machine_file("smbios", raw_table(3, 2, fixture_structures()));
  machine_file("disk0.serial", "  DISK-ASCII-42 ");
  BYTE id[16];
  BYTE pair[32];
  GetHardwareId(id, pair);

  const std::string out = platform::machine::current().root() + "/reference.txt";
  const std::string command = "python3 '" KVN_SYSTEM_TESTS_DIR "/hardware_id_reference.py' '" +
                              platform::machine_hardware_file("smbios") + "' '" +
                              platform::machine_hardware_file("disk0.serial") + "' > '" + out + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(out);
  std::string expected_id, expected_pair;
  in >> expected_id >> expected_pair;
  EXPECT_EQ(hex(id, 16), expected_id);
  EXPECT_EQ(hex(pair, 32), expected_pair);
  const std::wstring text = hardware_id_text();
  EXPECT_EQ(text, std::wstring(expected_pair.begin(), expected_pair.end()));
  ASSERT_EQ(text.size(), 64u);
  for (wchar_t c : text) EXPECT_TRUE((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F')) << static_cast<int>(c);
}

TEST_F(HardwareIdTest, ConcurrentFirstCallsAgree) {
  machine_file("smbios", raw_table(3, 2, fixture_structures()));
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&results, i] {
      BYTE id[16];
      GetHardwareId(id, nullptr);
      results[i] = hex(id, 16);
    });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, results.front());
  EXPECT_NE(results.front(), "70BC8F4B72A86921468BF8E8441DCE51");
}

TEST_F(HardwareIdTest, SmbiosFieldsFromTheFixture) {
  const std::string raw = raw_table(3, 2, fixture_structures());
  const HardwareSerials s = parse_smbios_serials(reinterpret_cast<const BYTE*>(raw.data()), raw.size());
  EXPECT_EQ(s.read_status, 0u);
  EXPECT_EQ(s.SystemInformationSN, "SYS-SERIAL-01");
  EXPECT_EQ(s.SystemUUID[0], 0x10);
  EXPECT_EQ(s.SystemUUID[15], 0x1F);
  EXPECT_EQ(s.BoardInformationSN, "BOARD-SN");
  EXPECT_EQ(s.BoardInformationTAG, "BOARD-TAG");
  EXPECT_EQ(s.EnclosureInformatonSN, "ENC-SN");
  EXPECT_EQ(s.EnclosureInformatonTAG, "");
  EXPECT_EQ(s.ProcessorID[7], 0xA8);
  EXPECT_EQ(s.ProcessorSN, "CPU-SN");
  EXPECT_EQ(s.ProcessorTAG, "CPU-TAG");
  EXPECT_EQ(s.MemoryPN, "X1X2");
  EXPECT_EQ(s.MemorySN, "M1-SNM2-SN");
  EXPECT_EQ(s.MemoryTAG, "M1-TAG");
  EXPECT_EQ(s.BatterySN, "BAT-SN");
  EXPECT_EQ(s.PowerSupplyPN, "PSU-PN");
  EXPECT_EQ(s.PowerSupplySN, "PSU-SN");
  EXPECT_EQ(s.PowerSupplyTAG, "PSU-TAG");

  // Version 2.0: no UUID, no processor, memory, power-supply texts or battery serial.
  const std::string old = raw_table(2, 0, fixture_structures());
  const HardwareSerials v20 = parse_smbios_serials(reinterpret_cast<const BYTE*>(old.data()), old.size());
  EXPECT_EQ(v20.read_status, 0u);
  EXPECT_EQ(v20.SystemInformationSN, "SYS-SERIAL-01");
  EXPECT_EQ(hex(v20.SystemUUID, 16), std::string(32, '0'));
  EXPECT_EQ(v20.ProcessorID[0], 0xA1);
  EXPECT_EQ(v20.ProcessorSN, "");
  EXPECT_EQ(v20.MemoryPN, "");
  EXPECT_EQ(v20.BatterySN, "");
  EXPECT_EQ(v20.PowerSupplySN, "");

  // Major version 1 gives nothing at all.
  const std::string ancient = raw_table(1, 9, fixture_structures());
  const HardwareSerials v1 = parse_smbios_serials(reinterpret_cast<const BYTE*>(ancient.data()), ancient.size());
  EXPECT_EQ(v1.read_status, 1816u);
  EXPECT_EQ(v1.SystemInformationSN, "");
  EXPECT_EQ(v1.ProcessorID[0], 0);

  // A table cut inside a string: the zeros after the table end the string there.
  const std::string cut = raw_table(3, 2, fixture_structures().substr(0, 40));
  EXPECT_EQ(parse_smbios_serials(reinterpret_cast<const BYTE*>(cut.data()), cut.size()).SystemInformationSN, "SYS-S");
  // A header that claims more than the block holds reads only what is there.
  std::string claims_more = raw_table(3, 2, fixture_structures().substr(0, 40));
  const DWORD too_long = 100000;
  std::memcpy(claims_more.data() + 4, &too_long, 4);
  EXPECT_EQ(
      parse_smbios_serials(reinterpret_cast<const BYTE*>(claims_more.data()), claims_more.size()).SystemInformationSN,
      "SYS-S");
}

TEST_F(HardwareIdTest, MissingTableLeavesUuidAndProcessorOut) {
  const HardwareSerials none = read_smbios_serials();
  EXPECT_EQ(none.read_status, 1168u);  // ERROR_NOT_FOUND
  machine_file("smbios", raw_table(3, 2, fixture_structures()));
  EXPECT_EQ(read_smbios_serials().BoardInformationTAG, "BOARD-TAG");
}

TEST(HardwareIdSerials, MajorityChoice) {
  const struct {
    DiskSerials serials;
    const char* chosen;
  } cases[] = {
      {{"A", "B", "A", "", ""}, "A"},
      {{"A", "B", "", "", ""}, "A"},
      {{"", "B", "C", "C", ""}, "C"},
      {{"", "", "", "", ""}, ""},
      {{"x", "y", "y", "x", ""}, "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_majority_serial(c.serials), c.chosen);
}

TEST(HardwareIdSerials, SerialsBeforeWindows8AreDecoded) {
  const struct {
    const char* text;
    const char* decoded;
  } cases[] = {
      {"3142334435", "B1D3"},  // hex pairs give "1B3D5"; pairs swapped, the odd last one lost
      {"31423344", "B1D3"},
      {"2020413142", "1A"},    // blanks decode to 0x20 and are trimmed after the swap
      {"WD-WCC4", "DWW-CC"},   // no hex: the plain text, swapped
      {"ab01", "ba10"},        // 0xAB is not printable: the plain text, swapped
      {"ZZ\x01Z", ""},         // plain text stopped by a non-printable character
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_disk_serial(c.text), c.decoded) << c.text;
}

TEST_F(HardwareIdTest, DiskSerialMethodsOnAMachineWithoutSmartOrMiniport) {
  machine_file("disk0.serial", "SERIAL-0");
  std::string serial = "stale";
  EXPECT_EQ(read_disk_serial_storage_property(0, serial), 0u);
  EXPECT_EQ(serial, "SERIAL-0");
  EXPECT_NE(read_disk_serial_smart(0, serial), 0u);
  EXPECT_EQ(serial, "");
  EXPECT_EQ(read_disk_serial_smart(16, serial), 1168u);  // beyond the SMART drive map
  EXPECT_NE(read_disk_serial_smart_plain(0, serial), 0u);
  EXPECT_NE(read_disk_serial_scsi(0, serial), 0u);
  EXPECT_EQ(read_disk_serial_storage_property(3, serial), 2u);  // no such disk
  EXPECT_EQ(get_system_disk_number(), 0u);
}

// The system disk is the disk that holds the volume of the system folder: a host
// whose machine folder lies on the second disk's first partition gives disk 1, and
// its serial is the one the identifier reads.
TEST_F(HardwareIdTest, SystemDiskFollowsTheVolumeOfTheSystemFolder) {
  const std::string root = platform::machine::current().folder("disk_host");
  struct stat info {};
  ASSERT_EQ(::stat(platform::machine::current().drive_folder('C').c_str(), &info), 0);
  const std::string device = std::to_string(major(info.st_dev)) + ":" + std::to_string(minor(info.st_dev));
  for (const char* disk : {"sda", "sdb"}) std::filesystem::create_directories(root + "/sys/block/" + disk + "/device");
  std::filesystem::create_directories(root + "/sys/block/sdb/sdb1");
  std::ofstream(root + "/sys/block/sdb/sdb1/partition") << "1\n";
  std::ofstream(root + "/sys/block/sda/device/serial") << "FIRST-DISK\n";
  std::ofstream(root + "/sys/block/sdb/device/serial") << "SECOND-DISK\n";
  std::filesystem::create_directories(root + "/sys/dev/block");
  std::filesystem::create_symlink("../../block/sdb/sdb1", root + "/sys/dev/block/" + device);
  platform::set_host_facts_root_for_testing(root);

  EXPECT_EQ(get_system_disk_number(), 1u);
  std::string serial;
  EXPECT_EQ(read_disk_serial_storage_property(get_system_disk_number(), serial), 0u);
  EXPECT_EQ(serial, "SECOND-DISK");
}

// On its machine, with the host read below argv[1]: says the hardware id.
KVN_TEST_CHILD(says_its_hardware_id) {
  platform::set_host_facts_root_for_testing(std::string(argv[1]));
  BYTE id[16] = {};
  BYTE pair[32] = {};
  if (GetHardwareId(id, pair) != 0) return 1;
  kvn::testing::child_say(hex(id, sizeof id));
  return 0;
}

// Root on the owner's machine reads the host's disk serial as the owner could: its
// hardware id is the one the owner's own run computes, also where the serial is root's
// alone.
TEST(HardwareIdOfRoot, OnTheOwnersMachineIsTheOwnersOwn) {
  std::string why;
  const std::string folder = kvn::testing::owners_machine("owners", why);
  if (folder.empty()) GTEST_SKIP() << why;
  std::string host = platform::machine::current().root() + "/host";
  std::string device = host;
  for (const char* sub : {"", "/sys", "/sys/block", "/sys/block/sda", "/sys/block/sda/device"})
    kvn::testing::make_folder(device = host + sub, 0, 0755);
  struct row {
    const char* what;
    mode_t serial_mode;
  };
  std::string readable_id;
  for (const row& r : {row{"a serial everyone reads", 0444}, row{"a serial only root reads", 0400}}) {
    kvn::testing::write_file(device + "/serial", "HOST-DISK-SERIAL\n", 0, r.serial_mode);
    std::string ids[2];
    for (const uid_t uid : {uid_t{0}, kvn::testing::owner_account}) {
      const kvn::testing::child_process::other_user user{uid, uid, {"KVN_MACHINE=" + folder}};
      auto child = kvn::testing::child_process::start_as(&user, "says_its_hardware_id", {host});
      ids[uid == 0 ? 0 : 1] = child.read_line(std::chrono::seconds(60)).value_or("nothing said");
      EXPECT_EQ(child.wait_for(std::chrono::seconds(60)).value_or(-1), 0) << r.what;
    }
    EXPECT_EQ(ids[0], ids[1]) << r.what << ": root's, then the owner's";
    EXPECT_EQ(ids[0].size(), 32u) << r.what << ": " << ids[0];
    if (r.serial_mode == 0444) readable_id = ids[0];
    else EXPECT_NE(ids[0], readable_id) << r.what << ": the serial the owner can't read is not in it";
  }
}

}  // namespace
}  // namespace kvn::systools
