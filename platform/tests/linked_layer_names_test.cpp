// No decision of the layer rests on a file's link count: a link records no maker, and a
// hard-link backup of the machine folder (cp -al) gives every file a second one. At a name
// the layer makes on demand below the shared places, one of the machine's fixed files is
// never the layer's (its lock is not taken, a fit removes the name), nor is a file group
// or others may write; a record or data file a live process holds is used as found, one
// nobody holds is made anew and never written; a server's lock file is its name's only
// when the name it records is that name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/detail/server_name_lock.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/machine.h"
#include "platform/base/machine_fit.h"
#include "platform/base/machine_users.h"
#include "platform/base/utf16.h"
#include "platform/pipes/named_pipe.h"
#include "platform/pipes/pipe_name.h"
#include "platform/registry/registry.h"
#include "platform/rpc/rpc.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "platform/sync/wait.h"
#include "platform/system/file_mapping.h"
#include "testing/child_process.h"

namespace kvn::platform {
namespace {

using namespace std::chrono_literals;

struct stat status_of(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) st.st_ino = 0;
  return st;
}

std::string content_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A file of this account's outside the shared places, `size` bytes beginning with `text`.
void make_file(const std::string& path, const std::string& text, off_t size) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

constexpr const wchar_t* kBackedUpPipe = L"\\\\.\\pipe\\BackedUpPipe";
constexpr const wchar_t* kBackedUpEndpoint = L"BackedUpEndpoint";

// A's programs: owns the named mutex BackedUpMutex, has written "hello" into the named
// mapping BackedUpMap, serves two instances of BackedUpPipe and the RPC endpoint
// BackedUpEndpoint. Says "ready", then waits on the manual-reset event BackedUpEvent and
// says "woken <result>"; at "again" waits once more; ends at "end".
KVN_TEST_CHILD(holds_objects_in_use) {
  HANDLE mutex = CreateMutexW(nullptr, TRUE, L"BackedUpMutex");
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"BackedUpEvent");
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"BackedUpMap");
  void* view = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 4096) : nullptr;
  if (mutex == nullptr || event == nullptr || view == nullptr) {
    testing::child_say("objects " + std::to_string(GetLastError()));
    return 1;
  }
  std::memcpy(view, "hello", 6);
  HANDLE instances[2];
  for (HANDLE& instance : instances) {
    instance = CreateNamedPipeW(kBackedUpPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    if (instance == INVALID_HANDLE_VALUE) {
      testing::child_say("pipe " + std::to_string(GetLastError()));
      return 1;
    }
  }
  const RPC_STATUS served = RpcServerUseProtseqEpW(reinterpret_cast<RPC_WSTR>(const_cast<wchar_t*>(L"ncalrpc")), 0,
                                                   reinterpret_cast<RPC_WSTR>(const_cast<wchar_t*>(kBackedUpEndpoint)),
                                                   nullptr);
  if (served != RPC_S_OK) {
    testing::child_say("endpoint " + std::to_string(served));
    return 1;
  }
  testing::child_say("ready");
  for (;;) {
    testing::child_say("woken " + std::to_string(WaitForSingleObject(event, 60'000)));
    if (testing::child_hear().value_or("end") != "again") break;
  }
  return 0;
}

// B's server of the endpoint argv[1]: says the status of taking it.
KVN_TEST_CHILD(takes_the_endpoint) {
  const std::wstring endpoint = from_utf8(argv[1]);
  testing::child_say(std::to_string(
      RpcServerUseProtseqEpW(reinterpret_cast<RPC_WSTR>(const_cast<wchar_t*>(L"ncalrpc")), 0,
                             reinterpret_cast<RPC_WSTR>(const_cast<wchar_t*>(endpoint.c_str())), nullptr)));
  return 0;
}

// A hard-link backup of the machine folder, taken while A's programs hold a mutex, an
// event, a mapping, a pipe and an endpoint, and a fit after it: B (this process and its
// children) finds each as A has it, before the backup folder is removed and after.
TEST(LinkedLayerNames, ABackupWhileInUseChangesNothingTheProgramsSee) {
  const machine& used = machine::current();
  const std::string root = used.root();
  const std::string backup = root + ".backup";
  auto a = testing::child_process::start("holds_objects_in_use");
  ASSERT_EQ(a.read_line(60s).value_or("nothing said"), "ready");
  const auto pipe = pipe_name::parse(kBackedUpPipe);
  ASSERT_TRUE(pipe);
  const std::vector<std::string> pipe_files = {root + "/pipes/" + pipe->key(), root + "/pipes/" + pipe->key() + ".free",
                                               root + "/pipes/" + pipe->lock_file()};
  std::vector<ino_t> served;
  for (const std::string& file : pipe_files) served.push_back(status_of(file).st_ino);
  ASSERT_EQ(std::system(("cp -al '" + root + "' '" + backup + "'").c_str()), 0);
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "the backup removed" : "the backup there");
    if (removed) {
      ASSERT_EQ(std::system(("rm -rf '" + backup + "'").c_str()), 0);
    }
    fit_machine(used);
    for (std::size_t i = 0; i < pipe_files.size(); ++i) EXPECT_EQ(status_of(pipe_files[i]).st_ino, served[i]);

    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"BackedUpMutex");
    ASSERT_NE(mutex, nullptr) << GetLastError();
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(mutex, 100), WAIT_TIMEOUT);
    CloseHandle(mutex);

    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"BackedUpMap");
    ASSERT_NE(mapping, nullptr) << GetLastError();
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 4096);
    ASSERT_NE(view, nullptr);
    EXPECT_STREQ(static_cast<const char*>(view), "hello");
    UnmapViewOfFile(view);
    CloseHandle(mapping);

    auto second = testing::child_process::start("takes_the_endpoint", {"BackedUpEndpoint"});
    EXPECT_EQ(second.read_line(60s).value_or("nothing said"), std::to_string(RPC_S_DUPLICATE_ENDPOINT));
    EXPECT_EQ(second.wait_for(60s).value_or(-1), 0);

    HANDLE client = open_pipe_client(kBackedUpPipe);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    ULONG server = 0;
    EXPECT_TRUE(GetNamedPipeServerProcessId(client, &server));
    EXPECT_EQ(server, static_cast<ULONG>(a.pid()));
    CloseHandle(client);

    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"BackedUpEvent");
    ASSERT_NE(event, nullptr) << GetLastError();
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(a.read_line(60s).value_or("nothing said"), "woken 0");
    EXPECT_TRUE(ResetEvent(event));
    HANDLE opened = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"BackedUpEvent");
    EXPECT_NE(opened, nullptr) << GetLastError();
    if (opened != nullptr) CloseHandle(opened);
    CloseHandle(event);
    a.write_line(removed ? "end" : "again");
  }
  EXPECT_EQ(a.wait_for(60s).value_or(-1), 0);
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
  EXPECT_EQ(content_of(lock_name), "LINKEDGATENAME\n");  // its folded name
  CloseHandle(served);
}

