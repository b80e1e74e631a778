/*
 * Explains an access refusal by rebuilding the full store path from root and sub-key, then testing
 * it in order: first the rule that binds every account, then the asking account's write
 * permission.
 */
#include "platform/registry/registry_refusal.h"

#include "platform/base/utf16.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_names.h"
#include "platform/registry/registry_users.h"

namespace kvn::platform {

namespace {

using path_t = std::vector<std::u16string>;

bool starts_with(const path_t& path, const path_t& prefix) {
  if (prefix.size() > path.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (!registry_names_equal(path[i], prefix[i])) return false;
  return true;
}

}  // namespace

bool registry_removes_predefined_key(const path_t& path, bool contents_only) {
  // Deleting a key needs at least three components, as two name a hive (MACHINE\SOFTWARE).
  // Emptying needs two, since the children of MACHINE are hives themselves.
  if (path.size() < (contents_only ? 2u : 3u)) return true;
  for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_CONFIG}) {
    auto target = predefined_root_path(root);
    // Also catches ancestors: MACHINE\SYSTEM\CurrentControlSet lies above the current hardware
    // profile. With contents_only an exact match passes, because the key itself stays.
    if (target && starts_with(*target, path) && (!contents_only || target->size() > path.size())) return true;
  }
  return false;
}

registry_refusal registry_refusal_of(HKEY root, std::wstring_view sub_key, bool deletion) {
  auto path = predefined_root_path(root);
  if (!path) return registry_refusal::none;
  DWORD error = 0;
  auto parts = split_registry_path(to_utf16(sub_key), &error);
  // A malformed sub-key is a different error, not an access refusal.
  if (!parts) return registry_refusal::none;
  path->insert(path->end(), parts->begin(), parts->end());
  if (deletion && registry_removes_predefined_key(*path, false)) return registry_refusal::predefined_key;
  if (registry_may_write(*path)) return registry_refusal::none;
  // USER alone has one component and belongs to no account, so it counts as machine-wide.
  return path->size() >= 2 && registry_names_equal((*path)[0], u"USER") ? registry_refusal::other_users_hive
                                                                         : registry_refusal::not_administrator;
}

}  // namespace kvn::platform
