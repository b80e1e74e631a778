// A full disk under a machine folder: every file the layer shares there (the byte-range
// lock table, named objects' records, a named mapping's data, a pipe's free-instance
// word) has its blocks reserved before it is mapped, so each call answers an error or
// works, and never ends the process with a bus error at the first touch of a hole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/files/file_locks.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "platform/pipes/named_pipe.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "platform/sync/wait.h"
#include "platform/system/file_mapping.h"
#include "testing/child_process.h"
#include "testing/small_disk.h"

namespace kvn::platform {
namespace {

using kvn::testing::child_process;

// The error of a call: 0 when it worked, else its last error.
DWORD outcome(bool worked) { return worked ? 0 : GetLastError(); }

// One row: a call that uses a file of the machine folder the disk has no room for.
// `round` tells the rounds apart (names of their own). 0 when it worked, else the error.
struct Row {
  const char* what;
  std::function<DWORD(const std::string& round)> run;
};

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"ReadFile",
       [](const std::string&) {
         HANDLE file = CreateFileW(L"C:\\before.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
         if (file == INVALID_HANDLE_VALUE) return GetLastError();
         char bytes[4] = {};
         DWORD got = 0;
         const DWORD error = outcome(ReadFile(file, bytes, 3, &got, nullptr) && got == 3);
         CloseHandle(file);
         return error;
       }},
      {"WriteFile",
       [](const std::string&) {
         HANDLE file = CreateFileW(L"C:\\before.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
         if (file == INVALID_HANDLE_VALUE) return GetLastError();
         DWORD put = 0;
         const DWORD error = outcome(WriteFile(file, "abc", 3, &put, nullptr) && put == 3);
         CloseHandle(file);
         return error;
       }},
      {"LockFileEx",
       [](const std::string&) {
         HANDLE file = CreateFileW(L"C:\\before.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
         if (file == INVALID_HANDLE_VALUE) return GetLastError();
         OVERLAPPED at{};
         DWORD error = outcome(LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));
         if (error == 0) error = outcome(UnlockFileEx(file, 0, 1, 0, &at));
         CloseHandle(file);
         return error;
       }},
      {"named CreateEventW",
       [](const std::string& round) {
         HANDLE event = CreateEventW(nullptr, TRUE, FALSE, wide("full-disk-event-" + round).c_str());
         DWORD error = outcome(event != nullptr);
         if (event) {
           error = outcome(SetEvent(event) && WaitForSingleObject(event, 0) == WAIT_OBJECT_0);
           CloseHandle(event);
         }
         return error;
       }},
      {"named CreateMutexW",
       [](const std::string& round) {
         HANDLE mutex = CreateMutexW(nullptr, TRUE, wide("full-disk-mutex-" + round).c_str());
         DWORD error = outcome(mutex != nullptr);
         if (mutex) {
           error = outcome(ReleaseMutex(mutex));
           CloseHandle(mutex);
         }
         return error;
       }},
      {"named CreateFileMappingW and a store into its view",
       [](const std::string& round) {
         HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64 * 1024,
                                            wide("full-disk-mapping-" + round).c_str());
         if (!mapping) return GetLastError();
         auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
         const DWORD error = outcome(view != nullptr);
         if (view) {
           for (std::size_t at = 0; at < 64 * 1024; at += 4096) view[at] = 'x';
           UnmapViewOfFile(view);
         }
         CloseHandle(mapping);
         return error;
       }},
      {"CreateFileMappingW growing a file and a store into its view",
       [](const std::string& round) {
         HANDLE file = CreateFileW(wide("C:\\grown-" + round + ".bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   CREATE_ALWAYS, 0, nullptr);
         if (file == INVALID_HANDLE_VALUE) return GetLastError();
         HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 256 * 1024, nullptr);
         DWORD error = outcome(mapping != nullptr);
         if (mapping) {
           auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
           error = outcome(view != nullptr);
           if (view) {
             for (std::size_t at = 0; at < 256 * 1024; at += 4096) view[at] = 'x';
             UnmapViewOfFile(view);
           }
           CloseHandle(mapping);
         }
         CloseHandle(file);
         DeleteFileW(wide("C:\\grown-" + round + ".bin").c_str());
         return error;
       }},
      {"CreateNamedPipeW and a client's wait",
       [](const std::string& round) {
         const std::wstring name = wide("\\\\.\\pipe\\full-disk-" + round);
         HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                          nullptr);
         if (server == INVALID_HANDLE_VALUE) return GetLastError();
         // The one instance is taken: the waiter sleeps on the free-instance word.
         HANDLE client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
         DWORD error = outcome(client != INVALID_HANDLE_VALUE);
         if (client != INVALID_HANDLE_VALUE) {
           error = WaitNamedPipeW(name.c_str(), 200) ? ERROR_PIPE_BUSY : GetLastError();
           if (error == ERROR_SEM_TIMEOUT) error = 0;
           CloseHandle(client);
         }
         CloseHandle(server);
         return error;
       }},
  };
  return table;
}

