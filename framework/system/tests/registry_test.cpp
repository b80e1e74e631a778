/*
 * Exercises the registry layer from error texts through opening, creating, reading and enumerating
 * to deleting, against keys below one test root in the 64-bit view of HKEY_LOCAL_MACHINE. Most
 * tests build a key_vessel with test_key, write values through it and read them back, while
 * expected failures are turned into a code and message pair by caught. Tests for retries put fakes
 * into the shared call table behind detail::calls(), and scoped_calls restores it. The tests share
 * the root key, and the enumeration test expects to find exactly its own entries there, so that
 * root must be empty when it starts.
 */
#include "framework/system/registry.h"

#include <gtest/gtest.h>

#include "framework/system/tests/caught.h"

#include <cstring>
#include <string>
#include <vector>

#include "framework/core/text_conversion.h"
#include "platform/base/errors.h"
#include "platform/registry/registry_users.h"
#include "platform/system/environment.h"
#include "testing/other_users.h"

namespace kvn::registry {
namespace {

const std::wstring test_root = L"SOFTWARE\\kvn_registry_test";

// Replaces registry calls for one test and puts the real ones back.
class scoped_calls {
 public:
  // Saves a copy of the whole table, so a test may replace as many entries as it likes after this
  // point.
  scoped_calls() : saved_(detail::calls()) {}
  // Runs on each way out of the scope, including a thrown exception, so a fake can't leak into the
  // next test.
  ~scoped_calls() { detail::calls() = saved_; }