// What a server finds at its lock file's name, held or not: a lock file is the name's
// only when it records the name. One recording another (a link of another server's lock
// file, as another account could make of an earlier build's 0666 file) is never locked:
// the name is made anew, the other server keeps its file. An earlier build's file that
// records nothing keeps its name busy while it is held, and is made anew once free; one
// left 0666 at its own name is taken and narrowed to 0644. A file this call makes records
// the name.
TEST(LinkedLayerNames, ALockFileIsItsNamesOnlyWhenItRecordsTheName) {
  const std::string root = machine::current().root();
  const int pipes = ::open((root + "/pipes").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(pipes, 0);
  const detail::server_name_place place{pipes, "pipes", root + "/pipes", "the pipe is not served"};
  const std::string at = root + "/pipes/taken.lock";
  struct row {
    const char* what;
    const char* recorded;  // what the file found at the name records
    mode_t mode;
    bool held;
    bool busy;   // the take finds the name busy
    bool same;   // the name keeps the file found there
    const char* then;  // what the file at the name records after the take
  };
  const row rows[] = {
      {"another name, held", "other\n", 0644, true, false, false, "taken\n"},
      {"another name, free", "other\n", 0644, false, false, false, "taken\n"},
      {"an earlier build's other name", "other", 0666, true, false, false, "taken\n"},
      {"nothing, held", "", 0644, true, true, true, ""},
      {"nothing, free", "", 0644, false, false, false, "taken\n"},
      {"its name, held", "taken\n", 0644, true, true, true, "taken\n"},
      {"an earlier build's own name, free", "taken", 0666, false, false, true, "taken"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string elsewhere = root + "/other.lock";
    ASSERT_NO_FATAL_FAILURE(make_file(elsewhere, r.recorded, static_cast<off_t>(std::strlen(r.recorded))));
    ASSERT_EQ(::chmod(elsewhere.c_str(), r.mode), 0);
    const int holder = ::open(elsewhere.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    if (r.held) {
      ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    }
    ASSERT_EQ(::link(elsewhere.c_str(), at.c_str()), 0);
    const ino_t found = status_of(elsewhere).st_ino;

    detail::taken_name_lock taken = detail::take_server_name_lock(place, "taken.lock", "taken");
    EXPECT_EQ(taken.busy, r.busy);
    EXPECT_EQ(taken.fd >= 0, !r.busy);
    EXPECT_EQ(status_of(at).st_ino == found, r.same);
    EXPECT_EQ(content_of(at), r.then);
    if (!r.busy) {
      EXPECT_EQ(status_of(at).st_mode & 07777, 0644u);
    }
    EXPECT_EQ(content_of(elsewhere), r.recorded);
    if (taken.fd >= 0) ::close(taken.fd);
    ::close(holder);
    ::unlink(at.c_str());
    ::unlink(elsewhere.c_str());
  }
  ::close(pipes);
}

// A live server's lock file that a hard-link backup of the machine folder gave a second
// link: the name stays busy for another server, and a fit leaves it; once nothing holds
// it, the next server takes the same file, which records the name.
TEST(LinkedLayerNames, ABackupOfALiveServersLockFileKeepsItsNameBusy) {
  const machine& used = machine::current();
  const std::string root = used.root();
  const int pipes = ::open((root + "/pipes").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(pipes, 0);
  const detail::server_name_place place{pipes, "pipes", root + "/pipes", "the pipe is not served"};
  detail::taken_name_lock first = detail::take_server_name_lock(place, "backed-up.lock", "backed-up");
  ASSERT_GE(first.fd, 0);
  const std::string lock_name = root + "/pipes/backed-up.lock";
  const std::string backup = root + "/backed-up.lock.backup";
  ASSERT_EQ(::link(lock_name.c_str(), backup.c_str()), 0);
  const ino_t served = status_of(lock_name).st_ino;

  detail::taken_name_lock second = detail::take_server_name_lock(place, "backed-up.lock", "backed-up");
  EXPECT_TRUE(second.busy);
  EXPECT_LT(second.fd, 0);
  fit_machine(used);
  EXPECT_EQ(status_of(lock_name).st_ino, served);

  ::close(first.fd);
  detail::taken_name_lock third = detail::take_server_name_lock(place, "backed-up.lock", "backed-up");
  EXPECT_GE(third.fd, 0);
  EXPECT_EQ(status_of(lock_name).st_ino, served);
  if (third.fd >= 0) ::close(third.fd);
  ::unlink(backup.c_str());
  ::close(pipes);
}

struct named_call {
  const char* what;
  std::string name;  // the file at the name the call uses
  std::function<HANDLE()> make;
};

std::vector<named_call> record_and_data_calls(const std::string& root, const std::string& stem) {
  const std::wstring name = from_utf8(stem);
  return {
      {"event", root + "/objects/n-" + stem + "Record",
       [name] { return CreateEventW(nullptr, TRUE, FALSE, (name + L"Record").c_str()); }},
      {"mapping", root + "/objects/n-" + stem + "Data.data",
       [name] {
         return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, (name + L"Data").c_str());
       }},
  };
}

// An owner's file nobody holds, linked at a record's and at a data file's name (a file of
// a backup, say): never truncated or written; the name is made anew and the object made.
TEST(LinkedLayerNames, AFileNobodyHoldsAtARecordsNameKeepsItsContentAndTheObjectIsMade) {
  const std::string root = machine::current().root();
  for (const named_call& c : record_and_data_calls(root, "Unheld")) {
    SCOPED_TRACE(c.what);
    const std::string elsewhere = root + "/unheld-" + c.what;
    ASSERT_NO_FATAL_FAILURE(make_file(elsewhere, "kept", 8192));
    ASSERT_EQ(::link(elsewhere.c_str(), c.name.c_str()), 0);

    HANDLE made = c.make();
    ASSERT_NE(made, nullptr) << GetLastError();
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_NE(status_of(c.name).st_ino, 0u);
    EXPECT_NE(status_of(c.name).st_ino, status_of(elsewhere).st_ino);
    EXPECT_EQ(status_of(elsewhere).st_size, 8192);
    EXPECT_EQ(content_of(elsewhere).substr(0, 4), "kept");
    CloseHandle(made);
    ::unlink(elsewhere.c_str());
  }
}

// A file of the owner's that a live process holds (flock and a write lock on every byte,
// as the gates and store.sync are held) at a record's and at a data file's name is used
// as found, whatever its links: the calls answer as for an object of another layout or
// one whose data can't be held, and the file keeps its name, size and content.
TEST(LinkedLayerNames, AFileALiveProcessHoldsIsUsedAsFoundAndNeverWritten) {
  const std::string root = machine::current().root();
  for (const named_call& c : record_and_data_calls(root, "Held")) {
    SCOPED_TRACE(c.what);
    const std::string elsewhere = root + "/held-" + c.what;
    ASSERT_NO_FATAL_FAILURE(make_file(elsewhere, "kept", 8192));
    const int flocked = ::open(elsewhere.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(flocked, LOCK_EX | LOCK_NB), 0);
    const int locked = ::open(elsewhere.c_str(), O_RDWR | O_CLOEXEC);
    struct flock every_byte{};
    every_byte.l_type = F_WRLCK;
    every_byte.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(locked, F_OFD_SETLK, &every_byte), 0);
    ASSERT_EQ(::link(elsewhere.c_str(), c.name.c_str()), 0);

    HANDLE made = c.make();
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(GetLastError(), std::string(c.what) == "event" ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED);
    EXPECT_EQ(status_of(c.name).st_ino, status_of(elsewhere).st_ino);
    EXPECT_EQ(status_of(elsewhere).st_size, 8192);
    EXPECT_EQ(content_of(elsewhere).substr(0, 4), "kept");
    if (made != nullptr) CloseHandle(made);
    ::close(locked);
    ::close(flocked);
    ::unlink(c.name.c_str());
    ::unlink(elsewhere.c_str());
  }
}

// A record or data file that group or others may write is not the layer's (it makes
// none so), held or not: the name is made anew, the file keeps its content.
TEST(LinkedLayerNames, AFileOthersMayWriteIsNoRecord) {
  const std::string root = machine::current().root();
  for (const named_call& c : record_and_data_calls(root, "Writable")) {
    SCOPED_TRACE(c.what);
    const std::string elsewhere = root + "/writable-" + c.what;
    ASSERT_NO_FATAL_FAILURE(make_file(elsewhere, "kept", 8192));
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0666), 0);
    const int held = ::open(elsewhere.c_str(), O_RDWR | O_CLOEXEC);
    struct flock byte_zero{};
    byte_zero.l_type = F_RDLCK;
    byte_zero.l_whence = SEEK_SET;
    byte_zero.l_len = 1;
    ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &byte_zero), 0);
    ASSERT_EQ(::link(elsewhere.c_str(), c.name.c_str()), 0);

    HANDLE made = c.make();
    ASSERT_NE(made, nullptr) << GetLastError();
    EXPECT_NE(status_of(c.name).st_ino, status_of(elsewhere).st_ino);
    EXPECT_EQ(status_of(c.name).st_mode & 077, 0u);
    EXPECT_EQ(content_of(elsewhere).substr(0, 4), "kept");
    CloseHandle(made);
    ::close(held);
    ::unlink(elsewhere.c_str());
  }
}

