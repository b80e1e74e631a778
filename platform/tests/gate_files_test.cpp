// The machine's gate files (objects/names.gate, objects/share_modes.gate,
// objects/.namespace.lock) as whoever may write the machine folder can leave them: a
// link or a FIFO at a gate's name, gates made by root in a user's machine, and a lock
// on a gate held by another process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <future>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/lock_holder.h"
#include "platform/base/machine.h"
#include "platform/base/machine_fit.h"
#include "platform/base/utf16.h"
#include "platform/files/detail/gate_file.h"
#include "platform/files/files.h"
#include "platform/files/share_modes.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "platform/system/file_mapping.h"
#include "testing/child_process.h"
#include "testing/other_users.h"

namespace kvn::platform {
namespace {

namespace fs = std::filesystem;
using testing::child_process;

constexpr uid_t other_account = 65534;
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
const wchar_t* const existing_file = L"C:\\gate-existing.txt";

std::string objects_folder() { return machine::current().root() + "/objects"; }

std::string existing_host_file() { return machine::current().drive_folder('C') + "/gate-existing.txt"; }

void make_existing_file() {
  std::ofstream(existing_host_file()) << "existing\n";
  ASSERT_EQ(::chmod(existing_host_file().c_str(), 0666), 0);
}

// 0 when the handle is valid (and closes it), else the call's error.
DWORD error_of(HANDLE handle, DWORD error) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return error;
  CloseHandle(handle);
  return 0;
}

DWORD create_new_file(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share_all, nullptr, CREATE_NEW, 0, nullptr);
  const DWORD error = GetLastError();
  return error_of(h, error);
}

DWORD open_existing_file() {
  HANDLE h = CreateFileW(existing_file, GENERIC_READ, share_all, nullptr, OPEN_EXISTING, 0, nullptr);
  const DWORD error = GetLastError();
  return error_of(h, error);
}

DWORD create_mutex(const std::wstring& name) {
  HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
  const DWORD error = GetLastError();
  return error_of(h, error);
}

// Runs the three operations that use the gates, each with names of its own (argv[1]),
// and says their errors: "new <e> existing <e> mutex <e>". With argv[2] "other", first
// becomes the other account.
KVN_TEST_CHILD(gate_operations) {
  if (argc > 2 && std::string(argv[2]) == "other" &&
      (::setgroups(0, nullptr) != 0 || setresgid(other_account, other_account, other_account) != 0 ||
       setresuid(other_account, other_account, other_account) != 0))
    return 3;
  const std::wstring tag = from_utf8(argv[1]);
  const DWORD created = create_new_file(L"C:\\gate-new-" + tag + L".txt");
  const DWORD opened = open_existing_file();
  const DWORD mutex = create_mutex(L"gate-mutex-" + tag);
  testing::child_say("new " + std::to_string(created) + " existing " + std::to_string(opened) + " mutex " +
                     std::to_string(mutex));
  return 0;
}

std::string operations_said(DWORD created, DWORD opened, DWORD mutex) {
  return "new " + std::to_string(created) + " existing " + std::to_string(opened) + " mutex " + std::to_string(mutex);
}

// --- a link or a FIFO at a gate's name ---------------------------------------------------------

TEST(GateFiles, ALinkOrAFifoAtAGatesNameFailsItsOperationsAndTheLinkIsNotFollowed) {
  make_existing_file();
  const std::string outside = machine::current().root() + "/outside";
  ASSERT_TRUE(fs::create_directory(outside));
  ASSERT_EQ(::chmod(outside.c_str(), 0700), 0);
  constexpr DWORD refused = ERROR_ACCESS_DENIED;
  struct gate_case {
    const char* name;
    DWORD created, opened, mutex;  // what each operation gives with the gate planted
  };
  const gate_case cases[] = {
      {"names.gate", refused, 0, 0},
      {"share_modes.gate", refused, refused, 0},  // a new file is share-checked too
      {".namespace.lock", 0, 0, refused},
  };
  int round = 0;
  for (const gate_case& gate : cases) {
    for (const bool link : {true, false}) {
      SCOPED_TRACE(std::string(gate.name) + (link ? " as a link" : " as a FIFO"));
      const std::string planted = objects_folder() + "/" + gate.name;
      const std::string target = outside + "/" + gate.name + "-target";
      fs::remove(planted);
      if (link) {
        ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
      } else {
        ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0);
      }

      auto child = child_process::start("gate_operations", {std::to_string(++round)});
      EXPECT_EQ(child.read_line().value_or("none"), operations_said(gate.created, gate.opened, gate.mutex));
      EXPECT_EQ(child.wait_for(std::chrono::seconds(60)).value_or(-1), 0);

      EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
      struct stat st{};
      ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
      EXPECT_TRUE(link ? S_ISLNK(st.st_mode) : S_ISFIFO(st.st_mode));
      fs::remove(planted);
      fs::remove(target);
    }
  }
}

