/*
 * Checks export, import and decoding of the .reg text, both in this process and by running the
 * regtool program on a machine folder. Source trees are mostly written as raw typed bytes and read
 * back the same way, so that malformed values and odd names can be set up and compared exactly.
 * The tests of failing imports also compare the store's write count before and after, which shows
 * that a refused text wrote nothing, and a large import has to raise it by exactly one.
 */
#include "tools/regtool/reg_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_bytes.h"
#include "platform/registry/registry_store.h"
#include "platform/registry/registry_users.h"
#include "platform/base/utf16.h"
#include "testing/other_users.h"

namespace kvn::regtool {
namespace {

// Closes its key at the end of the scope, also when a failed ASSERT returns early. Use one holder
// for one open: a second open through out() would overwrite the first handle, which would then
// stay open.
class key_holder {
 public:
  ~key_holder() {
    if (key_) RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// Stores the bytes under the given type as they are, so a test can make values that don't fit
// their type, such as a one-byte REG_DWORD. Missing parent keys are created too. A failed ASSERT
// here returns from this helper only; the calling test goes on.
void put(const std::wstring& path, const std::wstring& name, DWORD type, const std::string& bytes) {
  key_holder key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.out(), nullptr), 0);
  ASSERT_EQ(kvn::platform::registry_set_stored_value(key.get(), name, type, bytes), 0);
}

// The well-formed REG_SZ bytes of a text: L"x" gives 78 00 00 00, and an empty text gives the two
// zero bytes of the terminator.
std::string utf16z(const std::wstring& text) { return kvn::platform::to_utf16le_bytes(text) + std::string(2, '\0'); }

// Binary mode keeps the bytes as they are on disk. A file that can't be opened reads as an empty
// string, so callers see it as a failed comparison.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The arguments are pasted into a shell command, so the caller quotes names that hold backslashes
// or spaces, and may add redirections. Returns the exit code, or -1 when the program didn't end by
// exiting.
int run_regtool(const std::string& machine, const std::string& arguments) {
  std::string command = "KVN_MACHINE='" + machine + "' '" KVN_REGTOOL_PATH "' " + arguments;
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The tree goes from this machine to a file, into a second machine folder, and out to another
// file. Both files must equal the export made in this process, so a value that changed on the way
// shows as a difference.
TEST(RegFile, ExportThenImportIntoAFreshMachineGivesTheSameTree) {
  const std::wstring top = L"SOFTWARE\\RoundTrip";
  put(top, L"", REG_SZ, utf16z(L""));
  put(top, L"plain", REG_SZ, utf16z(L"C:\\Path with \"quotes\""));
  put(top, L"na\u00efve \"name\"\\", REG_SZ, utf16z(L"\u4e2d\u6587"));
  // Without its terminator this can't be written as "abc", since reading that back would add one;
  // the export has to fall back to hex(1), which is checked below.
  put(top, L"no terminator", REG_SZ, kvn::platform::to_utf16le_bytes(L"abc"));
  // Four units: a, NUL, b, NUL. The text ends properly but has a NUL inside, and the explicit
  // length keeps the literal from being cut there.
  put(top, L"inner nul", REG_SZ, kvn::platform::to_utf16le_bytes(std::wstring(L"a\0b\0", 4)));
  put(top, L"expand", REG_EXPAND_SZ, utf16z(L"%SystemRoot%\\x"));
  put(top, L"multi", REG_MULTI_SZ, kvn::platform::to_utf16le_bytes(std::wstring(L"a\0b\0\0", 5)));
  put(top, L"empty multi", REG_MULTI_SZ, std::string());
  put(top, L"dword", REG_DWORD, std::string("\x2a\0\0\x80", 4));
  // One byte instead of four, so the dword: form, which stands for exactly four bytes, doesn't fit
  // it.
  put(top, L"short dword", REG_DWORD, std::string("\x01", 1));
  put(top, L"qword", REG_QWORD, std::string("\x88\x77\x66\x55\x44\x33\x22\x11", 8));
  put(top, L"none", REG_NONE, std::string());
  put(top, L"odd type", 0x12345, std::string("\x01\x02", 2));
  std::string long_binary;
  // As 7 is odd, the first 256 products modulo 256 run through every byte value once, so no byte
  // is left untried.
  for (int i = 0; i < 300; ++i) long_binary.push_back(static_cast<char>(i * 7));
  put(top, L"binary", REG_BINARY, long_binary);
  put(top + L"\\Child\\Grand Child", L"v", REG_DWORD, std::string("\1\0\0\0", 4));
  {
    // A key with neither values nor sub-keys must still get its own line in the text, or the
    // import would have nothing to create it from.
    key_holder empty;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (top + L"\\Empty").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              empty.out(), nullptr),
              0);
  }

