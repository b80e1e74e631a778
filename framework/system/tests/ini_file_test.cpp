/*
 * Checks the INI document from bytes to sections and back: parsing, serializing, finding sections,
 * typed reads, comparing two trees, and loading and saving files under a lock. The parsing tests
 * build byte buffers in memory, so no file takes part in them; the file tests go through
 * Windows-style handles and paths on the machine's drive C. Many expectations come in pairs, a
 * result and the last error, so the last error must be read before another call can change it.
 * Child processes play the parts that need a process of their own: a writer that holds a lock, and
 * a save under a file size limit.
 */
#include "framework/system/ini_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/text_conversion.h"
#include "framework/system/files.h"
#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/base/utf16.h"
#include "platform/files/file_locks.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "testing/child_process.h"

namespace kvn::ini {
namespace {

using bytes = std::vector<std::uint8_t>;

// Builds the expected bytes by a path that does not use the document's own serializer. A character
// beyond U+FFFF becomes two units, so U+1F600 adds four bytes: 3D D8 00 DE.
bytes utf16le(std::wstring_view text, bool mark = true) {
  bytes out;
  if (mark) out = {0xFF, 0xFE};
  const std::string units = platform::to_utf16le_bytes(text);
  out.insert(out.end(), units.begin(), units.end());
  return out;
}

bytes of(std::string_view text) { return bytes(text.begin(), text.end()); }

ini_file parsed(const bytes& data) {
  ini_file document;
  document.parse(data.data(), data.size());
  return document;
}

TEST(IniSerialize, TheExampleDocumentAndAFreshOne) {
  ini_file document;
  document.get_section(L"A").values[L"x"] = L"1";
  document.get_section(L"A.B").values[L"y"] = L"2";
  document.get_section(L"C");
  // The stray bytes show that serialize replaces what the buffer holds; if it appended, the
  // comparison below would fail.
  bytes out{9, 9};
  ASSERT_TRUE(document.serialize(out));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // Every section starts with an empty line and carries its full dotted path. A child follows its
  // parent's values and comes before the parent's next sibling, and a section without values still
  // gets its header.
  EXPECT_EQ(out, utf16le(L"\r\n[A]\r\nx=1\r\n\r\n[A.B]\r\ny=2\r\n\r\n[C]\r\n"));

  // A document nobody has filled is UTF-16 little endian by default, so its output is the byte
  // order mark alone.
  ASSERT_TRUE(ini_file().serialize(out));
  EXPECT_EQ(out, (bytes{0xFF, 0xFE}));

  // The value 7 lies outside the encodings serialize can write. The failure must also empty the
  // buffer, so that a caller can't mistake old bytes for output.
  document.encoding = static_cast<text_encoding>(7);
  out = {1};
  EXPECT_FALSE(document.serialize(out));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(out.empty());
}

TEST(IniParse, LinesSectionsAndValues) {
  struct Case {
    const char* text;
    const wchar_t* section;
    const wchar_t* name;
    const wchar_t* value;  // null: the value is absent
  };
  // The first equals sign splits a line, so "k = v = w" gives the name "k" and the value "v = w".
  // For a repeated name the first value stays, whatever the case of the name. A header without its
  // closing bracket mutes the lines after it until the next complete header, and a header seen
  // again, as "[ s ]", adds to the section already there. A lone carriage return does not end a
  // line, but blanks and a final 0x1A are trimmed.
  const Case cases[] = {
      {"[s]\nk = v = w\n", L"s", L"k", L"v = w"},
      {"[s]\r\nKey=1\r\nKEY=2\r\n", L"s", L"key", L"1"},
      {"[s]\n=v\n", L"s", L"", L"v"},
      {"[s]\nk=v ;x\n", L"s", L"k", L"v ;x"},
      {"k=before\n[s]\n", L"s", L"k", nullptr},
      {"[s]\n;k=1\n#j=2\n", L"s", L"k", nullptr},
      {"[s]\n#j=2\n", L"s", L"#j", nullptr},
      {"[s]\n[x\nk=muted\n[t]\nk=back\n", L"s", L"k", nullptr},
      {"[s]\n[x\nk=muted\n[t]\nk=back\n", L"t", L"k", L"back"},
      {"[s]\nk=1\n[t]\n[ s ]\nj=2\n", L"s", L"j", L"2"},
      {"[s]\nno equals sign\n", L"s", L"no equals sign", nullptr},
      {"[s]\n\t k \t=\t \"quoted\"\x1a\r\n", L"s", L"k", L"\"quoted\""},
      {"[s]\nk=v\rj=w", L"s", L"k", L"v\rj=w"},
      {"[a.b]\nk=deep", L"a.b", L"k", L"deep"},
  };
  for (const Case& c : cases) {
    const ini_file document = parsed(of(c.text));
    const section* s = document.find_section(c.section, L".");
    ASSERT_NE(s, nullptr) << c.text;
    const auto found = s->values.find(c.name);
    // A null expectation means the name must not be there at all, which differs from a name with
    // empty text.
    if (!c.value) {
      EXPECT_EQ(found, s->values.end()) << c.text;
    } else {
      ASSERT_NE(found, s->values.end()) << c.text;
      EXPECT_EQ(found->second, c.value) << c.text;
    }
  }
  // A header that is never closed creates no section. Below, "[a.b]" makes two levels, and the
  // name list gives only the top one.
  EXPECT_EQ(parsed(of("[x\nk=1\n")).sections.size(), 0u);
  EXPECT_EQ(parsed(of("[a.b]\n")).get_section_names(), std::vector<std::wstring>{L"a"});
}

TEST(IniParse, EncodingsFromTheByteOrderMarkAndRoundTrips) {
  struct Case {
    bytes data;
    text_encoding encoding;
    std::size_t sections;
  };
  // The body has the exact form serialize writes, with the leading empty line, CRLF and no blanks
  // around the equals sign, because the round trip compares whole buffers.
  const bytes utf8_body = of("\r\n[Zoë]\r\nκ=\xF0\x9F\x98\x80 v\r\n");
  bytes utf8_marked = {0xEF, 0xBB, 0xBF};
  utf8_marked.insert(utf8_marked.end(), utf8_body.begin(), utf8_body.end());
  const bytes le = utf16le(L"\r\n[Zoë]\r\nκ=\U0001F600 v\r\n");
  bytes be = {0xFE, 0xFF};
  // Starts behind the little endian mark and swaps the two bytes of each unit, so 0D 00 becomes 00
  // 0D. The order of the units stays, also inside a surrogate pair.
  for (std::size_t i = 2; i + 1 < le.size(); i += 2) {
    be.push_back(le[i + 1]);
    be.push_back(le[i]);
  }
  const Case round_trips[] = {{utf8_marked, text_encoding::utf8, 1}, {le, text_encoding::utf16_le, 1},
                              {be, text_encoding::utf16_be, 1}};
  for (const Case& c : round_trips) {
    const ini_file document = parsed(c.data);
    EXPECT_EQ(document.encoding, c.encoding);
    // The capital O shows that section names are found without regard to case.
    EXPECT_EQ(document.find_section(L"ZOë", L".")->get_string(L"κ", L""), L"\U0001F600 v");
    bytes out;
    ASSERT_TRUE(document.serialize(out));
    EXPECT_EQ(out, c.data) << static_cast<int>(c.encoding);
  }
  // A UTF-8 file without a mark is written back with one.
  bytes out;
  ASSERT_TRUE(parsed(utf8_body).serialize(out));
  EXPECT_EQ(out, utf8_marked);

  // No bytes at all count as UTF-8. Half a unit at the end of UTF-16 data, or a malformed UTF-8
  // sequence such as C3 28, must not lose the section read before it.
  const Case marks[] = {{{}, text_encoding::utf8, 0},
                        {{0xFF, 0xFE}, text_encoding::utf16_le, 0},
                        {{0xFE, 0xFF}, text_encoding::utf16_be, 0},
                        {{0xFE, 0xFF, 0, '[', 0, 's', 0, ']', 0}, text_encoding::utf16_be, 1},
                        {{0xFF, 0xFE, '[', 0, 's', 0, ']', 0, 'x'}, text_encoding::utf16_le, 1},
                        {of("[s]\n\xC3\x28=bad utf8"), text_encoding::utf8, 1}};
  for (const Case& c : marks) {
    const ini_file document = parsed(c.data);
    EXPECT_EQ(document.encoding, c.encoding) << c.data.size();
    EXPECT_EQ(document.sections.size(), c.sections) << c.data.size();
  }
}

TEST(IniSections, DottedNamesAndFinding) {
  ini_file document;
  // Creating a path keeps an empty part as a level of its own: "a..b" becomes "a", then "", then
  // "b". The returned reference is the node inside the tree, not a copy.
  section& deep = document.get_section(L"a..b");
  EXPECT_EQ(&deep, &document.sections.at(L"a").sections.at(L"").sections.at(L"b"));
  document.get_section(L"a.b").values[L"k"] = L"v";
  struct Case {
    const wchar_t* path;
    const wchar_t* separators;
    const section* expected;
  };
  const section* a = &document.sections.at(L"a");
  const section* ab = &a->sections.at(L"b");
  // Finding is different from creating: a run of separators after a name counts as one, so "a..b"
  // leads to the "b" directly below "a". A separator at the end finds nothing, even though "a" has
  // a child with an empty name here. Each character of the second argument is a separator, hence
  // "a/.b" with "/." also works.
  const Case cases[] = {
      {L"", L".", nullptr},       {L"A", L".", a},          {L"a.", L".", nullptr},  {L"a..b", L".", ab},
      {L"a/.b", L"/.", ab},       {L"a/b", L".", nullptr},  {L".b", L".", nullptr},  {L"A.B", L".", ab},
      {L"a.missing", L".", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(document.find_section(c.path, c.separators), c.expected) << to_narrow(c.path);
  // Looking up a path doesn't create it: ".b" is found only after get_section has made the
  // empty-named section and its child.
  EXPECT_EQ(document.find_section(L".b", L"."), nullptr);
  document.get_section(L".b");
  EXPECT_NE(document.find_section(L".b", L"."), nullptr);

  bytes out;
  document.encoding = text_encoding::utf8;
  document.get_section(L"a").values[L"top"] = L"1";
  ASSERT_TRUE(document.serialize(out));
  // Skips the three bytes of the UTF-8 mark. The empty name sorts first, and an empty level shows
  // in the headers as "[]", "[a.]" and "[a..b]".
  EXPECT_EQ(std::string(out.begin() + 3, out.end()),
            "\r\n[]\r\n\r\n[.b]\r\n\r\n[a]\r\ntop=1\r\n\r\n[a.]\r\n\r\n[a..b]\r\n\r\n[a.b]\r\nk=v\r\n");
}

TEST(IniGetters, NumbersStringsAndTheLastError) {
  const ini_file document = parsed(of("[s]\nn=12abc\nbig=99999999999\nword=abc\nneg= -7\nmax=2147483647\n"
                                      "min=-2147483648\nover=2147483648\nhuge=99999999999999999999\n"));
  const section& s = document.sections.at(L"s");
  struct Case {
    const wchar_t* name;
    std::int32_t value;
    std::int64_t value64;
    DWORD error;
  };
  // Leading digits are enough, so "12abc" reads as 12. Text without a number, or one out of range,
  // gives the default and 1804; a missing name gives the default and 3. The value 2147483648 is
  // one above the 32-bit maximum, so get_int refuses it and get_int64 takes it.
  const Case cases[] = {
      {L"n", 12, 12, 0},
      {L"big", -5, 99999999999, 1804},
      {L"word", -5, 0, 1804},
      {L"neg", -7, -7, 0},
      {L"max", 2147483647, 2147483647, 0},
      {L"min", -2147483647 - 1, -2147483648LL, 0},
      {L"over", -5, 2147483648LL, 1804},
      {L"huge", -5, 0, 1804},
      {L"missing", -5, 0, 3},
  };
  for (const Case& c : cases) {
    // A marker no getter reports: an expected 0 then proves that the getter itself set the last
    // error.
    SetLastError(99);
    EXPECT_EQ(s.get_int(c.name, -5), c.value) << to_narrow(c.name);
    EXPECT_EQ(GetLastError(), c.error) << to_narrow(c.name);
    SetLastError(99);
    EXPECT_EQ(s.get_int64(c.name), c.value64) << to_narrow(c.name);
    // These two values fail only as 32-bit numbers. The names are compared as views because
    // comparing the pointers would compare addresses.
    EXPECT_EQ(GetLastError(), std::wstring_view(c.name) == L"big" || std::wstring_view(c.name) == L"over" ? 0 : c.error)
        << to_narrow(c.name);
  }
  EXPECT_EQ(s.get_string(L"WORD", L"d"), L"abc");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(s.get_string(L"none", L"d"), L"d");
  EXPECT_EQ(GetLastError(), 3u);
  // Names come back sorted, not in file order, where "n" is first.
  EXPECT_EQ(s.get_value_names().front(), L"big");
}

TEST(IniDiff, ChangedAndOnlyInFirstDeepestFirst) {
  const ini_file old_tree = parsed(of("[s]\nk=1\ncase=abc\nK2=same\ngone=x\n[s.t]\nd=1\n[u]\nv=1\n"));
  const ini_file new_tree = parsed(of("[s]\nk=2\ncase=ABC\nk2=same\nnew=y\n[s.t]\nd=2\n"));
  std::vector<std::wstring_view> path;
  std::vector<value_change> changed, removed, added;
  // The first call lists changed values and those only in the old tree. The second swaps the trees
  // to find the added ones and passes null for changes, which are already known. The path is
  // working storage that each call must leave empty.
  diff_sections(old_tree, new_tree, path, &changed, &removed);
  diff_sections(new_tree, old_tree, path, nullptr, &added);
  EXPECT_TRUE(path.empty());
  // Values compare with case, so "abc" to "ABC" is a change, while the names "K2" and "k2" are the
  // same. In one-sided entries the value stands in the last field and the third is empty.
  EXPECT_EQ(changed, (std::vector<value_change>{{L"s.t", L"d", L"1", L"2"},
                                                {L"s", L"case", L"abc", L"ABC"},
                                                {L"s", L"k", L"1", L"2"}}));
  EXPECT_EQ(removed, (std::vector<value_change>{{L"s", L"gone", L"", L"x"}, {L"u", L"v", L"", L"1"}}));
  EXPECT_EQ(added, (std::vector<value_change>{{L"s", L"new", L"", L"y"}}));
}

TEST(IniFiles, LoadSaveAndTheOneShotReaders) {
  files::set_file_content(L"C:\\ini\\empty.ini", "", 0);
  ini_file document;
  document.get_section(L"kept");
  SetLastError(99);
  ASSERT_TRUE(document.load(L"C:\\ini\\empty.ini"));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(document.encoding, text_encoding::utf8);
  EXPECT_TRUE(document.sections.empty());
  {
    const file_handle_holder file(CreateFileW(L"C:\\ini\\empty.ini", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                     OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(document.save(file.get()));
    EXPECT_EQ(files::get_file_content(file.get()), (bytes{0xEF, 0xBB, 0xBF}));
  }
  // A shorter document cuts the file after itself.
  const bytes long_text = of("[s]\nk=1\nlong=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n");
  files::set_file_content(L"C:\\ini\\cut.ini", long_text.data(), long_text.size());
  ASSERT_TRUE(document.load(L"C:\\ini\\cut.ini"));
  document.sections.at(L"s").values.erase(L"long");
  {
    // The handle shares nothing, so this scope must close it before read_int opens the same path.
    const file_handle_holder file(CreateFileW(L"C:\\ini\\cut.ini", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                     OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(document.save(file.get()));
  }
  EXPECT_EQ(read_int(L"C:\\ini\\cut.ini", L"s", L"k", 5), 1);
  EXPECT_EQ(read_string(L"C:\\ini\\cut.ini", L"s", L"long", L"none"), L"none");
  EXPECT_EQ(GetLastError(), 3u);
  // The mark takes 3 bytes; the empty line, "[s]" and "k=1" with their line ends take 2 + 5 + 5 =
  // 12.
  EXPECT_EQ(files::get_file_size(L"C:\\ini\\cut.ini"), 3u + 12u);

  // A failed load keeps the document.
  EXPECT_FALSE(document.load(L"C:\\ini\\missing.ini"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_NE(document.find_section(L"s", L"."), nullptr);
  // The one-shot readers return the default in both cases; the last error tells a missing file
  // from a missing name, which gives 3.
  EXPECT_EQ(read_int(L"C:\\ini\\missing.ini", L"s", L"k", 5), 5);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(read_string(L"C:\\ini\\missing.ini", L"s", L"k", L"d"), L"d");
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(IniFiles, PlainContentReadsTheSameWithConfigparser) {
  ini_file document;
  document.encoding = text_encoding::utf8;
  document.get_section(L"General").values[L"Name"] = L"Ünïcode value";
  document.get_section(L"General").values[L"Count"] = L"42";
  document.get_section(L"General.Sub").values[L"path"] = L"C:\\Program Files\\x";
  document.get_section(L"Other").values[L"empty"] = L"";
  document.get_section(L"Other").values[L"url"] = L"http://h/a?b=c";
  {
    const file_handle_holder file(CreateFileW(L"C:\\conf.ini", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                                                     nullptr));
    ASSERT_TRUE(document.save(file.get()));
  }
  const std::string host = platform::machine::current().drive_folder('C') + "/conf.ini";
  // The script keeps the case of names, turns off interpolation and drops the mark, so it prints
  // what the file holds. Python opens the file by its host path.
  const std::string command =
      "python3 -c 'import configparser,sys\n"
      "p=configparser.ConfigParser(interpolation=None)\np.optionxform=str\n"
      "p.read(sys.argv[1],encoding=\"utf-8-sig\")\n"
      "for s in p.sections():\n  for k,v in p.items(s): print(s+\"|\"+k+\"|\"+v)' " + host;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[256];
  while (std::size_t n = fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
  ASSERT_EQ(pclose(pipe), 0) << output;
  // Count precedes Name because the document writes names sorted. The literal is split after \xAF
  // since a hex escape would take in the "c" that follows.
  EXPECT_EQ(output,
            "General|Count|42\nGeneral|Name|\xC3\x9Cn\xC3\xAF" "code value\nGeneral.Sub|path|C:\\Program Files\\x\n"
            "Other|empty|\nOther|url|http://h/a?b=c\n");
}

KVN_TEST_CHILD(ini_writer) {
  // Holds the exclusive range lock while it writes the file in two halves.
  const std::wstring path = to_wide(argv[1]);
  // Sharing is wide open, so a reader can open the file and only the range lock keeps it out.
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, 0,
                                  nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  OVERLAPPED range{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 0xFFFFFFFF, 0, &range)) return 2;
  const std::string first = "[s]\nfirst=1\n";
  const std::string second = "last=2\n";
  DWORD written = 0;
  // Cuts old content at position 0, and only once the lock is held. "half" is said after the first
  // write, so the parent knows that the lock is taken and the file incomplete.
  SetEndOfFile(file);
  WriteFile(file, first.data(), static_cast<DWORD>(first.size()), &written, nullptr);
  kvn::testing::child_say("half");
  if (std::string(argv[2]) == "hold") kvn::testing::child_hear();
  else std::this_thread::sleep_for(std::chrono::milliseconds(300));
  WriteFile(file, second.data(), static_cast<DWORD>(second.size()), &written, nullptr);
  UnlockFileEx(file, 0, 0xFFFFFFFF, 0, &range);
  CloseHandle(file);
  kvn::testing::child_say("done");
  return 0;
}

TEST(IniFiles, ALoadWaitsForTheWritersExclusiveLockWithinItsBound) {
  auto writer = kvn::testing::child_process::start("ini_writer", {"C:\\shared.ini", "sleep"});
  ASSERT_EQ(writer.read_line(), "half");
  ini_file document;
  // The load starts while the writer still sleeps with the lock; finding "last" proves that it
  // waited for the second half.
  ASSERT_TRUE(document.load(L"C:\\shared.ini"));
  const section* s = document.find_section(L"s", L".");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->get_string(L"first", L""), L"1");
  EXPECT_EQ(s->get_string(L"last", L""), L"2");
  EXPECT_EQ(writer.read_line(), "done");
  EXPECT_EQ(writer.wait(), 0);

  // A writer that keeps the lock: the load gives up after its time-out.
  const auto previous = detail::set_shared_lock_timeout(std::chrono::milliseconds(300));
  auto holder = kvn::testing::child_process::start("ini_writer", {"C:\\held.ini", "hold"});
  ASSERT_EQ(holder.read_line(), "half");
  document.get_section(L"before");
  EXPECT_FALSE(document.load(L"C:\\held.ini"));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
  EXPECT_NE(document.find_section(L"before", L"."), nullptr);
  detail::set_shared_lock_timeout(previous);
  // The holder is released only after the load has failed, so the lock can't end early and let the
  // load succeed.
  holder.write_line("go");
  EXPECT_EQ(holder.read_line(), "done");
  EXPECT_EQ(holder.wait(), 0);
}

KVN_TEST_CHILD(ini_save_beyond_limit) {
  // Without this the signal would end the process at the limit; ignored, the write fails and save
  // can report it. The limit holds for the whole process, hence the child.
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{64, 64};
  setrlimit(RLIMIT_FSIZE, &limit);
  ini_file document;
  // Makes 424 bytes in UTF-16, the mark included, well over the limit of 64.
  document.get_section(L"s").values[L"k"] = std::wstring(200, L'x');
  const HANDLE file = CreateFileW(L"C:\\limited.ini", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  const bool saved = document.save(file);
  kvn::testing::child_say(saved ? "saved" : std::to_string(GetLastError()));
  CloseHandle(file);
  return 0;
}

TEST(IniFiles, ASaveThatStopsShortFails) {
  auto child = kvn::testing::child_process::start("ini_save_beyond_limit");
  EXPECT_EQ(child.read_line(), std::to_string(ERROR_DISK_FULL));
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace kvn::ini