 private:
  detail::registry_calls saved_;
};

// Runs `body` and returns the registry_error it throws (fails when none).
template <typename Body>
std::pair<int, std::string> caught(Body body) {
  return system_tests::caught<exceptions::registry_error>(body);
}

// With no argument this names the test root itself, and L"a\\b" names the key a\b below it. The
// access holds only the view bit; the operation that opens the key has to add the rights it needs.
key_vessel test_key(const std::wstring& below = {}) {
  return key_vessel(HKEY_LOCAL_MACHINE, below.empty() ? test_root : test_root + L"\\" + below, KEY_WOW64_64KEY);
}

// The registry counts bytes, not characters: L"abc" is stored as (3 + 1) * sizeof(WCHAR) bytes
// with its NUL. Pass false for with_nul to store text without a terminator, or text that already
// contains its own.
void write_string(const key_vessel& key, const wchar_t* name, const std::wstring& text, DWORD type,
                  bool with_nul = true) {
  set_value(key, name, text.c_str(),
            static_cast<DWORD>((text.size() + (with_nul ? 1 : 0)) * sizeof(WCHAR)), type);
}

TEST(RegistryErrorContext, NamesStepViewRootPathAndValue) {
  struct Case {
    HKEY root;
    REGSAM access;
    bool with_path;
    const wchar_t* value;
    const wchar_t* expected;
  };
  // A made-up value that equals no predefined root, used only for formatting. It selects the
  // "<Unknown or opened key>" text.
  const HKEY opened = reinterpret_cast<HKEY>(static_cast<std::intptr_t>(0x1234));
  // The view wording comes from the access bits. KEY_WOW64_RES has both view bits set and still
  // gives "32-bit", and with neither bit set the text says just "path". An empty value name or a
  // null path leaves out its whole bracketed part.
  const Case cases[] = {
      {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, true, L"",
       L"Cannot open registry key (on 64-bit path: HKEY_LOCAL_MACHINE\\SOFTWARE\\X)"},
      {HKEY_LOCAL_MACHINE, KEY_WOW64_RES, true, L"", L"Cannot open registry key (on 32-bit path: HKEY_LOCAL_MACHINE\\SOFTWARE\\X)"},
      {HKEY_CURRENT_USER, 0, true, L"", L"Cannot open registry key (on path: HKEY_CURRENT_USER\\SOFTWARE\\X)"},
      {HKEY_PERFORMANCE_NLSTEXT, 0x20019, true, L"v",
       L"Cannot open registry key (on path: HKEY_PERFORMANCE_NLSTEXT\\SOFTWARE\\X) (on value: v)"},
      {opened, KEY_WOW64_32KEY, true, L"", L"Cannot open registry key (on 32-bit path: <Unknown or opened key>\\SOFTWARE\\X)"},
      {HKEY_LOCAL_MACHINE, 0, false, L"Name", L"Cannot open registry key (on value: Name)"},
      {HKEY_LOCAL_MACHINE, 0, false, L"", L"Cannot open registry key"},
  };
  for (const Case& c : cases) {
    const key_path path(c.root, L"SOFTWARE\\X", c.access);
    EXPECT_EQ(format_error_context({L"Cannot open registry key", c.with_path ? &path : nullptr, c.value}), c.expected);
  }
}

TEST(RegistryErrorMapping, StatusesBecomeTheirExceptionClasses) {
  const key_path path(HKEY_LOCAL_MACHINE, L"SOFTWARE\\X", KEY_WOW64_64KEY);
  const error_context context{L"Cannot open registry key", &path, {}};
  const std::string text = "Cannot open registry key (on 64-bit path: HKEY_LOCAL_MACHINE\\SOFTWARE\\X)";
  struct Case {
    std::int32_t status;
    int code;
    std::string message;
  };
  // Statuses 2, 5 and 1018 get their own class and a prefix before the context text. Other
  // statuses keep the bare text. The NTSTATUS row is negative as a 32-bit integer (0xC0000034 is
  // -1073741772) and must reach code() with the same bits.
  const Case cases[] = {
      {2, 2, "Registry key or value does not exist: " + text},
      {5, 5, "Insufficient registry permissions: " + text},
      {1018, 1018, "Use of opened key which is scheduled for deletion: " + text},
      {87, 87, text},
      {static_cast<std::int32_t>(0xC0000034), static_cast<int>(0xC0000034), text},
  };
  // Status zero means success and returns normally, so a caller can pass on a result without
  // testing it first.
  EXPECT_NO_THROW(throw_registry_error(0, context));
  for (const Case& c : cases) {
    try {
      throw_registry_error(c.status, context);
      ADD_FAILURE() << c.status;
    } catch (const exceptions::key_not_exists& e) {
      EXPECT_EQ(c.status, 2);
      EXPECT_EQ(e.what(), c.message);
    } catch (const exceptions::insufficient_permissions& e) {
      EXPECT_EQ(c.status, 5);
      EXPECT_EQ(e.what(), c.message);
    } catch (const exceptions::deleted_key& e) {
      EXPECT_EQ(c.status, 1018);
      EXPECT_EQ(e.what(), c.message);
    } catch (const exceptions::registry_error& e) {
      // This handler has to stay last: the three classes above are registry errors too, and
      // handlers are tried in order. The checks on the status prove that none of the special ones
      // arrived here as a plain registry_error.
      EXPECT_NE(c.status, 2);
      EXPECT_NE(c.status, 5);
      EXPECT_NE(c.status, 1018);
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(RegistryOpen, MissingKeyNamesItsPathAndAHandleVesselIsLentAsIs) {
  const key_vessel missing(HKEY_LOCAL_MACHINE, L"SOFTWARE\\X", KEY_WOW64_64KEY);
  const auto [code, message] = caught([&] { open_key(missing, KEY_QUERY_VALUE); });
  EXPECT_EQ(code, 2);
  EXPECT_EQ(message,
            "Registry key or value does not exist: Cannot open registry key (on 64-bit path: HKEY_LOCAL_MACHINE\\SOFTWARE\\X)");
  EXPECT_FALSE(key_exists(missing));

  const key_handle opened(create_key(key_path(HKEY_LOCAL_MACHINE, test_root, KEY_READ | KEY_WOW64_64KEY)), true);
  const key_vessel lent(opened.get());
  // A vessel made from a handle ignores the requested access and hands back the same handle
  // without ownership. The variable opened stays the owner and must outlive both the vessel and
  // this result.
  const key_handle again = open_key(lent, KEY_ALL_ACCESS);
  EXPECT_EQ(again.get(), opened.get());
  EXPECT_FALSE(again.owned());
  EXPECT_TRUE(key_exists(lent));
  // A handle vessel is never named in error texts.
  const auto [value_code, value_message] = caught([&] { get_value_type(lent, L"none"); });
  EXPECT_EQ(value_code, 2);
  EXPECT_EQ(value_message, "Registry key or value does not exist: Cannot query registry value type (on value: none)");
}

TEST(RegistryOpen, KeyExistsUsesOnlyTheViewBitsOfTheStoredAccess) {
  // The key is created before the switch of user, because the standard user is refused write
  // access to it, as the last check shows.
  create_key(key_path(HKEY_LOCAL_MACHINE, test_root, KEY_WOW64_64KEY));
  kvn::platform::set_registry_effective_uid_for_testing(kvn::testing::standard_user_uid());
  const key_vessel all_access(HKEY_LOCAL_MACHINE, test_root, KEY_ALL_ACCESS | KEY_WOW64_64KEY);
  // Succeeds although the vessel stores KEY_ALL_ACCESS, which this user can't get. Only the view
  // bits of the stored access go into the existence check, whereas open_key below requests all of
  // it and fails with 5.
  EXPECT_TRUE(key_exists(all_access));
  const auto [code, message] = caught([&] { open_key(all_access, 0); });
  EXPECT_EQ(code, 5);
  // Finding the text at position 0 with rfind is a "starts with" test; the path after the prefix
  // is left unchecked.
  EXPECT_EQ(message.rfind("Insufficient registry permissions: Cannot open registry key (on 64-bit path: ", 0), 0u);
  const auto [write_code, write_message] = caught([&] { set_value(all_access, L"v", "x", 1, REG_BINARY); });
  EXPECT_EQ(write_code, 5);
  // Ends the override. Later tests write below the same root and would otherwise be refused.
  kvn::platform::set_registry_effective_uid_for_testing(std::nullopt);
}

TEST(RegistryCreate, DeniedCreateIsRetriedOnceWithTheBackupOption) {
  scoped_calls restore;
  // The replacement must convert to a plain function pointer, so the lambda can't capture and
  // records into a static instead. A static outlives the test, hence the clear on the next line.
  static std::vector<DWORD> options_seen;
  options_seen.clear();
  detail::calls().create_key = [](HKEY root, LPCWSTR sub_key, DWORD reserved, LPWSTR cls, DWORD options, REGSAM access,
                                  const SECURITY_ATTRIBUTES* security, PHKEY result, LPDWORD disposition) -> LONG {
    options_seen.push_back(options);
    // The first call is answered with 5, access denied. The second goes to the real function, with
    // the backup option masked out so that the key is created with the requested access and not
    // through backup privileges.
    if (options_seen.size() == 1) return 5;
    return RegCreateKeyExW(root, sub_key, reserved, cls, options & ~REG_OPTION_BACKUP_RESTORE, access, security, result,
                           disposition);
  };
  const key_handle created(create_key(key_path(HKEY_LOCAL_MACHINE, test_root + L"\\a\\b", KEY_WOW64_64KEY, 0)), true);
  EXPECT_NE(created.get(), nullptr);
  // Two entries prove a single retry: the first attempt carries the caller's options, 0, and the
  // second adds the backup option.
  EXPECT_EQ(options_seen, (std::vector<DWORD>{0, REG_OPTION_BACKUP_RESTORE}));
  EXPECT_TRUE(key_exists(test_key(L"a\\b")));
}

TEST(RegistryRead, TypedReadsCheckStatusThenTypeThenSize) {
  const key_vessel key = test_key();
  const std::uint32_t dword = 0x11223344;
  const std::uint64_t qword = 0x1122334455667788ull;
  const std::uint16_t half = 7;
  set_value(key, L"dword", &dword, 4, REG_DWORD);
  set_value(key, L"qword", &qword, 8, REG_QWORD);
  set_value(key, L"short dword", &half, 2, REG_DWORD);
  write_string(key, L"long text", L"abc", REG_SZ);
  // One character without a NUL fits into the four bytes of a DWORD buffer. The query therefore
  // succeeds, and the read gets as far as the type check.
  write_string(key, L"one char", L"a", REG_SZ, false);

  EXPECT_EQ(get_dword(key, L"dword"), dword);
  EXPECT_EQ(get_qword(key, L"qword"), qword);
  // Both outputs start at 5 to show what a read does to them: success overwrites the variable,
  // while a stored type that doesn't match returns false and leaves it at 5.
  std::uint32_t out32 = 5;
  std::uint64_t out64 = 5;
  EXPECT_TRUE(try_get_dword(key, L"dword", out32));
  EXPECT_EQ(out32, dword);
  EXPECT_FALSE(try_get_dword(key, L"missing", out32));
  EXPECT_FALSE(try_get_qword(key, L"dword", out64));
  EXPECT_EQ(out64, 5u);

  // The status is tested before the type: text longer than the number's buffer.
  EXPECT_EQ(caught([&] { get_dword(key, L"long text"); }).first, 234);
  try {
    get_dword(key, L"one char");
    ADD_FAILURE();
  } catch (const exceptions::bad_type_queried& e) {
    EXPECT_EQ(e.expected_type, REG_DWORD);
    EXPECT_EQ(e.stored_type, REG_SZ);
    EXPECT_STREQ(e.what(), "Querying registry value (one char), but queried different type than expected");
  }
  // A REG_DWORD shorter than four bytes is not read as a number.
  EXPECT_EQ(caught([&] { get_dword(key, L"short dword"); }).first, static_cast<int>(ERROR_INVALID_DATA));
  // Four stored bytes fit into the eight-byte buffer, so the status is fine and the type decides.
  EXPECT_EQ(caught([&] { get_qword(key, L"dword"); }).first, -1);  // bad_type_queried

  const auto [code, message] = caught([&] { get_dword(key, L"missing"); });
  EXPECT_EQ(code, 2);
  EXPECT_EQ(message, "Registry key or value does not exist: Cannot query registry value (on value: missing)");
}

TEST(RegistryRead, StringsLoseTrailingNulsAndExpandOnlyExpandableTextWithPercent) {
  // Expansion reads the process environment, so the variable must be set before the first read.
  SetEnvironmentVariableW(L"KVN_REG_TEST_VAR", L"expanded");
  const key_vessel key = test_key();
  struct Case {
    const wchar_t* name;
    std::wstring stored;
    DWORD type;
    std::wstring expected;
  };
  // Percent signs count only in REG_EXPAND_SZ; the same text stored as REG_SZ stays as it is. The
  // "nuls" row stores four letters and three NULs, write_string adds a fourth NUL, and all four
  // are dropped on reading. REG_LINK is accepted as text too.
  const Case cases[] = {
      {L"expand", L"<%KVN_REG_TEST_VAR%>", REG_EXPAND_SZ, L"<expanded>"},
      {L"expand without percent", L"plain", REG_EXPAND_SZ, L"plain"},
      {L"sz with percent", L"%KVN_REG_TEST_VAR%", REG_SZ, L"%KVN_REG_TEST_VAR%"},
      {L"nuls", std::wstring(L"text\0\0\0", 7), REG_SZ, L"text"},
      {L"link", L"target", REG_LINK, L"target"},
      {L"long", std::wstring(1000, L'x'), REG_SZ, std::wstring(1000, L'x')},
  };
  for (const Case& c : cases) {
    write_string(key, c.name, c.stored, c.type);
    EXPECT_EQ(get_string(key, c.name), c.expected) << to_narrow(c.name);
  }
  set_value(key, L"binary", "\x01\x02", 2, REG_BINARY);
  try {
    get_string(key, L"binary");
    ADD_FAILURE();
  } catch (const exceptions::bad_type_queried& e) {
    EXPECT_EQ(e.expected_type, REG_SZ);
    EXPECT_EQ(e.stored_type, REG_BINARY);
  }
  std::vector<std::uint8_t> big(1000);
  // The cast wraps at 256, so byte 256 is 0 again. The pattern reveals lost or shifted bytes,
  // which a constant fill would hide.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  set_value(key, L"big binary", big.data(), static_cast<DWORD>(big.size()), REG_BINARY);
  EXPECT_EQ(get_binary(key, L"big binary"), big);
  EXPECT_EQ(get_binary(key, L"binary"), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(get_value_type(key, L"link"), REG_LINK);
  EXPECT_EQ(caught([&] { get_binary(key, L"link"); }).first, -1);
}

TEST(RegistryRead, SplitMultiString) {
  using list = std::vector<std::wstring>;
  struct Case {
    std::wstring data;
    list expected;
  };
  // The lengths are explicit because a wstring built from a pointer alone would stop at the first
  // NUL. An empty string between two others is kept, and the extra NUL at the end adds no entry,
  // so "a\0b\0\0" and "a\0b\0" give the same list. Text without any NUL gives an empty list, and
  // so does the single short string "a\0".
  const Case cases[] = {
      {std::wstring(L"a\0b\0\0", 5), {L"a", L"b"}},
      {std::wstring(L"a\0\0b\0", 5), {L"a", L"", L"b"}},
      {std::wstring(L"a\0b\0", 4), {L"a", L"b"}},
      {std::wstring(L"\0\0", 2), {L""}},
      {std::wstring(L"a\0", 2), {}},
      {L"ab", {}},
      {L"", {}},
      {std::wstring(L"one\0two\0three\0\0", 15), {L"one", L"two", L"three"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_multi_string(c.data), c.expected) << to_narrow(c.data);

  const key_vessel key = test_key();
  const std::wstring multi(L"first\0second\0\0", 14);
  // The 14 characters already include both closing NULs, so write_string must not add another.
  write_string(key, L"multi", multi, REG_MULTI_SZ, false);
  const key_handle opened = open_key(key, KEY_QUERY_VALUE);
  EXPECT_EQ(read_multi_string_value(value_ref(opened.get(), L"multi")), (list{L"first", L"second"}));
  const std::uint32_t number = 9;
  set_value(key, L"number", &number, 4, REG_DWORD);
  EXPECT_EQ(read_dword_value(value_ref(opened.get(), L"number")), 9u);
  EXPECT_EQ(caught([&] { read_multi_string_value(value_ref(opened.get(), L"number")); }).first, -1);
}

TEST(RegistryRead, AValueThatGrowsOnEveryQueryGivesUpAfterFiveDataQueries) {
  scoped_calls restore;
  static int queries;
  queries = 0;
  // Whatever buffer it gets, this fake reports ERROR_MORE_DATA and a larger size: 4160 bytes on
  // the first call, 4224 on the second. A reader without a limit on its attempts would loop
  // forever.
  detail::calls().query_value = [](HKEY, LPCWSTR, LPDWORD, LPDWORD type, LPBYTE, LPDWORD size) -> LONG {
    ++queries;
    *type = REG_SZ;
    *size = 4096 + static_cast<DWORD>(queries) * 64;
    return static_cast<LONG>(ERROR_MORE_DATA);
  };
  const auto [code, message] = caught([] { query_raw_value<raw_bytes>(HKEY_LOCAL_MACHINE, L"Growing"); });
  // The code is -1 and not ERROR_MORE_DATA, because giving up is the reader's own decision.
  EXPECT_EQ(code, -1);
  EXPECT_EQ(message, "Cannot query registry data due to 'Growing' value changed too often");
  EXPECT_EQ(queries, 6);  // one size query and five data queries
}

TEST(RegistryRead, AValueThatGrowsOnceIsReadWhole) {
  scoped_calls restore;
  static int queries;
  queries = 0;
  detail::calls().query_value = [](HKEY, LPCWSTR, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) -> LONG {
    ++queries;
    *type = REG_BINARY;
    // The value grows between the first and second query. Call 1 reports 200 bytes, call 2 arrives
    // with room for 200 but now needs 300, and call 3 has the 300 and gets the data.
    const DWORD needed = queries == 1 ? 200 : 300;
    if (*size < needed) {
      *size = needed;
      return static_cast<LONG>(ERROR_MORE_DATA);
    }
    std::memset(data, 0xAB, needed);
    *size = needed;
    return 0;
  };
  const raw_bytes raw = query_raw_value<raw_bytes>(HKEY_LOCAL_MACHINE, L"v");
  // The result has the size of the last query, with no rest of an earlier buffer size.
  EXPECT_EQ(raw.data, std::vector<std::uint8_t>(300, 0xAB));
  EXPECT_EQ(raw.type, REG_BINARY);
  EXPECT_EQ(queries, 3);
}

TEST(RegistryEnum, ValuesAndSubkeysInOrderAndSeveralValuesAtOnce) {
  const key_vessel key = test_key();
  const std::uint32_t one = 1;
  set_value(key, L"b", &one, 4, REG_DWORD);
  write_string(key, L"a", L"text", REG_SZ);
  set_value(key, std::wstring(100, L'n'), &one, 4, REG_DWORD);
  // Created in reverse, so the check on enum_subkeys shows that subkeys come back sorted by name.
  // Values, in contrast, come back in the order they were written: b, a, then the long name.
  create_key(key_path(HKEY_LOCAL_MACHINE, test_root + L"\\child2", KEY_WOW64_64KEY));
  create_key(key_path(HKEY_LOCAL_MACHINE, test_root + L"\\child1", KEY_WOW64_64KEY));

  const auto values = enum_value_names(key);
  EXPECT_EQ(values, (std::vector<value_name_entry>{{L"b", REG_DWORD}, {L"a", REG_SZ}, {std::wstring(100, L'n'), REG_DWORD}}));
  EXPECT_EQ(enum_subkeys(key), (std::vector<std::wstring>{L"child1", L"child2"}));
  EXPECT_TRUE(enum_subkeys(test_key(L"child1")).empty());
  EXPECT_EQ(caught([] { enum_subkeys(test_key(L"missing")); }).first, 2);

  const std::vector<value_name_entry> names{{L"a", REG_SZ}, {L"b", REG_DWORD}};
  const key_handle opened = open_key(key, KEY_QUERY_VALUE);
  // The handle is passed without ownership, so opened remains valid for the second query below.
  // The entries follow the order of the requested names, a before b, not the stored order.
  const multiple_values many = query_multiple_values(key_handle(opened.get(), false), make_value_entries(names));
  ASSERT_EQ(many.entries.size(), 2u);
  EXPECT_EQ(many.entries[0].ve_type, REG_SZ);
  // ve_valueptr is an address held as an integer, hence the cast. The text was written with its
  // NUL, which this wstring constructor needs to find the end.
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(many.entries[0].ve_valueptr)), L"text");
  EXPECT_EQ(many.entries[1].ve_valuelen, 4u);
  EXPECT_EQ(*reinterpret_cast<const std::uint32_t*>(many.entries[1].ve_valueptr), 1u);
  const std::vector<value_name_entry> missing{{L"none", 0}};
  EXPECT_EQ(caught([&] { query_multiple_values(key_handle(opened.get(), false), make_value_entries(missing)); }).second,
            "Registry key or value does not exist: Cannot query multiple values");
}

TEST(RegistryEnum, AKeyThatChangesDuringEveryAttemptFailsAfterFiveAttempts) {
  const key_vessel key = test_key();
  const std::uint32_t one = 1;
  set_value(key, L"v", &one, 4, REG_DWORD);
  // Both statuses can mean that the key changed after its size was queried: fewer values than
  // announced, or a name or value that outgrew its buffer.
  for (const LONG status : {static_cast<LONG>(ERROR_NO_MORE_ITEMS), static_cast<LONG>(ERROR_MORE_DATA)}) {
    // Declared inside the loop, so each round starts from the real table again.
    scoped_calls restore;
    static int info_queries;
    static LONG fail_with;
    info_queries = 0;
    fail_with = status;
    // Announces two values with names of at most one character. The enumeration below delivers
    // only the first, so no attempt can complete.
    detail::calls().query_info = [](HKEY, LPWSTR, LPDWORD, LPDWORD, LPDWORD, LPDWORD, LPDWORD, LPDWORD values,
                                    LPDWORD longest, LPDWORD, LPDWORD, PFILETIME) -> LONG {
      ++info_queries;
      *values = 2;
      *longest = 1;
      return 0;
    };
    detail::calls().enum_value = [](HKEY, DWORD index, LPWSTR name, LPDWORD length, LPDWORD, LPDWORD type, LPBYTE,
                                    LPDWORD) -> LONG {
      // Index 0 yields "v" and index 1 fails with the status of this round.
      if (index == 1) return fail_with;
      name[0] = L'v';
      *length = 1;
      *type = REG_DWORD;
      return 0;
    };
    const auto [code, message] = caught([&] { enum_value_names(key); });
    EXPECT_EQ(code, status);
    EXPECT_EQ(message, "Cannot enumerate key value names (on 64-bit path: HKEY_LOCAL_MACHINE\\" + to_narrow(test_root) + ")");
    // Five size queries show that each attempt starts over with fresh counts instead of going on
    // with old ones.
    EXPECT_EQ(info_queries, 5);
  }
}

TEST(RegistryDelete, MissingThingsAndDeletedKeys) {
  const key_vessel key = test_key(L"victim");
  const std::uint32_t one = 1;
  set_value(key, L"v", &one, 4, REG_DWORD);
  // Two levels below the victim, so that deleting it has to deal with nested subkeys.
  set_value(test_key(L"victim\\sub\\deeper"), L"w", &one, 4, REG_DWORD);

  // Deleting a value is quiet when the value is missing, and also when its key is missing.
  EXPECT_NO_THROW(delete_value(key, L"missing"));
  EXPECT_NO_THROW(delete_value(test_key(L"missing"), L"v"));
  delete_value(key, L"v");
  std::uint32_t out = 0;
  EXPECT_FALSE(try_get_dword(key, L"v", out));

  // delete_tree reports a missing key with 2. delete_key does the same when its flag is false and
  // ignores the missing key when it is true.
  EXPECT_EQ(caught([] { delete_tree(test_key(L"missing")); }).first, 2);
  EXPECT_EQ(caught([] { delete_key(test_key(L"missing"), false); }).first, 2);
  EXPECT_NO_THROW(delete_key(test_key(L"missing"), true));

  // Opened before the deletion and kept open through it. Afterwards the path no longer exists, but
  // this handle still refers to the deleted key and answers with 1018 rather than 2.
  const key_handle held(open_subkey(key_path(HKEY_LOCAL_MACHINE, test_root + L"\\victim", KEY_READ | KEY_WOW64_64KEY)),
                        true);
  delete_key(key, false);
  EXPECT_FALSE(key_exists(key));
  EXPECT_TRUE(key_exists(test_key()));
  const auto [code, message] = caught([&] { get_dword(key_vessel(held.get()), L"v"); });
  EXPECT_EQ(code, 1018);
  EXPECT_EQ(message, "Use of opened key which is scheduled for deletion: Cannot query registry value (on value: v)");
}

TEST(RegistryDelete, AKeyWhoseKernelNameCanNotBeReadIsLeftWhole) {
  // The kernel name of this key is longer than the name query's buffer.
  const std::wstring long_name(250, L'k');
  const std::uint32_t one = 1;
  set_value(test_key(long_name + L"\\child"), L"v", &one, 4, REG_DWORD);
  const auto [code, message] = caught([&] { delete_key(test_key(long_name), false); });
  EXPECT_NE(code, 0);
  EXPECT_EQ(message.rfind("Cannot query kernel mode registry key path", 0), 0u) << message;
  // The child and its value must survive, which requires the kernel name to be queried before
  // anything is deleted. In the other order, a failing name query would leave a half-emptied key
  // behind.
  EXPECT_EQ(enum_subkeys(test_key(long_name)), std::vector<std::wstring>{L"child"});
  EXPECT_EQ(get_dword(test_key(long_name + L"\\child"), L"v"), 1u);
}

TEST(RegistryDelete, DeleteTreeKeepsTheKeyAndKernelNamesRoundTrip) {
  const std::uint32_t one = 1;
  set_value(test_key(L"tree\\a"), L"x", &one, 4, REG_DWORD);
  set_value(test_key(L"tree"), L"y", &one, 4, REG_DWORD);
  delete_tree(test_key(L"tree"));
  EXPECT_TRUE(key_exists(test_key(L"tree")));
  EXPECT_TRUE(enum_subkeys(test_key(L"tree")).empty());
  EXPECT_TRUE(enum_value_names(test_key(L"tree")).empty());

  const key_handle opened = open_key(test_key(L"tree"), KEY_QUERY_VALUE);
  const std::wstring kernel = query_kernel_key_path(opened.get());
  // In kernel names HKEY_LOCAL_MACHINE appears as \REGISTRY\MACHINE. The result can be passed
  // straight to nt_open_key, as the next check does.
  EXPECT_EQ(kernel, L"\\REGISTRY\\MACHINE\\" + test_root + L"\\tree");
  EXPECT_NE(nt_open_key(kernel).get(), nullptr);
  EXPECT_EQ(caught([] { nt_open_key(L"\\REGISTRY\\MACHINE\\SOFTWARE\\kvn_none"); }).second,
            "Unable to open registry key handle using NtOpenKey");
}

TEST(RegistryKeyPath, PathsUpTo255CharactersStayInsideAndCopiesOwnTheirText) {
  // 255 characters is the longest path that is stored inside the object; the check with 256
  // further down shows the other side of the limit.
  const std::wstring long_path(255, L'k');
  key_path path(HKEY_LOCAL_MACHINE, long_path, KEY_WOW64_64KEY, 1);
  EXPECT_TRUE(path.sub_key.is_inline());
  key_path copy(path);
  // Different addresses prove that the copy has its own text and doesn't point into the original.
  EXPECT_NE(copy.sub_key.data(), path.sub_key.data());
  EXPECT_EQ(copy.sub_key.view(), long_path);
  key_path moved(std::move(path));
  EXPECT_EQ(moved.sub_key.view(), long_path);
  // The moved-from path is read on purpose: only its sub key is emptied, while root and options
  // keep their values.
  EXPECT_TRUE(path.sub_key.empty());
  EXPECT_EQ(path.root, HKEY_LOCAL_MACHINE);
  EXPECT_EQ(path.options, 1u);
  EXPECT_FALSE(key_path(HKEY_LOCAL_MACHINE, std::wstring(256, L'k')).sub_key.is_inline());

  // A fixed-access key takes the path over and empties it.
  create_key(key_path(HKEY_LOCAL_MACHINE, test_root, KEY_WOW64_64KEY));
  key_path source(HKEY_LOCAL_MACHINE, test_root, KEY_WOW64_64KEY);
  const query_key opened(std::move(source));
  EXPECT_NE(opened.get(), nullptr);
}

}  // namespace
}  // namespace kvn::registry
