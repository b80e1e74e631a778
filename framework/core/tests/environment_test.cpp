/*
 * Checks how the program learns about its surroundings: the machine type of an image file, the
 * native platform, the system version and environment variables. Image files are built in memory,
 * written under C:\images and read back, one for each way the header can be right or broken. The
 * platform rules are tested with made-up version numbers, then the process-wide version record is
 * compared with what the platform layer reports. Tests that create or release that record run in a
 * process of their own, because its state cannot be set back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/core/detail/os_version_holder.h"
#include "framework/core/environment.h"
#include "framework/core/fatal.h"
#include "platform/system/environment.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "platform/files/paths.h"
#include "platform/system/system_info.h"
#include "framework/core/tests/dump_recorder.h"
#include "testing/child_process.h"

namespace {

using namespace kvn::environment;

// The directory may already exist, so that result is ignored. CREATE_ALWAYS replaces a file left
// by an earlier run. A failed ASSERT leaves only this helper; the calling test goes on.
void write_file(const std::wstring& path, const std::vector<BYTE>& bytes) {
  CreateDirectoryW(L"C:\\images", nullptr);
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  CloseHandle(file);
}

// A DOS header pointing to the NT headers at 0x80, the signature and a file header with `machine`.
std::vector<BYTE> image(WORD machine, const char* signature = "PE") {
  // 0x80 bytes up to the NT headers, 4 for the signature, 20 for the file header and 16 spare, 168
  // in all. Everything not set below stays zero.
  std::vector<BYTE> bytes(0x80 + 4 + 20 + 16, 0);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  const std::int32_t offset = 0x80;
  // Byte 60 of the DOS header holds the offset of the NT headers.
  std::memcpy(&bytes[60], &offset, 4);
  // Copies just the two letters; the two zero bytes after them complete the four-byte signature.
  std::memcpy(&bytes[0x80], signature, std::strlen(signature));
  // The machine is the first field of the file header, low byte first: 0x8664 is stored as 64 86.
  bytes[0x84] = static_cast<BYTE>(machine & 0xFF);
  bytes[0x85] = static_cast<BYTE>(machine >> 8);
  return bytes;
}

// In rows with a nonzero code, expected is only a filler: the test leaves it unread and compares
// code and message start.
struct header_case {
  const char* name;
  std::vector<BYTE> bytes;
  int code;  // 0: success
  const char* message_start;
  platform expected;
};

TEST(ReadImageFileHeader, ImagesAndBrokenFiles) {
  std::vector<BYTE> short_nt = image(0x8664);
  // Cuts the file after 10 of the 20 file header bytes, so the signature can still be read but the
  // header cannot.
  short_nt.resize(0x80 + 4 + 10);
  const std::vector<BYTE> x64 = image(0x8664);
  std::vector<BYTE> negative = image(0x8664);
  const std::int32_t minus = -8;
  // An offset of -8 would land before the start of the file, so the seek itself fails and its
  // system error is the code.
  std::memcpy(&negative[60], &minus, 4);
  // The broken rows follow the order of reading: DOS header, seek, signature, file header,
  // machine. 63 bytes is one short of a DOS header. Machine 0x1C0 is 448 in the message and
  // differs from 0x1C4, which is accepted as arm.
  const std::vector<header_case> cases = {
      {"arm64", image(0xAA64), 0, nullptr, platform::arm64},
      {"x64", image(0x8664), 0, nullptr, platform::x64},
      {"x86", image(0x14C), 0, nullptr, platform::x86},
      {"63 bytes", std::vector<BYTE>(x64.begin(), x64.begin() + 63), 193,
       "Unable to read DOS header of file 'C:\\images\\63 bytes'!", platform::x64},
      {"no MZ", std::vector<BYTE>(200, 'A'), 193, "Unable to read DOS header of file", platform::x64},
      {"bad signature", image(0x8664, "NE"), 193, "Unable to read NT signature of file 'C:\\images\\bad signature'!",
       platform::x64},
      {"short header", short_nt, 193, "Unable to read NT file header of file", platform::x64},
      {"before start", negative, static_cast<int>(ERROR_NEGATIVE_SEEK), "Unable to move to NT header of file",
       platform::x64},
      {"machine 1C0", image(0x1C0), 1630, "Unable to convert image machine (448) to platform enumeration!",
       platform::x64},
  };
  for (const header_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Widens character by character, which is enough because the case names are plain ASCII.
    const std::wstring path = L"C:\\images\\" + std::wstring(c.name, c.name + std::strlen(c.name));
    write_file(path, c.bytes);
    if (c.code == 0) {
      EXPECT_EQ(read_image_file_header(path), c.expected);
      continue;
    }
    try {
      read_image_file_header(path);
      ADD_FAILURE() << "no error";
    } catch (const kvn::exceptions::error& e) {
      EXPECT_EQ(e.code(), c.code);
      // Compares the beginning only, since some rows leave out the file name that follows.
      EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
    }
    // The file was closed on the error path: it can be deleted.
    EXPECT_TRUE(DeleteFileW(path.c_str()));
  }
}

TEST(ReadImageFileHeader, MissingFileAndTheRunningProgram) {
  CreateDirectoryW(L"C:\\images", nullptr);
  try {
    read_image_file_header(L"C:\\images\\none.exe");
    ADD_FAILURE() << "no error";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_EQ(e.code(), static_cast<int>(ERROR_FILE_NOT_FOUND));
    EXPECT_STREQ(e.what(), "Unable to open file 'C:\\images\\none.exe'!");
  }
  // The program's own binary answers as an x64 image would.
  WCHAR self[1024];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, 1024), 0u);
  EXPECT_EQ(read_image_file_header(self), platform::x64);
}

TEST(Platforms, MachinesNamesAndProcessorArchitectures) {
  const struct {
    WORD machine;
    platform value;
    const wchar_t* name;
  } table[] = {{0x14C, platform::x86, L"x86"},
               {0x8664, platform::x64, L"x64"},
               {0x200, platform::ia64, L"ia64"},
               {0x1C4, platform::arm, L"arm"},
               {0xAA64, platform::arm64, L"arm64"}};
  for (const auto& row : table) {
    EXPECT_EQ(machine_to_platform(row.machine), row.value);
    EXPECT_EQ(platform_name(row.value), row.name);
  }
  try {
    // 9 lies outside the enumeration values; the number itself appears in the message.
    platform_name(static_cast<platform>(9));
    ADD_FAILURE();
  } catch (const kvn::exceptions::error& e) {
    EXPECT_EQ(e.code(), -1);
    EXPECT_STREQ(e.what(), "Unable to translate platform name (9)!");
  }
  // Build 22000 and later ask the processor; earlier builds are x64.
  EXPECT_EQ(native_platform_for(10, 22000, PROCESSOR_ARCHITECTURE_ARM64), platform::arm64);
  // Both conditions must hold: build 19045 is too low, and in the next line major version 6 rules
  // out build 22000. The ARM64 processor is then ignored.
  EXPECT_EQ(native_platform_for(10, 19045, PROCESSOR_ARCHITECTURE_ARM64), platform::x64);
  EXPECT_EQ(native_platform_for(6, 22000, PROCESSOR_ARCHITECTURE_ARM64), platform::x64);
  try {
    // Build 22621 does ask the processor, so an unknown architecture is an error here and not a
    // silent x64.
    native_platform_for(10, 22621, PROCESSOR_ARCHITECTURE_UNKNOWN);
    ADD_FAILURE();
  } catch (const kvn::exceptions::error& e) {
    EXPECT_EQ(e.code(), 1630);
    EXPECT_STREQ(e.what(), "Unable to convert processor architecture (65535) to platform enumeration!");
  }
}

TEST(OsVersion, OneRecordPerProcessFromTheSystem) {
  KVN_TEST_IN_OWN_PROCESS();  // the state it checks is made once per process
  auto version = os_version::instance();
  ASSERT_NE(version, nullptr);
  // A second call returns the same record instead of reading the system again.
  EXPECT_EQ(os_version::instance(), version);
  const auto& facts = kvn::platform::machine_os_facts();
  EXPECT_EQ(version->version().dwOSVersionInfoSize, sizeof(OSVERSIONINFOEXW));
  EXPECT_EQ(version->major(), facts.major);
  EXPECT_EQ(version->build(), facts.build);
  EXPECT_EQ(version->product(), facts.product_info);
  EXPECT_EQ(version->native_platform(), native_platform_for(facts.major, facts.build,
                                                            kvn::platform::native_processor_architecture()));
}

TEST(OsVersion, AfterTheReleaseAtExitAnAccessFailsAsDestroyed) {
  KVN_TEST_IN_OWN_PROCESS();  // the state it checks is made once per process
  // The fatal thrown below asks for a dump when it is built; the recorder takes that request.
  kvn::testing::dump_recorder recorder;
  // Creates the record first, so that the release has something to destroy and the next access
  // finds it destroyed, not merely not yet made.
  os_version::instance();
  impl::os_version_holder.release();
  try {
    os_version::instance();
    ADD_FAILURE() << "no error";
  } catch (const kvn::exceptions::fatal& e) {
    // code() is a signed int, in which this value is negative; the cast lets it be compared in its
    // usual hexadecimal form.
    EXPECT_EQ(static_cast<unsigned>(e.code()), 0xC0000005u);
    EXPECT_STREQ(e.what(), "Singleton already destroyed");
  }
}

TEST(EnvironmentVariable, ValuesAndFailures) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"KVN_TEST_VALUE", L"some value"));
  // The name is looked up without regard to case: it was set in capitals.
  EXPECT_EQ(get_environment_variable(L"kvn_test_value"), L"some value");
  // 32767 characters is the longest value that can be read back; the one of 32768 below can be
  // set, but reading it fails.
  const std::wstring longest(32767, L'x');
  ASSERT_TRUE(SetEnvironmentVariableW(L"KVN_TEST_LONG", longest.c_str()));
  EXPECT_EQ(get_environment_variable(L"KVN_TEST_LONG"), longest);

  ASSERT_TRUE(SetEnvironmentVariableW(L"KVN_TEST_EMPTY", L""));
  const std::wstring too_long(32768, L'y');
  ASSERT_TRUE(SetEnvironmentVariableW(L"KVN_TEST_TOO_LONG", too_long.c_str()));
  // An empty value counts as a failure, just like a missing variable, so callers never receive an
  // empty string.
  for (const wchar_t* name : {L"KVN_TEST_EMPTY", L"KVN_TEST_MISSING", L"KVN_TEST_TOO_LONG"}) {
    EXPECT_THROW(get_environment_variable(name), kvn::exceptions::error) << name;
  }
  try {
    get_environment_variable(L"KVN_TEST_MISSING");
  } catch (const kvn::exceptions::error& e) {
    EXPECT_EQ(e.code(), static_cast<int>(ERROR_ENVVAR_NOT_FOUND));
    EXPECT_STREQ(e.what(), "Unable to retrieve environment variable 'KVN_TEST_MISSING'!");
  }
}

}  // namespace
