// The Win32 registry functions: argument checks, access checks and the
// conversion between the in-process WCHAR form and the stored UTF-16LE form;
// the tree work happens inside registry_store updates. Each function that reaches the
// store opens a registry_function_deadline first: its hive's read and update, its own
// calls and the machine facts made at a first use wait for other processes' locks within
// one limit in all.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "platform/registry/detail/registry_key_object.h"
#include "platform/base/errors.h"
#include "platform/base/layer_lines.h"
#include "platform/base/machine.h"
#include "platform/base/machine_users.h"
#include "platform/base/ntstatus.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_bytes.h"
#include "platform/registry/registry_names.h"
#include "platform/registry/registry_notify.h"
#include "platform/registry/registry_refusal.h"
#include "platform/registry/registry_store.h"
#include "platform/registry/registry_users.h"
#include "platform/base/utf16.h"

namespace kvn::platform::detail {
// Watches are armed under the handle value itself (see registry_watch_key), so the notifier is
// told by that same value. RegCloseKey calls this once the handle has left the table.
void registry_key_object::on_handle_closed(HANDLE handle) { registry_notifier::instance().release(handle); }
}  // namespace kvn::platform::detail

namespace kvn::platform {
namespace {

using detail::registry_key_node;
using detail::registry_key_object;
using detail::registry_tree;
using path_t = std::vector<std::u16string>;

// The rights that granted_access refuses or strips where registry_may_write says no. Taken out of
// KEY_ALL_ACCESS they leave exactly KEY_READ: 0xF003F without 0xD0026 is 0x20019.
constexpr ACCESS_MASK kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;
// Compared with utf16_length, so the limit counts UTF-16 units and not WCHARs; the two differ for
// characters outside the basic plane where WCHAR is four bytes.
constexpr std::size_t kMaxValueName = 16383;

registry_store& store() { return registry_store::machine_store(); }

// Error codes are DWORD constants while the functions return LONG. Inside the store lambdas this
// also gives each return statement the same type, which their deduced return type needs.
LONG status(DWORD code) { return static_cast<LONG>(code); }

// What a call works on: an open key (by id) or a predefined root (by path).
struct key_ref {
  // 0 marks a predefined root, which node_of looks up by path at each use. An open key is found by
  // its id, so a new key made later at the same path is not mistaken for it.
  std::uint64_t id = 0;
  // For an open key, the path recorded when the handle was made. Sub-key paths are built on it and
  // registry_may_write is asked about it.
  path_t path;
  // The rights granted when the handle was opened. Predefined roots carry KEY_ALL_ACCESS, so what
  // limits writes through them is registry_may_write.
  ACCESS_MASK access = 0;
};

// The hive behind a predefined root exists once it is used (HKEY_CURRENT_USER of a
// new user, for instance); the layer makes it whoever the caller is. The first use of
// the machine's registry by a process is here.
LONG ensure_hive(const path_t& path) try {
  // Looks with a plain read first, so that a call on a hive that is already there costs no update.
  bool present = false;
  LONG s = store().read([&](const registry_tree& tree) {
    present = tree.resolve(path) != nullptr;
    return status(ERROR_SUCCESS);
  });
  if (s != ERROR_SUCCESS || present) return s;
  // Walks from the top again instead of relying on the read above: another process may have made
  // some or all of the parts in between. Existing parts are kept and the missing ones are added as
  // non-volatile keys.
  return store().update([&](registry_tree& tree) {
    registry_key_node* key = &tree.top();
    for (const auto& part : path) {
      auto* child = key->child(part);
      key = child ? child : &tree.add_child(*key, part, false);
    }
    return status(ERROR_SUCCESS);
  });
} catch (const machine_unusable& unusable) {
  // An account the machine folder's owner did not open the machine to.
  return status(answer_unusable(unusable));
} catch (const std::runtime_error& unusable) {
  // The registry folder can't be used (the store is not made): another account the
  // machine no longer admits (the host's setting read again) is told so, as after a
  // close; anything else is named. Never a crash, never damage.
  const machine& used = machine::current();
  read_hard_links_protection_again();
  struct stat folder {};
  std::string line = unusable.what();
  // The exception's own text stays unless the caller is neither root nor the folder's owner, the
  // folder can be examined and it does not admit the caller. fstat has to come before the last
  // test and the message, since it fills in the mode that the message uses.
  if (::geteuid() != 0 && ::geteuid() != used.owner_uid() && ::fstat(used.held_descriptor(), &folder) == 0 &&
      !may_use_machine_folder(used.held_descriptor(), this_process_user()))
    line = not_opened_to_this_account(used.root(), used.owner_uid(), folder.st_mode);
  say_line_once("registry", line, line);
  return status(ERROR_ACCESS_DENIED);
}

// Resolves a handle to what the tree lambdas need, copying id, path and rights, so the result
// stays usable even if another thread closes the handle meanwhile. It does not tell whether an
// open key still exists; node_of finds that out inside the tree access. For a predefined root the
// hive is made first.
LONG ref_of(HKEY key, key_ref& out) {
  if (is_predefined_root(key)) {
    auto path = predefined_root_path(key);
    if (!path) return status(ERROR_INVALID_HANDLE);
    out = key_ref{0, std::move(*path), KEY_ALL_ACCESS};
    return ensure_hive(out.path);
  }
  auto object = handle_table::instance().get_as<registry_key_object>(reinterpret_cast<HANDLE>(key));
  if (!object) return status(ERROR_INVALID_HANDLE);
  out = key_ref{object->id, object->path, object->access};
  return ERROR_SUCCESS;
}

// The key a reference names now; null with `error` set when it is gone.
registry_key_node* node_of(const registry_tree& tree, const key_ref& ref, LONG& error) {
  // To be called inside a store lambda, with the tree given there. On success `error` is left
  // untouched, so callers start it at ERROR_SUCCESS; registry_watch_key returns it as it stands.
  registry_key_node* node = ref.id ? tree.find(ref.id) : tree.resolve(ref.path);
  // A missing id means that the key was deleted under its handle; a missing path means that the
  // root's hive is not there.
  if (!node) error = status(ref.id ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND);
  return node;
}

// A null name counts as the empty one: the default value for value names, the key itself for
// sub-keys.
std::u16string text_of(LPCWSTR text) { return text ? to_utf16(text) : std::u16string(); }

// The full store path of a sub-key of `ref`, in the view that `sam` selects.
LONG full_path_of(const key_ref& ref, LPCWSTR sub_key, REGSAM sam, path_t& out) {
  DWORD error = ERROR_SUCCESS;
  auto parts = split_registry_path(text_of(sub_key), &error);
  if (!parts) return status(error);
  out = ref.path;
  out.insert(out.end(), parts->begin(), parts->end());
  // Applied to the joined path and not to the sub-key alone, because where the 32-bit view begins
  // can depend on the part that comes from the handle. Without the flag the path is used as given;
  // KEY_WOW64_64KEY changes nothing here.
  if (sam & KEY_WOW64_32KEY) apply_32bit_view(out);
  return ERROR_SUCCESS;
}

// Generic and maximum rights to key rights; write rights are refused (5) where
// the effective user may not change the key.
LONG granted_access(REGSAM sam, const path_t& path, ACCESS_MASK& out) {
  // The two WOW64 bits choose a view in full_path_of and are no rights, so they go first. The
  // generic bits are then widened, and the mask below removes them: GENERIC_READ alone ends as
  // KEY_READ, 0x20019.
  ACCESS_MASK a = sam & ~KEY_WOW64_RES;
  if (a & GENERIC_READ) a |= KEY_READ;
  if (a & GENERIC_WRITE) a |= KEY_WRITE;
  if (a & GENERIC_EXECUTE) a |= KEY_EXECUTE;
  if (a & (GENERIC_ALL | MAXIMUM_ALLOWED)) a |= KEY_ALL_ACCESS;
  // Has to be noted before the next line, whose mask clears the MAXIMUM_ALLOWED bit.
  bool maximum = (a & MAXIMUM_ALLOWED) != 0;
  a &= KEY_ALL_ACCESS | SYNCHRONIZE;
  // Asked just where a write right is wanted, so a read-only open is not refused here. With
  // MAXIMUM_ALLOWED the write rights are dropped instead of failing the call, which leaves
  // KEY_READ of the full set.
  if ((a & kWriteRights) && !registry_may_write(path)) {
    if (!maximum) return status(ERROR_ACCESS_DENIED);
    a &= ~kWriteRights;
  }
  out = a;
  return ERROR_SUCCESS;
}

// Finds the key at `full` or creates it with its missing parents. Creating needs
// the effective user's right to write there and `may_create` (the parent handle's
// KEY_CREATE_SUB_KEY); below a volatile key only volatile keys can be made.
LONG create_in_tree(registry_tree& tree, const path_t& full, bool is_volatile, bool may_create,
                    registry_key_node*& key, bool& created) {
  // Works in two stages: the walk finds the deepest existing key, then the missing parts are added
  // below it. All refusals come between the two, so a refused call has added nothing to the tree.
  key = &tree.top();
  std::size_t depth = 0;
  // Afterwards `key` is the deepest existing key and `depth` the number of parts it covers. For
  // A\B\C with just A present, depth ends at 1, and B and C are added below.
  for (; depth < full.size(); ++depth) {
    auto* child = key->child(full[depth]);
    if (!child) break;
    key = child;
  }
  // Set before the checks, so it is also true when creation is then refused; it means something to
  // the caller on success only.
  created = depth < full.size();
  if (!created) return ERROR_SUCCESS;
  // Depth 0 means that not even the first part exists. Top-level keys are not made here;
  // ensure_hive makes those of the predefined roots.
  if (depth == 0 || !registry_may_write(full) || !may_create) return status(ERROR_ACCESS_DENIED);
  // Looking at the nearest existing key is enough, as the keys added below all get the same
  // volatility.
  if (key->is_volatile && !is_volatile) return status(ERROR_CHILD_MUST_BE_VOLATILE);
  for (; depth < full.size(); ++depth) key = &tree.add_child(*key, full[depth], is_volatile);
  return ERROR_SUCCESS;
}

// Callers pass the path as the tree holds it, not as the application spelled it, and the rights
// that granted_access worked out. Both stay fixed for the life of the handle.
HKEY new_handle(std::uint64_t id, path_t path, ACCESS_MASK access) {
  auto object = std::make_shared<registry_key_object>(id, std::move(path), access);
  return reinterpret_cast<HKEY>(handle_table::instance().insert(std::move(object)));
}

// Data of these types is converted between WCHAR and UTF-16LE on its way in and out; data of other
// types passes byte for byte. Each place that moves or measures value data has to use this same
// test.
bool is_text(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ || type == REG_LINK; }

// `size` counts bytes, and text is taken by that size without looking for a terminator, so the
// inner nulls of REG_MULTI_SZ survive. With four-byte WCHARs, "ab" and its terminator come in as
// 12 bytes, become 3 characters and are stored as 6 bytes.
std::string to_stored(DWORD type, const BYTE* data, DWORD size) {
  if (!data || size == 0) return {};
  if (!is_text(type)) return std::string(reinterpret_cast<const char*>(data), size);
  std::wstring text(size / sizeof(WCHAR), L'\0');
  // memcpy rather than a cast, since a BYTE pointer need not be aligned for WCHAR.
  if (!text.empty()) std::memcpy(text.data(), data, text.size() * sizeof(WCHAR));
  return to_utf16le_bytes(text);
}

// The reverse of to_stored. The length of this result is the size an application must be told: 6
// stored bytes of text become 12 with four-byte WCHARs, so stored.size() would be too small.
std::string to_process(DWORD type, const std::string& stored) {
  if (!is_text(type)) return stored;
  std::wstring text = from_utf16le_bytes(stored.data(), stored.size());
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(WCHAR));
}

// Copies data out with the size protocol of RegQueryValueExW: the size alone
// without a buffer, ERROR_MORE_DATA and the needed size for a short buffer.
LONG give_data(const std::string& data, LPBYTE buffer, LPDWORD size) {
  if (buffer && !size) return status(ERROR_INVALID_PARAMETER);
  if (!size) return ERROR_SUCCESS;
  // The caller's capacity has to be saved before the same variable takes the needed size. That
  // size is given in every case from here on, while a short buffer gets no data at all.
  DWORD available = *size;
  *size = static_cast<DWORD>(data.size());
  if (!buffer) return ERROR_SUCCESS;
  if (available < data.size()) return status(ERROR_MORE_DATA);
  if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
  return ERROR_SUCCESS;
}

// Copies a name out with the character-count protocol of the enumerations.
LONG give_name(const std::u16string& name, LPWSTR buffer, LPDWORD count) {
  // Unlike give_data, both pointers are required here; a call for the length alone has to bring a
  // buffer too.
  if (!buffer || !count) return status(ERROR_INVALID_PARAMETER);
  std::wstring text = from_utf16(name);
  // Equal is too small as well, because the terminator needs a place. For "abc" a count of 3 gives
  // ERROR_MORE_DATA and sets 4; a count of 4 succeeds and sets 3, the length without the
  // terminator.
  if (*count <= text.size()) {
    *count = static_cast<DWORD>(text.size() + 1);
    return status(ERROR_MORE_DATA);
  }
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  *count = static_cast<DWORD>(text.size());
  return ERROR_SUCCESS;
}

void give_time(std::uint64_t ticks, PFILETIME out) {
  if (!out) return;
  out->dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
  out->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

// Builds the full path and settles the rights before it reads the tree. A caller who asks for
// write rights he may not have is therefore told ERROR_ACCESS_DENIED even if no such key exists.
LONG open_key(HKEY key, LPCWSTR sub_key, REGSAM sam, PHKEY result) {
  key_ref ref;
  if (LONG s = ref_of(key, ref); s != ERROR_SUCCESS) return s;
  path_t full;
  if (LONG s = full_path_of(ref, sub_key, sam, full); s != ERROR_SUCCESS) return s;
  ACCESS_MASK access = 0;
  if (LONG s = granted_access(sam, full, access); s != ERROR_SUCCESS) return s;
  std::uint64_t id = 0;
  path_t stored;
  LONG s = store().read([&](const registry_tree& tree) {
    LONG error = ERROR_SUCCESS;
    // The base key must still exist, although the lookup below goes by path: opening through the
    // handle of a deleted key gives ERROR_KEY_DELETED even where a new key now stands at that
    // path.
    if (!node_of(tree, ref, error)) return error;
    const auto* node = tree.resolve(full);
    if (!node) return status(ERROR_FILE_NOT_FOUND);
    id = node->id;
    stored = registry_tree::path_of(*node);
    return status(ERROR_SUCCESS);
  });
  if (s != ERROR_SUCCESS) return s;
  *result = new_handle(id, std::move(stored), access);
  return ERROR_SUCCESS;
}

// Shared by the Win32 and the stored-form query. It hands out the stored bytes unconverted, and
// sets `type` and `stored` on success only; an empty name asks for the default value.
LONG query_value(HKEY key, std::wstring_view name, DWORD& type, std::string& stored) {
  key_ref ref;
  if (LONG s = ref_of(key, ref); s != ERROR_SUCCESS) return s;
  if (!(ref.access & KEY_QUERY_VALUE)) return status(ERROR_ACCESS_DENIED);
  std::u16string wanted = to_utf16(name);
  return store().read([&](const registry_tree& tree) {
    LONG error = ERROR_SUCCESS;
    const auto* node = node_of(tree, ref, error);
    if (!node) return error;
    const auto* value = node->value(wanted);
    if (!value) return status(ERROR_FILE_NOT_FOUND);
    // Copied out while the tree is at hand, since nodes and values belong to it and must not be
    // used after the lambda.
    type = value->type;
    stored = value->data;
    return status(ERROR_SUCCESS);
  });
}

// Takes data already in stored form: RegSetValueExW converts before it calls,
// registry_set_stored_value passes its bytes through.
LONG set_value(HKEY key, std::wstring_view name, DWORD type, std::string stored) {
  if (utf16_length(name) > kMaxValueName) return status(ERROR_INVALID_PARAMETER);
  key_ref ref;
  if (LONG s = ref_of(key, ref); s != ERROR_SUCCESS) return s;
  // Two separate conditions: the right the handle was opened with, and whether the effective user
  // may write there now. The second is asked at each call, so a handle opened for writing does not
  // suffice by itself.
  if (!(ref.access & KEY_SET_VALUE) || !registry_may_write(ref.path)) return status(ERROR_ACCESS_DENIED);
  std::u16string value_name = to_utf16(name);
  return store().update([&](registry_tree& tree) {
    LONG error = ERROR_SUCCESS;
    auto* node = node_of(tree, ref, error);
    if (!node) return error;
    tree.set_value(*node, value_name, type, std::move(stored));
    return status(ERROR_SUCCESS);
  });
}

}  // namespace

// Gives the data as stored, text in UTF-16LE, without to_process. The name is filled in even when
// the query fails.
LONG registry_query_stored_value(HKEY key, std::wstring_view name, registry_stored_value& out) {
  const registry_function_deadline deadline;
  out.name = name;
  return query_value(key, name, out.type, out.bytes);
}

LONG registry_enum_stored_values(HKEY key, std::vector<registry_stored_value>& out) {
  const registry_function_deadline deadline;
  key_ref ref;
  if (LONG s = ref_of(key, ref); s != ERROR_SUCCESS) return s;
  if (!(ref.access & KEY_QUERY_VALUE)) return status(ERROR_ACCESS_DENIED);
  return store().read([&](const registry_tree& tree) {
    LONG error = ERROR_SUCCESS;
    const auto* node = node_of(tree, ref, error);
    if (!node) return error;
    // Cleared once the key is found, so a call refused before this point leaves the caller's list
    // as it was.
    out.clear();
    for (const auto& v : node->values) out.push_back(registry_stored_value{from_utf16(v.name), v.type, v.data});
    return status(ERROR_SUCCESS);
  });
}

// The bytes must already be in stored form, with text as UTF-16LE; nothing is converted here.
LONG registry_set_stored_value(HKEY key, std::wstring_view name, DWORD type, std::string_view bytes) {
  const registry_function_deadline deadline;
  return set_value(key, name, type, std::string(bytes));
}

// Applies a list of changes in two passes: the first builds each path and makes the checks that
// need no tree, the second applies all changes in order within one store update. `failed` holds
// the index of the change that stopped the call, or changes.size() where the failure belongs to no
// single change.
LONG registry_apply_changes(const std::vector<registry_change>& changes, std::size_t& failed) {
  const registry_function_deadline deadline;
  using action = registry_change::action;
  // What needs no tree is checked first, as the single calls check it.
  std::vector<path_t> paths(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    failed = i;
    const auto& change = changes[i];
    auto root = predefined_root_path(change.root);
    if (!root) return status(ERROR_INVALID_HANDLE);
    key_ref ref{0, std::move(*root), KEY_ALL_ACCESS};
    // No view flag is passed, so these paths are taken literally and a change to the 32-bit view
    // has to name its real path.
    if (LONG s = full_path_of(ref, change.sub_key.c_str(), 0, paths[i]); s != ERROR_SUCCESS) return s;
    const path_t& full = paths[i];
    switch (change.what) {
      case action::create_key:
        if (full.size() > detail::kMaxKeyDepth) return status(ERROR_INVALID_PARAMETER);
        break;
      case action::delete_tree:
        if (registry_removes_predefined_key(full, false)) return status(ERROR_ACCESS_DENIED);
        break;
      case action::set_value:
        if (utf16_length(change.name) > kMaxValueName) return status(ERROR_INVALID_PARAMETER);
        break;
      case action::delete_value:
        break;
    }
    // Applies to each kind of change, deletions of absent keys included. One refusal here ends the
    // call before the store is touched.
    if (!registry_may_write(full)) return status(ERROR_ACCESS_DENIED);
  }
  // Until the lambda starts on a change, a failure is the store's own: with three changes `failed`
  // is then 3, while a refused second change leaves 1.
  failed = changes.size();
  return store().update([&](registry_tree& tree) {
    for (std::size_t i = 0; i < changes.size(); ++i) {
      failed = i;
      const auto& change = changes[i];
      const path_t& full = paths[i];
      // Resolved here, one change at a time, and not ahead of the loop: an earlier change may have
      // made this key or removed it. For create_key the walk is left to create_in_tree.
      registry_key_node* node = change.what == action::create_key ? nullptr : tree.resolve(full);
      switch (change.what) {
        case action::create_key: {
          bool created = false;
          // Keys are made non-volatile, so one asked for below a volatile key fails with
          // ERROR_CHILD_MUST_BE_VOLATILE. A key that already exists counts as success.
          if (LONG made = create_in_tree(tree, full, false, true, node, created); made != ERROR_SUCCESS) return made;
          break;
        }
        case action::delete_tree:
          // Deleting what is not there is no failure, for a tree here and for a value below.
          // Setting a value does need its key, so a list has to create the key first.
          if (node) tree.remove(*node);
          break;
        case action::set_value:
          if (!node) return status(ERROR_FILE_NOT_FOUND);
          tree.set_value(*node, to_utf16(change.name), change.type, change.bytes);
          break;
        case action::delete_value:
          if (node) tree.delete_value(*node, to_utf16(change.name));
          break;
      }
    }
    // All changes are in; if the update still fails after this, no single change is to blame.
    failed = changes.size();
    return status(ERROR_SUCCESS);
  });
}

LONG registry_watch_key(HKEY key, bool subtree, DWORD filter, std::function<void()> signal) {
  const registry_function_deadline deadline;
  constexpr DWORD kFilters = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET |
                             REG_NOTIFY_CHANGE_SECURITY;
  // At least one of the four kinds of change must be asked for. REG_NOTIFY_THREAD_AGNOSTIC is
  // accepted beside them but is not enough alone: 0x10000004 passes, 0x10000000 is refused.
  if (!(filter & kFilters) || (filter & ~(kFilters | REG_NOTIFY_THREAD_AGNOSTIC))) return status(ERROR_INVALID_PARAMETER);
  key_ref ref;
  if (LONG s = ref_of(key, ref); s != ERROR_SUCCESS) return s;
  if (!(ref.access & KEY_NOTIFY)) return status(ERROR_ACCESS_DENIED);
  std::uint64_t id = ref.id;
  // The notifier watches by id, which a reference to a predefined root lacks, so the root's key is
  // looked up once here.
  if (!id) {
    LONG s = store().read([&](const registry_tree& tree) {
      LONG error = ERROR_SUCCESS;
      const auto* node = node_of(tree, ref, error);
      if (node) id = node->id;
      return error;
    });
    if (s != ERROR_SUCCESS) return s;
  }
  // Armed under the handle as well as the id, so that on_handle_closed can release by handle.
  return registry_notifier::instance().arm(key, id, subtree, filter, std::move(signal));
}

}  // namespace kvn::platform