// A named object's record file is in the same folder: a link at its name is not followed
// either (a create would otherwise empty the file the link leads to). It holds no object:
// the create takes it out of the name and makes its own record.
TEST(GateFiles, ALinkAtANamedObjectsRecordIsNotFollowed) {
  const std::string target = machine::current().root() + "/outside-record";
  std::ofstream(target) << "not a record\n";
  ASSERT_EQ(::symlink(target.c_str(), (objects_folder() + "/n-linked-record").c_str()), 0);
  EXPECT_EQ(create_mutex(L"linked-record"), 0u);
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a record\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(objects_folder() + "/n-linked-record")));
}

// The same for a named mapping's data file: a fresh mapping would otherwise empty the file
// the link leads to and share it as the mapping's memory. It gets zeroed data of its own.
TEST(GateFiles, ALinkAtANamedMappingsDataFileIsNotFollowed) {
  const std::string target = machine::current().root() + "/outside-data";
  std::ofstream(target) << "not the mapping's data\n";
  ASSERT_EQ(::symlink(target.c_str(), (objects_folder() + "/n-linked-mapping.data").c_str()), 0);
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"linked-mapping");
  ASSERT_NE(mapping, nullptr) << GetLastError();
  struct stat data{};
  ASSERT_EQ(::lstat((objects_folder() + "/n-linked-mapping.data").c_str(), &data), 0);
  EXPECT_TRUE(S_ISREG(data.st_mode));
  const void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 4096);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(*static_cast<const char*>(view), 0);
  UnmapViewOfFile(view);
  CloseHandle(mapping);
  std::ifstream in(target);
  const std::string content(std::istreambuf_iterator<char>(in), {});
  EXPECT_TRUE(content == "not the mapping's data\n") << content.size() << " bytes now";
}

// --- gates made by root in a machine of another uid ---------------------------------------------

