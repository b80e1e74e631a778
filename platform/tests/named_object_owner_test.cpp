#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/machine.h"
#include "platform/sync/mutex.h"
#include "platform/sync/wait.h"
#include "platform/system/file_mapping.h"
#include "testing/child_process.h"
#include "testing/other_users.h"

namespace kvn::platform {
namespace {

constexpr uid_t kOtherAccount = 65534;

// Creates the mutex named argv[1] as another account and holds it until told to end.
KVN_TEST_CHILD(other_account_mutex) {
  if (setresgid(kOtherAccount, kOtherAccount, kOtherAccount) != 0 ||
      setresuid(kOtherAccount, kOtherAccount, kOtherAccount) != 0)
    return 3;
  const std::wstring name(argv[1], argv[1] + std::string(argv[1]).size());
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  ::kvn::testing::child_say(mutex != nullptr ? "created" : "failed " + std::to_string(GetLastError()));
  ::kvn::testing::child_hear();
  return 0;
}

TEST(NamedObjectOwner, AnotherAccountsObjectIsNotOpened) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second account";
  if (const std::string closed = kvn::testing::folder_above_closed_to_others(machine::current().root());
      !closed.empty())
    GTEST_SKIP() << closed << " can't be passed by other users";
  // A machine opened to the other account before its first use.
  ASSERT_FALSE(::kvn::testing::switch_to_opened_machine("opened").empty());
  HANDLE own = CreateMutexW(nullptr, FALSE, L"Global\\OwnedHere");  // creates the namespace lock file

  auto child = ::kvn::testing::child_process::start("other_account_mutex", {"Global\\Squatted"});
  ASSERT_EQ(child.read_line(), "created");
  SetLastError(0);
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, L"Global\\Squatted"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  child.write_line("done");
  EXPECT_EQ(child.wait(), 0);
  CloseHandle(own);
}

// What the folder's owner plants in a machine folder of its own at the names of a root
// process's objects, as argv[1] says:
// - "empty": objects/n-SkyholdBrandInfo and its .data as empty 0666 files of its own;
// - "garbled": its own mutex n-SkyholdMutex, its header made to claim uid 0 and its
//   state and lock words garbled, held;
// - "data": its own mapping n-SkyholdBrandInfo, its header made to claim uid 0, held
//   with its data file.
// Says "planted" and holds what it holds until told.
KVN_TEST_CHILD(owner_plants_records) {
  if (argc < 2) return 1;
  const std::string row = argv[1];
  const std::string objects = machine::current().root() + "/objects/";
  HANDLE held = nullptr;
  std::string record;
  if (row == "empty") {
    for (const char* name : {"n-SkyholdBrandInfo", "n-SkyholdBrandInfo.data"}) {
      const int fd = ::open((objects + name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 || ::fchmod(fd, 0666) != 0) return 2;
      ::close(fd);
    }
  } else if (row == "garbled") {
    held = CreateMutexW(nullptr, FALSE, L"SkyholdMutex");
    record = objects + "n-SkyholdMutex";
  } else {
    held = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 168, L"SkyholdBrandInfo");
    record = objects + "n-SkyholdBrandInfo";
  }
  if (!record.empty()) {
    if (held == nullptr) return 3;
    const int fd = ::open(record.c_str(), O_WRONLY | O_CLOEXEC);
    const std::uint32_t root = 0;
    const std::string garbled(64, '\x5a');
    // The header's owner (after magic, kind and name length); the mutex's state and
    // its lock's words (the payload, from byte 2048).
    if (fd < 0 || ::pwrite(fd, &root, 4, 12) != 4) return 4;
    if (row == "garbled" && ::pwrite(fd, garbled.data(), garbled.size(), 2048) != 64) return 5;
    ::close(fd);
  }
  ::kvn::testing::child_say("planted");
  ::kvn::testing::child_hear();
  if (held) CloseHandle(held);
  return 0;
}

// As root on the machine folder argv[1]: makes or opens what a root pipe server does
// (argv[2] "mapping": the brand block, 168 bytes written through a view; "mutex": the
// single-instance mutex, waited for 300 ms and released) and says the call's error.
KVN_TEST_CHILD(root_uses_named_objects) {
  if (argc < 3) return 1;
  machine::switch_to(argv[1]);
  const std::string what = argv[2];
  DWORD error = 0;
  if (what == "mapping") {
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 168, L"SkyholdBrandInfo");
    error = mapping ? 0 : GetLastError();
    if (mapping) {
      void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 168);
      if (view) {
        std::memset(view, 'R', 168);
        UnmapViewOfFile(view);
      }
      CloseHandle(mapping);
    }
  } else {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"SkyholdMutex");
    error = mutex ? 0 : GetLastError();
    if (mutex) {
      if (WaitForSingleObject(mutex, 300) == WAIT_OBJECT_0) ReleaseMutex(mutex);
      CloseHandle(mutex);
    }
  }
  ::kvn::testing::child_say(std::to_string(error));
  return 0;
}

