// The installation folder lookup and the installation state: candidates and
// views, the process-wide cache, the restore from the registry backup.
#include "framework/instkit/installation_state.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "framework/instkit/install_folders.h"
#include "framework/instkit/tests/identity_override.h"
#include "framework/system/files.h"
#include "framework/system/registry.h"
#include "platform/files/files.h"
#include "testing/child_process.h"

namespace kvn::instkit {
namespace {

using instkit_tests::scoped_identity;
using instkit_tests::set_string;
using instkit_tests::write_text_file;

// The test program's own product key (brand 2, main product).
const wchar_t* const product_key = L"SOFTWARE\\Ostrel\\Antivirus";

const std::string sound_setup =
    "[Common]\nEdition=3\nProductId=ostrel-av\nCookie=sound\n"
    "[parts.program.current]\nname=Program\nversion=1500\n"
    "[parts.program.groups]\nmain=1\n";

void record_folders(const std::wstring& program, const std::wstring& data, REGSAM view = KEY_WOW64_32KEY) {
  set_string(HKEY_LOCAL_MACHINE, product_key, L"ProgramFolder", program, view);
  set_string(HKEY_LOCAL_MACHINE, product_key, L"DataFolder", data, view);
}

void set_binary(const std::wstring& key, const wchar_t* name, const std::string& bytes, DWORD type = REG_BINARY) {
  registry::set_value(registry::key_vessel(HKEY_LOCAL_MACHINE, key), name, bytes.data(),
                      static_cast<DWORD>(bytes.size()), type);
}

std::string file_text(const std::wstring& path) {
  const file_handle_holder file =
      files::open_file_with_retry(path, GENERIC_READ, OPEN_EXISTING, std::chrono::milliseconds(5000));
  const auto bytes = files::get_file_content(file.get());
  return std::string(bytes.begin(), bytes.end());
}

void set_write_time(const std::wstring& path, std::uint64_t time) {
  const HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  FILETIME at{static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
  EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &at));
  CloseHandle(file);
}

struct folders {
  std::wstring program = L"unset";
  std::wstring data = L"unset";
  std::wstring setup = L"unset";
  std::wstring szb = L"unset";
  bool find() { return FindInstallFolders(program, data, setup, szb); }
};

TEST(InstallFolders, OnlyThe32BitViewIsRead) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  folders found;
  record_folders(L"D:\\Prog64", L"D:\\Data64", KEY_WOW64_64KEY);
  EXPECT_FALSE(found.find());
  EXPECT_EQ(found.program, L"unset");

  record_folders(L"D:\\Prog", L"D:\\Data");
  ASSERT_TRUE(found.find());
  EXPECT_EQ(found.program, L"D:\\Prog");
  EXPECT_EQ(found.data, L"D:\\Data");
  EXPECT_EQ(found.setup, L"D:\\Prog\\setup");  // no SetupFolder: derived
  EXPECT_EQ(found.szb, L"unset");              // no SZBProgramFolder: untouched

  // A SetupFolder of another type counts as absent; a string one is taken.
  const std::uint32_t number = 1;
  registry::set_value(registry::key_vessel(HKEY_LOCAL_MACHINE, product_key, KEY_WOW64_32KEY), L"SetupFolder", &number,
                      sizeof number, REG_DWORD);
  found.setup = L"unset";
  ASSERT_TRUE(found.find());
  EXPECT_EQ(found.setup, L"D:\\Prog\\setup");
  set_string(HKEY_LOCAL_MACHINE, product_key, L"SetupFolder", L"E:\\Setup", KEY_WOW64_32KEY);
  set_string(HKEY_LOCAL_MACHINE, product_key, L"SZBProgramFolder", L"E:\\Szb", KEY_WOW64_32KEY);
  ASSERT_TRUE(found.find());
  EXPECT_EQ(found.setup, L"E:\\Setup");
  EXPECT_EQ(found.szb, L"E:\\Szb");
}

TEST(InstallFolders, FormerCompanyKeysAreForBrand1Only) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  const std::wstring former = L"Software\\Venmark Software\\Korvane";
  set_string(HKEY_LOCAL_MACHINE, former + L"\\4.0", L"Korvane4ProgramFolder", L"F:\\Old4", KEY_WOW64_32KEY);
  {
    folders found;  // brand 2: only its own key
    EXPECT_FALSE(found.find());
  }
}

