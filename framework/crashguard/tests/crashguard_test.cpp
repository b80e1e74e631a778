#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "framework/core/dump_request.h"
#include "framework/core/process_storage.h"
#include "framework/crashguard/crash_handler.h"
#include "framework/crashguard/crashguard_module.h"
#include "framework/crashguard/tests/crashguard_fixture.h"
#include "platform/files/find.h"
#include "platform/processes/image_search.h"
#include "platform/processes/waitable_process.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "platform/sync/wait.h"
#include "platform/system/environment.h"
#include "platform/threads/thread.h"
#include "testing/child_process.h"

namespace kvn::crashguard {
namespace {

using testing::crash_guard_test;
using testing::dump_directory;
using testing::dumper_arguments;
using testing::dumper_directory;
using testing::dumper_path;
using testing::place_dumper;

constexpr std::uint32_t kestrox_flags = 0x3EF;

std::wstring marker() {
  wchar_t value[64] = {};
  const DWORD length = GetEnvironmentVariableW(InstallMarkerName().c_str(), value, 64);
  return length == 0 ? std::wstring() : std::wstring(value, length);
}

std::wstring pid_text() { return std::to_wstring(GetCurrentProcessId()); }
std::wstring tid_text() { return std::to_wstring(GetCurrentThreadId()); }

// The arguments after "--comment" and "--dump_file".
std::wstring argument_after(const std::vector<std::wstring>& arguments, const std::wstring& name) {
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
    if (arguments[i] == name) return arguments[i + 1];
  return L"<none>";
}

// ---- Install and uninstall --------------------------------------------------

TEST_F(crash_guard_test, FirstInstallMarksTheProcessAndASecondOneGives2) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  place_dumper(0);
  EXPECT_EQ(module().InstallWithDumper(dump_directory, dumper_directory, kestrox_flags, 3),
            install_result::external_dumping);
  EXPECT_TRUE(logged("CrashGuard initialized successfully, external dumping enabled"));
  EXPECT_EQ(marker(), module().MarkerValue());
  EXPECT_EQ(module().Handler().DumperPath(), dumper_path);
  EXPECT_NE(module().Handler().Hooks().vectored_registration, nullptr);
  EXPECT_TRUE(module().Handler().Hooks().filter_installed);
  EXPECT_EQ(GetErrorMode(), 0x8003u);

  EXPECT_EQ(module().InstallWithDumper(dump_directory, dumper_directory, kestrox_flags, 3),
            install_result::already_installed);
  EXPECT_TRUE(logged("Crash handler installed multiple times from this binary, ignoring additional install request"));
  EXPECT_EQ(marker(), module().MarkerValue());
}

TEST_F(crash_guard_test, MissingDumpDirectoryGives3AndHooksNothing) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  EXPECT_EQ(module().Install(L"C:\\NoSuchFolder", kestrox_flags, 3), install_result::no_dump_directory);
  EXPECT_TRUE(logged("Dump path 'C:\\NoSuchFolder' does not exist. Directory should be already created."));
  EXPECT_EQ(marker(), L"");
  EXPECT_EQ(module().Handler().Hooks().vectored_registration, nullptr);
  EXPECT_FALSE(module().Handler().Hooks().filter_installed);
}

TEST_F(crash_guard_test, WithoutTheDumperProgramOnlyInternalDumpingIsAvailable) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  EXPECT_EQ(module().InstallWithDumper(dump_directory, L"C:\\Empty", kestrox_flags, 0),
            install_result::internal_dumping_only);
  EXPECT_TRUE(logged("Process dumper doesn't exist in path 'C:\\Empty'."));
  EXPECT_EQ(module().Handler().DumperPath(), L"C:\\Empty\\Dumpwright.exe");
  EXPECT_EQ(module().Handler().RemainingDumps(), 0x7FFFFFFF);
}

