/*
 * Checks the shared brand block by writing registry values, calling InitBrandInfo and comparing
 * the 168 bytes of the named mapping with an expected image. Two child programs make the block
 * beforehand, to show what InitBrandInfo does with one that exists: a block of the same account is
 * accepted and left unchanged, one of another account is refused and logged. Each child says
 * "ready" once it has tried to make the block and then waits for a line, so the block lives while
 * the test looks at it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "pipelane/impl/brand_info.h"
#include "pipelane/impl/ipc_log.h"
#include "pipelane/tests/log_reader.h"
#include "platform/base/machine.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/files/io_object.h"
#include "platform/system/file_mapping.h"
#include "platform/registry/registry.h"
#include "platform/base/utf16.h"
#include "testing/child_process.h"
#include "testing/other_users.h"

namespace pipelane {
namespace {

constexpr const wchar_t* kBlock = L"Global\\SkyholdBrandInfo";
constexpr const wchar_t* kClassKey = L"SOFTWARE\\Classes\\CLSID\\{874799D2-87CC-451D-9BE5-898AD2B92071}\\164";

// Writes to the 32-bit view, the one the library reads. A failed ASSERT returns from this helper
// only; the calling test is marked failed but runs on.
void SetValue(const wchar_t* keyPath, const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, KEY_WRITE | KEY_WOW64_32KEY, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), bytes), ERROR_SUCCESS);
  RegCloseKey(key);
}

void SetText(const wchar_t* keyPath, const wchar_t* name, const std::wstring& text) {
  // The stored size counts the terminator, hence one more than the text's length.
  SetValue(keyPath, name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
}

std::string ReadBlock() {
  HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, kBlock);
  // Without a block the result is empty, which equals no 168-byte image, so the comparison fails
  // cleanly.
  if (section == nullptr) return {};
  void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 168);
  std::string bytes(static_cast<const char*>(view), 168);
  UnmapViewOfFile(view);
  CloseHandle(section);
  return bytes;
}

// Builds the image: the brand id in bytes 0 to 3, the name as UTF-16LE from byte 4, zeros for the
// rest. A name of 79 characters takes 158 bytes and ends at 162, so at least six zero bytes
// follow.
std::string Expected(std::uint32_t brand, const std::wstring& name) {
  std::string bytes(168, '\0');
  std::memcpy(bytes.data(), &brand, 4);
  const std::string utf16 = kvn::platform::to_utf16le_bytes(name);
  std::memcpy(bytes.data() + 4, utf16.data(), utf16.size());
  return bytes;
}

TEST(BrandInfo, BlockHoldsBrandIdAndProductName) {
  struct Case {
    const char* what;
    std::wstring stored;  // empty: no "PN" value
    std::wstring expected;
  };
  // The case without a name has to come first: it writes no "PN" value, and the later cases leave
  // theirs in the registry.
  const Case cases[] = {
      {"no name in the registry", L"", L"Fleetward"},
      {"a name", L"Brand \u00e9 Name", L"Brand \u00e9 Name"},
      {"79 characters fit with the terminator", std::wstring(79, L'x'), std::wstring(79, L'x')},
      {"80 characters do not", std::wstring(80, L'y'), L"Fleetward"},
  };
  const DWORD brand = 0x01020304;
  SetValue(L"SOFTWARE\\KORVANE Software\\Fleetward", L"BID", REG_DWORD, &brand, 4);
  for (const auto& c : cases) {
    if (!c.stored.empty()) SetText(kClassKey, L"PN", c.stored);
    ASSERT_TRUE(InitBrandInfo()) << c.what;
    EXPECT_EQ(ReadBlock(), Expected(brand, c.expected)) << c.what;
    // Were the block still held, the next InitBrandInfo would find it and leave it as it is, and
    // the next case would read this case's contents.
    ReleaseBrandInfo();  // the block goes with its last holder
  }
}

// Makes the brand block with contents of its own and holds it until told to end.
KVN_TEST_CHILD(brand_block_holder) {
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 168, kBlock);
  if (section == nullptr) return 1;
  void* view = MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 168);
  // A fill that no brand id and name would produce, so the test can tell an untouched block from a
  // rewritten one.
  std::memset(view, 0x5A, 168);
  kvn::testing::child_say("ready");
  // Blocks until the test writes a line; the view and handle must stay open until then, as they
  // keep the block alive.
  kvn::testing::child_hear();
  UnmapViewOfFile(view);
  CloseHandle(section);
  return 0;
}

// Makes the brand block as another account and holds it until told to end.
KVN_TEST_CHILD(foreign_brand_block) {
  // The group goes first, since a process that has given up root's user id may no longer change
  // its groups.
  if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 3;
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 168, kBlock);
  // A failure is also sent as a line, so the waiting test fails with the error number in its
  // output.
  kvn::testing::child_say(section != nullptr ? "ready" : "failed " + std::to_string(GetLastError()));
  kvn::testing::child_hear();
  return 0;
}

TEST(BrandInfo, ABlockOfAnotherAccountIsNotUsed) {
  KVN_TEST_IN_OWN_PROCESS();  // the process-wide log, brand block or library state it checks
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second account";
  if (const std::string closed = kvn::testing::folder_above_closed_to_others(kvn::platform::machine::current().root());
      !closed.empty())
    GTEST_SKIP() << closed << " can't be passed by other users";
  // A machine opened to the other account before its first use.
  ASSERT_FALSE(kvn::testing::switch_to_opened_machine("opened").empty());
  auto other = kvn::testing::child_process::start("foreign_brand_block");
  ASSERT_EQ(other.read_line(), "ready");
  EXPECT_FALSE(InitBrandInfo());
  EXPECT_NE(testing::ReadLog().find("IPC > The brand information block belongs to another account; it is not used"),
            std::string::npos);
  other.write_line("done");
  EXPECT_EQ(other.wait(), 0);
}

TEST(BrandInfo, AnExistingBlockIsLeftAsItIs) {
  auto holder = kvn::testing::child_process::start("brand_block_holder");
  ASSERT_EQ(holder.read_line(), "ready");
  // A value that would show up in the block if InitBrandInfo wrote it: the first byte would be 07
  // and not 5A.
  const DWORD brand = 7;
  SetValue(L"SOFTWARE\\KORVANE Software\\Fleetward", L"BID", REG_DWORD, &brand, 4);
  ASSERT_TRUE(InitBrandInfo());
  EXPECT_EQ(ReadBlock(), std::string(168, '\x5A'));
  holder.write_line("done");
  EXPECT_EQ(holder.wait(), 0);
  // InitBrandInfo succeeded here, so this process holds the block too; without the release the
  // 0x5A contents would outlive the child.
  ReleaseBrandInfo();
}

}  // namespace
}  // namespace pipelane