// The bytes of the file open at `fd`.
std::string contents(int fd) {
  std::string out;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

TEST(NamedObjectOwner, ARecordTheMachineFoldersOwnerMadeIsNotRootsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second account";
  if (const std::string closed = kvn::testing::folder_above_closed_to_others(machine::current().root());
      !closed.empty())
    GTEST_SKIP() << closed << " can't be passed by other users";
  ASSERT_EQ(::chmod(machine::current().root().c_str(), 0711), 0);
  struct Case {
    const char* row;
    const char* root_uses;
    std::vector<const char*> planted;  // the owner's files
    DWORD error;                       // root's call: 0, its own object made
  };
  const Case cases[] = {
      {"empty", "mapping", {"n-SkyholdBrandInfo", "n-SkyholdBrandInfo.data"}, 0},
      {"garbled", "mutex", {"n-SkyholdMutex"}, ERROR_ACCESS_DENIED},
      {"data", "mapping", {"n-SkyholdBrandInfo", "n-SkyholdBrandInfo.data"}, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    const std::string folder = machine::current().root() + "/owned-" + c.row;
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chown(folder.c_str(), kOtherAccount, kOtherAccount), 0);
    const ::kvn::testing::child_process::other_user owner{kOtherAccount, kOtherAccount, {"KVN_MACHINE=" + folder}};
    auto planter = ::kvn::testing::child_process::start_as(&owner, "owner_plants_records", {c.row});
    ASSERT_EQ(planter.read_line(std::chrono::seconds(60)).value_or("<no answer>"), "planted");
    // The owner's files as planted, kept open to be looked at afterwards.
    std::vector<int> fds;
    std::vector<std::string> before;
    for (const char* name : c.planted) {
      fds.push_back(::open((folder + "/objects/" + name).c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_GE(fds.back(), 0) << name;
      before.push_back(contents(fds.back()));
    }
    auto root = ::kvn::testing::child_process::start("root_uses_named_objects", {folder, c.root_uses});
    // Bounded: before the mend a garbled lock aborts root's process.
    EXPECT_EQ(root.read_line(std::chrono::seconds(60)).value_or("<no answer>"), std::to_string(c.error));
    EXPECT_EQ(root.wait_for(std::chrono::seconds(60)), 0);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      EXPECT_EQ(contents(fds[i]), before[i]) << c.planted[i] << " was written by root";
      struct stat st {};
      ASSERT_EQ(::fstat(fds[i], &st), 0);
      EXPECT_EQ(st.st_uid, kOtherAccount);
      ::close(fds[i]);
    }
    planter.write_line("done");
    EXPECT_EQ(planter.wait_for(std::chrono::seconds(60)), 0);
  }
}

}  // namespace
}  // namespace kvn::platform