// A fit: one of the fixed files linked at a name the layer makes on demand is removed
// there with one line naming it; the fixed files (a gate, a store file) with a second
// link keep their file at their names.
TEST(LinkedLayerNames, AFitRemovesAFixedFileAtAnOnDemandNameAndKeepsTheFixedFiles) {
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
  EXPECT_NE(said.find(linked + " is one of the machine's fixed files"), std::string::npos) << said;
  EXPECT_EQ(status_of(linked).st_ino, 0u);
  EXPECT_EQ(status_of(gate).st_ino, gate_inode);
  EXPECT_EQ(status_of(sync).st_ino, sync_inode);
  EXPECT_EQ(status_of(sync).st_nlink, 2u);
  ::unlink(backup.c_str());
}

// On a host whose fs.protected_hardlinks is not 1 an opened machine admits no other
// account: its fit says so in one line and keeps the closed modes, and the one rule
// refuses another account.
TEST(LinkedLayerNames, AnOpenedMachineOnAHostWithoutLinkProtectionIsClosed) {
  const machine& used = machine::current();
  const std::string root = used.root();
  ASSERT_NE(CreateEventW(nullptr, TRUE, FALSE, L"UnprotectedMadeFirst"), nullptr);  // the gates made
  const std::string setting = root + ".protected_hardlinks";
  { std::ofstream(setting) << "0\n"; }
  set_protected_hardlinks_file_for_testing(setting.c_str());
  const mode_t before = status_of(root).st_mode & 07777;
  ASSERT_EQ(::chmod(root.c_str(), 01777), 0);

  ::testing::internal::CaptureStderr();
  fit_machine(used);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("fs.protected_hardlinks is not 1"), std::string::npos) << said;
  EXPECT_EQ(status_of(root + "/objects/names.gate").st_mode & 022, 0u);
  EXPECT_EQ(status_of(root + "/objects").st_mode & 077, 0u);
  const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
  EXPECT_FALSE(may_use_machine_folder(used.held_descriptor(), machine_user{other, other, {}}));

  set_protected_hardlinks_file_for_testing(nullptr);
  if (hard_links_protected()) {
    EXPECT_TRUE(may_use_machine_folder(used.held_descriptor(), machine_user{other, other, {}}));
  }
  ASSERT_EQ(::chmod(root.c_str(), before), 0);
  fit_machine(used);
  ::unlink(setting.c_str());
}

}  // namespace
}  // namespace kvn::platform