TEST_F(crash_guard_test, AnImageThatComesSecondGets2AndStillDumpsManually) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  place_dumper(0);
  ASSERT_EQ(module().InstallWithDumper(dump_directory, dumper_directory, kestrox_flags, 3), 0);
  CrashGuardModule other(reinterpret_cast<HMODULE>(0x7000000));
  EXPECT_EQ(other.InstallWithDumper(dump_directory, dumper_directory, kestrox_flags, 3),
            install_result::already_installed);
  EXPECT_TRUE(logged("Crash handler is already resident in this process. Enabling only manual dumping from this binary."));
  EXPECT_EQ(other.Handler().Hooks().vectored_registration, nullptr);
  EXPECT_FALSE(other.Handler().Hooks().filter_installed);

  EXPECT_EQ(other.ManualDumpExternal(nullptr, L"other.mdmp", L"from the second image", nullptr, 0, false), 0);
  EXPECT_EQ(argument_after(dumper_arguments(), L"--dump_file"), dump_directory + L"\\other.mdmp");

  // Its uninstall leaves the first image's hooks and marker in place.
  EXPECT_TRUE(other.Uninstall());
  EXPECT_TRUE(logged("Uninstall from module 117440512 ignored since CrashHandler was installed by module"));
  EXPECT_EQ(marker(), module().MarkerValue());
  EXPECT_TRUE(module().Handler().Hooks().filter_installed);
}

TEST_F(crash_guard_test, UninstallRemovesHooksAndMarker) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  ASSERT_EQ(module().Install(dump_directory, kestrox_flags, 3), install_result::internal_dumping_only);
  EXPECT_TRUE(module().Uninstall());
  EXPECT_TRUE(logged("CrashGuard uninstalled successfully"));
  EXPECT_EQ(marker(), L"");
  EXPECT_FALSE(module().IsInstalled());
  EXPECT_EQ(module().Handler().Hooks().vectored_registration, nullptr);
  EXPECT_FALSE(module().Handler().Hooks().filter_installed);
}

TEST_F(crash_guard_test, UninstallWithoutTheMarkerFails) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  ASSERT_EQ(module().Install(dump_directory, kestrox_flags, 3), install_result::internal_dumping_only);
  SetEnvironmentVariableW(InstallMarkerName().c_str(), nullptr);
  EXPECT_FALSE(module().Uninstall());
  EXPECT_TRUE(logged("Calling Uninstall when crash handler is not installed."));
}

TEST_F(crash_guard_test, VersionTypeOtherThanReleaseEnablesOutOfMemoryDumps) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  for (const wchar_t* type : {L"Release", L"release", L"Release ", L"Internal"}) {
    CrashGuardModule image(reinterpret_cast<HMODULE>(0x8000000));
    settings_.version_type = type;
    image.Handler().Install(dump_directory, L"", 0, 3);
    EXPECT_EQ(image.Handler().DumpsOutOfMemory(), std::wstring(type) != L"Release") << std::wstring(type).size();
  }
}

// ---- The process watcher's place ---------------------------------------------

class recording_watcher final : public IProcessWatcher {
 public:
  std::uint32_t WatchThread(bool add, DWORD thread_id) override {
    last_thread = thread_id;
    return add ? 7 : 6;
  }
  std::uint32_t MarkThreadActivity(bool, std::int32_t related, DWORD) override {
    last_related = related;
    return 9;
  }
  DWORD last_thread = 0;
  std::int32_t last_related = 0;
};

TEST_F(crash_guard_test, ThreadRegistrationsGoToAWatcherPublishedByAnotherImage) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  EXPECT_EQ(module().WatchThread(true, 0), 0u);  // no watcher at all
  recording_watcher watcher;
  kvn::storage::set_value<IProcessWatcher*>(published_watcher_name, &watcher);
  ASSERT_EQ(module().Install(dump_directory, 0x100, 3), install_result::internal_dumping_only);
  EXPECT_EQ(module().WatchThread(true, 42), 7u);
  EXPECT_EQ(watcher.last_thread, 42u);
  EXPECT_EQ(module().MarkThreadActivity(true, 5, 42), 9u);
  EXPECT_EQ(watcher.last_related, 5);
  kvn::storage::set_value<IProcessWatcher*>(published_watcher_name, nullptr);
}