// Runs every row, saying "<row index> <error>" for each, then "end".
void run_rows(const std::string& round) {
  for (std::size_t i = 0; i < rows().size(); ++i)
    kvn::testing::child_say(std::to_string(i) + " " + std::to_string(rows()[i].run(round)));
  kvn::testing::child_say("end");
}

// In a mount namespace of its own, on a small file system mounted at argv[1]: a new
// machine folder with a file C:\before.txt (its lock table not used yet), the disk
// filled, every row run; then, once space is freed, every row again. Says "skip <why>"
// when it can't mount one.
// In a child: mounts a small file system at mount_point, makes a machine folder on it
// with a file C:\before.txt (its lock table not used yet) and fills the disk with
// mount_point/filler. Answers 0 when done, -1 when no file system could be mounted
// ("skip <why>" said), else the child's exit code.
int fill_a_new_machine_disk(const std::string& mount_point) {
  if (const auto why = kvn::testing::mount_small_disk(mount_point, "8m")) {
    kvn::testing::child_say("skip " + *why);
    return -1;
  }
  const std::string folder = mount_point + "/machine";
  if (::mkdir(folder.c_str(), 0755) != 0) return 2;
  ::setenv("KVN_MACHINE", folder.c_str(), 1);
  machine::switch_to(folder);
  const std::string before = machine::current().root() + "/drive_c/before.txt";
  {
    const int fd = ::open(before.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, "0123456789", 10) != 10) return 3;
    ::close(fd);
  }
  // The machine's first use made the lock table while the disk had room: removed, so that
  // the process's first look at it has to make it on the full disk.
  if (::unlink((folder + "/objects/byte_range_locks.table").c_str()) != 0) return 7;
  return kvn::testing::fill_disk(mount_point + "/filler") ? 0 : 4;
}

KVN_TEST_CHILD(machine_on_full_disk) {
  if (argc < 2) return 1;
  const std::string mount_point = argv[1];
  if (const int made = fill_a_new_machine_disk(mount_point); made != 0) return made < 0 ? 0 : made;
  const std::string filler = mount_point + "/filler";
  run_rows("full");
  if (::unlink(filler.c_str()) != 0) return 5;
  run_rows("freed");
  return 0;
}

// Reads the child's lines into `said` up to "end" (or silence); when the child says
// "skip <why>" instead, waits for it and answers why.
std::optional<std::string> lines_until_end(child_process& child, std::vector<std::string>& said) {
  for (;;) {
    const std::string line = child.read_line(std::chrono::seconds(120)).value_or("<no answer>");
    if (line.starts_with("skip ")) {
      EXPECT_EQ(child.wait_for(std::chrono::seconds(60)), 0);
      return line.substr(5);
    }
    if (line == "end" || line == "<no answer>") return std::nullopt;
    said.push_back(line);
  }
}

