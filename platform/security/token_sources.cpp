/*
 * Supplies what tokens are made from: privilege tables by uid, the effective uid of another
 * process, and the way back from a SID to a uid. Functions that return a token set the last error
 * when they return null; the two uid lookups only return false.
 */
#include "platform/base/detail/proc_files.h"
#include "platform/security/detail/token_sources.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/base/errors.h"
#include "platform/processes/waitable_process.h"
#include "platform/registry/registry_users.h"
#include "platform/security/token.h"

namespace kvn::platform::detail {

std::shared_ptr<privilege_table> process_privileges(uid_t uid) {
  static std::mutex lock;
  // Never destroyed, so code running at exit can still ask for a table.
  static auto* tables = new std::map<uid_t, std::shared_ptr<privilege_table>>;
  std::lock_guard guard(lock);
  auto& table = (*tables)[uid];
  if (!table) table = std::make_shared<privilege_table>(uid);
  return table;
}

// Takes the second number of the Uid: line, so "Uid: 1000 0 0 0" gives 0. On failure `uid` is left
// unchanged.
bool effective_uid_of(pid_t pid, uid_t& uid) {
  const auto text = detail::read_proc_file(pid, "status");
  if (!text) return false;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    unsigned long real = 0;
    unsigned long effective = 0;
    std::istringstream fields(line.substr(4));
    if (!(fields >> real >> effective)) return false;
    uid = static_cast<uid_t>(effective);
    return true;
  }
  return false;
}

std::shared_ptr<token_object> other_process_token(HANDLE process) {
  auto object = handle_table::instance().get_as<process_object>(process);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  uid_t uid = 0;
  if (object->ended() || !effective_uid_of(object->pid(), uid)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const uid_t caller = registry_effective_uid();
  // Root may open the token of any live process, others only that of a process with their own
  // effective uid.
  if (caller != 0 && caller != uid) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return std::make_shared<token_object>(sid_for_uid(uid), false, std::make_shared<privilege_table>(uid));
}

std::shared_ptr<token_object> token_from_handle(HANDLE token) {
  auto object = handle_table::instance().get_as<token_object>(token);
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

bool uid_for_sid(const std::uint8_t* sid, uid_t& uid) {
  const std::vector<std::uint8_t> root = sid_for_uid(0);
  // The counts are compared first, so std::equal does not run past a SID shorter than root's.
  if (sid[1] == root[1] && std::equal(root.begin(), root.end(), sid)) {
    uid = 0;
    return true;
  }
  // S-1-5-21-<machine>-<1000 + uid>: compare everything but the last part.
  const std::vector<std::uint8_t> probe = sid_for_uid(1);
  if (sid[1] != probe[1] || !std::equal(probe.begin(), probe.end() - 4, sid)) return false;
  DWORD last = 0;
  for (int i = 0; i < 4; ++i) last |= static_cast<DWORD>(sid[probe.size() - 4 + i]) << (8 * i);
  // 1000 would mean uid 0, which has its own SID above, so the smallest part accepted is 1001, for
  // uid 1.
  if (last < 1001) return false;
  uid = static_cast<uid_t>(last - 1000);
  return true;
}

}  // namespace kvn::platform::detail
