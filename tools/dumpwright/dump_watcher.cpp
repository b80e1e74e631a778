#include "tools/dumpwright/dump_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/base/errors.h"
#include "platform/base/utf16.h"
#include "platform/dbghelp/dbghelp.h"
#include "platform/dbghelp/dump_file.h"
#include "platform/files/files.h"
#include "platform/processes/process_queries.h"
#include "platform/processes/waitable_process.h"
#include "platform/system/system_time.h"
#include "tools/dumpwright/dumpwright.h"

namespace kvn::dumpwright {

namespace {

// How long a caller waits for the watcher's thread to take its command.
constexpr auto command_limit = std::chrono::seconds(20);
// How long the watcher waits for a debug event before it looks at its commands.
constexpr DWORD event_slice_ms = 10;
constexpr DWORD dump_level = 0x4;  // handle data; 0x2 added for full memory

// Dump counts kept for processes that are no longer registered before old ones are
// looked at again.
constexpr std::size_t kept_counts = 1024;

// The creation time of a live process (0 when it can't be read).
std::uint64_t creation_time(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return 0;
  FILETIME created{}, ended{}, kernel{}, user{};
  const BOOL ok = GetProcessTimes(process, &created, &ended, &kernel, &user);
  CloseHandle(process);
  return ok ? (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime : 0;
}

// Whether the four ids (real, effective, saved, file-system) of a "Uid:" or "Gid:"
// line of a /proc status text all equal `id`.
bool status_ids_are(const char* text, const char* field, std::uint32_t id) {
  const char* line = std::strstr(text, field);
  if (line == nullptr) return false;
  const char* at = line + std::strlen(field);
  for (int i = 0; i < 4; ++i) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(at, &end, 10);
    if (end == at || value != id) return false;
    at = end;
  }
  return true;
}

// Whether the "CapPrm:" line of a /proc status text shows an empty permitted set (the
// kernel keeps the effective and ambient sets within it).
bool status_has_no_capabilities(const char* text) {
  const char* line = std::strstr(text, "\nCapPrm:");
  if (line == nullptr) return false;
  const char* at = line + std::strlen("\nCapPrm:");
  char* end = nullptr;
  const unsigned long long value = std::strtoull(at, &end, 16);
  return end != at && value == 0;
}

// Whether the process runs with the caller's own credentials: its real, effective,
// saved and file-system uids are the caller's uid, its gids the caller's gid, its
// /proc folder belongs to the caller's uid (the kernel gives root the folder of a
// process that is not dumpable, as one that gained rights through exec), and, unless
// the caller is root, it holds no capability (a program with file capabilities keeps
// the user's ids and may stay dumpable, yet the user alone can't trace it; a process
// in a user namespace of its own is refused as well). The status is read through the
// folder's descriptor, so all these facts are of one process.
bool runs_as_caller(DWORD pid, const kvn::platform::file_identity& caller) {
  const std::string path = "/proc/" + std::to_string(pid);
  const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return false;
  struct stat st {};
  char text[8192];
  std::size_t have = 0;
  const int status = fstat(folder, &st) == 0 && st.st_uid == caller.uid
                         ? ::openat(folder, "status", O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                         : -1;
  ::close(folder);
  if (status < 0) return false;
  while (have + 1 < sizeof text) {
    const ssize_t got = ::read(status, text + have, sizeof text - 1 - have);
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  ::close(status);
  text[have] = '\0';
  return status_ids_are(text, "\nUid:", caller.uid) && status_ids_are(text, "\nGid:", caller.gid) &&
         (caller.uid == 0 || status_has_no_capabilities(text));
}

// The folder's error for the caller: checked with the caller's own identity.
DWORD check_folder_for(const kvn::platform::file_identity& caller, const std::wstring& directory) {
  kvn::platform::thread_file_identity as_caller(caller);
  if (!as_caller.taken()) return ERROR_ACCESS_DENIED;
  return kvn::platform::check_folder_writable(directory);
}

std::wstring dump_name(const std::wstring& directory, bool request) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  std::wstring folder = directory;
  if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
  const std::wstring stem = folder + L"unp" + std::to_wstring(now.dwHighDateTime) + std::to_wstring(now.dwLowDateTime) +
                            (request ? L"e-request" : L"e-unhandled");
  std::wstring name = stem + L".mdmp";
  for (int n = 1; GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES && n < 100; ++n)
    name = stem + L"-" + std::to_wstring(n) + L".mdmp";
  return name;
}

}  // namespace

dump_watcher::dump_watcher() : thread_([this] { run(); }) {}

dump_watcher::~dump_watcher() { stop(); }

void dump_watcher::stop() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  std::lock_guard guard(join_lock_);
  if (thread_.joinable()) thread_.join();
}

DWORD dump_watcher::run_on_watcher(std::function<DWORD()> work) {
  auto entry = std::make_shared<command>();
  entry->run = std::move(work);
  std::unique_lock guard(lock_);
  if (stopping_) return ERROR_TIMEOUT;
  commands_.push_back(entry);
  if (!changed_.wait_for(guard, command_limit, [&] { return entry->done; })) {
    // Never run late: a registration the caller was told had failed must not attach.
    entry->abandoned = true;
    return ERROR_TIMEOUT;
  }
  return entry->result;
}

DWORD dump_watcher::register_process(DWORD pid, const kvn::platform::file_identity& caller,
                                     const std::wstring& directory, bool full_dump) {
  if (is_registered(pid)) return ERROR_ALREADY_EXISTS;
  if (const DWORD refused = check_folder_for(caller, directory); refused != 0) return refused;
  return run_on_watcher([this, pid, caller, directory, full_dump]() -> DWORD {
    {
      std::lock_guard guard(lock_);
      if (registered_.count(pid) != 0) return ERROR_ALREADY_EXISTS;
    }
    if (!DebugActiveProcess(pid)) return GetLastError();
    // Every thread is seized: a program that one of them runs from now on stops at its
    // exec and is let go there. The process registered must be the caller's own now
    // (the connection's identity is from its start; a set-user-id program may have
    // been run since, by the process that made the connection).
    if (!runs_as_caller(pid, caller)) {
      DebugActiveProcessStop(pid);
      std::fprintf(stderr,
                   "Dumpwright service: process %u does not run with its caller's identity (uid %u, gid %u); not "
                   "watched\n",
                   pid, caller.uid, caller.gid);
      return ERROR_ACCESS_DENIED;
    }
    // The count of its dumps goes on from an earlier registration of the same process.
    const std::uint64_t created = creation_time(pid);
    auto count = dump_counts_.find(pid);
    if (count != dump_counts_.end() && count->second.created != created) dump_counts_.erase(count);
    if (dump_counts_.size() >= kept_counts) {
      // Processes that went unwatched and ended (or whose pid now names another one).
      std::map<DWORD, registration> watched;
      {
        std::lock_guard guard(lock_);
        watched = registered_;
      }
      std::erase_if(dump_counts_, [&](const auto& entry) {
        return watched.count(entry.first) == 0 && creation_time(entry.first) != entry.second.created;
      });
    }
    dump_counts_.try_emplace(pid, dump_count{created, 0, false});
    std::lock_guard guard(lock_);
    registered_[pid] = registration{directory, full_dump, caller};
    return 0;
  });
}

DWORD dump_watcher::update_process(DWORD pid, const kvn::platform::file_identity& caller,
                                   const std::wstring& directory, bool full_dump) {
  if (!is_registered(pid)) return ERROR_NOT_FOUND;
  if (const DWORD refused = check_folder_for(caller, directory); refused != 0) return refused;
  std::lock_guard guard(lock_);
  const auto found = registered_.find(pid);
  if (found == registered_.end()) return ERROR_NOT_FOUND;
  found->second = registration{directory, full_dump, caller};
  return 0;
}

bool dump_watcher::is_registered(DWORD pid) {
  std::lock_guard guard(lock_);
  return registered_.count(pid) != 0;
}

unsigned dump_watcher::dumps_written() {
  std::lock_guard guard(lock_);
  return dumps_;
}

void dump_watcher::run() {
  // Dump files are readable by their owner alone from creation on; the mask is this
  // thread's own, the process's stays as it is.
  private_files_ = kvn::platform::set_thread_file_creation_mask(077) != FALSE;
  if (!private_files_)
    std::fprintf(stderr, "Dumpwright service: dump files can't be made private (%u); no dump will be written\n",
                 GetLastError());
  for (;;) {
    std::deque<std::shared_ptr<command>> work;
    {
      std::lock_guard guard(lock_);
      if (stopping_) break;
      work.swap(commands_);
    }
    for (const auto& entry : work) {
      {
        std::lock_guard guard(lock_);
        if (entry->abandoned) continue;
      }
      const DWORD result = entry->run();
      {
        std::lock_guard guard(lock_);
        entry->result = result;
        entry->done = true;
      }
      changed_.notify_all();
    }
    DEBUG_EVENT event{};
    if (WaitForDebugEvent(&event, event_slice_ms)) handle_event(event);
  }
  // The watcher ends: every process goes on unwatched.
  std::map<DWORD, registration> left;
  {
    std::lock_guard guard(lock_);
    left.swap(registered_);
    for (const auto& entry : commands_) {
      entry->result = ERROR_TIMEOUT;
      entry->done = true;
    }
    commands_.clear();
  }
  changed_.notify_all();
  for (const auto& [pid, registration] : left) DebugActiveProcessStop(pid);
}

void dump_watcher::handle_event(const DEBUG_EVENT& event) {
  const DWORD pid = event.dwProcessId;
  if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) {
    // The process ended or runs another program: either way it is no longer the one
    // that registered.
    forget(pid);
    std::fprintf(stderr, "Dumpwright service: process %u ended or ran another program, no longer watched\n", pid);
    ContinueDebugEvent(pid, event.dwThreadId, DBG_CONTINUE);
    return;
  }
  if (event.dwDebugEventCode != EXCEPTION_DEBUG_EVENT) {
    ContinueDebugEvent(pid, event.dwThreadId, DBG_CONTINUE);
    return;
  }
  const DWORD code = event.u.Exception.ExceptionRecord.ExceptionCode;
  if (event.u.Exception.dwFirstChance != 0) {
    if (code == detach_exception_code) {
      // The process asks to be let go: its registration ends first, then it is
      // detached while it still waits in its raise, so that it is unwatched and no
      // longer registered when the raise returns.
      {
        std::lock_guard guard(lock_);
        registered_.erase(pid);
      }
      DebugActiveProcessStop(pid);
      return;
    }
    if ((code & 0xFFFF0000) == dump_request_code && write_dump(event, true) == dump_outcome::image_changed) return;
    // The program's own handlers see every exception, as without a debugger.
    ContinueDebugEvent(pid, event.dwThreadId, DBG_EXCEPTION_NOT_HANDLED);
    return;
  }
  if (write_dump(event, false) == dump_outcome::image_changed) return;
  ContinueDebugEvent(pid, event.dwThreadId, DBG_EXCEPTION_NOT_HANDLED);
}

