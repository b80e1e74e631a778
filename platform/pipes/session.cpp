#include "platform/base/detail/proc_files.h"
#include "platform/pipes/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/detail/fd_holder.h"
#include "platform/base/detail/fork_guard.h"
#include "platform/base/errors.h"
#include "platform/base/layer_lines.h"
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
  say_line_once("sessions", used.root(),
                used.root() + "/sessions is a link or not a folder; no session record is kept or read there");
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

process_session answer(process_session::kind state, DWORD session = 0, std::optional<uid_t> holder = std::nullopt) {
  process_session found;
  found.state = state;
  found.session = session;
  found.holder = holder;
  return found;
}

// The owner and root are never refused a session.
bool never_refused(uid_t account, uid_t owner) { return account == 0 || account == owner; }

// The account that holds `session` among the live `records`: the owner when one of its
// processes is in it, else root when one of root's is, else the account whose record was
// made first. Nobody holds session 0, nor a session no record names.
std::optional<uid_t> holder_of(const std::vector<detail::session_record>& records, DWORD session, uid_t owner) {
  if (session == 0) return std::nullopt;
  const detail::session_record* first = nullptr;
  bool root = false;
  for (const auto& record : records) {
    if (record.session != session) continue;
    if (record.uid == owner) return owner;
    if (record.uid == 0)
      root = true;
    else if (first == nullptr || detail::made_before(record, *first))
      first = &record;
  }
  if (root) return uid_t{0};
  if (first != nullptr) return first->uid;
  return std::nullopt;
}

// This process's record on the machine it uses, and whether its session was refused (at
// registration: another account held it) or taken over since (the owner or root came).
struct own_record_state {
  std::mutex lock;
  int fd = -1;               // the record, open and locked while the process lives
  std::string name;          // its name in sessions/
  bool refused = false;      // for good, once seen
  std::optional<uid_t> holder;
  std::set<std::pair<DWORD, long long>> said;  // refusal lines said, by session and holder
};

// Never destroyed: a layer thread may ask for its session while the process exits. Its
// lock is held across reads of the session records: no fork waits for it, a child forked
// without exec starts it afresh (the record stays the parent's, as the child's session).
std::atomic<own_record_state*> g_own_record{nullptr};
[[maybe_unused]] const bool g_own_record_afresh_in_child = (detail::start_afresh_in_child([] {
                                                              if (own_record_state* own =
                                                                      g_own_record.load(std::memory_order_relaxed))
                                                                new (&own->lock) std::mutex();
                                                            }),
                                                            true);

