/*
 * Drives the registry through its Win32 calls, its native Nt calls and a few helpers such as
 * registry_query_stored_value, and checks status, data and stored form. The keys live in the
 * machine's own store and outlast a test and a run, so a test that asserts a new key or an exact
 * list first deletes what an earlier run may have left. Handles are held in scoped_key objects,
 * which some tests fill again with another key. Tests about rights replace the effective uid,
 * which also decides whose hive HKEY_CURRENT_USER means, and put it back in a destructor so that a
 * failed ASSERT can't leak it into later tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "platform/base/handle_table.h"
#include "platform/base/ntstatus.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_bytes.h"
#include "platform/registry/registry_machine_facts.h"
#include "platform/registry/registry_store.h"
#include "platform/registry/registry_users.h"
#include "platform/tests/registry_test_support.h"
#include "platform/base/utf16.h"
#include "testing/other_users.h"

namespace kvn::platform {
namespace {

using testing::create;
using testing::get_dword;
using testing::get_text;
using testing::kernel_name;
using testing::scoped_key;
using testing::set_dword;
using testing::set_text;

// Names match without regard to case, yet the spelling first used is the one kept. The delete has
// to come first, or the first create would report REG_OPENED_EXISTING_KEY.
TEST(Registry, CreateOpenAndCaseInsensitiveNames) {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Case");  // left by an earlier run in this machine
  scoped_key key;
  DWORD disposition = 0;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Case\\MixedName", key, KEY_ALL_ACCESS, 0, &disposition), 0);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ASSERT_EQ(set_dword(key.get(), L"ValueName", 7), 0);

  scoped_key again;
  // A backslash at the end of the path is accepted here, while one at its start is refused below
  // with ERROR_BAD_PATHNAME.
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"software\\CASE\\mixedname\\", again, KEY_ALL_ACCESS, 0, &disposition), 0);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  EXPECT_EQ(get_dword(again.get(), L"VALUENAME"), 7u);
  // The first spelling is kept.
  EXPECT_EQ(kernel_name(again.get()), L"\\REGISTRY\\MACHINE\\SOFTWARE\\Case\\MixedName");
  // Setting the value under another spelling must replace the data in place: index 0 still gives
  // "ValueName", and reading by that name gives 8 instead of 7.
  ASSERT_EQ(set_dword(again.get(), L"valuename", 8), 0);
  WCHAR name[64];
  // The count goes in as the buffer's room in characters and comes back as the name's length
  // without its null, which is why the string is built from both.
  DWORD count = 64;
  ASSERT_EQ(RegEnumValueW(key.get(), 0, name, &count, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(std::wstring(name, count), L"ValueName");
  EXPECT_EQ(get_dword(key.get(), L"ValueName"), 8u);

  scoped_key missing;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Case\\Nothing", 0, KEY_READ, missing.out()),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"\\SOFTWARE", 0, KEY_READ, missing.out()),
            static_cast<LONG>(ERROR_BAD_PATHNAME));
  EXPECT_EQ(RegOpenKeyExW(HKEY_PERFORMANCE_DATA, L"x", 0, KEY_READ, missing.out()),
            static_cast<LONG>(ERROR_INVALID_HANDLE));
}

// Each value is checked in two forms: the bytes the store keeps, where text is UTF-16LE, and the
// size the W call reports, which counts text in this process's WCHAR. The two differ wherever
// WCHAR is not two bytes wide.
TEST(Registry, TypedValuesRoundTripInProcessForm) {
  scoped_key key;
  ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Types", key), 0);
  ASSERT_EQ(set_text(key.get(), L"sz", L"h\u00e9llo"), 0);
  ASSERT_EQ(set_text(key.get(), L"expand", L"%TEMP%\\x", REG_EXPAND_SZ), 0);
  // Stored low byte first, this becomes 88 77 66 55 44 33 22 11. The unnamed value below takes
  // only the first four bytes of the same variable, so it is stored as 88 77 66 55.
  ULONGLONG q = 0x1122334455667788ull;
  ASSERT_EQ(RegSetValueExW(key.get(), L"q", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&q), 8), 0);
  const BYTE bin[] = {0, 1, 2, 0xFF};
  ASSERT_EQ(RegSetValueExW(key.get(), L"bin", 0, REG_BINARY, bin, sizeof(bin)), 0);
  // Null data is accepted here because the size is 0; the value still exists, with a type and no
  // bytes.
  ASSERT_EQ(RegSetValueExW(key.get(), L"none", 0, REG_NONE, nullptr, 0), 0);
  // A null name means the key's default value, which the table below reads back under the name "".
  ASSERT_EQ(RegSetValueExW(key.get(), nullptr, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&q), 4), 0);

  struct Case {
    const wchar_t* name;
    DWORD type;
    std::string stored;  // the UTF-16LE / raw bytes the store keeps
    DWORD process_size;  // what the W call reports
  };
  const Case cases[] = {
      {L"sz", REG_SZ, std::string("h\0\xe9\0l\0l\0o\0\0\0", 12), 6 * sizeof(WCHAR)},
      {L"expand", REG_EXPAND_SZ, to_utf16le_bytes(L"%TEMP%\\x") + std::string(2, '\0'), 9 * sizeof(WCHAR)},
      {L"q", REG_QWORD, std::string("\x88\x77\x66\x55\x44\x33\x22\x11", 8), 8},
      {L"bin", REG_BINARY, std::string("\0\1\2\xff", 4), 4},
      {L"none", REG_NONE, std::string(), 0},
      {L"", REG_DWORD, std::string("\x88\x77\x66\x55", 4), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_utf8(c.name));
    registry_stored_value stored;
    ASSERT_EQ(registry_query_stored_value(key.get(), c.name, stored), 0);
    EXPECT_EQ(stored.type, c.type);
    EXPECT_EQ(stored.bytes, c.stored);
    DWORD type = 0, size = 0;
    // Without a data buffer the call only reports type and size and succeeds, which is how a
    // caller learns how much room to provide.
    ASSERT_EQ(RegQueryValueExW(key.get(), c.name, nullptr, &type, nullptr, &size), 0);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.process_size);
  }
  EXPECT_EQ(get_text(key.get(), L"sz"), L"h\u00e9llo");
}

TEST(Registry, MultiStringIsStoredAsUtf16Pairs) {
  scoped_key key;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Multi", key), 0);
  // The literal's own null serves as the closing empty string, so sizeof covers five characters:
  // a, null, b, null, null. In the store they take two bytes each, ten in all.
  const wchar_t data[] = L"a\0b\0";  // "a", "b" and the closing empty string
  ASSERT_EQ(RegSetValueExW(key.get(), L"list", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data), sizeof(data)), 0);
  registry_stored_value stored;
  ASSERT_EQ(registry_query_stored_value(key.get(), L"list", stored), 0);
  EXPECT_EQ(stored.bytes, std::string("a\0\0\0b\0\0\0\0\0", 10));
  DWORD size = 0;
  ASSERT_EQ(RegQueryValueExW(key.get(), L"list", nullptr, nullptr, nullptr, &size), 0);
  EXPECT_EQ(size, 5 * sizeof(WCHAR));
}

// The size argument is in bytes, not characters, and works both ways: room going in, need coming
// out.
TEST(Registry, QuerySizeProtocol) {
  scoped_key key;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Sizes", key), 0);
  ASSERT_EQ(set_text(key.get(), L"t", L"abcdef"), 0);
  // Room for two characters, while "abcdef" needs seven with its null. The call fails with
  // ERROR_MORE_DATA but still fills in the type and the needed size, so the caller can try again
  // with a larger buffer.
  DWORD size = 2 * sizeof(WCHAR), type = 0;
  WCHAR small[2] = {L'x', L'y'};
  EXPECT_EQ(RegQueryValueExW(key.get(), L"t", nullptr, &type, reinterpret_cast<BYTE*>(small), &size),
            static_cast<LONG>(ERROR_MORE_DATA));
  EXPECT_EQ(size, 7 * sizeof(WCHAR));
  EXPECT_EQ(type, REG_SZ);
  // A buffer without a size is refused, since the call could not know how much it may write.
  EXPECT_EQ(RegQueryValueExW(key.get(), L"t", nullptr, nullptr, reinterpret_cast<BYTE*>(small), nullptr),
            static_cast<LONG>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(RegQueryValueExW(key.get(), L"missing", nullptr, nullptr, nullptr, &size),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
}

TEST(Registry, EnumerationAndKeyInformation) {
  scoped_key key;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Enum", key), 0);
  // Created out of order on purpose: the enumeration below must give the names sorted, not in the
  // order they were made.
  for (const wchar_t* sub : {L"beta", L"Alpha", L"gamma"}) {
    scoped_key child;
    ASSERT_EQ(create(key.get(), sub, child), 0);
  }
  ASSERT_EQ(set_text(key.get(), L"second", L"0123456789"), 0);
  ASSERT_EQ(set_dword(key.get(), L"first_longer_name", 1), 0);

  std::vector<std::wstring> names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    // The count must be set again in each round, because the call overwrites it with the length of
    // the name just returned.
    DWORD count = 256;
    LONG s = RegEnumKeyExW(key.get(), i, name, &count, nullptr, nullptr, nullptr, nullptr);
    if (s == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) break;
    ASSERT_EQ(s, 0);
    names.emplace_back(name, count);
  }
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Alpha", L"beta", L"gamma"}));
  // "Alpha" needs six characters with its null, so three are too few.
  WCHAR tiny[3];
  DWORD count = 3;
  EXPECT_EQ(RegEnumKeyExW(key.get(), 0, tiny, &count, nullptr, nullptr, nullptr, nullptr),
            static_cast<LONG>(ERROR_MORE_DATA));
  // Index 2 is past the two values, and that is reported as the end of the list even though the
  // buffer is tiny as well.
  EXPECT_EQ(RegEnumValueW(key.get(), 2, tiny, &count, nullptr, nullptr, nullptr, nullptr),
            static_cast<LONG>(ERROR_NO_MORE_ITEMS));

  DWORD sub_keys = 0, max_sub = 0, values = 0, max_name = 0, max_data = 0;
  // Name lengths are in characters without the null: 5 for "Alpha", 17 for "first_longer_name".
  // The largest data is in bytes with the null: ten digits and a null make 11 WCHARs, more than
  // the DWORD's 4 bytes.
  ASSERT_EQ(RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &sub_keys, &max_sub, nullptr, &values, &max_name,
                             &max_data, nullptr, nullptr),
            0);
  EXPECT_EQ(sub_keys, 3u);
  EXPECT_EQ(max_sub, 5u);
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(max_name, 17u);
  EXPECT_EQ(max_data, 11 * sizeof(WCHAR));

  // A handle without the right to enumerate or query is refused.
  scoped_key write_only;
  // The handle carries only the rights asked for at the open, so one opened for KEY_SET_VALUE may
  // neither enumerate nor read, whatever its user could do with another handle.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Enum", 0, KEY_SET_VALUE, write_only.out()), 0);
  EXPECT_EQ(RegEnumKeyExW(write_only.get(), 0, tiny, &count, nullptr, nullptr, nullptr, nullptr),
            static_cast<LONG>(ERROR_ACCESS_DENIED));
  LONG denied = 0;
  get_dword(write_only.get(), L"first_longer_name", &denied);
  EXPECT_EQ(denied, static_cast<LONG>(ERROR_ACCESS_DENIED));
}

// The call is made twice, first to learn the total size and then to fetch all the values into one
// buffer. A single absent name fails the whole call.
TEST(Registry, QueryMultipleValues) {
  scoped_key key;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\MultipleValues", key), 0);
  ASSERT_EQ(set_text(key.get(), L"s", L"text"), 0);
  ASSERT_EQ(set_dword(key.get(), L"d", 42), 0);
  std::wstring n1 = L"s", n2 = L"d", n3 = L"absent";
  value_entW entries[2] = {{n1.data(), 0, 0, 0}, {n2.data(), 0, 0, 0}};
  // Four bytes can't hold both values, so the first call fails and leaves the needed total in
  // size, from which the real buffer is made.
  DWORD size = 4;
  std::vector<BYTE> buffer(4);
  ASSERT_EQ(RegQueryMultipleValuesW(key.get(), entries, 2, reinterpret_cast<LPWSTR>(buffer.data()), &size),
            static_cast<LONG>(ERROR_MORE_DATA));
  // The buffer is made of max_align_t elements so that the DWORD read through a pointer into it
  // below can be aligned. The added element makes up for the remainder the division drops.
  alignas(16) std::vector<std::max_align_t> storage(size / sizeof(std::max_align_t) + 1);
  ASSERT_EQ(RegQueryMultipleValuesW(key.get(), entries, 2, reinterpret_cast<LPWSTR>(storage.data()), &size), 0);
  EXPECT_EQ(entries[0].ve_type, REG_SZ);
  EXPECT_EQ(entries[0].ve_valuelen, 5 * sizeof(WCHAR));
  // ve_valueptr is an address inside the caller's buffer, not an offset, so the entries are good
  // only as long as storage is.
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(entries[0].ve_valueptr)), L"text");
  EXPECT_EQ(entries[1].ve_type, REG_DWORD);
  EXPECT_EQ(*reinterpret_cast<const DWORD*>(entries[1].ve_valueptr), 42u);
  value_entW missing[1] = {{n3.data(), 0, 0, 0}};
  EXPECT_EQ(RegQueryMultipleValuesW(key.get(), missing, 1, reinterpret_cast<LPWSTR>(storage.data()), &size),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
}

TEST(Registry, DeletingKeysValuesAndTrees) {
  scoped_key key, child, grandchild;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Del", key), 0);
  // One call makes both levels; the handle is for the last one.
  ASSERT_EQ(create(key.get(), L"child\\grandchild", grandchild), 0);
  ASSERT_EQ(set_dword(key.get(), L"v", 1), 0);
  ASSERT_EQ(set_dword(grandchild.get(), L"v", 1), 0);

  EXPECT_EQ(RegDeleteValueW(key.get(), L"nothing"), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RegDeleteKeyW(key.get(), L"child"), static_cast<LONG>(ERROR_ACCESS_DENIED));  // has a sub-key
  EXPECT_EQ(RegDeleteKeyExW(key.get(), L"child\\grandchild", KEY_WOW64_64KEY, 0), 0);
  // The second delete of the same path finds nothing, which shows that the first took the key away
  // at once although the grandchild handle was still open.
  EXPECT_EQ(RegDeleteKeyW(key.get(), L"child\\grandchild"), static_cast<LONG>(ERROR_FILE_NOT_FOUND));

  // The grandchild handle now stands for child\again, so that there is an open handle inside the
  // tree about to be deleted.
  ASSERT_EQ(create(key.get(), L"child\\again", grandchild), 0);
  // Without a sub-key only the contents go; the key itself stays usable.
  ASSERT_EQ(RegDeleteTreeW(key.get(), nullptr), 0);
  // Both counts start at 1, so the zeros expected below can only come from the call itself.
  DWORD sub_keys = 1, values = 1;
  ASSERT_EQ(RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &sub_keys, nullptr, nullptr, &values, nullptr,
                             nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(sub_keys, 0u);
  EXPECT_EQ(values, 0u);
  LONG deleted = 0;
  // The returned number is of no use here; the status shows that a handle into a deleted tree
  // reports ERROR_KEY_DELETED rather than a missing value.
  get_dword(grandchild.get(), L"v", &deleted);
  EXPECT_EQ(deleted, static_cast<LONG>(ERROR_KEY_DELETED));

  // The child handle keeps c open during the delete of its ancestor a, so an open handle must not
  // stop a tree's deletion.
  ASSERT_EQ(create(key.get(), L"a\\b\\c", child), 0);
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Del\\a"), 0);
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Del\\a"), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L""), static_cast<LONG>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE"), static_cast<LONG>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegDeleteKeyW(HKEY_USERS, L".DEFAULT"), static_cast<LONG>(ERROR_ACCESS_DENIED));
}

// Forces the administrator's rights, so that only the rule under test refuses.
struct as_administrator {
  // Takes effect for registry calls made after it, so it has to be the first object in a test that
  // needs it.
  as_administrator() { set_registry_effective_uid_for_testing(0); }
  // An empty value ends the override. As this is a destructor, it also runs when a failed ASSERT
  // leaves the test early.
  ~as_administrator() { set_registry_effective_uid_for_testing(std::nullopt); }
};

// Refusals here can't come from missing rights, as the calls run as uid 0. What is protected is
// the predefined keys, the hives and any key that has one of them below it, however they are
// reached: by name, by handle or by a native call.
TEST(Registry, PredefinedKeysAndHivesAreNeverDeleted) {
  // Must come before the first use of HKEY_CURRENT_USER, so that it means the hive of uid 0, the
  // one sid_string_for_uid(0) names in the table below.
  as_administrator admin;
  scoped_key kept, classes_child, user_key;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Kept", kept), 0);
  ASSERT_EQ(create(HKEY_CLASSES_ROOT, L".kept", classes_child), 0);
  ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Kept", user_key), 0);
  // Closes only the handle; the key .kept stays in the store, and the variable is used again at
  // the end for an open that must fail.
  classes_child.reset();

  std::wstring top_name = L"\\REGISTRY";
  // Both lengths of a counted string are in bytes, and the null is not part of them.
  UNICODE_STRING counted{static_cast<USHORT>(top_name.size() * sizeof(WCHAR)),
                         static_cast<USHORT>(top_name.size() * sizeof(WCHAR)), top_name.data()};
  OBJECT_ATTRIBUTES attributes{sizeof(OBJECT_ATTRIBUTES), nullptr, &counted, OBJ_CASE_INSENSITIVE, nullptr, nullptr};
  HANDLE native_top = nullptr;
  // The top of the tree has no predefined handle, so only an open by its kernel name reaches it.
  ASSERT_EQ(NtOpenKey(&native_top, KEY_ALL_ACCESS, &attributes), STATUS_SUCCESS);
  scoped_key top(reinterpret_cast<HKEY>(native_top)), software, users_sid, classes, config;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_ALL_ACCESS, software.out()), 0);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, nullptr, 0, KEY_ALL_ACCESS, users_sid.out()), 0);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, nullptr, 0, KEY_ALL_ACCESS, classes.out()), 0);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_CONFIG, nullptr, 0, KEY_ALL_ACCESS, config.out()), 0);

  struct Case {
    const char* what;
    LONG status;
  };
  // The deletions run while this array is being filled, one after another, and the loop below only
  // compares their results. All of them have therefore been tried before the checks on what is
  // still there.
  const Case cases[] = {
      {"contents of HKLM", RegDeleteTreeW(HKEY_LOCAL_MACHINE, nullptr)},
      {"contents of HKU", RegDeleteTreeW(HKEY_USERS, L"")},
      {"contents of the top", RegDeleteTreeW(top.get(), nullptr)},
      {"contents of SOFTWARE (holds HKCR)", RegDeleteTreeW(software.get(), nullptr)},
      {"HKLM\\SYSTEM", RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SYSTEM\\")},
      {"HKU\\<sid> by name", RegDeleteTreeW(HKEY_USERS, sid_string_for_uid(0).c_str())},
      {"HKCU itself", RegDeleteKeyExW(HKEY_CURRENT_USER, L"", 0, 0)},
      {"HKU\\<sid> by handle", RegDeleteKeyExW(users_sid.get(), L"", 0, 0)},
      {"HKCR by handle", RegDeleteKeyExW(classes.get(), L"", 0, 0)},
      {"HKCR by path", RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"software\\classes")},
      {"HKCC by handle", RegDeleteKeyExW(config.get(), L"", 0, 0)},
      {"a parent of HKCC", RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Hardware Profiles")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.status, static_cast<LONG>(ERROR_ACCESS_DENIED));
  }
  // The native call keeps to the same rule and answers with an NTSTATUS instead of a Win32 error.
  EXPECT_EQ(NtDeleteKey(native_top), STATUS_ACCESS_DENIED);
  EXPECT_EQ(NtDeleteKey(reinterpret_cast<HANDLE>(classes.get())), STATUS_ACCESS_DENIED);
  // A refused tree deletion must not have removed part of the tree before it stopped, so keys deep
  // below the refused ones have to open still.
  for (const wchar_t* path : {L"SOFTWARE\\Kept", L"SOFTWARE\\Classes\\.kept", L"SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current"}) {
    SCOPED_TRACE(from_utf16(to_utf16(path)));
    scoped_key still;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, still.out()), 0);
  }
  EXPECT_EQ(set_dword(user_key.get(), L"v", 1), 0);

  // What Windows allows keeps working: the contents of HKCU and of HKCR go, the keys stay.
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, nullptr), 0);
  // The handle that could write just before now stands for a deleted key, while users_sid, the
  // hive itself, is still written below.
  EXPECT_EQ(set_dword(user_key.get(), L"v", 1), static_cast<LONG>(ERROR_KEY_DELETED));
  EXPECT_EQ(RegDeleteTreeW(classes.get(), nullptr), 0);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L".kept", 0, KEY_READ, classes_child.out()),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(set_dword(users_sid.get(), L"v", 1), 0);
  EXPECT_EQ(set_dword(classes.get(), L"v", 1), 0);
}

// A path of `levels` components below a key.
std::wstring deep_path(std::size_t levels) {
  std::wstring path;
  // The separator goes before every component but the first: three levels give d\d\d, and zero
  // give an empty path.
  for (std::size_t i = 0; i < levels; ++i) path += i ? L"\\d" : L"d";
  return path;
}

TEST(Registry, KeysBeyondTheDepthLimitAreRefusedAndTheRegistryStaysReadable) {
  struct Reset {
    ~Reset() { set_registry_effective_uid_for_testing(std::nullopt); }
  } reset;
  // Any user may try it in its own hive: \REGISTRY\USER\<sid> is levels 1 to 3 of 512.
  set_registry_effective_uid_for_testing(1000);
  scoped_key key, deeper;
  // The limit counts from the top of the tree: 3 levels for the hive and 510 below it make 513,
  // one too many, while 509 make exactly 512.
  EXPECT_EQ(create(HKEY_CURRENT_USER, deep_path(510), key), static_cast<LONG>(ERROR_INVALID_PARAMETER));
  ASSERT_EQ(create(HKEY_CURRENT_USER, deep_path(509), key), 0);
  // Opening a deep key and going on from its handle doesn't get round the limit, since the depth
  // of the handle's own key counts too.
  EXPECT_EQ(create(key.get(), L"d", deeper), static_cast<LONG>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(set_dword(key.get(), L"deepest", 7), 0);

  // Every later call still reads the store, this process's and a fresh reader's.
  scoped_key again;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, deep_path(509).c_str(), 0, KEY_READ, again.out()), 0);
  EXPECT_EQ(get_dword(again.get(), L"deepest"), 7u);
  // A new store object has nothing loaded yet, so its read has to take in the deepest key from the
  // files. The callback's own status is 0, and anything else would come from the load.
  registry_store fresh(registry_store::machine_store().folder());
  EXPECT_EQ(fresh.read([](const detail::registry_tree&) { return static_cast<LONG>(ERROR_SUCCESS); }), 0);
  // Deleting the first component takes the whole chain. It has to happen while the uid is still
  // 1000, as the chain lies in that user's hive.
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"d"), 0);
}

// A handle belongs to the key it was opened on, not to the path: making a key of the same name
// again doesn't bring an old handle back to life.
TEST(Registry, DeletedKeyHandlesFailAndRecreatedKeyIsNew) {
  scoped_key first;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Gone", first), 0);
  ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Gone"), 0);
  scoped_key second;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Gone", second), 0);
  EXPECT_EQ(set_dword(first.get(), L"v", 1), static_cast<LONG>(ERROR_KEY_DELETED));
  EXPECT_EQ(RegQueryInfoKeyW(first.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr),
            static_cast<LONG>(ERROR_KEY_DELETED));
  scoped_key below;
  EXPECT_EQ(create(first.get(), L"sub", below), static_cast<LONG>(ERROR_KEY_DELETED));
  EXPECT_EQ(set_dword(second.get(), L"v", 1), 0);
  EXPECT_EQ(RegCloseKey(first.get()), 0);
  // A deleted key's handle can still be closed, but only once. The variable is set to null
  // afterwards so that scoped_key isn't left holding a closed handle.
  EXPECT_EQ(RegCloseKey(first.get()), static_cast<LONG>(ERROR_INVALID_HANDLE));
  *first.out() = nullptr;
}

TEST(Registry, ThirtyTwoBitViewOfSoftwareOnly) {
  scoped_key wide, narrow;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ViewX", wide, KEY_ALL_ACCESS | KEY_WOW64_64KEY), 0);
  // The same path with the other view flag reaches a different key, the one below WOW6432Node, so
  // the two "bits" values don't overwrite each other.
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ViewX", narrow, KEY_ALL_ACCESS | KEY_WOW64_32KEY), 0);
  ASSERT_EQ(set_dword(wide.get(), L"bits", 64), 0);
  ASSERT_EQ(set_dword(narrow.get(), L"bits", 32), 0);
  EXPECT_EQ(get_dword(wide.get(), L"bits"), 64u);
  EXPECT_EQ(get_dword(narrow.get(), L"bits"), 32u);
  EXPECT_EQ(kernel_name(narrow.get()), L"\\REGISTRY\\MACHINE\\SOFTWARE\\WOW6432Node\\ViewX");

  scoped_key sys64, sys32;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SYSTEM\\ViewX", sys64, KEY_ALL_ACCESS | KEY_WOW64_64KEY), 0);
  ASSERT_EQ(set_dword(sys64.get(), L"bits", 64), 0);
  // SYSTEM is not split into views: the 32-bit flag opens the very key written through the 64-bit
  // one and reads 64.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\ViewX", 0, KEY_READ | KEY_WOW64_32KEY, sys32.out()), 0);
  EXPECT_EQ(get_dword(sys32.get(), L"bits"), 64u);
}

TEST(Registry, VolatileKeysRefuseNonVolatileChildren) {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vol");  // left by an earlier run in this machine
  scoped_key parent, child;
  DWORD disposition = 0;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vol\\Parent", parent, KEY_ALL_ACCESS, REG_OPTION_VOLATILE), 0);
  // A lasting key below a volatile one would lose its parent at the next boot, so the create is
  // refused unless it asks for a volatile key too.
  EXPECT_EQ(create(parent.get(), L"child", child, KEY_ALL_ACCESS, 0),
            static_cast<LONG>(ERROR_CHILD_MUST_BE_VOLATILE));
  // The volatile option has to be recognised as one bit among others, not only when it is the
  // whole options value.
  EXPECT_EQ(create(parent.get(), L"child", child, KEY_ALL_ACCESS, REG_OPTION_VOLATILE | REG_OPTION_BACKUP_RESTORE,
                   &disposition),
            0);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // Opening an existing key never fails on the volatile rule.
  EXPECT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vol\\Parent", child, KEY_ALL_ACCESS, 0, &disposition), 0);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
}

TEST(Registry, KernelNamesOfKeys) {
  scoped_key user, classes, machine;
  ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Named", user), 0);
  EXPECT_EQ(kernel_name(user.get()),
            L"\\REGISTRY\\USER\\" + sid_string_for_uid(registry_effective_uid()) + L"\\Software\\Named");
  ASSERT_EQ(create(HKEY_CLASSES_ROOT, L"NamedClass", classes), 0);
  EXPECT_EQ(kernel_name(classes.get()), L"\\REGISTRY\\MACHINE\\SOFTWARE\\Classes\\NamedClass");
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, machine.out()), 0);
  EXPECT_EQ(kernel_name(machine.get()), L"\\REGISTRY\\MACHINE");

  // Room for the ULONG length and eight bytes of name only. The answer is STATUS_BUFFER_OVERFLOW,
  // and length gives the full need: the ULONG and the whole name in bytes.
  BYTE buffer[12];
  ULONG length = 0;
  EXPECT_EQ(NtQueryKey(reinterpret_cast<HANDLE>(user.get()), KeyNameInformation, buffer, sizeof(buffer), &length),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(length, sizeof(ULONG) + kernel_name(user.get()).size() * sizeof(WCHAR));
}

TEST(Registry, NativeOpenAndDeleteByKernelName) {
  scoped_key key;
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Native\\Leaf", key), 0);
  std::wstring name = kernel_name(key.get());
  UNICODE_STRING counted{static_cast<USHORT>(name.size() * sizeof(WCHAR)),
                         static_cast<USHORT>(name.size() * sizeof(WCHAR)), name.data()};
  OBJECT_ATTRIBUTES attributes{sizeof(OBJECT_ATTRIBUTES), nullptr, &counted, OBJ_CASE_INSENSITIVE, nullptr, nullptr};
  HANDLE native = nullptr;
  ASSERT_EQ(NtOpenKey(&native, DELETE, &attributes), STATUS_SUCCESS);
  ASSERT_EQ(NtDeleteKey(native), STATUS_SUCCESS);
  // The handle is still open but its key is gone, so a second delete reports that, not a bad
  // handle.
  EXPECT_EQ(NtDeleteKey(native), STATUS_KEY_DELETED);
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(native)), 0);
  EXPECT_EQ(NtOpenKey(&native, DELETE, &attributes), STATUS_OBJECT_NAME_NOT_FOUND);

  std::wstring parent = L"\\REGISTRY\\MACHINE\\SOFTWARE\\Native";
  // attributes holds a pointer to counted, so assigning a new name here changes which key the next
  // NtOpenKey opens without touching attributes.
  counted = UNICODE_STRING{static_cast<USHORT>(parent.size() * sizeof(WCHAR)),
                           static_cast<USHORT>(parent.size() * sizeof(WCHAR)), parent.data()};
  // Makes the leaf again so that its parent has a sub-key, which NtDeleteKey refuses to delete
  // with STATUS_CANNOT_DELETE.
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Native\\Leaf", key), 0);
  ASSERT_EQ(NtOpenKey(&native, DELETE | KEY_READ, &attributes), STATUS_SUCCESS);
  EXPECT_EQ(NtDeleteKey(native), STATUS_CANNOT_DELETE);
  EXPECT_EQ(CloseHandle(native), TRUE);
}

TEST(Registry, WritesNeedTheRightUser) {
  struct Reset {
    ~Reset() { set_registry_effective_uid_for_testing(std::nullopt); }
  } reset;
  scoped_key machine;
  // Made before the uid is changed, so this handle was opened with full access and serves below to
  // show what such a handle may still do for another user.
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Guarded", machine), 0);
  const uid_t standard_user = kvn::testing::standard_user_uid();
  set_registry_effective_uid_for_testing(standard_user);

  scoped_key key;
  EXPECT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Guarded\\New", key), static_cast<LONG>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Guarded", 0, KEY_SET_VALUE, key.out()),
            static_cast<LONG>(ERROR_ACCESS_DENIED));
  // The user is looked at on the write as well as on the open: a handle opened earlier with every
  // right is refused once the effective uid is a standard user's.
  EXPECT_EQ(set_dword(machine.get(), L"v", 1), static_cast<LONG>(ERROR_ACCESS_DENIED));
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Guarded", 0, KEY_READ, key.out()), 0);
  // MAXIMUM_ALLOWED asks for whatever the user may have, so the open succeeds where KEY_SET_VALUE
  // failed, but the handle it gives can't write.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Guarded", 0, MAXIMUM_ALLOWED, key.out()), 0);
  EXPECT_EQ(set_dword(key.get(), L"v", 1), static_cast<LONG>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(registry_add_pending_file_rename(L"C:\\a", L"", false), static_cast<LONG>(ERROR_ACCESS_DENIED));

  // The user's own hive is writable, and it is the hive of that user's SID.
  ASSERT_EQ(create(HKEY_CURRENT_USER, L"Software\\Mine", key), 0);
  EXPECT_EQ(set_dword(key.get(), L"v", 1), 0);
  // The last part of the SID is 1000 plus the uid: uid 1000 gives 2000.
  EXPECT_EQ(kernel_name(key.get()), L"\\REGISTRY\\USER\\S-1-5-21-3263042126-2418353907-1820447390-" +
                                        std::to_wstring(1000 + standard_user) + L"\\Software\\Mine");
  scoped_key other;
  EXPECT_EQ(create(HKEY_USERS, L".DEFAULT\\Software\\Theirs", other), static_cast<LONG>(ERROR_ACCESS_DENIED));
}

TEST(Registry, MachineFactsExist) {
  scoped_key version, cpu;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ,
                          version.out()),
            0);
  EXPECT_EQ(get_text(version.get(), L"ProductName"), L"Windows 10 Pro");
  EXPECT_EQ(get_text(version.get(), L"CurrentBuildNumber"), L"19045");
  EXPECT_EQ(get_dword(version.get(), L"CurrentMajorVersionNumber"), 10u);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0,
                          KEY_READ | KEY_WOW64_64KEY, cpu.out()),
            0);
  LONG s = 0;
  // The processor's name differs between machines, so only its presence is checked.
  get_text(cpu.get(), L"ProcessorNameString", &s);
  EXPECT_EQ(s, 0);
}

// A new machine holds Windows' dump settings, unexpanded, and the folders they and
// the drivers name; a deleted CrashControl key stays deleted when the machine's
// facts are looked at again, as they are in every new process.
TEST(Registry, NewMachineHasTheKernelDumpSettingsUntilTheyAreDeleted) {
  const wchar_t* const crash_control = L"SYSTEM\\CurrentControlSet\\Control\\CrashControl";
  {
    scoped_key crash;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, crash_control, 0, KEY_READ, crash.out()), 0);
    const std::pair<const wchar_t*, const wchar_t*> values[] = {{L"DumpFile", L"%SystemRoot%\\MEMORY.DMP"},
                                                                {L"MinidumpDir", L"%SystemRoot%\\Minidump"}};
    for (const auto& [name, text] : values) {
      DWORD type = 0;
      // With neither data nor size asked for, this reads the type alone. It must be REG_EXPAND_SZ,
      // as the text still holds %SystemRoot%.
      ASSERT_EQ(RegQueryValueExW(crash.get(), name, nullptr, &type, nullptr, nullptr), 0) << to_utf8(name);
      EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
      EXPECT_EQ(get_text(crash.get(), name), text);
    }
  }
  for (const wchar_t* folder : {L"C:\\Windows\\Minidump", L"C:\\Windows\\System32\\drivers"}) {
    const DWORD attributes = GetFileAttributesW(folder);
    // INVALID_FILE_ATTRIBUTES has all bits set, so the directory bit alone would also pass for a
    // folder that doesn't exist.
    EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        << to_utf8(folder);
  }
  ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, crash_control), 0);
  // Looks at the facts again as a new process would; it must not take the missing key for a new
  // machine and write it again.
  ensure_registry_machine_facts(registry_store::machine_store());
  scoped_key gone;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, crash_control, 0, KEY_READ, gone.out()),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
}

TEST(Registry, PendingFileRenamesAppendPairs) {
  {
    scoped_key manager;  // the operations of an earlier run in this machine go first
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                            KEY_SET_VALUE, manager.out()),
              0);
    // The status is ignored because on a fresh machine there is no such value to delete.
    RegDeleteValueW(manager.get(), L"PendingFileRenameOperations");
  }
  ASSERT_EQ(registry_add_pending_file_rename(L"C:\\old.txt", L"C:\\new.txt", true), 0);
  // An empty target asks for a deletion. It still takes its place in the list, so that the strings
  // stay in pairs of source and target.
  ASSERT_EQ(registry_add_pending_file_rename(L"C:\\gone.txt", L"", false), 0);
  scoped_key key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_READ,
                          key.out()),
            0);
  registry_stored_value stored;
  ASSERT_EQ(registry_query_stored_value(key.get(), L"PendingFileRenameOperations", stored), 0);
  EXPECT_EQ(stored.type, REG_MULTI_SZ);
  // The "!" before the target comes from the true passed with the first rename. Nulls included,
  // the strings take 15, 16 and 16 characters, then one null is the empty target and one closes
  // the list: 49. The length is given because the text has nulls inside.
  std::wstring expected(L"\\??\\C:\\old.txt\0!\\??\\C:\\new.txt\0\\??\\C:\\gone.txt\0\0\0", 49);
  EXPECT_EQ(from_utf16le_bytes(stored.bytes.data(), stored.bytes.size()), expected);
}

}  // namespace
}  // namespace kvn::platform