TEST(GateFiles, GatesThatRootMakesInAUsersMachineBelongToItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "making gate files in a folder of another uid needs root";
  const std::string root = machine::current().root();
  if (const std::string closed = kvn::testing::folder_above_closed_to_others(root); !closed.empty())
    GTEST_SKIP() << closed << " can't be passed by other users";
  make_existing_file();
  ASSERT_EQ(::lchown(root.c_str(), other_account, other_account), 0);
  for (const auto& entry : fs::recursive_directory_iterator(root))
    ASSERT_EQ(::lchown(entry.path().c_str(), other_account, other_account), 0) << entry.path();
  const char* const gates[] = {"names.gate", "share_modes.gate", ".namespace.lock"};
  for (const char* gate : gates) fs::remove(objects_folder() + "/" + gate);

  auto made_by_root = child_process::start("gate_operations", {"root"});
  EXPECT_EQ(made_by_root.read_line().value_or("none"), operations_said(0, 0, 0));
  EXPECT_EQ(made_by_root.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  for (const char* gate : gates) {
    struct stat st{};
    ASSERT_EQ(::lstat((objects_folder() + "/" + gate).c_str(), &st), 0) << gate;
    EXPECT_EQ(st.st_uid, other_account) << gate;
    EXPECT_EQ(st.st_gid, other_account) << gate;
  }
  // The owner's own processes use the gates (the namespace's lock is its own file).
  auto owner = child_process::start("gate_operations", {"owner", "other"});
  EXPECT_EQ(owner.read_line().value_or("none"), operations_said(0, 0, 0));
  EXPECT_EQ(owner.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
}

// --- a lock held by another process ------------------------------------------------------------

// Opens argv[1] and takes the lock argv[2] names on it: "byte" (byte 0), "file" (every
// byte), "share" (the first share byte of a file) or "flock"; says "held" and keeps it
// until told to let go.
KVN_TEST_CHILD(hold_gate_lock) {
  const int fd = ::open(argv[1], O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return 2;
  const std::string kind = argv[2];
  bool held = false;
  if (kind == "flock") {
    held = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  } else {
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kind == "share" ? share_lock_base : 0;
    lock.l_len = kind == "file" ? 0 : 1;
    held = ::fcntl(fd, F_SETLK, &lock) == 0;  // a plain record lock, as any program may take
  }
  testing::child_say(held ? "held" : "not held");
  testing::child_hear();
  ::close(fd);
  return 0;
}

TEST(GateFiles, ALockHeldByAnotherProcessFailsTheCallWithinTheBoundAndLettingGoLetsItThrough) {
  make_existing_file();
  constexpr auto bound = std::chrono::milliseconds(500);
  detail::set_gate_wait_limit_for_tests(bound);
  struct lock_case {
    const char* what;
    std::string file;
    const char* kind;
    std::function<DWORD()> operation;
  };
  int round = 0;
  auto next_name = [&round] { return std::to_wstring(++round); };
  const std::vector<lock_case> cases = {
      {"the names' gate", objects_folder() + "/names.gate", "byte",
       [&] { return create_new_file(L"C:\\gate-held-" + next_name() + L".txt"); }},
      {"the share gate", objects_folder() + "/share_modes.gate", "file", [] { return open_existing_file(); }},
      {"a share byte of the file", existing_host_file(), "share", [] { return open_existing_file(); }},
      {"the namespace's lock", objects_folder() + "/.namespace.lock", "flock",
       [&] { return create_mutex(L"gate-held-" + next_name()); }},
  };
  for (const lock_case& c : cases) {
    SCOPED_TRACE(c.what);
    auto holder = child_process::start("hold_gate_lock", {c.file, c.kind});
    ASSERT_EQ(holder.read_line().value_or("none"), "held");

    const auto started = std::chrono::steady_clock::now();
    auto call = std::async(std::launch::async, c.operation);
    const bool returned = call.wait_for(bound + std::chrono::seconds(1)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the call still waits "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                   started)
                                 .count()
                          << " ms after the lock was held";
    if (returned) {
      EXPECT_EQ(call.get(), ERROR_SHARING_VIOLATION);
    }

    holder.write_line("let go");
    EXPECT_EQ(holder.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
    if (!returned) call.get();
    EXPECT_EQ(c.operation(), 0u);
  }
  detail::set_gate_wait_limit_for_tests(std::chrono::milliseconds(0));
}

// --- the holder of a gate that a call keeps ---------------------------------------------------

// The gate the child below keeps.
std::string g_kept_gate;

// Makes the call that takes the gate argv[1] (".namespace.lock": a mutex made; "names.gate":
// a file made; "share_modes.gate": the existing file opened), says "held" once the gate
// is taken for it, and keeps it until told.
KVN_TEST_CHILD(keeps_a_gate_in_a_call) {
  g_kept_gate = argv[1];
  detail::set_gate_taken_hook_for_testing([](const char* gate) {
    if (g_kept_gate != gate) return;
    g_kept_gate.clear();  // the call's first take of it only
    testing::child_say("held");
    testing::child_hear();
  });
  const std::string gate = argv[1];
  if (gate == ".namespace.lock") return create_mutex(L"gate-kept") == 0 ? 0 : 2;
  if (gate == "names.gate") return create_new_file(L"C:\\gate-kept.txt") == 0 ? 0 : 2;
  return open_existing_file() == 0 ? 0 : 2;
}

// Calls that wait for a gate that another process's call keeps, 16 at once, give up at
// their limit and name that process, without reading the kernel's list of every lock:
// while a process reads it, every lock call on the host waits, and with the read, for as
// long as any process inside such a call is not run, so that waits run out everywhere and
// read it again.
TEST(GateFiles, WaitsThatRunOutNameTheCallKeepingTheGateWithoutReadingTheHostsListOfLocks) {
  make_existing_file();
  detail::set_gate_wait_limit_for_tests(std::chrono::milliseconds(300));
  static std::atomic<int> lists_read{0};
  set_lock_list_hook_for_tests([] { lists_read.fetch_add(1); });
  struct gate_case {
    const char* gate;
    std::function<DWORD(int)> call;
  };
  const std::vector<gate_case> cases = {
      {".namespace.lock", [](int i) { return create_mutex(L"gate-waiter-" + std::to_wstring(i)); }},
      {"names.gate", [](int i) { return create_new_file(L"C:\\gate-waiter-" + std::to_wstring(i) + L".txt"); }},
      {"share_modes.gate", [](int) { return open_existing_file(); }},
  };
  for (const gate_case& c : cases) {
    SCOPED_TRACE(c.gate);
    auto keeper = child_process::start("keeps_a_gate_in_a_call", {c.gate});
    ASSERT_EQ(keeper.read_line(std::chrono::seconds(60)).value_or("none"), "held");
    lists_read.store(0);
    ::testing::internal::CaptureStderr();
    std::vector<std::future<DWORD>> calls;
    for (int i = 0; i < 16; ++i) calls.push_back(std::async(std::launch::async, c.call, i));
    for (auto& call : calls) EXPECT_EQ(call.get(), ERROR_SHARING_VIOLATION);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lists_read.load(), 0);
    EXPECT_NE(said.find("held by process " + std::to_string(keeper.pid()) + " ("), std::string::npos) << said;
    keeper.write_line("let go");
    EXPECT_EQ(keeper.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  }
  set_lock_list_hook_for_tests(nullptr);
  detail::set_gate_wait_limit_for_tests(std::chrono::milliseconds(0));
}

// --- what is put at an object's name again and again ------------------------------------------

// The entries of objects/ whose names begin with `prefix`.
std::vector<std::string> objects_entries(const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(objects_folder())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) found.push_back(name);
  }
  return found;
}

// The fit's take-outs of objects/, as a start makes them.
void fit_objects() {
  const int objects = machine::current().open_folder("objects");
  ASSERT_GE(objects, 0);
  fit_budget budget;
  remove_ended_objects(machine::current(), objects, budget);
  ::close(objects);
}

// What the fit's hook does at the entry it judged: the entry goes, and a new file (as a
// create of the owner's would make, under the namespace lock the fit holds, by some other
// way) is at its name before the fit acts.
std::string g_replaced;
ino_t g_new_inode = 0;
void replace_the_judged_entry(const char* name) {
  if (g_replaced != name) return;
  const std::string path = objects_folder() + "/" + name;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) != 0 : ::unlink(path.c_str()) != 0) return;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fstat(fd, &st);
  g_new_inode = st.st_ino;
  ::close(fd);
}

// A fit takes out only the entry it judged: whatever is at the name when it acts (here a
// new file, made after the entry judged went; the entry is held from its judgement on, so
// its inode number is never the new file's) stays at its name, and nothing is left aside.
TEST(GateFiles, AFitTakesOutOnlyTheEntryItJudged) {
  struct entry_case {
    const char* name;
    std::function<int(const std::string&)> put;
  };
  const entry_case cases[] = {
      {"n-judged-fifo", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600); }},
      {"n-judged-link", [](const std::string& path) { return ::symlink("nowhere", path.c_str()); }},
      {"n-judged-folder", [](const std::string& path) { return ::mkdir(path.c_str(), 0700); }},
      {"n-judged-record", [](const std::string& path) {
         const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
         return fd < 0 ? -1 : ::close(fd);
       }},
  };
  set_ended_objects_judged_hook_for_testing(&replace_the_judged_entry);
  for (const entry_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = objects_folder() + "/" + c.name;
    ASSERT_EQ(c.put(path), 0) << std::strerror(errno);
    g_replaced = c.name;
    g_new_inode = 0;
    ::testing::internal::CaptureStderr();
    fit_objects();
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(g_new_inode, 0u) << "the hook did not meet the entry\n" << said;
    struct stat now{};
    ASSERT_EQ(::lstat(path.c_str(), &now), 0) << said;
    EXPECT_TRUE(S_ISREG(now.st_mode));
    EXPECT_EQ(now.st_ino, g_new_inode);
    EXPECT_TRUE(objects_entries(".left-by-").empty()) << said;
    EXPECT_EQ(said.find(c.name), std::string::npos) << said;
    ::unlink(path.c_str());
  }
  g_replaced.clear();
  set_ended_objects_judged_hook_for_testing(nullptr);
}

