// Enumerating sub-keys and values, and reading several values at once.
#include <gsl/narrow>

#include "framework/system/registry.h"
#include "platform/base/errors.h"

namespace kvn::registry {
namespace {

// Lists what an open key holds and reads several of its values in one call. Both enumerations open
// the vessel first, so a path is opened for the call and closed on return, while a handle from the
// caller is only borrowed. Names with an embedded NUL are left out, since a call taking a
// NUL-terminated name would see just their first part. The value names can be passed through
// make_value_entries to query_multiple_values, and must stay alive between the two because the
// entries only point at them.
constexpr DWORD subkey_name_chars = 256;
constexpr int enumeration_attempts = 5;

bool holds_nul(std::wstring_view name) { return name.find(L'\0') != std::wstring_view::npos; }

}  // namespace

std::vector<std::wstring> enum_subkeys(const key_vessel& vessel) {
  const key_handle key = open_key(vessel, KEY_ENUMERATE_SUB_KEYS);
  std::vector<std::wstring> names;
  wchar_t buffer[subkey_name_chars];
  for (DWORD index = 0;; ++index) {
    // Going in, the length is the buffer's capacity with the terminator; coming out, it is the
    // name's length without it. It must therefore be set again for each index, or a short name
    // would shrink the room for the next.
    DWORD length = subkey_name_chars;
    const LONG status = RegEnumKeyExW(key.get(), index, buffer, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) break;
    throw_registry_error(status, {L"Cannot enumerate subkeys", vessel.path(), {}});
    const std::wstring_view name(buffer, length);
    if (!holds_nul(name)) names.emplace_back(name);
  }
  return names;
}

std::vector<value_name_entry> enum_value_names(const key_vessel& vessel) {
  const key_handle key = open_key(vessel, KEY_QUERY_VALUE);
  const detail::registry_calls& calls = detail::calls();
  name_wstring name;
  std::vector<value_name_entry> values;
  LONG status = 0;
  // Count and longest name are a snapshot that another writer can outdate. A removed value then
  // ends the walk with ERROR_NO_MORE_ITEMS and a longer name with ERROR_MORE_DATA; both start over
  // with fresh figures, and the last attempt's status is thrown if none succeeds.
  for (int attempt = 0; attempt < enumeration_attempts; ++attempt) {
    DWORD count = 0;
    DWORD longest = 0;
    const LONG info = calls.query_info(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                                       &longest, nullptr, nullptr, nullptr);
    throw_registry_error(info, {L"Cannot query key info to enumerate key value names", vessel.path(), {}});
    values.clear();
    status = 0;
    for (DWORD index = 0; index < count; ++index) {
      // The previous round cut the name to its real length, so it is widened again; the extra
      // character is for the terminator, which the reported longest length leaves out.
      name.resize(std::size_t{longest} + 1);
      DWORD length = longest + 1;
      DWORD type = 0;
      status = calls.enum_value(key.get(), index, name.data(), &length, nullptr, &type, nullptr, nullptr);
      if (status != 0) break;
      name.resize(length);
      if (!holds_nul(name.view())) values.emplace_back(std::wstring(name.view()), type);
    }
    if (status != static_cast<LONG>(ERROR_NO_MORE_ITEMS) && status != static_cast<LONG>(ERROR_MORE_DATA)) break;
  }
  throw_registry_error(status, {L"Cannot enumerate key value names", vessel.path(), {}});
  return values;
}

// The entries borrow the character pointers of `names`, which must neither change nor go away
// while they are in use.
std::vector<value_entW> make_value_entries(const std::vector<value_name_entry>& names) {
  std::vector<value_entW> entries;
  entries.reserve(names.size());
  for (const value_name_entry& entry : names)
    entries.push_back(value_entW{const_cast<LPWSTR>(entry.first.c_str()), 0, 0, 0});
  return entries;
}

multiple_values query_multiple_values(key_handle key, std::vector<value_entW> entries) {
  multiple_values result;
  result.entries = std::move(entries);
  result.buffer.assign(4096, 0);
  const DWORD count = gsl::narrow<DWORD>(result.entries.size());
  DWORD size = gsl::narrow<DWORD>(result.buffer.size());
  LONG status = RegQueryMultipleValuesW(key.get(), result.entries.data(), count,
                                        reinterpret_cast<LPWSTR>(result.buffer.data()), &size);
  while (status == static_cast<LONG>(ERROR_MORE_DATA)) {
    // Resizing can move the buffer, and the entries' value pointers lead into it, so the query
    // that follows must refill them as well as the data.
    result.buffer.resize(size, 0);
    size = gsl::narrow<DWORD>(result.buffer.size());
    status = RegQueryMultipleValuesW(key.get(), result.entries.data(), count,
                                     reinterpret_cast<LPWSTR>(result.buffer.data()), &size);
  }
  throw_registry_error(status, {L"Cannot query multiple values", nullptr, {}});
  return result;
}

}  // namespace kvn::registry