TEST(FullDisk, EveryFileOfTheMachineFolderAnswersAnErrorOrWorks) {
  const std::string mount_point = machine::current().root() + "/full-disk";
  ASSERT_EQ(::mkdir(mount_point.c_str(), 0755), 0);
  auto child = child_process::start("machine_on_full_disk", {mount_point});
  std::vector<std::string> full, freed;
  for (auto* said : {&full, &freed})
    if (const auto skipped = lines_until_end(child, *said)) GTEST_SKIP() << *skipped;
  // A bus error ends the child with 128 + SIGBUS before it says the rest.
  EXPECT_EQ(child.wait_for(std::chrono::seconds(60)), 0);
  ASSERT_EQ(full.size(), rows().size());
  ASSERT_EQ(freed.size(), rows().size());
  for (std::size_t i = 0; i < rows().size(); ++i) {
    SCOPED_TRACE(rows()[i].what);
    std::istringstream on_full(full[i]), after(freed[i]);
    std::size_t index = 0;
    DWORD error = 0;
    on_full >> index >> error;
    // An error, or the call worked; ERROR_DISK_FULL is the error of every call that
    // could not have the blocks of its file.
    EXPECT_TRUE(error == 0 || error == ERROR_DISK_FULL) << full[i];
    after >> index >> error;
    EXPECT_EQ(error, 0u) << freed[i];
  }
}

// Reads 4 bytes at offset 0 of C:\before.txt: says the read's error.
KVN_TEST_CHILD(read_before_file) {
  HANDLE file = CreateFileW(L"C:\\before.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 2;
  char bytes[4] = {};
  DWORD got = 0;
  kvn::testing::child_say("read " + std::to_string(outcome(ReadFile(file, bytes, 4, &got, nullptr))));
  CloseHandle(file);
  return 0;
}

// A process that could not have the lock table (its first look came on a full disk)
// takes no lock that the processes which have the table would not see: on the full
// disk LockFileEx answers ERROR_DISK_FULL; once space is freed it has the table and
// counts its lock, so another process's read of the locked range is refused.
KVN_TEST_CHILD(lock_without_the_table) {
  if (argc < 2) return 1;
  const std::string mount_point = argv[1];
  if (const int made = fill_a_new_machine_disk(mount_point); made != 0) return made < 0 ? 0 : made;
  const std::string filler = mount_point + "/filler";
  HANDLE file = CreateFileW(L"C:\\before.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 5;
  char bytes[4] = {};
  DWORD got = 0;
  // The first look at the table, which can't be had.
  kvn::testing::child_say("full read " + std::to_string(outcome(ReadFile(file, bytes, 4, &got, nullptr))));
  OVERLAPPED range{};
  DWORD error = outcome(LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 4, 0, &range));
  kvn::testing::child_say("full lock " + std::to_string(error));
  if (error == 0) UnlockFileEx(file, 0, 4, 0, &range);
  if (::unlink(filler.c_str()) != 0) return 6;
  error = outcome(LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 4, 0, &range));
  kvn::testing::child_say("freed lock " + std::to_string(error));
  // Another process of the machine, with the table, reads the range still locked.
  auto reader = child_process::start("read_before_file");
  kvn::testing::child_say(reader.read_line(std::chrono::seconds(60)).value_or("<no answer>"));
  reader.wait_for(std::chrono::seconds(60));
  kvn::testing::child_say("end");
  CloseHandle(file);
  return 0;
}

TEST(FullDisk, AProcessWithoutTheLockTableTakesNoLockOthersCanMiss) {
  const std::string mount_point = machine::current().root() + "/full-disk";
  ASSERT_EQ(::mkdir(mount_point.c_str(), 0755), 0);
  auto child = child_process::start("lock_without_the_table", {mount_point});
  std::vector<std::string> said;
  if (const auto skipped = lines_until_end(child, said)) GTEST_SKIP() << *skipped;
  EXPECT_EQ(child.wait_for(std::chrono::seconds(60)), 0);
  EXPECT_EQ(said, (std::vector<std::string>{"full read 0", "full lock " + std::to_string(ERROR_DISK_FULL),
                                            "freed lock 0", "read " + std::to_string(ERROR_LOCK_VIOLATION)}));
}

}  // namespace
}  // namespace kvn::platform
