// A program for the suspended-start rows that can't run without LD_LIBRARY_PATH (it needs
// the loader tests' shared object, which it is linked to with no run path): it starts
// the Windows image argv[1] with the argument argv[2] suspended, under an environment
// block that names only its machine (no LD_LIBRARY_PATH), resumes it and prints
// "<exit code>", or "error <code>" when a step fails. Run directly or through the
// dynamic loader.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/utf16.h"
#include "platform/processes/process_creation.h"
#include "platform/processes/waitable_process.h"
#include "platform/sync/wait.h"

extern "C" int kvn_test_module_answer();

int main(int argc, char** argv) {
  if (argc != 3 || kvn_test_module_answer() != 42) return 2;
  const char* machine = std::getenv("KVN_MACHINE");
  const std::string environment = std::string("KVN_MACHINE=") + (machine ? machine : "") + '\0';
  std::wstring line = L"\"" + kvn::platform::from_utf8(argv[1]) + L"\" " + kvn::platform::from_utf8(argv[2]);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | CREATE_SUSPENDED,
                      const_cast<char*>(environment.c_str()), nullptr, &startup, &info)) {
    std::printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
    return 0;
  }
  DWORD code = 1000;
  if (ResumeThread(info.hThread) != 1 || WaitForSingleObject(info.hProcess, 60000) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(info.hProcess, &code))
    code = 1000;
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  std::printf("%lu\n", static_cast<unsigned long>(code));
  return 0;
}
