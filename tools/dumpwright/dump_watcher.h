// The debugger side of the dump service (Dumpwright --service): processes that
// registered themselves are watched as a debugger from one thread (the kernel ties
// a debuggee to the thread that attached it). A dump request (exception
// 0xCEDE0000 | reason) or a second-chance exception of a watched process makes it
// write a minidump of the process into the process's registered folder, with the
// exception and the reporting thread, full memory when the registration asks for
// it (a request with reason 4 too). 0x60AA0003, the process's end or the watcher's
// end let the process go. The process goes on after a request; after a
// second-chance exception it ends, as it would without the service.
// Dump files: "unp<high><low>e-request.mdmp" and "unp<high><low>e-unhandled.mdmp"
// (the system time's two halves, in decimal; "-<n>" before ".mdmp" when the name is
// taken), so that the reporter's dump store finds them with the crash guard's own.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/win_types.h"
#include "platform/debug/debug.h"

namespace kvn::dumpwright {

inline constexpr DWORD detach_exception_code = 0x60AA0003;
inline constexpr DWORD dump_request_code = 0xCEDE0000;

class dump_watcher {
 public:
  dump_watcher();
  // Lets every watched process go (stop()).
  ~dump_watcher();
  // Lets every watched process go and ends the watcher's thread; later
  // registrations fail with ERROR_TIMEOUT. Idempotent.
  void stop();
  dump_watcher(const dump_watcher&) = delete;
  dump_watcher& operator=(const dump_watcher&) = delete;

  // Registers the process and attaches to it: 0, ERROR_ALREADY_EXISTS (183) when it
  // is already registered, the attach's error, or ERROR_TIMEOUT when the watcher's
  // thread did not answer within the limit.
  DWORD register_process(DWORD pid, const std::wstring& directory, bool full_dump);
  // Changes the folder and the full-dump decision of a registered process: 0, or
  // ERROR_NOT_FOUND when it is not registered.
  DWORD update_process(DWORD pid, const std::wstring& directory, bool full_dump);
  bool is_registered(DWORD pid);
  // The number of dumps written so far (for tests and the log).
  unsigned dumps_written();

 private:
  struct registration {
    std::wstring directory;
    bool full_dump = false;
  };
  struct command {
    std::function<DWORD()> run;
    bool done = false;
    bool abandoned = false;  // the caller stopped waiting: not run any more
    DWORD result = 0;
  };

  void run();
  DWORD run_on_watcher(std::function<DWORD()> work);
  void handle_event(const DEBUG_EVENT& event);
  bool write_dump(const DEBUG_EVENT& event, bool request);

  std::mutex lock_;
  std::mutex join_lock_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<command>> commands_;
  std::map<DWORD, registration> registered_;
  bool stopping_ = false;
  unsigned dumps_ = 0;
  std::thread thread_;
};

}  // namespace kvn::dumpwright
