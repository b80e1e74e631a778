// Opening, creating and rotating the log file.
#include "framework/log/detail/log_file.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <gsl/narrow>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/core/file_functions.h"
#include "framework/core/format_guid.h"
#include "framework/core/nocase.h"
#include "framework/root/random.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "platform/loader/module.h"
#include "platform/loader/ntdll.h"
#include "platform/loader/ntdll_file.h"
#include "platform/files/paths.h"

namespace kvn::log::detail {
namespace {

using kvn::wrappers::file_handle;

constexpr DWORD kLogAccess = DELETE | FILE_READ_DATA | FILE_APPEND_DATA;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr std::array<BYTE, 3> kByteOrderMark = {0xEF, 0xBB, 0xBF};
constexpr ULONG kNameBufferBytes = 64 * 1024;

[[noreturn]] void throw_last_error() { throw exceptions::error(static_cast<int>(GetLastError())); }

// The native file functions, resolved once per process by name from the loaded
// "ntdll.dll". A failure throws kvn::exceptions::error with the system code.
using information_file_fn = NTSTATUS (*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);

FARPROC resolve(const char* name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr)
    throw exceptions::error(static_cast<int>(GetLastError()), "GetModuleHandleW ({})", std::string("ntdll.dll"));
  FARPROC address = GetProcAddress(ntdll, name);
  if (address == nullptr) throw exceptions::error(static_cast<int>(GetLastError()), "GetProcAddress ({})", std::string(name));
  return address;
}

information_file_fn query_information_file() {
  static const auto fn = reinterpret_cast<information_file_fn>(resolve("NtQueryInformationFile"));
  return fn;
}

information_file_fn set_information_file() {
  static const auto fn = reinterpret_cast<information_file_fn>(resolve("NtSetInformationFile"));
  return fn;
}

// The file name of an open file, as the file system reports it. Throws
// kvn::exceptions::error with the status and "Unable to retrieve a file name!".
std::wstring file_name_by_handle(HANDLE file) {
  std::vector<std::byte> buffer(kNameBufferBytes);
  IO_STATUS_BLOCK io_status{};
  const NTSTATUS status =
      query_information_file()(file, &io_status, buffer.data(), kNameBufferBytes, FileNameInformation);
  if (status < 0) throw exceptions::error(static_cast<int>(status), "Unable to retrieve a file name!");
  const auto* info = reinterpret_cast<const FILE_NAME_INFORMATION*>(buffer.data());
  const std::size_t header = offsetof(FILE_NAME_INFORMATION, FileName);
  const std::size_t bytes = std::min<std::size_t>(info->FileNameLength, kNameBufferBytes - header);
  std::wstring reported(reinterpret_cast<const WCHAR*>(buffer.data() + header), bytes / sizeof(WCHAR));
  const std::size_t last = reported.find_last_of(L"\\/");
  return last == std::wstring::npos ? reported : reported.substr(last + 1);
}

// Sets the last error from `status` (0 on success) and returns whether it succeeded.
bool report_status(NTSTATUS status) {
  SetLastError(RtlNtStatusToDosError(status));
  return NT_SUCCESS(status);
}

// Renames the open file to the bare name `name` in its own folder, replacing an
// existing file of that name. False with the last error set on failure.
bool rename_in_place(HANDLE file, const std::wstring& name) {
  const ULONG name_bytes = gsl::narrow<ULONG>(name.size() * sizeof(WCHAR));
  const std::size_t header = offsetof(FILE_RENAME_INFORMATION, FileName);
  const ULONG length = gsl::narrow<ULONG>(header + name_bytes + sizeof(WCHAR));
  std::vector<std::byte> buffer(length);
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  info->u.ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = name_bytes;
  std::copy(name.begin(), name.end(), reinterpret_cast<WCHAR*>(buffer.data() + header));
  IO_STATUS_BLOCK io_status{};
  return report_status(set_information_file()(file, &io_status, info, length, FileRenameInformation));
}

// Marks the open file for deletion when its last handle closes. False with the
// last error set on failure.
bool delete_by_handle(HANDLE file) {
  FILE_DISPOSITION_INFORMATION info{};
  info.DeleteFile = TRUE;
  IO_STATUS_BLOCK io_status{};
  return report_status(set_information_file()(file, &io_status, &info, sizeof(info), FileDispositionInformation));
}

void delete_at_restart(const std::wstring& path) { MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT); }

