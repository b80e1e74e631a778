#include "platform/base/detail/proc_files.h"
#include "platform/pipes/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/base/detail/fd_holder.h"
#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/pipes/detail/session_records.h"

namespace kvn::platform {
namespace {

constexpr std::string_view kSessionVariable = "KVN_SESSION_ID";
constexpr std::string_view kConsoleVariable = "KVN_CONSOLE_SESSION_ID";
// The audit session id of a process that no login created.
constexpr unsigned long long kNoLoginSession = 4294967295ull;

std::optional<DWORD> parse_session(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > 0xFFFFFFFFull)
    return std::nullopt;
  return static_cast<DWORD>(value);
}

// The value of `name` in a NUL-separated start environment.
std::optional<std::string> environment_value(const std::string& environ_block, std::string_view name) {
  std::size_t pos = 0;
  while (pos < environ_block.size()) {
    std::size_t end = environ_block.find('\0', pos);
    if (end == std::string::npos) end = environ_block.size();
    std::string_view entry(environ_block.data() + pos, end - pos);
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=')
      return std::string(entry.substr(name.size() + 1));
    pos = end + 1;
  }
  return std::nullopt;
}


// The session a process started in: KVN_SESSION_ID of its start environment, else its
// login session, else 0; nullopt when there is no such process.
std::optional<DWORD> session_from_proc(pid_t pid) {
  auto login = detail::read_proc_file(pid, "sessionid");
  if (!login) return std::nullopt;  // no such process
  if (auto environ_block = detail::read_proc_file(pid, "environ")) {
    if (auto value = environment_value(*environ_block, kSessionVariable))
      if (auto claimed = parse_session(*value)) return claimed;
  }
  if (auto audit = parse_session(*login); audit && *audit != kNoLoginSession) return audit;
  return DWORD{0};
}

const std::optional<DWORD>& own_session() {
  // Fixed at start, like the start environment it comes from.
  static const std::optional<DWORD> own = session_from_proc(getpid());
  return own;
}

// Says once per process for each machine folder that its sessions/ is a link or not a
// folder, on standard error.
void say_sessions_refused(const machine& used) {
  static std::mutex lock;
  static auto* said = new std::set<std::string>;
  std::lock_guard guard(lock);
  if (said->insert(used.root()).second)
    std::fprintf(stderr, "sessions: %s/sessions is a link or not a folder; no session record is kept or read there\n",
                 used.root().c_str());
}

// A descriptor of the machine's sessions/ folder, opened anew for each use (none outlives
// a machine::switch_to) without following a link: whoever may write the machine folder
// can put one there, and a root process would then list, remove and make files in the
// folder it leads to. -1 for a link or anything else that is not a folder, said once.
detail::fd_holder sessions_folder(const machine& used) {
  detail::fd_holder folder(used.open_folder("sessions"));
  if (folder.get() < 0 && (errno == ENOTDIR || errno == ELOOP)) say_sessions_refused(used);
  return folder;
}

}  // namespace

std::optional<DWORD> session_of_process(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  if (pid == getpid()) return own_session();
  if (const auto folder = sessions_folder(machine::current()); folder.get() >= 0)
    if (auto recorded = detail::recorded_session(folder.get(), pid)) return recorded;
  // A process that keeps no record (it does not use this machine's layer): its start facts.
  return session_from_proc(pid);
}

std::vector<DWORD> machine_sessions() {
  std::set<DWORD> sessions{0};
  if (auto own = own_session()) sessions.insert(*own);
  if (const auto folder = sessions_folder(machine::current()); folder.get() >= 0)
    for (const auto& record : detail::live_session_records(folder.get())) sessions.insert(record.session);
  return {sessions.begin(), sessions.end()};
}

void register_machine_user(const machine& used) {
  // A process re-pointed at another machine (machine::switch_to) leaves the record
  // of the previous one.
  static int record = -1;
  if (record >= 0) ::close(record);
  record = -1;
  // Runs while machine::current() makes `used`: the folder is opened from `used` itself.
  if (auto own = own_session()) {
    if (const auto folder = sessions_folder(used); folder.get() >= 0)
      record = detail::register_session(folder.get(), *own);
  }
}

DWORD active_console_session() {
  if (const char* configured = std::getenv(std::string(kConsoleVariable).c_str())) {
    if (auto value = parse_session(configured)) return *value;
  }
  for (DWORD session : machine_sessions())
    if (session != 0) return session;
  return 0xFFFFFFFF;
}

std::optional<uid_t> session_account(DWORD session) {
  std::vector<uid_t> accounts;
  if (own_session() == session) accounts.push_back(::geteuid());
  if (const auto folder = sessions_folder(machine::current()); folder.get() >= 0) {
    for (const auto& record : detail::live_session_records(folder.get())) {
      struct stat process{};
      const std::string path = "/proc/" + std::to_string(record.pid);
      if (record.session == session && ::stat(path.c_str(), &process) == 0) accounts.push_back(process.st_uid);
    }
  }
  if (accounts.empty()) return std::nullopt;
  const uid_t owner = machine::current().owner_uid();
  if (std::find(accounts.begin(), accounts.end(), owner) != accounts.end()) return owner;
  for (uid_t account : accounts)
    if (account != 0) return account;
  return uid_t{0};
}

}  // namespace kvn::platform

BOOL ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId) {
  using namespace kvn::platform;
  if (pSessionId == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  auto session = session_of_process(static_cast<pid_t>(dwProcessId));
  if (!session) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  *pSessionId = *session;
  return TRUE;
}
