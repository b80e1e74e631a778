// The machine folder's shared files used by one process while another process writes
// the file: the registry writers' lock (registry/store.sync, through RegSetValueExW)
// and a named object's record (objects/n-<name>, through a named event's and a named
// mutex's calls, which change its words by atomic operations with no lock). The file's
// writer garbles it, cuts it while the registry's lock is held, while the event's calls
// run or while the user owns the mutex, cuts it under four contending users (four
// processes' registry writers; four opens of a named object in one process), or plants
// what the earlier layouts' C-library mutex kept there; or the registry lock's holder
// ends inside the section it guards, the event's user ends at a random point of its
// calls, the mutex's owner ends owning it.
// Each row passes on events counted: every call of the user answers (success or one
// of the errors a damaged file gives; success alone over the earlier layouts' words),
// the user ends 0, the next call after the file is sound again works, the registry
// keeps every value it acknowledged, and a named mutex whose owner ended answers
// WAIT_ABANDONED.
// As the test's account (the users and the writer), and, as root, on a machine folder
// of another uid: root's registry writer while the folder's owner writes store.sync,
// and the owner's named objects (a record is its maker's own, 0600) while root writes
// the record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/detail/shared_file.h"
#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/registry/registry.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "platform/sync/wait.h"
#include "testing/child_process.h"
#include "testing/other_users.h"

namespace {

using kvn::testing::child_hear;
using kvn::testing::child_process;
using kvn::testing::child_say;
namespace detail = kvn::platform::detail;

constexpr uid_t kOwner = 65534;
constexpr auto kBound = std::chrono::seconds(60);

// ---- The user: one process of the lock's users -------------------------------------

// The outcomes one user's calls gave, by name: "0" or an error code for a call that
// answers success or failure, "w<result>" for a wait.
class outcomes {
 public:
  void add(const std::string& outcome) {
    std::lock_guard guard(lock_);
    seen_.insert(outcome);
  }
  std::string said() {
    std::lock_guard guard(lock_);
    std::string text = "outcomes";
    for (const auto& outcome : seen_) text += " " + outcome;
    return text;
  }

 private:
  std::mutex lock_;
  std::set<std::string> seen_;
};

std::string error_of(bool worked) { return worked ? "0" : std::to_string(GetLastError()); }

std::string wait_outcome(DWORD waited) {
  return waited == WAIT_FAILED ? std::to_string(GetLastError()) : "w" + std::to_string(waited);
}

// One user of the lock: the registry writer (values of HKCU\Software\<name>), a named
// manual-reset event or a named mutex called <name>.
class lock_user {
 public:
  lock_user(std::string kind, std::string name) : kind_(std::move(kind)), name_(std::move(name)) {}
  ~lock_user() { close(); }

  // Opens the key or the object: the error, 0 when it worked.
  DWORD open() {
    const std::wstring name(name_.begin(), name_.end());
    if (kind_ == "registry") {
      const std::wstring path = L"Software\\" + name;
      return static_cast<DWORD>(
          RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr));
    }
    handle_ = kind_ == "event" ? CreateEventW(nullptr, TRUE, FALSE, name.c_str())
                               : CreateMutexW(nullptr, FALSE, name.c_str());
    return handle_ != nullptr ? 0 : GetLastError();
  }
  void close() {
    if (key_ != nullptr) RegCloseKey(key_);
    if (handle_ != nullptr) CloseHandle(handle_);
    key_ = nullptr;
    handle_ = nullptr;
  }