  std::wstring original;
  ASSERT_TRUE(export_key(L"HKEY_LOCAL_MACHINE\\" + top, original).ok());
  EXPECT_NE(original.find(L"\"multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"), std::wstring::npos);
  // The stored bytes 2a 00 00 80 are a little-endian number, so dword: shows 8000002a, while the
  // hex(b) line below keeps the bytes in stored order.
  EXPECT_NE(original.find(L"\"dword\"=dword:8000002a\n"), std::wstring::npos);
  EXPECT_NE(original.find(L"\"qword\"=hex(b):88,77,66,55,44,33,22,11\n"), std::wstring::npos);
  EXPECT_NE(original.find(L"\"plain\"=\"C:\\\\Path with \\\"quotes\\\"\"\n"), std::wstring::npos);
  EXPECT_NE(original.find(L"\"no terminator\"=hex(1):"), std::wstring::npos);

  std::string root = kvn::platform::machine::current().root();
  // The second machine has its own folder beside the first one; importing into the source machine
  // would prove nothing, because the tree is already there.
  std::string exported = root + "/export.reg", again = root + "/again.reg", fresh = root + "-fresh";
  ASSERT_EQ(run_regtool(root, "export 'HKLM\\SOFTWARE\\RoundTrip' '" + exported + "'"), 0);
  ASSERT_EQ(run_regtool(fresh, "import '" + exported + "'"), 0);
  ASSERT_EQ(run_regtool(fresh, "export 'HKLM\\SOFTWARE\\RoundTrip' '" + again + "'"), 0);
  std::string file = read_file(exported);
  ASSERT_GE(file.size(), 2u);
  EXPECT_EQ(file.substr(0, 2), "\xFF\xFE");  // UTF-16LE with its byte-order mark
  // export_key ends its lines with LF and encode_file turns these into CR LF, so the expected text
  // takes the same way through both functions before it is compared with the files.
  const std::wstring as_written = decode_file(encode_file(original));  // CR LF line ends
  EXPECT_EQ(decode_file(file), as_written);
  EXPECT_EQ(decode_file(read_file(again)), as_written);
  std::system(("rm -rf '" + fresh + "'").c_str());
}

TEST(RegFile, ImportAppliesDeletionsAndContinuations) {
  // The order of the lines matters. Deep is created first, along with its parent Doomed, which the
  // last line deletes as a tree; "gone" is set and then removed. Later lines therefore have to act
  // on what earlier lines of the same text did. The backslash that ends the "bin" line joins it
  // with the next, giving the four bytes 01 02 03 04.
  const std::wstring text =
      L"Windows Registry Editor Version 5.00\r\n\r\n"
      L"; a comment\r\n"
      L"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Imported\\Doomed\\Deep]\r\n"
      L"\"x\"=dword:1\r\n"
      L"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Imported]\r\n"
      L"\"bin\"=hex:01,02,\\\r\n"
      L"  03,04\r\n"
      L"\"gone\"=\"soon\"\r\n"
      L"\"gone\"=-\r\n"
      L"[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Imported\\Doomed]\r\n";
  auto r = import_text(text);
  ASSERT_TRUE(r.ok()) << r.message;
  key_holder key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Imported", 0, KEY_READ, key.out()), 0);
  kvn::platform::registry_stored_value value;
  ASSERT_EQ(kvn::platform::registry_query_stored_value(key.get(), L"bin", value), 0);
  EXPECT_EQ(value.bytes, std::string("\1\2\3\4", 4));
  EXPECT_EQ(kvn::platform::registry_query_stored_value(key.get(), L"gone", value), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  key_holder doomed;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Imported\\Doomed", 0, KEY_READ, doomed.out()),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
}

TEST(RegFile, BadTextGivesALineNumberedError) {
  const std::wstring header = L"Windows Registry Editor Version 5.00\n";
  struct Case {
    std::wstring text;
    std::string message;
  };
  const Case cases[] = {
      {L"REGEDIT4\n", "line 1: not a registry file"},
      {L"", "empty file"},
      {header + L"\"v\"=dword:1\n", "line 2: a value before the first key"},
      {header + L"[HKEY_NOWHERE\\x]\n", "line 2: unknown root key"},
      {header + L"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bad\n", "line 2: a key line must end with ']'"},
      {header + L"[HKLM\\SOFTWARE\\Bad]\n\"v\"=\"open\n", "line 3: unterminated string"},
      {header + L"[HKLM\\SOFTWARE\\Bad]\n\"v\"=dword:123456789\n", "line 3: dword: needs"},
      {header + L"[HKLM\\SOFTWARE\\Bad]\n\"v\"=hex:01,zz\n", "line 3: bad hex byte list"},
      {header + L"[HKLM\\SOFTWARE\\Bad]\n\"v\"=hex(q):01\n", "line 3: bad hex(type)"},
      {header + L"[HKLM\\SOFTWARE\\Bad]\nv=1\n", "line 3: a value name must be"},
      {header + L"[HKLM\\SOFTWARE\\Bad]\n\"v\"\n", "line 3: '=' expected"},
      {header + L"[-HKLM]\n", "line 2: a root key cannot be deleted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = import_text(c.text);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
  }
}

// A failed open of any kind counts as absent, a refused one too, so it should be asked under a uid
// that may read the key.
bool key_exists(HKEY root, const std::wstring& path) {
  key_holder key;
  return RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.out()) == 0;
}

// The value's raw bytes, or a text in angle brackets that tells in a failed comparison whether the
// key or the value was missing.
std::string value_of(HKEY root, const std::wstring& path, const std::wstring& name) {
  key_holder key;
  kvn::platform::registry_stored_value value;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.out()) != 0) return "<no key>";
  if (kvn::platform::registry_query_stored_value(key.get(), name, value) != 0) return "<no value>";
  return value.bytes;
}

