// Peers that share no code with the library: a Python client written from the wire format,
// and a C program that uses libpipelane.so through dlopen only.
#include <dlfcn.h>
#include <sys/wait.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pipelane/pipelane.h"
#include "pipelane/tests/recorder.h"
#include "platform/system/file_mapping.h"
#include "platform/base/handle_table.h"
#include "platform/base/machine.h"
#include "testing/child_process.h"

namespace pipelane {
namespace {

using testing::Recorder;

// A program of another language, its output read line by line.
class Program {
 public:
  // The child inherits the session id from the environment at popen, so the variable is set just
  // around that call and is gone from this process afterwards.
  Program(const std::string& command, const char* session) {
    setenv("KVN_SESSION_ID", session, 1);
    pipe_ = popen(command.c_str(), "r");
    unsetenv("KVN_SESSION_ID");
  }
  // Finish clears the pointer, so a program already waited for is not closed twice. Otherwise
  // pclose waits here for the program to end.
  ~Program() {
    if (pipe_ != nullptr) pclose(pipe_);
  }
  std::string ReadLine() {
    char line[512];
    // End of output and a failed popen both give "<end>", which then shows in the failed
    // comparison. A line above 511 characters comes back in pieces.
    if (pipe_ == nullptr || std::fgets(line, sizeof line, pipe_) == nullptr) return "<end>";
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  int Finish() {
    const int status = pclose(pipe_);
    pipe_ = nullptr;
    // A program ended by a signal has no exit code and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  FILE* pipe_ = nullptr;
};

using testing::Message;

TEST(ForeignPeers, PythonClientRegistersAndAnswers) {
  Recorder calls;
  void* server = StartFreeServer(L"\\\\.\\pipe\\PyServer", &calls, &Recorder::Callback);
  ASSERT_NE(server, nullptr);
  // The single quotes keep the shell from eating the backslashes of the pipe path. The script gets
  // the value 5 both as its argument and as its session id.
  Program python(std::string("python3 ") + PIPELANE_PY_CLIENT + " '" + kvn::platform::machine::current().root() +
                     "' '\\\\.\\pipe\\PyServer' 5",
                 "5");
  EXPECT_EQ(python.ReadLine(), "registered");
  // The callback runs on the server's listener thread, so the registration has to be waited for
  // before the recorded messages are read.
  ASSERT_TRUE(calls.WaitForCount(1));
  EXPECT_EQ(calls.Messages()[0].type, 0);
  EXPECT_EQ(calls.Messages()[0].sessionId, 5u);

  PIPE_MSG question = Message(12, 1, "hi");
  PIPE_MSG reply{};
  EXPECT_TRUE(SendMsgToFreeClient(server, 5, &question, &reply));
  // The sender is 0 because the library overwrites sessionId with the sending endpoint's value,
  // which for the free server is 0.
  EXPECT_EQ(python.ReadLine(), "message sender=0 type=12 wantsReply=1 data=hi");
  EXPECT_EQ(python.ReadLine(), "answered");
  EXPECT_EQ(reply.type, 88);
  EXPECT_EQ(reply.sessionId, 5u);
  EXPECT_EQ(testing::DataOf(reply), "py:hi");
  // The reply's data was allocated by the library for the caller, who gives it back with
  // FreePipeData.
  FreePipeData(reply.data);
  FreePipeData(question.data);
  EXPECT_EQ(python.Finish(), 0);
  EXPECT_TRUE(StopServer(server));
}

TEST(ForeignPeers, CProgramDrivesTheLibraryThroughDlopen) {
  Recorder calls;
  void* server = StartFreeServer(L"\\\\.\\pipe\\CServer", &calls, &Recorder::Callback);
  ASSERT_NE(server, nullptr);
  Program program(std::string(PIPELANE_DLOPEN_CLIENT) + " " + PIPELANE_LIBRARY_PATH + " '\\\\.\\pipe\\CServer' 7",
                  "7");
  EXPECT_EQ(program.ReadLine(), "started");
  EXPECT_EQ(program.ReadLine(), "reply 77 re:from-c");
  // Two messages are due: the registration that starting the client sends, then the client's own
  // question.
  ASSERT_TRUE(calls.WaitForCount(2));
  EXPECT_EQ(calls.Messages()[0].type, 0);
  EXPECT_EQ(calls.Messages()[1].data, "from-c");

  PIPE_MSG question = Message(13, 1, "to-c");
  PIPE_MSG reply{};
  EXPECT_TRUE(SendMsgToFreeClient(server, 7, &question, &reply));
  EXPECT_EQ(program.ReadLine(), "got 13 to-c");
  // The C client puts "c:" before what it was asked, so four bytes come back as six.
  EXPECT_EQ(testing::DataOf(reply), "c:to-c");
  FreePipeData(reply.data);
  // Type 72 ends the client's wait. It asks for no reply, so no reply record is passed.
  PIPE_MSG bye = Message(72, 0, "bye");
  EXPECT_TRUE(SendMsgToFreeClient(server, 7, &bye, nullptr));
  EXPECT_EQ(program.ReadLine(), "got 72 bye");
  // The 1 says that StopClient returned true inside the program.
  EXPECT_EQ(program.ReadLine(), "stopped 1");
  EXPECT_EQ(program.Finish(), 0);
  FreePipeData(question.data);
  FreePipeData(bye.data);
  EXPECT_TRUE(StopServer(server));
}

TEST(ForeignPeers, TheLibraryExportsItsThirteenFunctionsOnly) {
  KVN_TEST_IN_OWN_PROCESS();  // the process-wide log, brand block or library state it checks
  void* library = dlopen(PIPELANE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  const std::vector<const char*> exported = {
      "StartTrayServer", "StartFreeServer", "StopServer", "StartTrayClient", "StartFreeClient", "StopClient",
      "AllocatePipeData", "FreePipeData", "SendMsgToServer", "SendMsgToTrayClient", "SendMsgToFreeClient",
      "FlushMessagesToFreeClient",
      // bool SendMsgToAllTrayClients(void*, PIPE_MSG&, PIPE_MSG*) under g++'s decorated name
      "_Z23SendMsgToAllTrayClientsPvR8PIPE_MSGPS0_"};
  for (const char* name : exported) EXPECT_NE(dlsym(library, name), nullptr) << name;
  // dlsym on a handle also searches the library's dependencies, so these names must not be found
  // there either. The second is the undecorated form of a function that is exported under its
  // decorated name only.
  for (const char* name : {"CreateNamedPipeW", "SendMsgToAllTrayClients", "_ZN8pipelane11WriteIpcLogEPKcz"})
    EXPECT_EQ(dlsym(library, name), nullptr) << name;
  // Loading published the brand block.
  HANDLE block = OpenFileMappingW(FILE_MAP_READ, FALSE, L"Global\\SkyholdBrandInfo");
  EXPECT_NE(block, nullptr);
  if (block != nullptr) CloseHandle(block);
  dlclose(library);
}

}  // namespace
}  // namespace pipelane