TEST_F(crash_guard_test, WatcherFlagsStartAndPublishTheOwnWatcherUnlessExcluded) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  ASSERT_EQ(module().Install(dump_directory, 0x104, 3), install_result::internal_dumping_only);
  const auto& hooks = module().Handler().Hooks();
  EXPECT_TRUE(hooks.own_watcher->IsRunning());
  EXPECT_EQ(kvn::storage::get_value<IProcessWatcher*>(published_watcher_name), hooks.own_watcher.get());
  EXPECT_TRUE(module().Uninstall());
  EXPECT_FALSE(hooks.own_watcher->IsRunning());
}

// ---- Dump requests -----------------------------------------------------------

TEST_F(crash_guard_test, ReasonOneRequestDumpsWithLevel32AndTheMessageAndTheRunGoesOn) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  place_dumper(0);
  ASSERT_EQ(module().InstallWithDumper(dump_directory, dumper_directory, kestrox_flags, 3), 0);
  module().SetFullDumpFraction(0);
  kvn::exceptions::request_dump(1, "msg");
  const auto arguments = dumper_arguments();
  ASSERT_FALSE(arguments.empty());
  EXPECT_EQ(argument_after(arguments, L"--dump_level"), L"32");
  EXPECT_EQ(argument_after(arguments, L"--comment"), L"Cause: VectoredExceptionHandler\nReason: msg");
  EXPECT_EQ(argument_after(arguments, L"--min_interval"), L"60");
  EXPECT_EQ(argument_after(arguments, L"--pid"), pid_text());
  EXPECT_EQ(argument_after(arguments, L"--thread_id"), tid_text());
  const std::wstring file = argument_after(arguments, L"--dump_file");
  EXPECT_TRUE(file.starts_with(dump_directory + L"\\unp")) << std::string(file.begin(), file.end());
  EXPECT_TRUE(file.ends_with(L"i-manual.mdmp"));
  EXPECT_NE(argument_after(arguments, L"--exception_ptr"), L"0000000000000000");
  EXPECT_TRUE(logged("Minidump created successfully. Exception code is: cede0101"));
}

struct classification_case {
  DWORD code;
  std::int32_t flags;
  std::wstring text;
};

TEST_F(crash_guard_test, RequestsAreClassifiedByReasonAndAttachments) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  const char message[] = "out of luck";
  CONTEXT inner_context{};
  EXCEPTION_RECORD inner_record{};
  EXCEPTION_POINTERS inner{&inner_record, &inner_context};
  const std::wstring object_note =
      L"\nDump contains a C++ exception, its pointer is stored as Parameter[3] of the exception record. Use .ecxr to "
      L"see the line of exception instantiation.";
  const classification_case cases[] = {
      {0xCEDE0001, 0x40, L""},
      {0xCEDE0002, 0x80, L""},
      {0xCEDE0003, 0, L""},
      {0xCEDE0004, 0x21, L""},
      {0xCEDE0804, 0x25, L""},
      {0xCEDE0803, 0, L""},
      {0xCEDE0101, 0x40, L"\nReason: out of luck"},
      {0xCEDE0303, 0, L"\nReason: out of luck" + object_note},
  };
  for (const auto& c : cases) {
    EXCEPTION_RECORD record{};
    record.ExceptionCode = c.code;
    record.NumberParameters = 4;
    record.ExceptionInformation[0] = std::strlen(message);
    record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(message);
    CONTEXT context{};
    EXCEPTION_POINTERS pointers{&record, &context};
    const DumpDecision decision = module().Handler().ClassifyException(&pointers);
    EXPECT_TRUE(decision.present);
    EXPECT_EQ(decision.kind, 3);
    EXPECT_EQ(decision.flags, c.flags) << std::hex << c.code;
    EXPECT_EQ(decision.text, c.text) << std::hex << c.code;
    EXPECT_EQ(decision.pointers, &pointers);
  }
  // A message at an unreadable address is left out quietly; attached exception pointers are dumped instead.
  EXCEPTION_RECORD record{};
  record.ExceptionCode = 0xCEDE0503;
  record.NumberParameters = 4;
  record.ExceptionInformation[0] = 16;
  record.ExceptionInformation[1] = 0x10;
  record.ExceptionInformation[2] = reinterpret_cast<ULONG_PTR>(&inner);
  CONTEXT context{};
  EXCEPTION_POINTERS pointers{&record, &context};
  const DumpDecision decision = module().Handler().ClassifyException(&pointers);
  EXPECT_EQ(decision.text, L"");
  EXPECT_EQ(decision.pointers, &inner);
  EXPECT_EQ(inner_record.NumberParameters, 4u);
  EXPECT_EQ(inner_record.ExceptionInformation[2], reinterpret_cast<ULONG_PTR>(&inner));

  record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
  EXPECT_FALSE(module().Handler().ClassifyException(&pointers).present);
}

