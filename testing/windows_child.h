// A test child that starts a program through CreateProcessW, as a Windows program
// would, and tells its parent what came of it.
#pragma once

#include <string>

#include "platform/base/errors.h"
#include "platform/processes/process_creation.h"
#include "platform/processes/waitable_process.h"
#include "platform/sync/wait.h"

namespace kvn::testing {

// Starts `image` (a Windows path, quoted as its command line) with the environment
// block `environment` (NUL-ended "NAME=value" strings, a NUL after the last), or starts
// it suspended and resumes it, and waits up to 60 s for it: "error <GetLastError>" when
// it did not start, else `said` and its exit code (1000 when it was not resumed, did not
// end in time or its code can't be read).
inline std::string windows_child_outcome(const std::wstring& image, const std::string& environment,
                                         const std::string& said, bool suspended = false) {
  std::wstring line = L"\"" + image + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(image.c_str(), line.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | (suspended ? CREATE_SUSPENDED : 0), const_cast<char*>(environment.c_str()),
                      nullptr, &startup, &info))
    return "error " + std::to_string(GetLastError());
  DWORD code = 1000;
  if ((suspended && ResumeThread(info.hThread) != 1) || WaitForSingleObject(info.hProcess, 60000) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(info.hProcess, &code))
    code = 1000;
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return said + std::to_string(code);
}

// Starts `image` with `code` as its argument, suspended or not, resumes it, and answers
// its exit code, or a line saying what failed. Small in stack: the crash tests call it
// on threads of a few KiB.
inline std::string run_to_exit_code(const std::wstring& image, int code, bool suspended) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  std::wstring line = L"\"" + image + L"\" " + std::to_wstring(code);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | (suspended ? CREATE_SUSPENDED : 0), nullptr, nullptr, &startup, &info))
    return "CreateProcessW failed with " + std::to_string(GetLastError());
  if (suspended && ResumeThread(info.hThread) != 1) return "ResumeThread failed";
  std::string answer = "no end within 60 s";
  DWORD exit_code = 0;
  if (WaitForSingleObject(info.hProcess, 60000) == WAIT_OBJECT_0)
    answer = GetExitCodeProcess(info.hProcess, &exit_code) ? std::to_string(exit_code) : "no exit code";
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return answer;
}

}  // namespace kvn::testing