// What is under a reserved name of objects/ is removed by the next fit once no live
// process holds it, a file as a record (a create's temporary name left by a create that
// was killed, a file a take-out left aside): one a lock holds stays.
TEST(GateFiles, AFitRemovesWhatIsLeftUnderAReservedNameOnceNothingHoldsIt) {
  const std::string names[] = {".new-00000000000000aa", ".new-00000000000000aa.data", ".left-by-1-2-00000000000000bb",
                               ".left-by-1-3"};
  std::vector<int> held;
  for (const std::string& name : names) {
    for (const bool locked : {false, true}) {
      const std::string path = objects_folder() + "/" + name + (locked ? "-held" : "");
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0) << path;
      struct flock lock{};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      lock.l_len = 1;
      if (locked) {
        ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
        held.push_back(fd);
      } else {
        ::close(fd);
      }
    }
  }
  ASSERT_EQ(::mkdir((objects_folder() + "/.left-by-1-4").c_str(), 0700), 0);
  fit_objects();
  for (const std::string& name : names) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(objects_folder() + "/" + name))) << name;
    EXPECT_TRUE(fs::exists(fs::symlink_status(objects_folder() + "/" + name + "-held"))) << name;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(objects_folder() + "/.left-by-1-4")));
  for (const int fd : held) ::close(fd);
  fit_objects();
  EXPECT_TRUE(objects_entries(".new-").empty());
  EXPECT_TRUE(objects_entries(".left-by-").empty());
}

