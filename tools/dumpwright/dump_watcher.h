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
// The watcher runs as root for processes of any user of the machine, so it writes
// only where, and as whom, the registering process could write itself: the folder
// is checked with the caller's identity at registration and at every update, and
// each dump file is created on the watcher's thread with the caller's file-system
// identity (the kernel refuses a folder the caller lost meanwhile), owned by the
// caller and readable by its uid alone (mode 0600). One process causes at most
// max_dumps_per_process dumps (requests and its crash together, over every
// registration of that process, over the programs it runs too); past it, one log line
// and no dump. A process that runs another program is reported ended by the debugger
// and let go; its registration ends there.
// The watcher debugs and dumps only a process that runs with its caller's own
// credentials: at registration, once every thread is seized, its real, effective,
// saved and file-system uids must be the caller's uid, its gids the caller's gid, and
// its /proc folder the caller's (else it is let go at once: ERROR_ACCESS_DENIED). A
// dump shows only the image that reported the exception: when, with every thread
// held, an exec has come since the event or the credentials no longer hold, and again
// after the dump is written, the dump is not written (or its file is removed, as the
// caller), one line is logged and the process is let go.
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
#include "platform/security/thread_file_identity.h"

namespace kvn::dumpwright {

inline constexpr DWORD detach_exception_code = 0x60AA0003;
inline constexpr DWORD dump_request_code = 0xCEDE0000;
// The dumps one process may cause. A program's own crash guard writes few (a crash,
// and requests that are already rare and limited by the program itself); a program
// that raises requests in a loop must not fill the caller's disk through a service.
inline constexpr unsigned max_dumps_per_process = 8;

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

  // Registers the process and attaches to it, its dumps to be written into
  // `directory` as `caller`: 0, ERROR_ALREADY_EXISTS (183) when it is already
  // registered, the folder's error (ERROR_PATH_NOT_FOUND when it is not an existing
  // folder, ERROR_ACCESS_DENIED when the caller may not write there), the attach's
  // error, or ERROR_TIMEOUT when the watcher's thread did not answer within the limit.
  DWORD register_process(DWORD pid, const kvn::platform::file_identity& caller, const std::wstring& directory,
                         bool full_dump);
  // Changes the folder, the caller's identity and the full-dump decision of a
  // registered process: 0, ERROR_NOT_FOUND when it is not registered, or the folder's
  // error as above (the earlier folder stays then).
  DWORD update_process(DWORD pid, const kvn::platform::file_identity& caller, const std::wstring& directory,
                       bool full_dump);
  bool is_registered(DWORD pid);
  // The number of dumps written so far (for tests and the log).
  unsigned dumps_written();

 private:
  struct registration {
    std::wstring directory;
    bool full_dump = false;
    kvn::platform::file_identity caller;
  };
  // The dumps caused by one process, known by its creation time (a pid is reused).
  struct dump_count {
    std::uint64_t created = 0;
    unsigned written = 0;
    bool refusal_logged = false;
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
  enum class dump_outcome { written, none, image_changed };
  // image_changed: no dump (none left behind), the process was let go.
  dump_outcome write_dump(const DEBUG_EVENT& event, bool request);
  // Whether the process (every thread held) still runs the image that reported its
  // event, with the caller's credentials.
  bool same_image(DWORD pid, const kvn::platform::file_identity& caller);
  // Logs, ends the registration and lets the process go.
  void let_go_changed(DWORD pid);
  // Takes one dump of the process's allowance: false (logged once) past the bound.
  bool take_dump_allowance(DWORD pid);
  // Ends the process's registration; its dump count stays (a later registration of the
  // same process, after an exec too, goes on with it).
  void forget(DWORD pid);

  std::mutex lock_;
  std::mutex join_lock_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<command>> commands_;
  std::map<DWORD, registration> registered_;
  std::map<DWORD, dump_count> dump_counts_;  // watcher's thread only
  bool private_files_ = false;               // the watcher thread's files are created 0600
  bool stopping_ = false;
  unsigned dumps_ = 0;
  std::thread thread_;
};

}  // namespace kvn::dumpwright
