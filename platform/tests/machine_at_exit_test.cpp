// A machine started, and a program started by root on another account's machine,
// while the process ends: from an exit handler that the C runtime runs after it has
// destroyed every static the layer made during main. What those calls read (the
// known folders a machine makes, the places of the system tools) is never destroyed,
// whichever thread reads it and when; a read of freed memory ends the child with the
// sanitizer's report instead of the line the test waits for.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <semaphore>
#include <string>
#include <thread>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/machine.h"
#include "platform/base/path_mapper.h"
#include "platform/base/utf16.h"
#include "platform/processes/process_creation.h"
#include "platform/processes/waitable_process.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"
#include "testing/child_process.h"
#include "testing/windows_child.h"

namespace kvn::platform {
namespace {

using testing::child_process;
using namespace std::chrono_literals;

// The child's exit work, run by an exit handler registered by an initializer that
// runs before every global of ordinary priority: every static built and registered for
// destruction after it (function-local ones included) is destroyed before it runs.
void (*g_at_exit)() = nullptr;

void run_at_exit() {
  if (g_at_exit != nullptr) g_at_exit();
}

struct exit_work_handler {
  exit_work_handler() { std::atexit(&run_at_exit); }
};
exit_work_handler exit_work __attribute__((init_priority(101)));

// The worker that starts a machine, and where it is.
std::binary_semaphore g_worker_inside{0};
std::binary_semaphore g_worker_may_go_on{0};
std::binary_semaphore g_worker_done{0};
const char* g_worker_said = "nothing";

// The machine's start holds the worker once the folder is held, before the layout.
void hold_the_worker() {
  g_worker_inside.release();
  (void)g_worker_may_go_on.try_acquire_for(60s);
}

void let_the_worker_go() {
  g_worker_may_go_on.release();
  testing::child_say(g_worker_done.try_acquire_for(60s) ? std::string("worker ") + g_worker_said : "worker stuck");
}

// Uses the test's machine during main (as any earlier call of the layer does), then
// has a worker start the machine folder argv[1] and holds it inside that start until
// main has returned and the static destructors have run.
KVN_TEST_CHILD(worker_starts_a_machine_while_the_process_ends) {
  if (argc < 2) return 2;
  g_at_exit = &let_the_worker_go;
  (void)machine::current();
  set_machine_layout_hook_for_testing(&hold_the_worker);
  std::thread([folder = std::string(argv[1])] {
    try {
      machine::switch_to(folder);
      HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Local\\made-at-exit");
      g_worker_said = event != nullptr ? "made an event" : "made no event";
      if (event != nullptr) CloseHandle(event);
    } catch (const std::exception&) {
      g_worker_said = "threw";
    }
    g_worker_done.release();
  }).detach();
  if (!g_worker_inside.try_acquire_for(60s)) return 3;
  return 0;
}

TEST(MachineAtExit, AWorkerInsideAMachinesStartFinishesItWhileTheProcessEnds) {
  const std::string folder = machine::current().root() + "/started-at-exit";
  auto child = child_process::start("worker_starts_a_machine_while_the_process_ends", {folder});
  EXPECT_EQ(child.read_line(60s).value_or("nothing said"), "worker made an event");
  EXPECT_EQ(child.wait_for(60s), 0);
  struct stat st {};
  EXPECT_EQ(::stat((folder + "/drive_c/Windows/System32").c_str(), &st), 0) << "the machine's layout was not made";
}

KVN_TEST_CHILD(ends_with_seven) { return 7; }

// argv[1]: never destroyed.
const char* g_machine_folder = nullptr;

// Starts this binary (below root's own program's folder, so root may start it) from
// the exit handler and says its exit code, or the error of CreateProcessW.
void start_a_program_at_exit() {
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    testing::child_say("no own image");
    return;
  }
  std::wstring image =
      path_mapper::to_windows_under(g_machine_folder, std::string(self, static_cast<std::size_t>(length)));
  const std::string environment =
      std::string("KVN_TEST_CHILD=ends_with_seven") + '\0' + "KVN_MACHINE=" + std::string(g_machine_folder) + '\0';
  testing::child_say(testing::windows_child_outcome(image, environment, "exit code "));
}

// Root opens the machine folder argv[1] (another account's) and returns from main;
// its exit handler starts a program on that machine.
KVN_TEST_CHILD(root_starts_a_program_while_the_process_ends) {
  if (argc < 2) return 2;
  g_machine_folder = argv[1];
  g_at_exit = &start_a_program_at_exit;
  machine::switch_to(argv[1]);
  return 0;
}

TEST(MachineAtExit, RootStartsAProgramOnAnotherAccountsMachineWhileTheProcessEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "a machine folder of another uid needs root";
  constexpr uid_t owner_account = 65534;
  const std::string folder = machine::current().root() + "/owners-machine-at-exit";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(folder.c_str(), owner_account, owner_account), 0);
  auto child = child_process::start("root_starts_a_program_while_the_process_ends", {folder});
  EXPECT_EQ(child.read_line(60s).value_or("nothing said"), "exit code 7");
  EXPECT_EQ(child.wait_for(60s), 0);
}

}  // namespace
}  // namespace kvn::platform
