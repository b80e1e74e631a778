// Registry access: opening, creating and testing keys, typed and raw value
// reads, enumeration, writes and deletion. Every failure is an exception of
// registry_errors.h whose message names the step, the key and the value; every
// handle an operation opens is closed before it returns or throws, and handles
// lent by a vessel are never closed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/system/registry_errors.h"
#include "framework/system/registry_key.h"

namespace kvn::registry {

// Opening, creating, testing.

// Alternative 1: RegOpenKeyExW with the path's options and `access` plus the
// path's access, owned. Alternative 0: the vessel's handle, not owned, whatever
// `access` is. Throws the mapped error with "Cannot open registry key".
key_handle open_key(const key_vessel& vessel, REGSAM access);
// Opens with exactly the path's access; the caller owns the result.
HKEY open_subkey(const key_path& path);
// Creates (or opens) the key with its missing parents, with the path's access
// plus KEY_CREATE_SUB_KEY; a denied create is tried once more with
// REG_OPTION_BACKUP_RESTORE. The caller owns the result.
HKEY create_key(const key_path& path);
// Whether the key can be opened with the path's view bits and KEY_QUERY_VALUE
// (or, for a handle, answers RegQueryInfoKeyW). Throws only for a valueless vessel.
bool key_exists(const key_vessel& vessel);
// HKEY_LOCAL_MACHINE\<sub_key> opened with KEY_READ in the 64-bit view.
HKEY open_local_machine_key(std::wstring_view sub_key);

// Reading.

// The REG_DWORD / REG_QWORD value. A failing query throws the mapped error with
// "Cannot query registry value"; another type bad_type_queried; a stored size
// other than 4 / 8 bytes registry_error 13 (ERROR_INVALID_DATA).
std::uint32_t get_dword(const key_vessel& vessel, std::wstring_view name);
std::uint64_t get_qword(const key_vessel& vessel, std::wstring_view name);
// REG_SZ, REG_EXPAND_SZ or REG_LINK text without trailing NULs; a REG_EXPAND_SZ
// text holding '%' is expanded. Another type throws bad_type_queried (expected 1).
std::wstring get_string(const key_vessel& vessel, std::wstring_view name);
// REG_BINARY data; another type throws bad_type_queried (expected 3).
std::vector<std::uint8_t> get_binary(const key_vessel& vessel, std::wstring_view name);
// The stored type of the value.
DWORD get_value_type(const key_vessel& vessel, std::wstring_view name);
// get_dword / get_qword into `out`; false (out untouched) on any std::exception.
bool try_get_dword(const key_vessel& vessel, std::wstring_view name, std::uint32_t& out);
bool try_get_qword(const key_vessel& vessel, std::wstring_view name, std::uint64_t& out);

std::uint32_t read_dword_value(const value_ref& value);
std::uint64_t read_qword_value(const value_ref& value);
// A REG_MULTI_SZ value split into its strings; another type throws
// bad_type_queried (expected 7).
std::vector<std::wstring> read_multi_string_value(const value_ref& value);

// The data and stored type of a value, read into a stack buffer first and
// retried while the value grows; a value that still grows after five data
// queries throws registry_error "Cannot query registry data due to '<name>'
// value changed too often".
struct raw_wstring {
  std::wstring data;
  DWORD type = 0;
};
struct raw_wchars {
  std::vector<wchar_t> data;
  DWORD type = 0;
};
struct raw_bytes {
  std::vector<std::uint8_t> data;
  DWORD type = 0;
};
// The result form is raw_wstring, raw_wchars or raw_bytes:
// query_raw_value<raw_bytes>(key, L"name").
template <typename Result>
Result query_raw_value(HKEY key, std::wstring_view name);
extern template raw_wstring query_raw_value<raw_wstring>(HKEY key, std::wstring_view name);
extern template raw_wchars query_raw_value<raw_wchars>(HKEY key, std::wstring_view name);
extern template raw_bytes query_raw_value<raw_bytes>(HKEY key, std::wstring_view name);

// The strings of REG_MULTI_SZ data (see the tests for the exact forms).
std::vector<std::wstring> split_multi_string(std::wstring_view data);
// ExpandEnvironmentStringsW; throws registry_error when the expansion fails or
// its length changes between the two calls.
std::wstring expand_environment_strings(const std::wstring& text);

// Enumerating.

// Sub-key names in enumeration order; throws "Cannot enumerate subkeys".
std::vector<std::wstring> enum_subkeys(const key_vessel& vessel);
// {name, type} of every value; retried up to five times while the key changes.
std::vector<value_name_entry> enum_value_names(const key_vessel& vessel);
// One entry per name with only the name pointer set; `names` must outlive them.
std::vector<value_entW> make_value_entries(const std::vector<value_name_entry>& names);

// The entries of RegQueryMultipleValuesW and the buffer their data points into.
struct multiple_values {
  std::vector<value_entW> entries;
  std::vector<std::uint8_t> buffer;
};
multiple_values query_multiple_values(key_handle key, std::vector<value_entW> entries);

// Writing and deleting.

// Writes the value; a path is created when missing. Throws "Cannot write key value".
void set_value(const key_vessel& vessel, std::wstring_view name, const void* data, DWORD size, DWORD type);
// Deletes the value; a missing key or value is not an error.
void delete_value(const key_vessel& vessel, std::wstring_view name);
// Removes every sub-key and value of the key, not the key itself.
void delete_tree(const key_vessel& vessel);
// Deletes the key with its contents; a missing key throws key_not_exists unless
// `ignore_missing`.
void delete_key(const key_vessel& vessel, bool ignore_missing);

// An NT key handle closed with NtClose.
class nt_key_handle {
 public:
  nt_key_handle() noexcept = default;
  explicit nt_key_handle(HANDLE handle) noexcept : handle_(handle) {}
  nt_key_handle(nt_key_handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  nt_key_handle& operator=(nt_key_handle&& other) noexcept;
  nt_key_handle(const nt_key_handle&) = delete;
  nt_key_handle& operator=(const nt_key_handle&) = delete;
  ~nt_key_handle();
  HANDLE get() const noexcept { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

// Opens a kernel key name with DELETE access; throws registry_error "Unable to
// open registry key handle using NtOpenKey", gsl::narrowing_error for a name
// too long for a counted string.
nt_key_handle nt_open_key(std::wstring_view kernel_path);
// The kernel name of an open key ("\REGISTRY\MACHINE\..."); throws the mapped
// status with "Cannot query kernel mode registry key path".
std::wstring query_kernel_key_path(HKEY key);

namespace detail {

// The registry calls that retry on changes, replaceable so that tests can
// make a key change between calls.
struct registry_calls {
  decltype(&RegQueryValueExW) query_value = &RegQueryValueExW;
  decltype(&RegEnumValueW) enum_value = &RegEnumValueW;
  decltype(&RegQueryInfoKeyW) query_info = &RegQueryInfoKeyW;
  decltype(&RegCreateKeyExW) create_key = &RegCreateKeyExW;
};
registry_calls& calls();

}  // namespace detail
}  // namespace kvn::registry