// Meant to be compared before and after a call: the same number means that no update reached the
// store, one more means a single update.
std::uint64_t store_writes() { return kvn::platform::registry_store::machine_store().write_count(); }

TEST(RegFile, ImportAppliesTheWholeFileOrNothing) {
  struct Reset {
    ~Reset() { kvn::platform::set_registry_effective_uid_for_testing(std::nullopt); }
  } reset;
  // A standard user (neither root nor the machine folder's owner), in its own hive.
  kvn::platform::set_registry_effective_uid_for_testing(kvn::testing::standard_user_uid());
  // Sets up the key that the body below changes and then deletes, so a partly applied import would
  // show in it.
  ASSERT_TRUE(import_text(L"Windows Registry Editor Version 5.00\n[HKCU\\Software\\Whole\\Old]\n\"kept\"=dword:7\n").ok());
  std::wstring too_deep = L"HKCU\\Software\\Whole";
  for (int i = 0; i < 508; ++i) too_deep += L"\\d";  // 2 + 2 + 508 components: one beyond the limit
  const std::wstring body =
      L"Windows Registry Editor Version 5.00\n\n"
      L"[HKCU\\Software\\Whole\\New]\n"
      L"\"a\"=\"x\"\n"
      L"[HKCU\\Software\\Whole\\Old]\n"
      L"\"kept\"=-\n"
      L"\"b\"=dword:1\n"
      L"[-HKCU\\Software\\Whole\\Old]\n"
      L"[HKCU\\Software\\Whole\\New\\Sub]\n";
  struct Case {
    std::wstring last_line;
    LONG status;
    std::string message;
  };
  // The first line fails while the text is being read. The other three are well-formed and are
  // refused only when applied, after the changes of the lines above them, so they show that those
  // changes are taken back and that the line number is still known then.
  const Case cases[] = {
      {L"\"c\"=dword:123456789\n", static_cast<LONG>(ERROR_INVALID_DATA), "line 10: dword: needs"},
      {L"[" + too_deep + L"]\n", static_cast<LONG>(ERROR_INVALID_PARAMETER), "line 10: cannot create the key: error 87"},
      {L"[HKLM\\SOFTWARE\\NotMine]\n", static_cast<LONG>(ERROR_ACCESS_DENIED), "line 10: cannot create the key: error 5"},
      {L"[-HKU\\.DEFAULT]\n", static_cast<LONG>(ERROR_ACCESS_DENIED), "line 10: cannot delete the key: error 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::uint64_t writes = store_writes();
    auto r = import_text(body + c.last_line);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
    // The keys could also look right if the changes had been written and then undone in a second
    // update; the unchanged count rules that out.
    EXPECT_EQ(store_writes(), writes);
    EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, L"Software\\Whole\\New"));
    EXPECT_EQ(value_of(HKEY_CURRENT_USER, L"Software\\Whole\\Old", L"kept"), std::string("\7\0\0\0", 4));
  }
  // Without the bad line the same file applies.
  ASSERT_TRUE(import_text(body).ok());
  // The same body without a bad line goes through: "a" holds x and its terminator, 78 00 00 00,
  // and the tree deletion removes Old even though earlier lines of the body changed it.
  EXPECT_EQ(value_of(HKEY_CURRENT_USER, L"Software\\Whole\\New", L"a"), std::string("x\0\0\0", 4));
  EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, L"Software\\Whole\\Old"));
}