TEST(InstallFolders, Brand1TriesTheFormerCompanyKeysInOrder) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  scoped_identity running(L"korvane-antivirus", false);
  const std::wstring former = L"Software\\Venmark Software\\Korvane";
  set_string(HKEY_LOCAL_MACHINE, former + L"\\4.0", L"Korvane4ProgramFolder", L"F:\\Old4", KEY_WOW64_32KEY);
  // The former key has a program folder but no data folder: abandoned after its read.
  set_string(HKEY_LOCAL_MACHINE, former, L"ProgramFolder", L"F:\\Partial", KEY_WOW64_32KEY);
  folders found;
  found.data = L"";
  ASSERT_TRUE(found.find());
  EXPECT_EQ(found.program, L"F:\\Old4");
  EXPECT_EQ(found.data, L"");
  EXPECT_EQ(found.setup, L"F:\\Old4\\setup");

  set_string(HKEY_LOCAL_MACHINE, former + L"\\5.0", L"ProgramFolder", L"F:\\Five", KEY_WOW64_32KEY);
  set_string(HKEY_LOCAL_MACHINE, former + L"\\5.0", L"DataFolder", L"F:\\FiveData", KEY_WOW64_32KEY);
  ASSERT_TRUE(found.find());
  EXPECT_EQ(found.program, L"F:\\Five");
  EXPECT_EQ(found.data, L"F:\\FiveData");

  set_string(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Korvane Software\\Korvane", L"ProgramFolder", L"G:\\Own",
             KEY_WOW64_32KEY);
  set_string(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Korvane Software\\Korvane", L"DataFolder", L"G:\\OwnData",
             KEY_WOW64_32KEY);
  ASSERT_TRUE(found.find());
  EXPECT_EQ(found.program, L"G:\\Own");
}

TEST(InstallationState, NothingRecordedGivesFalse) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  State state;
  EXPECT_FALSE(State::Load(state));
  EXPECT_EQ(state.program_folder, L"");
}

TEST(InstallationState, DerivedPathsBelowTheSetupFolder) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  record_folders(L"C:\\Prog", L"C:\\Data");
  write_text_file(L"C:\\Prog\\setup\\setup.ini", sound_setup);
  State state;
  ASSERT_TRUE(State::Load(state));
  EXPECT_EQ(state.setup_folder, L"C:\\Prog\\setup");
  EXPECT_EQ(state.instkit_dll_path, L"C:\\Prog\\setup\\Instkit.dll");
  EXPECT_EQ(state.instkit_exe_path, L"C:\\Prog\\setup\\instkit.exe");
  EXPECT_EQ(state.new_installer_path, L"C:\\Prog\\setup\\New\\instkit.exe");
  EXPECT_EQ(state.setup.cookie, L"sound");
  EXPECT_EQ(state.setup.parts.at(L"program").current.version, 134219228u);
  // A copy shares nothing with its source.
  State copy = state;
  copy.setup.parts[L"program"].groups[L"main"] = 0;
  EXPECT_EQ(state.setup.parts.at(L"program").groups.at(L"main"), 1);
}

// The first two loads read the file, the third is served from the cache; a
// later time reads again, an earlier one or a deleted file serve the cache.
TEST(InstallationState, LoadsAreCachedWhileTheFileTimeStays) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  record_folders(L"C:\\Prog", L"C:\\Data");
  const std::wstring ini = L"C:\\Prog\\setup\\setup.ini";
  const std::uint64_t time = 133000000000000000ull;
  const auto load_cookie = [](const std::string& cookie_in_file, const std::wstring& path, std::uint64_t at) {
    write_text_file(path, "[Common]\nCookie=" + cookie_in_file + "\n" + sound_setup.substr(sound_setup.find("Edition")));
    set_write_time(path, at);
    State state;
    EXPECT_TRUE(State::Load(state));
    return state.setup.cookie;
  };
  EXPECT_EQ(load_cookie("one", ini, time), L"one");
  EXPECT_EQ(load_cookie("two", ini, time), L"two");
  EXPECT_EQ(load_cookie("three", ini, time), L"two");
  EXPECT_EQ(load_cookie("four", ini, time + 1), L"four");
  EXPECT_EQ(load_cookie("five", ini, time - 100), L"four");
  EXPECT_EQ(load_cookie("six", ini, time - 100), L"four");
  ASSERT_TRUE(files::delete_file(ini));
  State state;
  EXPECT_TRUE(State::Load(state));
  EXPECT_EQ(state.setup.cookie, L"four");
}