// ---- The dumper's command line ------------------------------------------------

TEST_F(crash_guard_test, DumperArgumentsAreExactlyTheOnesDescribedWhateverTheComment) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  place_dumper(0);
  ASSERT_EQ(module().InstallWithDumper(dump_directory, dumper_directory, kestrox_flags, 3), 0);
  module().SetFullDumpFraction(0);
  const std::pair<const wchar_t*, const wchar_t*> comments[] = {
      {L"plain", L"plain"},
      {L"with \"quotes\" inside", L"with 'quotes' inside"},
      {L"trailing backslash\\", L"trailing backslash\\"},
      {L"two trailing backslashes\\\\", L"two trailing backslashes\\\\"},
      {L"C:\\path\\ \\\"x\\\" --pid 1", L"C:\\path\\ \\'x\\' --pid 1"},
      {L"\t tabs and blanks \t", L"\t tabs and blanks \t"},
  };
  for (const auto& [comment, expected] : comments) {
    testing::forget_dumper_arguments();
    for (const bool force : {false, true}) {
      ASSERT_EQ(module().ManualDumpExternal(nullptr, L"named.mdmp", comment, nullptr, 0, force), 0);
      const std::vector<std::wstring> wanted = {
          L"--pid",       pid_text(),
          L"--exception_ptr", L"0000000000000000",
          L"--thread_id", tid_text(),
          L"--dump_level", L"21",
          L"--dump_file", dump_directory + L"\\named.mdmp",
          L"--comment",   std::wstring(L"Cause: Manual dump - ") + expected,
          L"--min_interval", force ? L"0" : L"60"};
      EXPECT_EQ(dumper_arguments(), wanted) << std::wstring(comment).size();
    }
  }
}

TEST(DumperCommandLine, ArgumentsComeBackFromTheRuntimesSplit) {
  const std::vector<std::wstring> pieces = {L"a",    L"",          L"b c",   L"d\\",   L"e\\\\",  L"\"", L"\\\"",
                                            L"f\\g", L"h\\\\\"i\\", L"\t",    L"j\"k",  L"\\\\\\"};
  for (const bool quote : {false, true}) {
    wchar_t buffer[512];
    std::size_t length = 0;
    ASSERT_TRUE(detail::AppendArgument(buffer, 512, length, L"C:\\prog.exe", true));
    for (const auto& piece : pieces) ASSERT_TRUE(detail::AppendArgument(buffer, 512, length, piece, quote));
    const auto split = kvn::platform::split_command_line(std::wstring_view(buffer, length));
    ASSERT_EQ(split.size(), pieces.size() + 1);
    for (std::size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(split[i + 1], pieces[i]) << i;
  }
  // What does not fit is left out whole.
  wchar_t small[8];
  std::size_t length = 0;
  ASSERT_TRUE(detail::AppendArgument(small, 8, length, L"abc", false));
  EXPECT_FALSE(detail::AppendArgument(small, 8, length, L"defg", false));
  EXPECT_EQ(std::wstring(small, length), L"abc");
}

TEST_F(crash_guard_test, LongCommentsAreCutTo2048Characters) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  place_dumper(0);
  ASSERT_EQ(module().InstallWithDumper(dump_directory, dumper_directory, kestrox_flags, 3), 0);
  ASSERT_EQ(module().Handler().DumpWithDumper(nullptr, L"long.mdmp", std::wstring(3000, L'x').c_str(), 0, nullptr,
                                              GetCurrentProcessId()),
            0);
  EXPECT_EQ(argument_after(dumper_arguments(), L"--comment"), std::wstring(2048, L'x'));
}

