#include "platform/loader/ntdll_object.h"

#include <cstring>
#include <string_view>

#include "platform/base/handle_table.h"

namespace {

std::wstring_view type_name_of(kvn::platform::object_kind kind) {
  using kvn::platform::object_kind;
  switch (kind) {
    case object_kind::file:
    case object_kind::directory:
    case object_kind::pipe:
      return L"File";
    case object_kind::event:
      return L"Event";
    case object_kind::mutex:
      return L"Mutant";
    case object_kind::semaphore:
      return L"Semaphore";
    case object_kind::thread:
      return L"Thread";
    case object_kind::process:
      return L"Process";
    case object_kind::file_mapping:
      return L"Section";
    case object_kind::registry_key:
      return L"Key";
    case object_kind::wait_registration:
      return L"WaitCompletionPacket";
    case object_kind::token:
      return L"Token";
    case object_kind::find:
    case object_kind::other:
      break;
  }
  return {};
}

}  // namespace

NTSTATUS NtQueryObject(HANDLE handle, OBJECT_INFORMATION_CLASS information_class, PVOID information, ULONG length,
                       PULONG return_length) {
  if (information_class != ObjectTypeInformation) return STATUS_INVALID_INFO_CLASS;
  std::wstring_view name;
  if (handle == reinterpret_cast<HANDLE>(-1)) {
    name = L"Process";
  } else if (handle == reinterpret_cast<HANDLE>(-2)) {
    name = L"Thread";
  } else {
    const auto object = kvn::platform::handle_table::instance().get(handle);
    if (object == nullptr) return STATUS_INVALID_HANDLE;
    name = type_name_of(object->kind());
    if (name.empty()) return STATUS_INVALID_HANDLE;
  }
  const ULONG name_bytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
  const ULONG needed = static_cast<ULONG>(sizeof(PUBLIC_OBJECT_TYPE_INFORMATION)) + name_bytes + sizeof(WCHAR);
  if (return_length != nullptr) *return_length = needed;
  if (information == nullptr || length < needed) return STATUS_INFO_LENGTH_MISMATCH;
  auto* info = static_cast<PUBLIC_OBJECT_TYPE_INFORMATION*>(information);
  std::memset(info, 0, sizeof *info);
  auto* characters = reinterpret_cast<WCHAR*>(info + 1);
  std::memcpy(characters, name.data(), name_bytes);
  characters[name.size()] = L'\0';
  info->TypeName.Length = static_cast<USHORT>(name_bytes);
  info->TypeName.MaximumLength = static_cast<USHORT>(name_bytes + sizeof(WCHAR));
  info->TypeName.Buffer = characters;
  return STATUS_SUCCESS;
}