own_record_state& own_record() {
  own_record_state* now = g_own_record.load(std::memory_order_acquire);
  if (now != nullptr) return *now;
  auto* fresh = new own_record_state();
  if (g_own_record.compare_exchange_strong(now, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *now;
}

// Says on standard error, once per session and holder, that this process is not in the
// session its start facts name.
void say_held(own_record_state& own, DWORD session, const std::optional<uid_t>& holder) {
  if (!own.said.insert({session, holder ? static_cast<long long>(*holder) : -1}).second) return;
  if (holder)
    say_line("sessions", "session " + std::to_string(session) + " is held by " + account_name(*holder) + " (uid " +
                             std::to_string(*holder) + ")");
  else
    say_line("sessions", "session " + std::to_string(session) + " was taken over by another account");
}

// This process's own session on `used`: its start facts' number, unless another account
// holds it (refused at registration, or taken over since: its record was removed or
// another account now holds the session). A loss is for good.
process_session own_state(const machine& used, int folder) {
  const auto claimed = own_session();
  if (!claimed) return answer(process_session::kind::no_such_process);
  const uid_t me = ::geteuid();
  const uid_t owner = used.owner_uid();
  if (*claimed == 0 || never_refused(me, owner)) return answer(process_session::kind::in_session, *claimed);
  own_record_state& own = own_record();
  std::lock_guard guard(own.lock);
  if (!own.refused) {
    const auto holder =
        folder >= 0 ? holder_of(detail::live_session_records(folder), *claimed, owner) : std::nullopt;
    const bool removed = own.fd >= 0 && folder >= 0 && !detail::record_at_name(folder, own.name, own.fd);
    if (removed || (holder && *holder != me)) {
      if (own.fd >= 0) {
        if (!removed && folder >= 0) ::unlinkat(folder, own.name.c_str(), 0);
        ::close(own.fd);
        own.fd = -1;
      }
      own.refused = true;
      own.holder = holder && *holder != me ? holder : std::nullopt;
    }
  }
  if (!own.refused) return answer(process_session::kind::in_session, *claimed);
  say_held(own, *claimed, own.holder);
  return answer(process_session::kind::held_by_another, *claimed, own.holder);
}

}  // namespace

process_session session_state_of_process(pid_t pid) {
  if (pid <= 0) return answer(process_session::kind::no_such_process);
  try {
    const machine& used = machine::current();
    const uid_t owner = used.owner_uid();
    const auto folder = sessions_folder(used);
    if (pid == getpid()) return own_state(used, folder.get());
    const auto records =
        folder.get() >= 0 ? detail::live_session_records(folder.get()) : std::vector<detail::session_record>{};
    std::optional<DWORD> session;
    std::optional<uid_t> account;
    bool recorded = false;
    for (const auto& record : records) {
      if (record.pid != pid) continue;
      session = record.session;
      account = record.uid;
      recorded = true;
      break;
    }
    if (!recorded) {
      // A process that keeps no record (it does not use this machine's layer, or another
      // account took its session over): its start facts.
      session = session_from_proc(pid);
      account = detail::process_account(pid);
      if (!session || !account) return answer(process_session::kind::no_such_process);
    }
    if (*session == 0 || never_refused(*account, owner)) return answer(process_session::kind::in_session, *session);
    const auto holder = holder_of(records, *session, owner);
    // Another account's process without a record is taken at its word only by its own
    // account, and only for a session nobody holds.
    const bool holds = holder ? *holder == *account : !recorded && *account == ::geteuid();
    if (holds) return answer(process_session::kind::in_session, *session);
    return answer(process_session::kind::held_by_another, *session, holder);
  } catch (const machine_unusable& unusable) {
    process_session refused = answer(process_session::kind::machine_refused);
    refused.machine_error = answer_unusable(unusable);
    return refused;
  }
}

std::optional<DWORD> session_of_process(pid_t pid) {
  const process_session found = session_state_of_process(pid);
  if (found.state != process_session::kind::in_session) return std::nullopt;
  return found.session;
}

std::vector<DWORD> machine_sessions() {
  std::set<DWORD> sessions{0};
  try {
    const machine& used = machine::current();
    const auto folder = sessions_folder(used);
    const auto records =
        folder.get() >= 0 ? detail::live_session_records(folder.get()) : std::vector<detail::session_record>{};
    const process_session own = own_state(used, folder.get());
    if (own.state == process_session::kind::in_session) sessions.insert(own.session);
    for (const auto& record : records) sessions.insert(record.session);
  } catch (const machine_unusable&) {
    // An account the machine is not opened to (or a folder that can't be made): none but session 0.
  }
  return {sessions.begin(), sessions.end()};
}

void register_machine_user(const machine& used) {
  own_record_state& own = own_record();
  std::lock_guard guard(own.lock);
  // A process re-pointed at another machine (machine::switch_to) leaves the record
  // of the previous one.
  if (own.fd >= 0) ::close(own.fd);
  own.fd = -1;
  own.name.clear();
  own.refused = false;
  own.holder.reset();
  // Runs while machine::current() makes `used`: the folder is opened from `used` itself.
  const auto claimed = own_session();
  if (!claimed) return;
  const auto folder = sessions_folder(used);
  if (folder.get() < 0) return;
  const uid_t me = ::geteuid();
  const uid_t owner = used.owner_uid();
  const bool may_take = never_refused(me, owner);
  if (*claimed != 0 && !may_take) {
    const auto holder = holder_of(detail::live_session_records(folder.get()), *claimed, owner);
    if (holder && *holder != me) {
      own.refused = true;
      own.holder = holder;
      return;
    }
  }
  own.fd = detail::register_session(folder.get(), *claimed, &own.name);
  if (own.fd < 0 || *claimed == 0) return;
  const auto records = detail::live_session_records(folder.get());
  if (may_take) {
    // The owner and root take the session over from any other account in it: its records
    // go, and its processes are no longer in the session.
    for (const auto& record : records)
      if (record.session == *claimed && !never_refused(record.uid, owner))
        ::unlinkat(folder.get(), record.name.c_str(), 0);
    return;
  }
  // Another account that wrote its record at the same time may have been first.
  if (const auto holder = holder_of(records, *claimed, owner); holder && *holder != me) {
    ::unlinkat(folder.get(), own.name.c_str(), 0);
    ::close(own.fd);
    own.fd = -1;
    own.refused = true;
    own.holder = holder;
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
  // Session 0 belongs to nobody: no account's clients are the ones that serve it.
  if (session == 0) return std::nullopt;
  const uid_t owner = machine::current().owner_uid();
  std::vector<detail::session_record> records;
  if (const auto folder = sessions_folder(machine::current()); folder.get() >= 0)
    records = detail::live_session_records(folder.get());
  // A session some account holds is that account's; one nobody holds (no record names
  // it) is answered from the accounts of its live processes.
  if (const auto holder = holder_of(records, session, owner)) return holder;
  std::vector<uid_t> accounts;
  if (own_session() == session) accounts.push_back(::geteuid());
  for (const auto& record : records) {
    struct stat process{};
    const std::string path = "/proc/" + std::to_string(record.pid);
    if (record.session == session && ::stat(path.c_str(), &process) == 0) accounts.push_back(process.st_uid);
  }
  if (accounts.empty()) return std::nullopt;
  if (std::find(accounts.begin(), accounts.end(), owner) != accounts.end()) return owner;
  for (uid_t account : accounts)
    if (account != 0) return account;
  return uid_t{0};
}

int session_zero_rank(uid_t account) {
  try {
    if (account == machine::current().owner_uid()) return 2;
  } catch (const machine_refused&) {
    return 0;
  }
  return account == 0 ? 1 : 0;
}

}  // namespace kvn::platform

BOOL ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId) {
  using namespace kvn::platform;
  if (pSessionId == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  const process_session found = session_state_of_process(static_cast<pid_t>(dwProcessId));
  switch (found.state) {
    case process_session::kind::in_session:
      *pSessionId = found.session;
      return TRUE;
    case process_session::kind::no_such_process:
      return fail_with(ERROR_INVALID_PARAMETER, FALSE);
    case process_session::kind::held_by_another:
      break;
    case process_session::kind::machine_refused:
      return fail_with(found.machine_error != 0 ? found.machine_error : ERROR_ACCESS_DENIED, FALSE);
  }
  return fail_with(ERROR_ACCESS_DENIED, FALSE);
}
