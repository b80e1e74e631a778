// A profile is a folder. On the owner's opened machine, what is not a folder at an
// account's profile name in C:\Users (its name compared case-folded) is no profile: the
// owner's fit renames a file of its own there out of the way, kept under .left-by-…, and
// removes the name of one of the machine's fixed files linked there (the gate keeps its
// file), while the owner's files at other names stay; a call below this account's own
// profile name fails while a file is there, and works once the fit took it away and the
// profile is back.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/machine.h"
#include "platform/base/machine_fit.h"
#include "platform/base/utf16.h"
#include "platform/files/files.h"
#include "platform/system/known_folders.h"
#include "testing/other_users.h"

namespace kvn::platform {
namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ProfileNames : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = kvn::testing::switch_to_opened_machine("profile-names");
    ASSERT_FALSE(root_.empty());
    users_ = root_ + "/drive_c/Users/";
    ASSERT_TRUE(std::filesystem::is_directory(users_ + to_utf8(machine_user_name())));
  }

  // The entries of C:\Users whose names begin with `prefix`.
  std::vector<std::string> entries_beginning(const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(users_))
      if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path().filename());
    return found;
  }

  std::string root_;
  std::string users_;
};

TEST_F(ProfileNames, WhatIsNotAFolderAtAnotherAccountsProfileNameIsTakenOutOfTheWay) {
  // Another account's profile name, in upper case: looked up case-folded.
  std::string other = to_utf8(user_name_of(::geteuid() == 0 ? 65534 : 0));
  for (char& c : other) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::ofstream(users_ + "notes.txt") << "the owner's";
  const std::string gate = root_ + "/objects/names.gate";
  struct stat gate_st{};
  ASSERT_EQ(::stat(gate.c_str(), &gate_st), 0);

  // A file of the owner's: renamed, with what it holds.
  std::ofstream(users_ + other) << "kept";
  fit_machine(machine::current());
  struct stat st{};
  EXPECT_NE(::lstat((users_ + other).c_str(), &st), 0);
  const auto left = entries_beginning(".left-by-" + std::to_string(::geteuid()) + "-");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(read_all(users_ + left[0]), "kept");
  EXPECT_EQ(read_all(users_ + "notes.txt"), "the owner's");

  // The gate linked there: the name removed, the gate's own name kept.
  ASSERT_EQ(::link(gate.c_str(), (users_ + other).c_str()), 0);
  fit_machine(machine::current());
  EXPECT_NE(::lstat((users_ + other).c_str(), &st), 0);
  EXPECT_EQ(entries_beginning(".left-by-").size(), 1u);
  ASSERT_EQ(::stat(gate.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, gate_st.st_ino);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(read_all(users_ + "notes.txt"), "the owner's");
}

TEST_F(ProfileNames, AFileAtThisAccountsProfileNameIsNotItsProfile) {
  const std::string own = to_utf8(machine_user_name());
  std::filesystem::rename(users_ + own, users_ + "moved-profile");
  std::ofstream(users_ + own) << "not a folder";
  const std::wstring below = L"C:\\Users\\" + machine_user_name() + L"\\mine.txt";
  HANDLE file = CreateFileW(below.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(file, INVALID_HANDLE_VALUE);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  EXPECT_EQ(read_all(users_ + own), "not a folder");

  fit_machine(machine::current());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(users_ + own)));
  EXPECT_EQ(entries_beginning(".left-by-").size(), 1u);
  std::filesystem::rename(users_ + "moved-profile", users_ + own);
  file = CreateFileW(below.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

}  // namespace
}  // namespace kvn::platform