using namespace kvn::platform;

LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  const registry_function_deadline deadline;
  if (!phkResult) return status(ERROR_INVALID_PARAMETER);
  // Opening a link itself is the one option refused; other option bits are ignored.
  if (ulOptions & REG_OPTION_OPEN_LINK) return status(ERROR_NOT_SUPPORTED);
  return open_key(hKey, lpSubKey, samDesired, phkResult);
}

// Opens the root itself through a null sub-key. The result is a real handle bound to that key's
// id, whereas the value HKEY_CURRENT_USER is resolved again at each call.
LONG RegOpenCurrentUser(REGSAM samDesired, PHKEY phkResult) {
  return RegOpenKeyExW(HKEY_CURRENT_USER, nullptr, 0, samDesired, phkResult);
}

LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD dwOptions, REGSAM samDesired,
                     const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult, LPDWORD lpdwDisposition) {
  const registry_function_deadline deadline;
  if (!phkResult || !lpSubKey) return status(ERROR_INVALID_PARAMETER);
  if (dwOptions & (REG_OPTION_CREATE_LINK | REG_OPTION_OPEN_LINK)) return status(ERROR_NOT_SUPPORTED);
  // REG_OPTION_BACKUP_RESTORE is let through but has no effect below; just the volatile bit is
  // used.
  if (dwOptions & ~(REG_OPTION_VOLATILE | REG_OPTION_BACKUP_RESTORE)) return status(ERROR_INVALID_PARAMETER);
  key_ref ref;
  if (LONG s = ref_of(hKey, ref); s != ERROR_SUCCESS) return s;
  path_t full;
  if (LONG s = full_path_of(ref, lpSubKey, samDesired, full); s != ERROR_SUCCESS) return s;
  // Deeper keys could not be stored: refused here, before anything changes.
  if (full.size() > detail::kMaxKeyDepth) return status(ERROR_INVALID_PARAMETER);
  ACCESS_MASK access = 0;
  // The requested rights are checked before the update, so a call that would be refused its handle
  // creates no key.
  if (LONG s = granted_access(samDesired, full, access); s != ERROR_SUCCESS) return s;
  bool is_volatile = (dwOptions & REG_OPTION_VOLATILE) != 0;
  bool created = false;
  std::uint64_t id = 0;
  path_t stored;
  // An update even if the key turns out to exist: finding and creating have to happen on the same
  // tree, or another process could make the key in between.
  LONG s = store().update([&](registry_tree& tree) {
    LONG error = ERROR_SUCCESS;
    if (!node_of(tree, ref, error)) return error;
    registry_key_node* key = nullptr;
    // Matters if something has to be created; an existing key opens through a parent handle that
    // lacks KEY_CREATE_SUB_KEY.
    bool may_create = !ref.id || (ref.access & KEY_CREATE_SUB_KEY);
    if (LONG made = create_in_tree(tree, full, is_volatile, may_create, key, created); made != ERROR_SUCCESS)
      return made;
    id = key->id;
    stored = registry_tree::path_of(*key);
    return status(ERROR_SUCCESS);
  });
  if (s != ERROR_SUCCESS) return s;
  *phkResult = new_handle(id, std::move(stored), access);
  inheritable_as_asked(reinterpret_cast<HANDLE>(*phkResult), lpSecurityAttributes);
  if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

// Opens no deadline, as closing does not reach the store.
LONG RegCloseKey(HKEY hKey) {
  // Predefined roots are constants and not entries of the handle table, so closing one succeeds
  // and changes nothing.
  if (is_predefined_root(hKey)) return ERROR_SUCCESS;
  auto handle = reinterpret_cast<HANDLE>(hKey);
  // The type is checked before the removal, so that a handle of another kind of object passed here
  // by mistake stays open.
  if (!handle_table::instance().get_as<registry_key_object>(handle)) return status(ERROR_INVALID_HANDLE);
  // Another thread may have closed the handle since the check. Whoever gets the object from
  // remove() goes on to tell the notifier; the other gets ERROR_INVALID_HANDLE.
  auto object = handle_table::instance().remove(handle);
  if (!object) return status(ERROR_INVALID_HANDLE);
  object->on_handle_closed(handle);
  return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
  const registry_function_deadline deadline;
  if (lpReserved || (lpData && !lpcbData)) return status(ERROR_INVALID_PARAMETER);
  DWORD type = 0;
  std::string stored;
  if (LONG s = query_value(hKey, lpValueName ? std::wstring_view(lpValueName) : std::wstring_view(), type, stored);
      s != ERROR_SUCCESS)
    return s;
  // Set before the data is given, so a caller whose buffer is too short still learns the type
  // along with the needed size.
  if (lpType) *lpType = type;
  return give_data(to_process(type, stored), lpData, lpcbData);
}

LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  const registry_function_deadline deadline;
  // Null data with a size of 0 is valid and stores an empty value.
  if (!lpData && cbData) return status(ERROR_NOACCESS);
  return set_value(hKey, lpValueName ? std::wstring_view(lpValueName) : std::wstring_view(), dwType,
                   to_stored(dwType, lpData, cbData));
}

LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  const registry_function_deadline deadline;
  key_ref ref;
  if (LONG s = ref_of(hKey, ref); s != ERROR_SUCCESS) return s;
  if (!(ref.access & KEY_SET_VALUE) || !registry_may_write(ref.path)) return status(ERROR_ACCESS_DENIED);
  std::u16string name = text_of(lpValueName);
  return store().update([&](registry_tree& tree) {
    LONG error = ERROR_SUCCESS;
    auto* node = node_of(tree, ref, error);
    if (!node) return error;
    return tree.delete_value(*node, name) ? status(ERROR_SUCCESS) : status(ERROR_FILE_NOT_FOUND);
  });
}

LONG RegQueryMultipleValuesW(HKEY hKey, PVALENTW val_list, DWORD num_vals, LPWSTR lpValueBuf, LPDWORD ldwTotsize) {
  const registry_function_deadline deadline;
  if (!ldwTotsize || (num_vals && !val_list)) return status(ERROR_INVALID_PARAMETER);
  key_ref ref;
  if (LONG s = ref_of(hKey, ref); s != ERROR_SUCCESS) return s;
  if (!(ref.access & KEY_QUERY_VALUE)) return status(ERROR_ACCESS_DENIED);
  struct found {
    DWORD type;
    std::string data;
  };
  std::vector<found> values;
  LONG s = store().read([&](const registry_tree& tree) {
    LONG error = ERROR_SUCCESS;
    const auto* node = node_of(tree, ref, error);
    if (!node) return error;
    // One missing name fails the whole call. Nothing has been written to the caller's entries by
    // then, as the results are gathered in `values` first.
    for (DWORD i = 0; i < num_vals; ++i) {
      const auto* value = node->value(text_of(val_list[i].ve_valuename));
      if (!value) return status(ERROR_FILE_NOT_FOUND);
      values.push_back(found{value->type, to_process(value->type, value->data)});
    }
    return status(ERROR_SUCCESS);
  });
  if (s != ERROR_SUCCESS) return s;
  // Each entry's data starts at an offset aligned for WCHAR text.
  std::vector<std::size_t> offsets;
  std::size_t total = 0;
  for (const auto& v : values) {
    // Rounds up to the next multiple of the alignment, which must be a power of two. With an
    // alignment of 16, values of 12 and 5 bytes start at 0 and 16 and the total is 21.
    total = (total + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    offsets.push_back(total);
    total += v.data.size();
  }
  // Same size protocol as give_data: the capacity is saved, then replaced by the needed total. The
  // entries are filled in only when everything fits.
  DWORD available = *ldwTotsize;
  *ldwTotsize = static_cast<DWORD>(total);
  if (!lpValueBuf) return ERROR_SUCCESS;
  if (available < total) return status(ERROR_MORE_DATA);
  auto* base = reinterpret_cast<BYTE*>(lpValueBuf);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!values[i].data.empty()) std::memcpy(base + offsets[i], values[i].data.data(), values[i].data.size());
    val_list[i].ve_valuelen = static_cast<DWORD>(values[i].data.size());
    val_list[i].ve_valueptr = reinterpret_cast<DWORD_PTR>(base + offsets[i]);
    val_list[i].ve_type = values[i].type;
  }
  return ERROR_SUCCESS;
}

