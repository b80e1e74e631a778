// Writing values and deleting values, trees and keys.
#include <gsl/narrow>

#include "framework/system/registry.h"
#include "platform/base/errors.h"
#include "platform/loader/ntdll.h"

namespace kvn::registry {
namespace {

constexpr REGSAM delete_access = KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_ENUMERATE_SUB_KEYS;
// Not part of `delete_access`, which is why delete_key opens the key a second time through
// nt_open_key before it can call NtDeleteKey.
constexpr ACCESS_MASK delete_right = 0x10000;
// Kernel names up to 255 characters fit the first query.
constexpr ULONG kernel_name_chars = 256;

}  // namespace

// A vessel with a path has its key opened through create_key. One that holds a handle is used as
// it is, so that handle must already allow setting values.
void set_value(const key_vessel& vessel, std::wstring_view name, const void* data, DWORD size, DWORD type) {
  const key_path* path = vessel.path();
  key_handle key;
  if (path != nullptr) {
    // The rights are added to a copy, leaving the caller's path unchanged.
    key_path writable(*path);
    writable.access |= KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
    key = key_handle(create_key(writable), true);
  } else {
    key = key_handle(std::get<0>(vessel).get(), false);
  }
  const name_wstring value_name(name);
  const LONG status = RegSetValueExW(key.get(), value_name.c_str(), 0, type, static_cast<const BYTE*>(data), size);
  throw_registry_error(status, {L"Cannot write key value", path, name});
}

// A key_not_exists from opening the key or from deleting the value counts as success, so a
// repeated call does no harm; other errors reach the caller.
void delete_value(const key_vessel& vessel, std::wstring_view name) {
  try {
    const key_handle key = open_key(vessel, KEY_SET_VALUE);
    const name_wstring value_name(name);
    throw_registry_error(RegDeleteValueW(key.get(), value_name.c_str()),
                         {L"Cannot delete registry value", vessel.path(), name});
  } catch (const exceptions::key_not_exists&) {
  }
}

void delete_tree(const key_vessel& vessel) {
  const key_handle key = open_key(vessel, delete_access);
  // With a null subkey name the values and subkeys go but the opened key itself stays; delete_key
  // removes it separately.
  throw_registry_error(RegDeleteTreeW(key.get(), nullptr), {L"Cannot delete registry key tree", vessel.path(), {}});
}

nt_key_handle& nt_key_handle::operator=(nt_key_handle&& other) noexcept {
  // Without this test a self-assignment would close the handle and then keep it.
  if (this != &other) {
    if (handle_ != nullptr) NtClose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

nt_key_handle::~nt_key_handle() {
  if (handle_ != nullptr) NtClose(handle_);
}

nt_key_handle nt_open_key(std::wstring_view kernel_path) {
  std::wstring name(kernel_path);
  UNICODE_STRING counted{};
  // UNICODE_STRING counts bytes in 16 bits, so gsl::narrow throws instead of cutting the length.
  // With a 4-byte WCHAR, 16383 characters make 65532 bytes and fit; one more does not.
  counted.Length = gsl::narrow<USHORT>(name.size() * sizeof(WCHAR));
  counted.MaximumLength = counted.Length;
  // Borrows the storage of `name`, which must live until NtOpenKey returns.
  counted.Buffer = name.data();
  OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof(OBJECT_ATTRIBUTES);
  attributes.RootDirectory = nullptr;
  attributes.ObjectName = &counted;
  attributes.Attributes = OBJ_CASE_INSENSITIVE;
  HANDLE opened = nullptr;
  if (NtOpenKey(&opened, delete_right, &attributes) != 0)
    throw exceptions::registry_error(L"Unable to open registry key handle using NtOpenKey");
  return nt_key_handle(opened);
}

std::wstring query_kernel_key_path(HKEY key) {
  constexpr ULONG buffer_bytes = sizeof(ULONG) + kernel_name_chars * sizeof(WCHAR);
  alignas(KEY_NAME_INFORMATION) std::uint8_t buffer[buffer_bytes];
  ULONG length = 0;
  const NTSTATUS status = NtQueryKey(reinterpret_cast<HANDLE>(key), KeyNameInformation, buffer, buffer_bytes, &length);
  throw_registry_error(status, {L"Cannot query kernel mode registry key path", nullptr, {}});
  const auto* info = reinterpret_cast<const KEY_NAME_INFORMATION*>(buffer);
  // NameLength is in bytes and the name is not null-terminated, so the string is built from a
  // count.
  return std::wstring(info->Name, info->NameLength / sizeof(WCHAR));
}

void delete_key(const key_vessel& vessel, bool ignore_missing) {
  try {
    const key_handle key = open_key(vessel, delete_access);
    // The kernel name is asked for before anything is removed, so that a key
    // whose name can't be read is left whole.
    const std::wstring kernel_name = query_kernel_key_path(key.get());
    // The contents must go first, since NtDeleteKey does not remove a key that still has subkeys.
    delete_tree(key_vessel(key.get()));
    const nt_key_handle nt_key = nt_open_key(kernel_name);
    throw_registry_error(NtDeleteKey(nt_key.get()), {L"Cannot delete registry key", vessel.path(), {}});
  } catch (const exceptions::key_not_exists&) {
    if (!ignore_missing) throw;
  }
}

}  // namespace kvn::registry
