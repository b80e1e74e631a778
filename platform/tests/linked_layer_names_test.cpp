// A file at one of the names the layer makes on demand below the shared places holds one
// link. One with a second link was linked there by some process (it may be one of the
// layer's fixed files, whose locks are theirs): no call takes a lock of it, the name is
// made anew, and a fit removes the name, saying so, while the fixed files keep theirs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/machine.h"
#include "platform/base/machine_fit.h"
#include "platform/base/detail/server_name_lock.h"
#include "platform/pipes/named_pipe.h"
#include "platform/pipes/pipe_name.h"
#include "platform/registry/registry.h"
#include "platform/sync/event.h"
#include "platform/system/file_mapping.h"

namespace kvn::platform {
namespace {

struct stat status_of(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) st.st_ino = 0;
  return st;
}

// A pipe server's lock file where one of the layer's fixed files (a gate) was linked: the
// server serves with a lock file of its own, and the gate keeps only its own name.
TEST(LinkedLayerNames, AServerNeverTakesAFixedFileLinkedAtItsLockFileName) {
  const std::string root = machine::current().root();
  ASSERT_NE(CreateEventW(nullptr, TRUE, FALSE, L"LinkedGateMadeFirst"), nullptr);  // the gates made
  const auto pipe = pipe_name::parse(L"\\\\.\\pipe\\LinkedGateName");
  ASSERT_TRUE(pipe);
  const std::string gate = root + "/objects/names.gate";
  const std::string lock_name = root + "/pipes/" + pipe->lock_file();
  ASSERT_EQ(::link(gate.c_str(), lock_name.c_str()), 0);
  HANDLE served = CreateNamedPipeW(L"\\\\.\\pipe\\LinkedGateName", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                   1, 4096, 4096, 0, nullptr);
  ASSERT_NE(served, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_NE(status_of(lock_name).st_ino, status_of(gate).st_ino);
  EXPECT_EQ(status_of(gate).st_nlink, 1u);
  CloseHandle(served);
}

// A live server's lock file that a hard-link backup of the machine folder gave a second
// link: the name stays busy for another server (another open file description), and a fit
// leaves it; once nothing holds it, the next server takes the name anew.
TEST(LinkedLayerNames, ABackupOfALiveServersLockFileKeepsItsNameBusy) {
  const machine& used = machine::current();
  const std::string root = used.root();
  const int pipes = ::open((root + "/pipes").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(pipes, 0);
  const detail::server_name_place place{pipes, "pipes", root + "/pipes", "the pipe is not served"};
  detail::taken_name_lock first = detail::take_server_name_lock(place, "backed-up.lock");
  ASSERT_GE(first.fd, 0);
  const std::string lock_name = root + "/pipes/backed-up.lock";
  const std::string backup = root + "/backed-up.lock.backup";
  ASSERT_EQ(::link(lock_name.c_str(), backup.c_str()), 0);
  const ino_t served = status_of(lock_name).st_ino;

  detail::taken_name_lock second = detail::take_server_name_lock(place, "backed-up.lock");
  EXPECT_TRUE(second.busy);
  EXPECT_LT(second.fd, 0);
  fit_machine(used);
  EXPECT_EQ(status_of(lock_name).st_ino, served);

  ::close(first.fd);
  detail::taken_name_lock third = detail::take_server_name_lock(place, "backed-up.lock");
  EXPECT_GE(third.fd, 0);
  EXPECT_NE(status_of(lock_name).st_ino, served);
  if (third.fd >= 0) ::close(third.fd);
  ::unlink(backup.c_str());
  ::close(pipes);
}

// A named event's record and a named mapping's data, each at a name where a file locked
// through descriptors of its own (flock and a write lock on every byte, as the gates and
// store.sync are held) was linked: each call answers, made its own file at the name, and
// the linked file keeps only its own name.
TEST(LinkedLayerNames, NoCallTakesALockOfAFileWithASecondLink) {
  const std::string root = machine::current().root();
  HANDLE made = nullptr;
  struct named {
    const char* what;
    std::string name;
    std::function<bool()> make;
  };
  const std::vector<named> cases = {
      {"event", root + "/objects/n-LinkedRecordName",
       [&] {
         made = CreateEventW(nullptr, TRUE, FALSE, L"LinkedRecordName");
         return made != nullptr;
       }},
      {"mapping", root + "/objects/n-LinkedDataName.data",
       [&] {
         made = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"LinkedDataName");
         return made != nullptr;
       }},
  };
  for (const named& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string elsewhere = root + "/linked-" + c.what;
    const int flocked = ::open(elsewhere.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(flocked, 0);
    ASSERT_EQ(::ftruncate(flocked, 8192), 0);
    ASSERT_EQ(::flock(flocked, LOCK_EX | LOCK_NB), 0);
    const int locked = ::open(elsewhere.c_str(), O_RDWR | O_CLOEXEC);
    struct flock every_byte{};
    every_byte.l_type = F_WRLCK;
    every_byte.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(locked, F_OFD_SETLK, &every_byte), 0);
    ASSERT_EQ(::link(elsewhere.c_str(), c.name.c_str()), 0);

    EXPECT_TRUE(c.make()) << GetLastError();
    const struct stat mine = status_of(elsewhere);
    const struct stat at_name = status_of(c.name);
    EXPECT_NE(at_name.st_ino, 0u);
    EXPECT_NE(at_name.st_ino, mine.st_ino);
    EXPECT_EQ(mine.st_nlink, 1u);
    if (made != nullptr && made != INVALID_HANDLE_VALUE) CloseHandle(made);
    made = nullptr;
    ::close(locked);
    ::close(flocked);
    ::unlink(elsewhere.c_str());
  }
}

// A fit: a second link at a name the layer makes on demand is removed with one line naming
// it and its link count; the fixed files (a gate, a store file) with a second link keep
// their file at their names.
TEST(LinkedLayerNames, AFitRemovesALinkedNameAndKeepsTheFixedFiles) {
  const machine& used = machine::current();
  const std::string root = used.root();
  ASSERT_EQ(RegSetValueExW(HKEY_CURRENT_USER, L"LinkedLayerNames", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>("\1\0\0\0"), 4),
            ERROR_SUCCESS);
  const std::string gate = root + "/objects/names.gate";
  const std::string sync = root + "/registry/store.sync";
  const ino_t gate_inode = status_of(gate).st_ino;
  const ino_t sync_inode = status_of(sync).st_ino;
  ASSERT_NE(gate_inode, 0u);
  ASSERT_NE(sync_inode, 0u);
  const std::string linked = root + "/objects/n-FitLinked";
  const std::string backup = root + "/store.sync.backup";
  ASSERT_EQ(::link(gate.c_str(), linked.c_str()), 0);
  ASSERT_EQ(::link(sync.c_str(), backup.c_str()), 0);

  ::testing::internal::CaptureStderr();
  fit_machine(used);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(linked + " had 2 links"), std::string::npos) << said;
  EXPECT_EQ(status_of(linked).st_ino, 0u);
  EXPECT_EQ(status_of(gate).st_ino, gate_inode);
  EXPECT_EQ(status_of(sync).st_ino, sync_inode);
  EXPECT_EQ(status_of(sync).st_nlink, 2u);
  ::unlink(backup.c_str());
}

}  // namespace
}  // namespace kvn::platform
