// Threads with small stacks start children and dump their process: neither start puts
// the child's stack on the calling thread's. A fault there ends the process, so the
// row runs in a process of its own.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <string>

#include "platform/base/errors.h"
#include "platform/dbghelp/dbghelp.h"
#include "platform/files/files.h"
#include "platform/processes/process_creation.h"
#include "platform/processes/waitable_process.h"
#include "platform/sync/wait.h"
#include "platform/system/environment.h"
#include "platform/tests/machine_programs.h"
#include "platform/threads/thread.h"
#include "testing/child_process.h"
#include "testing/windows_child.h"

namespace {

KVN_TEST_CHILD(exits_with_its_argument) { return argc > 1 ? std::atoi(argv[1]) : 0; }

// Runs `body(argument)` on a thread whose whole stack is `size` bytes.
void run_on_stack_of(std::size_t size, void* (*body)(void*), void* argument) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, size), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attributes, body, argument), 0);
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// The thread's stack is its own size and no more (no larger reserve behind it). Frames
// of this build are the sanitizer's, larger than a release build's: an ordinary call
// such as CreateFileW takes some 14 KiB of stack here. So the starts run on a 32 KiB
// thread, which the start's old 32 KiB child stack alone overflowed, and the dump, whose
// own calls are small, on a 16 KiB one, which its helper's old 16 KiB stack overflowed.
TEST(SmallStack, ThreadsWithSmallStacksStartChildrenAndDumpTheirProcess) {
  const std::wstring image = L"C:\\Tools\\exits.exe";
  kvn::platform::tests::place_test_binary(image);
  KVN_TEST_IN_OWN_PROCESS();
  SetEnvironmentVariableW(L"KVN_TEST_CHILD", L"exits_with_its_argument");
  struct starts {
    std::wstring image;
    std::string running, suspended;
  } started{image, {}, {}};
  run_on_stack_of(32 * 1024, [](void* argument) -> void* {
    auto* s = static_cast<starts*>(argument);
    s->running = kvn::testing::run_to_exit_code(s->image, 4, false);
    s->suspended = kvn::testing::run_to_exit_code(s->image, 6, true);
    return nullptr;
  }, &started);
  SetEnvironmentVariableW(L"KVN_TEST_CHILD", nullptr);
  EXPECT_EQ(started.running, "4");
  EXPECT_EQ(started.suspended, "6");

  struct dump {
    HANDLE file;
    BOOL written = FALSE;
    DWORD error = 0;
  } dumped{CreateFileW(L"C:\\small_stack.mdmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr)};
  ASSERT_NE(dumped.file, INVALID_HANDLE_VALUE);
  run_on_stack_of(16 * 1024, [](void* argument) -> void* {
    auto* d = static_cast<dump*>(argument);
    d->written = MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), d->file, MiniDumpNormal, nullptr,
                                   nullptr, nullptr);
    d->error = GetLastError();
    return nullptr;
  }, &dumped);
  CloseHandle(dumped.file);
  EXPECT_TRUE(dumped.written) << std::hex << dumped.error;
}

}  // namespace
