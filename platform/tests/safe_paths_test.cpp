// Paths are made safe where the file system acts: names that would mean something
// else on the host are refused, acts resolve beneath the drive so that links swapped
// in meanwhile can't lead out, and reserved device names are devices, not files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <atomic>
#include <functional>
#include <memory>
#include <fcntl.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/machine.h"
#include "platform/base/path_mapper.h"
#include "platform/base/utf16.h"
#include "platform/files/drop_folder.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "platform/files/wide_stdio.h"
#include "platform/tests/fifo_support.h"
#include "platform/registry/registry.h"
#include "testing/child_process.h"

namespace kvn::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

std::string drive_c() { return machine::current().drive_folder('C'); }

HANDLE open_file(const std::wstring& path, DWORD access, DWORD disposition, DWORD flags = 0) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     disposition, flags, nullptr);
}

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_host(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A host folder outside the machine, removed at the end.
class outside_folder {
 public:
  outside_folder() {
    std::string pattern = (fs::temp_directory_path() / "kvn-outside-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~outside_folder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class SafePaths : public ::testing::Test {
 protected:
  // Each test starts with an empty C:\ProgramData\Safe.
  void SetUp() override {
    std::error_code ec;
    fs::remove_all(folder(), ec);
    ASSERT_TRUE(CreateDirectoryW(L"C:\\ProgramData\\Safe", nullptr));
    ASSERT_FALSE(outside_.path().empty());
  }
  static std::string folder() { return drive_c() + "/ProgramData/Safe"; }

  outside_folder outside_;
};

TEST_F(SafePaths, SlashAndNulInsideANameAreInvalid) {
  // Make the registry store exist, then try to reach it through a "/" inside a name.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\SafePaths", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  const std::string store = machine::current().root() + "/registry/store.db";
  const std::string store_before = read_host(store);
  ASSERT_FALSE(store_before.empty());

  const std::vector<std::wstring> names = {
      L"\\\\?\\C:\\Windows/../../registry/store.db",
      L"\\\\?\\C:\\ProgramData/Safe/x",
      L"\\\\?\\C:\\ProgramData\\Safe\\a/b",
      L"\\\\?\\C:\\ProgramData\\Safe\\x/",
      L"\\\\?\\C:\\ProgramData\\Safe\\/x",
      std::wstring(L"C:\\ProgramData\\Safe\\a\0b", 23),
      std::wstring(L"\\\\?\\C:\\ProgramData\\Safe\\a\0/../../x", 34),
      std::wstring(L"\\\\.\\C:\\ProgramData\\Safe\\a\0", 27),
      std::wstring(L"C:\\ProgramData\\Safe\0\\x", 22),
  };
  for (const auto& name : names) {
    SCOPED_TRACE(to_utf8(name));
    mapped_path mapped;
    EXPECT_EQ(path_mapper::current().map(name, mapped), ERROR_INVALID_NAME);
    if (name.find(L'\0') != std::wstring::npos) continue;  // a C string ends there
    EXPECT_EQ(open_file(name, GENERIC_WRITE, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_FALSE(CreateDirectoryW(name.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_FALSE(DeleteFileW(name.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_FALSE(MoveFileExW(name.c_str(), L"C:\\ProgramData\\Safe\\moved", 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  }
  EXPECT_EQ(read_host(store), store_before);
  EXPECT_TRUE(entries(folder()).empty());
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\SafePaths", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);

  // Outside the literal form "/" stays a separator.
  HANDLE file = open_file(L"C:/ProgramData/Safe/slashes.txt", GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  EXPECT_EQ(entries(folder()), std::vector<std::string>{"slashes.txt"});
}

TEST_F(SafePaths, ReservedDeviceNamesAreNotFiles) {
  // NUL, in any folder and any case, with or without an extension, is the null device.
  for (const wchar_t* name : {L"NUL", L"nul.txt", L"C:\\ProgramData\\Safe\\Nul", L"C:\\ProgramData\\Safe\\nul.tar.gz",
                              L"C:\\ProgramData\\Safe\\NUL .log", L"C:\\No Such Folder\\nul", L"\\\\.\\NUL"}) {
    SCOPED_TRACE(to_utf8(name));
    for (DWORD disposition : {CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING}) {
      HANDLE device = open_file(name, GENERIC_READ | GENERIC_WRITE, disposition);
      ASSERT_NE(device, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetFileType(device), static_cast<DWORD>(FILE_TYPE_CHAR));
      DWORD done = 0;
      EXPECT_TRUE(WriteFile(device, "discarded", 9, &done, nullptr));
      EXPECT_EQ(done, 9u);
      char buffer[16];
      done = 1;
      EXPECT_TRUE(ReadFile(device, buffer, sizeof buffer, &done, nullptr));
      EXPECT_EQ(done, 0u);
      EXPECT_TRUE(CloseHandle(device));
    }
  }
  FILE* stream = nullptr;
  ASSERT_EQ(_wfopen_s(&stream, L"C:\\ProgramData\\Safe\\NUL.dat", L"w"), 0);
  EXPECT_EQ(std::fputs("discarded", stream), 1);
  std::fclose(stream);

  // The other devices are absent on this machine.
  for (const wchar_t* name : {L"CON", L"con.txt", L"C:\\ProgramData\\Safe\\aux", L"C:\\ProgramData\\Safe\\PRN.log",
                              L"C:\\ProgramData\\Safe\\COM1", L"C:\\ProgramData\\Safe\\com1.txt",
                              L"C:\\ProgramData\\Safe\\Com9.a.b", L"C:\\ProgramData\\Safe\\LPT1",
                              L"C:\\ProgramData\\Safe\\lpt9", L"\\\\.\\COM3",
                              // Superscript digits name the same ports.
                              L"C:\\ProgramData\\Safe\\COM\u00B9", L"C:\\ProgramData\\Safe\\com\u00B2.txt",
                              L"C:\\ProgramData\\Safe\\Com\u00B3", L"C:\\ProgramData\\Safe\\LPT\u00B9",
                              L"C:\\ProgramData\\Safe\\lpt\u00B2 .log", L"C:\\ProgramData\\Safe\\Lpt\u00B3",
                              L"\\\\.\\COM\u00B9"}) {
    SCOPED_TRACE(to_utf8(name));
    EXPECT_EQ(open_file(name, GENERIC_WRITE, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(CreateDirectoryW(name, nullptr));
  }
  EXPECT_TRUE(entries(folder()).empty());

  // Names that only look like them are files.
  for (const wchar_t* name : {L"C:\\ProgramData\\Safe\\COM0", L"C:\\ProgramData\\Safe\\LPT10",
                              L"C:\\ProgramData\\Safe\\NULL", L"C:\\ProgramData\\Safe\\console.txt",
                              L"C:\\ProgramData\\Safe\\x.nul", L"C:\\ProgramData\\Safe\\COM\u2074"}) {
    SCOPED_TRACE(to_utf8(name));
    HANDLE file = open_file(name, GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
  }
  EXPECT_EQ(entries(folder()),
            (std::vector<std::string>{"COM0", "COM\u2074", "LPT10", "NULL", "console.txt", "x.nul"}));
}

TEST_F(SafePaths, LinksInsideTheDriveWorkAndLinksOutAreReadOnly) {
  ASSERT_TRUE(CreateDirectoryW(L"C:\\ProgramData\\Safe\\Real", nullptr));
  ASSERT_EQ(::symlink("Real", (folder() + "/Relative").c_str()), 0);
  ASSERT_EQ(::symlink((folder() + "/Real").c_str(), (folder() + "/Absolute").c_str()), 0);
  ASSERT_EQ(::symlink("../Safe/Real/../Real", (folder() + "/Winding").c_str()), 0);
  for (const wchar_t* link : {L"Relative", L"Absolute", L"Winding"}) {
    SCOPED_TRACE(to_utf8(link));
    const std::wstring base = std::wstring(L"C:\\ProgramData\\Safe\\") + link + L"\\";
    HANDLE file = open_file(base + L"file.txt", GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    EXPECT_TRUE(WriteFile(file, "inside", 6, &done, nullptr));
    CloseHandle(file);
    EXPECT_EQ(read_host(folder() + "/Real/file.txt"), "inside");
    file = open_file(base + L"FILE.TXT", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    EXPECT_TRUE(CreateDirectoryW((base + L"Sub").c_str(), nullptr));
    EXPECT_TRUE(MoveFileExW((base + L"file.txt").c_str(), (base + L"Sub\\moved.txt").c_str(), 0));
    EXPECT_TRUE(SetFileAttributesW((base + L"Sub\\moved.txt").c_str(), FILE_ATTRIBUTE_HIDDEN));
    EXPECT_TRUE(DeleteFileW((base + L"Sub\\moved.txt").c_str()));
    EXPECT_TRUE(RemoveDirectoryW((base + L"Sub").c_str()));
    EXPECT_TRUE(entries(folder() + "/Real").empty());
  }
  // A link as the last name: opened through, deleted itself.
  std::ofstream(folder() + "/Real/target.txt") << "target";
  ASSERT_EQ(::symlink("Real/target.txt", (folder() + "/FileLink").c_str()), 0);
  HANDLE file = open_file(L"C:\\ProgramData\\Safe\\FileLink", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  char buffer[16];
  DWORD done = 0;
  EXPECT_TRUE(ReadFile(file, buffer, sizeof buffer, &done, nullptr));
  EXPECT_EQ(std::string(buffer, done), "target");
  CloseHandle(file);
  EXPECT_TRUE(DeleteFileW(L"C:\\ProgramData\\Safe\\FileLink"));
  EXPECT_TRUE(fs::exists(folder() + "/Real/target.txt"));

  // A link out of the drive reads, and changes nothing there.
  std::ofstream(outside_.path() + "/victim.txt") << "keep";
  ASSERT_EQ(::symlink(outside_.path().c_str(), (folder() + "/Out").c_str()), 0);
  ASSERT_EQ(::symlink("../../../..", (folder() + "/Up").c_str()), 0);
  file = open_file(L"C:\\ProgramData\\Safe\\Out\\victim.txt", GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(ReadFile(file, buffer, sizeof buffer, &done, nullptr));
  EXPECT_EQ(std::string(buffer, done), "keep");
  CloseHandle(file);
  for (const wchar_t* out : {L"C:\\ProgramData\\Safe\\Out\\", L"C:\\ProgramData\\Safe\\Up\\"}) {
    const std::wstring base = out;
    SCOPED_TRACE(to_utf8(base));
    EXPECT_EQ(open_file(base + L"new.txt", GENERIC_WRITE, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(CreateDirectoryW((base + L"NewDir").c_str(), nullptr));
  }
  EXPECT_EQ(open_file(L"C:\\ProgramData\\Safe\\Out\\victim.txt", GENERIC_WRITE, TRUNCATE_EXISTING),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFileW(L"C:\\ProgramData\\Safe\\Out\\victim.txt"));
  EXPECT_FALSE(MoveFileExW(L"C:\\ProgramData\\Safe\\Out\\victim.txt", L"C:\\ProgramData\\Safe\\stolen.txt", 0));
  EXPECT_FALSE(SetFileAttributesW(L"C:\\ProgramData\\Safe\\Out\\victim.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(entries(outside_.path()), std::vector<std::string>{"victim.txt"});
  EXPECT_EQ(read_host(outside_.path() + "/victim.txt"), "keep");
  struct stat st {};
  ASSERT_EQ(::stat((outside_.path() + "/victim.txt").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IWUSR);
}

// Swaps the entry "d" of a drive folder between a real folder, a link out of the
// machine and a link to a folder inside the drive, until the parent says to stop (or
// its end of the pipe closes). Says "swapping" once its first swap is done, and
// "done" once the folder is back in place.
KVN_TEST_CHILD(swap_links) {
  if (argc < 3) return 2;
  const std::string folder = argv[1];
  const std::string outside = argv[2];
  const std::string d = folder + "/d", saved = folder + "/d.saved", link = folder + "/d.link";
  const auto told_to_stop = [] {
    pollfd in{0, POLLIN, 0};
    return ::poll(&in, 1, 0) != 0;
  };
  bool said = false;
  for (unsigned i = 0; !told_to_stop(); ++i) {
    if (::rename(d.c_str(), saved.c_str()) != 0) continue;
    // A link takes the folder's place, in one step, then the folder comes back.
    ::unlink(link.c_str());
    ::symlink(i % 3 == 0 ? "inside" : outside.c_str(), link.c_str());
    ::rename(link.c_str(), d.c_str());
    // A short pause the compiler keeps: the empty asm stands for work it can't drop.
    for (int spin = 0; spin < 2000; ++spin) __asm__ __volatile__("");
    ::unlink(d.c_str());
    ::rename(saved.c_str(), d.c_str());
    if (!said) kvn::testing::child_say("swapping");
    said = true;
  }
  ::rename(saved.c_str(), d.c_str());
  kvn::testing::child_say("done");
  return 0;
}

// Runs `call` while the swap_links child swaps the folder "d": `min_rounds` times (so
// that the swaps meet the calls at every step), and on until at least one of its acts
// has succeeded (`call` returns how many did). Rounds are counted, not timed: a loaded
// host makes them slower, not fewer. The bound is there for a hang: reached with an
// act succeeded, the rounds end there; with none, the test fails. Returns how many
// acts succeeded.
int run_while_links_swap(const std::string& folder, const std::string& outside, int min_rounds,
                         const std::function<int(int round)>& call) {
  constexpr std::chrono::seconds hang(60);
  auto swapper = kvn::testing::child_process::start("swap_links", {folder, outside});
  if (swapper.read_line(hang) != "swapping") {
    ADD_FAILURE() << "the swapper never began";
    return 0;
  }
  const auto began = steady_clock::now();
  const auto bound = began + hang;
  int succeeded = 0;
  int round = 0;
  for (;; ++round) {
    const bool past_bound = steady_clock::now() > bound;
    if (succeeded > 0 && (round >= min_rounds || past_bound)) break;
    if (past_bound) {
      ADD_FAILURE() << "no act succeeded in " << round << " rounds (" << hang.count()
                    << " s) while the links were swapped";
      break;
    }
    succeeded += call(round);
  }
  swapper.write_line("stop");
  EXPECT_EQ(swapper.read_line(hang), "done");
  EXPECT_EQ(swapper.wait_for(hang), 0);
  return succeeded;
}

TEST_F(SafePaths, LinksSwappedInDuringCallsNeverLeadOut) {
  ASSERT_TRUE(CreateDirectoryW(L"C:\\ProgramData\\Safe\\d", nullptr));
  ASSERT_TRUE(CreateDirectoryW(L"C:\\ProgramData\\Safe\\inside", nullptr));
  std::ofstream(outside_.path() + "/victim.txt") << "keep";
  ::chmod((outside_.path() + "/victim.txt").c_str(), 0644);

  const std::wstring d = L"C:\\ProgramData\\Safe\\d\\";
  // About as many rounds as two seconds hold on an idle host.
  const int created = run_while_links_swap(folder(), outside_.path(), 200, [&](int i) {
    const std::wstring n = std::to_wstring(i);
    int made = 0;
    HANDLE file = open_file(d + L"f" + n, GENERIC_WRITE, CREATE_NEW);
    if (file != INVALID_HANDLE_VALUE) {
      ++made;
      CloseHandle(file);
    }
    file = open_file(d + L"f" + n, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    file = open_file(d + L"victim.txt", GENERIC_WRITE, CREATE_ALWAYS);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    file = open_file(d + L"g" + n, GENERIC_WRITE, CREATE_ALWAYS);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    MoveFileExW((d + L"g" + n).c_str(), (d + L"h" + n).c_str(), MOVEFILE_REPLACE_EXISTING);
    MoveFileExW((d + L"victim.txt").c_str(), (d + L"taken.txt").c_str(), MOVEFILE_REPLACE_EXISTING);
    SetFileAttributesW((d + L"victim.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    DeleteFileW((d + L"victim.txt").c_str());
    CreateDirectoryW((d + L"dir" + n).c_str(), nullptr);
    RemoveDirectoryW((d + L"dir" + n).c_str());
    FILE* stream = nullptr;
    if (_wfopen_s(&stream, (d + L"s" + n).c_str(), L"w") == 0) std::fclose(stream);
    return made;
  });
  EXPECT_GT(created, 0);

  EXPECT_EQ(entries(outside_.path()), std::vector<std::string>{"victim.txt"});
  EXPECT_EQ(read_host(outside_.path() + "/victim.txt"), "keep");
  struct stat st {};
  ASSERT_EQ(::stat((outside_.path() + "/victim.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(SafePaths, DropFolderModeIsNeverSetThroughASwappedLink) {
  // The folder a link out of the machine would lead to, with a mode that must stay.
  ASSERT_TRUE(CreateDirectoryW(L"C:\\ProgramData\\Safe\\d", nullptr));
  ASSERT_TRUE(CreateDirectoryW(L"C:\\ProgramData\\Safe\\inside", nullptr));
  ASSERT_EQ(::mkdir((outside_.path() + "/drop").c_str(), 0755), 0);
  ::chmod((outside_.path() + "/drop").c_str(), 0755);

  const std::wstring drop = L"C:\\ProgramData\\Safe\\d\\drop";
  const int made = run_while_links_swap(folder(), outside_.path(), 2000, [&](int) {
    const bool made_one = create_drop_folder(drop) == ERROR_SUCCESS;
    RemoveDirectoryW(drop.c_str());
    return made_one ? 1 : 0;
  });
  EXPECT_GT(made, 0);
  struct stat st {};
  ASSERT_EQ(::stat((outside_.path() + "/drop").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

using kvn::platform::tests::returns_in_time;

TEST_F(SafePaths, AFifoInTheDriveNeverHoldsACall) {
  // A FIFO where a file is expected (a local program made it): no call waits for its peer.
  const std::string fifo = folder() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::wstring name = L"C:\\ProgramData\\Safe\\fifo";
  const std::vector<std::pair<const char*, std::function<void()>>> acts = {
      {"CreateFileW and ReadFile",
       [name] {
         HANDLE file = open_file(name, GENERIC_READ, OPEN_EXISTING);
         if (file == INVALID_HANDLE_VALUE) return;
         char buffer[4];
         DWORD done = 0;
         ReadFile(file, buffer, sizeof buffer, &done, nullptr);
         CloseHandle(file);
       }},
      {"_wfopen_s r",
       [name] {
         FILE* stream = nullptr;
         if (_wfopen_s(&stream, name.c_str(), L"r") != 0) return;
         char buffer[4];
         (void)std::fread(buffer, 1, sizeof buffer, stream);
         std::fclose(stream);
       }},
      {"_wfopen_s a",
       [name] {
         FILE* stream = nullptr;
         if (_wfopen_s(&stream, name.c_str(), L"a") == 0) std::fclose(stream);
       }},
      {"MoveFileExW",
       [name] {
         if (MoveFileExW(name.c_str(), (name + L"2").c_str(), 0)) MoveFileExW((name + L"2").c_str(), name.c_str(), 0);
       }},
      {"DeleteFileW", [name] { DeleteFileW(name.c_str()); }},
  };
  for (const auto& [what, act] : acts) {
    SCOPED_TRACE(what);
    if (!fs::exists(fs::symlink_status(fifo))) { ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0); }
    EXPECT_TRUE(returns_in_time(fifo, act));
  }
}

TEST_F(SafePaths, AHandleToADeletedFileRenamesNoOtherFile) {
  // The host names a deleted file "<name> (deleted)": an entry of that name is another file.
  HANDLE file = open_file(L"C:\\ProgramData\\Safe\\a.txt", GENERIC_WRITE | DELETE, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(DeleteFileW(L"C:\\ProgramData\\Safe\\a.txt"));
  std::ofstream(folder() + "/a.txt (deleted)") << "other";
  const std::wstring target = L"b.txt";
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(WCHAR));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(WCHAR));
  std::copy(target.begin(), target.end(), info->FileName);
  EXPECT_FALSE(SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(buffer.size())));
  CloseHandle(file);
  EXPECT_EQ(entries(folder()), std::vector<std::string>{"a.txt (deleted)"});
  EXPECT_EQ(read_host(folder() + "/a.txt (deleted)"), "other");
}

}  // namespace
}  // namespace kvn::platform