LONG RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD) {
  const registry_function_deadline deadline;
  if (!lpSubKey) return status(ERROR_INVALID_PARAMETER);
  key_ref ref;
  if (LONG s = ref_of(hKey, ref); s != ERROR_SUCCESS) return s;
  path_t full;
  if (LONG s = full_path_of(ref, lpSubKey, samDesired, full); s != ERROR_SUCCESS) return s;
  // True when the sub-key adds no part, so that the call names the handle's own key.
  bool own_key = full.size() == ref.path.size();
  // A predefined root can't be deleted through itself. The handle's rights are not looked at; what
  // counts is whether the effective user may write at the path.
  if ((own_key && !ref.id) || registry_removes_predefined_key(full, false) || !registry_may_write(full))
    return status(ERROR_ACCESS_DENIED);
  return store().update([&](registry_tree& tree) {
    LONG error = ERROR_SUCCESS;
    auto* parent = node_of(tree, ref, error);
    if (!parent) return error;
    // The handle's own key is taken by id, so the key deleted is the very one that was opened; a
    // sub-key is found by path.
    auto* node = own_key ? parent : tree.resolve(full);
    if (!node) return status(ERROR_FILE_NOT_FOUND);
    // A key with sub-keys is refused here; RegDeleteTreeW is the call that takes them along.
    if (!node->children.empty()) return status(ERROR_ACCESS_DENIED);
    tree.remove(*node);
    return status(ERROR_SUCCESS);
  });
}

LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) { return RegDeleteKeyExW(hKey, lpSubKey, 0, 0); }

LONG RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  const registry_function_deadline deadline;
  key_ref ref;
  if (LONG s = ref_of(hKey, ref); s != ERROR_SUCCESS) return s;
  // Without a sub-key the key is emptied but stays; with one, that key goes together with
  // everything below it.
  bool contents_only = !lpSubKey || !*lpSubKey;
  path_t full;
  if (LONG s = full_path_of(ref, lpSubKey, 0, full); s != ERROR_SUCCESS) return s;
  if (!registry_may_write(full) || registry_removes_predefined_key(full, contents_only)) return status(ERROR_ACCESS_DENIED);
  // Emptying works through the handle itself, so the handle must carry both rights (0x0009
  // together). For a named sub-key the handle's rights are not asked.
  if (contents_only &&
      (ref.access & (KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS)) != (KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS))
    return status(ERROR_ACCESS_DENIED);
  return store().update([&](registry_tree& tree) {
    LONG error = ERROR_SUCCESS;
    auto* parent = node_of(tree, ref, error);
    if (!parent) return error;
    // Past this block the key is emptied from the back, sub-keys before values. Each value's name
    // is copied before the deletion, because the string it comes from goes with the entry.
    if (!contents_only) {
      auto* node = tree.resolve(full);
      if (!node) return status(ERROR_FILE_NOT_FOUND);
      tree.remove(*node);
      return status(ERROR_SUCCESS);
    }
    while (!parent->children.empty()) tree.remove(*parent->children.back());
    while (!parent->values.empty()) tree.delete_value(*parent, std::u16string(parent->values.back().name));
    return status(ERROR_SUCCESS);
  });
}

LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPWSTR lpClass,
                   LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  const registry_function_deadline deadline;
  if (lpReserved) return status(ERROR_INVALID_PARAMETER);
  key_ref ref;
  if (LONG s = ref_of(hKey, ref); s != ERROR_SUCCESS) return s;
  if (!(ref.access & KEY_ENUMERATE_SUB_KEYS)) return status(ERROR_ACCESS_DENIED);
  std::u16string name;
  std::uint64_t written = 0;
  LONG s = store().read([&](const registry_tree& tree) {
    LONG error = ERROR_SUCCESS;
    const auto* node = node_of(tree, ref, error);
    if (!node) return error;
    // The index counts the sub-keys as they are at this call; no list is kept between calls. A
    // caller that deletes while it enumerates sees the later entries move down.
    if (dwIndex >= node->children.size()) return status(ERROR_NO_MORE_ITEMS);
    name = node->children[dwIndex]->name;
    written = node->children[dwIndex]->last_write;
    return status(ERROR_SUCCESS);
  });
  if (s != ERROR_SUCCESS) return s;
  // A short name buffer ends the call here, with class and time left unwritten.
  if (LONG given = give_name(name, lpName, lpcchName); given != ERROR_SUCCESS) return given;
  if (lpcchClass) {
    // The class is reported as empty: a terminator if there is room for one, and the length 0.
    if (lpClass && *lpcchClass) lpClass[0] = L'\0';
    *lpcchClass = 0;
  }
  give_time(written, lpftLastWriteTime);
  return ERROR_SUCCESS;
}

LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  const registry_function_deadline deadline;
  if (lpReserved || (lpData && !lpcbData)) return status(ERROR_INVALID_PARAMETER);
  key_ref ref;
  if (LONG s = ref_of(hKey, ref); s != ERROR_SUCCESS) return s;
  if (!(ref.access & KEY_QUERY_VALUE)) return status(ERROR_ACCESS_DENIED);
  std::u16string name;
  DWORD type = 0;
  std::string stored;
  LONG s = store().read([&](const registry_tree& tree) {
    LONG error = ERROR_SUCCESS;
    const auto* node = node_of(tree, ref, error);
    if (!node) return error;
    if (dwIndex >= node->values.size()) return status(ERROR_NO_MORE_ITEMS);
    const auto& value = node->values[dwIndex];
    name = value.name;
    type = value.type;
    // The data is copied out of the tree only if the caller wants it or its size; otherwise
    // give_data below has nothing to report.
    if (lpData || lpcbData) stored = value.data;
    return status(ERROR_SUCCESS);
  });
  if (s != ERROR_SUCCESS) return s;
  // The name goes first, so with a short name buffer neither the type nor the data size is set.
  // With a short data buffer the name and type are already given.
  if (LONG given = give_name(name, lpValueName, lpcchValueName); given != ERROR_SUCCESS) return given;
  if (lpType) *lpType = type;
  return give_data(to_process(type, stored), lpData, lpcbData);
}

LONG RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                      LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                      LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                      PFILETIME lpftLastWriteTime) {
  const registry_function_deadline deadline;
  if (lpReserved) return status(ERROR_INVALID_PARAMETER);
  key_ref ref;
  if (LONG s = ref_of(hKey, ref); s != ERROR_SUCCESS) return s;
  if (!(ref.access & KEY_QUERY_VALUE)) return status(ERROR_ACCESS_DENIED);
  DWORD sub_keys = 0, max_sub_key = 0, values = 0, max_value_name = 0, max_value = 0;
  std::uint64_t written = 0;
  LONG s = store().read([&](const registry_tree& tree) {
    LONG error = ERROR_SUCCESS;
    const auto* node = node_of(tree, ref, error);
    if (!node) return error;
    sub_keys = static_cast<DWORD>(node->children.size());
    // Names are measured in WCHARs without the terminator, so a caller must add 1 for the buffer
    // of an enumeration.
    for (const auto& child : node->children)
      max_sub_key = std::max<DWORD>(max_sub_key, static_cast<DWORD>(from_utf16(child->name).size()));
    values = static_cast<DWORD>(node->values.size());
    for (const auto& value : node->values) {
      max_value_name = std::max<DWORD>(max_value_name, static_cast<DWORD>(from_utf16(value.name).size()));
      // Text is measured as to_process would hand it out: 6 stored bytes are 3 characters, or 12
      // bytes with four-byte WCHARs. A buffer of the reported maximum thus holds any of the key's
      // values as they are now.
      std::size_t size = is_text(value.type) ? from_utf16le_bytes(value.data.data(), value.data.size()).size() *
                                                   sizeof(WCHAR)
                                             : value.data.size();
      max_value = std::max<DWORD>(max_value, static_cast<DWORD>(size));
    }
    written = node->last_write;
    return status(ERROR_SUCCESS);
  });
  if (s != ERROR_SUCCESS) return s;
  if (lpcchClass) {
    if (lpClass && *lpcchClass) lpClass[0] = L'\0';
    *lpcchClass = 0;
  }
  if (lpcSubKeys) *lpcSubKeys = sub_keys;
  if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = max_sub_key;
  if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
  if (lpcValues) *lpcValues = values;
  if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = max_value_name;
  if (lpcbMaxValueLen) *lpcbMaxValueLen = max_value;
  if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
  give_time(written, lpftLastWriteTime);
  return ERROR_SUCCESS;
}

