// Start-up, run and exit of the reporter program.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/win_types.h"

namespace kvn::kestrox {

// The whole run: start-up, the package-type loop, the exit code (the largest
// result of the types; 8 for a command line not accepted).
int KestroxMain(int argc, const wchar_t* const* argv);

// The folder of the log and status files: "logpath", else the product's log folder.
// A failure logs "Failed to set up log directory" and throws kvn::exceptions::fatal
// when `throw_on_error` is set, else gives an empty text.
std::wstring GetLogDirectory(bool throw_on_error);
std::wstring MakeLogFilePath(const std::wstring& directory);

// Name of the single-instance mutex, which other product processes look for.
inline constexpr const wchar_t* single_instance_mutex_name =
    L"Global\\KorvaneKestrox-F44FD5F2-ED43-485f-8A66-041B81E21AC2";
// How long a run waits for another one (longer than any legitimate run).
inline constexpr DWORD single_instance_wait_ms = 4u * 60u * 60u * 1000u;

// Who holds a run's single-instance guard: the mutex, or the lock file that replaces
// it when the mutex can't be had.
struct SingleInstance {
  HANDLE mutex = nullptr;
  HANDLE lock_file = nullptr;
  bool held() const { return mutex != nullptr || lock_file != nullptr; }
};

// Takes the named mutex, waiting a bounded time for a running instance, then the
// exclusive lock file "Kestrox.lock" of the log folder with the same bound (a run
// that can't have the mutex serializes on the lock file alone). Neither, or a lock file that
// can't be checked because another process holds the machine's share gate: nothing held.
SingleInstance AcquireSingleInstance();
void ReleaseSingleInstance(SingleInstance& guard);

}  // namespace kvn::kestrox