void dump_watcher::forget(DWORD pid) {
  std::lock_guard guard(lock_);
  registered_.erase(pid);
}

bool dump_watcher::same_image(DWORD pid, const kvn::platform::file_identity& caller) {
  return kvn::platform::DebuggeeImageUnchanged(pid) && runs_as_caller(pid, caller);
}

void dump_watcher::let_go_changed(DWORD pid) {
  std::fprintf(stderr,
               "Dumpwright service: process %u ran another program or changed its identity while it reported an "
               "exception; no dump, no longer watched\n",
               pid);
  forget(pid);
  DebugActiveProcessStop(pid);
}

bool dump_watcher::take_dump_allowance(DWORD pid) {
  dump_count& count = dump_counts_[pid];
  if (count.written < max_dumps_per_process) {
    ++count.written;
    return true;
  }
  if (!count.refusal_logged)
    std::fprintf(stderr, "Dumpwright service: process %u has caused %u dumps, the most one process may; no more are written\n",
                 pid, max_dumps_per_process);
  count.refusal_logged = true;
  return false;
}

dump_watcher::dump_outcome dump_watcher::write_dump(const DEBUG_EVENT& event, bool request) {
  registration where;
  {
    std::lock_guard guard(lock_);
    const auto found = registered_.find(event.dwProcessId);
    if (found == registered_.end()) return dump_outcome::none;
    where = found->second;
  }
  if (!private_files_) return dump_outcome::none;
  // Every thread is held: the dump shows the image that reported the exception only
  // when no exec came since and the process is still the caller's own.
  if (!same_image(event.dwProcessId, where.caller)) {
    let_go_changed(event.dwProcessId);
    return dump_outcome::image_changed;
  }
  if (!take_dump_allowance(event.dwProcessId)) return dump_outcome::none;
  const DWORD code = event.u.Exception.ExceptionRecord.ExceptionCode;
  const bool full = where.full_dump || (request && (code & 0xFF) == 4);
  CONTEXT context{};
  if (!kvn::platform::GetDebugEventContext(event.dwProcessId, event.dwThreadId, &context)) return dump_outcome::none;
  EXCEPTION_RECORD record = event.u.Exception.ExceptionRecord;
  EXCEPTION_POINTERS pointers{&record, &context};
  MINIDUMP_EXCEPTION_INFORMATION exception{event.dwThreadId, &pointers, FALSE};
  std::wstring comment = L"Dumped by Dumpwright service";
  MINIDUMP_USER_STREAM stream{CommentStreamW, static_cast<ULONG>((comment.size() + 1) * sizeof(WCHAR)), comment.data()};
  MINIDUMP_USER_STREAM_INFORMATION streams{1, &stream};
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, event.dwProcessId);
  if (process == nullptr) return dump_outcome::none;
  // The file is named and created as the caller; the process is read as the service.
  std::wstring path;
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD error = ERROR_ACCESS_DENIED;
  {
    kvn::platform::thread_file_identity as_caller(where.caller);
    if (as_caller.taken()) {
      path = dump_name(where.directory, request);
      // For a root caller the file is root's, made in the folder the machine owner reaches.
      file = kvn::platform::create_dump_file(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, 0);
      error = GetLastError();
    }
  }
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "Dumpwright service: the dump file of process %u can't be created (%u)\n",
                 event.dwProcessId, error);
    CloseHandle(process);
    return dump_outcome::none;
  }
  const DWORD type = dump_type_for_level(static_cast<int>(dump_level | (full ? 0x2 : 0)));
  const BOOL written = MiniDumpWriteDump(process, event.dwProcessId, file, static_cast<MINIDUMP_TYPE>(type), &exception,
                                         &streams, nullptr);
  error = GetLastError();
  CloseHandle(process);
  // Once more now: an exec that came while the dump was read (a thread that could
  // not be held) switches the memory before it commits the new credentials.
  const bool same = same_image(event.dwProcessId, where.caller);
  if (!written || !same) {
    if (!written)
      std::fprintf(stderr, "Dumpwright service: the dump of process %u failed (0x%08X)\n", event.dwProcessId, error);
    kvn::platform::thread_file_identity as_caller(where.caller);
    if (!as_caller.taken()) CloseHandle(file);
    if (!as_caller.taken() || !kvn::platform::discard_dump_file(file, path.c_str()))
      std::fprintf(stderr, "Dumpwright service: the dump file of process %u can't be removed (%u)\n",
                   event.dwProcessId, as_caller.taken() ? GetLastError() : ERROR_ACCESS_DENIED);
  } else {
    CloseHandle(file);
  }
  if (!same) {
    let_go_changed(event.dwProcessId);
    return dump_outcome::image_changed;
  }
  if (!written) return dump_outcome::none;
  std::lock_guard guard(lock_);
  ++dumps_;
  return dump_outcome::written;
}

}  // namespace kvn::dumpwright