  // One use: value v<serial> written; SetEvent, a wait of 0 and ResetEvent; a wait for
  // the mutex and its release. The first outcome that is not success, or "0".
  std::string use(int serial, outcomes& seen) {
    if (kind_ == "registry") {
      const std::wstring name = L"v" + std::to_wstring(serial);
      const DWORD data = static_cast<DWORD>(serial);
      const LONG status =
          RegSetValueExW(key_, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
      if (status == ERROR_SUCCESS) acknowledge(serial);
      seen.add(std::to_string(status));
      return std::to_string(status);
    }
    std::string first = "0";
    const auto note = [&](const std::string& outcome, const std::string& good) {
      seen.add(outcome);
      if (outcome != good && first == "0") first = outcome;
    };
    if (kind_ == "event") {
      note(error_of(SetEvent(handle_)), "0");
      note(wait_outcome(WaitForSingleObject(handle_, 0)), "w0");
      note(error_of(ResetEvent(handle_)), "0");
      return first;
    }
    const DWORD waited = WaitForSingleObject(handle_, 10'000);
    note(wait_outcome(waited), "w0");
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) note(error_of(ReleaseMutex(handle_)), "0");
    return first;
  }

  DWORD wait_only() { return WaitForSingleObject(handle_, 10'000); }
  void release_only(outcomes& seen) { seen.add(error_of(ReleaseMutex(handle_))); }

  void acknowledge(int serial) {
    std::lock_guard guard(lock_);
    acknowledged_ += " " + std::to_string(serial);
  }
  // Takes over what `other` acknowledged.
  void acknowledge_all(lock_user& other) {
    std::lock_guard theirs(other.lock_);
    std::lock_guard guard(lock_);
    acknowledged_ += other.acknowledged_;
  }
  std::string acknowledged() {
    std::lock_guard guard(lock_);
    return "acknowledged" + acknowledged_;
  }

 private:
  std::string kind_, name_;
  HKEY key_ = nullptr;
  HANDLE handle_ = nullptr;
  std::mutex lock_;
  std::string acknowledged_;
};

// The section hook's plan: after `hook_after` more entries, "hold" (say "held", wait
// for the next line) or "die" (_exit(7) inside the section).
std::atomic<int> hook_after{-1};
std::atomic<bool> hook_dies{false};

void section_hook() {
  if (hook_after.load() < 0 || hook_after.fetch_sub(1) != 0) return;
  if (hook_dies.load()) {
    child_say("dying");
    ::_exit(7);
  }
  child_say("held");
  child_hear();
}

// A thread that uses the user's event again and again until stopped: the points of
// the event's calls where a cut or an end comes are random.
class event_churn {
 public:
  event_churn(lock_user& user, outcomes& seen) : thread_([this, &user, &seen] {
    for (int serial = 0; !stop_.load(); ++serial) {
      user.use(serial, seen);
      if (serial == 1) started_.count_down();
    }
  }) {
    started_.wait();
  }
  ~event_churn() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::latch started_{1};
  std::thread thread_;
};

// argv: kind, name, mode, count. Opens the key or object, uses it once, says "ready"
// and waits for a line. Then, by mode:
// - "plain": `count` uses;
// - "hold": the registry's: its lock's second section from here says "held" and waits
//   for a line (the file is cut meanwhile); the event's: a thread uses it throughout,
//   "held" is said once it has used it twice and a line awaited; the mutex's: it is
//   taken, "held" said and a line awaited before its release. Then `count` uses;
// - "threads": argv[5] threads (4 without it) use it at once, each through an open of
//   its own (a named object's: a mapping of the record of its own); once each has
//   used it twice, "running" is said and a line awaited (the file is cut meanwhile),
//   and each goes on for `count` uses more;
// - "die": the registry's: ends inside the next section; the event's: ends at a
//   random point of a thread's uses; the mutex's: ends owning it;
// - "once": ends after the first use, without "ready".
// Ends are _exit(7) after "dying". Then "outcomes ...", and for the registry "after
// <first outcome of a write through the key opened again>" and "acknowledged
// <serials>".
KVN_TEST_CHILD(shared_lock_user) {
  if (argc < 5) return 1;
  const std::string kind = argv[1], mode = argv[3];
  const int count = std::stoi(argv[4]);
  lock_user user(kind, argv[2]);
  if (const DWORD error = user.open(); error != 0) {
    child_say("open " + std::to_string(error));
    return 2;
  }
  outcomes seen;
  int serial = 0;
  child_say("first " + user.use(serial++, seen));
  if (mode == "once") return 0;
  child_say("ready");
  if (!child_hear()) return 3;
  detail::set_shared_section_hook_for_testing(&section_hook);
  if (mode == "die") {
    hook_dies = true;
    if (kind == "registry") {
      hook_after = 0;
      user.use(serial++, seen);
    } else if (kind == "mutex") {
      if (user.wait_only() != WAIT_OBJECT_0) return 4;
      child_say("dying");
      ::_exit(7);
    } else {
      lock_user churned(kind, argv[2]);
      if (churned.open() != 0) return 4;
      event_churn churn(churned, seen);
      std::this_thread::sleep_for(std::chrono::microseconds(std::random_device{}() % 5000));
      child_say("dying");
      ::_exit(7);
    }
    return 5;
  }
  if (mode == "hold") {
    if (kind == "registry") {
      hook_after = 1;
    } else if (kind == "mutex") {
      const DWORD waited = user.wait_only();
      seen.add(wait_outcome(waited));
      child_say("held");
      if (!child_hear()) return 3;
      if (waited == WAIT_OBJECT_0) user.release_only(seen);
    } else {
      event_churn churn(user, seen);
      child_say("held");
      if (!child_hear()) return 3;
    }
  }
  if (mode == "threads") {
    const int thread_count = argc > 5 ? std::stoi(argv[5]) : 4;
    std::latch started(thread_count);
    std::atomic<bool> cut_done{false};
    std::atomic<int> next{1000};
    std::vector<std::unique_ptr<lock_user>> users;
    for (int t = 0; t < thread_count; ++t) users.push_back(std::make_unique<lock_user>(kind, argv[2]));
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t)
      threads.emplace_back([&, own = users[t].get()] {
        if (const DWORD error = own->open(); error != 0) seen.add("open" + std::to_string(error));
        for (int i = 0; i < 2; ++i) own->use(next++, seen);
        started.count_down();
        // Going on while the file is cut, then `count` uses after it.
        while (!cut_done.load()) own->use(next++, seen);
        for (int i = 0; i < count; ++i) own->use(next++, seen);
      });
    started.wait();
    child_say("running");
    const bool heard = child_hear().has_value();
    cut_done = true;
    for (auto& thread : threads) thread.join();
    for (auto& own : users) {
      user.acknowledge_all(*own);
      own->close();
    }
    if (!heard) return 3;
  } else {
    for (int i = 0; i < count; ++i) user.use(serial++, seen);
  }
  detail::set_shared_section_hook_for_testing(nullptr);
  child_say(seen.said());
  if (kind != "registry") return 0;
  // The next write, with store.sync made again in this process.
  user.close();
  outcomes after;
  const DWORD reopened = user.open();
  child_say(reopened != 0 ? "after open " + std::to_string(reopened) : "after " + user.use(serial++, after));
  child_say(user.acknowledged());
  return 0;
}

// Says "values" and the data of every value of HKCU\Software\<argv[1]>.
KVN_TEST_CHILD(shared_lock_values) {
  if (argc < 2) return 1;
  HKEY key = nullptr;
  std::string said = "values";
  const std::string name = argv[1];
  const std::wstring path = L"Software\\" + std::wstring(name.begin(), name.end());
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    for (DWORD i = 0;; ++i) {
      wchar_t value[64];
      DWORD length = 64, data = 0, size = sizeof data, type = 0;
      if (RegEnumValueW(key, i, value, &length, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
          ERROR_SUCCESS)
        break;
      said += " " + std::to_string(data);
    }
    RegCloseKey(key);
  }
  child_say(said);
  return 0;
}

// ---- The writer: the other process, which writes the file ---------------------------

// argv: what, path, then
// - "garble" offset length: writes that many random bytes there every 2 ms until it
//   reads a line; says "garbling" after the first write and "garbled <n>" at the end;
// - "cut" size: truncates the file; says "cut";
// - "word" offset value [offset value...]: writes each 32-bit value at its offset;
//   says "written".
// Errors are said as "failed <what>: <why>".
KVN_TEST_CHILD(shared_file_writer) {
  if (argc < 4) return 1;
  const std::string what = argv[1], path = argv[2];
  const auto failed = [&](const std::string& step) {
    child_say("failed " + step + ": " + std::strerror(errno));
    return 0;
  };
  if (what == "cut") {
    if (::truncate(path.c_str(), std::stoll(argv[3])) != 0) return failed("cut");
    child_say("cut");
    return 0;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return failed("open");
  const off_t offset = std::stoll(argv[3]);
  if (what == "word") {
    for (int at = 3; at + 1 < argc; at += 2) {
      const std::uint32_t value = static_cast<std::uint32_t>(std::stoul(argv[at + 1]));
      if (::pwrite(fd, &value, sizeof value, std::stoll(argv[at])) != static_cast<ssize_t>(sizeof value))
        return failed("write");
    }
    child_say("written");
    ::close(fd);
    return 0;
  }
  const std::size_t length = argc > 4 ? std::stoul(argv[4]) : 16;
  std::mt19937_64 random(std::random_device{}());
  std::vector<unsigned char> bytes(length);
  long written = 0;
  for (;;) {
    for (auto& byte : bytes) byte = static_cast<unsigned char>(random());
    if (::pwrite(fd, bytes.data(), length, offset) != static_cast<ssize_t>(length)) return failed("write");
    if (written++ == 0) child_say("garbling");
    pollfd line{0, POLLIN, 0};
    if (::poll(&line, 1, 2) != 0) break;
  }
  child_hear();
  child_say("garbled " + std::to_string(written));
  ::close(fd);
  return 0;
}

// A live process that maps none of the files: says "up", ends when told.
KVN_TEST_CHILD(shared_lock_bystander) {
  child_say("up");
  child_hear();
  return 0;
}

// ---- The table ----------------------------------------------------------------------

// Where a pass runs: the machine folder, the account of the lock's users and the
// account of the file's writer, by kind (none: the test's own).
struct pass {
  std::string machine_root;
  std::optional<child_process::other_user> registry_user, registry_writer;
  std::optional<child_process::other_user> object_user, object_writer;

  child_process start(const std::optional<child_process::other_user>& as, const std::string& name,
                      const std::vector<std::string>& args) const {
    return as ? child_process::start_as(&*as, name, args) : child_process::start(name, args);
  }
  child_process user(const std::string& kind, const std::vector<std::string>& args) const {
    return start(kind == "registry" ? registry_user : object_user, args[0], {args.begin() + 1, args.end()});
  }
  child_process writer(const std::string& kind, const std::vector<std::string>& args) const {
    return start(kind == "registry" ? registry_writer : object_writer, "shared_file_writer", args);
  }
  // The uid the users of `kind` run as.
  uid_t user_uid(const std::string& kind) const {
    const auto& as = kind == "registry" ? registry_user : object_user;
    return as ? as->uid : ::geteuid();
  }
};

// The file of the pass's machine folder whose name ends with `suffix`, below `folder`.
std::string machine_file(const pass& where, const std::string& folder, const std::string& suffix) {
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(where.machine_root + "/" + folder, error)) {
    const std::string path = entry.path().string();
    if (entry.is_regular_file() && path.ends_with(suffix)) return path;
  }
  return {};
}

std::string lock_file(const pass& where, const std::string& kind, const std::string& name) {
  return kind == "registry" ? machine_file(where, "registry", "/store.sync") : where.machine_root + "/objects/n-" + name;
}

std::string line_of(child_process& child) { return child.read_line(kBound).value_or("<no answer>"); }

// What a use may answer while the file is damaged: a registry write 1016 (the call that
// met the damage), a named object's calls 6 (a damaged record), a wait of 0 on an event
// another thread reset, a mutex's release by a thread whose ownership a cut zeroed.
// With `sound`, the file holds nothing a call takes for damage or for a holder: every
// use answers success.
const std::set<std::string>& allowed(const std::string& kind, bool sound = false) {
  static const std::set<std::string> registry{"0", "1016"};
  static const std::set<std::string> event{"0", "6", "w0", "w258"};
  static const std::set<std::string> mutex{"0", "6", "288", "w0", "w128"};
  static const std::set<std::string> success{"0", "w0"};
  if (sound) return success;
  return kind == "registry" ? registry : kind == "event" ? event : mutex;
}

void expect_allowed(const std::string& kind, const std::string& said, bool sound = false) {
  ASSERT_EQ(said.rfind("outcomes", 0), 0u) << said;
  std::istringstream words(said.substr(8));
  for (std::string outcome; words >> outcome;)
    EXPECT_TRUE(allowed(kind, sound).count(outcome)) << "outcome " << outcome << " in: " << said;
}

// After the user said its outcomes: the user ends 0; the next use once the file is
// sound again works (the registry makes store.sync again in the same process; a
// record is started anew once no process holds it, in the same file, so whatever
// still damages it is stopped first by `stop_damage`); every value the registry
// acknowledged is there for another process.
void expect_user_end(const pass& where, const std::string& kind, const std::string& name, child_process& user,
                     bool sound = false, const std::function<void()>& stop_damage = {}) {
  expect_allowed(kind, line_of(user), sound);
  std::string acknowledged;
  if (kind == "registry") {
    EXPECT_EQ(line_of(user), "after 0");
    acknowledged = line_of(user);
  }
  EXPECT_EQ(user.wait_for(kBound), 0);
  if (kind != "registry") {
    if (stop_damage) stop_damage();
    auto next = where.user(kind, {"shared_lock_user", kind, name, "once", "0"});
    EXPECT_EQ(line_of(next), "first 0");
    EXPECT_EQ(next.wait_for(kBound), 0);
    return;
  }
  ASSERT_EQ(acknowledged.rfind("acknowledged", 0), 0u) << acknowledged;
  auto reader = where.user(kind, {"shared_lock_values", name});
  const std::string values = line_of(reader) + " ";
  EXPECT_EQ(reader.wait_for(kBound), 0);
  std::istringstream serials(acknowledged.substr(12));
  for (std::string serial; serials >> serial;)
    EXPECT_NE(values.find(" " + serial + " "), std::string::npos) << "acknowledged " << serial << " lost: " << values;
}

// Starts a user and reads it to "ready" (its first use answered success).
child_process ready_user(const pass& where, const std::string& kind, const std::string& name, const std::string& mode,
                         int count) {
  auto user = where.user(kind, {"shared_lock_user", kind, name, mode, std::to_string(count)});
  EXPECT_EQ(line_of(user), "first 0");
  EXPECT_EQ(line_of(user), "ready");
  return user;
}

const char* const kKinds[] = {"registry", "event", "mutex"};
int g_serial = 0;

std::string row_name(const std::string& kind) { return "lock-row-" + kind + "-" + std::to_string(g_serial++); }

// Runs `row` for each kind of user, in the pass as the test's account and, as root, in
// a machine folder of another uid.
template <typename Row>
void run_passes(Row row) {
  {
    SCOPED_TRACE("as the test's account");
    row(pass{kvn::platform::machine::current().root(), std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  }
  if (::geteuid() != 0) {
    std::printf("the pass as root on another account's machine needs root\n");
    return;
  }
  const std::string test_root = kvn::platform::machine::current().root();
  if (const std::string closed = kvn::testing::folder_above_closed_to_others(test_root); !closed.empty()) {
    std::printf("the pass as root on another account's machine skipped: %s can't be passed\n", closed.c_str());
    return;
  }
  ASSERT_EQ(::chmod(test_root.c_str(), 0711), 0);
  const std::string folder = test_root + "/owners";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(folder.c_str(), kOwner, kOwner), 0);
  const std::vector<std::string> environment{"KVN_MACHINE=" + folder};
  const child_process::other_user root{0, 0, environment}, owner{kOwner, kOwner, environment};
  SCOPED_TRACE("as root on a machine folder of uid 65534");
  row(pass{folder, root, owner, owner, root});
}

// The rows that damage the file before the user's uses go on (`sound`: write words
// that must cost no call).
void damage_then_use(const pass& where, const std::string& kind, const std::vector<std::string>& damage,
                     const std::string& said, int count, bool sound = false) {
  SCOPED_TRACE(kind);
  const std::string name = row_name(kind);
  auto user = ready_user(where, kind, name, "plain", count);
  std::vector<std::string> args{damage[0], lock_file(where, kind, name)};
  args.insert(args.end(), damage.begin() + 1, damage.end());
  auto writer = where.writer(kind, args);
  ASSERT_EQ(line_of(writer), said);
  user.write_line("go");
  if (damage[0] == "garble") {
    // The uses run while the writer garbles (the registry's next write too); it stops
    // before a record's next use.
    bool stopped = false;
    const auto stop = [&] {
      writer.write_line("end");
      EXPECT_EQ(line_of(writer).rfind("garbled ", 0), 0u);
      stopped = true;
    };
    expect_user_end(where, kind, name, user, false, stop);
    if (!stopped) stop();
  } else {
    expect_user_end(where, kind, name, user, sound);
  }
  EXPECT_EQ(writer.wait_for(kBound), 0);
}

TEST(SharedLockUnderAnotherWriter, TheOldListLinksGarbledEvery2ms) {
  // The C library's links of a robust mutex kept in the file (its __list): bytes 32-47
  // of store.sync, 2072-2087 of a record. Before the mend: SIGSEGV in the unlock.
  run_passes([](const pass& where) {
    for (const std::string kind : kKinds)
      damage_then_use(where, kind, {"garble", kind == "registry" ? "32" : "2072", "16"}, "garbling", 300);
  });
}

TEST(SharedLockUnderAnotherWriter, TheOldLockWordNamingAThread) {
  // Where the earlier layouts kept a C-library mutex (store.sync from byte 8, a record
  // from 2048: its lock word naming the holder's thread, and 16 bytes on its type
  // word) the files hold plain words now. What named a holder or another kind of mutex
  // there waits for nothing: every use answers success at once, and store.sync is not
  // taken for damaged. Before the mend: each call waited 30 s and failed.
  constexpr std::uint32_t kNoThread = 0x3ffffff0;  // above any pid_max
  constexpr std::uint32_t kBystander = 2;          // a live process that maps no file
  struct Case {
    const char* what;
    std::optional<std::uint32_t> type;
    std::uint32_t lock;
  };
  const Case cases[] = {
      {"a priority-protect type, free", 0xC0, 0},
      {"a robust priority-inherit type, held by no thread", 0xB0, kNoThread},
      {"held by no thread", std::nullopt, kNoThread},
      {"held by pid 1 (another account's for an ordinary account)", std::nullopt, 1},
      {"the waiters bit with no owner", std::nullopt, 0x80000000},
      {"held by a live process that maps no file (as root, another account's)", std::nullopt, kBystander},
  };
  run_passes([&](const pass& where) {
    for (const std::string kind : kKinds) {
      const uid_t user_uid = where.user_uid(kind);
      const uid_t other_uid = ::geteuid() != 0 ? ::geteuid() : user_uid == 0 ? kOwner : 0;
      const child_process::other_user other{other_uid, other_uid, {}};
      auto bystander = ::geteuid() == 0 ? child_process::start_as(&other, "shared_lock_bystander")
                                        : child_process::start("shared_lock_bystander");
      ASSERT_EQ(line_of(bystander), "up");
      const off_t lock_word = kind == "registry" ? 8 : 2048;
      for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint32_t lock = c.lock == kBystander ? static_cast<std::uint32_t>(bystander.pid()) : c.lock;
        std::vector<std::string> damage{"word", std::to_string(lock_word), std::to_string(lock)};
        if (c.type) {
          damage.push_back(std::to_string(lock_word + 16));
          damage.push_back(std::to_string(*c.type));
        }
        ::testing::internal::CaptureStderr();
        damage_then_use(where, kind, damage, "written", 10, true);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(said.find("store.sync"), std::string::npos) << said;
      }
      bystander.write_line("end");
      EXPECT_EQ(bystander.wait_for(kBound), 0);
    }
  });
}

// A cut of the file to `size` while the user holds the registry's lock, runs the
// event's calls or owns the mutex, then the user's uses.
void cut_while_held(const pass& where, const std::string& kind, off_t size) {
  SCOPED_TRACE(kind + " cut to " + std::to_string(size));
  const std::string name = row_name(kind);
  auto user = ready_user(where, kind, name, "hold", 5);
  user.write_line("go");
  ASSERT_EQ(line_of(user), "held");
  auto writer = where.writer(kind, {"cut", lock_file(where, kind, name), std::to_string(size)});
  ASSERT_EQ(line_of(writer), "cut");
  EXPECT_EQ(writer.wait_for(kBound), 0);
  user.write_line("go");
  expect_user_end(where, kind, name, user);
}

// The word boundaries of the new layouts: store.sync's magic, lock counter, sleepers,
// "inside" word, counter of changes, boot id, device and inode; a record's header
// words and each word of its state (from 2048).
const off_t kSyncWords[] = {8, 12, 16, 20, 48, 56, 96, 104};
const off_t kRecordWords[] = {4, 8, 12, 16, 2052, 2056, 2060, 2064, 2068, 2076, 2088, 2092, 2096, 2100, 2104, 2108, 2112};

TEST(SharedLockUnderAnotherWriter, CutsWhileHeld) {
  run_passes([](const pass& where) {
    for (const std::string kind : kKinds) {
      std::vector<off_t> sizes;
      if (kind == "registry") {
        sizes = {0, 24, 28, 40, 44, 48};
        sizes.insert(sizes.end(), std::begin(kSyncWords), std::end(kSyncWords));
      } else {
        sizes = {0, 2048, 2072, 2080};
        sizes.insert(sizes.end(), std::begin(kRecordWords), std::end(kRecordWords));
      }
      for (const off_t size : sizes) cut_while_held(where, kind, size);
    }
  });
}

TEST(SharedLockUnderAnotherWriter, ACutTo0UnderFourContendingUsers) {
  // Four users at once when the cut comes: the registry's in four processes (a process
  // has one store), each taking the kernel's lock through a description of its own, so
  // that those waiting for it sleep on the file's word; a named object's in four
  // threads of one process with an open (a mapping of the record) each. Before the mend: "The futex facility
  // returned an unexpected error code" (abort) in some runs.
  constexpr int kUsers = 4;
  run_passes([](const pass& where) {
    for (const std::string kind : kKinds) {
      SCOPED_TRACE(kind);
      const bool registry = kind == "registry";
      std::vector<std::string> names;
      std::vector<child_process> users;
      for (int p = 0; p < (registry ? kUsers : 1); ++p) {
        names.push_back(row_name(kind));
        users.push_back(where.user(kind, {"shared_lock_user", kind, names.back(), "threads", "20",
                                          registry ? "1" : std::to_string(kUsers)}));
        ASSERT_EQ(line_of(users.back()), "first 0");
        ASSERT_EQ(line_of(users.back()), "ready");
      }
      for (auto& user : users) user.write_line("go");
      for (auto& user : users) ASSERT_EQ(line_of(user), "running");
      auto writer = where.writer(kind, {"cut", lock_file(where, kind, names[0]), "0"});
      ASSERT_EQ(line_of(writer), "cut");
      EXPECT_EQ(writer.wait_for(kBound), 0);
      for (auto& user : users) user.write_line("go");
      for (std::size_t p = 0; p < users.size(); ++p) expect_user_end(where, kind, names[p], users[p]);
    }
  });
}

TEST(SharedLockUnderAnotherWriter, AHolderEndedInsideTheSection) {
  run_passes([](const pass& where) {
    for (const std::string kind : kKinds) {
      SCOPED_TRACE(kind);
      const std::string name = row_name(kind);
      // A second user holds the object meanwhile, so that the record stays.
      auto keeper = ready_user(where, kind, name, "plain", 3);
      auto dying = ready_user(where, kind, name, "die", 1);
      dying.write_line("go");
      EXPECT_EQ(line_of(dying), "dying");
      EXPECT_EQ(dying.wait_for(kBound), 7);
      keeper.write_line("go");
      if (kind == "mutex") {
        // The keeper's first wait finds the mutex its owner left inside a call.
        const std::string said = line_of(keeper);
        EXPECT_NE(said.find("w128"), std::string::npos) << said;
        expect_allowed(kind, said);
        EXPECT_EQ(keeper.wait_for(kBound), 0);
      } else {
        expect_user_end(where, kind, name, keeper);
      }
    }
  });
}

}  // namespace