TEST(RegFile, TheProgramsImportOfAFileWithABadLastLineChangesNothing) {
  std::string root = kvn::platform::machine::current().root();
  std::string file = root + "/bad-last-line.reg";
  std::wstring too_deep = L"HKLM\\SOFTWARE\\Program";
  // With HKLM counted as one component this makes 1 + 2 + 509 = 512, the same depth that is one
  // too many in the test above, where HKCU counts as two.
  for (int i = 0; i < 509; ++i) too_deep += L"\\d";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the program reads it.
  std::ofstream(file, std::ios::binary) << encode_file(
      L"Windows Registry Editor Version 5.00\n\n[HKLM\\SOFTWARE\\Program]\n\"v\"=dword:1\n[" + too_deep + L"]\n");
  EXPECT_EQ(run_regtool(root, "import '" + file + "'"), 2);
  EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Program"));
  EXPECT_TRUE(key_exists(HKEY_LOCAL_MACHINE, L"SOFTWARE"));  // the store still reads
  // The argument isn't quoted here: the C++ literal holds two backslashes, and the shell reduces
  // them to the one that the program gets.
  EXPECT_EQ(run_regtool(root, "query HKLM\\\\SOFTWARE >/dev/null"), 0);
}

TEST(RegFile, TheProgramNamesADamagedRegistryAndWhatToDo) {
  // A machine folder of its own, since the test damages the store and the other tests go on using
  // the shared one.
  const std::string root = kvn::platform::machine::current().root() + "-damaged";
  ASSERT_EQ(run_regtool(root, "set 'HKLM\\SOFTWARE\\Damaged' v REG_DWORD 1"), 0);
  const std::string db = root + "/registry/store.db";
  // Emptied, while its write-ahead log (which a program's end leaves in place) holds the keys.
  ASSERT_GT(std::filesystem::file_size(db + "-wal"), 0u);
  std::filesystem::resize_file(db, 0);
  const std::string said = root + "-said.txt";
  EXPECT_EQ(run_regtool(root, "query 'HKLM\\SOFTWARE\\Damaged' 2>'" + said + "'"), 2);
  const std::string text = read_file(said);
  // The registry's line names the file and, first, the copy to keep: the folder holds
  // every key the file still has.
  const std::string advice = "keep a copy of the folder first (cp -a " + root + "/registry " + root +
                             "/registry.kept), then restore the file from a backup, or remove the folder " + root +
                             "/registry";
  const std::size_t layer = text.find("registry: the registry file " + db);
  ASSERT_NE(layer, std::string::npos) << text;
  // Cut at the line's end, so the advice has to stand on the registry's own line and not just
  // somewhere in the output.
  EXPECT_NE(text.substr(layer, text.find('\n', layer) - layer).find(advice), std::string::npos) << text;
  // Said once: regtool's own line, below it, points to it rather than saying it again.
  EXPECT_EQ(text.find(advice), text.rfind(advice)) << text;
  const std::size_t own = text.find("regtool: ");
  ASSERT_NE(own, std::string::npos) << text;
  EXPECT_GT(own, layer) << text;
  // 1015 is ERROR_REGISTRY_CORRUPT. The line is compared whole, so the program's message can't
  // repeat the advice or add to it.
  EXPECT_EQ(text.substr(own, text.find('\n', own) - own),
            "regtool: cannot open HKLM\\SOFTWARE\\Damaged: error 1015 (the registry's line above says why)")
      << text;
  std::system(("rm -rf '" + root + "' '" + said + "'").c_str());
}

