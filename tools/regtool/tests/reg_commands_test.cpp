/*
 * Runs the set and query commands and compares what they leave in the registry. Most tests call
 * set_value and query_values in this process; the stored type and bytes are then read back through
 * the registry interface itself, so an error shared by set and query can't hide. One test runs the
 * built program through a shell, with KVN_MACHINE naming the root this process uses, so that what
 * the program writes can be read here.
 */
#include "tools/regtool/reg_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_bytes.h"
#include "platform/registry/registry_users.h"
#include "platform/base/utf16.h"

namespace kvn::regtool {
namespace {

TEST(RegCommands, SetStoresTheTypedBytes) {
  struct Case {
    const wchar_t* type;
    const wchar_t* data;
    DWORD stored_type;
    std::string stored;
  };
  // Expected bytes are UTF-16LE with the terminator: "ab" is 61 00 62 00 00 00, six bytes. In
  // REG_MULTI_SZ data the two characters \0 separate strings, so a\0b becomes a, NUL, b, NUL, NUL:
  // five units, ten bytes. Empty data is the final NUL alone. The explicit lengths are needed
  // because a std::string built from a bare literal would stop at its first NUL.
  const Case cases[] = {
      {L"REG_SZ", L"ab", REG_SZ, std::string("a\0b\0\0\0", 6)},
      {L"REG_EXPAND_SZ", L"%x%", REG_EXPAND_SZ, std::string("%\0x\0%\0\0\0", 8)},
      {L"REG_MULTI_SZ", L"a\\0b", REG_MULTI_SZ, std::string("a\0\0\0b\0\0\0\0\0", 10)},
      {L"REG_MULTI_SZ", L"", REG_MULTI_SZ, std::string("\0\0", 2)},
      {L"REG_DWORD", L"0x2A", REG_DWORD, std::string("\x2a\0\0\0", 4)},
      {L"REG_DWORD", L"4294967295", REG_DWORD, std::string("\xff\xff\xff\xff", 4)},
      {L"REG_QWORD", L"1", REG_QWORD, std::string("\1\0\0\0\0\0\0\0", 8)},
      {L"REG_BINARY", L"00ff10", REG_BINARY, std::string("\0\xff\x10", 3)},
      {L"REG_NONE", L"", REG_NONE, std::string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kvn::platform::to_utf8(std::wstring(c.type) + L" " + c.data));
    // Every case writes the same value, so each one also has to replace the type and the length
    // left by the case before.
    auto r = set_value(L"HKLM\\SOFTWARE\\Commands", L"v", c.type, c.data);
    ASSERT_TRUE(r.ok()) << r.message;
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Commands", 0, KEY_READ, &key), 0);
    kvn::platform::registry_stored_value value;
    EXPECT_EQ(kvn::platform::registry_query_stored_value(key, L"v", value), 0);
    RegCloseKey(key);
    EXPECT_EQ(value.type, c.stored_type);
    EXPECT_EQ(value.bytes, c.stored);
  }
}

TEST(RegCommands, RefusesBadInput) {
  struct Case {
    const wchar_t* key;
    const wchar_t* type;
    const wchar_t* data;
  };
  // Each row has one fault: an unknown root, an unknown type, 4294967296 (2^32, one past the
  // largest DWORD), a letter after decimal digits, an odd count of hex digits, digits that aren't
  // hex, and data for REG_NONE.
  const Case cases[] = {
      {L"HKXX\\SOFTWARE\\Commands", L"REG_SZ", L"x"},   {L"HKLM\\SOFTWARE\\Commands", L"REG_WHAT", L"x"},
      {L"HKLM\\SOFTWARE\\Commands", L"REG_DWORD", L"4294967296"}, {L"HKLM\\SOFTWARE\\Commands", L"REG_DWORD", L"12a"},
      {L"HKLM\\SOFTWARE\\Commands", L"REG_BINARY", L"abc"},      {L"HKLM\\SOFTWARE\\Commands", L"REG_BINARY", L"zz"},
      {L"HKLM\\SOFTWARE\\Commands", L"REG_NONE", L"1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kvn::platform::to_utf8(std::wstring(c.key) + L" " + c.type + L" " + c.data));
    auto r = set_value(c.key, L"bad", c.type, c.data);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.message.empty());
  }
}

// A value the registry refuses carries why: a standard user (a uid that is neither
// root nor the machine folder's owner) is refused the machine-wide keys and another
// account's hive, and writes its own.
TEST(RegCommands, ARefusalCarriesWhyTheRegistryRefusedIt) {
  using kvn::platform::registry_refusal;
  // Clears the uid override on every way out, including the return that a failed ASSERT makes;
  // otherwise later tests in this process would run as the standard user.
  struct restore {
    ~restore() { kvn::platform::set_registry_effective_uid_for_testing(std::nullopt); }
  } restored;
  struct stat folder{};
  ASSERT_EQ(::stat(kvn::platform::machine::current().root().c_str(), &folder), 0);
  // Starts from a uid that isn't root and steps past the folder's owner if that happens to be
  // 4242.
  uid_t standard = 4242;
  while (standard == folder.st_uid) ++standard;
  kvn::platform::set_registry_effective_uid_for_testing(standard);
  const result machine_wide = set_value(L"HKLM\\SOFTWARE\\Refused", L"v", L"REG_SZ", L"x");
  EXPECT_EQ(machine_wide.status, static_cast<LONG>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(machine_wide.refusal, registry_refusal::not_administrator);
  const result others = set_value(L"HKU\\S-1-5-18\\Software\\Refused", L"v", L"REG_SZ", L"x");
  EXPECT_EQ(others.status, static_cast<LONG>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(others.refusal, registry_refusal::other_users_hive);
  const result own = set_value(L"HKCU\\Software\\Own", L"v", L"REG_SZ", L"x");
  EXPECT_TRUE(own.ok()) << own.message;
  EXPECT_EQ(own.refusal, registry_refusal::none);
}

TEST(RegCommands, QueryListsValuesAsText) {
  ASSERT_TRUE(set_value(L"HKCU\\Software\\Listed", L"@", L"REG_SZ", L"default").ok());
  ASSERT_TRUE(set_value(L"HKCU\\Software\\Listed", L"n", L"REG_DWORD", L"16").ok());
  ASSERT_TRUE(set_value(L"HKCU\\Software\\Listed", L"m", L"REG_MULTI_SZ", L"x\\0y").ok());
  std::wstring text;
  ASSERT_TRUE(query_values(L"HKCU\\Software\\Listed", nullptr, text).ok());
  // The values come in the order they were set (n before m), not by name. The decimal 16 is shown
  // as 0x10, and the strings of the multi-string are joined with the same \0 that set takes.
  EXPECT_EQ(text,
            L"HKEY_CURRENT_USER\\Software\\Listed\n"
            L"    (Default)    REG_SZ    default\n"
            L"    n    REG_DWORD    0x10\n"
            L"    m    REG_MULTI_SZ    x\\0y\n");
  std::wstring name = L"missing";
  // A name narrows the query to one value; 2 is ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(query_values(L"HKCU\\Software\\Listed", &name, text).status, 2);
}

// The program's "set" without DATA: the usage error it is for every type but
// REG_NONE, which takes none; an empty DATA given as "" is a value.
TEST(RegCommands, TheProgramsSetWithoutDataIsAUsageErrorButForRegNone) {
  const std::string root = kvn::platform::machine::current().root();
  const std::string err_path = root + "/regtool.err";
  struct Case {
    const char* value;
    const char* arguments;
    int code;
    bool stored;
  };
  // The arguments go into the shell command unquoted, so REG_SZ '' arrives as two arguments, the
  // second one empty, while REG_SZ alone leaves DATA out.
  const Case cases[] = {
      {"sz", "REG_SZ", 1, false},
      {"dword", "REG_DWORD", 1, false},
      {"empty sz", "REG_SZ ''", 0, true},
      {"none", "REG_NONE", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const std::string value = c.value;
    // The redirection truncates the error file on each run, so the text read below belongs to this
    // case alone.
    const std::string command = "KVN_MACHINE='" + root + "' '" KVN_REGTOOL_PATH "' set 'HKLM\\SOFTWARE\\NoData' '" +
                                value + "' " + c.arguments + " 2>'" + err_path + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.code);
    std::ifstream in(err_path);
    const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (c.code == 1) {
      EXPECT_EQ(err, "regtool: set: missing DATA (only REG_NONE takes none); see regtool --help\n");
    } else {
      EXPECT_EQ(err, "");
    }
    HKEY key = nullptr;
    kvn::platform::registry_stored_value stored;
    const LONG opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\NoData", 0, KEY_READ, &key);
    // The first cases store nothing, so the key itself may be missing; a failed open then counts
    // as "not stored", the same as a missing value.
    const LONG found = opened == 0 ? kvn::platform::registry_query_stored_value(key, kvn::platform::from_utf8(value), stored)
                                   : opened;
    if (key) RegCloseKey(key);
    EXPECT_EQ(found == 0, c.stored);
  }
}

}  // namespace
}  // namespace kvn::regtool