// While a FIFO, a link or a folder is put back at the names of an event's record and of a
// mapping's record and data as soon as each is gone, every create makes its object (an
// entry at the name is taken out, with its line, in the create's own exchange of names)
// and no create answers 5 or 6: a name that holds no object is the next create's.
TEST(GateFiles, ACreateMakesItsObjectHoweverFastAnEntryIsPutBackAtItsName) {
  const std::string names[] = {"n-putback-Event", "n-putback-Map", "n-putback-Map.data"};
  std::atomic<bool> stop{false};
  std::atomic<long> put{0};
  std::thread putter([&] {
    for (long round = 0; !stop.load(); ++round)
      for (const std::string& name : names) {
        const std::string path = objects_folder() + "/" + name;
        const int kind = static_cast<int>(round % 3);
        const int done = kind == 0   ? ::mkfifo(path.c_str(), 0600)
                         : kind == 1 ? ::symlink("nowhere", path.c_str())
                                     : ::mkdir(path.c_str(), 0700);
        if (done == 0) put.fetch_add(1);
      }
  });
  ::testing::internal::CaptureStderr();
  std::vector<std::string> failed;
  for (int i = 0; i < 300; ++i) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"putback-Event");
    const DWORD event_error = GetLastError();
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"putback-Map");
    const DWORD mapping_error = GetLastError();
    if (event == nullptr || event_error != 0) failed.push_back("event " + std::to_string(event_error));
    if (mapping == nullptr || mapping_error != 0) failed.push_back("mapping " + std::to_string(mapping_error));
    if (event != nullptr) CloseHandle(event);
    if (mapping != nullptr) CloseHandle(mapping);
  }
  stop.store(true);
  putter.join();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(failed.empty()) << failed.size() << " creates failed, the first: " << failed.front();
  EXPECT_GT(put.load(), 0);
  EXPECT_EQ(said.find("put there again"), std::string::npos) << said.substr(0, 2000);
  for (const std::string& name : names) {
    const std::string path = objects_folder() + "/" + name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  }
  EXPECT_TRUE(objects_entries(".new-").empty());
}

// Names left aside that can't be removed yet (folders holding a file) cost a fit at most
// its budget however many there are; a later fit goes on with them.
TEST(GateFiles, NamesLeftAsideCostAFitAtMostItsBudget) {
  constexpr int kFolders = 12000;
  for (int i = 0; i < kFolders; ++i) {
    const std::string folder = objects_folder() + "/.left-by-1-" + std::to_string(i);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const int fd = ::open((folder + "/inside").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  const auto began = std::chrono::steady_clock::now();
  fit_objects();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, fit_budget::whole + std::chrono::milliseconds(700))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  std::error_code ignored;
  for (int i = 0; i < kFolders; ++i) fs::remove_all(objects_folder() + "/.left-by-1-" + std::to_string(i), ignored);
}

}  // namespace
}  // namespace kvn::platform