// What the registry could not hold as written is refused with its line, and the
// store stays as it was: a NUL inside a key name (which would cut the name), an
// empty name component (which would vanish), a UTF-16 file that ends in half a
// character (which would be lost).
TEST(RegFile, ImportRefusesWhatTheRegistryCannotHoldAsWritten) {
  using namespace std::string_literals;
  ASSERT_TRUE(import_text(L"Windows Registry Editor Version 5.00\n[HKLM\\SOFTWARE\\Held]\n\"v\"=dword:1\n").ok());
  const std::wstring body = L"Windows Registry Editor Version 5.00\n\n[HKLM\\SOFTWARE\\Held]\n\"v\"=dword:2\n";
  struct Case {
    std::string file;  // the file's bytes
    std::string message;
  };
  const Case cases[] = {
      {encode_file(body + L"[HKLM\\SOFTWARE\\Cut\0Off]\n"s + L"\"w\"=dword:3\n"),
       "line 5: a key name can't hold a NUL character"},
      {encode_file(body + L"[-HKLM\\SOFTWARE\0\\Held]\n"s), "line 5: a key name can't hold a NUL"},
      {encode_file(body + L"[HKLM\\SOFTWARE\\\\Held]\n"), "line 5: a key name can't have an empty component"},
      {encode_file(body + L"[HKLM\\\\SOFTWARE]\n"), "line 5: a key name can't have an empty component"},
      {encode_file(body + L"[-HKLM\\SOFTWARE\\Held\\\\]\n"), "line 5: a key name can't have an empty component"},
      {encode_file(body + L"[HKLM\\SOFTWARE\\Odd]\n\"x\"=dword:4\n") + "A",
       "line 7: the UTF-16 text ends in half a character"},
      {encode_file(body) + "\x41", "line 5: the UTF-16 text ends in half a character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::uint64_t writes = store_writes();
    const result r = import_file(c.file);
    EXPECT_EQ(r.status, static_cast<LONG>(ERROR_INVALID_DATA));
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
    EXPECT_EQ(store_writes(), writes);
    EXPECT_EQ(value_of(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Held", L"v"), std::string("\1\0\0\0", 4));
    // Cut is the key that would appear if the name were silently ended at its NUL.
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Cut"));
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Odd"));
  }
  // The same through the program, from a UTF-16 file on disk.
  const std::string root = kvn::platform::machine::current().root();
  const std::string file = root + "/nul-in-name.reg";
  std::ofstream(file, std::ios::binary) << cases[0].file;
  EXPECT_EQ(run_regtool(root, "import '" + file + "' 2>/dev/null"), 2);
  EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Cut"));
  // A single trailing backslash still names the key itself, and a file of whole
  // characters applies.
  ASSERT_TRUE(import_file(encode_file(body + L"[HKLM\\SOFTWARE\\Held\\]\n\"w\"=dword:5\n")).ok());
  EXPECT_EQ(value_of(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Held", L"w"), std::string("\5\0\0\0", 4));
}

TEST(RegFile, ImportOfManyValuesIsOneStoreUpdate) {
  std::wstring text = L"Windows Registry Editor Version 5.00\n\n[HKLM\\SOFTWARE\\Many]\n";
  // The decimal digits of i are read as hex by dword:, so value4999 holds 0x4999, stored as 99 49
  // 00 00, which the last check expects.
  for (int i = 0; i < 5000; ++i) text += L"\"value" + std::to_wstring(i) + L"\"=dword:" + std::to_wstring(i) + L"\n";
  std::uint64_t writes = store_writes();
  auto r = import_text(text);
  ASSERT_TRUE(r.ok()) << r.message;
  // Exactly one update for 5000 values and their key; an update for each value would raise the
  // count by thousands.
  EXPECT_EQ(store_writes(), writes + 1);
  key_holder key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Many", 0, KEY_READ, key.out()), 0);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            0);
  EXPECT_EQ(values, 5000u);
  EXPECT_EQ(value_of(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Many", L"value4999"), std::string("\x99\x49\0\0", 4));
}

TEST(RegFile, OddNamesRoundTripAndLineBreaksAreRefusedByName) {
  const std::wstring top = L"SOFTWARE\\Odd";
  // Names made of characters that the text gives a meaning to (quotes, brackets, =, ;, a leading
  // dash), with spaces at the ends, and with a character beyond U+FFFF, which takes two UTF-16
  // units.
  const std::wstring key_names[] = {L"quote \"q\"", L"eq=[x]", L"]", L"[", L" spaced ", L";semi", L"-dash",
                                    L"caf\u00e9 \u4e2d \U0001F600"};
  // A value really named @ must stay apart from the default value, which the format writes as a
  // bare @ without quotes. Names that end in a backslash test that it is escaped and doesn't
  // swallow the closing quote.
  const std::wstring value_names[] = {L"back\\slash\\", L"\"", L"a=b", L"[k]", L"@", L"-", L" ", L";",
                                      L"\u00fcber \U0001F600", L"end\\"};
  for (const auto& k : key_names) {
    // The data is the name followed by a backslash, a quote and =, so escaping is tested in the
    // data as well, and values that got mixed up would differ.
    for (const auto& v : value_names) put(top + L"\\" + k, v, REG_SZ, utf16z(v + L"\\\"="));
    put(top + L"\\" + k, L"", REG_SZ, utf16z(L""));  // the empty default value
  }
  std::wstring first;
  auto r = export_key(L"HKLM\\" + top, first);
  ASSERT_TRUE(r.ok()) << r.message;
  // Without this deletion the checks below could pass on the values stored by put, even if the
  // import did nothing.
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, top.c_str()), 0);
  r = import_text(first);
  ASSERT_TRUE(r.ok()) << r.message;
  for (const auto& k : key_names) {
    SCOPED_TRACE(kvn::platform::to_utf8(k));
    for (const auto& v : value_names) EXPECT_EQ(value_of(HKEY_LOCAL_MACHINE, top + L"\\" + k, v), utf16z(v + L"\\\"="));
    EXPECT_EQ(value_of(HKEY_LOCAL_MACHINE, top + L"\\" + k, L""), utf16z(L""));
  }
  std::wstring second;
  ASSERT_TRUE(export_key(L"HKLM\\" + top, second).ok());
  // Equal texts show that the order of keys and values survives the import too, beyond the single
  // values checked above.
  EXPECT_EQ(second, first);

  // A line break in a name would end the line early (and could start a line of
  // its own choosing): such names are refused, by name.
  struct Case {
    std::wstring key;
    std::wstring value;
    std::string message;
  };
  // In the second case the part between two backslashes is a key named x], CR, LF,
  // [HKEY_LOCAL_MACHINE; written as it is, it would close its own line and open a section for
  // another key. The messages show the breaks as the visible characters \r and \n, so a message
  // stays on one line.
  const Case cases[] = {
      {top + L"\\Breaks\\a\nb", L"v", "key \"HKEY_LOCAL_MACHINE\\SOFTWARE\\Odd\\Breaks\\a\\nb\""},
      {top + L"\\Breaks\\x]\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Elsewhere", L"v", "\\r\\n[HKEY_LOCAL_MACHINE"},
      {top + L"\\Breaks\\c", L"line\rbreak", "value \"line\\rbreak\" of HKEY_LOCAL_MACHINE\\SOFTWARE\\Odd\\Breaks\\c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    put(c.key, c.value, REG_DWORD, std::string("\1\0\0\0", 4));
    std::wstring text;
    r = export_key(L"HKLM\\" + top, text);
    EXPECT_EQ(r.status, static_cast<LONG>(ERROR_INVALID_DATA));
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
    // Removes this case's key, since the next export covers the same tree and would otherwise meet
    // this bad name again.
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, (top + L"\\Breaks").c_str()), 0);
  }
}

TEST(RegFile, DecodesEveryFileEncoding) {
  std::wstring text = L"Windows \u00e9";
  EXPECT_EQ(decode_file(encode_file(text)), text);
  // The UTF-8 mark EF BB BF must not turn up in the text, so this gives the same result as the
  // line below without it; C3 A9 is é in UTF-8.
  EXPECT_EQ(decode_file("\xEF\xBB\xBFWindows \xC3\xA9"), text);
  EXPECT_EQ(decode_file("Windows \xC3\xA9"), text);
  // The line ends change on encoding and decoding leaves them so: a LF comes back as CR LF, and a
  // text with line breaks isn't restored exactly.
  EXPECT_EQ(decode_file(encode_file(L"a\nb")), L"a\r\nb");
}

}  // namespace
}  // namespace kvn::regtool