// A random version-4 GUID as 36 lower-case characters.
std::wstring random_guid_text() {
  const std::uint64_t high = kvn::root::generate_random();
  const std::uint64_t low = kvn::root::generate_random();
  GUID guid{};
  guid.Data1 = static_cast<std::uint32_t>(high >> 32);
  guid.Data2 = static_cast<std::uint16_t>(high >> 16);
  guid.Data3 = static_cast<std::uint16_t>((high & 0x0FFF) | 0x4000);
  for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
  guid.Data4[0] = static_cast<std::uint8_t>((guid.Data4[0] & 0x3F) | 0x80);
  return kvn::format_guid(guid);
}

// Opens the name itself, not what a link of that name points to; check_single_link
// refuses it when it is a link after all.
HANDLE open_existing(const std::wstring& path) {
  return CreateFileW(path.c_str(), kLogAccess, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

[[noreturn]] void throw_open_error(const std::wstring& path) {
  throw exceptions::error(static_cast<int>(GetLastError()), "Failed to open log file '{}'", path);
}

// True when the open file is reached under `path` itself: neither the name nor a
// folder on the way is a symbolic link or another reparse point.
bool opened_under_its_own_path(HANDLE file, const std::wstring& path, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
  std::vector<WCHAR> buffer(MAX_PATH);
  DWORD length = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()), VOLUME_NAME_DOS);
  if (length >= buffer.size()) {
    buffer.resize(length + 1);
    length = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()), VOLUME_NAME_DOS);
  }
  if (length == 0 || length >= buffer.size()) throw_last_error();
  // Both sides without the long-path prefix, so "\\?\C:\x.log" and "C:\x.log" agree.
  auto without_prefix = [](std::wstring_view p) {
    if (p.starts_with(L"\\\\?\\UNC\\")) return std::wstring(L"\\\\") + std::wstring(p.substr(8));
    if (p.starts_with(L"\\\\?\\")) p.remove_prefix(4);
    return std::wstring(p);
  };
  return kvn::strings::nocase::equals(without_prefix(std::wstring_view(buffer.data(), length)), without_prefix(path));
}

// True when the open file is reached under `path` itself and has no other name.
bool is_plain_file(HANDLE file, const std::wstring& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(file, &info) && opened_under_its_own_path(file, path, info.dwFileAttributes);
}

// Refuses a file that has a name besides the log's, or is reached through a link
// (code 1609): the log must never write into, rename or delete another file.
void check_single_link(HANDLE file, const std::wstring& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) throw_last_error();
  if (info.nNumberOfLinks != 1 || !opened_under_its_own_path(file, path, info.dwFileAttributes))
    throw exceptions::error(static_cast<int>(ERROR_INVALID_HANDLE_STATE));
}

// True when the file starts with the UTF-8 byte-order mark.
bool has_byte_order_mark(HANDLE file) {
  std::array<BYTE, 3> head{};
  DWORD read = 0;
  OVERLAPPED at_start{};
  if (!ReadFile(file, head.data(), static_cast<DWORD>(head.size()), &read, &at_start)) {
    if (GetLastError() != ERROR_HANDLE_EOF) throw_last_error();
    read = 0;
  }
  return read == head.size() && head == kByteOrderMark;
}

}  // namespace

log_file_ref current_file(log_file_members& members) {
  kvn::threading::critical_section_lock lock(members.file_lock);
  return members.file;
}

file_snapshot current_file_snapshot(log_file_members& members) {
  kvn::threading::critical_section_lock lock(members.file_lock);
  return {members.file, members.generation.load(std::memory_order_relaxed)};
}

void refresh(log_file_members& members, file_snapshot& snapshot) {
  if (members.generation.load(std::memory_order_acquire) != snapshot.generation)
    snapshot = current_file_snapshot(members);
}

