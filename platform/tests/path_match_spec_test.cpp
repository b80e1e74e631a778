/*
 * Runs PathMatchSpecW over a table of names and specs, covering wildcards, semicolon lists and
 * case.
 */
#include "platform/files/path_match_spec.h"

#include <gtest/gtest.h>

namespace {

TEST(PathMatchSpec, WildcardsListsAndCase) {
  struct Case {
    const wchar_t* file;
    const wchar_t* spec;
    bool matches;
  };
  // *.* matches a name without a dot too. For *abd against abcabd the star has to be tried again
  // further on, since the first "ab" is followed by c.
  const Case cases[] = {
      {L"app.log", L"*.log", true},
      {L"APP.LOG", L"*.log", true},
      {L"app.log.old", L"*.log", false},
      {L"app.log", L"*.txt; *.log", true},
      {L"app.log", L"*.txt;*.ini", false},
      {L"noext", L"*.*", true},
      {L"noext", L"*", true},
      {L"a.b.c", L"*.c", true},
      {L"file1.dmp", L"file?.dmp", true},
      {L"file.dmp", L"file?.dmp", false},
      {L"file12.dmp", L"file?.dmp", false},
      {L"C:\\dir\\x.log", L"*.log", true},
      {L"abcabd", L"*abd", true},
      {L"", L"*", true},
      {L"x", L"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PathMatchSpecW(c.file, c.spec) != FALSE, c.matches) << c.file << " / " << c.spec;
}

}  // namespace
