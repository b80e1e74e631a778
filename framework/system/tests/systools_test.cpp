/*
 * Tests the system helpers: version check, loader lock, process list, tokens, privilege guard and
 * signing level. Results are compared with what POSIX calls such as getpid and getppid say of the
 * same process, and failures with the exact code and message thrown. Several tests change state of
 * the thread or process, such as impersonation, the effective user or a table of functions, and
 * must put it back for the tests that follow. The child processes talk to their parent by lines of
 * text, which sets the order of steps between the two.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "framework/core/exceptions.h"
#include "framework/core/nocase.h"
#include "framework/core/text_conversion.h"
#include "framework/system/loader_lock.h"
#include "framework/system/privilege_guard.h"
#include "framework/system/process_list.h"
#include "framework/system/signing_level.h"
#include "framework/system/system_version.h"
#include "framework/system/tokens.h"
#include "platform/base/errors.h"
#include "platform/loader/ntdll.h"
#include "platform/processes/process_queries.h"
#include "platform/processes/waitable_process.h"
#include "platform/registry/registry_users.h"
#include "platform/security/privileges.h"
#include "platform/security/token.h"
#include "platform/threads/thread.h"
#include "framework/system/tests/caught.h"
#include "testing/child_process.h"
#include "testing/owners_machine.h"
#include "platform/sync/event.h"

namespace kvn::systools {
namespace {

// A handle value that names nothing: a closed handle (handle values are never
// reused, so no later object of the process gets it).
HANDLE closed_handle() {
  // Made once, on the first call; later calls return the same value without opening anything.
  static const HANDLE value = [] {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(event);
    return event;
  }();
  return value;
}

using system_tests::caught;

// Runs the test as another account of the machine while it lives.
struct as_user {
  // The destructor clears the setting and does not bring back an earlier one, so two of these must
  // not be nested.
  explicit as_user(uid_t uid) { platform::set_registry_effective_uid_for_testing(uid); }
  ~as_user() { platform::set_registry_effective_uid_for_testing(std::nullopt); }
};

// Whether the privilege is enabled on the calling thread's token (or the
// process token), read by switching it on and looking at the previous state.
bool enabled_now(const wchar_t* name) {
  HANDLE token = nullptr;
  // The thread's own token comes first, as it is what counts while impersonating. Only a thread
  // without one falls back to the process token.
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE, &token)) {
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
  }
  LUID luid{};
  EXPECT_TRUE(LookupPrivilegeValueW(nullptr, name, &luid));
  TOKEN_PRIVILEGES wanted{1, {{luid, SE_PRIVILEGE_ENABLED}}};
  TOKEN_PRIVILEGES previous{};
  DWORD length = 0;
  EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &wanted, sizeof previous, &previous, &length));
  // The previous state lists only privileges that the call changed. An empty list therefore means
  // that it was enabled already.
  const bool was_enabled = previous.PrivilegeCount == 0;
  if (!was_enabled) {
    // Switches it off again, so that asking leaves the token as it was.
    wanted.Privileges[0].Attributes = 0;
    AdjustTokenPrivileges(token, FALSE, &wanted, 0, nullptr, nullptr);
  }
  CloseHandle(token);
  return was_enabled;
}

// Sets the privilege on the calling thread's token (or the process token).
void set_now(const wchar_t* name, bool enable) {
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE, &token)) {
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
  }
  LUID luid{};
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, name, &luid));
  // Attributes of 0 disable the privilege but keep it in the token, so it can be enabled again
  // later.
  TOKEN_PRIVILEGES wanted{1, {{luid, enable ? SE_PRIVILEGE_ENABLED : 0u}}};
  EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &wanted, 0, nullptr, nullptr));
  CloseHandle(token);
}

TEST(SystemVersion, ComparesWithTheRunningWindows10) {
  struct Case {
    std::uint16_t major, minor;
    bool expected;
  };
  // The system reports 10.0. 6.2 passes although its minor number is the higher one, as the major
  // number decides first; 10.1 fails on the minor number alone.
  for (const Case& c : {Case{10, 0, true}, Case{6, 2, true}, Case{6, 1, true}, Case{10, 1, false}, Case{11, 0, false}})
    EXPECT_EQ(is_windows_version_or_greater(c.major, c.minor), c.expected) << c.major << "." << c.minor;
}

TEST(LoaderLock, UnlockIgnoresZeroAndReportsAStaleCookie) {
  EXPECT_NO_THROW(unlock_loader_lock(0));
  ULONG disposition = 0;
  ULONG_PTR cookie = 0;
  ASSERT_EQ(LdrLockLoaderLock(0, &disposition, &cookie), 0);
  EXPECT_NO_THROW(unlock_loader_lock(cookie));
  // The cookie was used up by the unlock above, so using it again must be reported and not ignored
  // as zero is.
  const auto [code, message] = caught([&] { unlock_loader_lock(cookie); });
  EXPECT_EQ(code, static_cast<int>(STATUS_INVALID_PARAMETER));
  EXPECT_EQ(message, "LdrUnlockLoaderLock");
}

// Stays alive until the parent writes a line, so the parent can query it while it runs.
KVN_TEST_CHILD(systools_child) {
  kvn::testing::child_say("ready");
  kvn::testing::child_hear();
  return 0;
}

TEST(ProcessList, ParentsOfOwnAndChildProcesses) {
  EXPECT_EQ(get_parent_process_id(GetCurrentProcess()), static_cast<std::uint32_t>(getppid()));
  auto child = kvn::testing::child_process::start("systools_child");
  ASSERT_EQ(child.read_line(), "ready");
  const wrappers::win_handle process = open_process(static_cast<std::uint32_t>(child.pid()));
  EXPECT_EQ(get_parent_process_id(process.get()), static_cast<std::uint32_t>(getpid()));
  const auto [code, message] = caught([] { get_parent_process_id(closed_handle()); });
  EXPECT_EQ(code, static_cast<int>(STATUS_INVALID_HANDLE));
  EXPECT_EQ(message, "Unable to retrieve basic process information!");
  child.write_line("done");
  EXPECT_EQ(child.wait(), 0);
}

TEST(ProcessList, OpeningAMissingProcessNamesItsId) {
  const auto [code, message] = caught([] { open_process(0x7FFFFFF0); });
  EXPECT_EQ(code, static_cast<int>(ERROR_INVALID_PARAMETER));
  // The message gives the id in decimal: 0x7FFFFFF0 is 2147483632.
  EXPECT_EQ(message, "Unable to get handle for pid: 2147483632!");
  EXPECT_EQ(caught([] { open_process_token(0x7FFFFFF0); }).second, "Unable to get handle for pid: 2147483632!");
  // Asking for the account of a missing process gives an empty string, where opening it throws.
  EXPECT_EQ(get_process_account(0x7FFFFFF0), L"");
}

TEST(ProcessList, FilterMatchesWholeNamesWithoutCase) {
  const auto all = enumerate_processes();
  const process_entry* self = nullptr;
  for (const process_entry& entry : all)
    if (entry.process_id == static_cast<std::uint32_t>(getpid())) self = &entry;
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->parent_process_id, static_cast<std::uint32_t>(getppid()));
  EXPECT_EQ(self->image_path.rfind(L"\\Device\\HarddiskVolume", 0), 0u);
  // The executable name is the last part of the image path, and it is what the filter is compared
  // with.
  EXPECT_EQ(self->image_path.substr(self->image_path.rfind(L'\\') + 1), self->exe_name);
  // The class and base priority of the nice value the suite was started with (a
  // suite started under `nice` runs below normal).
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  EXPECT_EQ(self->priority_class, platform::priority_class_for_nice(nice));
  EXPECT_EQ(self->base_priority, platform::base_priority_for_nice(nice));
  EXPECT_GT(self->memory_counters.WorkingSetSize, 0u);
  EXPECT_NE(self->creation_time.dwHighDateTime, 0u);
  EXPECT_EQ(self->account, get_process_account(self->process_id));
  EXPECT_FALSE(self->account.empty());

  std::wstring upper = self->exe_name;
  for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(c));
  struct Case {
    std::wstring filter;
    bool finds_self;
  };
  // Upper case still matches. One character more at the end or one fewer at the start doesn't, so
  // neither a prefix nor a suffix is enough.
  for (const Case& c : {Case{upper, true}, Case{self->exe_name, true}, Case{self->exe_name + L"2", false},
                        Case{self->exe_name.substr(1), false}}) {
    bool found = false;
    for (const process_entry& entry : enumerate_processes(c.filter)) {
      // Checks each entry returned, so a filter that lets other processes through fails even if it
      // finds this one.
      EXPECT_EQ(strings::icompare(entry.exe_name, c.filter), 0);
      found = found || entry.process_id == static_cast<std::uint32_t>(getpid());
    }
    EXPECT_EQ(found, c.finds_self) << to_narrow(c.filter);
  }
  EXPECT_FALSE(is_protected_process_light());
}

TEST(Tokens, AccountsAndAccountTestsFollowTheEffectiveToken) {
  if (geteuid() != 0) GTEST_SKIP() << "the machine's administrator is root";
  EXPECT_EQ(get_process_account(static_cast<std::uint32_t>(getpid())), L"\\\\NT AUTHORITY\\SYSTEM");
  const wrappers::win_handle token = open_process_token(static_cast<std::uint32_t>(getpid()));
  const token_account account = get_token_account(token.get());
  EXPECT_EQ(account.user_name, L"SYSTEM");
  EXPECT_EQ(account.domain, L"NT AUTHORITY");
  EXPECT_TRUE(is_admin_member(token.get()));
  EXPECT_TRUE(is_service_account_token(token.get()));
  EXPECT_TRUE(RunningUnderAdminAccount());
  EXPECT_TRUE(RunningUnderServiceAccount());

  // A thread impersonating another user is asked about, not the process.
  const wrappers::win_handle user_token(platform::create_token_for_uid(4242));
  ASSERT_TRUE(ImpersonateLoggedOnUser(user_token.get()));
  EXPECT_FALSE(RunningUnderAdminAccount());
  EXPECT_FALSE(RunningUnderServiceAccount());
  ASSERT_TRUE(RevertToSelf());
  {
    // Changes the user of the process itself, after the impersonation above has ended; the thread
    // has no token here.
    as_user user(4242);
    EXPECT_FALSE(RunningUnderAdminAccount());
    EXPECT_FALSE(RunningUnderServiceAccount());
  }
  // The message names the step that failed, and each of these functions has its own.
  EXPECT_EQ(caught([] { get_token_account(closed_handle()); }).second,
            "Unable to get the needed size for TOKEN_USER by GetTokenInformation()");
  EXPECT_EQ(caught([] { is_service_account_token(closed_handle()); }).second,
            "Unable to retrieve the size of user SID!");
  try {
    is_admin_member(closed_handle());
    ADD_FAILURE();
  } catch (const exceptions::error& e) {
    EXPECT_STREQ(e.what(), "Unable to duplicate the access token!");
  }
}

TEST(PrivilegeGuard, AThreadWithoutTokenImpersonatesItselfUntilTheEnd) {
  if (geteuid() != 0) GTEST_SKIP() << "the process token holds the debug privilege only under root";
  HANDLE token = nullptr;
  // The test needs a thread without a token, since only then does the guard have to start an
  // impersonation and end it.
  ASSERT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  {
    privilege_guard guard;
    ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
    CloseHandle(token);
    guard.set_privilege(SE_DEBUG_NAME, true);
    // Read from the thread token that the guard created.
    EXPECT_TRUE(enabled_now(SE_DEBUG_NAME));
  }
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  // Read directly after the failed call, before another call can change it. It shows that there is
  // no token, and not merely that access to one was refused.
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
  // The process token itself never changed.
  EXPECT_FALSE(enabled_now(SE_DEBUG_NAME));
}

TEST(PrivilegeGuard, RestoreGivesEveryPrivilegeItsFirstRecordedState) {
  if (geteuid() != 0) GTEST_SKIP() << "the process token holds the debug privilege only under root";
  // Gives the thread a token before the guard exists, the opposite of the test above.
  ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
  struct Case {
    const wchar_t* name;
    bool before;
    std::vector<bool> changes;
  };
  // Only the state before the first change counts. The security privilege starts on and goes off,
  // on, off; restoring the state before the last change would also give on, but the backup
  // privilege, off and then on, off, on, needs the first one.
  const Case cases[] = {
      {SE_DEBUG_NAME, false, {true, true}},            // enabled twice: off again afterwards
      {SE_BACKUP_NAME, false, {true, false, true}},    // toggled: back to off
      {SE_CHANGE_NOTIFY_NAME, true, {true}},           // already on: stays on
      {SE_SHUTDOWN_NAME, false, {false}},              // already off: stays off
      {SE_SECURITY_NAME, true, {false, true, false}},  // on before: on again
  };
  for (const Case& c : cases) set_now(c.name, c.before);
  {
    // One guard holds all five privileges at once, and the end of this block restores them.
    privilege_guard guard;
    for (const Case& c : cases)
      for (bool change : c.changes) guard.set_privilege(c.name, change);
  }
  for (const Case& c : cases) EXPECT_EQ(enabled_now(c.name), c.before) << to_narrow(c.name);
  // The thread kept its own token: the guard didn't start that impersonation.
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  CloseHandle(token);
  RevertToSelf();

  privilege_guard guard;
  // An unknown name fails at the lookup, and the message carries the name.
  const auto [code, message] = caught([&] { guard.set_privilege(L"SeNoSuchPrivilege", true); });
  EXPECT_EQ(code, static_cast<int>(ERROR_NO_SUCH_PRIVILEGE));
  EXPECT_EQ(message, "Unable to lookup privilege 'SeNoSuchPrivilege'!");
}

TEST(SigningLevel, UnsupportedHereAndSetFirstWhenAFileHasNone) {
  ULONG level = 99;
  EXPECT_EQ(get_cached_signing_level(INVALID_HANDLE_VALUE, level), ERROR_NOT_SUPPORTED);
  // The level is set to 0 on failure too; the 99 from before must not survive.
  EXPECT_EQ(level, 0u);

  detail::signing_level_functions& functions = detail::signing_functions();
  // The table is shared, so the copy is put back once both cases have run.
  const detail::signing_level_functions saved = functions;
  // These are static because the lambdas below become plain function pointers and can't capture
  // locals.
  static int sets;
  static DWORD first_error;
  static bool has_level;
  struct Case {
    DWORD first_error;
    DWORD expected;
    ULONG level;
    int sets;
  };
  // With ERROR_NOT_FOUND the level is set once and read again, which gives 7 and no error. Any
  // retry after ERROR_ACCESS_DENIED would be wrong: that error is returned as it is, with level 0
  // and no attempt to set one.
  for (const Case& c : {Case{ERROR_NOT_FOUND, 0, 7, 1}, Case{ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, 0, 0}}) {
    sets = 0;
    has_level = false;
    first_error = c.first_error;
    functions.get = [](HANDLE, PULONG, PULONG out, UCHAR*, PULONG, PULONG) -> BOOL {
      if (!has_level) {
        SetLastError(first_error);
        return FALSE;
      }
      *out = 7;
      return TRUE;
    };
    functions.set = [](PHANDLE files, ULONG count, ULONG flags, HANDLE target) -> BOOL {
      ++sets;
      EXPECT_EQ(count, 1u);
      EXPECT_EQ(flags, 5u);
      // The file is passed both as the only source and as the target.
      EXPECT_EQ(files[0], target);
      has_level = true;
      return TRUE;
    };
    // The handle names no object. The replaced functions only compare it, so none is needed.
    EXPECT_EQ(get_cached_signing_level(reinterpret_cast<HANDLE>(std::intptr_t{0x40}), level), c.expected);
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(sets, c.sets);
  }
  functions = saved;
}

// Root on the owner's machine, running from the image argv[1] (it starts that image in its
// place first): how the owner sees this process in the process list, "<image path>".
KVN_TEST_CHILD(lists_itself_as_the_owner_sees_it) {
  std::error_code ec;
  // Once restarted, the link equals argv[1] and the body goes on, so the start is repeated only
  // once. The environment variable leads the new image back to this same child body.
  if (std::filesystem::read_symlink("/proc/self/exe", ec) != std::filesystem::path(argv[1])) {
    ::setenv("KVN_TEST_CHILD", "lists_itself_as_the_owner_sees_it", 1);
    ::execv(argv[1], argv);
    // Reached only when execv failed, as it doesn't return otherwise.
    return 127;
  }
  // Takes the full list as root sees it, reduces it to the owner's view, and prints only the entry
  // of this process.
  for (const process_entry& entry : as_machine_owner_sees(enumerate_processes()))
    if (entry.process_id == static_cast<std::uint32_t>(::getpid())) kvn::testing::child_say(to_narrow(entry.image_path));
  return 0;
}

// Root's own program on the owner's machine is named by its full image path only where the
// owner may read that image; from a folder closed to the owner, by its command name.
TEST(ProcessListOfRoot, NamesItsOwnProgramAsTheOwnerCouldSeeIt) {
  std::string why;
  const std::string folder = kvn::testing::owners_machine("owners", why);
  if (folder.empty()) GTEST_SKIP() << why;
  struct row {
    const char* what;
    mode_t folder_mode;
    bool full_path;
  };
  for (const row& r : {row{"a folder the owner reads", 0755, true}, row{"a folder of root's alone", 0700, false}}) {
    // The mode becomes part of the folder name in decimal, 493 for 0755 and 448 for 0700, so each
    // row has a folder of its own.
    const std::string place = kvn::testing::make_folder(
        platform::machine::current().root() + "/programs" + std::to_string(r.folder_mode), 0, r.folder_mode);
    const std::string image = place + "/kvn_seen_self";
    std::error_code ec;
    // Copies the running test program, so the child's code is present in the image that it
    // restarts from.
    std::filesystem::copy_file("/proc/self/exe", image, ec);
    ASSERT_FALSE(ec) << ec.message();
    // The image is readable by everyone in both rows, so only the mode of the folder decides what
    // the owner can see.
    ASSERT_EQ(::chmod(image.c_str(), 0755), 0);
    const kvn::testing::child_process::other_user root{0, 0, {"KVN_MACHINE=" + folder}};
    auto child = kvn::testing::child_process::start_as(&root, "lists_itself_as_the_owner_sees_it", {image});
    // A child that stays silent yields this text, which fails the comparison below and shows up in
    // its message.
    const std::string seen = child.read_line(std::chrono::seconds(60)).value_or("nothing said");
    EXPECT_EQ(child.wait_for(std::chrono::seconds(60)).value_or(-1), 0) << r.what;
    if (r.full_path)
      EXPECT_EQ(seen.rfind("\\Device\\HarddiskVolume", 0), 0u) << r.what << ": " << seen;
    else
      EXPECT_EQ(seen, "kvn_seen_self") << r.what;
  }
}

}  // namespace
}  // namespace kvn::systools