TEST(InstallationState, AnUnsoundFileIsRestoredFromTheBackup) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  record_folders(L"C:\\Prog", L"C:\\Data");
  const std::wstring ini = L"C:\\Prog\\setup\\setup.ini";
  const std::string unsound[] = {
      "[Common]\nProductId=p\n[parts.program.current]\nname=P\nversion=1\n[parts.program.groups]\ng=1\n",
      "[Common]\nEdition=1\n[parts.program.current]\nname=P\nversion=1\n[parts.program.groups]\ng=1\n",
      "[Common]\nEdition=1\nProductId=p\n[parts.program.current]\nname=P\nversion=-1\n[parts.program.groups]\ng=1\n",
      "[Common]\nEdition=1\nProductId=p\n[parts.program.current]\nname=P\nversion=1\n[parts.program.groups]\n",
      "[Common]\nEdition=1\nProductId=p\n[parts.program.current]\nversion=1\n[parts.program.groups]\ng=1\n",
      "[Common]\nEdition=1\nProductId=p\n[parts.Program.current]\nname=P\nversion=1\n[parts.Program.groups]\ng=1\n",
  };
  for (const std::string& text : unsound) {
    write_text_file(ini, text);
    State without_backup;
    EXPECT_FALSE(State::Read(without_backup)) << text;
    EXPECT_EQ(file_text(ini), text);
  }
  set_binary(product_key, L"SetupIniBackup", sound_setup);
  for (const std::string& text : unsound) {
    write_text_file(ini, text);
    State state;
    EXPECT_TRUE(State::Read(state)) << text;
    EXPECT_EQ(file_text(ini), sound_setup);
    EXPECT_EQ(state.setup.cookie, L"sound");
  }
  // A missing setup file is restored as well.
  ASSERT_TRUE(files::delete_file(ini));
  State state;
  EXPECT_TRUE(State::Load(state));
  EXPECT_EQ(file_text(ini), sound_setup);
}

TEST(InstallationState, ARestoredFileIsNotTestedAgain) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  record_folders(L"C:\\Prog", L"C:\\Data");
  set_binary(product_key, L"SetupIniBackup", "[Common]\nCookie=restored\n");
  State state;
  EXPECT_TRUE(State::Load(state));
  EXPECT_EQ(state.setup.cookie, L"restored");
}

TEST(InstallationState, ABackupOfAnotherTypeIsRefused) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  record_folders(L"C:\\Prog", L"C:\\Data");
  const std::wstring ini = L"C:\\Prog\\setup\\setup.ini";
  const std::string unsound = "[Common]\nCookie=unsound\n";
  write_text_file(ini, unsound);
  const std::wstring text = L"[Common]\nEdition=1\n";
  registry::set_value(registry::key_vessel(HKEY_LOCAL_MACHINE, product_key), L"SetupIniBackup", text.c_str(),
                      static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)), REG_SZ);
  State state;
  EXPECT_FALSE(State::Load(state));
  EXPECT_EQ(file_text(ini), unsound);
}

// A backup bigger than the process may write: the short write fails the
// restore instead of passing off the cut file as the installer's.
KVN_TEST_CHILD(restore_beyond_file_size_limit) {
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{4096, 4096};
  setrlimit(RLIMIT_FSIZE, &limit);
  State state;
  const bool loaded = State::Load(state);
  kvn::testing::child_say(loaded ? "loaded" : "failed");
  return 0;
}

TEST(InstallationState, AShortWriteFailsTheRestore) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  record_folders(L"C:\\Prog", L"C:\\Data");
  const std::wstring ini = L"C:\\Prog\\setup\\setup.ini";
  write_text_file(ini, "[Common]\nCookie=unsound\n");
  std::string backup = sound_setup;
  while (backup.size() < 20000) backup += "; padding of the installer's backup copy\n";
  set_binary(product_key, L"SetupIniBackup", backup);
  auto child = kvn::testing::child_process::start("restore_beyond_file_size_limit");
  EXPECT_EQ(child.read_line(), "failed");
  EXPECT_EQ(child.wait_for(std::chrono::seconds(30)), 0);
  // The same backup within the limit is restored.
  backup.resize(sound_setup.size());
  set_binary(product_key, L"SetupIniBackup", backup);
  child = kvn::testing::child_process::start("restore_beyond_file_size_limit");
  EXPECT_EQ(child.read_line(), "loaded");
  EXPECT_EQ(child.wait_for(std::chrono::seconds(30)), 0);
}

TEST(InstallationState, ConcurrentLoadsAgree) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  record_folders(L"C:\\Prog", L"C:\\Data");
  write_text_file(L"C:\\Prog\\setup\\setup.ini", sound_setup);
  std::vector<std::wstring> cookies(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < cookies.size(); ++i)
    threads.emplace_back([&cookies, i] {
      for (int round = 0; round < 5; ++round) {
        State state;
        if (State::Load(state)) cookies[i] = state.setup.cookie;
      }
    });
  for (auto& thread : threads) thread.join();
  for (const std::wstring& cookie : cookies) EXPECT_EQ(cookie, L"sound");
}

}  // namespace
}  // namespace kvn::instkit