NTSTATUS NtQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
                    PULONG ResultLength) {
  const registry_function_deadline deadline;
  if (KeyInformationClass != KeyNameInformation) return STATUS_NOT_SUPPORTED;
  // Looks in the handle table directly and not through ref_of, so the predefined root constants
  // are not resolved here.
  auto object = handle_table::instance().get_as<registry_key_object>(KeyHandle);
  if (!object) return STATUS_INVALID_HANDLE;
  bool exists = false;
  LONG s = store().read([&](const registry_tree& tree) {
    // The name comes from the path kept in the handle; the tree is read just to learn whether the
    // key still exists.
    exists = tree.find(object->id) != nullptr;
    return status(ERROR_SUCCESS);
  });
  if (s != ERROR_SUCCESS) return STATUS_INTERNAL_ERROR;
  if (!exists) return STATUS_KEY_DELETED;
  std::wstring name = from_utf16(registry_kernel_name(object->path));
  constexpr ULONG header = offsetof(KEY_NAME_INFORMATION, Name);
  ULONG name_bytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
  // Set before the size checks, so that a caller with a short or missing buffer learns how much to
  // bring.
  if (ResultLength) *ResultLength = header + name_bytes;
  // Besides refusing a buffer without room for the length field, this keeps the unsigned
  // subtraction below from wrapping.
  if (!KeyInformation || Length < header) return STATUS_BUFFER_TOO_SMALL;
  auto* info = static_cast<KEY_NAME_INFORMATION*>(KeyInformation);
  info->NameLength = name_bytes;
  // A short buffer gets as much of the name as fits, while NameLength keeps the full length. With
  // a 4-byte header, Length 24 and a name of 40 bytes, 20 bytes are copied and
  // STATUS_BUFFER_OVERFLOW is returned.
  ULONG room = std::min(name_bytes, Length - header);
  std::memcpy(reinterpret_cast<BYTE*>(info) + header, name.data(), room);
  return room < name_bytes ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS NtOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
  const registry_function_deadline deadline;
  if (!KeyHandle || !ObjectAttributes || !ObjectAttributes->ObjectName) return STATUS_INVALID_PARAMETER;
  const UNICODE_STRING& counted = *ObjectAttributes->ObjectName;
  // Length counts bytes, and a counted string need not be terminated, so exactly that many
  // characters are copied.
  std::wstring text(counted.Buffer ? counted.Buffer : L"", counted.Buffer ? counted.Length / sizeof(WCHAR) : 0);
  key_ref base;
  path_t full;
  // With a root directory the name is relative to that key; without one it must be a full kernel
  // name, and `base` keeps its id of 0.
  if (ObjectAttributes->RootDirectory) {
    if (ref_of(reinterpret_cast<HKEY>(ObjectAttributes->RootDirectory), base) != ERROR_SUCCESS)
      return STATUS_INVALID_HANDLE;
    if (full_path_of(base, text.c_str(), 0, full) != ERROR_SUCCESS) return STATUS_OBJECT_NAME_INVALID;
  } else {
    auto path = registry_path_from_kernel_name(to_utf16(text));
    if (!path) return STATUS_OBJECT_NAME_INVALID;
    full = std::move(*path);
  }
  ACCESS_MASK access = 0;
  if (granted_access(DesiredAccess, full, access) != ERROR_SUCCESS) return STATUS_ACCESS_DENIED;
  std::uint64_t id = 0;
  path_t stored;
  LONG s = store().read([&](const registry_tree& tree) {
    LONG error = ERROR_SUCCESS;
    // Just an open base key needs this check. For a predefined root or a full kernel name the
    // lookup of the whole path decides.
    if (base.id && !node_of(tree, base, error)) return error;
    const auto* node = tree.resolve(full);
    if (!node) return status(ERROR_FILE_NOT_FOUND);
    id = node->id;
    stored = registry_tree::path_of(*node);
    return status(ERROR_SUCCESS);
  });
  // The two expected failures keep statuses of their own; any other one of the store becomes
  // STATUS_INTERNAL_ERROR.
  if (s == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (s == static_cast<LONG>(ERROR_KEY_DELETED)) return STATUS_KEY_DELETED;
  if (s != ERROR_SUCCESS) return STATUS_INTERNAL_ERROR;
  *KeyHandle = reinterpret_cast<HANDLE>(new_handle(id, std::move(stored), access));
  return STATUS_SUCCESS;
}

NTSTATUS NtDeleteKey(HANDLE KeyHandle) {
  const registry_function_deadline deadline;
  auto object = handle_table::instance().get_as<registry_key_object>(KeyHandle);
  if (!object) return STATUS_INVALID_HANDLE;
  // Here the handle itself must carry DELETE, which RegDeleteKeyExW does not ask for, in addition
  // to the effective user's right to write.
  if (!(object->access & DELETE) || !registry_may_write(object->path) || registry_removes_predefined_key(object->path, false))
    return STATUS_ACCESS_DENIED;
  LONG s = store().update([&](registry_tree& tree) {
    // Found by id, so a key made anew at the same path is not hit. The handle stays in the table
    // after the deletion, and later calls through it report the key as deleted.
    auto* node = tree.find(object->id);
    if (!node) return status(ERROR_KEY_DELETED);
    if (!node->children.empty()) return status(ERROR_ACCESS_DENIED);
    tree.remove(*node);
    return status(ERROR_SUCCESS);
  });
  if (s == ERROR_SUCCESS) return STATUS_SUCCESS;
  if (s == static_cast<LONG>(ERROR_KEY_DELETED)) return STATUS_KEY_DELETED;
  // The lambda answers ERROR_ACCESS_DENIED for a key that still has sub-keys; that becomes
  // STATUS_CANNOT_DELETE, distinct from the STATUS_ACCESS_DENIED of the rights check above.
  if (s == static_cast<LONG>(ERROR_ACCESS_DENIED)) return STATUS_CANNOT_DELETE;
  return STATUS_INTERNAL_ERROR;
}
