// Pipelane on a machine folder that can't be made (KVN_MACHINE below /proc, below a
// file, or naming a file): loading the library never ends its host, and its tray server
// and client don't start, with the error the folder's making met and one line naming it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "pipelane/pipelane.h"
#include "pipelane/tests/recorder.h"
#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/base/utf16.h"
#include "testing/child_process.h"
#include "testing/program_run.h"

namespace pipelane {
namespace {

constexpr const char* kTray = "\\\\.\\pipe\\UnmadeTray";

// With KVN_MACHINE argv[1] (set before this process first uses a machine): starts a tray
// server and a tray client and says "server <error> client <error>" (0: started), then
// each line the layer wrote on standard error, then "end".
KVN_TEST_CHILD(tray_on_unmade_machine) {
  ::setenv("KVN_MACHINE", argv[1], 1);
  int lines[2];
  if (::pipe2(lines, O_NONBLOCK | O_CLOEXEC) != 0 || ::dup2(lines[1], 2) < 0) return 1;
  testing::Recorder calls;
  void* server = StartTrayServer(kvn::platform::from_utf8(kTray).c_str(), &calls, &testing::Recorder::Callback);
  const DWORD server_error = server != nullptr ? 0 : GetLastError();
  void* client = StartTrayClient(&calls, &testing::Recorder::Callback, kvn::platform::from_utf8(kTray).c_str());
  const DWORD client_error = client != nullptr ? 0 : GetLastError();
  kvn::testing::child_say("server " + std::to_string(server_error) + " client " + std::to_string(client_error));
  kvn::testing::child_say_lines_of(lines[0]);
  if (client != nullptr) StopClient(client);
  if (server != nullptr) StopServer(server);
  return 0;
}

TEST(UnmadeMachine, TheLibraryLoadsAndItsTrayEndsAnswerTheFoldersError) {
  const std::string here = kvn::platform::machine::current().root();
  const std::string file = here + "/a-file";
  std::ofstream(file) << "not a folder";
  struct row {
    const char* what;
    std::string machine;
    std::string named;  // the folder the line names
    DWORD error;
  };
  const row rows[] = {
      {"below /proc", "/proc/nope/m", "/proc/nope", ERROR_PATH_NOT_FOUND},
      {"below a file", file + "/m", file + "/m", ERROR_PATH_NOT_FOUND},
      {"a file", file, file, ERROR_DIRECTORY},
  };
  int runs = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string line = "machine: cannot create machine folder " + r.named + ": ";

    // A host that knows the library only through dlopen.
    const auto ran = kvn::testing::run_program({PIPELANE_DLOPEN_HOST, PIPELANE_LIBRARY_PATH, kTray},
                                               here + "/host" + std::to_string(++runs), {"KVN_MACHINE=" + r.machine});
    EXPECT_EQ(ran.code.value_or(-1), 0) << ran.err;
    EXPECT_EQ(ran.out, "loaded\nserver null\nclient null\n") << ran.err;
    EXPECT_NE(ran.err.find(line), std::string::npos) << ran.err;

    // The same calls in a process of the layer: their error, and the line said once.
    auto child = kvn::testing::child_process::start("tray_on_unmade_machine", {r.machine});
    EXPECT_EQ(child.read_line(std::chrono::seconds(60)).value_or("nothing said"),
              "server " + std::to_string(r.error) + " client " + std::to_string(r.error));
    std::vector<std::string> said;
    for (std::string got; (got = child.read_line(std::chrono::seconds(60)).value_or("end")) != "end";)
      said.push_back(got);
    EXPECT_EQ(child.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
    ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
    EXPECT_TRUE(said[0].starts_with(line)) << said[0];
  }
}

}  // namespace
}  // namespace pipelane
