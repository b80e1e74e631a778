/*
 * Decides registry writes from one uid, the test override or else geteuid(): administrators pass
 * at once, others only within the hive named by their own SID.
 */
#include "platform/registry/registry_users.h"

#include <unistd.h>

#include <atomic>
#include <exception>

#include "platform/base/machine.h"
#include "platform/base/utf16.h"
#include "platform/registry/registry_names.h"

namespace kvn::platform {

namespace {
// -1 when no test override is set.
std::atomic<long long> g_uid_override{-1};
}  // namespace

// Uid 1000 ends in -2000; the sum is 64-bit, so the highest uids don't wrap round to another
// account's SID.
std::wstring sid_string_for_uid(uid_t uid) {
  if (uid == 0) return L"S-1-5-18";
  // The machine's own domain part; the relative id follows the Windows habit of
  // numbering ordinary accounts from 1000.
  return L"S-1-5-21-3263042126-2418353907-1820447390-" + std::to_wstring(1000ull + uid);
}

uid_t registry_effective_uid() {
  // Wider than uid_t, so -1 can't clash with a real uid.
  long long forced = g_uid_override.load();
  return forced >= 0 ? static_cast<uid_t>(forced) : geteuid();
}

void set_registry_effective_uid_for_testing(std::optional<uid_t> uid) {
  g_uid_override.store(uid ? static_cast<long long>(*uid) : -1);
}

bool is_machine_administrator() {
  const uid_t uid = registry_effective_uid();
  if (uid == 0) return true;
  try {
    return uid == machine::current().owner_uid();
  } catch (const std::exception&) {
    return false;
  }
}

bool registry_may_write(const std::vector<std::u16string>& path) {
  if (is_machine_administrator()) return true;
  const uid_t uid = registry_effective_uid();
  // USER alone has no second part, so a standard user can't change it; deeper keys under the
  // user's SID pass.
  if (path.size() >= 2 && registry_names_equal(path[0], u"USER"))
    return registry_names_equal(path[1], to_utf16(sid_string_for_uid(uid)));
  return false;
}

}  // namespace kvn::platform