file_handle create_log_file(const std::wstring& path) {
  const std::wstring temporary = path + L".tmp." + random_guid_text();
  file_handle file(
      CreateFileW(temporary.c_str(), kLogAccess, kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid())
    throw exceptions::error(static_cast<int>(GetLastError()), "Failed to create new log file '{}'", temporary);
  DWORD written = 0;
  if (!WriteFile(file.get(), kByteOrderMark.data(), static_cast<DWORD>(kByteOrderMark.size()), &written, nullptr) ||
      written != kByteOrderMark.size()) {
    const DWORD error = GetLastError();
    DeleteFileW(temporary.c_str());
    throw exceptions::error(static_cast<int>(error == ERROR_SUCCESS ? ERROR_WRITE_FAULT : error));
  }
  if (kvn::files::rename_by_handle(file.get(), path)) return file;
  // The log's name is taken (another process created the log meanwhile): drop the
  // temporary file and use the log that is there.
  DeleteFileW(temporary.c_str());
  file.close();
  file_handle existing(open_existing(path));
  if (!existing.valid()) throw_open_error(path);
  check_single_link(existing.get(), path);
  return existing;
}

log_file_ref open_log_file(const std::wstring& path, bool retried) {
  auto file = std::make_shared<file_handle>(open_existing(path));
  if (file->valid()) {
    check_single_link(file->get(), path);
  } else {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) throw_open_error(path);
    if (error == ERROR_PATH_NOT_FOUND) kvn::files::create_directories(kvn::files::get_directory(path));
    *file = create_log_file(path);
  }
  if (!has_byte_order_mark(file->get())) {
    if (retried) throw exceptions::error("BOM not present in '{}'", path);
    rotate_log_file(file->get(), path);
    return open_log_file(path, true);
  }
  return file;
}

void add_log_file(log_file_members& members, const wchar_t* path, std::int64_t max_size,
                  const std::function<void()>& while_locked) {
  if (path == nullptr || max_size < 0) throw exceptions::error(static_cast<int>(ERROR_INVALID_PARAMETER));
  std::vector<WCHAR> buffer;
  DWORD length = GetFullPathNameW(path, 0, nullptr, nullptr);
  while (length > buffer.size()) {
    buffer.resize(length);
    length = GetFullPathNameW(path, static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
  }
  if (length == 0)
    throw exceptions::error(static_cast<int>(GetLastError()), "Failed to convert the path to an absolute path.");
  std::wstring absolute(buffer.data(), length);
  log_file_ref file = open_log_file(absolute, false);
  if (!file || !file->valid())
    throw exceptions::error(static_cast<int>(GetLastError()), "Failed to initialize the log file");
  kvn::threading::critical_section_lock lock(members.file_lock);
  members.file = std::move(file);
  members.generation.fetch_add(1, std::memory_order_release);
  members.path = std::move(absolute);
  members.max_size.store(max_size);
  if (while_locked) while_locked();
}

void rotation_check(log_file_members& members, file_snapshot& snapshot) {
  refresh(members, snapshot);
  if (!snapshot.file->valid()) return;
  if (kvn::files::get_handle_file_size(snapshot.file->get()) < members.max_size.load()) return;
  kvn::threading::critical_section_lock lock(members.file_lock);
  if (members.file->valid() && kvn::files::get_handle_file_size(members.file->get()) >= members.max_size.load()) {
    rotate_log_file(members.file->get(), members.path);
    members.file = open_log_file(members.path, false);
    members.generation.fetch_add(1, std::memory_order_release);
  }
  snapshot = {members.file, members.generation.load(std::memory_order_relaxed)};
}

void rotation_check(log_file_members& members) {
  file_snapshot snapshot = current_file_snapshot(members);
  rotation_check(members, snapshot);
}

void rotate_log_file(HANDLE file, const std::wstring& path) {
  const std::wstring name = file_name_by_handle(file);
  if (!name.ends_with(L".log")) return;
  const std::wstring directory = kvn::files::get_directory(path);
  const std::wstring rotating_name = fmt::format(L"{}.to_rotate.{:016x}", name, kvn::root::generate_random());
  const std::wstring rotating_path = kvn::files::join_path(directory, rotating_name);
  if (!rename_in_place(file, rotating_name)) return;
  const std::wstring old_name = name + L".old";
  if (rename_in_place(file, old_name)) return;

  const std::wstring old_path = kvn::files::join_path(directory, old_name);
  file_handle old_file(
      CreateFileW(old_path.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (old_file.valid() && !is_plain_file(old_file.get(), old_path)) {
    // A link in the old file's place: only its name goes, never what it points to.
    old_file.close();
    if (DeleteFileW(old_path.c_str()) && rename_in_place(file, old_name)) return;
  }
  if (!old_file.valid()) {
    if (!delete_by_handle(file)) delete_at_restart(rotating_path);
    return;
  }
  const std::wstring deleting_name = fmt::format(L"{}.to_delete.{:016x}", name, kvn::root::generate_random());
  if (rename_in_place(old_file.get(), deleting_name)) {
    if (!delete_by_handle(old_file.get())) delete_at_restart(kvn::files::join_path(directory, deleting_name));
    if (!rename_in_place(file, old_name) && !delete_by_handle(file)) delete_at_restart(rotating_path);
  } else if (!delete_by_handle(file)) {
    delete_at_restart(rotating_path);
  }
}

}  // namespace kvn::log::detail