// ---- Dump limit, duplicates and the dumper's outcome --------------------------

TEST_F(crash_guard_test, TheFourthCountedDumpGives8AndForcedDumpsAreNotCounted) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  place_dumper(0);
  ASSERT_EQ(module().InstallWithDumper(dump_directory, dumper_directory, kestrox_flags, 3), 0);
  CrashHandler& handler = module().Handler();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(handler.DumpException(nullptr, true, L"c", 0, GetCurrentProcessId()), 0);
  EXPECT_EQ(handler.DumpException(nullptr, true, L"c", Forced, GetCurrentProcessId()), 0);
  EXPECT_EQ(handler.DumpException(nullptr, false, L"c", 0, GetCurrentProcessId()), 0);
  EXPECT_EQ(handler.DumpException(nullptr, true, L"c", 0, GetCurrentProcessId()), dump_result::limit_or_duplicate);
  EXPECT_TRUE(logged("CrashHandler dump limit reached."));
}

TEST_F(crash_guard_test, TheSameExceptionIsDumpedOnce) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  place_dumper(0);
  ASSERT_EQ(module().InstallWithDumper(dump_directory, dumper_directory, kestrox_flags, 0), 0);
  CONTEXT context{};
  RtlCaptureContext(&context);
  EXCEPTION_RECORD record{};
  record.ExceptionCode = 0xE0000001;
  EXCEPTION_POINTERS pointers{&record, &context};
  CrashHandler& handler = module().Handler();
  EXPECT_EQ(handler.DumpException(&pointers, true, nullptr, 0, GetCurrentProcessId()), 0);
  EXPECT_EQ(handler.DumpException(&pointers, true, nullptr, 0, GetCurrentProcessId()), dump_result::limit_or_duplicate);
  EXPECT_TRUE(logged("Exception was already dumped, ignoring..."));
  EXPECT_EQ(handler.DumpException(&pointers, true, nullptr, Forced, GetCurrentProcessId()), 0);
}

// Two threads that dump one context at the same time: only one of them dumps.
std::atomic<int> hook_calls{0};
std::promise<std::int32_t>* second_result = nullptr;
EXCEPTION_POINTERS* shared_pointers = nullptr;

TEST_F(crash_guard_test, ConcurrentDumpsOfOneContextWriteOneDump) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  place_dumper(0);
  ASSERT_EQ(module().InstallWithDumper(dump_directory, dumper_directory, kestrox_flags, 0), 0);
  CONTEXT context{};
  RtlCaptureContext(&context);
  EXCEPTION_RECORD record{};
  EXCEPTION_POINTERS pointers{&record, &context};
  shared_pointers = &pointers;
  std::promise<std::int32_t> second;
  second_result = &second;
  std::future<std::int32_t> second_done = second.get_future();
  std::thread other;
  // The first thread, between its check and its copy, lets a second one try the
  // same context and gives it a second to get through.
  module().Handler().SetDuplicateCheckHookForTesting([] {
    if (hook_calls.fetch_add(1) != 0) return;
    std::thread([] {
      second_result->set_value(GlobalModuleHolder::Module()->Handler().DumpException(
          shared_pointers, true, nullptr, 0, GetCurrentProcessId()));
    }).detach();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  const std::int32_t first = module().Handler().DumpException(&pointers, true, nullptr, 0, GetCurrentProcessId());
  ASSERT_EQ(second_done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  module().Handler().SetDuplicateCheckHookForTesting(nullptr);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second_done.get(), dump_result::limit_or_duplicate);
}

TEST_F(crash_guard_test, ADumperThatChoosesNotToDumpIsNotRetriedInProcess) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  place_dumper(8);
  ASSERT_EQ(module().InstallWithDumper(dump_directory, dumper_directory, kestrox_flags, 3), 0);
  EXPECT_EQ(module().Handler().DumpException(nullptr, true, L"c", 0, GetCurrentProcessId()), 8);
  EXPECT_FALSE(logged("retried in-process"));
  EXPECT_TRUE(logged("In-process minidump generation failed with error 8."));
}

TEST_F(crash_guard_test, TheWaitForADumperThatDoesNotFinishIsBounded) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  place_dumper(0, "sleep 30");
  ASSERT_EQ(module().InstallWithDumper(dump_directory, dumper_directory, kestrox_flags, 3), 0);
  module().Handler().SetDumperWaitMarginForTesting(300);
  auto result = std::make_shared<std::promise<std::int32_t>>();
  auto done = result->get_future();
  std::thread([result] {
    result->set_value(GlobalModuleHolder::Module()->ManualDumpExternal(nullptr, L"slow.mdmp", nullptr, nullptr, 0, true));
  }).detach();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(done.get(), dump_result::dumper_failed);
  EXPECT_TRUE(logged("Dumper process did not finish within 300 ms"));
  // The dump lock is free again.
  place_dumper(0);
  EXPECT_EQ(module().ManualDumpExternal(nullptr, L"next.mdmp", nullptr, nullptr, 0, true), 0);
}

TEST_F(crash_guard_test, DumpSignalsReportWrittenDumps) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  place_dumper(0);
  ASSERT_EQ(module().InstallWithDumper(dump_directory, dumper_directory, kestrox_flags, 3), 0);
  int written = 0, crashing = 0;
  {
    auto first = module().ConnectDumpCallback([&] { ++written; });
    auto second = module().ConnectDumpCallback2([&] { ++crashing; });
    EXPECT_EQ(module().ManualDumpExternal(nullptr, L"a.mdmp", nullptr, nullptr, 0, true), 0);
    place_dumper(3);
    EXPECT_EQ(module().ManualDumpExternal(nullptr, L"b.mdmp", nullptr, nullptr, 0, true), 3);
  }
  place_dumper(0);
  EXPECT_EQ(module().ManualDumpExternal(nullptr, L"c.mdmp", nullptr, nullptr, 0, true), 0);
  EXPECT_EQ(written, 1);
  EXPECT_EQ(crashing, 0);
}

// ---- The in-process writer ----------------------------------------------------

std::vector<DWORD> attempted_types;
int succeed_on_attempt = 0;
std::wstring seen_comment;

BOOL recording_writer(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE type, PMINIDUMP_EXCEPTION_INFORMATION,
                      PMINIDUMP_USER_STREAM_INFORMATION info, PMINIDUMP_CALLBACK_INFORMATION) {
  attempted_types.push_back(static_cast<DWORD>(type));
  if (info != nullptr && info->UserStreamCount == 1 && info->UserStreamArray[0].Type == 11)
    seen_comment.assign(static_cast<const wchar_t*>(info->UserStreamArray[0].Buffer),
                        info->UserStreamArray[0].BufferSize / sizeof(WCHAR) - 1);
  return static_cast<int>(attempted_types.size()) == succeed_on_attempt;
}

TEST_F(crash_guard_test, InProcessAttemptsDropFlagGroupsFromTheEnd) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  struct attempt_case {
    std::int32_t level;
    int succeed_on;
    std::vector<DWORD> types;
    std::int32_t result;
  };
  const attempt_case cases[] = {
      {21, 0, {0x41964, 0x41800}, 6},
      {23, 0, {0x41966, 0x41964, 0x41800}, 6},
      {16, 0, {0x41960, 0x41800}, 6},
      {21, 2, {0x41964, 0x41800}, 0},
      {0x2F, 1, {0x41967}, 0},
  };
  const std::wstring path = dump_directory + L"\\attempts.mdmp";
  for (const auto& c : cases) {
    attempted_types.clear();
    succeed_on_attempt = c.succeed_on;
    // Each case writes a new dump: root's writer never writes into a file that is there.
    DeleteFileW(path.c_str());
    const MiniDumpRequest request{c.level, GetCurrentProcessId(), nullptr, path.c_str(), L"my comment"};
    EXPECT_EQ(CrashHandler::WriteMiniDump(request, &recording_writer), c.result) << c.level;
    EXPECT_EQ(attempted_types, c.types) << c.level;
    EXPECT_EQ(GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES, c.result == 0) << c.level;
    EXPECT_EQ(seen_comment, L"Dumped by CrashHandler\r\nmy comment");
  }
  EXPECT_TRUE(logged("Dumped in-process on attempts 2 with flags 41800"));
}

TEST_F(crash_guard_test, AMissingDumperFallsBackToTheInProcessWriter) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  ASSERT_EQ(module().InstallWithDumper(dump_directory, L"C:\\Empty", kestrox_flags, 3), 1);
  attempted_types.clear();
  succeed_on_attempt = 1;
  module().Handler().SetMiniDumpEntryForTesting(&recording_writer);
  EXPECT_EQ(module().Handler().DumpException(nullptr, true, nullptr, 0, GetCurrentProcessId()), 0);
  EXPECT_TRUE(logged("Failed to start process dumper at 'C:\\Empty\\Dumpwright.exe' due to error: 2"));
  EXPECT_TRUE(logged("Minidump generation via Dumpwright failed with error 7, retried in-process."));
  const auto files = testing::dump_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with(L"unp") && files[0].ends_with(L"i-unhandled.mdmp"));
  EXPECT_EQ(seen_comment, L"Dumped by CrashHandler");
}

TEST_F(crash_guard_test, KernelDumpsAreRefusedAndLeaveNothingBehind) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  ASSERT_EQ(module().Install(dump_directory, kestrox_flags, 3), 1);
  EXPECT_EQ(module().KernelManualDump(nullptr, true), dump_result::all_attempts_failed);
  EXPECT_TRUE(testing::dump_files().empty());
  HANDLE existing = CreateFileW((dump_directory + L"\\old-kernel-manual.dmp").c_str(), GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(existing, INVALID_HANDLE_VALUE);
  CloseHandle(existing);
  EXPECT_EQ(module().KernelManualDump(nullptr, false), 0);
  EXPECT_EQ(testing::dump_files().size(), 1u);
}

// ---- The exit-time handler ----------------------------------------------------

KVN_TEST_CHILD(signal_event_child) {
  const std::string kind = argv[1];
  HANDLE handle = kind == "mutex" ? CreateMutexW(nullptr, FALSE, nullptr) : CreateEventW(nullptr, TRUE, FALSE, nullptr);
  wchar_t value[32];
  const auto number = static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(handle));
  if (kind == "short")
    std::swprintf(value, 32, L"%09llX", number);
  else if (kind == "long")
    std::swprintf(value, 32, L"0x%09llX", number);
  else
    std::swprintf(value, 32, L"0x%08llX", number);
  SetEnvironmentVariableW(L"KVN_CRASH_SIGNAL_EVENT", value);
  detail::SetSignalEventWaitForTesting(200);
  detail::OnProcessExit();
  kvn::testing::child_say(kind == "mutex" || WaitForSingleObject(handle, 0) != WAIT_OBJECT_0 ? "returned"
                                                                                              : "signalled");
  return 0;
}

TEST(ProcessExitHandler, SignalsOnlyAnEventOfThisProcessAndWaitsABoundedTime) {
  const std::pair<const char*, const char*> cases[] = {
      {"event", "signalled"}, {"mutex", "returned"}, {"short", "returned"}, {"long", "returned"}};
  for (const auto& [kind, expected] : cases) {
    auto child = kvn::testing::child_process::start("signal_event_child", {kind});
    EXPECT_EQ(child.read_line(std::chrono::seconds(20)).value_or("<timeout>"), expected) << kind;
    EXPECT_EQ(child.wait_for(std::chrono::seconds(20)).value_or(-1), 0) << kind;
  }
}

}  // namespace
}  // namespace kvn::crashguard
